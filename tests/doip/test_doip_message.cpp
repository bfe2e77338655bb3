// The DoIP codec: every message the tester and the entity exchange survives
// encode and parse, and the stream decoder cuts messages anywhere in the
// stream and rejects bad headers with the generic NACK code to answer.
#include <gtest/gtest.h>

#include "vehicle/doip/DoipMessage.h"

using namespace brisa::vehicle::doip;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The check is a non-fatal EXPECT, so a wire that fails to decode is reported in hex and the
// caller still gets m, in whatever state decodeDatagram left it. Callers go on to parse its
// payload.
Message decodeOne(const Bytes& wire) {
    Message m;
    std::uint8_t code = 0xEE;
    EXPECT_EQ(decodeDatagram(wire, m, code), StreamDecoder::Result::Message) << hexText(wire);
    return m;
}

}  // namespace

// The expected bytes are written out by hand because a round trip cannot show a mistake that
// encoder and parser share. Each row is two version bytes, a two-byte type, a four-byte big-endian
// length and the payload. For the diagnostic message the length is 2 source + 2 target + 2 data
// bytes = 6.
TEST(DoipMessage, EncodersWriteTheHeaderAndLayout) {
    struct Case {
        Bytes wire, expected;
    };
    const Case cases[] = {
        {genericNack(generic_nack::InvalidPayloadLength), {0x02, 0xFD, 0x00, 0x00, 0, 0, 0, 1, 0x04}},
        {vehicleIdRequest(), {0x02, 0xFD, 0x00, 0x01, 0, 0, 0, 0}},
        {aliveCheckRequest(), {0x02, 0xFD, 0x00, 0x07, 0, 0, 0, 0}},
        {aliveCheckResponse(0x0E00), {0x02, 0xFD, 0x00, 0x08, 0, 0, 0, 2, 0x0E, 0x00}},
        {entityStatusRequest(), {0x02, 0xFD, 0x40, 0x01, 0, 0, 0, 0}},
        {routingActivationRequest({0x0E00, activation::Default, std::nullopt}),
         {0x02, 0xFD, 0x00, 0x05, 0, 0, 0, 7, 0x0E, 0x00, 0x00, 0, 0, 0, 0}},
        {routingActivationResponse({0x0E00, 0x1010, activation::Success, std::nullopt}),
         {0x02, 0xFD, 0x00, 0x06, 0, 0, 0, 9, 0x0E, 0x00, 0x10, 0x10, 0x10, 0, 0, 0, 0}},
        {diagnosticMessage(0x0E00, 0x1010, Bytes{0x10, 0x03}),
         {0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 6, 0x0E, 0x00, 0x10, 0x10, 0x10, 0x03}},
        {diagnosticAck(0x1010, 0x0E00), {0x02, 0xFD, 0x80, 0x02, 0, 0, 0, 5, 0x10, 0x10, 0x0E, 0x00, 0x00}},
        {diagnosticNack(0x1010, 0x0E00, diag_nack::UnknownTargetAddress, Bytes{0x10}),
         {0x02, 0xFD, 0x80, 0x03, 0, 0, 0, 6, 0x10, 0x10, 0x0E, 0x00, 0x03, 0x10}},
    };
    for (const auto& c : cases) EXPECT_EQ(hexText(c.wire), hexText(c.expected));
}

TEST(DoipMessage, PayloadsRoundTrip) {
    // EID and GID hold different bytes, so a parser that swapped the two fields would fail here.
    const VehicleAnnouncement a{"WBRISA00000000042", 0x1010, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, 0x10, 0x00};
    const auto a2 = parseVehicleAnnouncement(decodeOne(vehicleAnnouncement(a)).payload);
    // The optional is dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->vin, a.vin);
    EXPECT_EQ(a2->logicalAddress, a.logicalAddress);
    EXPECT_EQ(a2->eid, a.eid);
    EXPECT_EQ(a2->gid, a.gid);
    EXPECT_EQ(a2->furtherAction, 0x10);
    // Comparing with a filled optional tells a sync status of 0x00 from one that is absent.
    EXPECT_EQ(a2->syncStatus, std::optional<std::uint8_t>(0x00));

    // Here the optional OEM field is filled, while the layout test leaves it out. 0xCAFEF00D uses
    // all four bytes, so a narrowed or reordered value would differ.
    const auto r = parseRoutingActivationRequest(
        decodeOne(routingActivationRequest({0x0E80, activation::CentralSecurity, 0xCAFEF00D})).payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sourceAddress, 0x0E80);
    EXPECT_EQ(r->activationType, activation::CentralSecurity);
    EXPECT_EQ(r->oem, std::optional<std::uint32_t>(0xCAFEF00D));

    const auto rr = parseRoutingActivationResponse(
        decodeOne(routingActivationResponse({0x0E80, 0x2000, activation::UnsupportedType, std::nullopt})).payload);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->testerAddress, 0x0E80);
    EXPECT_EQ(rr->entityAddress, 0x2000);
    EXPECT_EQ(rr->code, activation::UnsupportedType);

    // 0x10004 does not fit in 16 bits: a size cut to two bytes would come back as 4.
    const auto s = parseEntityStatus(decodeOne(entityStatusResponse({0x01, 4, 1, 0x10004})).payload);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->maxSockets, 4);
    EXPECT_EQ(s->openSockets, 1);
    EXPECT_EQ(s->maxDataSize, std::optional<std::uint32_t>(0x10004));

    EXPECT_EQ(parseAliveCheckResponse(decodeOne(aliveCheckResponse(0x0E00)).payload), std::optional<std::uint16_t>(0x0E00));
    EXPECT_EQ(decodeOne(vehicleIdRequestVin("WBRISA00000000042")).payload.size(), kVinSize);
    EXPECT_EQ(decodeOne(vehicleIdRequestEid({1, 2, 3, 4, 5, 6})).payload, (Bytes{1, 2, 3, 4, 5, 6}));

    // A TransferData-sized message beyond 64 KiB keeps every byte.
    Bytes block(0x10000 + 10);
    // Since 7 is odd, the pattern repeats only after 256 bytes and neighbours always differ, so a
    // lost or shifted byte shows. The payload is 4 + 65546 = 65550 bytes, more than a 16-bit
    // length can state.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    const Message m = decodeOne(diagnosticMessage(0x0E00, 0x1010, block));
    // The type goes in with the payload because one parser reads both messages and NACKs, and a
    // NACK has a code byte between the addresses and the data.
    const auto d = parseDiagnostic(m.type, m.payload);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->source, 0x0E00);
    EXPECT_EQ(d->target, 0x1010);
    EXPECT_EQ(d->data, block);
    const Message n = decodeOne(diagnosticNack(0x1010, 0x0E00, diag_nack::OutOfMemory, Bytes{0x36, 0x01}));
    const auto dn = parseDiagnostic(n.type, n.payload);
    ASSERT_TRUE(dn);
    EXPECT_EQ(dn->code, diag_nack::OutOfMemory);
    EXPECT_EQ(dn->data, (Bytes{0x36, 0x01}));
}

TEST(DoipStreamDecoder, CutsMessagesFedByteByByteOrAllAtOnce) {
    Bytes stream;
    // The stream is 8 + 5012 + 13 = 5033 bytes: a bare header, then a header with 4 address and
    // 5000 data bytes, then a header with 5 bytes.
    const Bytes parts[] = {aliveCheckRequest(), diagnosticMessage(0x1010, 0x0E00, Bytes(5000, 0xAB)),
                           diagnosticAck(0x1010, 0x0E00)};
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
    // One byte at a time breaks the stream at every place. Chunks of 7 end the first feed one byte
    // short of a full header. The last size delivers all three messages in a single feed.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        // The decoder keeps unread bytes between feeds, so each chunk size starts with a new one.
        StreamDecoder d;
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            d.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            // One feed can complete several messages, so next() is called until it returns
            // something other than Message. Calling it once per feed would yield one message when
            // the whole stream arrives at once.
            Message m;
            std::uint8_t code = 0;
            while (d.next(m, code) == StreamDecoder::Result::Message) got.push_back(m);
        }
        // This must be fatal, as the lines below index three elements.
        ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got[0].type, 0x0007);
        EXPECT_EQ(got[1].payload.size(), 5004u);
        EXPECT_EQ(got[2].type, 0x8002);
    }
}

TEST(DoipStreamDecoder, BadHeadersGiveTheirNackCode) {
    struct Case {
        const char* what;
        Bytes wire;
        std::uint8_t code;
        bool fatal;
        // Read only for cases that are not fatal; after a fatal one the loop expects Error again.
        StreamDecoder::Result then = StreamDecoder::Result::Message;  // for the good message fed after it
    };
    // In the second and third rows the two version bytes are still complements (0x07 + 0xF8 =
    // 0xFF), so the version itself is what gets refused, not the pair. The first row breaks the
    // pair: 0x02 needs 0xFD.
    const Case cases[] = {
        {"inverse version wrong", {0x02, 0xFC, 0x80, 0x01, 0, 0, 0, 5, 1, 2, 3, 4, 5}, generic_nack::IncorrectPattern, true},
        {"version unknown", {0x07, 0xF8, 0x80, 0x01, 0, 0, 0, 5, 1, 2, 3, 4, 5}, generic_nack::IncorrectPattern, true},
        {"default version outside identification", {0xFF, 0x00, 0x80, 0x01, 0, 0, 0, 5, 1, 2, 3, 4, 5},
         generic_nack::IncorrectPattern, true},
        {"unknown payload type", {0x02, 0xFD, 0x12, 0x34, 0, 0, 0, 2, 0xAA, 0xBB}, generic_nack::UnknownPayloadType, false},
        // Its 2 MiB payload swallows the good message too.
        {"too large", {0x02, 0xFD, 0x80, 0x01, 0x00, 0x20, 0x00, 0x00}, generic_nack::MessageTooLarge, false,
         StreamDecoder::Result::NeedMore},
        {"alive check response of 3 bytes", {0x02, 0xFD, 0x00, 0x08, 0, 0, 0, 3, 1, 2, 3},
         generic_nack::InvalidPayloadLength, true},
        {"diagnostic message without data", {0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 4, 1, 2, 3, 4},
         generic_nack::InvalidPayloadLength, true},
        {"routing activation of 8 bytes", {0x02, 0xFD, 0x00, 0x05, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0},
         generic_nack::InvalidPayloadLength, true},
    };
    const Bytes good = aliveCheckRequest();
    for (const auto& c : cases) {
        // The size limit is 65536 bytes, which the 0x00200000 of the "too large" case exceeds.
        StreamDecoder d(0x10000);
        d.feed(c.wire.data(), c.wire.size());
        // The good message is queued before the first next(), so the decoder has to find the end
        // of the bad one itself. For the unknown type that means skipping 8 + 2 bytes.
        d.feed(good.data(), good.size());
        Message m;
        std::uint8_t code = 0xEE;
        ASSERT_EQ(d.next(m, code), StreamDecoder::Result::Error) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(d.failed(), c.fatal) << c.what;
        // After a skipped message the next one still comes whole; after a fatal one nothing does.
        EXPECT_EQ(d.next(m, code), c.fatal ? StreamDecoder::Result::Error : c.then) << c.what;
    }
    Message m;
    std::uint8_t code = 0;
    // The pair 0xFF 0x00 is accepted here because the type is an identification request; the table
    // above has it refused for type 0x8001.
    const Bytes idWithDefaultVersion = {0xFF, 0x00, 0x00, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(decodeDatagram(idWithDefaultVersion, m, code), StreamDecoder::Result::Message);
    // A datagram must hold exactly one message. The header announces no payload, so the extra byte
    // makes the length wrong, whereas in a stream it would begin the next message.
    Bytes trailing = aliveCheckRequest();
    trailing.push_back(0);
    EXPECT_EQ(decodeDatagram(trailing, m, code), StreamDecoder::Result::Error);
    EXPECT_EQ(code, generic_nack::InvalidPayloadLength);
}

TEST(DoipMessage, CodesHaveNamesForResultLines) {
    struct Case {
        std::string text, expected;
    };
    // The number stays in the text even when the code has no name of its own, as with 0x42.
    // One-byte codes print two hex digits and payload types four.
    const Case cases[] = {
        {activationCodeName(0x06), "unsupported routing activation type (0x06)"},
        {activationCodeName(0x00), "unknown source address (0x00)"},
        {activationCodeName(0x07), "TLS connection required (0x07)"},
        {activationCodeName(0xE5), "vehicle manufacturer's own code (0xE5)"},
        {diagnosticNackName(0x03), "unknown target address (0x03)"},
        {diagnosticNackName(0x08), "transport protocol error (0x08)"},
        {diagnosticNackName(0x42), "reserved code (0x42)"},
        {genericNackName(0x04), "invalid payload length (0x04)"},
        {payloadTypeName(0x8003), "diagnostic message NACK (0x8003)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}
