#pragma once
// SocketCAN endpoints: a CAN_RAW socket on a Linux CAN interface, or an
// already open descriptor carrying the same 16-byte records (struct
// can_frame), which is how tests stand in for an interface without root.
//
// Sockets opened here also deliver error frames (kErrorFlag in the id) for
// bus-off, controller problems, restarts and transmit timeouts.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "isotp/BusSocket.h"
#include "isotp/CanFrame.h"

namespace brisa::isotp {

// Id flag as SocketCAN sets it (CAN_ERR_FLAG); kRemoteFlag is in CanFrame.h.
inline constexpr std::uint32_t kErrorFlag = 0x20000000u;

// "fd:N" names an already open descriptor of 16-byte struct can_frame records (tests pass one end of
// socketpair(AF_UNIX, SOCK_SEQPACKET)); anything else is a SocketCAN interface name.
// Opens, binds and configures a CAN_RAW socket (non-blocking, CLOEXEC), or dups the fd. An interface that
// does not exist or is down: invalid fd and why = text naming it and "ip link set IFACE up" (and for a missing one
// "ip link add dev vcan0 type vcan" as the virtual example).
UniqueFd openCanEndpoint(const std::string& name, std::string& why);
// The send buffer an "fd:N" socket asks for: a whole block of frames and more.
inline constexpr int kSeamSendBuffer = 1 << 20;
bool isDescriptorName(const std::string& name);
// Kernel receive filters (CAN_RAW_FILTER) for (id, mask) pairs; on a non-CAN fd (the seam) returns true and does nothing.
// Ids and masks are CanFrame ids (kExtendedIdFlag for 29 bits); put the flag in the mask to tell 11 from 29 bits,
// and kRemoteFlag to keep remote frames out.
// An empty list lets no data frame through; error frames are not affected.
bool setReceiveFilters(int fd, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& idMask, std::string& why);
// One record each; write waits out ENOBUFS/EAGAIN (poll POLLOUT, bounded by timeoutMs) instead of dropping.
bool writeCanRecord(int fd, const CanFrame& frame, int timeoutMs, std::string& why);
// The frames in order, several records a system call (sendmmsg); each waits at most timeoutMs for room.
// How many went out; fewer than given sets why.
std::size_t writeCanRecords(int fd, std::span<const CanFrame> frames, int timeoutMs, std::string& why);
// Never waits: as many of the frames, in order, as the endpoint takes now.
// Full: no room until the descriptor is writable (EAGAIN); NoBuffers: the
// interface's queue is full (ENOBUFS), which poll does not report, so try
// again after a while; Failed sets why.
enum class WriteStop { Done, Full, NoBuffers, Failed };
struct WriteOutcome {
    std::size_t sent = 0;
    WriteStop stop = WriteStop::Done;
};
WriteOutcome tryWriteCanRecords(int fd, std::span<const CanFrame> frames, std::string& why);
// std::nullopt when nothing is waiting (EAGAIN); a closed peer or error sets why and `closed`.
// Records of the wrong size or with a length above 8 are skipped.
std::optional<CanFrame> readCanRecord(int fd, bool& closed, std::string& why);
// Appends up to maxFrames waiting frames, several records a system call (recvmmsg); false with why when the
// endpoint closed or failed (frames read before that are still appended).
bool readCanRecords(int fd, std::vector<CanFrame>& out, std::size_t maxFrames, std::string& why);

// The receive queue. A CAN_RAW socket drops what arrives while its queue is
// full and counts the drops; a tester granted BS 0 sends a 4095-byte request's
// 585 consecutive frames back to back, more than the default queue of some
// 270 frames holds, and a request that lost a frame is never answered.

// What the kernel charges a queued classic frame against SO_RCVBUF: its
// buffer's true size, about 768 bytes on x86-64 (832 for a 16-byte datagram
// on the UDP loopback), with room to spare for kernels with larger buffers.
inline constexpr int kQueuedFrameBytes = 1024;
// Frames beyond a block the queue keeps room for: functional requests and
// other traffic on the identifiers we listen to.
inline constexpr std::size_t kSpareQueuedFrames = 16;
// Consecutive frames a tester may send in one block under blockSize (0: the
// whole of the longest message).
std::size_t framesPerBlock(std::uint8_t blockSize);

struct ReceiveQueue {
    int bytes = 0;        // SO_RCVBUF as the kernel set it
    bool forced = false;  // set with SO_RCVBUFFORCE, past net.core.rmem_max
    std::size_t frames() const { return bytes > 0 ? static_cast<std::size_t>(bytes) / kQueuedFrameBytes : 0; }
};
// Makes room for `frames` queued frames: SO_RCVBUFFORCE where we may (CAP_NET_ADMIN), else SO_RCVBUF, which
// net.core.rmem_max caps. Never shrinks the queue. What the socket holds afterwards, read back from it;
// nothing for a descriptor that is no socket (a pipe has no queue that drops).
std::optional<ReceiveQueue> sizeReceiveBuffer(int fd, std::size_t frames);
// The block size a flow control may grant when the queue holds queueFrames: `configured` when a whole
// block of it fits beside the spare frames, else the largest that does (at least 1).
std::uint8_t grantableBlockSize(std::uint8_t configured, std::size_t queueFrames);

// SO_RXQ_OVFL: every frame read then carries the socket's drop count.
bool enableDropCount(int fd, std::string& why);
// The kernel's drop count in a received message's control data, if it is there (the kernel leaves it out while it is 0).
std::optional<std::uint32_t> dropCountIn(const msghdr& msg);
// The socket's drop count now (SO_MEMINFO): drops after the last frame queued show in no frame until the next one.
std::optional<std::uint32_t> dropCountNow(int fd);

// The kernel's drop count is 32 bits and wraps; a frame read late carries an older count than one asked
// for since. This keeps the total of frames lost since `baseline`.
class DropCounter {
public:
    explicit DropCounter(std::uint32_t baseline = 0) : last_(baseline) {}
    // A count the kernel gave; returns the frames lost since the newest count seen before (0 for an older one).
    std::uint64_t update(std::uint32_t kernelCount);
    std::uint64_t total() const { return total_; }

private:
    std::uint32_t last_;
    std::uint64_t total_ = 0;
};

// readCanRecords, with the drop count of every frame read given to `drops` (SO_RXQ_OVFL enabled).
bool readCanRecords(int fd, std::vector<CanFrame>& out, std::size_t maxFrames, DropCounter& drops, std::string& why);

}  // namespace brisa::isotp
