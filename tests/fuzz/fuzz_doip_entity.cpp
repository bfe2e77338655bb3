// The simulator's DoIP entity on arbitrary connections, bytes, datagrams and
// time, as the poll loop drives it.
//
// Input: a configuration byte (alive check period, a refused activation, a
// drop after some blocks), then operations, each an opcode byte and its
// arguments: a connection (plain or in its TLS handshake), a handshake's
// end, bytes delivered on a connection (a length byte, the bytes), the time
// moving on (a byte of milliseconds, times 64 with the top bit), a UDP
// datagram (a length byte, the bytes), the loop closing a connection.
// Checked besides the sanitizers: at most one connection is activated; what
// the entity sends on a connection, and on UDP, decodes as DoIP messages
// without a fault; an ended connection is listed once and gets nothing
// afterwards; an ended one is no longer among the open ones.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "ecusim/DoipEntity.h"
#include "tests/fuzz/FuzzSupport.h"
#include "vehicle/doip/DoipMessage.h"

namespace {

using namespace brisa::ecusim;
using brisafuzz::fail;
namespace doip = brisa::vehicle::doip;
using namespace std::chrono_literals;

EcuConfig configFrom(std::uint8_t flags) {
    EcuConfig c = defaultConfig();
    c.regions = {{0x00010000, 0x00013FFF, "CODE"}};
    c.fixedSeed = std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44};
    c.doip.aliveCheck = std::chrono::milliseconds((flags & 0x03) * 250);
    c.doip.activationAliveCheck = 300ms;
    c.doip.initialInactivity = 2000ms;
    c.doip.generalInactivity = 10000ms;
    if (flags & 0x04) c.doip.activationRefused = doip::activation::UnsupportedType;
    if (flags & 0x08) c.doip.dropAfterBlocks = 2;
    return c;
}

// Every message in bytes decodes; a decoder per connection keeps what is cut.
void checkStream(doip::StreamDecoder& d, const std::vector<std::uint8_t>& bytes) {
    d.feed(bytes.data(), bytes.size());
    doip::Message m;
    std::uint8_t code = 0;
    for (;;) {
        const auto r = d.next(m, code);
        if (r == doip::StreamDecoder::Result::NeedMore) return;
        if (r == doip::StreamDecoder::Result::Error) fail("the entity sent a message its own decoder refuses");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisafuzz::Reader in({data, size});
    TimePoint now{};
    DoipEntity entity(configFrom(in.byte()), now);
    std::vector<DoipEntity::ConnectionId> ids;  // every connection made, by index
    std::map<DoipEntity::ConnectionId, doip::StreamDecoder> decoders;
    std::set<DoipEntity::ConnectionId> ended;

    auto pick = [&]() -> std::optional<DoipEntity::ConnectionId> {
        const std::uint8_t i = in.byte();
        if (ids.empty()) return std::nullopt;
        return ids[i % ids.size()];
    };
    // What the loop does after each step: output out, endings closed.
    auto carry = [&] {
        for (const auto& e : entity.takeEndings()) {
            if (!std::count(ids.begin(), ids.end(), e.id)) fail("an unknown connection ended");
            if (!ended.insert(e.id).second) fail("a connection ended twice");
            const auto last = entity.takeOutput(e.id);
            if (!e.sendOutputFirst && !last.empty()) fail("output for a connection ended without it");
            checkStream(decoders[e.id], last);
        }
        for (const auto id : ids) {
            const auto bytes = entity.takeOutput(id);
            if (ended.count(id) && !bytes.empty()) fail("output for an ended connection");
            checkStream(decoders[id], bytes);
        }
        for (const auto id : entity.connections())
            if (ended.count(id)) fail("an ended connection is still open");
        if (const auto active = entity.activeConnection(); active && ended.count(*active))
            fail("an ended connection is the active one");
        entity.takeAnnouncements();
    };

    while (!in.empty()) {
        switch (in.byte() % 6) {
        case 0:
            if (ids.size() < 16) ids.push_back(entity.connected(now, in.byte() & 1));
            break;
        case 1:
            if (const auto id = pick()) entity.handshakeDone(*id, now);
            break;
        case 2: {
            const auto id = pick();
            const auto bytes = in.take(in.byte());
            if (id) entity.received(*id, bytes, now);
            break;
        }
        case 3: {
            const std::uint8_t ms = in.byte();
            now += std::chrono::milliseconds((ms & 0x7F) * ((ms & 0x80) ? 64 : 1));
            entity.tick(now);
            break;
        }
        case 4: {
            const auto bytes = in.take(in.byte());
            if (const auto reply = entity.datagram(bytes, now)) {
                doip::Message m;
                std::uint8_t code = 0;
                if (doip::decodeDatagram(*reply, m, code) != doip::StreamDecoder::Result::Message)
                    fail("a UDP answer does not decode as one message");
            }
            break;
        }
        case 5:
            if (const auto id = pick(); id && !ended.count(*id)) {
                entity.closed(*id, "closed by the tester", now);
                ended.insert(*id);
            }
            break;
        }
        entity.settle(now);
        carry();
    }
    return 0;
}
