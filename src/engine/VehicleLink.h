#pragma once
// What the engine needs from the vehicle interface, behind one seam so tests
// can script the ECU without a PassThru library, and the one sleep every wait
// of the engine goes through.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/Models.h"

namespace UDSClientAccess {

class VehicleLink {
public:
    virtual ~VehicleLink() = default;
    // Physical request; false when it was not handed to the interface.
    virtual bool send(const std::uint8_t* data, std::uint16_t length) = 0;
    // One answer within timeoutMs; may throw when it does not fit in capacity.
    virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::uint16_t& length, std::uint16_t timeoutMs) = 0;
    // Closes the interface at the end of a job (also stops the keep-alive, clears the abort flag).
    virtual DeviceStatus disconnect() = 0;
    virtual void startKeepAlive() = 0;
    // Every later send and read fails at once until disconnect().
    virtual void abort() = 0;
    // True when this load gave a key function.
    virtual bool loadSecurityLibrary(const std::string& path) = 0;
    // Why the last load gave no key function, when the link knows it.
    virtual std::string securityLibraryProblem() { return {}; }
    // False (and no call) when no key function is resolved.
    virtual bool computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                            std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) = 0;
};

// The link in use: the vehicle interface's functions unless a test set another.
VehicleLink& vehicleLink();
// Installs link (not owned; nullptr restores the vehicle interface). Set it
// before a job starts. Returns the previous one (nullptr for the default).
VehicleLink* setVehicleLink(VehicleLink* link);

using SleepFunction = void (*)(std::chrono::milliseconds);
// Installs the sleep of every engine wait (nullptr restores the real one).
void setSleepFunction(SleepFunction sleep);
void pause(std::chrono::milliseconds duration);
inline void pauseMs(std::int64_t ms) {
    if (ms > 0) pause(std::chrono::milliseconds(ms));
}

}  // namespace UDSClientAccess
