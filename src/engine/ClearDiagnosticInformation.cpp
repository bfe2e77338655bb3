// Clear Diagnostic Information (14): the three bytes of Request/GroupOfDTC
// after the service id; the answer is 54. No sub-function, so nothing to
// suppress: the ECU always answers.
#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"

namespace UDSClientAccess {
namespace {

using namespace framing;

// Clearing may take the ECU a while; it answers pending within this if so.
constexpr std::uint16_t kFirstWait = 1000;
constexpr std::uint32_t kLargestGroup = 0xFFFFFF;

}  // namespace

UDSResponse SERVICE_14(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x14);
    call.announce();
    const pugi::xml_node request = call.find("Request");
    if (!request) return call.repeatedStart();
    call.frame.appendField(parseHex(textOf(required(request, "GroupOfDTC")), kLargestGroup, "GroupOfDTC"), 3);

    call.send(Pauses::Yes);
    if (auto done =
            call.awaitAnswer({.firstWaitMs = kFirstWait, .pauses = Pauses::Yes, .suppress = Suppress::NotApplied}))
        return *done;
    if (call.answer[0] != 0x54) return call.fail("WRONG RESPONSE", FailurePause::Yes);
    call.traceRx();
    if (!call.answerHolds(call.find("Response").child("OptionalBytes"))) return UDS_NEGATIVE_RESPONSE;
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

}  // namespace UDSClientAccess
