#include "engine/VehicleLink.h"

#include <optional>

#include "vehicle/PassThruChannel.h"
#include "vehicle/SeedKeyLibrary.h"
#include "vehicle/VehicleInterface.h"

namespace UDSClientAccess {

std::size_t PassThruLink::maxMessageSize() const { return channel_.maxMessageSize(); }

LinkPacing PassThruLink::pacing() const {
    LinkPacing pacing = kCanPacing;
    pacing.blockLimit = maxMessageSize();
    return pacing;
}

SendResult PassThruLink::send(std::span<const std::uint8_t> bytes, Addressing to) {
    if (bytes.size() > maxMessageSize())
        return {false, "a message of " + std::to_string(bytes.size()) + " bytes is longer than ISO 15765 carries"};
    const auto length = static_cast<std::uint16_t>(bytes.size());
    const bool sent = to == Addressing::Functional ? channel_.sendFunctional(bytes.data(), length)
                                                   : channel_.send(bytes.data(), length);
    if (sent) return {true, {}};
    return {false, channel_.exchangeFailure()};
}

ReadResult PassThruLink::read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) {
    std::uint16_t got = 0;
    bool ok = false;
    try {
        ok = channel_.read(buffer.data(), buffer.size(), got, timeoutMs);
    } catch (const ReceiveBufferTooSmall& e) {
        return {ReadStatus::TooLong, 0, e.what()};
    }
    if (ok) return {ReadStatus::Ok, got, {}};
    if (channel_.abortRequested()) return {ReadStatus::Aborted, 0, {}};
    // The channel keeps why a call failed; a read that only timed out leaves nothing.
    if (std::string why = channel_.exchangeFailure(); !why.empty()) return {ReadStatus::LinkError, 0, std::move(why)};
    return {ReadStatus::Timeout, 0, {}};
}

DeviceStatus PassThruLink::disconnect() { return channel_.disconnect(); }

void PassThruLink::startKeepAlive() { channel_.startKeepAlive(); }

void PassThruLink::abort() { channel_.abort(); }

std::string PassThruLink::failureReason() const { return channel_.exchangeFailure(); }
bool PassThruLink::recover() { return channel_.clearAbort(); }

bool SeedKeyProvider::loadSecurityLibrary(const std::string& path) { return library_.load(path); }

std::string SeedKeyProvider::securityLibraryProblem() { return library_.problem(); }

KeyResult SeedKeyProvider::computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                                      std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) {
    const std::optional<std::int32_t> status =
        library_.computeKey(seed, seedSize, securityLevel, nullptr, key, maxKeySize, actualKeySize);
    if (!status) return {};
    return {true, *status};
}

}  // namespace UDSClientAccess
