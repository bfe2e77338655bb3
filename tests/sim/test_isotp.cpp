// The ISO-TP link, driven frame by frame with a hand-held clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "isotp/BusSocket.h"
#include "isotp/Candump.h"
#include "isotp/IsoTp.h"

using namespace brisa::isotp;
using namespace std::chrono_literals;

namespace {

// A fixed origin for the hand-held clock. Times in the link tests are offsets from it, so no
// result depends on how fast the test runs.
const TimePoint t0{};

// Neighbouring bytes differ by 7 modulo 256, so a lost, repeated or swapped frame changes the
// reassembled message.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// takeEvents() empties the link's queue, so events of other kinds are dropped here. A test that
// needs several kinds from the same step must take the whole list once.
std::vector<Event> eventsOf(Link& l, EventKind k) {
    std::vector<Event> out;
    for (auto& e : l.takeEvents())
        if (e.kind == k) out.push_back(std::move(e));
    return out;
}

// The length is the number of bytes given, so leaving out padding makes a really shorter frame.
// The copy has no bounds check: the list must fit the frame's data array.
CanFrame frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
    CanFrame f;
    f.id = id;
    f.len = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

// Tester on 7E0 -> ECU on 7E8 and back.
struct Pair {
    // The ids are crossed: what one link transmits is what the other listens for.
    Link a{LinkConfig{.txId = 0x7E0, .rxId = 0x7E8}};
    Link b{LinkConfig{.txId = 0x7E8, .rxId = 0x7E0}};
    // Logs of what crossed the bus in each direction. They grow over several shuttle() calls and
    // are not cleared.
    std::vector<CanFrame> aToB, bToA;

    // Moves frames both ways until both links are quiet, polling at `now`.
    void shuttle(TimePoint now) {
        // One pass can deliver a first frame to b and b's flow control back to a; the consecutive
        // frames then leave in the next pass. The loop ends after a pass that moves nothing. Since
        // now stands still, a non-zero separation time would leave frames waiting in the sender.
        for (bool moved = true; moved;) {
            moved = false;
            a.poll(now);
            b.poll(now);
            for (auto& f : a.takeFrames()) {
                aToB.push_back(f);
                b.onFrame(f, now);
                moved = true;
            }
            for (auto& f : b.takeFrames()) {
                bToA.push_back(f);
                a.onFrame(f, now);
                moved = true;
            }
        }
    }
};

}  // namespace

TEST(IsoTpSegmentation, MessagesOfEverySizeClassArriveWhole) {
    struct Case {
        std::size_t size;
        std::size_t dataFrames;  // frames on the sender's id
        std::size_t flowControls;
    };
    // 7 is the largest single frame and 8 the smallest segmented message. A first frame carries 6
    // bytes and a consecutive frame 7: 62 = 6 + 8 * 7 gives 9 frames, and 4095 leaves 4089 bytes,
    // so 585 more and 586 in all.
    for (const Case c : {Case{1, 1, 0}, Case{7, 1, 0}, Case{8, 2, 1}, Case{62, 9, 1}, Case{4095, 586, 1}}) {
        SCOPED_TRACE(c.size);
        Pair p;
        const auto msg = pattern(c.size);
        ASSERT_EQ(p.a.send(msg, t0), SendResult::Ok);
        p.shuttle(t0);
        EXPECT_EQ(p.aToB.size(), c.dataFrames);
        EXPECT_EQ(p.bToA.size(), c.flowControls);
        auto got = eventsOf(p.b, EventKind::Received);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, msg);
        EXPECT_EQ(eventsOf(p.a, EventKind::Sent).size(), 1u);
        for (const auto& f : p.aToB) {
            EXPECT_EQ(f.id, 0x7E0u);
            EXPECT_EQ(f.len, 8) << "padded by default";
        }
        if (c.size <= 7) {
            // The type nibble of a single frame is 0, so its first byte equals the length.
            EXPECT_EQ(p.aToB[0].data[0], c.size);
        } else {
            // The 12-bit length is split over two bytes: 4095 gives 1F FF, 8 gives 10 08.
            EXPECT_EQ(p.aToB[0].data[0], 0x10 | (c.size >> 8));
            EXPECT_EQ(p.aToB[0].data[1], c.size & 0xFF);
            // Sequence numbers start at 1 and wrap from 15 to 0, so the sixteenth consecutive
            // frame begins with 0x20 again.
            for (std::size_t i = 1; i < p.aToB.size(); ++i) EXPECT_EQ(p.aToB[i].data[0], 0x20 | (i & 0x0F));
            // Continue to send, block size 0 and separation time 0: one flow control releases the
            // whole rest of the message.
            EXPECT_EQ(p.bToA[0], frame(0x7E8, {0x30, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
}

TEST(IsoTpSegmentation, LastConsecutiveFrameIsPaddedWithTheConfiguredByte) {
    Pair p;
    p.a.setPadding(std::uint8_t{0xAA});
    const auto msg = pattern(9);  // FF (6 bytes) + CF with 3 bytes
    p.a.send(msg, t0);
    p.shuttle(t0);
    ASSERT_EQ(p.aToB.size(), 2u);
    // Three data bytes follow the sequence byte, and four bytes of padding fill the frame.
    EXPECT_EQ(p.aToB[1], frame(0x7E0, {0x21, msg[6], msg[7], msg[8], 0xAA, 0xAA, 0xAA, 0xAA}));

    Pair q;
    q.a.setPadding(std::nullopt);
    q.a.send(msg, t0);
    q.shuttle(t0);
    // Without padding the last frame ends after its data. The comparison covers the length, 4
    // here, as well as the bytes.
    EXPECT_EQ(q.aToB[1], frame(0x7E0, {0x21, msg[6], msg[7], msg[8]}));
    q.a.send(pattern(2), t0);
    q.shuttle(t0);
    // A length byte and two data bytes. back() picks this frame because the log still holds those
    // of the message before.
    EXPECT_EQ(q.aToB.back().len, 3);
}

TEST(IsoTpSegmentation, MessageOf4096BytesIsRefused) {
    Link l{LinkConfig{.txId = 0x7E0, .rxId = 0x7E8}};
    // The 12-bit length field ends at 4095. Refused sends must not leave a frame in the queue,
    // which the check below confirms.
    EXPECT_EQ(l.send(pattern(4096), t0), SendResult::TooLong);
    EXPECT_EQ(l.send({}, t0), SendResult::Empty);
    EXPECT_TRUE(l.takeFrames().empty());

    // A first frame with the escaped length announcing 4096 bytes: overflow.
    l.onFrame(frame(0x7E8, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 1, 2}), t0);
    auto out = l.takeFrames();
    ASSERT_EQ(out.size(), 1u);
    // Flow control with status 2, overflow, tells the sender to give up.
    EXPECT_EQ(out[0].data[0], 0x32);
    auto ev = l.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::RxFailed);
    EXPECT_EQ(ev[0].error, LinkError::TooLong);
    // The event reports the announced size although no message was received.
    EXPECT_EQ(ev[0].size, 4096u);
}

TEST(IsoTpFlowControl, BlockSizeDecidesWhenTheReceiverSendsFlowControl) {
    for (std::uint8_t bs : {0, 2}) {
        SCOPED_TRACE(int(bs));
        Pair p;
        // Separation time 0 lets the whole exchange finish at t0, since shuttle() does not advance
        // the clock.
        p.b.setReceiveParameters(bs, 0);
        const auto msg = pattern(62);  // FF + 8 CFs
        p.a.send(msg, t0);
        p.shuttle(t0);
        ASSERT_EQ(eventsOf(p.b, EventKind::Received).size(), 1u);
        // BS 2: after FF, then after CF 2, 4 and 6; the 8th completes the message.
        EXPECT_EQ(p.bToA.size(), bs == 0 ? 1u : 4u);
        for (const auto& fc : p.bToA) EXPECT_EQ(fc.data[1], bs);
    }
}

TEST(IsoTpFlowControl, SenderStopsAfterEachBlockUntilFlowControl) {
    Link tx{LinkConfig{.txId = 0x7E0, .rxId = 0x7E8}};
    tx.send(pattern(62), t0);
    EXPECT_EQ(tx.takeFrames().size(), 1u);                       // FF
    // Block size 2 releases two of the eight consecutive frames. After that, time alone must not
    // free the others, as the poll 10 ms later shows.
    tx.onFrame(frame(0x7E8, {0x30, 2, 0}), t0);
    auto block = tx.takeFrames();
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(block[0].data[0], 0x21);
    EXPECT_EQ(block[1].data[0], 0x22);
    tx.poll(t0 + 10ms);
    EXPECT_TRUE(tx.takeFrames().empty());
    tx.onFrame(frame(0x7E8, {0x30, 0, 0}), t0 + 20ms);           // BS 0: all the rest
    // Block size 0 lifts the limit, so the remaining 8 - 2 = 6 frames go out together.
    EXPECT_EQ(tx.takeFrames().size(), 6u);
    EXPECT_EQ(eventsOf(tx, EventKind::Sent).size(), 1u);
}

TEST(IsoTpFlowControl, SeparationTimeIsHonoured) {
    struct Case {
        std::uint8_t raw;
        std::chrono::microseconds gap;
    };
    // Values up to 0x7F are milliseconds, and F1 to F9 are steps of 100 us, so F5 is 500 us. 0x80
    // is reserved and is treated as the longest time, 127 ms.
    for (const Case c : {Case{10, 10ms}, Case{0xF5, 500us}, Case{0x7F, 127ms}, Case{0x80, 127ms}}) {
        SCOPED_TRACE(int(c.raw));
        EXPECT_EQ(decodeStMin(c.raw), c.gap);
        Link tx{LinkConfig{.txId = 0x7E0, .rxId = 0x7E8}};
        // 6 + 7 + 7 bytes: the two consecutive frames leave exactly one gap to measure.
        tx.send(pattern(20), t0);  // FF + 2 CFs
        tx.takeFrames();
        tx.onFrame(frame(0x7E8, {0x30, 0, c.raw}), t0);
        EXPECT_EQ(tx.takeFrames().size(), 1u) << "first CF right after the flow control";
        ASSERT_TRUE(tx.deadline());
        EXPECT_EQ(*tx.deadline(), t0 + c.gap);
        // One microsecond early nothing may leave; at the deadline itself the frame is due.
        tx.poll(t0 + c.gap - 1us);
        EXPECT_TRUE(tx.takeFrames().empty());
        tx.poll(t0 + c.gap);
        EXPECT_EQ(tx.takeFrames().size(), 1u);
        EXPECT_FALSE(tx.sending());
    }
}

TEST(IsoTpFlowControl, WaitFramesRestartTheTimerUpToTheLimit) {
    LinkConfig cfg{.txId = 0x7E0, .rxId = 0x7E8};
    cfg.maxWaitFrames = 2;
    Link tx{cfg};
    tx.send(pattern(20), t0);
    tx.takeFrames();
    // Without this frame the one-second wait would end at 1000 ms. It moves the limit to 1900 ms,
    // so the poll at 1500 ms still finds the link sending.
    tx.onFrame(frame(0x7E8, {0x31, 0, 0}), t0 + 900ms);
    tx.poll(t0 + 1500ms);
    EXPECT_TRUE(tx.sending()) << "a wait frame restarts N_Bs";
    // The second wait frame reaches the limit of 2 without exceeding it, so the transfer can still
    // complete.
    tx.onFrame(frame(0x7E8, {0x31, 0, 0}), t0 + 1600ms);
    tx.onFrame(frame(0x7E8, {0x30, 0, 0}), t0 + 1700ms);
    EXPECT_EQ(tx.takeFrames().size(), 2u);
    EXPECT_EQ(eventsOf(tx, EventKind::Sent).size(), 1u);

    tx.send(pattern(20), t0);
    tx.takeFrames();
    // The third wait frame in a row goes over the limit and aborts the message.
    for (int i = 0; i < 3; ++i) tx.onFrame(frame(0x7E8, {0x31, 0, 0}), t0);
    auto failed = eventsOf(tx, EventKind::TxFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, LinkError::WaitLimit);

    // 0x32 is the receiver's overflow; 7 is not a defined flow status. Both end the transfer at
    // once, which leaves the link free for the send of the next round.
    for (auto [status, error] : {std::pair{0x32, LinkError::Overflow}, std::pair{0x37, LinkError::InvalidFlowStatus}}) {
        tx.send(pattern(20), t0);
        tx.takeFrames();
        tx.onFrame(frame(0x7E8, {static_cast<std::uint8_t>(status), 0, 0}), t0);
        auto f = eventsOf(tx, EventKind::TxFailed);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].error, error);
        EXPECT_FALSE(tx.sending());
    }
}

TEST(IsoTpReception, WrongSequenceNumberAbortsTheMessage) {
    Link rx{LinkConfig{.txId = 0x7E8, .rxId = 0x7E0}};
    // 20 bytes need this first frame and two consecutive ones, 0x21 and 0x22.
    rx.onFrame(frame(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}), t0);
    auto ev = rx.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::FirstFrame);
    EXPECT_EQ(ev[0].size, 20u);
    rx.onFrame(frame(0x7E0, {0x21, 7, 8, 9, 10, 11, 12, 13}), t0);
    rx.onFrame(frame(0x7E0, {0x23, 14, 15, 16, 17, 18, 19, 20}), t0);  // 0x22 skipped
    auto failed = eventsOf(rx, EventKind::RxFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, LinkError::WrongSequence);
    EXPECT_FALSE(rx.receiving());
    // This is the number that was due, but the partial message is already gone, so the late frame
    // has nothing to continue.
    rx.onFrame(frame(0x7E0, {0x22, 14, 15, 16, 17, 18, 19, 20}), t0);
    EXPECT_TRUE(rx.takeEvents().empty()) << "frames after the abort are ignored";
}

TEST(IsoTpReception, NewFirstFrameInterruptsAndMalformedFramesAreIgnored) {
    Link rx{LinkConfig{.txId = 0x7E8, .rxId = 0x7E0}};
    rx.onFrame(frame(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}), t0);
    // A complete single frame in the middle of the 20-byte reception. The unfinished message fails
    // first and the short one is delivered after it, in that order.
    rx.onFrame(frame(0x7E0, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0}), t0);
    auto ev = rx.takeEvents();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].kind, EventKind::RxFailed);
    EXPECT_EQ(ev[1].error, LinkError::Interrupted);
    EXPECT_EQ(ev[2].kind, EventKind::Received);
    EXPECT_EQ(ev[2].data, (std::vector<std::uint8_t>{0x3E, 0x00}));
    // Removes the flow control that the first frame produced, so that the final check sees only
    // what the malformed frames cause.
    rx.takeFrames();
    // In turn: single frame of length 0, of length 8, and one announcing 5 bytes but carrying 2;
    // first frame for 7 bytes, which belong in a single frame; first frame cut short; consecutive
    // frame with no reception running.
    for (auto f : {frame(0x7E0, {0x00, 1, 2}), frame(0x7E0, {0x08, 1, 2, 3, 4, 5, 6, 7}), frame(0x7E0, {0x05, 1, 2}),
                   frame(0x7E0, {0x10, 7, 1, 2, 3, 4, 5, 6}), frame(0x7E0, {0x10, 20, 1}),
                   frame(0x7E0, {0x21, 1, 2, 3, 4, 5, 6, 7})})
        rx.onFrame(f, t0);
    EXPECT_TRUE(rx.takeEvents().empty());
    EXPECT_TRUE(rx.takeFrames().empty());
}

TEST(IsoTpTimeouts, MissingFramesAbortAfterOneSecond) {
    Link rx{LinkConfig{.txId = 0x7E8, .rxId = 0x7E0}};
    rx.onFrame(frame(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}), t0);
    rx.takeEvents();
    // The frame at 500 ms moves the deadline from 1000 to 1500 ms. The limit is inclusive: 1499 ms
    // still waits, 1500 ms fails.
    rx.onFrame(frame(0x7E0, {0x21, 7, 8, 9, 10, 11, 12, 13}), t0 + 500ms);
    EXPECT_EQ(*rx.deadline(), t0 + 1500ms) << "N_Cr restarts with each frame";
    rx.poll(t0 + 1499ms);
    EXPECT_TRUE(rx.receiving());
    rx.poll(t0 + 1500ms);
    auto failed = eventsOf(rx, EventKind::RxFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, LinkError::Timeout);

    Link tx{LinkConfig{.txId = 0x7E0, .rxId = 0x7E8}};
    tx.send(pattern(20), t0);
    // The sender waits equally long for a flow control, counted from the send at t0.
    tx.poll(t0 + 999ms);
    EXPECT_TRUE(tx.sending());
    tx.poll(t0 + 1000ms);
    auto txFailed = eventsOf(tx, EventKind::TxFailed);
    ASSERT_EQ(txFailed.size(), 1u);
    EXPECT_EQ(txFailed[0].error, LinkError::Timeout);
    EXPECT_EQ(tx.send(pattern(3), t0), SendResult::Ok) << "the link is free again";
}

TEST(BusRecord, LayoutAndFrameTime) {
    CanFrame f = frame(0x7E8, {0x02, 0x50, 0x03});
    const Record r = encodeRecord(f);
    // The id comes first, least significant byte first (0x7E8 is E8 07 00 00), then the length,
    // three zero bytes and eight data bytes.
    const Record want{0xE8, 0x07, 0, 0, 3, 0, 0, 0, 0x02, 0x50, 0x03, 0, 0, 0, 0, 0};
    EXPECT_EQ(r, want);
    EXPECT_EQ(decodeRecord(r), f);
    CanFrame ext = frame(0x18DA10F1 | kExtendedIdFlag, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(decodeRecord(encodeRecord(ext)), ext);
    // The extended flag is the top bit of the id word and travels in the record: 0x18 with 0x80
    // gives 0x98.
    EXPECT_EQ(encodeRecord(ext)[3], 0x98);
    Record bad = r;
    // Classic CAN carries at most eight data bytes, so a record claiming nine is rejected.
    bad[4] = 9;
    EXPECT_FALSE(decodeRecord(bad));

    EXPECT_EQ(unstuffedFrameBits(ext), 67u + 64u);
    f.len = 8;
    // 47 bits of framing and 64 of data for an 11-bit id; a 29-bit id raises the framing to 67.
    EXPECT_EQ(unstuffedFrameBits(f), 111u);
    // 7E8 02 50 03 00 00 00 00 00 carries 13 stuff bits.
    EXPECT_EQ(frameDuration(f, 500000), 248us);
    Pacer pacer(500000);
    EXPECT_EQ(pacer.schedule(f, t0), t0 + 248us);
    // The request at 10 us waits until the bus is free at 248 us and ends at 496 us. At 1 ms the
    // bus is idle, so that frame starts at once.
    EXPECT_EQ(pacer.schedule(f, t0 + 10us), t0 + 496us) << "queued behind the previous frame";
    EXPECT_EQ(pacer.schedule(f, t0 + 1ms), t0 + 1248us) << "idle bus";
}

// A bit-level model of a data frame on the wire, written apart from the
// production count: the CRC by long division of the message polynomial, the
// stuffing by looking back at the last five bits put on the wire.
std::uint32_t referenceWireBits(const CanFrame& f) {
    std::vector<int> bits;
    // Appends the lowest n bits of v, most significant first, as they go on the wire.
    auto put = [&bits](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    const bool remote = (f.id & kRemoteFlag) != 0;
    put(0, 1);
    if (f.id & kExtendedIdFlag) {
        const std::uint32_t id = f.id & 0x1FFFFFFF;
        // Eleven high id bits, two recessive bits (SRR and IDE), the eighteen low id bits, the
        // remote bit and two reserved bits.
        put(id >> 18, 11), put(1, 1), put(1, 1), put(id & 0x3FFFF, 18), put(remote, 1), put(0, 1), put(0, 1);
    } else {
        put(f.id & 0x7FF, 11), put(remote, 1), put(0, 1), put(0, 1);
    }
    put(f.len, 4);
    for (int i = 0; i < (remote ? 0 : f.len); ++i) put(f.data[i], 8);
    // x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
    std::vector<int> rem = bits;
    // Fifteen zero bits make room for the remainder, which is what the last fifteen places hold
    // after the division.
    rem.resize(bits.size() + 15, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (rem[i])
            for (int j = 0; j < 16; ++j) rem[i + j] ^= (0xC599 >> (15 - j)) & 1;
    bits.insert(bits.end(), rem.end() - 15, rem.end());
    std::vector<int> wire;
    // The check looks at the wire, so an inserted bit counts towards the next run: after 00000 and
    // its stuff bit 1, four more ones already force another stuff bit. The CRC is stuffed as well,
    // but the trailer added below is not.
    for (int b : bits) {
        wire.push_back(b);
        if (wire.size() >= 5 && std::all_of(wire.end() - 5, wire.end(), [&](int x) { return x == b; }))
            wire.push_back(!b);
    }
    return static_cast<std::uint32_t>(wire.size()) + 3 + 7 + 3;  // delimiters and ACK, EOF, intermission
}

TEST(FrameBits, ExactWireBitsStuffBitsIncluded) {
    constexpr std::uint32_t x = kExtendedIdFlag;
    struct Case {
        CanFrame frame;
        std::uint32_t bits;
    } cases[] = {
        // SOF 0, 11111 s0 1 00000 s1 0000 0 s1 00: 3 stuff bits before the CRC, 1 in it.
        {{0x7E0, 0, {}}, 51},
        {{0x7E0, 8, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}}, 125},
        {{0x7E0, 8, {0x02, 0x10, 0x03, 0x55, 0x55, 0x55, 0x55, 0x55}}, 117},
        {{0x7E0, 8, {0x02, 0x10, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}}, 117},
        {{0x000, 8, {}}, 127},
        {{0x7FF, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, 126},
        {{0x18DA10F1 | x, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, 139},
        {{0x18DAF110 | x, 8, {0x30, 0, 0, 0, 0, 0, 0, 0}}, 147},
        {{0x00000000 | x, 8, {}}, 150},
    };
    // Both counts are held against fixed numbers, so a mistake shared by the two implementations
    // cannot pass unnoticed.
    for (const auto& c : cases) {
        EXPECT_EQ(frameBits(c.frame), c.bits) << std::hex << c.frame.id;
        EXPECT_EQ(referenceWireBits(c.frame), c.bits) << "reference, " << std::hex << c.frame.id;
    }

    // Remote frames carry no data field; their length code still goes out.
    CanFrame remote{0x7E0 | kRemoteFlag, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_EQ(frameBits(remote), referenceWireBits(remote));
    // 47 framing bits and at most 8 stuff bits stay below 60; a data field sent by mistake would
    // add 64.
    EXPECT_LT(frameBits(remote), 60u);

    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing frame comes back on the next
    // run. The shift drops the low bits, which repeat after short periods.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int i = 0; i < 5000; ++i) {
        CanFrame f;
        const bool ext = next() & 1;
        f.id = ext ? ((next() & 0x1FFFFFFF) | x) : (next() & 0x7FF);
        if ((next() & 7) == 0) f.id |= kRemoteFlag;
        f.len = static_cast<std::uint8_t>(next() % 9);
        // Runs of equal bytes, where stuffing matters most.
        const std::uint8_t fill = (next() & 1) ? 0x00 : 0xFF;
        // About three bytes in four repeat the fill value, so long runs cross byte borders and the
        // others break them up.
        for (int b = 0; b < f.len; ++b) f.data[b] = (next() & 3) ? fill : static_cast<std::uint8_t>(next());
        ASSERT_EQ(frameBits(f), referenceWireBits(f)) << std::hex << f.id << " len " << int(f.len);
    }
}

TEST(Candump, LinesInTheCandumpLogFormat) {
    using namespace std::chrono;
    const auto when = system_clock::time_point(seconds(1734681600) + microseconds(123456));
    struct Case {
        CanFrame frame;
        const char* line;
    } cases[] = {
        {{0x7E0, 8, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}}, "(1734681600.123456) can0 7E0#0210030000000000"},
        {{0x18DA10F1u | kExtendedIdFlag, 3, {0x02, 0x3E, 0x80}}, "(1734681600.123456) can0 18DA10F1#023E80"},
        {{0x001, 0, {}}, "(1734681600.123456) can0 001#"},
    };
    // The id takes three hex digits for standard and eight for extended frames, without the flag
    // bit, and a frame without data ends at the #.
    for (const auto& c : cases) EXPECT_EQ(candumpLine(c.frame, "can0", when), c.line);
    // Five microseconds must print as .000005: the fraction keeps its leading zeros.
    EXPECT_EQ(candumpLine(cases[0].frame, "vbus0", system_clock::time_point(microseconds(5))),
              "(0.000005) vbus0 7E0#0210030000000000");
}
