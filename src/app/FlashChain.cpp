#include "app/FlashChain.h"

#include <utility>


namespace ZelvoBrisa {

using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DatablockMap;
using RovadavDataModels::FlashFileMap;
using UDSClientAccess::UDSNavigator;

EngineFlashBackend::EngineFlashBackend() : session_(ReconnectRule::TolerateAfterFirstSuccess, channel_) {}

// A job that still runs ends first (its fail procedure, its closing of the interface).
EngineFlashBackend::~EngineFlashBackend() {
    session_.waitForJob();
    channel_.deinit();
}

ConnectResult EngineFlashBackend::connect(const CanDeviceSettingsAttributes& saved) { return session_.connect(saved); }

// Abort and Disconnect go to the window's own session.
void EngineFlashBackend::abort() { session_.abort(); }

void EngineFlashBackend::abortConnect() { session_.doipClient().abort(); }

brisa::platform::LibraryCheck EngineFlashBackend::checkSeedKeyLibrary(const std::string& path) const {
    return session_.checkSeedKeyLibrary(path);
}

void EngineFlashBackend::trustForThisRun(const brisa::platform::LibraryCheck& check) {
    session_.trustForThisRun(check);
}

std::optional<std::string> EngineFlashBackend::seedKeyProblem(const std::string& projectPath,
                                                              const std::string& library) const {
    return session_.seedKeyProblem(projectPath, library);
}

std::int32_t EngineFlashBackend::progress() const { return session_.progress(); }

bool EngineFlashBackend::takeTraceClear() { return session_.engine().takeTraceClear(); }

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
    engine.StageFailed += [&sink](const UDSClientAccess::JobOutcome& outcome) { sink.OnStageFailed(outcome); };
    engine.JobFinished += [&sink](const UDSClientAccess::JobOutcome& outcome) { sink.OnJobFinished(outcome); };
    // The operator reads a lost history record in the information list, not on stderr.
    session_.history().setWarning([&sink](const std::string& text) { sink.FlashInformationUpdate("warning: " + text); });
}

}  // namespace ZelvoBrisa
