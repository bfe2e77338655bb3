#pragma once
// SocketCAN endpoints: a CAN_RAW socket on a Linux CAN interface, or an
// already open descriptor carrying the same 16-byte records (struct
// can_frame), which is how tests stand in for an interface without root.
//
// Sockets opened here also deliver error frames (kErrorFlag in the id) for
// bus-off, controller problems, restarts and transmit timeouts.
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

}  // namespace brisa::isotp
