#pragma once
// ISO 15765-2 transport (normal addressing, classic CAN) for one pair of
// identifiers. Used by both ends of the virtual bus: the PassThru device and
// the ECU simulator.
//
// The link owns no thread and no clock. Callers feed it received frames and
// the current time, and take out the frames to put on the bus and the events
// that happened:
//   onFrame(frame, now)  a frame that arrived on rxId
//   poll(now)            timers (N_Bs, N_Cr) and frames held back by STmin
//   deadline()           the next time poll() has something to do
//   takeFrames()         frames to transmit, in order, all on txId
//   takeEvents()         first frame seen, message received, message sent,
//                        transmission or reception aborted
//
// Error contract: a reception is aborted (RxFailed) on a wrong sequence
// number, on N_Cr expiry, on a first frame announcing more than 4095 bytes
// (answered with an overflow flow control) and when a new single or first
// frame interrupts it. A transmission is aborted (TxFailed) on N_Bs expiry
// while waiting for flow control, on an overflow or invalid flow status, and
// when the peer sends more wait frames than allowed. Frames that are
// malformed (bad length, unexpected type) are ignored, as a receiver on a
// shared bus must.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "isotp/CanFrame.h"

namespace brisa::isotp {

inline constexpr std::size_t kMaxMessageSize = 4095;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct LinkConfig {
    std::uint32_t txId = 0;  // our data frames and flow controls
    std::uint32_t rxId = 0;  // the peer's frames
    std::uint8_t blockSize = 0;  // BS our flow control grants
    std::uint8_t stMin = 0;      // raw STmin byte our flow control sends
    std::optional<std::uint8_t> padding = std::uint8_t{0x00};  // nothing: frames as short as their content
    std::chrono::milliseconds nBs{1000};
    std::chrono::milliseconds nCr{1000};
    unsigned maxWaitFrames = 0;  // wait frames accepted in a row; 0 = no limit
};

enum class EventKind { FirstFrame, Received, Sent, TxFailed, RxFailed };
enum class LinkError { None, Timeout, WrongSequence, Overflow, InvalidFlowStatus, WaitLimit, Interrupted, TooLong };

struct Event {
    EventKind kind;
    LinkError error = LinkError::None;
    std::size_t size = 0;            // announced size (FirstFrame, TooLong) or message size
    std::vector<std::uint8_t> data;  // Received: the message
};

enum class SendResult { Ok, Busy, Empty, TooLong };

// STmin byte to a duration: 0x00-0x7F ms, 0xF1-0xF9 100-900 us, reserved
// values as the longest time (127 ms).
std::chrono::microseconds decodeStMin(std::uint8_t raw);

class Link {
public:
    explicit Link(LinkConfig config = {}) : cfg_(config) {}

    const LinkConfig& config() const { return cfg_; }
    // Block size and STmin granted by the flow controls we send from now on.
    void setReceiveParameters(std::uint8_t blockSize, std::uint8_t stMin);
    void setPadding(std::optional<std::uint8_t> padding) { cfg_.padding = padding; }

    SendResult send(std::span<const std::uint8_t> message, TimePoint now);
    void onFrame(const CanFrame& frame, TimePoint now);
    void poll(TimePoint now);
    // The frames taken last left for the bus at `sent`: the next consecutive
    // frame keeps STmin from then, not from when it was made, so a sender that
    // ran late never puts two frames closer than the receiver asked.
    void framesSentAt(TimePoint sent);
    std::optional<TimePoint> deadline() const;

    std::vector<CanFrame> takeFrames();
    std::vector<Event> takeEvents();
    bool hasOutput() const { return !frames_.empty() || !events_.empty(); }

    bool sending() const { return tx_.state != TxState::Idle; }
    bool receiving() const { return rx_.state == RxState::Receiving; }
    void abortTransmission();  // silently, no event
    void abortReception();     // silently, no event

private:
    enum class TxState { Idle, WaitFlowControl, SendConsecutive };
    enum class RxState { Idle, Receiving };

    struct Tx {
        TxState state = TxState::Idle;
        std::vector<std::uint8_t> buf;
        std::size_t offset = 0;
        std::uint8_t sn = 1;
        unsigned blockLeft = 0;  // 0: no block limit
        std::chrono::microseconds stMin{0};
        TimePoint nextAt{};
        TimePoint fcDeadline{};
        unsigned waits = 0;
    };
    struct Rx {
        RxState state = RxState::Idle;
        std::vector<std::uint8_t> buf;
        std::size_t size = 0;
        std::uint8_t sn = 1;
        unsigned inBlock = 0;
        TimePoint crDeadline{};
    };

    void onSingle(const CanFrame& f);
    void onFirst(const CanFrame& f, TimePoint now);
    void onConsecutive(const CanFrame& f, TimePoint now);
    void onFlowControl(const CanFrame& f, TimePoint now);
    void pumpConsecutive(TimePoint now);
    void sendFlowControl(std::uint8_t status);
    void emit(std::span<const std::uint8_t> payload);
    void failTx(LinkError e);
    void failRx(LinkError e);

    LinkConfig cfg_;
    Tx tx_;
    Rx rx_;
    std::vector<CanFrame> frames_;
    std::vector<Event> events_;
};

}  // namespace brisa::isotp
