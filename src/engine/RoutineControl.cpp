// Routine Control (31): a plain routine call, the erase form (segment address
// and size appended) and the check form (the segment's checksum appended).
#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"
#include "engine/VehicleLink.h"

namespace UDSClientAccess {
namespace {

using namespace framing;

constexpr std::uint16_t kFirstWait = 1000;
// The ECU reports its check result a moment after answering.
constexpr std::int64_t kAfterCheck = 300;
constexpr const char* kChecksumRejected = "Checksum verification failed";

}  // namespace

UDSResponse SERVICE_31(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x31);
    call.announce();

    const pugi::xml_node request = call.find("Request");
    std::uint8_t controlType = 0x00;
    pugi::xml_node record;
    bool checksumForm = false;
    if (request) {
        controlType = hexByteOr(request.child("RoutineControlType"), 0x00, "RoutineControlType");
        requiredBool(request, "SuppressPositiveResponse");
        const std::uint16_t routine = hex16Or(request.child("RoutineIdentifier"), 0x0000, "RoutineIdentifier");
        call.frame.append(controlType);
        call.frame.append(static_cast<std::uint8_t>(routine >> 8));
        call.frame.append(static_cast<std::uint8_t>(routine));

        record = request.child("RoutineControlOptionRecord");
        if (textOf(record.child("Used")) != "true") record = pugi::xml_node();
        if (record) {
            if (requiredBool(record, "StartAddress/Used"))
                call.frame.appendField(static_cast<std::uint32_t>(engine.job.code_address),
                                       requiredDecimal(record, "StartAddress/Lenght"));
            if (requiredBool(record, "Size/Used")) {
                call.marker("Delete");
                call.frame.appendField(static_cast<std::uint32_t>(engine.job.code_length),
                                       requiredDecimal(record, "Size/Lenght"));
            }
            if (const pugi::xml_node checksum = record.child("Checksum")) {
                call.marker("Verify");
                checksumForm = requiredBool(checksum, "Used");
                if (checksumForm) {
                    const std::int32_t width = requiredDecimal(checksum, "CRC");
                    const std::int32_t length = requiredDecimal(checksum, "Lenght");
                    call.frame.appendField(engine.takeChecksum(width), length);
                }
            }
        }
    }

    if (checksumForm) {
        call.send(Pauses::Yes);
        if (auto done =
                call.awaitAnswer({.firstWaitMs = kFirstWait, .pauses = Pauses::Yes, .suppress = Suppress::NotApplied}))
            return *done;
        engine.pauseMs(kAfterCheck);
        // The answer is judged only where the template says what a passed check
        // looks like; an ECU that reports a wrong checksum must not end as flashed.
        // Templates written before that rule carry no SessionParameterRecord here
        // and keep passing on any answer that is not negative.
        const pugi::xml_node response = call.find("Response");
        if (response && boolOr(response.child("SessionParameterRecord"), false, "SessionParameterRecord") &&
            !call.answerHolds(response.child("OptionalBytes")))
            return call.fail(kChecksumRejected, FailurePause::No);
        call.traceRx();
        return UDS_POSITIVE_RESPONSE;
    }

    call.frame.applyOptional(record.child("OptionalBytes"));
    call.frame.applyOptional(request.child("OptionalBytes"));
    call.send(Pauses::Yes);
    if (auto done = call.awaitAnswer({.firstWaitMs = kFirstWait,
                                      .pauses = Pauses::Yes,
                                      .failurePause = FailurePause::No,
                                      .suppress = Suppress::NotApplied}))
        return *done;

    if (const pugi::xml_node response = call.find("Response")) {
        if (requiredBool(response, "SessionParameterRecord")) {
            if (hexByteOr(response.child("RoutineControlType"), 0x00, "Response/RoutineControlType") != controlType)
                return UDS_NEGATIVE_RESPONSE;
            const pugi::xml_node expected = response.child("OptionalBytes");
            if (!expected && (response.child("RoutineInfo") || response.child("RoutineStatusRecord")))
                throw ServiceFormatError("Response/OptionalBytes is missing");
            if (!call.answerHolds(expected)) return UDS_NEGATIVE_RESPONSE;
        }
    }
    call.traceRx();
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

}  // namespace UDSClientAccess
