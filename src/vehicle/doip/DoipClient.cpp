#include "vehicle/doip/DoipClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "vehicle/VehicleInterface.h"

namespace brisa::vehicle::doip {
namespace {

using Clock = std::chrono::steady_clock;

// Messages given up on whose late acknowledgements are still recognised.
constexpr std::size_t kAbandonedKept = 16;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

std::string hex16(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

std::string hex8(std::uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

std::string sslErrors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string("no further detail") : out;
}

bool isIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Waits until fd is ready for events, the deadline passes or cancelFd becomes
// readable: 1 ready, 0 deadline, -1 cancelled (or poll failed).
int waitFor(int fd, short events, Clock::time_point deadline, int cancelFd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (cancelFd >= 0 && p[1].revents)) return -1;
        return rc > 0 ? 1 : 0;
    }
}

// A non-blocking TCP connection within the deadline; -1 and why on failure.
int connectTcp(const std::string& host, std::uint16_t port, Clock::time_point deadline, int cancelFd,
               std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        why = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    why = "no address for " + host;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            rc = waitFor(fd, POLLOUT, deadline, cancelFd);
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 0) {
                err = ETIMEDOUT;
            } else if (rc > 0) {
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            } else {
                err = ECANCELED;
            }
            rc = err ? -1 : 0;
            errno = err;
        }
        if (rc == 0) {
            const int one = 1;
            // Requests are small and wait for their answer: no Nagle delay.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        why = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
    }
    return -1;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the entity has reset; a caller that never ignored SIGPIPE would
// die of it. This BIO sends with MSG_NOSIGNAL instead, so a broken
// connection is an error like any other.
int bioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(bioFd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(bioFd(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* noSignalSocketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "DoIP socket without SIGPIPE");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// The handshake failed on the protocol version (the entity offers only versions older than ours).
bool protocolVersionRefused(unsigned long error) {
    const int reason = ERR_GET_REASON(error);
    return reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
           reason == SSL_R_WRONG_SSL_VERSION || reason == SSL_R_VERSION_TOO_LOW;
}

}  // namespace

// The connection's bytes, plain or through TLS. readSome: > 0 bytes, 0 none
// yet, -1 closed or failed (why set).
class DoipClient::Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}
    ~Stream() {
        if (ssl_) {
            SSL_shutdown(ssl_);  // one try; the socket closes right after anyway
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    int fd() const { return fd_; }
    bool tls() const { return ssl_ != nullptr; }

    bool startTls(const std::string& host, const std::string& caFile, Clock::time_point deadline, int cancelFd,
                  std::string& why) {
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) {
            why = "TLS: cannot create a context: " + sslErrors();
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
            why = "TLS: cannot read the CA file " + caFile + ": " + sslErrors();
            return false;
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        BIO* bio = noSignalSocketMethod() ? BIO_new(noSignalSocketMethod()) : nullptr;
        if (!ssl_ || !bio) {
            if (bio) BIO_free(bio);
            why = "TLS: cannot set up the session: " + sslErrors();
            return false;
        }
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (isIpLiteral(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl_, host.c_str());
        }
        for (;;) {
            const int rc = SSL_connect(ssl_);
            if (rc == 1) return true;
            const int err = SSL_get_error(ssl_, rc);
            if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && msLeft(deadline) > 0) {
                const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                if (waitFor(fd_, events, deadline, cancelFd) < 0) {
                    why = "TLS: handshake with " + host + " cancelled";
                    return false;
                }
                continue;
            }
            if (protocolVersionRefused(ERR_peek_error())) {
                why = "TLS: the DoIP entity at " + host + " offers no TLS version of 1.2 or later (" + sslErrors() +
                      ")";
            } else if (const long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
                why = "TLS: the certificate of " + host + " is not trusted: " + X509_verify_cert_error_string(v) +
                      " (CA file " + caFile + ")";
            } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                why = "TLS: no handshake with " + host + " within " + std::to_string(kInitialInactivity.count()) + " ms";
            } else {
                why = "TLS: handshake with " + host + " failed: " + sslErrors();
            }
            return false;
        }
    }

    long readSome(std::uint8_t* buffer, std::size_t size, std::string& why) {
        if (!ssl_) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n > 0) return n;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
            why = n == 0 ? "the DoIP entity closed the connection" : std::string("connection failed: ") + std::strerror(errno);
            return -1;
        }
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) return n;
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
        why = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                  ? std::string("the DoIP entity closed the connection")
                  : "TLS: " + sslErrors();
        return -1;
    }
    bool pendingTls() const { return ssl_ && SSL_pending(ssl_) > 0; }

    // Whole, or false with why: the deadline passed, the connection failed, or
    // cancelFd became readable while the socket took nothing.
    bool writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline, int cancelFd,
                  std::string& why) {
        const auto started = Clock::now();
        while (size) {
            long n;
            short wait = POLLOUT;
            if (!ssl_) {
                n = ::send(fd_, data, size, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    why = std::string("connection failed: ") + std::strerror(errno);
                    return false;
                }
            } else {
                ERR_clear_error();
                n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
                if (n <= 0) {
                    const int err = SSL_get_error(ssl_, static_cast<int>(n));
                    if (err == SSL_ERROR_WANT_READ) wait = POLLIN;
                    else if (err != SSL_ERROR_WANT_WRITE) {
                        why = "TLS: " + sslErrors();
                        return false;
                    }
                }
            }
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            const int ready = msLeft(deadline) == 0 ? 0 : waitFor(fd_, wait, deadline, cancelFd);
            if (ready == 0) {
                why = "the DoIP entity takes no data: " + std::to_string(size) + " bytes of a message still unsent after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()) +
                      " ms";
                return false;
            }
            if (ready < 0) {
                why = "send aborted";
                return false;
            }
        }
        return true;
    }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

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
// before the deadline, each entity once.
void collectAnnouncements(int fd, Clock::time_point deadline, std::vector<DoipEntity>& found) {
    std::vector<std::uint8_t> buffer(4096);
    while (msLeft(deadline) > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) continue;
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

std::vector<DoipEntity> discover(const std::string& target, const std::string& interfaceName, std::uint16_t port,
                                 std::chrono::milliseconds wait, std::string& why) {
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
    collectAnnouncements(fd, Clock::now() + wait, found);
    if (found.empty())
        why = "no DoIP entity answered the vehicle identification request to " +
              (target.empty() ? std::string("the broadcast address") : target) + ":" + std::to_string(port) +
              " within " + std::to_string(wait.count()) + " ms";
    return found;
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

DoipClient::DoipClient() : cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DoipClient::~DoipClient() {
    disconnect();
    if (cancelFd_ >= 0) ::close(cancelFd_);
}

void DoipClient::syncCancelLocked() {
    const bool wanted = aborted_ || closing_;
    if (wanted == cancelSignalled_ || cancelFd_ < 0) return;
    std::uint64_t value = 1;
    if (wanted)
        (void)!::write(cancelFd_, &value, sizeof value);
    else
        (void)!::read(cancelFd_, &value, sizeof value);
    cancelSignalled_ = wanted;
}

void DoipClient::clearAbort() {
    std::lock_guard lock(cancelMutex_);
    aborted_ = false;
    syncCancelLocked();
}

std::string DoipClient::lastError() const {
    std::lock_guard lock(stateMutex_);
    return lastError_;
}

void DoipClient::setError(const std::string& text) {
    std::lock_guard lock(stateMutex_);
    lastError_ = text;
}

bool DoipClient::connected() const {
    std::lock_guard lock(stateMutex_);
    return !closed_;
}

bool DoipClient::connect(const DoipSettings& settings, std::string& why) {
    // The abort stays: one that came before this call ends it too.
    closeConnection();
    bool connected = !aborted_ && connectOnce(settings, why);
    if (connected && aborted_) {
        // It came after the last wait it could cut short; the connection is not handed out.
        closeConnection();
        connected = false;
    }
    if (!connected) {
        // An abort meanwhile is the reason, whatever step it cut short.
        if (aborted_)
            why = "aborted while connecting to " +
                  (settings.address.empty() ? std::string("the DoIP entity")
                                            : settings.address + ":" + std::to_string(settings.port));
        setError(why);
        return false;
    }
    return true;
}

bool DoipClient::connectOnce(const DoipSettings& settings, std::string& why) {
    if (settings.tls && settings.caFile.empty()) {
        why = "DoIP over TLS needs a CA file to check the entity's certificate; not connecting without one";
        setError(why);
        return false;
    }
    std::string host = settings.address;
    std::uint16_t port = settings.port;
    std::uint16_t ecu = settings.ecuAddress;
    if (settings.discover) {
        const std::uint16_t udpPort = settings.tls ? kPort : settings.port;
        const auto entities = discover(settings.address, settings.interfaceName, udpPort, kCtrlTimeout, why);
        const auto match = std::find_if(entities.begin(), entities.end(), [&](const DoipEntity& e) {
            return ecu == 0 || e.logicalAddress == ecu;
        });
        if (match == entities.end()) {
            if (!entities.empty()) why = "no DoIP entity with the logical address " + hex16(ecu) + " answered";
            setError(why);
            return false;
        }
        host = match->address;
        if (!settings.tls) port = match->port;
        ecu = match->logicalAddress;
    }
    if (host.empty()) {
        why = "no DoIP entity address given";
        setError(why);
        return false;
    }
    // From the TCP connection on, the entity waits this long for the activation.
    const auto deadline = Clock::now() + kInitialInactivity;
    const int fd = connectTcp(host, port, deadline, cancelFd_, why);
    if (fd < 0) {
        setError(why);
        return false;
    }
    stream_ = std::make_unique<Stream>(fd);
    writeFailed_ = false;
    if (settings.tls && !stream_->startTls(host, settings.caFile, deadline, cancelFd_, why)) {
        stream_.reset();
        setError(why);
        return false;
    }
    testerAddress_ = settings.testerAddress;
    functionalAddress_ = settings.functionalAddress;
    ecuAddress_ = ecu;
    decoder_ = StreamDecoder();
    if (!activate(settings, why)) {
        stream_.reset();
        setError(why);
        return false;
    }
    askMaxDataSize(settings);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(stateMutex_);
        closed_ = false;
        closeReason_.clear();
        refusedNote_.clear();
        answers_.clear();
        pending_.clear();
    }
    reader_ = std::thread([this] { readerBody(); });
    lastSettings_ = settings;
    return true;
}

bool DoipClient::reconnect(std::string& why) {
    if (!lastSettings_) {
        why = "not connected before";
        setError(why);
        return false;
    }
    const DoipSettings settings = *lastSettings_;
    return connect(settings, why);
}

bool DoipClient::activate(const DoipSettings& settings, std::string& why) {
    {
        std::lock_guard io(ioMutex_);
        if (!writeLocked(routingActivationRequest({settings.testerAddress, settings.activationType, std::nullopt}))) {
            why = "routing activation request not sent: " + lastError();
            return false;
        }
    }
    // Each answer within A_DoIP_Ctrl; after "confirmation required" the final
    // one may take longer, but the whole activation never more than its deadline.
    const auto end = Clock::now() + kActivationDeadline;
    auto deadline = Clock::now() + kCtrlTimeout;
    int confirmations = 0;
    std::vector<std::uint8_t> buffer(16384);
    for (;;) {
        Message m;
        std::uint8_t code = 0;
        const auto r = decoder_.next(m, code);
        if (r == StreamDecoder::Result::Error) {
            std::lock_guard io(ioMutex_);
            writeLocked(genericNack(code));
            if (decoder_.failed()) {
                why = "routing activation: bad DoIP header from the entity: " + genericNackName(code);
                return false;
            }
            continue;
        }
        if (r == StreamDecoder::Result::Message) {
            if (m.type == static_cast<std::uint16_t>(PayloadType::AliveCheckRequest)) {
                std::lock_guard io(ioMutex_);
                writeLocked(aliveCheckResponse(testerAddress_));
                continue;
            }
            if (m.type == static_cast<std::uint16_t>(PayloadType::GenericNack) && !m.payload.empty()) {
                why = "routing activation: the DoIP entity refused the request: " + genericNackName(m.payload[0]);
                return false;
            }
            if (m.type != static_cast<std::uint16_t>(PayloadType::RoutingActivationResponse)) continue;
            const auto a = parseRoutingActivationResponse(m.payload);
            if (!a) continue;
            if (a->testerAddress != settings.testerAddress) {
                why = "routing activation answered for the tester address " + hex16(a->testerAddress) +
                      ", not for ours (" + hex16(settings.testerAddress) + ")";
                return false;
            }
            if (a->code == activation::ConfirmationRequired) {
                // The entity asks someone in the vehicle; its final answer comes later.
                ++confirmations;
                deadline = end;
                continue;
            }
            if (a->code != activation::Success) {
                why = "routing activation refused by the DoIP entity: " + activationCodeName(a->code);
                return false;
            }
            if (ecuAddress_ == 0) ecuAddress_ = a->entityAddress;
            return true;
        }
        bool tlsBuffered;
        {
            std::lock_guard io(ioMutex_);
            tlsBuffered = stream_->pendingTls();
        }
        if (!tlsBuffered) {
            const int ready = msLeft(deadline) == 0 ? 0 : waitFor(stream_->fd(), POLLIN, deadline, cancelFd_);
            if (ready < 0) {
                why = "routing activation cancelled";
                return false;
            }
            if (ready == 0 && confirmations > 0) {
                why = "no final routing activation answer within " + std::to_string(kActivationDeadline.count()) +
                      " ms: the DoIP entity answered " + activationCodeName(activation::ConfirmationRequired) + " " +
                      std::to_string(confirmations) + (confirmations == 1 ? " time" : " times") +
                      " and never gave a final answer";
                return false;
            }
            if (ready == 0) {
                why = "no routing activation response within " + std::to_string(kCtrlTimeout.count()) + " ms";
                return false;
            }
        }
        long n;
        {
            std::lock_guard io(ioMutex_);
            n = stream_->readSome(buffer.data(), buffer.size(), why);
        }
        if (n < 0) {
            why = "routing activation: " + why;
            return false;
        }
        decoder_.feed(buffer.data(), static_cast<std::size_t>(n));
    }
}

std::optional<std::uint32_t> DoipClient::entityMaxDataSize() const {
    std::lock_guard lock(stateMutex_);
    return entityMaxDataSize_;
}

std::string DoipClient::maxDataSizeNote() const {
    std::lock_guard lock(stateMutex_);
    return maxDataSizeNote_;
}

void DoipClient::askMaxDataSize(const DoipSettings& settings) {
    // The entity status is a UDP request (ISO 13400-2), to the entity's
    // address on its UDP port: the connection's port for plain DoIP (as
    // discovery found it), 13400 beside TLS.
    std::optional<EntityStatus> status;
    std::string why;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    std::uint16_t udpPort = kPort;
    int fd = -1;
    if (::getpeername(stream_->fd(), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        why = std::string("no peer address: ") + std::strerror(errno);
    } else {
        auto& port = peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&peer)->sin_port;
        if (settings.tls) port = htons(kPort);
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
        while (!status && msLeft(deadline) > 0 && !aborted_) {
            // In slices: an abort does not wait for the rest of the deadline.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, std::min(msLeft(deadline), 100)) <= 0) continue;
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

    std::lock_guard lock(stateMutex_);
    entityMaxDataSize_ = status ? status->maxDataSize : std::nullopt;
    if (entityMaxDataSize_) {
        // The size covers a diagnostic message's payload: the two addresses and the UDS message.
        const std::size_t mds = *entityMaxDataSize_;
        maxUdsMessage_ = mds > 4 ? std::min(mds - 4, kMaxUdsMessage) : 0;
        maxDataSizeNote_ = "the DoIP entity takes diagnostic messages of up to " + std::to_string(mds) +
                           " bytes (maximum data size): UDS messages of up to " + std::to_string(maxUdsMessage_.load()) +
                           " bytes";
    } else {
        maxUdsMessage_ = kMaxUdsMessage;
        maxDataSizeNote_ = "the DoIP entity gave no maximum data size (" + why + "): UDS messages of up to " +
                           std::to_string(kMaxUdsMessage) + " bytes, our own limit";
    }
}

bool DoipClient::writeLocked(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds within) {
    // After a failed write nothing more goes out, and its reason stays.
    if (!stream_ || writeFailed_) return false;
    std::string why;
    if (stream_->writeAll(bytes.data(), bytes.size(), Clock::now() + within, cancelFd_, why)) return true;
    // A message cut short leaves the stream out of step: the connection is
    // over, and the reader, woken by the shutdown, ends.
    writeFailed_ = true;
    closeWith(why);
    setError(why);
    ::shutdown(stream_->fd(), SHUT_RDWR);
    return false;
}

void DoipClient::readerBody() {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        // Whatever the decoder already holds first (bytes that came with the activation answer).
        for (;;) {
            Message m;
            std::uint8_t code = 0;
            const auto r = decoder_.next(m, code);
            if (r == StreamDecoder::Result::NeedMore) break;
            if (r == StreamDecoder::Result::Message) {
                dispatch(m);
                continue;
            }
            {
                std::lock_guard io(ioMutex_);
                writeLocked(genericNack(code), kCtrlTimeout);
            }
            {
                // Whatever waits for the entity then times out: it says why.
                std::lock_guard lock(stateMutex_);
                refusedNote_ = "; the entity's last message was refused with a generic NACK: " + genericNackName(code);
            }
            if (decoder_.failed()) {
                closeWith("bad DoIP header from the entity: " + genericNackName(code));
                return;
            }
        }
        bool buffered;
        {
            std::lock_guard io(ioMutex_);
            buffered = stream_->pendingTls();
        }
        if (!buffered) {
            pollfd p[2] = {{stream_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                closeWith(std::string("connection failed: ") + std::strerror(errno));
                return;
            }
            if (p[1].revents) return;
            if (!p[0].revents) continue;
        }
        std::string why;
        long n;
        {
            std::lock_guard io(ioMutex_);
            n = stream_->readSome(buffer.data(), buffer.size(), why);
        }
        if (n < 0) {
            closeWith(why);
            return;
        }
        decoder_.feed(buffer.data(), static_cast<std::size_t>(n));
    }
}

void DoipClient::dispatch(const Message& m) {
    switch (static_cast<PayloadType>(m.type)) {
    case PayloadType::AliveCheckRequest: {
        // The entity drops testers that do not answer within T_TCP_Alive_Check.
        // An entity that takes no answer for A_DoIP_Ctrl reads nothing at all:
        // the reader gives up on it rather than wait there.
        std::lock_guard io(ioMutex_);
        writeLocked(aliveCheckResponse(testerAddress_), kCtrlTimeout);
        return;
    }
    case PayloadType::DiagnosticMessage: {
        auto d = parseDiagnostic(m.type, m.payload);
        if (!d || d->source != ecuAddress_ || d->target != testerAddress_) return;
        std::lock_guard lock(stateMutex_);
        answers_.push_back(std::move(d->data));
        notifyChanged();
        return;
    }
    case PayloadType::DiagnosticAck:
    case PayloadType::DiagnosticNack: {
        std::lock_guard lock(stateMutex_);
        acknowledged(m);
        return;
    }
    case PayloadType::GenericNack: {
        std::lock_guard lock(stateMutex_);
        lastError_ = "the DoIP entity refused a message: " +
                     genericNackName(m.payload.empty() ? std::uint8_t{0} : m.payload[0]);
        if (!pending_.empty()) {
            pending_.front()->done = true;
            pending_.front()->why = lastError_;
            pending_.pop_front();
        }
        notifyChanged();
        return;
    }
    default: return;
    }
}

void DoipClient::acknowledged(const Message& m) {
    const bool positive = m.type == static_cast<std::uint16_t>(PayloadType::DiagnosticAck);
    const auto d = parseDiagnostic(m.type, m.payload);
    const auto fail = [&](const std::string& why) {
        for (auto& t : pending_) {
            t->done = true;
            t->why = why;
        }
        pending_.clear();
        notifyChanged();
    };
    // With nothing waiting there is nothing it could wrongly confirm; the
    // decoder has already refused one too short for its addresses and code.
    if (pending_.empty() || !d) return;
    // Its source is the acknowledged message's target, its target our own address.
    const bool ours = d->target == testerAddress_;
    if (ours) {
        // Acknowledgements come in the order the messages went out: a late one for a message given up on is its own.
        if (const auto late = std::find(abandoned_.begin(), abandoned_.end(), d->source); late != abandoned_.end()) {
            abandoned_.erase(late);
            return;
        }
    }
    const auto it = !ours ? pending_.end()
                          : std::find_if(pending_.begin(), pending_.end(),
                                         [&](const std::shared_ptr<Ticket>& t) { return t->target == d->source; });
    if (it == pending_.end()) {
        std::string sent;
        for (const auto& t : pending_) sent += (sent.empty() ? "" : ", ") + hex16(t->target);
        fail(std::string("the DoIP entity sent a ") + (positive ? "positive" : "negative") + " acknowledgement from " +
             hex16(d->source) + " to " + hex16(d->target) + " for no message sent (waiting: from " + sent + " to " +
             hex16(testerAddress_) + ")");
        return;
    }
    Ticket& t = **it;
    t.done = true;
    t.ack = positive && d->code == 0x00;
    if (positive && !t.ack) {
        t.why = "diagnostic message to " + hex16(t.target) + ": the DoIP entity's positive acknowledgement has the code " +
                hex8(d->code) + " instead of 0x00; not taken as acknowledged";
    } else if (!positive) {
        t.why = "diagnostic message to " + hex16(t.target) + " refused by the DoIP entity: " + diagnosticNackName(d->code);
    }
    pending_.erase(it);
    notifyChanged();
}

void DoipClient::closeWith(const std::string& reason) {
    std::lock_guard lock(stateMutex_);
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    lastError_ = reason;
    for (auto& t : pending_) {
        t->done = true;
        t->why = reason;
    }
    pending_.clear();
    notifyChanged();
}

void DoipClient::notifyChanged() {
    changes_.fetch_add(1, std::memory_order_release);
    changed_.notify_all();
}

void DoipClient::spinForChange(std::uint64_t seen) const {
    const auto until = Clock::now() + kSpinBeforeSleep;
    while (changes_.load(std::memory_order_acquire) == seen && Clock::now() < until) std::this_thread::yield();
}

bool DoipClient::sendTo(std::uint16_t target, const std::uint8_t* data, std::size_t length, bool clearAnswers) {
    if (aborted_) return false;
    if (!data || !length) return false;
    if (const std::size_t largest = maxUdsMessage_; length > largest) {
        const auto mds = entityMaxDataSize();
        setError("a diagnostic message of " + std::to_string(length) + " bytes is more than " +
                 (mds ? "the DoIP entity takes (its maximum data size is " + std::to_string(*mds) + " bytes, " +
                            std::to_string(length + 4) + " with the addresses)"
                      : "DoIP carries here (" + std::to_string(largest) + ")") +
                 "; not sent");
        return false;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->target = target;
    const std::uint64_t seen = changes_.load(std::memory_order_acquire);
    {
        std::lock_guard io(ioMutex_);
        {
            std::lock_guard lock(stateMutex_);
            if (closed_ || aborted_) {
                if (closed_) lastError_ = closeReason_.empty() ? "not connected" : closeReason_;
                return false;
            }
            // Whatever the ECU sent earlier and nobody read must not answer this request.
            if (clearAnswers) answers_.clear();
            pending_.push_back(ticket);
        }
        if (!writeLocked(diagnosticMessage(testerAddress_, target, {data, length}))) {
            std::lock_guard lock(stateMutex_);
            std::erase(pending_, ticket);
            return false;
        }
    }
    spinForChange(seen);
    std::unique_lock lock(stateMutex_);
    const bool done = changed_.wait_for(lock, kCtrlTimeout, [&] { return ticket->done || closed_ || aborted_; });
    if (aborted_ && !ticket->done) return false;
    if (!done) {
        std::erase(pending_, ticket);
        abandoned_.push_back(target);
        if (abandoned_.size() > kAbandonedKept) abandoned_.pop_front();
        lastError_ = "no DoIP acknowledgement from the entity within " + std::to_string(kCtrlTimeout.count()) +
                     " ms for the message to " + hex16(target) + std::exchange(refusedNote_, {});
        return false;
    }
    if (!ticket->done || !ticket->ack) {
        lastError_ = !ticket->why.empty() ? ticket->why : closeReason_;
        return false;
    }
    return true;
}

bool DoipClient::send(const std::uint8_t* data, std::size_t length) {
    return sendTo(ecuAddress_, data, length, true);
}

bool DoipClient::sendFunctional(const std::uint8_t* data, std::size_t length) {
    // No clearing: the keep-alive sends while the job may be waiting for an answer.
    return sendTo(functionalAddress_, data, length, false);
}

bool DoipClient::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) {
    length = 0;
    if (aborted_) return false;
    std::vector<std::uint8_t> answer;
    {
        const std::uint64_t seen = changes_.load(std::memory_order_acquire);
        std::unique_lock lock(stateMutex_);
        if (answers_.empty() && !closed_ && !aborted_) {
            lock.unlock();
            spinForChange(seen);
            lock.lock();
        }
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !answers_.empty() || closed_ || aborted_; });
        if (aborted_) return false;
        if (answers_.empty()) {
            lastError_ = closed_ ? closeReason_
                                 : "no diagnostic message from " + hex16(ecuAddress_) + " within " +
                                       std::to_string(timeoutMs) + " ms" + std::exchange(refusedNote_, {});
            return false;
        }
        answer = std::move(answers_.front());
        answers_.pop_front();
    }
    if (answer.size() > capacity) throw ReceiveBufferTooSmall();
    std::memcpy(buffer, answer.data(), answer.size());
    length = answer.size();
    return true;
}

DeviceStatus DoipClient::disconnect() {
    const DeviceStatus status = closeConnection();
    clearAbort();
    return status;
}

DeviceStatus DoipClient::closeConnection() {
    {
        // Writes waiting for an entity that takes nothing (the keep-alive's,
        // the reader's) give up, so the joins below end.
        std::lock_guard lock(cancelMutex_);
        closing_ = true;
        syncCancelLocked();
    }
    stopKeepAlive();
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        reader_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    bool wasOpen;
    {
        std::lock_guard lock(stateMutex_);
        wasOpen = !closed_;
        closed_ = true;
        if (closeReason_.empty()) closeReason_ = "not connected";
        answers_.clear();
        for (auto& t : pending_) t->done = true;
        pending_.clear();
        abandoned_.clear();
        notifyChanged();
    }
    {
        std::lock_guard io(ioMutex_);
        wasOpen = wasOpen || stream_ != nullptr;
        stream_.reset();
    }
    {
        std::lock_guard lock(cancelMutex_);
        closing_ = false;
        syncCancelLocked();
    }
    return wasOpen ? DEVICE_SUCCESS : DEVICE_FAILED;
}

void DoipClient::abort() {
    {
        std::lock_guard lock(cancelMutex_);
        aborted_ = true;
        syncCancelLocked();
    }
    {
        std::lock_guard lock(stateMutex_);
        notifyChanged();
    }
    stopKeepAlive();
}

void DoipClient::keepAliveBody() {
    auto next = Clock::now() + kKeepAlivePeriod;
    std::unique_lock lock(keepAliveWaitMutex_);
    while (!keepAliveStop_) {
        if (keepAliveWake_.wait_until(lock, next, [this] { return keepAliveStop_; })) break;
        lock.unlock();
        const std::uint8_t testerPresent[] = {0x3E, 0x80};
        sendFunctional(testerPresent, 2);
        lock.lock();
        const auto now = Clock::now();
        next += kKeepAlivePeriod;
        // After a stall go on from now instead of catching up with a burst.
        if (next <= now) next = now + kKeepAlivePeriod;
    }
}

void DoipClient::startKeepAlive() {
    std::lock_guard guard(keepAliveMutex_);
    if (keepAlive_.joinable()) return;
    {
        std::lock_guard lock(keepAliveWaitMutex_);
        keepAliveStop_ = false;
    }
    keepAlive_ = std::thread([this] { keepAliveBody(); });
}

void DoipClient::stopKeepAlive() {
    std::lock_guard guard(keepAliveMutex_);
    if (!keepAlive_.joinable()) return;
    {
        std::lock_guard lock(keepAliveWaitMutex_);
        keepAliveStop_ = true;
    }
    keepAliveWake_.notify_all();
    keepAlive_.join();
    keepAlive_ = std::thread();
}

}  // namespace brisa::vehicle::doip
