#pragma once
// What a PassThru device needs from its bus: one frame out, the frames that
// came in, a descriptor to wait on. The virtual TCP bus and SocketCAN each
// provide one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "isotp/CanFrame.h"

namespace brisa::passthru {

// Full: the bus has no room now and says so by becoming writable (fd());
// Throttled: no room now and no word when there is (ENOBUFS), so the caller
// tries again after a while. Neither waits.
enum class SendResult { Sent, Full, Throttled, Fault, Lost };

class FrameTransport {
public:
    virtual ~FrameTransport() = default;
    // Readable when frames are waiting (or the bus went away).
    virtual int fd() const = 0;
    // Appends the frames waiting; false when the bus is lost (why says how).
    virtual bool read(std::vector<isotp::CanFrame>& out, std::string& why) = 0;
    // Fault: this frame did not go out but the bus is still there.
    virtual SendResult send(const isotp::CanFrame& frame, std::string& why) = 0;
    // The frames in order, in as few calls as the bus allows; sent counts those
    // the bus took before it stopped.
    virtual SendResult sendAll(std::span<const isotp::CanFrame> frames, std::size_t& sent, std::string& why) {
        for (sent = 0; sent < frames.size(); ++sent)
            if (const SendResult r = send(frames[sent], why); r != SendResult::Sent) return r;
        return SendResult::Sent;
    }
    // The identifiers the channels listen to, as (id, mask); a bus that cannot filter ignores them.
    virtual bool setReceiveFilters(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& /*idMask*/,
                                   std::string& /*why*/) {
        return true;
    }
    // STATUS_NOERROR, or a J2534 code and why, for a channel at this bit rate.
    virtual long checkBitrate(unsigned long /*baud*/, std::string& /*why*/) { return 0; }
    // What error texts call the bus ("can0", "fd:5").
    virtual std::string name() const = 0;
    // The interface name of frame-log lines.
    virtual std::string logName() const = 0;
    // Text of calls made once the bus is lost; why is what read() or send() said.
    virtual std::string lostText(const std::string& why) const = 0;
};

}  // namespace brisa::passthru
