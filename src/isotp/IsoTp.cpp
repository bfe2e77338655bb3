/*
 * Splits outgoing messages into CAN frames and rebuilds incoming ones with two independent state
 * machines, tx_ and rx_. send and onFrame start or advance them, poll applies the timers, and
 * results collect in frames_ and events_ until the caller takes them. Received flow controls steer
 * tx_, while the other frame types feed rx_, so both directions can run at once. Time comes only
 * from the caller, which must keep calling poll by the time deadline gives.
 */
#include "isotp/IsoTp.h"

#include <algorithm>

namespace brisa::isotp {

namespace {
// Frame type, held in the high four bits of the first byte.
constexpr std::uint8_t kSingle = 0x0, kFirst = 0x1, kConsecutive = 0x2, kFlowControl = 0x3;
// Flow status, held in the low four bits of a flow control's first byte.
constexpr std::uint8_t kContinue = 0x0, kWait = 0x1, kOverflow = 0x2;
}  // namespace

// 0x14 gives 20 ms and 0xF3 gives 300 us.
std::chrono::microseconds decodeStMin(std::uint8_t raw) {
    if (raw <= 0x7F) return std::chrono::milliseconds{raw};
    if (raw >= 0xF1 && raw <= 0xF9) return std::chrono::microseconds{100 * (raw - 0xF0)};
    return std::chrono::milliseconds{0x7F};
}

void Link::setReceiveParameters(std::uint8_t blockSize, std::uint8_t stMin) {
    cfg_.blockSize = blockSize;
    cfg_.stMin = stMin;
}

// Without padding a 3-byte flow control goes out with length 3; with padding it has length 8 and
// five fill bytes. Anything beyond 8 payload bytes would be cut.
void Link::emit(std::span<const std::uint8_t> payload) {
    CanFrame f;
    f.id = cfg_.txId;
    const std::size_t n = std::min<std::size_t>(payload.size(), 8);
    std::copy_n(payload.begin(), n, f.data.begin());
    if (cfg_.padding) {
        std::fill(f.data.begin() + static_cast<std::ptrdiff_t>(n), f.data.end(), *cfg_.padding);
        f.len = 8;
    } else {
        f.len = static_cast<std::uint8_t>(n);
    }
    frames_.push_back(f);
}

// A message of 20 bytes becomes 10 14 plus 6 bytes, then 21 plus 7 and 22 plus 7 once flow control
// allows. The message is copied, so the caller's buffer may go after return.
SendResult Link::send(std::span<const std::uint8_t> message, TimePoint now) {
    if (message.empty()) return SendResult::Empty;
    if (message.size() > kMaxMessageSize) return SendResult::TooLong;
    if (tx_.state != TxState::Idle) return SendResult::Busy;
    if (message.size() <= 7) {
        std::uint8_t p[8] = {static_cast<std::uint8_t>(message.size())};
        std::copy(message.begin(), message.end(), p + 1);
        emit({p, message.size() + 1});
        // Sent means that the last frame was queued for takeFrames, not that it has reached the
        // bus.
        events_.push_back({EventKind::Sent, LinkError::None, message.size(), {}});
        return SendResult::Ok;
    }
    tx_ = Tx{};
    tx_.buf.assign(message.begin(), message.end());
    std::uint8_t p[8] = {static_cast<std::uint8_t>(0x10 | (message.size() >> 8)),
                         static_cast<std::uint8_t>(message.size() & 0xFF)};
    std::copy_n(message.begin(), 6, p + 2);
    emit(p);
    tx_.offset = 6;
    tx_.sn = 1;
    tx_.state = TxState::WaitFlowControl;
    tx_.fcDeadline = now + cfg_.nBs;
    return SendResult::Ok;
}

// The id is not compared with rxId; the caller must pass in only the peer's frames.
void Link::onFrame(const CanFrame& f, TimePoint now) {
    if (f.len == 0) return;
    switch (f.data[0] >> 4) {
    case kSingle: onSingle(f); break;
    case kFirst: onFirst(f, now); break;
    case kConsecutive: onConsecutive(f, now); break;
    case kFlowControl: onFlowControl(f, now); break;
    default: break;
    }
}

void Link::onSingle(const CanFrame& f) {
    const std::size_t n = f.data[0] & 0x0F;
    // The announced length must fit the bytes that really arrived, or stale data would be passed
    // on as message content.
    if (n == 0 || n > 7 || n + 1 > f.len) return;
    if (rx_.state == RxState::Receiving) failRx(LinkError::Interrupted);
    events_.push_back({EventKind::Received, LinkError::None, n, {f.data.begin() + 1, f.data.begin() + 1 + n}});
}

void Link::onFirst(const CanFrame& f, TimePoint now) {
    // A first frame always fills all 8 bytes, so a shorter one is malformed.
    if (f.len != 8) return;
    std::size_t size = (static_cast<std::size_t>(f.data[0] & 0x0F) << 8) | f.data[1];
    if (size == 0) {
        // Escaped length: only used for messages beyond 4095 bytes, which we cannot take.
        size = (static_cast<std::size_t>(f.data[2]) << 24) | (static_cast<std::size_t>(f.data[3]) << 16) |
               (static_cast<std::size_t>(f.data[4]) << 8) | f.data[5];
        // The escaped form is not valid for a length that fits 12 bits, so such a frame is ignored
        // without disturbing a running reception.
        if (size <= kMaxMessageSize) return;
        if (rx_.state == RxState::Receiving) failRx(LinkError::Interrupted);
        sendFlowControl(kOverflow);
        events_.push_back({EventKind::RxFailed, LinkError::TooLong, size, {}});
        return;
    }
    if (size < 8) return;  // would have fitted a single frame
    if (rx_.state == RxState::Receiving) failRx(LinkError::Interrupted);
    rx_ = Rx{};
    rx_.state = RxState::Receiving;
    rx_.size = size;
    rx_.buf.reserve(size);
    rx_.buf.assign(f.data.begin() + 2, f.data.end());
    // The first frame counts as number 0, so the first consecutive frame carries 1.
    rx_.sn = 1;
    rx_.crDeadline = now + cfg_.nCr;
    events_.push_back({EventKind::FirstFrame, LinkError::None, size, {}});
    sendFlowControl(kContinue);
}

void Link::onConsecutive(const CanFrame& f, TimePoint now) {
    if (rx_.state != RxState::Receiving) return;
    // While receiving, the buffer is shorter than size, so this cannot wrap. For a 10-byte message
    // 6 bytes came with the first frame, want is 4 and the frame needs a length of at least 5;
    // padding after that is ignored.
    const std::size_t want = std::min<std::size_t>(7, rx_.size - rx_.buf.size());
    if (f.len < want + 1) return;
    if ((f.data[0] & 0x0F) != rx_.sn) {
        failRx(LinkError::WrongSequence);
        return;
    }
    rx_.buf.insert(rx_.buf.end(), f.data.begin() + 1, f.data.begin() + 1 + static_cast<std::ptrdiff_t>(want));
    rx_.sn = static_cast<std::uint8_t>((rx_.sn + 1) & 0x0F);
    // Tested before the block count, so the last frame never triggers another flow control. With
    // block size 2 and 34 bytes, one is sent after the second consecutive frame and none after the
    // fourth.
    if (rx_.buf.size() == rx_.size) {
        rx_.state = RxState::Idle;
        events_.push_back({EventKind::Received, LinkError::None, rx_.size, std::move(rx_.buf)});
        rx_ = Rx{};
        return;
    }
    rx_.crDeadline = now + cfg_.nCr;
    if (cfg_.blockSize != 0 && ++rx_.inBlock == cfg_.blockSize) {
        rx_.inBlock = 0;
        sendFlowControl(kContinue);
    }
}

void Link::onFlowControl(const CanFrame& f, TimePoint now) {
    // A flow control outside the waiting state is ignored, so a stray or repeated one cannot
    // disturb a block in progress.
    if (tx_.state != TxState::WaitFlowControl || f.len < 3) return;
    switch (f.data[0] & 0x0F) {
    case kContinue:
        tx_.waits = 0;
        tx_.blockLeft = f.data[1];
        tx_.stMin = decodeStMin(f.data[2]);
        tx_.state = TxState::SendConsecutive;
        // The first frame of a block is due at once; STmin applies only between consecutive
        // frames.
        tx_.nextAt = now;
        pumpConsecutive(now);
        break;
    case kWait:
        // The count restarts at each continue. With a limit of 2, the third wait in a row aborts.
        if (cfg_.maxWaitFrames != 0 && ++tx_.waits > cfg_.maxWaitFrames) {
            failTx(LinkError::WaitLimit);
            return;
        }
        tx_.fcDeadline = now + cfg_.nBs;
        break;
    case kOverflow: failTx(LinkError::Overflow); break;
    default: failTx(LinkError::InvalidFlowStatus); break;
    }
}

void Link::framesSentAt(TimePoint sent) {
    // Only ever moves the next frame later, and does nothing once the block or message is
    // finished.
    if (tx_.state == TxState::SendConsecutive && tx_.nextAt < sent + tx_.stMin) tx_.nextAt = sent + tx_.stMin;
}

// With STmin 0 nextAt stays at now, so one call queues the whole block or message. Otherwise each
// call queues one frame, and a late poll does not catch up with a burst.
void Link::pumpConsecutive(TimePoint now) {
    while (tx_.state == TxState::SendConsecutive && now >= tx_.nextAt) {
        const std::size_t n = std::min<std::size_t>(7, tx_.buf.size() - tx_.offset);
        std::uint8_t p[8] = {static_cast<std::uint8_t>(0x20 | tx_.sn)};
        std::copy_n(tx_.buf.begin() + static_cast<std::ptrdiff_t>(tx_.offset), n, p + 1);
        emit({p, n + 1});
        tx_.offset += n;
        tx_.sn = static_cast<std::uint8_t>((tx_.sn + 1) & 0x0F);
        if (tx_.offset == tx_.buf.size()) {
            events_.push_back({EventKind::Sent, LinkError::None, tx_.buf.size(), {}});
            tx_ = Tx{};
            return;
        }
        // Reached only with data left to send. A blockLeft of 0 means no limit, so it must not be
        // decremented.
        if (tx_.blockLeft != 0 && --tx_.blockLeft == 0) {
            tx_.state = TxState::WaitFlowControl;
            tx_.fcDeadline = now + cfg_.nBs;
            return;
        }
        tx_.nextAt = now + tx_.stMin;
    }
}

void Link::sendFlowControl(std::uint8_t status) {
    const std::uint8_t p[3] = {static_cast<std::uint8_t>(0x30 | status), cfg_.blockSize, cfg_.stMin};
    emit(p);
}

void Link::poll(TimePoint now) {
    if (tx_.state == TxState::WaitFlowControl && now >= tx_.fcDeadline) failTx(LinkError::Timeout);
    else if (tx_.state == TxState::SendConsecutive) pumpConsecutive(now);
    if (rx_.state == RxState::Receiving && now >= rx_.crDeadline) failRx(LinkError::Timeout);
}

// Empty when both directions are idle. The result may already lie in the past, meaning that poll
// is due now.
std::optional<TimePoint> Link::deadline() const {
    std::optional<TimePoint> d;
    auto take = [&d](TimePoint t) {
        if (!d || t < *d) d = t;
    };
    if (tx_.state == TxState::WaitFlowControl) take(tx_.fcDeadline);
    if (tx_.state == TxState::SendConsecutive) take(tx_.nextAt);
    if (rx_.state == RxState::Receiving) take(rx_.crDeadline);
    return d;
}

// The event must be built before the reset, which clears the size it reports.
void Link::failTx(LinkError e) {
    events_.push_back({EventKind::TxFailed, e, tx_.buf.size(), {}});
    tx_ = Tx{};
}

void Link::failRx(LinkError e) {
    events_.push_back({EventKind::RxFailed, e, rx_.size, {}});
    rx_ = Rx{};
}

// Frames already in frames_ stay queued and are still handed out by takeFrames.
void Link::abortTransmission() { tx_ = Tx{}; }
void Link::abortReception() { rx_ = Rx{}; }

// Swapping leaves the queue empty, so each frame is handed out once.
std::vector<CanFrame> Link::takeFrames() {
    std::vector<CanFrame> out;
    out.swap(frames_);
    return out;
}

std::vector<Event> Link::takeEvents() {
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

}  // namespace brisa::isotp
