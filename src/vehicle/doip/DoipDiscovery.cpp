#include "vehicle/doip/DoipDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vehicle/doip/DoipStream.h"

namespace brisa::vehicle::doip {

using detail::Clock;
using detail::msLeft;
using detail::waitFor;

namespace {

// A UDP socket, closed at the end of its scope; fd < 0, with why, when none could be had.
struct UdpSocket {
    explicit UdpSocket(std::string& why) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd < 0) why = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    }
    ~UdpSocket() {
        if (fd >= 0) ::close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    const int fd;
};

// Every vehicle announcement (or identification answer) that reaches fd
// before the deadline (or cancelFd becomes readable), each entity once.
void collectAnnouncements(int fd, Clock::time_point deadline, std::vector<DoipEntity>& found, int cancelFd = -1) {
    std::vector<std::uint8_t> buffer(4096);
    while (msLeft(deadline) > 0) {
        const int ready = waitFor(fd, POLLIN, deadline, cancelFd);
        if (ready < 0) return;
        if (ready == 0) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        Message m;
        std::uint8_t code = 0;
        if (decodeDatagram({buffer.data(), static_cast<std::size_t>(n)}, m, code) != StreamDecoder::Result::Message ||
            m.type != static_cast<std::uint16_t>(PayloadType::VehicleAnnouncement))
            continue;
        const auto a = parseVehicleAnnouncement(m.payload);
        if (!a) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        DoipEntity e{ip, ntohs(from.sin_port), a->vin, a->logicalAddress, hexText(a->eid), hexText(a->gid)};
        // Unused VIN bytes are 00 or FF before the VIN is known.
        while (!e.vin.empty() && (e.vin.back() == '\0' || e.vin.back() == '\xFF')) e.vin.pop_back();
        const bool seen = std::any_of(found.begin(), found.end(), [&](const DoipEntity& x) {
            return x.address == e.address && x.port == e.port && x.logicalAddress == e.logicalAddress;
        });
        if (!seen) found.push_back(std::move(e));
    }
}

}  // namespace

namespace detail {


std::vector<DoipEntity> discover(const std::string& target, const std::string& interfaceName, std::uint16_t port,
                                 std::chrono::milliseconds wait, std::string& why, int cancelFd) {
    std::vector<DoipEntity> found;
    const UdpSocket socket(why);
    const int fd = socket.fd;
    if (fd < 0) return found;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (!interfaceName.empty()) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            why = std::string("cannot list the network interfaces: ") + std::strerror(errno);
            return found;
        }
        bool bound = false;
        for (ifaddrs* i = list; i && !bound; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || interfaceName != i->ifa_name) continue;
            sockaddr_in local = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            local.sin_port = 0;
            bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
            // An address set without a broadcast address comes with its own as one, which
            // reaches this host only: then 255.255.255.255, which leaves by the interface
            // whose address the socket is bound to.
            const in_addr broadcast = i->ifa_broadaddr
                                          ? reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr
                                          : in_addr{htonl(INADDR_BROADCAST)};
            if (bound && target.empty() && (i->ifa_flags & IFF_BROADCAST) &&
                broadcast.s_addr != local.sin_addr.s_addr && broadcast.s_addr != htonl(INADDR_ANY))
                to.sin_addr = broadcast;
        }
        ::freeifaddrs(list);
        if (!bound) {
            why = "no usable IPv4 interface named " + interfaceName;
            return found;
        }
    }
    if (target.empty()) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    } else if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
        why = "discovery needs an IPv4 address, not '" + target + "'";
        return found;
    }
    const auto request = vehicleIdRequest();
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        why = std::string("cannot send the vehicle identification request: ") + std::strerror(errno);
        return found;
    }
    collectAnnouncements(fd, Clock::now() + wait, found, cancelFd);
    if (found.empty())
        why = "no DoIP entity answered the vehicle identification request to " +
              (target.empty() ? std::string("the broadcast address") : target) + ":" + std::to_string(port) +
              " within " + std::to_string(wait.count()) + " ms";
    return found;
}

std::optional<EntityStatus> askEntityStatus(int tcpFd, bool tls, int cancelFd, std::string& why) {
    // The entity status is a UDP request (ISO 13400-2), to the entity's
    // address on its UDP port: the connection's port for plain DoIP (as
    // discovery found it), 13400 beside TLS.
    std::optional<EntityStatus> status;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    std::uint16_t udpPort = kPort;
    int fd = -1;
    if (::getpeername(tcpFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        why = std::string("no peer address: ") + std::strerror(errno);
    } else {
        auto& port = peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&peer)->sin_port;
        if (tls) port = htons(kPort);
        udpPort = ntohs(port);
        fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) why = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    }
    // Connected: a port nobody listens on is known at once (ICMP), not after the wait.
    const auto request = entityStatusRequest();
    if (fd >= 0 && (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peerLen) != 0 ||
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)) {
        why = std::string("request not sent: ") + std::strerror(errno);
    } else if (fd >= 0) {
        const auto deadline = Clock::now() + kCtrlTimeout;
        why = "no entity status answer on UDP port " + std::to_string(udpPort) + " within " +
              std::to_string(kCtrlTimeout.count()) + " ms";
        std::vector<std::uint8_t> buffer(512);
        while (!status && msLeft(deadline) > 0) {
            const int ready = waitFor(fd, POLLIN, deadline, cancelFd);
            if (ready < 0) break;
            if (ready == 0) continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                why = "no entity status answer on UDP port " + std::to_string(udpPort) + ": " + std::strerror(errno);
                break;
            }
            Message m;
            std::uint8_t code = 0;
            if (decodeDatagram({buffer.data(), static_cast<std::size_t>(n)}, m, code) != StreamDecoder::Result::Message ||
                m.type != static_cast<std::uint16_t>(PayloadType::EntityStatusResponse))
                continue;
            status = parseEntityStatus(m.payload);
            if (status && !status->maxDataSize) why = "its entity status answer has no maximum data size";
        }
    }
    if (fd >= 0) ::close(fd);
    return status;
}

}  // namespace detail

std::vector<DoipEntity> discover(const std::string& target, const std::string& interfaceName, std::uint16_t port,
                                 std::chrono::milliseconds wait, std::string& why) {
    return detail::discover(target, interfaceName, port, wait, why, -1);
}

std::vector<DoipEntity> listenForAnnouncements(std::uint16_t port, std::chrono::milliseconds wait, std::string& why) {
    std::vector<DoipEntity> found;
    const UdpSocket socket(why);
    const int fd = socket.fd;
    if (fd < 0) return found;
    // Other testers on this host may listen too; announcements are broadcast to all of them.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        why = "cannot listen for vehicle announcements on UDP port " + std::to_string(port) + ": " +
              std::strerror(errno);
        return found;
    }
    collectAnnouncements(fd, Clock::now() + wait, found);
    if (found.empty())
        why = "no vehicle announcement on UDP port " + std::to_string(port) + " within " +
              std::to_string(wait.count()) + " ms";
    return found;
}

}  // namespace brisa::vehicle::doip
