// Session and control services: Diagnostic Session Control (10), ECU Reset (11),
// Communication Control (28), Tester Present (3E), Control DTC Setting (85).
// One request byte after the service id; the services differ only in the
// rows of the table below.
#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"
#include "engine/VehicleLink.h"

namespace UDSClientAccess {
namespace {

using namespace framing;

// For an element with no Request: ReadAnyway goes on to wait for an answer although nothing was
// sent, RepeatStart leaves at once through repeatedStart().
enum class WithoutRequest { ReadAnyway, RepeatStart };
// For a Request that lacks the parameter element: SendNothing goes straight to the wait,
// SendServiceId sends the frame without the extra byte.
enum class WithoutParameter { SendNothing, SendServiceId };
// For a parameter without a SuppressPositiveResponse element beside it: Required ends the service
// before anything is sent, Optional lets it go on.
enum class SuppressElement { Required, Optional };
enum class RequestOptionalBytes { WhenSuppressed, Always, Never };

struct SessionService {
    std::uint8_t sid;
    const char* parameter;  // the sub-function byte's element inside Request
    WithoutRequest withoutRequest;
    WithoutParameter withoutParameter;
    SuppressElement suppressElement;
    RequestOptionalBytes optionalBytes;
    Pauses pauses;
    Suppress onSuppressed;
    bool checksResponse;
    std::int64_t waitAfterGapMs = 0;
};

using enum WithoutRequest;
using enum WithoutParameter;
using enum SuppressElement;
using enum RequestOptionalBytes;

constexpr SessionService kDiagnosticSessionControl{.sid = 0x10,
                                                   .parameter = "SessionType",
                                                   .withoutRequest = ReadAnyway,
                                                   .withoutParameter = SendNothing,
                                                   .suppressElement = Required,
                                                   .optionalBytes = WhenSuppressed,
                                                   .pauses = Pauses::Yes,
                                                   .onSuppressed = Suppress::ReturnTraced,
                                                   .checksResponse = true};
constexpr SessionService kEcuReset{.sid = 0x11,
                                   .parameter = "ResetType",
                                   .withoutRequest = ReadAnyway,
                                   .withoutParameter = SendNothing,
                                   .suppressElement = Optional,
                                   .optionalBytes = Always,
                                   .pauses = Pauses::Yes,
                                   .onSuppressed = Suppress::Return,
                                   .checksResponse = false,
                                   // The ECU needs a second after a reset before it listens again.
                                   .waitAfterGapMs = 1000};
constexpr SessionService kCommunicationControl{.sid = 0x28,
                                               .parameter = "SessionType",
                                               .withoutRequest = ReadAnyway,
                                               .withoutParameter = SendNothing,
                                               .suppressElement = Required,
                                               .optionalBytes = WhenSuppressed,
                                               .pauses = Pauses::No,
                                               .onSuppressed = Suppress::Return,
                                               .checksResponse = false};
constexpr SessionService kTesterPresent{.sid = 0x3E,
                                        .parameter = "SessionType",
                                        .withoutRequest = RepeatStart,
                                        .withoutParameter = SendServiceId,
                                        .suppressElement = Optional,
                                        .optionalBytes = Never,
                                        .pauses = Pauses::No,
                                        .onSuppressed = Suppress::Return,
                                        .checksResponse = false};
constexpr SessionService kControlDtcSetting{.sid = 0x85,
                                            .parameter = "SessionType",
                                            .withoutRequest = RepeatStart,
                                            .withoutParameter = SendServiceId,
                                            .suppressElement = Optional,
                                            .optionalBytes = Never,
                                            .pauses = Pauses::No,
                                            .onSuppressed = Suppress::Return,
                                            .checksResponse = false};

UDSResponse runSessionService(UDSNavigator& nav, const pugi::xml_document& doc, const SessionService& s) {
    ServiceCall call(nav, doc, s.sid);
    call.announce();

    pugi::xml_node request = call.find("Request");
    if (!request && s.withoutRequest == RepeatStart) return call.repeatedStart();
    pugi::xml_node parameter = request.child(s.parameter);
    std::uint8_t value = 0x00;
    bool suppress = false;
    if (parameter) {
        value = hexByteOr(parameter, 0x00, s.parameter);
        pugi::xml_node spr = request.child("SuppressPositiveResponse");
        if (!spr && s.suppressElement == Required) return call.repeatedStart();
        suppress = boolOr(spr, false, "SuppressPositiveResponse");
        if (s.optionalBytes == Always || (s.optionalBytes == WhenSuppressed && suppress))
            call.frame.applyOptional(request.child("OptionalBytes"));
        // Written after the optional bytes, so it wins at position 1.
        call.frame.write(1, value);
        call.frame.lengthen();
        call.send(s.pauses);
    } else if (request && s.withoutParameter == SendServiceId) {
        call.send(s.pauses);
    }

    if (auto done = call.awaitAnswer({.firstWaitMs = 50, .pauses = s.pauses, .suppress = s.onSuppressed}, suppress))
        return *done;
    call.traceRx();

    if (s.checksResponse) {
        if (pugi::xml_node response = call.find("Response")) {
            // Compares the two project values, not a received byte.
            if (hexByteOr(response.child("SessionType"), 0x00, "Response/SessionType") != value)
                return UDS_NEGATIVE_RESPONSE;
            if (boolOr(response.child("SessionParameterRecord"), false, "SessionParameterRecord") &&
                !call.answerHolds(response.child("OptionalBytes")))
                return UDS_NEGATIVE_RESPONSE;
        }
    }
    call.serviceGap();
    nav.pauseMs(s.waitAfterGapMs);
    return UDS_POSITIVE_RESPONSE;
}

}  // namespace

UDSResponse SERVICE_10(const pugi::xml_document& service, UDSNavigator& engine) {
    return runSessionService(engine, service, kDiagnosticSessionControl);
}
UDSResponse SERVICE_11(const pugi::xml_document& service, UDSNavigator& engine) {
    return runSessionService(engine, service, kEcuReset);
}
UDSResponse SERVICE_28(const pugi::xml_document& service, UDSNavigator& engine) {
    return runSessionService(engine, service, kCommunicationControl);
}
UDSResponse SERVICE_3E(const pugi::xml_document& service, UDSNavigator& engine) {
    return runSessionService(engine, service, kTesterPresent);
}
UDSResponse SERVICE_85(const pugi::xml_document& service, UDSNavigator& engine) {
    return runSessionService(engine, service, kControlDtcSetting);
}

}  // namespace UDSClientAccess
