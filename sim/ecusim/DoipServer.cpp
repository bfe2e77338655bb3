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
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include "ecusim/DoipEntity.h"

namespace brisa::ecusim {
namespace {

using Bytes = std::vector<std::uint8_t>;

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

// Finds the port the kernel chose when the socket was bound to port 0.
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

class DoipLoop {
public:
    DoipLoop(const DoipServeOptions& opt, EcuConfig cfg, int signalFd)
        : opt_(opt), announceTo_(cfg.doip.announceTo), maxUnread_(cfg.maxUnreadBytes),
          entity_(std::move(cfg), Clock::now(), opt.verbose), signalFd_(signalFd) {}
    ~DoipLoop() {
        sockets_.clear();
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
        if (!announceTo_.empty()) {
            // Checked when the configuration was read.
            const auto colon = announceTo_.rfind(':');
            announceAddress_.sin_family = AF_INET;
            announceAddress_.sin_port = htons(static_cast<std::uint16_t>(std::stoul(announceTo_.substr(colon + 1))));
            inet_pton(AF_INET, announceTo_.substr(0, colon).c_str(), &announceAddress_.sin_addr);
            // Announcements usually go to a broadcast address: the socket needs SO_BROADCAST for it.
            const int one = 1;
            ::setsockopt(*udp_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            // A_DoIP_Announce_Wait: a random moment within 500 ms, so entities coming up together do not collide.
            std::minstd_rand random(std::random_device{}());
            entity_.announceFrom(Clock::now() + std::chrono::milliseconds(random() % 500));
        }
    }

    int run() {
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = Clock::now();
            entity_.tick(now);
            announce();
            endConnections();
            carryAll();
            entity_.settle(Clock::now());
            endConnections();
            carryAll();
            afterRound();
            fds.assign({{signalFd_, POLLIN, 0}, {*udp_, POLLIN, 0}, {listener_, POLLIN, 0}});
            // Beyond this many sockets new ones wait in the listen queue.
            if (sockets_.size() >= kMaxSockets) fds[2].fd = -1;
            bool pending = false;
            for (const auto& s : sockets_) {
                short events = POLLIN;
                if (s.handshaking) events = s.io->wantsWrite() ? POLLOUT : POLLIN;
                else if (s.io->hasQueued()) events |= POLLOUT;
                fds.push_back({s.io->fd(), events, 0});
                pending = pending || (!s.handshaking && s.io->pending());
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
            const std::size_t polled = sockets_.size();
            for (std::size_t i = 0; i < polled; ++i) {
                Socket& s = sockets_[i];
                if (!s.io) continue;
                const short got = fds[3 + i].revents;
                if (s.handshaking) {
                    if (got) handshake(s);
                } else if ((got & (POLLIN | POLLHUP | POLLERR)) || s.io->pending()) {
                    receive(s);
                }
            }
            if (fds[2].revents & POLLIN) accept();
        }
    }

private:
    // Sockets served at once: the active tester's and new ones in their handshake or activation;
    // more wait in the listen queue.
    static constexpr std::size_t kMaxSockets = 8;

    // A tester's socket and the entity's name for it.
    struct Socket {
        DoipEntity::ConnectionId id = 0;
        std::unique_ptr<TesterConnection> io;  // null once closed
        bool handshaking = false;              // TLS handshake not finished yet
    };

    Socket* socketOf(DoipEntity::ConnectionId id) {
        for (auto& s : sockets_)
            if (s.io && s.id == id) return &s;
        return nullptr;
    }

    void writeOutput(const char* reason) {
        std::string why;
        if (!entity_.writeOutput(opt_.out, reason, Clock::now(), why)) std::cerr << "brisa-ecu-sim: " << why << "\n";
    }

    void announce() {
        for (const auto& bytes : entity_.takeAnnouncements()) {
            if (::sendto(*udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&announceAddress_),
                         sizeof announceAddress_) < 0) {
                std::cerr << "brisa-ecu-sim: cannot send the vehicle announcement to " << announceTo_ << ": "
                          << std::strerror(errno) << "\n";
            } else {
                entity_.announcementSent();
            }
        }
    }

    // The socket is closed here and the entity told; its entry goes at the end of the round.
    void close(Socket& s, const std::string& why) {
        if (!s.io) return;
        s.io.reset();
        entity_.closed(s.id, why, Clock::now());
    }

    // What the entity has for the socket goes out as far as the socket takes
    // it; false when the socket is closed now.
    bool carry(Socket& s) {
        if (!s.io) return false;
        if (const auto bytes = entity_.takeOutput(s.id); !bytes.empty()) s.io->queue(bytes);
        if (s.io->hasQueued() && !s.io->flush()) {
            close(s, "tester connection failed");
            return false;
        }
        return withinUnreadLimit(s);
    }

    // Connections the entity ended: a refusal's last words within the time, then the close.
    void endConnections() {
        for (const DoipEntity::Ending& e : entity_.takeEndings()) {
            Socket* s = socketOf(e.id);
            if (!s) continue;
            if (e.sendOutputFirst) {
                if (const auto bytes = entity_.takeOutput(e.id); !bytes.empty()) s->io->queue(bytes);
                s->io->flushFor(std::chrono::milliseconds(200));
            }
            s->io.reset();
        }
    }

    // Output may come for any socket from what one delivered (an alive check for the active tester, say).
    void carryAll() {
        for (auto& s : sockets_)
            if (s.io && !s.handshaking) carry(s);
    }

    void afterRound() {
        // The reset's answer goes out before memory and report are written:
        // with a large image the writing outlasts the tester's wait for it.
        if (entity_.resetDue()) {
            Socket* s = nullptr;
            if (const auto id = entity_.activeConnection()) s = socketOf(*id);
            if (!s || !s->io->hasQueued() || s->io->flush()) writeOutput("reset");
        }
        std::erase_if(sockets_, [](const Socket& s) { return !s.io; });
    }

    // A tester that stops reading would otherwise hold all the answers to what it still sends.
    bool withinUnreadLimit(Socket& s) {
        if (!s.io) return false;
        const std::size_t unread = s.io->unread();
        if (unread <= maxUnread_) return true;
        std::cerr << "brisa-ecu-sim: tester dropped: " << unread << " bytes of DoIP messages left unread (limit "
                  << maxUnread_ << ")\n";
        close(s, "answers left unread");
        return false;
    }

    void datagram() {
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(*udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) return;
        if (const auto reply = entity_.datagram({buffer, static_cast<std::size_t>(n)}, Clock::now()))
            ::sendto(*udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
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
        Socket s;
        s.io = std::make_unique<TesterConnection>(fd, ssl);
        s.handshaking = ssl != nullptr;
        s.id = entity_.connected(Clock::now(), s.handshaking);
        sockets_.push_back(std::move(s));
        // The handshake goes on as the socket is ready; its deadline is the initial inactivity time.
        if (ssl) handshake(sockets_.back());
    }

    void handshake(Socket& s) {
        std::string why;
        const int r = s.io->handshake(why);
        if (r < 0) {
            std::cerr << "brisa-ecu-sim: TLS handshake failed: " << why << "\n";
            close(s, "TLS handshake failed");
        } else if (r > 0) {
            s.handshaking = false;
            entity_.handshakeDone(s.id, Clock::now());
        }
    }

    void receive(Socket& s) {
        std::uint8_t buffer[65536];
        for (int slices = 0; s.io && slices < 64; ++slices) {
            const long n = s.io->read(buffer, sizeof buffer);
            if (n < 0) {
                close(s, "closed by the tester");
                return;
            }
            if (n == 0) break;
            entity_.received(s.id, {buffer, static_cast<std::size_t>(n)}, Clock::now());
            endConnections();
            carryAll();
        }
    }

    int msUntilDeadline() const {
        const std::optional<TimePoint> next = entity_.deadline();
        if (!next) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 3'600'000));
    }

    const DoipServeOptions& opt_;
    std::string announceTo_;
    std::size_t maxUnread_;
    DoipEntity entity_;
    int signalFd_;
    int listener_ = -1;
    std::optional<int> udp_;
    sockaddr_in announceAddress_{};
    std::uint16_t port_ = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
    std::vector<Socket> sockets_;
};

}  // namespace

// Errors while binding or loading the certificate leave as std::runtime_error; otherwise the
// result is that of run. signalFd stays the caller's to close.
int serveDoip(const DoipServeOptions& options, EcuConfig config, int signalFd) {
    DoipLoop loop(options, std::move(config), signalFd);
    loop.listen();
    return loop.run();
}

}  // namespace brisa::ecusim
