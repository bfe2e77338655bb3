// Data identifier services: Read Data By Identifier (22) with the part and
// hardware number checks and the sequence pick-up, Write Data By Identifier
// (2E) with literal or generated data.
#include <cstdio>

#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"
#include "engine/VehicleLink.h"
#include "platform/Clock.h"
#include "project/XMLFileOperation.h"

namespace UDSClientAccess {
namespace {

using namespace framing;

constexpr std::uint16_t kFirstWait = 1000;
// Index of the first data byte in a 22 answer, after the 62 and the two identifier bytes.
constexpr std::size_t kDataRecordStart = 3;

// Each character outside ASCII becomes '?', counted as the window's text
// encoding counts it (a character beyond the basic plane is two).
std::vector<std::uint8_t> toAscii(std::string_view utf8) {
    // The output can be shorter than the input: C3 BC (one character) gives one '?', and a
    // four-byte sequence gives two.
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // Number of continuation bytes the lead byte announces, for example 2 for E2. A stray
        // continuation byte or a lead from F8 up also gets 0, and the test for valid then tells it
        // apart from ASCII.
        std::size_t extra = lead < 0x80             ? 0
                            : (lead & 0xE0) == 0xC0 ? 1
                            : (lead & 0xF0) == 0xE0 ? 2
                            : (lead & 0xF8) == 0xF0 ? 3
                                                    : 0;
        bool valid = lead < 0x80 || extra > 0;
        for (std::size_t k = 1; valid && k <= extra; ++k)
            valid = i + k < utf8.size() && (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        // A broken sequence costs one '?' and only its first byte is skipped, so the next byte is
        // looked at afresh: C3 41 becomes "?A".
        if (!valid) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (extra == 0) {
            out.push_back(lead);
        } else {
            out.push_back('?');
            if (extra == 3) out.push_back('?');
        }
        i += extra + 1;
    }
    return out;
}

// ddMMyyyy of today.
std::string today() {
    // Day and month are zero-padded so that each field keeps its place: day 7 of month 3 begins
    // with 0703.
    const brisa::platform::LocalTime now = brisa::platform::localNow();
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%04d", now.day, now.month, now.year);
    return text;
}

}  // namespace

UDSResponse SERVICE_22(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x22);
    call.announce();
    const pugi::xml_node request = call.find("Request");
    if (!request) return call.repeatedStart();
    const bool suppress = requiredBool(request, "SuppressPositiveResponse");
    const std::uint16_t did = hex16Or(request.child("DataIdentifier"), 0x0000, "DataIdentifier");
    call.frame.append(static_cast<std::uint8_t>(did >> 8));
    call.frame.append(static_cast<std::uint8_t>(did));
    call.send(Pauses::Yes);
    if (auto done = call.awaitAnswer({.firstWaitMs = kFirstWait, .pauses = Pauses::Yes, .suppress = Suppress::Return},
                                     suppress))
        return *done;
    call.traceRx();
    if (call.answerLength >= kDataRecordStart && call.answer[0] == 0x62) {
        ServiceRecord read{ServiceRecord::Kind::IdentifierRead, did, {}, 0x22, 0};
        read.bytes.assign(call.answer.begin() + kDataRecordStart, call.answer.begin() + call.answerLength);
        engine.ServiceRecorded.raise(read);
    }

    const pugi::xml_node response = call.find("Response");
    if (response) {
        const pugi::xml_node recordNode = response.child("SessionParameterRecord");
        const bool record = boolOr(recordNode, false, "SessionParameterRecord");
        const pugi::xml_node didCheck = response.child("DIDCheck");
        const pugi::xml_node sequence = response.child("Sequence");
        if ((didCheck || sequence) && !recordNode)
            throw ServiceFormatError("Response/SessionParameterRecord is missing");
        if (didCheck && record) {
            const std::int32_t n = std::max<std::int32_t>(engine.JobTemplateValues().lenght_of_number, 0);
            const std::size_t count = static_cast<std::size_t>(n);
            if (kDataRecordStart + count > call.answer.size())
                throw ServiceFormatError("lenght_of_number " + std::to_string(n) +
                                         " reaches past the 100-byte response buffer");
            struct NumberCheck {
                const char* element;
                const char* failure;
                const char* unchecked;
            };
            const NumberCheck checks[] = {
                {"PartNumber", "Wrong Part Number", "Part number not checked: no template sets the number length"},
                {"HardWareNmuber", "Wrong Hardware Number",
                 "Hardware number not checked: no template sets the number length"},
            };
            for (const auto& [element, failure, unchecked] : checks) {
                const pugi::xml_node expectedNode = response.child(element);
                if (!expectedNode) continue;
                // It still passes, but the operator must not take it for a confirmed number.
                if (count == 0) {
                    engine.raiseInformation(unchecked);
                    continue;
                }
                std::string expected(textOf(expectedNode));
                expected.resize(count, '\0');
                if (!std::equal(expected.begin(), expected.end(), call.answer.begin() + kDataRecordStart,
                                [](char e, std::uint8_t a) { return static_cast<std::uint8_t>(e) == a; }))
                    return call.fail(failure, FailurePause::Yes);
            }
        }
        if (sequence && record) engine.app_sequence_num.store(call.answer[kDataRecordStart] + 1);
        if (record && !call.answerHolds(response.child("OptionalBytes"))) return UDS_NEGATIVE_RESPONSE;
    }
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

UDSResponse SERVICE_2E(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x2E);
    call.announce();
    const pugi::xml_node request = call.find("Request");
    if (!request) return call.repeatedStart();
    const bool suppress = requiredBool(request, "SuppressPositiveResponse");
    const std::uint16_t did = hex16Or(request.child("DataIdentifier"), 0x0000, "DataIdentifier");
    const pugi::xml_node lengthNode = firstNamed(request, "Length");
    if (!lengthNode) throw ServiceFormatError("Request/Length is missing");
    const std::int32_t minimum = parseDecimal(textOf(lengthNode), "Length");
    const pugi::xml_node dataNode = firstNamed(request, "Write_Data_Bytes");
    if (!dataNode) throw ServiceFormatError("Request/Write_Data_Bytes is missing");
    const std::string_view text = trim(textOf(dataNode));

    call.frame.append(static_cast<std::uint8_t>(did >> 8));
    call.frame.append(static_cast<std::uint8_t>(did));
    if (text == "Sequence") {
        call.frame.append(static_cast<std::uint8_t>(engine.app_sequence_num.load() % 256));
    } else {
        std::vector<std::uint8_t> data;
        if (text == "TODAY") {
            data = toAscii(today());
        } else if (text == "Customercode") {
            const auto customer = engine.JobTemplateValues().Customercode;
            if (!customer || customer->empty()) throw ServiceFormatError("no customer code in the template");
            data = toAscii(*customer + engine.job.Tester_serial_number);
        } else {
            data = toAscii(text);
        }
        // Padded up to Length, never cut.
        if (minimum > 0 && data.size() < static_cast<std::size_t>(minimum))
            data.resize(static_cast<std::size_t>(minimum), 0);
        for (std::uint8_t byte : data) call.frame.append(byte);
    }
    call.frame.applyOptional(request.child("OptionalBytes"));
    call.send(Pauses::No);

    if (auto done = call.awaitAnswer({.firstWaitMs = kFirstWait, .pauses = Pauses::No, .suppress = Suppress::Return},
                                     suppress))
        return *done;
    if (call.answer[0] != 0x6E) return call.fail("WRONG RESPONSE", FailurePause::Yes);
    call.traceRx();
    {
        ServiceRecord written{ServiceRecord::Kind::IdentifierWrite, did, {}, 0x2E, 0};
        written.bytes.assign(call.frame.data() + 3, call.frame.data() + call.frame.length());
        engine.ServiceRecorded.raise(written);
    }
    const pugi::xml_node response = call.find("Response");
    if (boolOr(response.child("SessionParameterRecord"), false, "SessionParameterRecord") &&
        !call.answerHolds(response.child("OptionalBytes")))
        return UDS_NEGATIVE_RESPONSE;
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

}  // namespace UDSClientAccess
