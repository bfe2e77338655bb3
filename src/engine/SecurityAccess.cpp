// Security Access (27): request a seed, turn it into a key with the seed-key
// library (or the fallback mask), send the key. One service element makes
// both exchanges.
#include <cctype>
#include <string>

#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"
#include "engine/Settings.h"
#include "engine/VehicleLink.h"

namespace UDSClientAccess {
namespace {

using namespace framing;

// Milliseconds for the first read of each answer. A seed request that drew a pending answer gets
// kPendingWait for the key's answer instead.
constexpr std::uint16_t kFirstWait = 50;
// The key buffer is the request buffer from byte 2 on.
constexpr std::uint32_t kKeyBufferSize = 98;
// The fallback key takes this many bytes, so its request is 2 + 4 = 6 bytes long before optional
// bytes.
constexpr std::size_t kFallbackKeyLength = 4;

}  // namespace

UDSResponse SERVICE_27(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x27);
    const std::string& library = engine.job.dll_FilePath;
    const bool libraryLoaded = !library.empty() && engine.keys().loadSecurityLibrary(library);
    call.announce();
    if (!library.empty() && !libraryLoaded) {
        // Sending a key the library never computed would only burn an attempt.
        std::string problem = engine.keys().securityLibraryProblem();
        if (problem.empty()) problem = "Seed-key library not loaded or without GenerateKeyEx: " + library;
        problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
        call.line(problem, LINE_ERROR);
        return UDS_NEGATIVE_RESPONSE;
    }

    const pugi::xml_node requesting = call.find("Requesting");
    const pugi::xml_node levelNode = call.find("SecurityLevel");
    if (!levelNode) throw ServiceFormatError("SecurityLevel is missing");
    const std::string_view level = textOf(levelNode);
    const std::uint8_t requestSeed = level == "THREE" ? 0x03 : 0x01;
    const std::uint8_t sendKey = requestSeed + 1;
    const bool suppress = boolOr(call.find("SuppressPositiveResponse"), false, "SuppressPositiveResponse");
    pugi::xml_node request = call.find("Request");
    const pugi::xml_node requestOptional = request.child("OptionalBytes");
    const pugi::xml_node response = call.find("Response");

    call.frame.append(requestSeed);
    call.frame.applyOptional(requestOptional);
    if (requesting) call.send(Pauses::Yes);

    call.read(kFirstWait, Pauses::Yes);
    const bool sawPending = call.waitOutPending(Pauses::Yes, PendingRecords::Yes);
    if (call.isNegative()) return call.failNegative(FailurePause::Yes);
    if (suppress) return UDS_POSITIVE_RESPONSE;
    if (call.isSilent()) return call.failNoResponse(FailurePause::Yes);
    call.traceRx();
    if (response && !call.answerHolds(response.child("OptionalBytes"))) return UDS_NEGATIVE_RESPONSE;

    if (requesting) {
        if (call.answerLength < 2) return call.fail("WRONG RESPONSE", FailurePause::Yes);
        const std::uint32_t seedLength = call.answerLength - 2u;
        call.frame.setLength(0);
        call.frame.append(0x27);
        call.frame.append(sendKey);
        if (libraryLoaded) {
            std::uint32_t actualKeyLength = 0;
            const KeyResult key = engine.keys().computeKey(call.answer.data() + 2, seedLength, requestSeed,
                                                           call.frame.data() + 2, kKeyBufferSize, actualKeyLength);
            if (!key.computed) {
                call.line("Seed-key library not loaded or without GenerateKeyEx: " + library, LINE_ERROR);
                return UDS_NEGATIVE_RESPONSE;
            }
            // No key: sending the buffer anyway would only use up one of the ECU's attempts.
            if (key.status != 0) {
                call.line("seed-key library returned " + std::to_string(key.status), LINE_ERROR);
                return UDS_NEGATIVE_RESPONSE;
            }
            // The key is as long as the seed, whatever length the library reports.
            call.frame.lengthen(seedLength);
        } else {
            const std::uint8_t mask = seedKeyMask();
            for (std::size_t i = 0; i < kFallbackKeyLength; ++i) call.frame.append(call.answer[2 + i] ^ mask);
        }
        call.frame.applyOptional(requestOptional);
        call.send(Pauses::Yes);
    }

    call.read(sawPending ? kPendingWait : kFirstWait, Pauses::Yes);
    call.waitOutPending(Pauses::Yes, PendingRecords::No);
    if (call.isNegative()) return call.failNegative(FailurePause::Yes);
    if (call.isSilent()) return call.failNoResponse(FailurePause::Yes);
    call.traceRx();
    if (response && !call.answerHolds(response.child("OptionalBytes"))) return UDS_NEGATIVE_RESPONSE;
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

}  // namespace UDSClientAccess
