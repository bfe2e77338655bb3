#pragma once
// The virtual CAN bus: frame records over one TCP connection on 127.0.0.1,
// and the pacing that makes frames take as long as they would on a real bus.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "isotp/CanFrame.h"
#include "isotp/IsoTp.h"

namespace brisa::isotp {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Connects to host:port (numeric IPv4). Invalid fd and the reason on failure.
UniqueFd connectBus(const std::string& host, std::uint16_t port, std::string& why);
// Listens on 127.0.0.1:port (0 picks a free port, written back to port).
UniqueFd listenBus(std::uint16_t& port, std::string& why);
// Splits "host:port"; false when it is not that form.
bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port);

// One connection carrying frame records. The descriptor is non-blocking.
// write() waits until the whole record is out; queue() never waits and keeps
// what the socket did not take for flush().
class FrameStream {
public:
    FrameStream() = default;
    explicit FrameStream(UniqueFd fd);
    int fd() const { return fd_.get(); }
    bool open() const { return static_cast<bool>(fd_); }
    void close() {
        fd_.reset();
        inboxKept_ = 0;
        outbox_.clear();
        outboxSent_ = 0;
    }
    // Appends the whole frames that have arrived, at most about maxFrames of
    // them (the rest stays for the next call); false when the peer closed the
    // connection or it failed. Records with a bad length are dropped.
    bool readAvailable(std::vector<CanFrame>& out, std::size_t maxFrames = std::numeric_limits<std::size_t>::max());
    bool write(const CanFrame& frame) { return writeAll({&frame, 1}); }
    // All the frames in as few sends as the socket takes, waiting until they
    // are out; false when the connection failed.
    bool writeAll(std::span<const CanFrame> frames);
    void queue(const CanFrame& frame);
    // Sends what is queued as far as the socket takes it; false when the
    // connection failed.
    bool flush();
    bool hasQueued() const { return outboxSent_ < outbox_.size(); }
    // Bytes sent or queued that the peer has not taken yet: the queue here
    // plus what waits in the socket's send buffer.
    std::size_t unsent() const;

private:
    UniqueFd fd_;
    std::vector<std::uint8_t> inbox_;  // a record cut by the last read, then what recv brought
    std::size_t inboxKept_ = 0;
    std::vector<std::uint8_t> outbox_;
    std::size_t outboxSent_ = 0;
};

// Gives each frame the time at which a bus of the given bit rate has finished
// carrying it. Times come from the schedule, not from when the caller woke
// up, so lateness does not add up over a transfer. Bit rate 0: no pacing.
class Pacer {
public:
    explicit Pacer(std::uint32_t bitrate = 0) : bitrate_(bitrate) {}
    void setBitrate(std::uint32_t bitrate) { bitrate_ = bitrate; }
    std::uint32_t bitrate() const { return bitrate_; }
    TimePoint schedule(const CanFrame& frame, TimePoint now);

private:
    std::uint32_t bitrate_;
    TimePoint busFree_{};
};

}  // namespace brisa::isotp
