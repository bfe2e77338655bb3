#include "engine/DoipLink.h"

namespace UDSClientAccess {

bool DoipLink::send(const std::uint8_t* data, std::size_t length) { return client_.send(data, length); }

bool DoipLink::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) {
    return client_.read(buffer, capacity, length, timeoutMs);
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
