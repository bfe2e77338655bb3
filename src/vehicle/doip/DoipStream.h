#pragma once
// The DoIP client's byte stream: a TCP connection, plain or through TLS, whose
// writes never raise SIGPIPE and never wait without bound, and whose waits
// all end when a cancel fd becomes readable (an abort, a disconnect).
// Internal to the client; not thread-safe (the client's ioMutex_ guards it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace brisa::vehicle::doip::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds left to the deadline, 0 once it passed.
int msLeft(Clock::time_point deadline);

// Waits until fd is ready for events, the deadline passes or cancelFd becomes
// readable: 1 ready, 0 deadline, -1 cancelled (or poll failed).
int waitFor(int fd, short events, Clock::time_point deadline, int cancelFd);

// A non-blocking TCP connection within the deadline; -1 and why on failure.
int connectTcp(const std::string& host, std::uint16_t port, Clock::time_point deadline, int cancelFd,
               std::string& why);

// The connection's bytes, plain or through TLS; owns the socket.
class DoipStream {
public:
    explicit DoipStream(int fd) : fd_(fd) {}
    ~DoipStream();
    DoipStream(const DoipStream&) = delete;
    DoipStream& operator=(const DoipStream&) = delete;
    int fd() const { return fd_; }
    bool tls() const { return ssl_ != nullptr; }

    // The TLS handshake within the deadline, the entity's certificate checked
    // against caFile and host; false with why.
    bool startTls(const std::string& host, const std::string& caFile, Clock::time_point deadline, int cancelFd,
                  std::string& why);
    // > 0 bytes, 0 none yet, -1 closed or failed (why set).
    long readSome(std::uint8_t* buffer, std::size_t size, std::string& why);
    // Bytes TLS has decrypted already: the socket may have nothing more to poll for.
    bool pendingTls() const;
    // Whole, or false with why: the deadline passed, the connection failed, or
    // cancelFd became readable while the socket took nothing.
    bool writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline, int cancelFd,
                  std::string& why);

private:
    int fd_;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
};

}  // namespace brisa::vehicle::doip::detail
