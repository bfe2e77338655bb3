/*
 * Builds DoIP messages as byte vectors and turns received bytes back into messages. The builders
 * lay out a payload in network byte order and put the header from encodeHeader in front of it. In
 * the other direction StreamDecoder takes TCP bytes in pieces of whatever size through feed, and
 * next cuts them into messages or reports a NACK code; decodeDatagram runs the same decoder once
 * over a UDP datagram. The parse functions then split a payload into fields and give nullopt when
 * its length does not suit them. Apart from the decoder's buffer, no state is kept between calls.
 */
#include "vehicle/doip/DoipMessage.h"

#include <algorithm>
#include <cstdio>

namespace brisa::vehicle::doip {
namespace {

// High byte first: 0x0E00 is appended as 0E 00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // The counter must be signed, since the loop ends when it drops from 0 to -8; an unsigned one
    // would wrap and never end.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Does no bounds check: the caller must have made sure that at + 1 lies inside p, which the
// parsers do by testing the size first.
std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
    // The upper bytes are widened to unsigned first; a plain byte promotes to int, and 0x80 << 24
    // would reach its sign bit.
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

// Takes a vector so that callers can write the payload as a braced list, {} being an empty one;
// the version is left to encode's default.
std::vector<std::uint8_t> message(PayloadType type, const std::vector<std::uint8_t>& payload) {
    return encode(type, payload);
}

// Puts the code in hex behind its meaning, so that unknown codes stay identifiable: "reserved
// code" with 0x0A gives "reserved code (0x0A)".
std::string named(const char* meaning, std::uint8_t code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", code);
    return std::string(meaning) + " (" + buf + ")";
}

// Payload lengths the types allow; nullopt for a type this side does not know.
std::optional<bool> lengthFits(std::uint16_t type, std::uint32_t n) {
    // The result has three states, because StreamDecoder::next treats an unknown type (nullopt)
    // and a known type with a wrong length (false) differently. Two allowed values mean an
    // optional last field, such as 32 or 33 for an announcement without or with its sync status.
    switch (static_cast<PayloadType>(type)) {
    case PayloadType::GenericNack: return n == 1;
    case PayloadType::VehicleIdRequest:
    case PayloadType::AliveCheckRequest:
    case PayloadType::EntityStatusRequest:
    case PayloadType::PowerModeRequest: return n == 0;
    case PayloadType::VehicleIdRequestEid: return n == kEidSize;
    case PayloadType::VehicleIdRequestVin: return n == kVinSize;
    case PayloadType::VehicleAnnouncement: return n == 32 || n == 33;
    case PayloadType::RoutingActivationRequest: return n == 7 || n == 11;
    case PayloadType::RoutingActivationResponse: return n == 9 || n == 13;
    case PayloadType::AliveCheckResponse: return n == 2;
    case PayloadType::EntityStatusResponse: return n == 3 || n == 7;
    case PayloadType::PowerModeResponse: return n == 1;
    case PayloadType::DiagnosticMessage:
    case PayloadType::DiagnosticAck:
    // Two addresses take 4 bytes, and at least one more must follow: user data in a message, the
    // code in an ACK or NACK.
    case PayloadType::DiagnosticNack: return n >= 5;
    }
    return std::nullopt;
}

// Versions 1 to 3 go with every type. The wildcard version is accepted only for types 0x0001 to
// 0x0003, the vehicle identification requests, where the sender may not yet know which version the
// entity speaks.
bool versionAccepted(std::uint8_t version, std::uint16_t type) {
    if (version >= 0x01 && version <= 0x03) return true;
    return version == kAnyVersion && type >= 0x0001 && type <= 0x0003;
}

}  // namespace

std::string genericNackName(std::uint8_t code) {
    switch (code) {
    case generic_nack::IncorrectPattern: return named("incorrect header pattern", code);
    case generic_nack::UnknownPayloadType: return named("unknown payload type", code);
    case generic_nack::MessageTooLarge: return named("message too large", code);
    case generic_nack::OutOfMemory: return named("out of memory", code);
    case generic_nack::InvalidPayloadLength: return named("invalid payload length", code);
    }
    return named("unknown generic NACK code", code);
}

std::string activationCodeName(std::uint8_t code) {
    switch (code) {
    case activation::UnknownSourceAddress: return named("unknown source address", code);
    case activation::AllSocketsActive: return named("all sockets registered and active", code);
    case activation::DifferentSourceAddress: return named("source address differs from the one on this socket", code);
    case activation::SourceAddressActiveElsewhere: return named("source address active on another socket", code);
    case activation::MissingAuthentication: return named("missing authentication", code);
    case activation::RejectedConfirmation: return named("confirmation rejected", code);
    case activation::UnsupportedType: return named("unsupported routing activation type", code);
    case activation::TlsRequired: return named("TLS connection required", code);
    case activation::Success: return named("routing activated", code);
    case activation::ConfirmationRequired: return named("confirmation required", code);
    }
    // Codes without a name are split by range: 0xE0 to 0xFE belong to the manufacturer, while 0xFF
    // and other unlisted values are reported as reserved.
    return named(code >= 0xE0 && code <= 0xFE ? "vehicle manufacturer's own code" : "reserved code", code);
}

std::string diagnosticNackName(std::uint8_t code) {
    switch (code) {
    case diag_nack::InvalidSourceAddress: return named("invalid source address", code);
    case diag_nack::UnknownTargetAddress: return named("unknown target address", code);
    case diag_nack::MessageTooLarge: return named("diagnostic message too large", code);
    case diag_nack::OutOfMemory: return named("out of memory", code);
    case diag_nack::TargetUnreachable: return named("target unreachable", code);
    case diag_nack::UnknownNetwork: return named("unknown network", code);
    case diag_nack::TransportProtocolError: return named("transport protocol error", code);
    }
    return named("reserved code", code);
}

std::string payloadTypeName(std::uint16_t type) {
    // Stays in place when no case matches, so an unknown type is still shown with its number.
    const char* name = "unknown payload type";
    switch (static_cast<PayloadType>(type)) {
    case PayloadType::GenericNack: name = "generic NACK"; break;
    case PayloadType::VehicleIdRequest: name = "vehicle identification request"; break;
    case PayloadType::VehicleIdRequestEid: name = "vehicle identification request with EID"; break;
    case PayloadType::VehicleIdRequestVin: name = "vehicle identification request with VIN"; break;
    case PayloadType::VehicleAnnouncement: name = "vehicle announcement"; break;
    case PayloadType::RoutingActivationRequest: name = "routing activation request"; break;
    case PayloadType::RoutingActivationResponse: name = "routing activation response"; break;
    case PayloadType::AliveCheckRequest: name = "alive check request"; break;
    case PayloadType::AliveCheckResponse: name = "alive check response"; break;
    case PayloadType::EntityStatusRequest: name = "entity status request"; break;
    case PayloadType::EntityStatusResponse: name = "entity status response"; break;
    case PayloadType::PowerModeRequest: name = "power mode request"; break;
    case PayloadType::PowerModeResponse: name = "power mode response"; break;
    case PayloadType::DiagnosticMessage: name = "diagnostic message"; break;
    case PayloadType::DiagnosticAck: name = "diagnostic message ACK"; break;
    case PayloadType::DiagnosticNack: name = "diagnostic message NACK"; break;
    }
    char buf[12];
    std::snprintf(buf, sizeof buf, " (0x%04X)", type);
    return name + std::string(buf);
}

// The second byte is the complement of the version, which lets a receiver recognise a header:
// version 0x02 is followed by 0xFD, and the two XOR to 0xFF, as StreamDecoder::next checks. The
// length counts the payload only, without the header.
std::array<std::uint8_t, kHeaderSize> encodeHeader(std::uint16_t type, std::uint32_t length, std::uint8_t version) {
    return {version,
            static_cast<std::uint8_t>(~version),
            static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> encode(PayloadType type, std::span<const std::uint8_t> payload, std::uint8_t version) {
    const auto h = encodeHeader(static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(payload.size()), version);
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> genericNack(std::uint8_t code) { return message(PayloadType::GenericNack, {code}); }
std::vector<std::uint8_t> vehicleIdRequest() { return message(PayloadType::VehicleIdRequest, {}); }
std::vector<std::uint8_t> vehicleIdRequestEid(const std::array<std::uint8_t, kEidSize>& eid) {
    // The braces pick the vector's iterator-pair constructor here, since iterators do not convert
    // to bytes.
    return message(PayloadType::VehicleIdRequestEid, {eid.begin(), eid.end()});
}
std::vector<std::uint8_t> vehicleIdRequestVin(const std::string& vin) {
    std::vector<std::uint8_t> p(vin.begin(), vin.end());
    // Forces the fixed field size: a shorter VIN is filled up with zero bytes, a longer one is
    // cut. Without it the payload would fail the length check on the receiving side.
    p.resize(kVinSize, 0x00);
    return message(PayloadType::VehicleIdRequestVin, p);
}

// The order of the appends fixes the offsets that parseVehicleAnnouncement reads: VIN at 0,
// logical address at 17, EID at 19, GID at 25, further action at 31 and, when present, the sync
// status at 32.
std::vector<std::uint8_t> vehicleAnnouncement(const VehicleAnnouncement& a) {
    std::vector<std::uint8_t> p(a.vin.begin(), a.vin.end());
    p.resize(kVinSize, 0x00);
    put16(p, a.logicalAddress);
    p.insert(p.end(), a.eid.begin(), a.eid.end());
    p.insert(p.end(), a.gid.begin(), a.gid.end());
    p.push_back(a.furtherAction);
    if (a.syncStatus) p.push_back(*a.syncStatus);
    return message(PayloadType::VehicleAnnouncement, p);
}

std::vector<std::uint8_t> routingActivationRequest(const RoutingActivationRequest& r) {
    std::vector<std::uint8_t> p;
    put16(p, r.sourceAddress);
    p.push_back(r.activationType);
    // Four reserved bytes, sent as zero. They bring the payload to 7 bytes, or to 11 with the OEM
    // field, and must come before that field, which is read at offset 7.
    put32(p, 0);
    if (r.oem) put32(p, *r.oem);
    return message(PayloadType::RoutingActivationRequest, p);
}

std::vector<std::uint8_t> routingActivationResponse(const RoutingActivationResponse& r) {
    std::vector<std::uint8_t> p;
    put16(p, r.testerAddress);
    put16(p, r.entityAddress);
    p.push_back(r.code);
    // Reserved bytes again, at offsets 5 to 8; the optional OEM field starts at 9, making 13 bytes
    // in total.
    put32(p, 0);
    if (r.oem) put32(p, *r.oem);
    return message(PayloadType::RoutingActivationResponse, p);
}

std::vector<std::uint8_t> aliveCheckRequest() { return message(PayloadType::AliveCheckRequest, {}); }
std::vector<std::uint8_t> aliveCheckResponse(std::uint16_t sourceAddress) {
    std::vector<std::uint8_t> p;
    put16(p, sourceAddress);
    return message(PayloadType::AliveCheckResponse, p);
}
std::vector<std::uint8_t> entityStatusRequest() { return message(PayloadType::EntityStatusRequest, {}); }
std::vector<std::uint8_t> entityStatusResponse(const EntityStatus& s) {
    std::vector<std::uint8_t> p{s.nodeType, s.maxSockets, s.openSockets};
    // Leaving the size out gives the 3-byte form, so the receiver learns from the length alone
    // whether it was given.
    if (s.maxDataSize) put32(p, *s.maxDataSize);
    return message(PayloadType::EntityStatusResponse, p);
}

namespace {
// Shared by the three diagnostic types, whose payloads differ only in the code byte between
// addresses and data. With no code and empty data n would be 4, which the decoder refuses, so a
// diagnostic message needs at least one data byte.
std::vector<std::uint8_t> addressed(PayloadType type, std::uint16_t source, std::uint16_t target,
                                    std::optional<std::uint8_t> code, std::span<const std::uint8_t> data) {
    // Written in place: a TransferData block is copied once, not twice.
    const std::size_t n = 4 + (code ? 1 : 0) + data.size();
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + n);
    const auto h = encodeHeader(static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(n));
    out.insert(out.end(), h.begin(), h.end());
    put16(out, source);
    put16(out, target);
    if (code) out.push_back(*code);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
}  // namespace

std::vector<std::uint8_t> diagnosticMessage(std::uint16_t source, std::uint16_t target,
                                            std::span<const std::uint8_t> data) {
    return addressed(PayloadType::DiagnosticMessage, source, target, std::nullopt, data);
}
// Source is the side that acknowledges, so it equals the target of the message being answered;
// DoipClient matches its waiting messages by that address. The previous bytes may be empty, as the
// code alone reaches the minimum length.
std::vector<std::uint8_t> diagnosticAck(std::uint16_t source, std::uint16_t target,
                                        std::span<const std::uint8_t> previous) {
    return addressed(PayloadType::DiagnosticAck, source, target, std::uint8_t{0x00}, previous);
}
std::vector<std::uint8_t> diagnosticNack(std::uint16_t source, std::uint16_t target, std::uint8_t code,
                                         std::span<const std::uint8_t> previous) {
    return addressed(PayloadType::DiagnosticNack, source, target, code, previous);
}

std::optional<VehicleAnnouncement> parseVehicleAnnouncement(std::span<const std::uint8_t> p) {
    if (p.size() != 32 && p.size() != 33) return std::nullopt;
    VehicleAnnouncement a;
    // Takes the 17 bytes as they are, so zero bytes that padded a short VIN stay in the string.
    a.vin.assign(p.begin(), p.begin() + kVinSize);
    a.logicalAddress = get16(p, 17);
    std::copy_n(p.begin() + 19, kEidSize, a.eid.begin());
    std::copy_n(p.begin() + 25, kEidSize, a.gid.begin());
    a.furtherAction = p[31];
    // Left unset for the 32-byte form, which keeps "not sent" apart from a status of zero.
    if (p.size() == 33) a.syncStatus = p[32];
    return a;
}

std::optional<RoutingActivationRequest> parseRoutingActivationRequest(std::span<const std::uint8_t> p) {
    if (p.size() != 7 && p.size() != 11) return std::nullopt;
    // The reserved bytes at offsets 3 to 6 are passed over without a check.
    RoutingActivationRequest r{get16(p, 0), p[2], std::nullopt};
    if (p.size() == 11) r.oem = get32(p, 7);
    return r;
}

std::optional<RoutingActivationResponse> parseRoutingActivationResponse(std::span<const std::uint8_t> p) {
    if (p.size() != 9 && p.size() != 13) return std::nullopt;
    RoutingActivationResponse r{get16(p, 0), get16(p, 2), p[4], std::nullopt};
    if (p.size() == 13) r.oem = get32(p, 9);
    return r;
}

std::optional<EntityStatus> parseEntityStatus(std::span<const std::uint8_t> p) {
    if (p.size() != 3 && p.size() != 7) return std::nullopt;
    EntityStatus s{p[0], p[1], p[2], std::nullopt};
    if (p.size() == 7) s.maxDataSize = get32(p, 3);
    return s;
}

// The type must be passed along because the payload does not tell whether byte 4 is a code or
// already data. Five bytes give one data byte for a message, but a code and empty data for an ACK
// or NACK.
std::optional<Diagnostic> parseDiagnostic(std::uint16_t type, std::span<const std::uint8_t> p) {
    const auto t = static_cast<PayloadType>(type);
    const bool ack = t == PayloadType::DiagnosticAck || t == PayloadType::DiagnosticNack;
    if ((!ack && t != PayloadType::DiagnosticMessage) || p.size() < 5) return std::nullopt;
    Diagnostic d;
    d.source = get16(p, 0);
    d.target = get16(p, 2);
    std::size_t at = 4;
    // Moves the data start from 4 to 5; for a plain message the code keeps its default.
    if (ack) d.code = p[at++];
    d.data.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    return d;
}

std::optional<std::uint16_t> parseAliveCheckResponse(std::span<const std::uint8_t> p) {
    if (p.size() != 2) return std::nullopt;
    return get16(p, 0);
}

// Two digits per byte with single spaces between them: 0x02 0x10 becomes "02 10", and no bytes
// give an empty string.
std::string hexText(std::span<const std::uint8_t> bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

// Only stores bytes; the caller then calls next until it returns NeedMore, since one feed may
// complete several messages. After a fatal error the input is ignored.
void StreamDecoder::feed(const std::uint8_t* data, std::size_t size) {
    if (failed_ || !size) return;
    // The rest of a refused message is thrown away before it reaches the buffer. With 70 bytes
    // still to skip and 100 arriving, only the last 30 are kept, and they begin with the next
    // header.
    if (skip_) {
        const std::size_t n = std::min(skip_, size);
        skip_ -= n;
        data += n;
        size -= n;
    }
    // Drop what was consumed before growing, so a long transfer does not keep every message.
    if (start_ && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > (1u << 16) && start_ * 2 > buffer_.size()) {
        // Runs only when more than half of the buffer is consumed, so fewer bytes are moved than
        // dropped: with start_ at 70000 of 100000, 30000 move to the front. Erasing after each
        // message would shift the tail every time.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

// Takes at most one message from the buffer. The output message is written only for
// Result::Message and nackCode only for Result::Error; NeedMore consumes nothing, so the header is
// simply read again on the next call.
StreamDecoder::Result StreamDecoder::next(Message& out, std::uint8_t& nackCode) {
    // A fatal error is final for this decoder: later calls report an incorrect pattern, even when
    // the first failure was an invalid length.
    if (failed_) {
        nackCode = generic_nack::IncorrectPattern;
        return Result::Error;
    }
    if (buffered() < kHeaderSize) return Result::NeedMore;
    const std::span<const std::uint8_t> h(buffer_.data() + start_, kHeaderSize);
    const std::uint8_t version = h[0];
    const std::uint16_t type = get16(h, 2);
    const std::uint32_t length = get32(h, 4);
    // For errors after which the position of the next header cannot be relied on. The buffer is
    // dropped and the stream is given up.
    auto fail = [&](std::uint8_t code) {
        nackCode = code;
        failed_ = true;
        buffer_.clear();
        start_ = 0;
        return Result::Error;
    };
    // For messages that are refused although their length can still be used to find the next
    // header. With a length of 100 and 30 payload bytes buffered, those 30 are consumed and skip_
    // becomes 70 for feed to discard. Decoding may go on after this error. skip_ is nonzero only
    // once the buffer is used up.
    auto skip = [&](std::uint8_t code) {
        nackCode = code;
        start_ += kHeaderSize;
        // Must follow the step over the header, because buffered() then counts payload bytes and
        // whatever comes behind them.
        const std::size_t have = std::min<std::size_t>(buffered(), length);
        start_ += have;
        skip_ = length - have;
        return Result::Error;
    };
    if (static_cast<std::uint8_t>(version ^ h[1]) != 0xFF || !versionAccepted(version, type))
        return fail(generic_nack::IncorrectPattern);
    // The order of the checks decides the outcome: a known type whose length is both wrong and
    // above the limit is skipped as too large, while a wrong length within the limit ends the
    // stream.
    const std::optional<bool> fits = lengthFits(type, length);
    if (!fits) return skip(generic_nack::UnknownPayloadType);
    if (length > maxPayload_) return skip(generic_nack::MessageTooLarge);
    if (!*fits) return fail(generic_nack::InvalidPayloadLength);
    // Reached only when length is within maxPayload_, so a header announcing a huge payload cannot
    // make the buffer wait and grow for it.
    if (buffered() < kHeaderSize + length) return Result::NeedMore;
    out.version = version;
    out.type = type;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kHeaderSize);
    out.payload.assign(first, first + length);
    start_ += kHeaderSize + length;
    return Result::Message;
}

// A datagram must hold exactly one whole message, as nothing can follow later to complete it. A
// fresh decoder is used each time, so an error in one datagram does not affect the next.
StreamDecoder::Result decodeDatagram(std::span<const std::uint8_t> datagram, Message& out, std::uint8_t& nackCode,
                                     std::size_t maxPayload) {
    StreamDecoder d(maxPayload);
    d.feed(datagram.data(), datagram.size());
    const auto r = d.next(out, nackCode);
    if (r == StreamDecoder::Result::NeedMore) {
        // Fewer bytes than a header count as a bad pattern; a complete header with a cut payload
        // counts as a wrong length.
        nackCode = datagram.size() < kHeaderSize ? generic_nack::IncorrectPattern : generic_nack::InvalidPayloadLength;
        return StreamDecoder::Result::Error;
    }
    // Bytes behind the message make the datagram invalid too. The output has been filled by then,
    // so callers must go by the result and not by its contents.
    if (r == StreamDecoder::Result::Message && d.buffered() != 0) {
        nackCode = generic_nack::InvalidPayloadLength;
        return StreamDecoder::Result::Error;
    }
    return r;
}

}  // namespace brisa::vehicle::doip
