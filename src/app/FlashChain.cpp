#include "app/FlashChain.h"

#include <utility>


namespace ZelvoBrisa {

using UDSClientAccess::UDSNavigator;

EngineFlashBackend::EngineFlashBackend()
    : session_(ReconnectRule::TolerateAfterFirstSuccess, channel_), flow_(sessionForFlow(session_)) {}

// A job that still runs ends first (its fail procedure, its closing of the interface).
EngineFlashBackend::~EngineFlashBackend() {
    session_.waitForJob();
    channel_.deinit();
}

void EngineFlashBackend::start(const std::string& projectPath, UDSClientAccess::JobSettings settings) {
    session_.waitForJob();
    session_.start(projectPath, std::move(settings));
}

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
