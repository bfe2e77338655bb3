// Download services: Request Download (34), Request Upload (35, accepted and
// skipped), Transfer Data (36) and Request Transfer Exit (37).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"
#include "engine/VehicleLink.h"
#include "platform/MappedFile.h"
#include "platform/Notifier.h"

namespace UDSClientAccess {
namespace {

using namespace framing;

constexpr std::uint16_t kFirstWait = 50;
constexpr std::uint16_t kBlockWait = 5000;
constexpr std::size_t kTransferAnswerSize = 500;
constexpr std::int64_t kAfterLastBlock = 200;

// The block length of a 74 answer into the job; false, with a red line, when it gives none.
bool takeBlockLength(ServiceCall& call, UDSNavigator& engine) {
    if (!engine.link().pacing().grantedBlocks) {
        // Over CAN always the two bytes after the lengthFormatIdentifier, whatever it says.
        engine.job.data_length_36 = static_cast<std::uint16_t>(call.answer[2] << 8 | call.answer[3]);
        return true;
    }
    if (call.answerLength < 2) {
        call.line("Request Download: answer of " + std::to_string(call.answerLength) +
                      " byte has no lengthFormatIdentifier",
                  LINE_ERROR);
        return false;
    }
    const std::uint8_t format = call.answer[1];
    const std::size_t size = format >> 4;
    if (size < 1 || size > 4) {
        char text[96];
        std::snprintf(text, sizeof text, "Request Download: lengthFormatIdentifier %02X gives no block length size",
                      format);
        call.line(text, LINE_ERROR);
        return false;
    }
    if (call.answerLength < 2 + size) {
        call.line("Request Download: answer of " + std::to_string(call.answerLength) + " bytes is too short for its " +
                      std::to_string(size) + "-byte block length",
                  LINE_ERROR);
        return false;
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < size; ++i) length = length << 8 | call.answer[2 + i];
    engine.job.data_length_36 = length;
    return true;
}

}  // namespace

UDSResponse SERVICE_34(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x34);
    call.announce();
    const std::uint8_t dataFormat = hexByteOr(call.find("DataFormatIdentifier"), 0x00, "DataFormatIdentifier");
    const std::uint8_t addressAndLength =
        hexByteOr(call.find("AddressAndLengthFormatIdentifier"), 0x00, "AddressAndLengthFormatIdentifier");
    if (const pugi::xml_node request = call.find("Request")) {
        requiredBool(request, "SuppressPositiveResponse");
        const std::int32_t addressBytes = requiredDecimal(request, "MemoryAddress/Lenght");
        const std::int32_t sizeBytes = requiredDecimal(request, "MemorySize/Lenght");
        call.frame.append(dataFormat);
        call.frame.append(addressAndLength);
        call.frame.appendField(static_cast<std::uint32_t>(engine.job.code_address), addressBytes);
        call.frame.appendField(static_cast<std::uint32_t>(engine.job.code_length), sizeBytes);
        call.frame.applyOptional(request.child("OptionalBytes"));
    }

    // The request is traced only once a usable answer has come.
    call.send(Pauses::Yes, TxRecord::Later);
    if (auto done = call.awaitAnswer({.firstWaitMs = kFirstWait, .pauses = Pauses::Yes, .suppress = Suppress::NotApplied}))
        return *done;
    call.traceTx();
    engine.pauseMs(50);
    call.traceRx();

    if (const pugi::xml_node response = call.find("Response")) {
        required(response, "LengthFormatIdentifier");
        requiredDecimal(response, "MaxNumberOfBlockLength/Lenght");
        if (!call.answerHolds(response.child("OptionalBytes"))) return UDS_NEGATIVE_RESPONSE;
    }
    if (call.answer[0] == 0x74 && !takeBlockLength(call, engine)) return UDS_NEGATIVE_RESPONSE;
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

namespace {
// How much of the sent image is kept resident before its pages are given back.
constexpr std::size_t kReleaseStep = 4u << 20;

// Every byte of an acknowledged block counts in Progress and is raised on
// its own; with nobody listening that is one add a block.
void countProgress(UDSNavigator& engine, std::size_t count) {
    if (!engine.ProgressChanged.hasSubscribers()) {
        engine.Progress.fetch_add(static_cast<std::int32_t>(count), std::memory_order_relaxed);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        engine.Progress.fetch_add(1, std::memory_order_relaxed);
        engine.ProgressChanged.raise();
    }
}
}  // namespace

UDSResponse SERVICE_35(const pugi::xml_document&, UDSNavigator&) { return UDS_POSITIVE_RESPONSE; }

UDSResponse SERVICE_36(const pugi::xml_document& service, UDSNavigator& engine) {
    // Over CAN a block longer than ISO 15765 carries is refused; a link that
    // takes granted blocks (DoIP) takes what the ECU grants, up to what it carries.
    const LinkPacing pacing = engine.link().pacing();
    const std::size_t largest = pacing.grantedBlocks ? engine.link().maxMessageSize() : pacing.blockLimit;
    const std::size_t granted = pacing.grantedBlocks ? std::min<std::size_t>(engine.job.data_length_36, largest)
                                                     : engine.job.data_length_36;
    // Never less room than a CAN block has: the optional bytes of a first
    // block fit beside a short grant on every link.
    const std::size_t buffer = std::max(kCanPacing.blockLimit, pacing.grantedBlocks ? granted : largest);
    ServiceCall call(engine, service, 0x36, buffer, kTransferAnswerSize);
    call.announce();
    const pugi::xml_node request = call.find("Request");
    const std::uint8_t firstCounter = hexByteOr(request.child("BlockSequenceCounter"), 0x00, "BlockSequenceCounter");
    requiredBool(request, "SuppressPositiveResponse");
    // Optional bytes go into the first block only, ahead of its data.
    const std::size_t optionalCount = call.frame.applyOptional(request.child("OptionalBytes"));
    const pugi::xml_node expected = call.find("Response").child("OptionalBytes");

    if (granted <= 2 || granted > largest) {
        call.line("Transfer Data: no usable block length (" + std::to_string(engine.job.data_length_36) + ")", LINE_ERROR);
        return UDS_NEGATIVE_RESPONSE;
    }
    const std::size_t payload = granted - 2u;
    const std::size_t total = engine.job.code_length > 0 ? static_cast<std::size_t>(engine.job.code_length) : 0;
    const std::size_t blocks = total / payload + (total % payload ? 1 : 0);

    std::error_code ec;
    if (!std::filesystem::exists(engine.job.file_path, ec)) return UDS_NEGATIVE_RESPONSE;
    try {
        brisa::platform::MappedInputFile image;
        if (image.open(engine.job.file_path) != brisa::platform::MappedInputFile::Status::Ok)
            throw std::runtime_error("Could not map segment file '" + engine.job.file_path + "'.");
        if (image.size() < total)
            throw std::runtime_error("Segment file '" + engine.job.file_path + "' holds fewer than " + std::to_string(total) +
                                     " bytes.");
        const auto* data = reinterpret_cast<const std::uint8_t*>(image.data());

        engine.pauseMs(100);
        std::uint8_t counter = firstCounter;
        std::size_t offset = 0, released = 0;
        std::vector<std::uint8_t> shown;
        for (std::size_t k = 1; k <= blocks; ++k) {
            const std::size_t start = k == 1 ? 2 + optionalCount : 2;
            const std::size_t count = std::min(payload, total - offset);
            call.frame.setLength(start + count);
            call.frame.write(0, 0x36);
            call.frame.write(1, counter);
            std::memcpy(call.frame.data() + start, data + offset, count);
            if (!call.send(Pauses::No, TxRecord::Later)) {
                call.line("Not Fully Passed", LINE_PLAIN);
                call.reportLinkFailure();
                return UDS_NEGATIVE_RESPONSE;
            }
            call.traceTx();

            call.read(kBlockWait, Pauses::No);
            call.waitOutPending(Pauses::No, PendingRecords::No);
            if (call.isNegative()) return call.failNegative(FailurePause::No);
            if (call.isSilent()) return call.failNoResponse(FailurePause::Yes);
            if (call.answer[0] == 0x76 && call.answer[1] != counter)
                return call.fail("WRONG sequence number RESPONSE", FailurePause::Yes);
            if (call.answer[0] != 0x76) return call.fail("WRONG RESPONSE", FailurePause::Yes);

            shown.assign(call.answer.begin(), call.answer.begin() + call.answerLength);
            if (k == blocks) {
                engine.pauseMs(kAfterLastBlock);
            } else {
                engine.pauseMs(pacing.betweenBlocks.count());
                // Between blocks the record shows only the acknowledgement: 76 and the counter.
                std::fill(shown.begin() + std::min<std::size_t>(2, shown.size()), shown.end(), 0);
            }
            counter = static_cast<std::uint8_t>(counter + 1);
            if (!call.answerHolds(expected)) return UDS_NEGATIVE_RESPONSE;
            // Counted once the answer is taken: a refused block never shows as transferred.
            offset += count;
            countProgress(engine, count);
            call.traceRx(shown.data(), call.answerLength);
            // The image pages sent are not needed again: a 64 MiB image must not stay resident whole.
            if (offset - released >= kReleaseStep) {
                image.releaseBefore(reinterpret_cast<const char*>(data + offset));
                released = offset;
            }
        }
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
        return UDS_NEGATIVE_RESPONSE;
    }
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

UDSResponse SERVICE_37(const pugi::xml_document& service, UDSNavigator& engine) {
    ServiceCall call(engine, service, 0x37);
    call.announce();
    const pugi::xml_node request = call.find("Request");
    const bool suppress = boolOr(request.child("SuppressPositiveResponse"), false, "SuppressPositiveResponse");
    call.frame.applyOptional(request.child("OptionalBytes"));
    call.send(Pauses::Yes);
    if (auto done = call.awaitAnswer({.firstWaitMs = kFirstWait, .pauses = Pauses::Yes, .suppress = Suppress::Return},
                                     suppress))
        return *done;
    call.traceRx();
    if (!call.answerHolds(call.find("Response").child("OptionalBytes"))) return UDS_NEGATIVE_RESPONSE;
    call.serviceGap();
    return UDS_POSITIVE_RESPONSE;
}

}  // namespace UDSClientAccess
