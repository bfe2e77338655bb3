#include "app/FlashChain.h"

#include <utility>

#include "project/DoipProject.h"

namespace ZelvoBrisa {

using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DatablockMap;
using RovadavDataModels::FlashFileMap;
using UDSClientAccess::UDSNavigator;

EngineFlashBackend::EngineFlashBackend() : session_(ReconnectRule::TolerateAfterFirstSuccess) {}

// The session's engine waits for a job that still runs.
EngineFlashBackend::~EngineFlashBackend() = default;

DeviceStatus EngineFlashBackend::connect(const brisa::BusConfig& bus) { return session_.connectDevice(bus); }

DeviceStatus EngineFlashBackend::connectDoip(const RovadavDataModels::DoipAttributes& doip,
                                             const std::string& projectPath, std::string& why) {
    return session_.connectDoipDevice(doip, projectPath, why);
}

// Abort and Disconnect reach every job of the process, as they always did.
void EngineFlashBackend::abort() { session_.abortAll(); }

std::int32_t EngineFlashBackend::progress() const { return session_.progress(); }

bool EngineFlashBackend::takeTraceClear() { return session_.engine().takeTraceClear(); }

std::atomic<std::int32_t>& EngineFlashBackend::initialConnection() { return session_.initialConnection(); }

std::string EngineFlashBackend::elapsedTime() const { return session_.elapsedTime(); }

PreparationResult EngineFlashBackend::prepare(const DatablockMap& datablocks, FlashFileMap& flashfiles,
                                              const std::function<void(SegmentRow)>& postRow,
                                              const std::optional<TemplateValues>& templates) {
    return session_.prepare(datablocks, flashfiles, postRow, ZelvoParserLib::sleepPause, templates);
}

void EngineFlashBackend::waitForJob() { session_.waitForJob(); }

void EngineFlashBackend::startJob(UDSClientAccess::JobSettings settings, const std::string& projectPath) {
    session_.waitForJob();
    session_.start(projectPath, std::move(settings));
}

void EngineFlashBackend::abandon() { session_.abandon(); }

void EngineFlashBackend::subscribe(EngineEventSink& sink) {
    UDSNavigator& engine = session_.engine();
    engine.ProgressChanged += [&sink] { sink.OnProgressChanged(); };
    engine.ProcessingResults += [&sink](const std::string& text, std::uint8_t status) {
        sink.ProcessingResultsGridUpdater(text, status);
    };
    engine.InformationBox += [&sink](const std::string& text) { sink.FlashInformationUpdate(text); };
    engine.TraceBox += [&sink](const UDSClientAccess::TraceRecord& record) { sink.ProcessingResultTrace(record); };
    engine.JobFinished += [&sink](UDSClientAccess::JobOutcome) { sink.OnJobFinished(); };
    // The operator reads a lost history record in the information list, not on stderr.
    session_.history().setWarning([&sink](const std::string& text) { sink.FlashInformationUpdate("warning: " + text); });
}

ConnectResult connectForFlash(const CanDeviceSettingsAttributes& saved, FlashBackend& backend) {
    if (saved.Doip) {
        std::string why;
        // Checked before anything connects, as the CAN identifiers are.
        if (!doipValues(*saved.Doip, saved.XML_PROJECT_FILE_PATH, why)) return {ConnectStep::BadIdentifier, why};
        const bool connected = backend.connectDoip(*saved.Doip, saved.XML_PROJECT_FILE_PATH, why) == DEVICE_SUCCESS;
        return {connectStep(connected, backend.initialConnection()), connected ? std::string() : why};
    }
    return connectWithRule(saved, ReconnectRule::TolerateAfterFirstSuccess, backend.initialConnection(),
                           [&backend](const brisa::BusConfig& bus) { return backend.connect(bus); });
}

}  // namespace ZelvoBrisa
