#include "vehicle/doip/DoipStream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "vehicle/doip/DoipClient.h"

namespace brisa::vehicle::doip::detail {

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

int waitFor(int fd, short events, Clock::time_point deadline, int cancelFd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (cancelFd >= 0 && p[1].revents)) return -1;
        return rc > 0 ? 1 : 0;
    }
}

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

namespace {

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

DoipStream::~DoipStream() {
    if (ssl_) {
        SSL_shutdown(ssl_);  // one try; the socket closes right after anyway
        SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
}

bool DoipStream::startTls(const std::string& host, const std::string& caFile, Clock::time_point deadline,
                          int cancelFd, std::string& why) {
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

long DoipStream::readSome(std::uint8_t* buffer, std::size_t size, std::string& why) {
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

bool DoipStream::pendingTls() const { return ssl_ && SSL_pending(ssl_) > 0; }

bool DoipStream::writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline, int cancelFd,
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

}  // namespace brisa::vehicle::doip::detail
