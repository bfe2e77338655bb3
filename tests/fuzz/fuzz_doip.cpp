// DoIP decoding on arbitrary bytes: the stream decoder as the client and the
// entity run it on TCP, the one-datagram decoder of UDP, and every payload
// parser on what they let through.
//
// Input: a byte choosing the decoder's payload limit, a byte seeding how the
// stream is cut into deliveries, then the stream. Checked besides the
// sanitizers: cutting the stream differently changes nothing the decoder
// gives; a fatal header ends the stream for good; no payload exceeds the
// limit; a decoded message encodes back to a datagram that decodes to
// itself; a datagram taken as one message is exactly its own encoding; and a
// parsed payload, encoded again, parses to the same values.
#include <array>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "vehicle/doip/DoipMessage.h"

namespace {

using namespace brisa::vehicle::doip;
using brisafuzz::fail;
using Bytes = std::vector<std::uint8_t>;

// The limits the code uses: UDP's, the entity's smallest useful, the client's default.
constexpr std::array<std::size_t, 4> kLimits{64, 4096 + 4, 0x10000 + 4, kDefaultMaxPayload};

struct Step {
    StreamDecoder::Result result;
    std::uint8_t code = 0;  // on Error
    Message message;        // on Message
};

bool same(const Message& a, const Message& b) {
    return a.version == b.version && a.type == b.type && a.payload == b.payload;
}

bool same(const Step& a, const Step& b) {
    return a.result == b.result && (a.result != StreamDecoder::Result::Error || a.code == b.code) &&
           (a.result != StreamDecoder::Result::Message || same(a.message, b.message));
}

// Everything the decoder gives until it needs more, as deliveries of the sizes `cut` picks.
template <typename Cut>
std::vector<Step> decodeAll(std::span<const std::uint8_t> stream, std::size_t limit, Cut cut) {
    StreamDecoder d(limit);
    std::vector<Step> steps;
    std::size_t fed = 0;
    auto drain = [&] {
        for (;;) {
            Step s;
            s.result = d.next(s.message, s.code);
            if (s.result == StreamDecoder::Result::NeedMore) return;
            if (s.result == StreamDecoder::Result::Message && s.message.payload.size() > limit)
                fail("payload beyond the decoder's limit");
            if (d.buffered() > fed) fail("decoder holds more than it was given");
            steps.push_back(std::move(s));
            if (d.failed()) {
                // Stays failed whatever comes next.
                const std::uint8_t more[kHeaderSize] = {0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 5};
                d.feed(more, sizeof more);
                Message m;
                std::uint8_t code = 0;
                if (d.next(m, code) != StreamDecoder::Result::Error || code != generic_nack::IncorrectPattern)
                    fail("a failed decoder gave something again");
                return;
            }
        }
    };
    while (fed < stream.size() && !d.failed()) {
        const std::size_t n = std::min(cut(), stream.size() - fed);
        d.feed(stream.data() + fed, n);
        fed += n;
        drain();
    }
    return steps;
}

void checkRoundTrip(const Message& m, std::size_t limit) {
    const Bytes wire = encode(static_cast<PayloadType>(m.type), m.payload, m.version);
    Message back;
    std::uint8_t code = 0;
    if (decodeDatagram(wire, back, code, limit) != StreamDecoder::Result::Message || !same(back, m))
        fail("a decoded message does not decode the same from its own encoding");
}

std::span<const std::uint8_t> payloadOf(const Bytes& wire) {
    return std::span<const std::uint8_t>(wire).subspan(kHeaderSize);
}

// Each parser that takes the payload: encoded again, it parses to the same values.
void checkPayload(const Message& m) {
    const std::span<const std::uint8_t> p(m.payload);
    if (const auto a = parseVehicleAnnouncement(p)) {
        const auto b = parseVehicleAnnouncement(payloadOf(vehicleAnnouncement(*a)));
        if (!b || b->vin != a->vin || b->logicalAddress != a->logicalAddress || b->eid != a->eid ||
            b->gid != a->gid || b->furtherAction != a->furtherAction || b->syncStatus != a->syncStatus)
            fail("vehicle announcement does not survive encoding");
        hexText(a->eid);
    }
    if (const auto a = parseRoutingActivationRequest(p)) {
        const auto b = parseRoutingActivationRequest(payloadOf(routingActivationRequest(*a)));
        if (!b || b->sourceAddress != a->sourceAddress || b->activationType != a->activationType || b->oem != a->oem)
            fail("routing activation request does not survive encoding");
    }
    if (const auto a = parseRoutingActivationResponse(p)) {
        const auto b = parseRoutingActivationResponse(payloadOf(routingActivationResponse(*a)));
        if (!b || b->testerAddress != a->testerAddress || b->entityAddress != a->entityAddress || b->code != a->code ||
            b->oem != a->oem)
            fail("routing activation response does not survive encoding");
        activationCodeName(a->code);
    }
    if (const auto a = parseEntityStatus(p)) {
        const auto b = parseEntityStatus(payloadOf(entityStatusResponse(*a)));
        if (!b || b->nodeType != a->nodeType || b->maxSockets != a->maxSockets || b->openSockets != a->openSockets ||
            b->maxDataSize != a->maxDataSize)
            fail("entity status does not survive encoding");
    }
    if (const auto a = parseAliveCheckResponse(p)) {
        const auto b = parseAliveCheckResponse(payloadOf(aliveCheckResponse(*a)));
        if (!b || *b != *a) fail("alive check response does not survive encoding");
    }
    if (const auto a = parseDiagnostic(m.type, p)) {
        const auto t = static_cast<PayloadType>(m.type);
        const Bytes wire = t == PayloadType::DiagnosticMessage ? diagnosticMessage(a->source, a->target, a->data)
                           : t == PayloadType::DiagnosticAck  ? diagnosticAck(a->source, a->target, a->data)
                                                              : diagnosticNack(a->source, a->target, a->code, a->data);
        const auto b = parseDiagnostic(m.type, payloadOf(wire));
        // An acknowledgement is always encoded with code 0.
        const std::uint8_t code = t == PayloadType::DiagnosticAck ? 0 : a->code;
        if (!b || b->source != a->source || b->target != a->target || b->code != code || b->data != a->data)
            fail("diagnostic message does not survive encoding");
        if (t == PayloadType::DiagnosticNack) diagnosticNackName(a->code);
    }
    if (m.type == static_cast<std::uint16_t>(PayloadType::GenericNack) && !m.payload.empty())
        genericNackName(m.payload[0]);
    payloadTypeName(m.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisafuzz::Reader in({data, size});
    const std::size_t limit = kLimits[in.byte() % kLimits.size()];
    std::uint32_t seed = in.byte() | 1u;
    const std::span<const std::uint8_t> stream = in.rest();

    const auto whole = decodeAll(stream, limit, [&] { return stream.size(); });
    // Deliveries of 1 to 16 bytes, a header split at every place among them.
    const auto cut = decodeAll(stream, limit, [&] {
        seed = seed * 1103515245u + 12345u;
        return std::size_t{1} + (seed >> 16) % 16;
    });
    if (whole.size() != cut.size()) fail("a cut stream decodes to a different number of steps");
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (!same(whole[i], cut[i])) fail("a cut stream decodes differently");

    for (const Step& s : whole) {
        if (s.result != StreamDecoder::Result::Message) continue;
        checkRoundTrip(s.message, limit);
        checkPayload(s.message);
    }

    // The same bytes as one UDP datagram.
    Message m;
    std::uint8_t code = 0;
    if (decodeDatagram(stream, m, code, limit) == StreamDecoder::Result::Message) {
        const Bytes wire = encode(static_cast<PayloadType>(m.type), m.payload, m.version);
        if (!std::equal(wire.begin(), wire.end(), stream.begin(), stream.end()))
            fail("a datagram taken as one message is not its own encoding");
        checkPayload(m);
    }
    return 0;
}
