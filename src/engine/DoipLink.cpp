#include "engine/DoipLink.h"

#include "vehicle/VehicleInterface.h"

namespace UDSClientAccess {

SendResult DoipLink::send(std::span<const std::uint8_t> bytes, Addressing to) {
    const bool sent = to == Addressing::Functional ? client_.sendFunctional(bytes.data(), bytes.size())
                                                   : client_.send(bytes.data(), bytes.size());
    if (sent) return {true, {}};
    if (client_.abortRequested()) return {false, {}};
    return {false, client_.lastError()};
}

ReadResult DoipLink::read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) {
    std::size_t length = 0;
    bool ok = false;
    try {
        ok = client_.read(buffer.data(), buffer.size(), length, timeoutMs);
    } catch (const ReceiveBufferTooSmall& e) {
        return {ReadStatus::TooLong, 0, e.what()};
    }
    if (ok) return {ReadStatus::Ok, length, {}};
    if (client_.abortRequested()) return {ReadStatus::Aborted, 0, {}};
    if (!client_.connected()) return {ReadStatus::LinkError, 0, client_.lastError()};
    return {ReadStatus::Timeout, 0, {}};
}

DeviceStatus DoipLink::disconnect() { return client_.disconnect(); }

void DoipLink::startKeepAlive() { client_.startKeepAlive(); }

void DoipLink::abort() { client_.abort(); }

bool DoipLink::recover() {
    client_.clearAbort();
    if (client_.connected()) return true;
    // The entity closed the connection (or it broke under the abort): one new
    // connection with the settings of the last one, for the fail procedure.
    std::string why;
    return client_.reconnect(why);
}

}  // namespace UDSClientAccess
