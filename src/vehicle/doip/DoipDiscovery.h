#pragma once
// The DoIP client's UDP side: vehicle identification and the entity status
// (its maximum data size), each wait ending when a cancel fd becomes
// readable. Internal to the client; DoipClient.h has the public discover().
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vehicle/doip/DoipClient.h"

namespace brisa::vehicle::doip::detail {

// discover(), whose wait also ends when cancelFd becomes readable (-1: none).
std::vector<DoipEntity> discover(const std::string& target, const std::string& interfaceName, std::uint16_t port,
                                 std::chrono::milliseconds wait, std::string& why, int cancelFd);

// The entity status (UDP 0x4001) of the entity at the other end of the TCP
// connection tcpFd, on its UDP port: the connection's port for plain DoIP,
// 13400 beside TLS. Within A_DoIP_Ctrl; nullopt with why when none came or
// the wait was cancelled. why is also set for an answer without a maximum data size.
std::optional<EntityStatus> askEntityStatus(int tcpFd, bool tls, int cancelFd, std::string& why);

}  // namespace brisa::vehicle::doip::detail
