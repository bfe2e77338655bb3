#include "engine/VehicleLink.h"

#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "vehicle/PassThruChannel.h"
#include "vehicle/SeedKeyLibrary.h"
#include "vehicle/VehicleInterface.h"

namespace UDSClientAccess {
namespace {

// The last stretch of every wait is spun, not slept: waking from a sleep
// takes some 80 us here even with the timer slack at its least, more than
// the rest of a 4 KiB block costs, and spinning that long is under 1 % of a
// 3 ms pause.
constexpr auto kSpunTail = std::chrono::microseconds(100);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Never shorter than asked: the sleep goes to an absolute deadline (an
// interrupted one resumes to the same instant), the spin to the end.
void realSleep(std::chrono::milliseconds d) {
    using Clock = std::chrono::steady_clock;
    static thread_local const bool tight = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
    const Clock::time_point end = Clock::now() + d;
    if (d > kSpunTail) {
        const auto wake = std::chrono::duration_cast<std::chrono::nanoseconds>((end - kSpunTail).time_since_epoch());
        timespec at{};
        at.tv_sec = static_cast<time_t>(wake.count() / 1000000000);
        at.tv_nsec = static_cast<long>(wake.count() % 1000000000);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    while (Clock::now() < end) cpuRelax();
}

std::atomic<SleepFunction> installedSleep{nullptr};
std::atomic<ClockFunction> installedClock{nullptr};

}  // namespace

bool PassThruLink::send(const std::uint8_t* data, std::size_t length) {
    if (length > kIsoTpMaxMessage) return false;
    return channel_.send(data, static_cast<std::uint16_t>(length));
}

bool PassThruLink::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) {
    std::uint16_t got = 0;
    const bool ok = channel_.read(buffer, capacity, got, timeoutMs);
    length = got;
    return ok;
}

DeviceStatus PassThruLink::disconnect() { return channel_.disconnect(); }

void PassThruLink::startKeepAlive() { channel_.startKeepAlive(); }

void PassThruLink::abort() { channel_.abort(); }

std::string PassThruLink::failureReason() const { return channel_.exchangeFailure(); }
bool PassThruLink::recover() { return channel_.clearAbort(); }

VehicleLink& defaultVehicleLink() {
    static PassThruLink link(brisa::vehicle::defaultChannel());
    return link;
}

bool SeedKeyProvider::loadSecurityLibrary(const std::string& path) { return library_.load(path); }

std::string SeedKeyProvider::securityLibraryProblem() { return library_.problem(); }

KeyResult SeedKeyProvider::computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                                      std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) {
    const std::optional<std::int32_t> status =
        library_.computeKey(seed, seedSize, securityLevel, nullptr, key, maxKeySize, actualKeySize);
    if (!status) return {};
    return {true, *status};
}

KeyProvider& defaultKeyProvider() {
    static SeedKeyProvider keys(brisa::vehicle::defaultSeedKeyLibrary());
    return keys;
}

void setSleepFunction(SleepFunction sleep) { installedSleep.store(sleep); }

void pause(std::chrono::milliseconds duration) {
    SleepFunction sleep = installedSleep.load();
    (sleep ? sleep : realSleep)(duration);
}

void setClockFunction(ClockFunction clock) { installedClock.store(clock); }

std::int64_t nowMs() {
    if (ClockFunction clock = installedClock.load()) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace UDSClientAccess
