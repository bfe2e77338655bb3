#pragma once
// What the engine needs from the vehicle interface, behind one seam so tests
// can script the ECU without a PassThru library, and the one sleep every wait
// of the engine goes through.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/Models.h"

namespace brisa::vehicle {
class PassThruChannel;
class SeedKeyLibrary;
}

namespace UDSClientAccess {

// The largest ISO 15765 message, service id included: what a CAN link carries.
inline constexpr std::size_t kIsoTpMaxMessage = 4095;

class VehicleLink {
public:
    virtual ~VehicleLink() = default;
    // Physical request; false when it was not handed to the interface.
    virtual bool send(const std::uint8_t* data, std::size_t length) = 0;
    // One answer within timeoutMs; may throw when it does not fit in capacity.
    virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) = 0;
    // The largest message the link carries either way, service id included.
    virtual std::size_t maxMessageSize() const = 0;
    // Closes the interface at the end of a job (also stops the keep-alive, clears the abort flag).
    virtual DeviceStatus disconnect() = 0;
    virtual void startKeepAlive() = 0;
    // Every later send and read fails at once until disconnect() or recover().
    virtual void abort() = 0;
    // Why the last send or read since the last request failed, in the
    // interface's own words (call, status, the library's text); empty when
    // nothing failed, when nothing arrived in time, or after an abort.
    virtual std::string failureReason() const { return {}; }
    // Before the fail procedure: the abort flag cleared, and a connection the
    // peer closed opened again once (bounded by the link's own timeouts).
    // False when the link is still unusable; the fail procedure then fails at
    // its first service as it would have.
    virtual bool recover() = 0;
};

// What one key computation gave.
struct KeyResult {
    bool computed = false;    // false: no key function is resolved, nothing was called
    std::int32_t status = 0;  // GenerateKeyEx's own status: anything but 0 means there is no key
};

// The seed-key library: loaded by path, then asked for keys.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    // True when this load gave a key function.
    virtual bool loadSecurityLibrary(const std::string& path) = 0;
    // Why the last load gave no key function, when the provider knows it.
    virtual std::string securityLibraryProblem() { return {}; }
    // Not computed (and no call) when no key function is resolved.
    virtual KeyResult computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                                 std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) = 0;
};

// A PassThru channel as the engine's link (the vehicle library knows nothing of the engine).
class PassThruLink final : public VehicleLink {
public:
    explicit PassThruLink(brisa::vehicle::PassThruChannel& channel) : channel_(channel) {}
    bool send(const std::uint8_t* data, std::size_t length) override;
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) override;
    std::size_t maxMessageSize() const override { return kIsoTpMaxMessage; }
    DeviceStatus disconnect() override;
    void startKeepAlive() override;
    void abort() override;
    std::string failureReason() const override;
    bool recover() override;
    brisa::vehicle::PassThruChannel& channel() const { return channel_; }

private:
    brisa::vehicle::PassThruChannel& channel_;
};

// A seed-key library binding as the engine's key provider.
class SeedKeyProvider final : public KeyProvider {
public:
    explicit SeedKeyProvider(brisa::vehicle::SeedKeyLibrary& library) : library_(library) {}
    bool loadSecurityLibrary(const std::string& path) override;
    std::string securityLibraryProblem() override;
    KeyResult computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                         std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) override;

private:
    brisa::vehicle::SeedKeyLibrary& library_;
};

// The process's default channel as a link: what the window and the runner use.
VehicleLink& defaultVehicleLink();
// The default seed-key library binding (the functions of the vehicle interface), with its trust rule.
KeyProvider& defaultKeyProvider();

using SleepFunction = void (*)(std::chrono::milliseconds);
// Installs the sleep of every engine wait (nullptr restores the real one).
void setSleepFunction(SleepFunction sleep);
void pause(std::chrono::milliseconds duration);
inline void pauseMs(std::int64_t ms) {
    if (ms > 0) pause(std::chrono::milliseconds(ms));
}

// The clock of the engine's deadlines, monotonic milliseconds; tests install
// the simulated clock their sleeps advance (nullptr restores the real one).
using ClockFunction = std::int64_t (*)();
void setClockFunction(ClockFunction clock);
std::int64_t nowMs();

}  // namespace UDSClientAccess
