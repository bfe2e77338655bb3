#pragma once
// What every service handler shares: reading the service element, building
// the request frame, the exchange with its pending loop, and the failure lines.
// Each handler states only what its service does differently.
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/UDSNavigator.h"

namespace UDSClientAccess::framing {

// A malformed service element, or a position outside a buffer: ends the
// procedure with the "Error: " box.
struct ServiceFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --- element values ----------------------------------------------------------

std::string_view trim(std::string_view text);
// Hexadecimal text (optional 0x) of at most `max`.
std::uint32_t parseHex(std::string_view text, std::uint32_t max, std::string_view what);
// "true"/"false", any case.
bool parseBool(std::string_view text, std::string_view what);
std::int32_t parseDecimal(std::string_view text, std::string_view what);

// First element of that name below scope (document order), or null.
pugi::xml_node firstNamed(pugi::xml_node scope, const char* name);
inline std::string_view textOf(pugi::xml_node node) { return node.text().get(); }

// The element value or the fallback when the element is absent.
std::uint8_t hexByteOr(pugi::xml_node node, std::uint8_t fallback, std::string_view what);
std::uint16_t hex16Or(pugi::xml_node node, std::uint16_t fallback, std::string_view what);
bool boolOr(pugi::xml_node node, bool fallback, std::string_view what);
// Missing element: ServiceFormatError.
pugi::xml_node required(pugi::xml_node parent, const char* path);
bool requiredBool(pugi::xml_node parent, const char* path);
std::int32_t requiredDecimal(pugi::xml_node parent, const char* path);

// An OptionalBytes element counts only when its Used child is exactly "true".
bool optionalBytesUsed(pugi::xml_node optionalBytes);

// --- the request frame -------------------------------------------------------

class Frame {
public:
    explicit Frame(std::size_t capacity) : bytes_(capacity, 0) {}

    void write(std::size_t index, std::uint8_t value);
    void lengthen(std::size_t by = 1);
    void append(std::uint8_t value) {
        write(length_, value);
        lengthen();
    }
    // The n low-order bytes of value, most significant first; bytes beyond
    // the fourth are zero, n <= 0 adds nothing.
    void appendField(std::uint32_t value, std::int32_t n);
    // Each Byte's Value at its Index, one more byte of length per Byte.
    // Returns the number of bytes applied.
    std::size_t applyOptional(pugi::xml_node optionalBytes);

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t length() const { return length_; }
    void setLength(std::size_t length);
    std::size_t capacity() const { return bytes_.size(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t length_ = 0;
};

// --- the exchange ------------------------------------------------------------

enum class Suppress {
    NotApplied,    // the service does not act on SuppressPositiveResponse
    Return,        // suppressed: success without a record
    ReturnTraced,  // suppressed: "RX" record of whatever was read, then success
};

// The CAN sequence's 10 ms pauses, after sending and before each read.
enum class Pauses : bool { No, Yes };
// Whether send() makes the "TX" record, or the handler makes it later (once an answer is usable).
enum class TxRecord : bool { Later, AtOnce };
// Whether each response-pending answer gets an "RX" record.
enum class PendingRecords : bool { No, Yes };
// 100 ms before a failure line.
enum class FailurePause : bool { No, Yes };

struct AnswerRules {
    std::uint16_t firstWaitMs = 50;
    Pauses pauses = Pauses::Yes;
    PendingRecords pendingRecords = PendingRecords::Yes;
    FailurePause failurePause = FailurePause::Yes;  // before a negative or "NO RESPONSE" line
    Suppress suppress = Suppress::Return;
};

inline constexpr std::uint16_t kPendingWait = 5000;
// How long a service waits out response-pending answers in all, unless its
// element sets ResponsePendingTimeout (ms): an ECU that answers 78 for ever
// must not hold the job for ever.
inline constexpr std::int64_t kPendingLimitMs = 120000;

class ServiceCall {
public:
    ServiceCall(UDSNavigator& nav, const pugi::xml_document& service, std::uint8_t sid,
                std::size_t requestCapacity = 100, std::size_t responseCapacity = 100);

    UDSNavigator& nav;
    const std::uint8_t sid;
    Frame frame;

    // First element of that name anywhere in the service, or null.
    pugi::xml_node find(const char* name) const { return firstNamed(service_, name); }

    // The start line (Service_Process_Name, plain).
    void announce();
    // A required element is missing: start line again, nothing sent.
    UDSResponse repeatedStart();
    void line(const std::string& text, std::uint8_t status) { nav.raiseLine(text, status); }

    // Sends the frame; optional 10 ms pause; "TX" record (unless Later) when
    // the interface took the frame.
    bool send(Pauses pauses, TxRecord txRecord = TxRecord::AtOnce);
    // Clears answer bytes 0 and 1, optional 10 ms pause, reads. An answer of
    // another request (a late one of an earlier service) is traced, named in
    // an information line and skipped; the read goes on within timeoutMs. An
    // answer longer than the buffer throws ServiceFormatError (the error box);
    // a link error's text is kept for the job's outcome.
    bool read(std::uint16_t timeoutMs, Pauses pauses);
    // While the answer is 7F sid 78: "RX" record when asked, read again with
    // 5000 ms, within the service's pending limit in all. Returns whether any
    // pending answer came; past the limit the pending answer stays in the
    // buffer and failNegative() names the wait.
    bool waitOutPending(Pauses pauses, PendingRecords records);
    // Read, pending loop, negative answer, suppressed answer, no answer, in
    // that order. nullopt: a usable answer is in the buffer (not yet traced).
    std::optional<UDSResponse> awaitAnswer(const AnswerRules& rules, bool suppressed = false);

    bool isNegative() const;
    bool isSilent() const { return !answered || answerLength == 0; }
    // Red negative-response line, "RX" record, negative.
    UDSResponse failNegative(FailurePause pause);
    // Red "NO RESPONSE", the link's reason when it has one, "RX" record, negative.
    UDSResponse failNoResponse(FailurePause pause);
    // The link's reason for a failed send or read as a red line, when it has one.
    void reportLinkFailure();
    // Red line, "RX" record, negative.
    UDSResponse fail(const std::string& text, FailurePause pause);

    // "TX" record of the frame, when the last send handed it to the interface.
    void traceTx();
    void traceRx() { traceRx(answer.data(), answerLength); }
    void traceRx(const std::uint8_t* bytes, std::size_t length);
    void marker(const char* tag) { nav.raiseTrace(tag, 0); }

    // The Response OptionalBytes check against the answer buffer (true when unused).
    bool answerHolds(pugi::xml_node optionalBytes) const;
    // ServiceGapTimeout, when present and above 0.
    void serviceGap();

    std::vector<std::uint8_t> answer;
    std::size_t answerLength = 0;
    bool answered = false;

private:
    bool isForeign() const;

    const pugi::xml_document& service_;
    std::string processName_;
    std::int64_t pendingLimit_ = kPendingLimitMs;
    bool pendingExpired_ = false;
    bool pendingTraced_ = false;
    bool frameSent_ = false;  // the last send() handed the frame to the interface
};

}  // namespace UDSClientAccess::framing
