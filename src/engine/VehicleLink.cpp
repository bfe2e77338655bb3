#include "engine/VehicleLink.h"

#include <atomic>
#include <thread>

#include "vehicle/PassThruChannel.h"
#include "vehicle/SeedKeyLibrary.h"
#include "vehicle/VehicleInterface.h"

namespace UDSClientAccess {
namespace {

void realSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
std::atomic<SleepFunction> installedSleep{nullptr};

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

VehicleLink& defaultVehicleLink() {
    static PassThruLink link(brisa::vehicle::defaultChannel());
    return link;
}

bool SeedKeyProvider::loadSecurityLibrary(const std::string& path) { return library_.load(path); }

std::string SeedKeyProvider::securityLibraryProblem() { return library_.problem(); }

bool SeedKeyProvider::computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                                 std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) {
    return library_.computeKey(seed, seedSize, securityLevel, nullptr, key, maxKeySize, actualKeySize);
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

}  // namespace UDSClientAccess
