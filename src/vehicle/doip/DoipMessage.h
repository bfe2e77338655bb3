#pragma once
// DoIP (ISO 13400-2) messages: the generic header, the payloads the tester
// and the simulated entity exchange, their encoders and parsers, and a stream
// decoder that cuts whole messages out of TCP bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisa::vehicle::doip {

inline constexpr std::uint8_t kProtocolVersion = 0x02;
// Version a vehicle identification request may carry when the tester does not know the entity's.
inline constexpr std::uint8_t kAnyVersion = 0xFF;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint16_t kPort = 13400;
inline constexpr std::uint16_t kTlsPort = 3496;
inline constexpr std::size_t kVinSize = 17;
inline constexpr std::size_t kEidSize = 6;
// Largest payload taken by default: a 64 KiB UDS message with its addresses, and room to spare.
inline constexpr std::size_t kDefaultMaxPayload = 1u << 20;
// Largest UDS message a diagnostic message carries within that payload (its two addresses left out).
inline constexpr std::size_t kMaxUdsMessage = kDefaultMaxPayload - 4;

enum class PayloadType : std::uint16_t {
    GenericNack = 0x0000,
    VehicleIdRequest = 0x0001,
    VehicleIdRequestEid = 0x0002,
    VehicleIdRequestVin = 0x0003,
    VehicleAnnouncement = 0x0004,
    RoutingActivationRequest = 0x0005,
    RoutingActivationResponse = 0x0006,
    AliveCheckRequest = 0x0007,
    AliveCheckResponse = 0x0008,
    EntityStatusRequest = 0x4001,
    EntityStatusResponse = 0x4002,
    PowerModeRequest = 0x4003,
    PowerModeResponse = 0x4004,
    DiagnosticMessage = 0x8001,
    DiagnosticAck = 0x8002,
    DiagnosticNack = 0x8003,
};

namespace generic_nack {
inline constexpr std::uint8_t IncorrectPattern = 0x00, UnknownPayloadType = 0x01, MessageTooLarge = 0x02,
                              OutOfMemory = 0x03, InvalidPayloadLength = 0x04;
}
namespace activation {
inline constexpr std::uint8_t UnknownSourceAddress = 0x00, AllSocketsActive = 0x01, DifferentSourceAddress = 0x02,
                              SourceAddressActiveElsewhere = 0x03, MissingAuthentication = 0x04,
                              RejectedConfirmation = 0x05, UnsupportedType = 0x06, TlsRequired = 0x07,
                              Success = 0x10, ConfirmationRequired = 0x11;
// Activation types.
inline constexpr std::uint8_t Default = 0x00, WwhObd = 0x01, CentralSecurity = 0xE0;
}  // namespace activation
namespace diag_nack {
inline constexpr std::uint8_t InvalidSourceAddress = 0x02, UnknownTargetAddress = 0x03, MessageTooLarge = 0x04,
                              OutOfMemory = 0x05, TargetUnreachable = 0x06, UnknownNetwork = 0x07,
                              TransportProtocolError = 0x08;
}

// Texts for result lines: the meaning and the code, "unknown target address (0x03)".
std::string genericNackName(std::uint8_t code);
std::string activationCodeName(std::uint8_t code);
std::string diagnosticNackName(std::uint8_t code);
std::string payloadTypeName(std::uint16_t type);

struct Message {
    std::uint8_t version = kProtocolVersion;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> payload;
};

// Header and payload in one buffer.
std::vector<std::uint8_t> encode(PayloadType type, std::span<const std::uint8_t> payload,
                                 std::uint8_t version = kProtocolVersion);
std::array<std::uint8_t, kHeaderSize> encodeHeader(std::uint16_t type, std::uint32_t length,
                                                   std::uint8_t version = kProtocolVersion);

struct VehicleAnnouncement {
    std::string vin;  // 17 characters
    std::uint16_t logicalAddress = 0;
    std::array<std::uint8_t, kEidSize> eid{};
    std::array<std::uint8_t, kEidSize> gid{};
    std::uint8_t furtherAction = 0x00;
    std::optional<std::uint8_t> syncStatus;
};
struct RoutingActivationRequest {
    std::uint16_t sourceAddress = 0;
    std::uint8_t activationType = activation::Default;
    std::optional<std::uint32_t> oem;
};
struct RoutingActivationResponse {
    std::uint16_t testerAddress = 0;
    std::uint16_t entityAddress = 0;
    std::uint8_t code = 0;
    std::optional<std::uint32_t> oem;
};
struct EntityStatus {
    std::uint8_t nodeType = 0x01;  // 0x00 gateway, 0x01 node
    std::uint8_t maxSockets = 1, openSockets = 0;
    std::optional<std::uint32_t> maxDataSize;
};
// A diagnostic message (0x8001) or its acknowledgement (0x8002/0x8003: data
// is the start of the acknowledged message, code the ack or NACK code).
struct Diagnostic {
    std::uint16_t source = 0, target = 0;
    std::uint8_t code = 0;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> genericNack(std::uint8_t code);
std::vector<std::uint8_t> vehicleIdRequest();
std::vector<std::uint8_t> vehicleIdRequestEid(const std::array<std::uint8_t, kEidSize>& eid);
std::vector<std::uint8_t> vehicleIdRequestVin(const std::string& vin);
std::vector<std::uint8_t> vehicleAnnouncement(const VehicleAnnouncement& a);
std::vector<std::uint8_t> routingActivationRequest(const RoutingActivationRequest& r);
std::vector<std::uint8_t> routingActivationResponse(const RoutingActivationResponse& r);
std::vector<std::uint8_t> aliveCheckRequest();
std::vector<std::uint8_t> aliveCheckResponse(std::uint16_t sourceAddress);
std::vector<std::uint8_t> entityStatusRequest();
std::vector<std::uint8_t> entityStatusResponse(const EntityStatus& s);
std::vector<std::uint8_t> diagnosticMessage(std::uint16_t source, std::uint16_t target,
                                            std::span<const std::uint8_t> data);
std::vector<std::uint8_t> diagnosticAck(std::uint16_t source, std::uint16_t target,
                                        std::span<const std::uint8_t> previous = {});
std::vector<std::uint8_t> diagnosticNack(std::uint16_t source, std::uint16_t target, std::uint8_t code,
                                         std::span<const std::uint8_t> previous = {});

// Payload parsers; nullopt when the payload does not have the type's layout.
std::optional<VehicleAnnouncement> parseVehicleAnnouncement(std::span<const std::uint8_t> payload);
std::optional<RoutingActivationRequest> parseRoutingActivationRequest(std::span<const std::uint8_t> payload);
std::optional<RoutingActivationResponse> parseRoutingActivationResponse(std::span<const std::uint8_t> payload);
std::optional<EntityStatus> parseEntityStatus(std::span<const std::uint8_t> payload);
// A diagnostic message (code 0) or an acknowledgement of one, by type.
std::optional<Diagnostic> parseDiagnostic(std::uint16_t type, std::span<const std::uint8_t> payload);
std::optional<std::uint16_t> parseAliveCheckResponse(std::span<const std::uint8_t> payload);

// Hex text "00 1A 2B ..." of an EID or GID.
std::string hexText(std::span<const std::uint8_t> bytes);

// Cuts whole messages out of a byte stream. A header that breaks the rules
// gives the generic NACK code to answer with; IncorrectPattern and
// InvalidPayloadLength are fatal (the connection is to be closed, the decoder
// gives nothing more), UnknownPayloadType and MessageTooLarge skip the payload.
class StreamDecoder {
public:
    explicit StreamDecoder(std::size_t maxPayload = kDefaultMaxPayload) : maxPayload_(maxPayload) {}
    void feed(const std::uint8_t* data, std::size_t size);
    enum class Result { Message, NeedMore, Error };
    // On Error, nackCode holds the generic NACK code.
    Result next(Message& out, std::uint8_t& nackCode);
    bool failed() const { return failed_; }
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::size_t maxPayload_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t skip_ = 0;  // payload bytes still to drop after a skipped message
    bool failed_ = false;
};

// One message in one datagram; trailing bytes are an invalid length.
StreamDecoder::Result decodeDatagram(std::span<const std::uint8_t> datagram, Message& out, std::uint8_t& nackCode,
                                     std::size_t maxPayload = kDefaultMaxPayload);

}  // namespace brisa::vehicle::doip
