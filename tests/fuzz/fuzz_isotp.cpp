// ISO-TP link on arbitrary frames, flow controls, sends and times.
//
// The input is a configuration and then a list of operations on one link
// (the one under test) and a peer link that talks to it. Frames given by the
// input reach the link as bus records; frames the two links produce are
// delivered only when the input says so. Checked besides the sanitizers:
// every frame is a valid classic frame on the link's identifier, a received
// message has its announced size, poll() leaves nothing due in the past, and
// with no foreign frames on the bus every received message is one the peer sent.
#include <algorithm>
#include <array>
#include <vector>

#include "isotp/IsoTp.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using namespace brisa::isotp;
using brisafuzz::fail;

constexpr std::uint32_t kTesterId = 0x7E0, kEcuId = 0x7E8;

LinkConfig configFrom(brisafuzz::Reader& in, std::uint32_t tx, std::uint32_t rx) {
    LinkConfig c;
    c.txId = tx;
    c.rxId = rx;
    c.blockSize = in.byte();
    c.stMin = in.byte();
    const std::uint8_t flags = in.byte();
    if (flags & 1) c.padding.reset();
    else c.padding = in.byte();
    c.nBs = std::chrono::milliseconds{1 + in.byte() * 4};
    c.nCr = std::chrono::milliseconds{1 + in.byte() * 4};
    c.maxWaitFrames = flags >> 4;
    return c;
}

std::vector<std::uint8_t> message(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(seed + i * 7);
    return m;
}

void checkFrames(const std::vector<CanFrame>& frames, const Link& link) {
    for (const CanFrame& f : frames) {
        if (f.id != link.config().txId) fail("frame on a foreign identifier");
        if (f.len > 8) fail("frame longer than 8 bytes");
        if (link.config().padding && f.len != 8) fail("padded link sent a short frame");
    }
}

struct Side {
    Link link;
    std::vector<CanFrame> outbox;  // produced, not yet delivered
    std::vector<Event> events;
};

void collect(Side& s) {
    auto frames = s.link.takeFrames();
    checkFrames(frames, s.link);
    s.outbox.insert(s.outbox.end(), frames.begin(), frames.end());
    for (Event& e : s.link.takeEvents()) {
        if (e.kind == EventKind::Received) {
            if (e.data.size() != e.size) fail("received message differs from its announced size");
            if (e.data.empty() || e.data.size() > kMaxMessageSize) fail("received message of impossible size");
        }
        s.events.push_back(std::move(e));
    }
}

void deliver(Side& from, Side& to, TimePoint now) {
    // Frames are delivered as the bus carries them: through the record form.
    std::vector<CanFrame> frames;
    frames.swap(from.outbox);
    for (const CanFrame& f : frames) {
        const Record r = encodeRecord(f);
        const auto back = decodeRecord(r);
        if (!back || *back != f) fail("bus record does not carry the frame");
        to.link.onFrame(*back, now);
        collect(to);
        collect(from);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisafuzz::Reader in({data, size});
    const bool clean = in.byte() & 1;  // no foreign frames: the oracle applies
    Side dut{Link(configFrom(in, kEcuId, kTesterId)), {}, {}};
    Side peer{Link(configFrom(in, kTesterId, kEcuId)), {}, {}};
    std::vector<std::vector<std::uint8_t>> sentByPeer;
    TimePoint now{};

    for (int ops = 0; !in.empty() && ops < 2000; ++ops) {
        const std::uint8_t op = in.byte();
        switch (op & 0x07) {
        case 0: {  // a foreign frame: a bus record as it comes off the socket
            Record r{};
            r[0] = kTesterId & 0xFF;
            r[1] = kTesterId >> 8;
            r[4] = in.byte();  // the length byte, unchecked
            const auto bytes = in.take(8);
            std::copy(bytes.begin(), bytes.end(), r.begin() + 8);
            if (const auto f = decodeRecord(r)) {
                if (f->len > 8) fail("record decoded to a frame longer than 8 bytes");
                if (!clean) dut.link.onFrame(*f, now);
            }
            collect(dut);
            break;
        }
        case 1: {  // time passes
            now += std::chrono::microseconds{(op >> 3) * 1000 + in.byte() * 50};
            for (Side* s : {&dut, &peer}) {
                s->link.poll(now);
                collect(*s);
                if (const auto d = s->link.deadline(); d && *d <= now) fail("poll left a deadline due");
            }
            break;
        }
        case 2: {  // the link under test sends
            const std::size_t n = in.u16() % (kMaxMessageSize + 16);
            dut.link.send(message(n, op), now);
            collect(dut);
            break;
        }
        case 3: {  // the peer sends
            const std::size_t n = in.u16() % (kMaxMessageSize + 1);
            auto m = message(n, op);
            if (peer.link.send(m, now) == SendResult::Ok) sentByPeer.push_back(std::move(m));
            collect(peer);
            break;
        }
        case 4: deliver(peer, dut, now); break;
        case 5: deliver(dut, peer, now); break;
        case 6: {
            if (op & 0x08) dut.link.abortTransmission();
            if (op & 0x10) dut.link.abortReception();
            if (op & 0x20) dut.link.setReceiveParameters(in.byte(), in.byte());
            if (op & 0x40) dut.link.setPadding(std::nullopt);
            if (op & 0x80) dut.link.setPadding(std::uint8_t{0xAA});
            break;
        }
        default: {  // lose what is on the wire (a clean bus loses nothing)
            if (clean) break;
            if (op & 0x08) dut.outbox.clear();
            if (op & 0x10) peer.outbox.clear();
            break;
        }
        }
    }

    if (clean) {
        for (const Event& e : dut.events) {
            if (e.kind != EventKind::Received) continue;
            if (std::find(sentByPeer.begin(), sentByPeer.end(), e.data) == sentByPeer.end())
                fail("received a message the peer never sent");
        }
    }
    return 0;
}
