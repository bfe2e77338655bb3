#pragma once
// The virtual ECU as a DoIP entity (on 127.0.0.1 unless told): vehicle identification on
// UDP, one activated tester at a time on TCP (optionally TLS) with routing
// activation, alive checks and diagnostic messages to the ECU's logical and
// functional addresses, all served by the same UdsServer as on the CAN bus.
// Every socket is served from one poll loop, TLS handshakes included, so no
// tester can hold up another, UDP or a signal. The protocol is DoipEntity's;
// the loop carries its bytes, runs TLS and keeps the unread-bytes limit.
#include <cstdint>
#include <string>

#include "ecusim/EcuConfig.h"

namespace brisa::ecusim {

struct DoipServeOptions {
    std::uint16_t port = 0;  // TCP and UDP; 0: a free one
    std::string tlsCert, tlsKey;  // both set: the TCP side speaks TLS only
    std::string out;
    bool verbose = false;
    std::string address = "127.0.0.1";  // IPv4; 0.0.0.0 hears broadcasts on every interface
};

// Prints "listening on doip ADDRESS:PORT" first, then serves until a
// signal arrives on signalFd; the exit status.
int serveDoip(const DoipServeOptions& options, EcuConfig config, int signalFd);

}  // namespace brisa::ecusim
