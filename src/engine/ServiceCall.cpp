#include "engine/ServiceCall.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "engine/UDSErrors.h"
#include "engine/VehicleLink.h"

namespace UDSClientAccess::framing {
namespace {

std::string quoted(std::string_view what, std::string_view text) {
    return std::string(what) + " \"" + std::string(text) + "\"";
}

// Returns -1 for a character that is no digit, so that parseHex can tell it from a valid 0.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds ASCII letters only, independent of the locale. The size test also keeps b[i] in range.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Applies two limits with separate messages: 0 to 255 first, then the buffer. With 100 bytes, 99
// is accepted, 100 fails the second test and 256 the first.
std::size_t parseIndex(pugi::xml_node byte, std::size_t capacity) {
    pugi::xml_node index = byte.child("Index");
    if (!index) throw ServiceFormatError("OptionalBytes Byte without Index");
    const std::int32_t value = parseDecimal(textOf(index), "Index");
    if (value < 0 || value > 255) throw ServiceFormatError(quoted("Index", textOf(index)) + " is not a byte position");
    if (static_cast<std::size_t>(value) >= capacity)
        throw ServiceFormatError("Index " + std::to_string(value) + " is outside the " + std::to_string(capacity) +
                                 "-byte buffer");
    return static_cast<std::size_t>(value);
}

// The request identifiers of the diagnostic services: an answer naming one of
// them (7F sid NRC, or sid + 40) is an answer to that service's request.
bool isRequestSid(std::uint8_t sid) {
    switch (sid) {
    case 0x10: case 0x11: case 0x14: case 0x19: case 0x22: case 0x23: case 0x24: case 0x27: case 0x28:
    case 0x29: case 0x2A: case 0x2C: case 0x2E: case 0x2F: case 0x31: case 0x34: case 0x35: case 0x36:
    case 0x37: case 0x38: case 0x3D: case 0x3E: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
        return true;
    default: return false;
    }
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    char b[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        text += b;
    }
    return text;
}

std::string seconds(std::int64_t ms) {
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
    else
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// Value is hexadecimal while Index is decimal: the text 10 means 16 here but position ten there.
std::uint8_t parseValue(pugi::xml_node byte) {
    pugi::xml_node value = byte.child("Value");
    if (!value) throw ServiceFormatError("OptionalBytes Byte without Value");
    return static_cast<std::uint8_t>(parseHex(textOf(value), 0xFF, "Value"));
}

}  // namespace

// --- element values ----------------------------------------------------------

std::string_view trim(std::string_view text) {
    const char* space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    // Blank text gives an empty view, which the number and boolean parsers then reject. Otherwise
    // the result points into the caller's text and must not outlive it.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::uint32_t parseHex(std::string_view text, std::uint32_t max, std::string_view what) {
    std::string_view t = trim(text);
    // The prefix goes only when something follows it; a bare 0x keeps its x and fails as not
    // hexadecimal.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    if (t.empty()) throw ServiceFormatError(quoted(what, text) + " is not hexadecimal");
    std::uint64_t value = 0;
    for (char c : t) {
        const int d = hexDigit(c);
        if (d < 0) throw ServiceFormatError(quoted(what, text) + " is not hexadecimal");
        value = value * 16 + static_cast<std::uint64_t>(d);
        // Checked after each digit, so value never passes max before the next multiplication and
        // long input cannot overflow 64 bits. With max FF, the text 1FF runs 1, 31, 511 and
        // throws.
        if (value > max) throw ServiceFormatError(quoted(what, text) + " is too large");
    }
    return static_cast<std::uint32_t>(value);
}

bool parseBool(std::string_view text, std::string_view what) {
    const std::string_view t = trim(text);
    if (equalsNoCase(t, "true")) return true;
    if (equalsNoCase(t, "false")) return false;
    throw ServiceFormatError(quoted(what, text) + " is not true or false");
}

std::int32_t parseDecimal(std::string_view text, std::string_view what) {
    std::string_view t = trim(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) throw ServiceFormatError(quoted(what, text) + " is not a number");
    std::int64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') throw ServiceFormatError(quoted(what, text) + " is not a number");
        value = value * 10 + (c - '0');
        // Lets the magnitude reach 2147483648, one past the largest int32, because -2147483648 is
        // valid. The test after the sign is applied rejects the positive form.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            throw ServiceFormatError(quoted(what, text) + " is too large");
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        throw ServiceFormatError(quoted(what, text) + " is too large");
    return static_cast<std::int32_t>(value);
}

// Searches depth first, so a nested element is found before a later one nearer the top. The type
// test passes over other nodes that carry names, such as processing instructions.
pugi::xml_node firstNamed(pugi::xml_node scope, const char* name) {
    const std::string_view wanted(name);
    return scope.find_node([&](pugi::xml_node n) { return n.type() == pugi::node_element && wanted == n.name(); });
}

// The fallback covers an absent element only; one that is present but empty or malformed still
// throws.
std::uint8_t hexByteOr(pugi::xml_node node, std::uint8_t fallback, std::string_view what) {
    return node ? static_cast<std::uint8_t>(parseHex(textOf(node), 0xFF, what)) : fallback;
}

std::uint16_t hex16Or(pugi::xml_node node, std::uint16_t fallback, std::string_view what) {
    return node ? static_cast<std::uint16_t>(parseHex(textOf(node), 0xFFFF, what)) : fallback;
}

bool boolOr(pugi::xml_node node, bool fallback, std::string_view what) {
    return node ? parseBool(textOf(node), what) : fallback;
}

// Accepts a null parent, reported as "service" in the message. The path may have several steps,
// such as Size/Lenght.
pugi::xml_node required(pugi::xml_node parent, const char* path) {
    pugi::xml_node node = parent ? parent.first_element_by_path(path) : pugi::xml_node();
    if (!node) throw ServiceFormatError(std::string(parent ? parent.name() : "service") + "/" + path + " is missing");
    return node;
}

bool requiredBool(pugi::xml_node parent, const char* path) { return parseBool(textOf(required(parent, path)), path); }

std::int32_t requiredDecimal(pugi::xml_node parent, const char* path) {
    return parseDecimal(textOf(required(parent, path)), path);
}

// The text is compared untrimmed and case-sensitively, unlike parseBool: TRUE or a padded true
// leaves the bytes unused, without an error.
bool optionalBytesUsed(pugi::xml_node optionalBytes) {
    return optionalBytes && textOf(optionalBytes.child("Used")) == "true";
}

// --- the request frame -------------------------------------------------------

void Frame::write(std::size_t index, std::uint8_t value) {
    // The limit is the capacity, not the current length: a write may land beyond the length, and
    // does not move it.
    if (index >= bytes_.size())
        throw ServiceFormatError("byte position " + std::to_string(index) + " is outside the " +
                                 std::to_string(bytes_.size()) + "-byte request buffer");
    bytes_[index] = value;
}

void Frame::lengthen(std::size_t by) { setLength(length_ + by); }

// Moves the count only; bytes past a shortened length keep their values. The test comes first, so
// a rejected length leaves the old one in place.
void Frame::setLength(std::size_t length) {
    if (length > bytes_.size())
        throw ServiceFormatError("request of " + std::to_string(length) + " bytes does not fit the " +
                                 std::to_string(bytes_.size()) + "-byte request buffer");
    length_ = length;
}

void Frame::appendField(std::uint32_t value, std::int32_t n) {
    // Value 0x00012345 with n = 3 appends 01 23 45, and with n = 5 appends 00 00 01 23 45. The i <
    // 4 test is needed because shifting a 32-bit value by 32 or more is undefined.
    for (std::int32_t i = n - 1; i >= 0; --i) append(i < 4 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

std::size_t Frame::applyOptional(pugi::xml_node optionalBytes) {
    if (!optionalBytesUsed(optionalBytes)) return 0;
    std::size_t applied = 0;
    for (pugi::xml_node byte : optionalBytes.children("Byte")) {
        const std::size_t index = parseIndex(byte, bytes_.size());
        write(index, parseValue(byte));
        // Grows by one wherever Index points, so new bytes should continue from the current end: a
        // 4-byte frame with Index 4 and 5 becomes 6 bytes, in whichever order they are listed.
        lengthen();
        ++applied;
    }
    return applied;
}

// --- the exchange ------------------------------------------------------------

ServiceCall::ServiceCall(UDSNavigator& navigator, const pugi::xml_document& service, std::uint8_t serviceId,
                         std::size_t requestCapacity, std::size_t responseCapacity)
    : nav(navigator), sid(serviceId), frame(requestCapacity), answer(responseCapacity, 0), service_(service) {
    nav.runningService_.service = sid;
    frame.append(sid);
    if (pugi::xml_node name = find("Service_Process_Name"); name && !trim(textOf(name)).empty()) {
        processName_ = textOf(name);
    } else {
        // An empty line would read as the end-of-job signal; name the service instead.
        char text[16];
        std::snprintf(text, sizeof text, "Service %02XH", sid);
        processName_ = text;
    }
    // Read before anything is sent, so a bad value never shows only when an ECU answers pending.
    if (pugi::xml_node limit = find("ResponsePendingTimeout")) {
        const std::int32_t ms = parseDecimal(textOf(limit), "ResponsePendingTimeout");
        if (ms <= 0)
            throw ServiceFormatError(quoted("ResponsePendingTimeout", textOf(limit)) +
                                     " is not a positive number of milliseconds");
        pendingLimit_ = ms;
    }
}

void ServiceCall::announce() { line(processName_, LINE_PLAIN); }

UDSResponse ServiceCall::repeatedStart() {
    announce();
    return UDS_NEGATIVE_RESPONSE;
}

bool ServiceCall::send(Pauses pauses, TxRecord txRecord) {
    if (frame.length()) nav.job.requested.set(frame[0]);
    ServiceFailure& note = nav.runningService_;
    note.request.assign(frame.data(), frame.data() + frame.length());
    // Every request of a job goes to the job's ECU, as the programming sequence has it.
    SendResult sent = nav.link().send({frame.data(), frame.length()}, Addressing::Physical);
    frameSent_ = sent.sent;
    if (!frameSent_ && !sent.error.empty()) note.linkError = std::move(sent.error);
    if (pauses == Pauses::Yes) nav.pauseMs(10);
    if (txRecord == TxRecord::AtOnce) traceTx();
    return frameSent_;
}

bool ServiceCall::read(std::uint16_t timeoutMs, Pauses pauses) {
    answer[0] = 0x00;
    answer[1] = 0x00;
    if (pauses == Pauses::Yes) nav.pauseMs(10);
    const std::int64_t deadline = nav.clock().nowMs() + timeoutMs;
    std::uint16_t wait = timeoutMs;
    for (;;) {
        ReadResult got = nav.link().read(answer, wait);
        answered = got.ok();
        answerLength = answered ? got.length : 0;
        if (got.status == ReadStatus::TooLong)
            throw ServiceFormatError(got.error.empty() ? "Received message longer than the receive buffer." : got.error);
        if (got.status == ReadStatus::LinkError) nav.runningService_.linkError = std::move(got.error);
        if (answerLength > answer.size())
            throw ServiceFormatError("response of " + std::to_string(answerLength) + " bytes does not fit the " +
                                     std::to_string(answer.size()) + "-byte response buffer");
        if (!answered || !isForeign()) return answered;
        traceRx();
        char own[8];
        std::snprintf(own, sizeof own, "%02XH", sid);
        const std::uint8_t other = answer[0] == 0x7F ? answer[1] : static_cast<std::uint8_t>(answer[0] - 0x40);
        char theirs[8];
        std::snprintf(theirs, sizeof theirs, "%02XH", other);
        nav.raiseInformation("Skipped answer " + hexBytes(answer.data(), answerLength) + ": it answers service " +
                             theirs + ", not " + own);
        answer[0] = 0x00;
        answer[1] = 0x00;
        const std::int64_t left = deadline - nav.clock().nowMs();
        if (left <= 0) {
            answered = false;
            answerLength = 0;
            return false;
        }
        wait = static_cast<std::uint16_t>(left);
    }
}

// A late answer to an earlier request of this job: a negative answer naming
// another service, or the positive answer of another service, that this job
// sent. The identifier actually sent counts as this service's too (an
// optional byte may replace it); anything else is judged as this service's.
bool ServiceCall::isForeign() const {
    const std::uint8_t sent = frame.length() ? frame[0] : sid;
    const auto earlier = [&](std::uint8_t s) {
        return s != sid && s != sent && isRequestSid(s) && nav.job.requested.test(s);
    };
    if (answerLength == 3 && answer[0] == 0x7F) return earlier(answer[1]);
    if (answerLength >= 1 && answer[0] >= 0x40) return earlier(static_cast<std::uint8_t>(answer[0] - 0x40));
    return false;
}

bool ServiceCall::waitOutPending(Pauses pauses, PendingRecords records) {
    const bool trace = records == PendingRecords::Yes;
    bool sawPending = false;
    std::int64_t start = 0;
    while (answerLength == 3 && answer[0] == 0x7F && answer[1] == sid && answer[2] == 0x78) {
        if (!sawPending) start = nav.clock().nowMs();
        sawPending = true;
        pendingTraced_ = trace;
        if (trace) traceRx();
        const std::int64_t left = pendingLimit_ - (nav.clock().nowMs() - start);
        if (left <= 0) {
            pendingExpired_ = true;
            break;
        }
        const auto wait = static_cast<std::uint16_t>(std::min<std::int64_t>(kPendingWait, left));
        // A read the limit cut short ends the wait: the ECU had not gone silent.
        if (!read(wait, pauses) && wait < kPendingWait && nav.clock().nowMs() - start >= pendingLimit_)
            pendingExpired_ = true;
    }
    return sawPending;
}

std::optional<UDSResponse> ServiceCall::awaitAnswer(const AnswerRules& rules, bool suppressed) {
    read(rules.firstWaitMs, rules.pauses);
    waitOutPending(rules.pauses, rules.pendingRecords);
    if (isNegative()) return failNegative(rules.failurePause);
    if (suppressed && rules.suppress != Suppress::NotApplied) {
        if (rules.suppress == Suppress::ReturnTraced) traceRx();
        return UDS_POSITIVE_RESPONSE;
    }
    if (isSilent()) return failNoResponse(rules.failurePause);
    return std::nullopt;
}

bool ServiceCall::isNegative() const {
    return pendingExpired_ || (answerLength == 3 && answer[0] == 0x7F && answer[1] == sid);
}

UDSResponse ServiceCall::failNegative(FailurePause pause) {
    ServiceFailure& note = nav.runningService_;
    if (pendingExpired_) {
        note.nrc = 0x78;
        note.nrcText = UDSErrors::Describe(0x78);
        if (pause == FailurePause::Yes) nav.pauseMs(100);
        const std::uint8_t pending[] = {0x7F, sid, 0x78};
        line(processName_ + ": the ECU kept answering response-pending (" + hexBytes(pending, 3) + ") for " +
                 seconds(pendingLimit_),
             LINE_ERROR);
        if (!pendingTraced_) traceRx(pending, 3);
        return UDS_NEGATIVE_RESPONSE;
    }
    nav.ServiceRecorded.raise(ServiceRecord{ServiceRecord::Kind::Negative, 0, {}, answer[1], answer[2]});
    note.nrc = answer[2];
    note.nrcText = UDSErrors::Describe(answer[2]);
    return fail(processName_ + "(" + note.nrcText + ")", pause);
}

UDSResponse ServiceCall::failNoResponse(FailurePause pause) {
    if (pause == FailurePause::Yes) nav.pauseMs(100);
    line("NO RESPONSE", LINE_ERROR);
    reportLinkFailure();
    traceRx();
    return UDS_NEGATIVE_RESPONSE;
}

void ServiceCall::reportLinkFailure() {
    if (std::string why = nav.link().failureReason(); !why.empty()) line(why, LINE_ERROR);
}

UDSResponse ServiceCall::fail(const std::string& text, FailurePause pause) {
    if (pause == FailurePause::Yes) nav.pauseMs(100);
    line(text, LINE_ERROR);
    traceRx();
    return UDS_NEGATIVE_RESPONSE;
}

void ServiceCall::traceTx() {
    // A frame the interface did not take never went out; the failure has its own line.
    if (frameSent_) nav.raiseTrace("TX", frame.length(), frame.data());
}

void ServiceCall::traceRx(const std::uint8_t* bytes, std::size_t length) { nav.raiseTrace("RX", length, bytes); }

// Each listed Byte must match at its Index, and the first difference decides. A malformed Byte
// throws instead of counting as a mismatch.
bool ServiceCall::answerHolds(pugi::xml_node optionalBytes) const {
    if (!optionalBytesUsed(optionalBytes)) return true;
    for (pugi::xml_node byte : optionalBytes.children("Byte")) {
        const std::size_t index = parseIndex(byte, answer.size());
        if (answer[index] != parseValue(byte)) return false;
    }
    return true;
}

void ServiceCall::serviceGap() {
    if (pugi::xml_node gap = find("ServiceGapTimeout")) nav.pauseMs(parseDecimal(textOf(gap), "ServiceGapTimeout"));
}

}  // namespace UDSClientAccess::framing
