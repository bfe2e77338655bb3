#include "engine/EngineClock.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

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

}  // namespace

// The sleep goes to an absolute deadline (an interrupted one resumes to the
// same instant), the spin to the end.
void SteadyClock::sleep(std::chrono::milliseconds d) {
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

std::int64_t SteadyClock::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace UDSClientAccess
