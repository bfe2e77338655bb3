#pragma once
// The virtual ECU on one tester connection, without sockets: bus frames and
// time go in, the frames due on the bus come out. brisa-ecu-sim's bus loop
// owns the socket and the clock; tests drive it with a simulated one.
//
// It joins the UDS server to the ISO-TP link: requests go to the server,
// its timed answers to the link one after another, and the server learns
// when the transport is busy with a request or an answer, which holds S3.
#include <deque>
#include <optional>
#include <vector>

#include "ecusim/UdsServer.h"
#include "isotp/BusSocket.h"
#include "isotp/IsoTp.h"

namespace brisa::ecusim {

class EcuEndpoint {
public:
    // bitrate 0: frames are due at once; else paced like a bus of that rate.
    EcuEndpoint(EcuConfig config, TimePoint start, std::uint32_t bitrate = 0, bool verbose = false);

    void onFrame(const isotp::CanFrame& frame, TimePoint now);
    // Everything due by `now`: timers, answers, frames.
    void process(TimePoint now);
    std::optional<TimePoint> deadline() const;
    // Frames whose time has come, in order.
    std::vector<isotp::CanFrame> takeFrames();
    // A tester came or went: transport state and queued answers are dropped.
    void reset(TimePoint now);
    // True once after an ECU reset was answered: time to write the output.
    bool takeResetRequest();
    // A multi-frame request is coming in: more of its frames are on the way.
    bool receiving() const { return link_.receiving(); }

    UdsServer& server() { return server_; }
    const UdsServer& server() const { return server_; }

private:
    void request(std::span<const std::uint8_t> data, bool functional, TimePoint now);
    void tellTransportState(TimePoint now);

    struct Outgoing {
        TimePoint due;
        isotp::CanFrame frame;
    };

    UdsServer server_;
    bool verbose_;
    isotp::Link link_;
    isotp::Pacer pacer_;
    std::deque<Answer> answers_;
    std::deque<Outgoing> outgoing_;
    std::vector<isotp::CanFrame> due_;
    bool resetPending_ = false;
};

}  // namespace brisa::ecusim
