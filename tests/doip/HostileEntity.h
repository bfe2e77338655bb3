#pragma once
// A DoIP entity played by the test, for the faults the simulator does not
// make: it takes one tester on 127.0.0.1 (over TLS when given a
// certificate) and runs the test's script on that connection. The script's
// calls block; the entity's end (its destructor) unblocks them.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vehicle/doip/DoipMessage.h"

namespace doiptest {

struct TlsServer {
    std::string cert, key;  // PEM files; empty cert: plain TCP
    int maxVersion = 0;     // TLS1_1_VERSION: a server that speaks nothing newer; 0: OpenSSL's default
};

// The tester's connection as the script sees it.
class Peer {
public:
    Peer(int fd, SSL* ssl, const std::atomic<bool>& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

    enum class Got { Message, Timeout, Closed };
    // The tester's next message within timeoutMs.
    Got next(brisa::vehicle::doip::Message& m, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::uint8_t code = 0;
            const auto r = decoder_.next(m, code);
            if (r == brisa::vehicle::doip::StreamDecoder::Result::Message) return Got::Message;
            if (r == brisa::vehicle::doip::StreamDecoder::Result::Error) return Got::Closed;
            if (stop_) return Got::Closed;
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) return Got::Timeout;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) == 0) continue;
            }
            std::uint8_t buffer[4096];
            const int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                               : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
            if (n <= 0) return Got::Closed;
            decoder_.feed(buffer, static_cast<std::size_t>(n));
        }
    }
    // Waits for a message of type, passing over others; false when the tester left first.
    bool expect(brisa::vehicle::doip::PayloadType type, int timeoutMs = 5000) {
        brisa::vehicle::doip::Message m;
        while (next(m, timeoutMs) == Got::Message)
            if (m.type == static_cast<std::uint16_t>(type)) return true;
        return false;
    }
    // Whole; false once the tester is gone or the entity ends.
    bool send(const std::vector<std::uint8_t>& bytes) {
        if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Until the tester leaves or the test ends, reading (and dropping) what comes.
    void hold() {
        brisa::vehicle::doip::Message m;
        while (next(m, 100) != Got::Closed) {
        }
    }
    // The connection ends with a TCP reset, not an orderly close, as the script returns.
    void reset() {
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        resetAsked_ = true;
    }
    bool resetAsked() const { return resetAsked_; }
    bool stopping() const { return stop_; }

private:
    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stop_;
    brisa::vehicle::doip::StreamDecoder decoder_;
    bool resetAsked_ = false;
};

class HostileEntity {
public:
    using Script = std::function<void(Peer&)>;
    // receiveBuffer > 0: SO_RCVBUF of the connection, so a tester that sends fills it soon.
    explicit HostileEntity(Script script, TlsServer tls = {}, int receiveBuffer = 0)
        : listenFd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receiveBuffer > 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the scripted entity cannot listen");
        port_ = ntohs(a.sin_port);
        if (!tls.cert.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (tls.maxVersion) {
                // Old protocols need the lowest security level in OpenSSL 3.
                SSL_CTX_set_security_level(ctx_, 0);
                SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
                SSL_CTX_set_max_proto_version(ctx_, tls.maxVersion);
            }
            if (SSL_CTX_use_certificate_file(ctx_, tls.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("the scripted entity cannot load " + tls.cert);
        }
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }
    ~HostileEntity() {
        stop_ = true;
        {
            std::lock_guard lock(mutex_);
            if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listenFd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    HostileEntity(const HostileEntity&) = delete;
    HostileEntity& operator=(const HostileEntity&) = delete;

    std::uint16_t port() const { return port_; }
    // Testers taken so far.
    int accepted() const { return accepted_; }

private:
    void serve(const Script& script) {
        // SSL_write of the entity's own may meet a tester that is gone; that
        // must not end the test, whose own threads keep SIGPIPE as they found it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mutex_);
                connFd_ = fd;
            }
            ++accepted_;
            SSL* ssl = nullptr;
            bool ready = true;
            if (ctx_) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                ready = SSL_accept(ssl) == 1;
            }
            if (ready) {
                Peer peer(fd, ssl, stop_);
                script(peer);
                if (!peer.resetAsked()) peer.hold();
            }
            if (ssl) SSL_free(ssl);  // no close_notify: the script chose how the connection ends
            {
                std::lock_guard lock(mutex_);
                connFd_ = -1;
            }
            ::close(fd);
        }
    }

    int listenFd_;
    std::uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    int connFd_ = -1;  // under mutex_
    std::thread thread_;
};

}  // namespace doiptest
