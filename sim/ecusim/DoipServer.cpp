#include "ecusim/DoipServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include "ecusim/UdsServer.h"
#include "vehicle/doip/DoipMessage.h"

namespace brisa::ecusim {
namespace {

namespace doip = brisa::vehicle::doip;
using doip::PayloadType;
using Bytes = std::vector<std::uint8_t>;

// T_TCP_Alive_Check: how long a tester has to answer an alive check.
constexpr std::chrono::milliseconds kAliveCheckAnswer{500};
// The largest message taken from a tester: a 64 KiB UDS request with its
// addresses, or the configured block with them when that is larger.
constexpr std::size_t kMaxPayload = 0x10000 + 4;

bool startsWith(std::span<const std::uint8_t> data, const Bytes& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

int bindSocket(int type, const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);  // checked with the command line
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One tester's connection: bytes in and out, plain or TLS, never blocking.
class TesterConnection {
public:
    TesterConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~TesterConnection() {
        if (ssl_) {
            // No close_notify into a handshake that never finished.
            if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    TesterConnection(const TesterConnection&) = delete;
    TesterConnection& operator=(const TesterConnection&) = delete;
    int fd() const { return fd_; }
    // One step of the TLS handshake: 1 done, 0 waiting for the socket (see wantsWrite), -1 failed with why.
    int handshake(std::string& why) {
        ERR_clear_error();
        const int r = SSL_accept(ssl_);
        if (r == 1) {
            wantWrite_ = false;
            return 1;
        }
        const int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            wantWrite_ = err == SSL_ERROR_WANT_WRITE;
            return 0;
        }
        if (const unsigned long e = ERR_get_error()) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            why = buf;
        } else {
            why = err == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "the tester closed the connection";
        }
        return -1;
    }
    bool wantsWrite() const { return wantWrite_; }
    // > 0 bytes, 0 none now, -1 closed.
    long read(std::uint8_t* buffer, std::size_t size) {
        if (!ssl_) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n > 0) return n;
            return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
        }
        const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        if (n > 0) return n;
        const int err = SSL_get_error(ssl_, n);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    bool pending() const { return ssl_ && SSL_pending(ssl_) > 0; }
    void queue(const Bytes& bytes) { outbox_.insert(outbox_.end(), bytes.begin(), bytes.end()); }
    bool hasQueued() const { return sent_ < outbox_.size(); }
    // Bytes the tester has not taken yet: queued here or waiting in the socket.
    std::size_t unread() const {
        std::size_t n = outbox_.size() - sent_;
        int inKernel = 0;
        if (::ioctl(fd_, TIOCOUTQ, &inKernel) == 0 && inKernel > 0) n += static_cast<std::size_t>(inKernel);
        return n;
    }
    // False when the connection failed.
    bool flush() {
        while (hasQueued()) {
            const std::size_t left = outbox_.size() - sent_;
            long n;
            if (!ssl_) {
                n = ::send(fd_, outbox_.data() + sent_, left, MSG_NOSIGNAL);
                if (n < 0) return errno == EAGAIN || errno == EINTR;
            } else {
                n = SSL_write(ssl_, outbox_.data() + sent_, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
                if (n <= 0) {
                    const int err = SSL_get_error(ssl_, static_cast<int>(n));
                    return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
                }
            }
            sent_ += static_cast<std::size_t>(n);
        }
        outbox_.clear();
        sent_ = 0;
        return true;
    }
    // What is queued, within the time: for the last words before a close.
    void flushFor(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (hasQueued() && flush() && Clock::now() < end) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }

private:
    int fd_;
    SSL* ssl_;
    bool wantWrite_ = false;
    Bytes outbox_;
    std::size_t sent_ = 0;
};

// One TCP socket and where it stands with the entity.
struct Tester {
    std::unique_ptr<TesterConnection> io;  // null once dropped
    bool handshaking = false;              // TLS handshake not finished yet
    doip::StreamDecoder decoder;
    bool activated = false;                // registered: the one socket diagnostic messages are served on
    std::uint16_t address = 0;
    TimePoint connectedAt{}, lastActivity{}, nextAliveCheck{};
    std::optional<TimePoint> aliveDeadline;  // an alive check waits for its answer until then
    // A routing activation that waits for the active tester's alive check.
    std::optional<doip::RoutingActivationRequest> pendingActivation;
};

class DoipLoop {
public:
    DoipLoop(const DoipServeOptions& opt, EcuConfig cfg, int signalFd)
        : opt_(opt), d_(cfg.doip), maxUnread_(cfg.maxUnreadBytes), server_(prepared(std::move(cfg)), Clock::now()),
          signalFd_(signalFd) {
        faultMatches_.assign(d_.faults.size(), 0);
    }
    ~DoipLoop() {
        testers_.clear();
        if (listener_ >= 0) ::close(listener_);
        if (udp_) ::close(*udp_);
    }
    DoipLoop(const DoipLoop&) = delete;
    DoipLoop& operator=(const DoipLoop&) = delete;

    void listen() {
        // TCP and UDP on one port number, as an entity has them; a free TCP
        // port may be taken on UDP, so a few tries.
        for (int attempt = 0; attempt < 20 && !udp_; ++attempt) {
            listener_ = bindSocket(SOCK_STREAM, opt_.address, opt_.port);
            if (listener_ < 0) throw std::runtime_error("cannot listen on " + opt_.address + ":" +
                                                        std::to_string(opt_.port) + ": " + std::strerror(errno));
            port_ = boundPort(listener_);
            const int u = bindSocket(SOCK_DGRAM, opt_.address, port_);
            if (u >= 0) {
                udp_ = u;
            } else {
                ::close(listener_);
                listener_ = -1;
                if (opt_.port) throw std::runtime_error("cannot bind UDP " + opt_.address + ":" +
                                                        std::to_string(port_) + ": " + std::strerror(errno));
            }
        }
        if (!udp_) throw std::runtime_error("no port free on both TCP and UDP");
        if (!opt_.tlsCert.empty()) {
            tls_.reset(SSL_CTX_new(TLS_server_method()));
            if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), opt_.tlsCert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_.get(), opt_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(tls_.get()) != 1) {
                char buf[256];
                ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
                throw std::runtime_error("--doip-tls: cannot use " + opt_.tlsCert + " and " + opt_.tlsKey + ": " + buf);
            }
            SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION);
            // The outbox grows between the tries of a write that had to wait.
            SSL_CTX_set_mode(tls_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
        std::printf("listening on doip %s:%u\n", opt_.address.c_str(), port_);
        std::fflush(stdout);
        if (!d_.announceTo.empty()) {
            // Checked when the configuration was read.
            const auto colon = d_.announceTo.rfind(':');
            announceTo_.sin_family = AF_INET;
            announceTo_.sin_port = htons(static_cast<std::uint16_t>(std::stoul(d_.announceTo.substr(colon + 1))));
            inet_pton(AF_INET, d_.announceTo.substr(0, colon).c_str(), &announceTo_.sin_addr);
            // Announcements usually go to a broadcast address: the socket needs SO_BROADCAST for it.
            const int one = 1;
            ::setsockopt(*udp_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            // A_DoIP_Announce_Wait: a random moment within 500 ms, so entities coming up together do not collide.
            std::minstd_rand random(std::random_device{}());
            nextAnnouncement_ = Clock::now() + std::chrono::milliseconds(random() % 500);
            announcementsLeft_ = kAnnouncements;
        }
    }

    int run() {
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = Clock::now();
            timers(now);
            for (auto& t : testers_)
                if (t->io && !t->handshaking && t->io->hasQueued() && !t->io->flush()) drop(*t, "tester connection failed");
            settle();
            reap();
            fds.assign({{signalFd_, POLLIN, 0}, {*udp_, POLLIN, 0}, {listener_, POLLIN, 0}});
            // Beyond this many sockets new ones wait in the listen queue.
            if (testers_.size() >= kMaxSockets) fds[2].fd = -1;
            bool pending = false;
            for (const auto& t : testers_) {
                short events = POLLIN;
                if (t->handshaking) events = t->io->wantsWrite() ? POLLOUT : POLLIN;
                else if (t->io->hasQueued()) events |= POLLOUT;
                fds.push_back({t->io->fd(), events, 0});
                pending = pending || (!t->handshaking && t->io->pending());
            }
            if (::poll(fds.data(), fds.size(), pending ? 0 : msUntilDeadline()) < 0 && errno != EINTR) {
                std::perror("brisa-ecu-sim: poll");
                return 1;
            }
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                (void)!::read(signalFd_, &info, sizeof info);
                writeOutput("exit");
                return 0;
            }
            if (fds[1].revents & POLLIN) datagram();
            // New sockets join after the ones polled here.
            const std::size_t polled = testers_.size();
            for (std::size_t i = 0; i < polled; ++i) {
                Tester& t = *testers_[i];
                if (!t.io) continue;
                const short got = fds[3 + i].revents;
                if (t.handshaking) {
                    if (got) handshake(t);
                } else if ((got & (POLLIN | POLLHUP | POLLERR)) || t.io->pending()) {
                    receive(t);
                }
            }
            if (fds[2].revents & POLLIN) accept();
        }
    }

private:
    // Sockets served at once: the active tester's and new ones in their handshake or activation;
    // more wait in the listen queue.
    static constexpr std::size_t kMaxSockets = 8;

    std::size_t maxPayload() const {
        if (d_.maxDataSize) return *d_.maxDataSize;
        return std::max<std::size_t>(kMaxPayload, d_.maxBlock.value_or(0) + 4u);
    }

    static EcuConfig prepared(EcuConfig cfg) {
        if (cfg.doip.maxBlock) cfg.maxBlockLength = *cfg.doip.maxBlock;
        return cfg;
    }

    void log(const std::string& line) const {
        if (opt_.verbose) std::cerr << line << "\n";
    }

    void writeOutput(const char* reason) {
        if (opt_.out.empty()) return;
        server_.setTransportReport("doip", counts_);
        std::string why;
        if (!server_.writeOutput(opt_.out, reason, Clock::now(), why)) std::cerr << "brisa-ecu-sim: " << why << "\n";
    }

    void count(const char* key) { counts_[key] = counts_.value(key, 0) + 1; }

    // The socket diagnostic messages are served on, if one is activated.
    Tester* active() {
        for (auto& t : testers_)
            if (t->io && t->activated) return t.get();
        return nullptr;
    }
    std::uint8_t openSockets() const {
        const auto n = std::count_if(testers_.begin(), testers_.end(), [](const auto& t) { return t->io != nullptr; });
        return static_cast<std::uint8_t>(std::min<long>(n, 0xFF));
    }

    doip::VehicleAnnouncement announcement() const {
        doip::VehicleAnnouncement a;
        a.vin = d_.vin;
        a.logicalAddress = d_.logicalAddress;
        std::copy_n(d_.eid.begin(), doip::kEidSize, a.eid.begin());
        std::copy_n(d_.gid.begin(), doip::kEidSize, a.gid.begin());
        a.syncStatus = 0x00;
        return a;
    }

    static Bytes powerModeResponse() {
        const std::uint8_t ready = 0x01;
        return doip::encode(PayloadType::PowerModeResponse, {&ready, 1});
    }

    void datagram() {
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(*udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) return;
        auto reply = [&](const Bytes& bytes) {
            ::sendto(*udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        };
        doip::Message m;
        std::uint8_t code = 0;
        if (doip::decodeDatagram({buffer, static_cast<std::size_t>(n)}, m, code, 64) != doip::StreamDecoder::Result::Message) {
            reply(doip::genericNack(code));
            return;
        }
        const auto a = announcement();
        switch (static_cast<PayloadType>(m.type)) {
        case PayloadType::VehicleIdRequest: break;
        case PayloadType::VehicleIdRequestEid:
            if (!std::equal(m.payload.begin(), m.payload.end(), a.eid.begin())) return;
            break;
        case PayloadType::VehicleIdRequestVin:
            if (std::string(m.payload.begin(), m.payload.end()) != a.vin) return;
            break;
        case PayloadType::EntityStatusRequest:
            reply(doip::entityStatusResponse({0x01, 1, openSockets(),
                                              static_cast<std::uint32_t>(maxPayload())}));
            return;
        case PayloadType::PowerModeRequest: reply(powerModeResponse()); return;
        // Types of the TCP socket are unknown on this port.
        case PayloadType::RoutingActivationRequest:
        case PayloadType::RoutingActivationResponse:
        case PayloadType::AliveCheckRequest:
        case PayloadType::AliveCheckResponse:
        case PayloadType::DiagnosticMessage:
        case PayloadType::DiagnosticAck:
        case PayloadType::DiagnosticNack:
            log("UDP " + doip::payloadTypeName(m.type) + " refused: not on UDP");
            reply(doip::genericNack(doip::generic_nack::UnknownPayloadType));
            return;
        default: return;
        }
        count("identification_requests");
        log("vehicle identification request answered");
        reply(doip::vehicleAnnouncement(a));
    }

    void accept() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_.get());
            if (!ssl || SSL_set_fd(ssl, fd) != 1) {
                std::cerr << "brisa-ecu-sim: TLS: no session for the tester: out of memory\n";
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        auto t = std::make_unique<Tester>();
        t->io = std::make_unique<TesterConnection>(fd, ssl);
        t->handshaking = ssl != nullptr;
        t->decoder = doip::StreamDecoder(maxPayload());
        t->connectedAt = t->lastActivity = Clock::now();
        testers_.push_back(std::move(t));
        count("connections");
        log("tester connected");
        // The handshake goes on as the socket is ready; its deadline is the initial inactivity time.
        if (ssl) handshake(*testers_.back());
    }

    void handshake(Tester& t) {
        std::string why;
        const int r = t.io->handshake(why);
        if (r < 0) {
            std::cerr << "brisa-ecu-sim: TLS handshake failed: " << why << "\n";
            drop(t, "TLS handshake failed");
        } else if (r > 0) {
            t.handshaking = false;
            // The routing activation has its own initial inactivity time from here.
            t.connectedAt = t.lastActivity = Clock::now();
            log("TLS handshake done");
        }
    }

    // Ends the socket; the entry goes at the end of the loop's round.
    void drop(Tester& t, const std::string& why) {
        if (!t.io) return;
        log("tester disconnected: " + why);
        t.io.reset();
        if (t.activated) {
            answers_.clear();
            server_.setTransportBusy(false, Clock::now());
        }
        t.activated = false;
        t.pendingActivation.reset();
    }

    void reap() {
        std::erase_if(testers_, [](const auto& t) { return !t->io; });
    }

    // Queue, flush what the socket takes, then close: refusals end the connection.
    void refuseAndClose(Tester& t, const Bytes& last, const std::string& why) {
        t.io->queue(last);
        t.io->flushFor(std::chrono::milliseconds(200));
        drop(t, why);
    }

    // A tester that stops reading would otherwise hold all the answers to what it still sends.
    bool withinUnreadLimit(Tester& t) {
        if (!t.io) return false;
        const std::size_t unread = t.io->unread();
        if (unread <= maxUnread_) return true;
        std::cerr << "brisa-ecu-sim: tester dropped: " << unread << " bytes of DoIP messages left unread (limit "
                  << maxUnread_ << ")\n";
        drop(t, "answers left unread");
        return false;
    }

    void receive(Tester& t) {
        std::uint8_t buffer[65536];
        for (int slices = 0; t.io && slices < 64; ++slices) {
            const long n = t.io->read(buffer, sizeof buffer);
            if (n < 0) {
                drop(t, "closed by the tester");
                return;
            }
            if (n == 0) break;
            t.decoder.feed(buffer, static_cast<std::size_t>(n));
            t.lastActivity = Clock::now();
            while (t.io) {
                doip::Message m;
                std::uint8_t code = 0;
                const auto r = t.decoder.next(m, code);
                if (r == doip::StreamDecoder::Result::NeedMore) break;
                if (r == doip::StreamDecoder::Result::Error) {
                    if (t.decoder.failed()) {
                        refuseAndClose(t, doip::genericNack(code), "bad header: " + doip::genericNackName(code));
                        return;
                    }
                    t.io->queue(doip::genericNack(code));
                    continue;
                }
                message(t, m);
            }
            if (t.io && !t.io->flush()) drop(t, "tester connection failed");
            if (!withinUnreadLimit(t)) return;
        }
    }

    void message(Tester& t, const doip::Message& m) {
        switch (static_cast<PayloadType>(m.type)) {
        case PayloadType::RoutingActivationRequest: return activation(t, m);
        case PayloadType::AliveCheckResponse: return aliveCheckAnswered(t);
        case PayloadType::EntityStatusRequest:
            t.io->queue(doip::entityStatusResponse({0x01, 1, openSockets(), static_cast<std::uint32_t>(maxPayload())}));
            return;
        case PayloadType::PowerModeRequest: t.io->queue(powerModeResponse()); return;
        case PayloadType::DiagnosticMessage: return diagnostic(t, m);
        default: return;  // known types a tester has no business sending
        }
    }

    bool knownTester(std::uint16_t address) const {
        return std::any_of(d_.testerAddresses.begin(), d_.testerAddresses.end(),
                           [address](const auto& r) { return address >= r.first && address <= r.second; });
    }

    void answerActivation(Tester& t, std::uint16_t source, std::uint8_t code) {
        const doip::RoutingActivationResponse a{source, d_.logicalAddress, code, std::nullopt};
        log("routing activation from " +
            doip::hexText(std::vector<std::uint8_t>{static_cast<std::uint8_t>(source >> 8),
                                                    static_cast<std::uint8_t>(source)}) +
            ": " + doip::activationCodeName(code));
        if (code != doip::activation::Success) {
            refuseAndClose(t, doip::routingActivationResponse(a), "routing activation refused");
            return;
        }
        if (!t.activated) {
            t.activated = true;
            t.address = source;
            t.nextAliveCheck = Clock::now() + d_.aliveCheck;
            blocks_ = 0;
            answers_.clear();
            server_.startJob();
        }
        t.io->queue(doip::routingActivationResponse(a));
    }

    void activation(Tester& t, const doip::Message& m) {
        const auto r = doip::parseRoutingActivationRequest(m.payload);
        if (!r) return;
        count("routing_activations");
        std::optional<std::uint8_t> refused;
        if (d_.activationRefused) refused = *d_.activationRefused;
        else if (!knownTester(r->sourceAddress)) refused = doip::activation::UnknownSourceAddress;
        else if (r->activationType != doip::activation::Default && r->activationType != doip::activation::WwhObd)
            refused = doip::activation::UnsupportedType;
        else if (t.activated && r->sourceAddress != t.address)
            refused = doip::activation::DifferentSourceAddress;
        if (refused) return answerActivation(t, r->sourceAddress, *refused);
        Tester* in = active();
        if (!in || in == &t) return answerActivation(t, r->sourceAddress, doip::activation::Success);
        // The one socket is in use: the new tester gets it only if the active one no longer answers.
        t.pendingActivation = r;
        log("routing activation waits for the alive check of the active tester");
        if (!in->aliveDeadline) sendAliveCheck(*in, d_.activationAliveCheck);
    }

    void sendAliveCheck(Tester& t, std::chrono::milliseconds answerWithin) {
        const auto now = Clock::now();
        t.io->queue(doip::aliveCheckRequest());
        count("alive_checks_sent");
        t.aliveDeadline = now + answerWithin;
        t.nextAliveCheck = now + d_.aliveCheck;
    }

    void aliveCheckAnswered(Tester& t) {
        if (!t.aliveDeadline) return;
        count("alive_checks_answered");
        t.aliveDeadline.reset();
        if (!t.activated) return;
        // Still there: activations waiting on other sockets are refused.
        for (auto& other : testers_) {
            if (!other->io || !other->pendingActivation) continue;
            const std::uint16_t source = other->pendingActivation->sourceAddress;
            other->pendingActivation.reset();
            answerActivation(*other, source,
                             source == t.address ? doip::activation::SourceAddressActiveElsewhere
                                                 : doip::activation::AllSocketsActive);
        }
    }

    // Activations that waited for a tester that is gone now go ahead.
    void settle() {
        for (auto& t : testers_) {
            if (!t->io || !t->pendingActivation) continue;
            Tester* in = active();
            if (in) {
                if (!in->aliveDeadline) sendAliveCheck(*in, d_.activationAliveCheck);
                continue;
            }
            const std::uint16_t source = t->pendingActivation->sourceAddress;
            t->pendingActivation.reset();
            answerActivation(*t, source, doip::activation::Success);
        }
    }

    // The DoIP fault in force for this request, if any (each entry counts its matches).
    const DoipFaultConfig* faultFor(std::span<const std::uint8_t> data) {
        const DoipFaultConfig* hit = nullptr;
        for (std::size_t i = 0; i < d_.faults.size(); ++i) {
            const auto& f = d_.faults[i];
            if (!startsWith(data, f.request)) continue;
            const unsigned n = ++faultMatches_[i];
            if (!hit && n >= f.from && (f.times == 0 || n < f.from + f.times)) hit = &f;
        }
        return hit;
    }

    void diagnostic(Tester& t, const doip::Message& m) {
        const auto d = doip::parseDiagnostic(m.type, m.payload);
        if (!d) return;
        const std::span<const std::uint8_t> data(d->data);
        const Bytes head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 8)));
        auto nack = [&](std::uint8_t code) {
            count("diagnostic_nacks");
            log("diagnostic message NACK: " + doip::diagnosticNackName(code));
            return doip::diagnosticNack(d->target, d->source, code, head);
        };
        // Diagnostic messages on a socket without activation end it.
        if (!t.activated || d->source != t.address) {
            refuseAndClose(t, nack(doip::diag_nack::InvalidSourceAddress), "diagnostic message without activation");
            return;
        }
        const bool functional = d->target == d_.functionalAddress;
        if (!functional && d->target != d_.logicalAddress) {
            t.io->queue(nack(doip::diag_nack::UnknownTargetAddress));
            return;
        }
        if (!functional) {
            if (const DoipFaultConfig* f = faultFor(data)) {
                if (f->nack) t.io->queue(nack(*f->nack));
                else log("diagnostic message left unacknowledged (fault)");
                return;
            }
            if (data[0] == 0x36 && d_.dropAfterBlocks && blocks_ >= d_.dropAfterBlocks) {
                std::cerr << "brisa-ecu-sim: connection dropped after " << blocks_ << " TransferData blocks (fault)\n";
                drop(t, "dropped mid-transfer");
                return;
            }
            if (data[0] == 0x36) ++blocks_;
        }
        t.io->queue(doip::diagnosticAck(d->target, d->source, head));
        const auto now = Clock::now();
        if (opt_.verbose)
            std::cerr << (functional ? "func " : "phys ") << hex(data.first(std::min<std::size_t>(data.size(), 24))) << "\n";
        for (auto& a : server_.handle(data, functional, now)) {
            const auto at = std::upper_bound(answers_.begin(), answers_.end(), a.at,
                                             [](TimePoint x, const Answer& y) { return x < y.at; });
            answers_.insert(at, std::move(a));
        }
        server_.setTransportBusy(!answers_.empty(), now);
        if (server_.takeResetRequest()) resetPending_ = true;
    }

    void timers(TimePoint now) {
        server_.poll(now);
        while (announcementsLeft_ > 0 && now >= nextAnnouncement_) {
            const Bytes bytes = doip::vehicleAnnouncement(announcement());
            if (::sendto(*udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&announceTo_),
                         sizeof announceTo_) < 0) {
                std::cerr << "brisa-ecu-sim: cannot send the vehicle announcement to " << d_.announceTo << ": "
                          << std::strerror(errno) << "\n";
            } else {
                count("announcements_sent");
                log("vehicle announcement sent to " + d_.announceTo);
            }
            --announcementsLeft_;
            nextAnnouncement_ += kAnnouncementInterval;
        }
        if (Tester* t = active()) {
            while (!answers_.empty() && answers_.front().at <= now) {
                const auto& a = answers_.front();
                if (opt_.verbose) std::cerr << "  -> " << hex({a.bytes.data(), std::min<std::size_t>(a.bytes.size(), 24)}) << "\n";
                t->io->queue(doip::diagnosticMessage(d_.logicalAddress, t->address, a.bytes));
                answers_.pop_front();
            }
            server_.setTransportBusy(!answers_.empty(), now);
            if (t->io->hasQueued() && t->io->flush()) withinUnreadLimit(*t);
        }
        for (auto& p : testers_) {
            Tester& t = *p;
            if (!t.io) continue;
            if (t.handshaking) {
                if (now - t.connectedAt >= d_.initialInactivity) {
                    std::cerr << "brisa-ecu-sim: TLS handshake not finished within " << d_.initialInactivity.count()
                              << " ms: tester dropped\n";
                    drop(t, "TLS handshake too slow");
                }
            } else if (!t.activated && !t.pendingActivation && now - t.connectedAt >= d_.initialInactivity) {
                drop(t, "no routing activation within " + std::to_string(d_.initialInactivity.count()) + " ms");
            } else if (t.activated && now - t.lastActivity >= d_.generalInactivity) {
                drop(t, "inactive for " + std::to_string(d_.generalInactivity.count()) + " ms");
            } else if (t.aliveDeadline && now >= *t.aliveDeadline) {
                std::cerr << "brisa-ecu-sim: tester dropped: no answer to the alive check\n";
                drop(t, "alive check unanswered");
            } else if (t.activated && d_.aliveCheck.count() && !t.aliveDeadline && now >= t.nextAliveCheck) {
                sendAliveCheck(t, kAliveCheckAnswer);
            }
        }
        // The reset's answer goes out before memory and report are written:
        // with a large image the writing outlasts the tester's wait for it.
        Tester* t = active();
        if (resetPending_ && answers_.empty() && (!t || !t->io->hasQueued() || t->io->flush())) {
            resetPending_ = false;
            writeOutput("reset");
        }
    }

    int msUntilDeadline() const {
        std::optional<TimePoint> next = server_.deadline();
        auto take = [&next](TimePoint t) {
            if (!next || t < *next) next = t;
        };
        if (announcementsLeft_ > 0) take(nextAnnouncement_);
        for (const auto& p : testers_) {
            const Tester& t = *p;
            if (!t.io) continue;
            if (t.activated && !answers_.empty()) take(answers_.front().at);
            if (t.activated) take(t.lastActivity + d_.generalInactivity);
            else if (!t.pendingActivation) take(t.connectedAt + d_.initialInactivity);
            if (t.aliveDeadline) take(*t.aliveDeadline);
            else if (t.activated && d_.aliveCheck.count()) take(t.nextAliveCheck);
        }
        if (!next) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 3'600'000));
    }

    const DoipServeOptions& opt_;
    DoipConfig d_;
    std::size_t maxUnread_;
    UdsServer server_;
    int signalFd_;
    int listener_ = -1;
    std::optional<int> udp_;
    // A_DoIP_Announce_Num announcements, A_DoIP_Announce_Interval apart, when announce_to is set.
    static constexpr unsigned kAnnouncements = 3;
    static constexpr std::chrono::milliseconds kAnnouncementInterval{500};
    sockaddr_in announceTo_{};
    unsigned announcementsLeft_ = 0;
    TimePoint nextAnnouncement_{};
    std::uint16_t port_ = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls_;

    std::vector<std::unique_ptr<Tester>> testers_;
    // The job of the active tester.
    unsigned blocks_ = 0;
    std::deque<Answer> answers_;
    std::vector<unsigned> faultMatches_;
    bool resetPending_ = false;
    nlohmann::json counts_ = nlohmann::json::object();
};

}  // namespace

int serveDoip(const DoipServeOptions& options, EcuConfig config, int signalFd) {
    DoipLoop loop(options, std::move(config), signalFd);
    loop.listen();
    return loop.run();
}

}  // namespace brisa::ecusim
