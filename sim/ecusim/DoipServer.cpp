#include "ecusim/DoipServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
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
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    int fd() const { return fd_; }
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
    // False when the connection failed.
    bool flush() {
        while (hasQueued()) {
            const std::size_t left = outbox_.size() - sent_;
            long n;
            if (!ssl_) {
                n = ::send(fd_, outbox_.data() + sent_, left, MSG_NOSIGNAL);
                if (n < 0) return errno == EAGAIN || errno == EINTR;
            } else {
                n = SSL_write(ssl_, outbox_.data() + sent_, static_cast<int>(left));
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
    Bytes outbox_;
    std::size_t sent_ = 0;
};

class DoipLoop {
public:
    DoipLoop(const DoipServeOptions& opt, EcuConfig cfg, int signalFd)
        : opt_(opt), d_(cfg.doip), server_(prepared(std::move(cfg)), Clock::now()), signalFd_(signalFd) {
        faultMatches_.assign(d_.faults.size(), 0);
    }
    ~DoipLoop() {
        tester_.reset();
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
        for (;;) {
            const auto now = Clock::now();
            timers(now);
            if (tester_ && tester_->hasQueued() && !tester_->flush()) drop("tester connection failed");
            pollfd fds[3] = {{signalFd_, POLLIN, 0}, {*udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
            if (tester_)
                fds[2] = {tester_->fd(), static_cast<short>(POLLIN | (tester_->hasQueued() ? POLLOUT : 0)), 0};
            const int timeout = tester_ && tester_->pending() ? 0 : msUntilDeadline();
            if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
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
            if (!tester_) {
                if (fds[2].revents & POLLIN) accept();
            } else if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) || tester_->pending()) {
                receive();
            }
        }
    }

private:
    std::size_t maxPayload() const { return std::max<std::size_t>(kMaxPayload, d_.maxBlock.value_or(0) + 4u); }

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

    doip::VehicleAnnouncement announcement() const {
        doip::VehicleAnnouncement a;
        a.vin = d_.vin;
        a.logicalAddress = d_.logicalAddress;
        std::copy_n(d_.eid.begin(), doip::kEidSize, a.eid.begin());
        std::copy_n(d_.gid.begin(), doip::kEidSize, a.gid.begin());
        a.syncStatus = 0x00;
        return a;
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
            reply(doip::entityStatusResponse({0x01, 1, static_cast<std::uint8_t>(tester_ ? 1 : 0),
                                              static_cast<std::uint32_t>(maxPayload())}));
            return;
        default: return;
        }
        count("identification_requests");
        log("vehicle identification request answered");
        reply(doip::vehicleAnnouncement(a));
    }

    void accept() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_.get());
            SSL_set_fd(ssl, fd);
            // The handshake within the initial inactivity time, on a blocking socket.
            timeval tv{static_cast<time_t>(d_.initialInactivity.count() / 1000),
                       static_cast<suseconds_t>(d_.initialInactivity.count() % 1000 * 1000)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (SSL_accept(ssl) != 1) {
                char buf[256];
                ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
                std::cerr << "brisa-ecu-sim: TLS handshake failed: " << buf << "\n";
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        tester_ = std::make_unique<TesterConnection>(fd, ssl);
        decoder_ = doip::StreamDecoder(maxPayload());
        activated_ = false;
        connectedAt_ = lastActivity_ = Clock::now();
        aliveSentAt_.reset();
        nextAliveCheck_ = connectedAt_ + d_.aliveCheck;
        blocks_ = 0;
        answers_.clear();
        server_.startJob();
        count("connections");
        log("tester connected");
    }

    void drop(const std::string& why) {
        if (!tester_) return;
        log("tester disconnected: " + why);
        tester_.reset();
        answers_.clear();
        server_.setTransportBusy(false, Clock::now());
    }

    // Queue, flush what the socket takes, then close: refusals end the connection.
    void refuseAndClose(const Bytes& last, const std::string& why) {
        tester_->queue(last);
        tester_->flushFor(std::chrono::milliseconds(200));
        drop(why);
    }

    void receive() {
        std::uint8_t buffer[65536];
        for (int slices = 0; tester_ && slices < 64; ++slices) {
            const long n = tester_->read(buffer, sizeof buffer);
            if (n < 0) {
                drop("closed by the tester");
                return;
            }
            if (n == 0) break;
            decoder_.feed(buffer, static_cast<std::size_t>(n));
            lastActivity_ = Clock::now();
            while (tester_) {
                doip::Message m;
                std::uint8_t code = 0;
                const auto r = decoder_.next(m, code);
                if (r == doip::StreamDecoder::Result::NeedMore) break;
                if (r == doip::StreamDecoder::Result::Error) {
                    if (decoder_.failed()) {
                        refuseAndClose(doip::genericNack(code), "bad header: " + doip::genericNackName(code));
                        return;
                    }
                    tester_->queue(doip::genericNack(code));
                    continue;
                }
                message(m);
            }
        }
        if (tester_ && !tester_->flush()) drop("tester connection failed");
    }

    void message(const doip::Message& m) {
        switch (static_cast<PayloadType>(m.type)) {
        case PayloadType::RoutingActivationRequest: return activation(m);
        case PayloadType::AliveCheckResponse:
            if (aliveSentAt_) count("alive_checks_answered");
            aliveSentAt_.reset();
            return;
        case PayloadType::EntityStatusRequest:
            tester_->queue(doip::entityStatusResponse({0x01, 1, 1, static_cast<std::uint32_t>(maxPayload())}));
            return;
        case PayloadType::DiagnosticMessage: return diagnostic(m);
        default: return;  // known types a tester has no business sending
        }
    }

    void activation(const doip::Message& m) {
        const auto r = doip::parseRoutingActivationRequest(m.payload);
        if (!r) return;
        count("routing_activations");
        doip::RoutingActivationResponse a{r->sourceAddress, d_.logicalAddress, doip::activation::Success, std::nullopt};
        if (d_.activationRefused) a.code = *d_.activationRefused;
        else if (r->activationType != doip::activation::Default && r->activationType != doip::activation::WwhObd)
            a.code = doip::activation::UnsupportedType;
        else if (activated_ && r->sourceAddress != testerAddress_)
            a.code = doip::activation::DifferentSourceAddress;
        log("routing activation from " + doip::hexText(std::vector<std::uint8_t>{
                                               static_cast<std::uint8_t>(r->sourceAddress >> 8),
                                               static_cast<std::uint8_t>(r->sourceAddress)}) +
            ": " + doip::activationCodeName(a.code));
        if (a.code != doip::activation::Success) {
            refuseAndClose(doip::routingActivationResponse(a), "routing activation refused");
            return;
        }
        activated_ = true;
        testerAddress_ = r->sourceAddress;
        nextAliveCheck_ = Clock::now() + d_.aliveCheck;
        tester_->queue(doip::routingActivationResponse(a));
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

    void diagnostic(const doip::Message& m) {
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
        if (!activated_ || d->source != testerAddress_) {
            refuseAndClose(nack(doip::diag_nack::InvalidSourceAddress), "diagnostic message without activation");
            return;
        }
        const bool functional = d->target == d_.functionalAddress;
        if (!functional && d->target != d_.logicalAddress) {
            tester_->queue(nack(doip::diag_nack::UnknownTargetAddress));
            return;
        }
        if (!functional) {
            if (const DoipFaultConfig* f = faultFor(data)) {
                if (f->nack) tester_->queue(nack(*f->nack));
                else log("diagnostic message left unacknowledged (fault)");
                return;
            }
            if (data[0] == 0x36 && d_.dropAfterBlocks && blocks_ >= d_.dropAfterBlocks) {
                std::cerr << "brisa-ecu-sim: connection dropped after " << blocks_ << " TransferData blocks (fault)\n";
                drop("dropped mid-transfer");
                return;
            }
            if (data[0] == 0x36) ++blocks_;
        }
        tester_->queue(doip::diagnosticAck(d->target, d->source, head));
        const auto now = Clock::now();
        if (opt_.verbose)
            std::cerr << (functional ? "func " : "phys ") << hex(data.first(std::min<std::size_t>(data.size(), 24))) << "\n";
        for (auto& a : server_.handle(data, functional, now)) {
            const auto at = std::upper_bound(answers_.begin(), answers_.end(), a.at,
                                             [](TimePoint t, const Answer& x) { return t < x.at; });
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
        if (tester_) {
            while (!answers_.empty() && answers_.front().at <= now) {
                const auto& a = answers_.front();
                if (opt_.verbose) std::cerr << "  -> " << hex({a.bytes.data(), std::min<std::size_t>(a.bytes.size(), 24)}) << "\n";
                tester_->queue(doip::diagnosticMessage(d_.logicalAddress, testerAddress_, a.bytes));
                answers_.pop_front();
            }
            server_.setTransportBusy(!answers_.empty(), now);
            if (!activated_ && now - connectedAt_ >= d_.initialInactivity) {
                drop("no routing activation within " + std::to_string(d_.initialInactivity.count()) + " ms");
            } else if (now - lastActivity_ >= d_.generalInactivity) {
                drop("inactive for " + std::to_string(d_.generalInactivity.count()) + " ms");
            } else if (aliveSentAt_ && now - *aliveSentAt_ >= kAliveCheckAnswer) {
                std::cerr << "brisa-ecu-sim: tester dropped: no answer to the alive check\n";
                drop("alive check unanswered");
            } else if (activated_ && d_.aliveCheck.count() && !aliveSentAt_ && now >= nextAliveCheck_) {
                tester_->queue(doip::aliveCheckRequest());
                count("alive_checks_sent");
                aliveSentAt_ = now;
                nextAliveCheck_ = now + d_.aliveCheck;
            }
        }
        // The reset's answer goes out before memory and report are written:
        // with a large image the writing outlasts the tester's wait for it.
        if (resetPending_ && answers_.empty() && (!tester_ || !tester_->hasQueued() || tester_->flush())) {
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
        if (tester_) {
            if (!answers_.empty()) take(answers_.front().at);
            take(activated_ ? lastActivity_ + d_.generalInactivity : connectedAt_ + d_.initialInactivity);
            if (aliveSentAt_) take(*aliveSentAt_ + kAliveCheckAnswer);
            else if (activated_ && d_.aliveCheck.count()) take(nextAliveCheck_);
        }
        if (!next) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 3'600'000));
    }

    const DoipServeOptions& opt_;
    DoipConfig d_;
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

    std::unique_ptr<TesterConnection> tester_;
    doip::StreamDecoder decoder_{kMaxPayload};
    bool activated_ = false;
    std::uint16_t testerAddress_ = 0;
    TimePoint connectedAt_{}, lastActivity_{}, nextAliveCheck_{};
    std::optional<TimePoint> aliveSentAt_;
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
