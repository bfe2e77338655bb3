/*
 * Carries CAN frames as fixed-size records over TCP on IPv4. connectBus and listenBus hand out
 * owned descriptors, and a FrameStream takes over a connected one. Outgoing frames are encoded
 * into outbox_ and leave through flush(), whichever call wrote them, so they keep one order.
 * Incoming bytes collect in inbox_ until whole records can be decoded. Pacer is separate: it only
 * computes times and leaves the waiting to its caller.
 */
#include "isotp/BusSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisa::isotp {

// Closes the held descriptor before storing the new one; with the default -1 the object ends up
// empty, so a later reset closes nothing.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {
void tune(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}
}  // namespace

// Splits at the last colon: "localhost:5000" gives "localhost" and 5000. Signs, spaces, trailing
// characters, port 0 and values above 65535 are refused, and host and port are written only on
// success.
bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    unsigned value = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [p, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || p != last || value == 0 || value > 65535) return false;
    host = text.substr(0, colon);
    port = static_cast<std::uint16_t>(value);
    return true;
}

UniqueFd connectBus(const std::string& host, std::uint16_t port, std::string& why) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) {
        why = "not an IPv4 address: " + host;
        return {};
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = std::strerror(errno);
        return {};
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        why = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    // Comes after connect because a non-blocking connect would return EINPROGRESS, which the check
    // above treats as a failure.
    tune(fd.get());
    return fd;
}

UniqueFd listenBus(std::uint16_t& port, std::string& why) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = std::strerror(errno);
        return {};
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) {
        why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    // With port 0 the kernel chose the number at bind, so it is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

FrameStream::FrameStream(UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_) tune(fd_.get());
}

namespace {
// One recv takes this many records at most: a whole block's frames and more.
constexpr std::size_t kReadChunkRecords = 4096;
}  // namespace

bool FrameStream::readAvailable(std::vector<CanFrame>& out, std::size_t maxFrames) {
    if (!fd_) return false;
    if (inbox_.empty()) inbox_.resize(kReadChunkRecords * kRecordSize);
    // The limit is tested between reads, not between records, so maxFrames 1 can still append up
    // to 4096 frames.
    for (std::size_t records = 0; records < maxFrames;) {
        // At most 15 bytes are kept between passes, so the requested size is never zero and a
        // result of 0 does mean that the peer closed.
        const ssize_t n = ::recv(fd_.get(), inbox_.data() + inboxKept_, inbox_.size() - inboxKept_, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        const std::size_t have = inboxKept_ + static_cast<std::size_t>(n);
        std::size_t used = 0;
        for (; have - used >= kRecordSize; used += kRecordSize, ++records) {
            std::span<const std::uint8_t, kRecordSize> rec(inbox_.data() + used, kRecordSize);
            // A dropped record still advances by its full size, so the following ones stay
            // aligned.
            if (auto f = decodeRecord(rec)) out.push_back(*f);
        }
        inboxKept_ = have - used;
        // Moves the cut record to the front, where the next recv completes it: 40 bytes give two
        // records and keep 8.
        std::memmove(inbox_.data(), inbox_.data() + used, inboxKept_);
        // A short read: the socket is empty for now.
        if (have < inbox_.size()) return true;
    }
    return true;
}

bool FrameStream::writeAll(std::span<const CanFrame> frames) {
    if (!fd_) return false;
    // What queue() left for flush() goes first, so the stream keeps its order.
    for (const auto& f : frames) queue(f);
    while (hasQueued()) {
        if (!flush()) return false;
        if (!hasQueued()) break;
        // A timeout is no failure: the loop tries flush() again and goes on until the queue is
        // empty or the connection fails.
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
    }
    return true;
}

void FrameStream::queue(const CanFrame& frame) {
    const Record rec = encodeRecord(frame);
    outbox_.insert(outbox_.end(), rec.begin(), rec.end());
}

bool FrameStream::flush() {
    if (!fd_) return false;
    while (outboxSent_ < outbox_.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A send may stop inside a record; outboxSent_ counts bytes, so the next
        // one resumes there.
        const ssize_t n = ::send(fd_.get(), outbox_.data() + outboxSent_, outbox_.size() - outboxSent_, MSG_NOSIGNAL);
        if (n > 0) {
            outboxSent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    // Compacts now and then rather than on every partial send.
    if (outboxSent_ == outbox_.size()) {
        outbox_.clear();
        outboxSent_ = 0;
    } else if (outboxSent_ > (64u << 10) && outboxSent_ * 2 > outbox_.size()) {
        // More than half is already sent, so fewer bytes are moved than dropped: with 100000 of
        // 150000 sent, 50000 move.
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(outboxSent_));
        outboxSent_ = 0;
    }
    return true;
}

std::size_t FrameStream::unsent() const {
    std::size_t n = outbox_.size() - outboxSent_;
    int inKernel = 0;
    // If the ioctl fails, only the queue here is counted.
    if (fd_ && ::ioctl(fd_.get(), TIOCOUTQ, &inKernel) == 0 && inKernel > 0) n += static_cast<std::size_t>(inKernel);
    return n;
}

// Frames queue behind busFree_: at 500000 bit/s two 120-bit frames scheduled at time 0 finish at
// 240 and 480 µs. After an idle gap the bus starts again from now, so unused time is not saved up
// for a burst.
TimePoint Pacer::schedule(const CanFrame& frame, TimePoint now) {
    if (bitrate_ == 0) return now;
    if (busFree_ < now) busFree_ = now;
    busFree_ += frameDuration(frame, bitrate_);
    return busFree_;
}

}  // namespace brisa::isotp
