#pragma once
// What the engine needs from the vehicle interface, behind one seam so tests
// can script the ECU without a PassThru library.
//
// Error contract: send and read say how they ended instead of throwing (a
// read its ReadStatus, with the interface's words for a link error; a message
// too long for the buffer is TooLong, and the engine fails its service).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "models/Models.h"

namespace brisa::vehicle {
class PassThruChannel;
class SeedKeyLibrary;
}

namespace UDSClientAccess {

enum class Addressing {
    Physical,    // to the one ECU of the job
    Functional,  // to every ECU that listens on the functional address
};

// How a read ended.
enum class ReadStatus {
    Ok,         // one message is in the buffer
    Timeout,    // nothing came in time: the ECU's silence
    Aborted,    // the abort flag is set
    TooLong,    // a message came that does not fit the buffer
    LinkError,  // the interface failed; error says how
};

struct ReadResult {
    ReadStatus status = ReadStatus::Timeout;
    std::size_t length = 0;  // Ok: the message's bytes at the start of the buffer
    std::string error;       // LinkError: the interface's own words

    bool ok() const { return status == ReadStatus::Ok; }
};

struct SendResult {
    bool sent = false;
    std::string error;  // not sent: the interface's own words, when it has them

    explicit operator bool() const { return sent; }
};

// How a download goes over a link. The CAN programming sequence pauses
// between blocks and sizes them by ISO 15765; an acknowledging transport
// (DoIP) paces itself and takes as large a block as the ECU grants.
struct LinkPacing {
    // After each acknowledged Transfer Data block but the last.
    std::chrono::milliseconds betweenBlocks{0};
    // True: the Request Download answer's block length has as many bytes as
    // its lengthFormatIdentifier says and is cut to maxMessageSize(). False:
    // it is the two bytes after the identifier, and a block longer than
    // blockLimit is refused before anything is sent.
    bool grantedBlocks = false;
    std::size_t blockLimit = 0;
};

// The CAN sequence's: 3 ms between blocks, blocks as long as ISO 15765's
// largest message (service id included).
inline constexpr LinkPacing kCanPacing{
    .betweenBlocks = std::chrono::milliseconds(3), .grantedBlocks = false, .blockLimit = 4095};
inline constexpr LinkPacing kAcknowledgedPacing{
    .betweenBlocks = std::chrono::milliseconds(0), .grantedBlocks = true, .blockLimit = 0};

class VehicleLink {
public:
    virtual ~VehicleLink() = default;
    // Not sent when the interface did not take it (or the link is aborted).
    virtual SendResult send(std::span<const std::uint8_t> bytes, Addressing to) = 0;
    // One message within timeoutMs into buffer.
    virtual ReadResult read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) = 0;
    // The largest message the link carries either way, service id included.
    virtual std::size_t maxMessageSize() const = 0;
    // How Transfer Data blocks are sized and paced on this link.
    virtual LinkPacing pacing() const = 0;
    // Closes the interface at the end of a job (also stops the keep-alive, clears the abort flag).
    virtual DeviceStatus disconnect() = 0;
    virtual void startKeepAlive() = 0;
    // Every later send and read fails at once until disconnect() or recover().
    virtual void abort() = 0;
    // The red line under "NO RESPONSE" or a send that failed: why the last
    // send or read since the last request failed, in the interface's words.
    // Empty when the link shows its failures its own way, when nothing
    // arrived in time, or after an abort.
    virtual std::string failureReason() const { return {}; }
    // Before the fail procedure: the abort flag cleared, and a connection the
    // peer closed opened again once (bounded by the link's own timeouts).
    // False when the link is still unusable; the fail procedure then fails at
    // its first service as it would have.
    virtual bool recover() = 0;
};

// What one key computation gave.
struct KeyResult {
    bool computed = false;    // false: no key function is resolved, nothing was called
    std::int32_t status = 0;  // GenerateKeyEx's own status: anything but 0 means there is no key
};

// The seed-key library: loaded by path, then asked for keys.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    // True when this load gave a key function.
    virtual bool loadSecurityLibrary(const std::string& path) = 0;
    // Why the last load gave no key function, when the provider knows it.
    virtual std::string securityLibraryProblem() { return {}; }
    // Not computed (and no call) when no key function is resolved.
    virtual KeyResult computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                                 std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) = 0;
};

// A PassThru channel as the engine's link (the vehicle library knows nothing of the engine).
class PassThruLink final : public VehicleLink {
public:
    explicit PassThruLink(brisa::vehicle::PassThruChannel& channel) : channel_(channel) {}
    SendResult send(std::span<const std::uint8_t> bytes, Addressing to) override;
    ReadResult read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) override;
    // The connected bus's own limit (4095 on classic CAN).
    std::size_t maxMessageSize() const override;
    LinkPacing pacing() const override;
    DeviceStatus disconnect() override;
    void startKeepAlive() override;
    void abort() override;
    std::string failureReason() const override;
    bool recover() override;
    brisa::vehicle::PassThruChannel& channel() const { return channel_; }

private:
    brisa::vehicle::PassThruChannel& channel_;
};

// A seed-key library binding as the engine's key provider.
class SeedKeyProvider final : public KeyProvider {
public:
    explicit SeedKeyProvider(brisa::vehicle::SeedKeyLibrary& library) : library_(library) {}
    bool loadSecurityLibrary(const std::string& path) override;
    std::string securityLibraryProblem() override;
    KeyResult computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel,
                         std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) override;

private:
    brisa::vehicle::SeedKeyLibrary& library_;
};

}  // namespace UDSClientAccess
