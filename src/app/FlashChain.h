#pragma once
// The chain a Flash command runs below the window, as FlashBackend: the real
// one is a flash session (session/FlashSession.h), the same one brisa-flash
// runs; tests substitute a scripted backend.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/UDSNavigator.h"
#include "flashfiles/HexFile_FO.h"
#include "models/Models.h"
#include "session/FlashFlow.h"
#include "session/FlashSession.h"

namespace ZelvoBrisa {

using ZelvoParserLib::PreparationResult;
using ZelvoParserLib::SegmentRow;

// What the engine reports, as the window receives it (on the job thread).
class EngineEventSink {
public:
    virtual ~EngineEventSink() = default;
    virtual void OnProgressChanged() = 0;
    virtual void ProcessingResultsGridUpdater(const std::string& text, std::uint8_t status) = 0;
    virtual void FlashInformationUpdate(const std::string& text) = 0;
    virtual void ProcessingResultTrace(const UDSClientAccess::TraceRecord& record) = 0;
    // The job's first failure, just before its "Fail" line.
    virtual void OnStageFailed(const UDSClientAccess::JobOutcome& outcome) = 0;
    // The job thread is about to end, with its outcome.
    virtual void OnJobFinished(const UDSClientAccess::JobOutcome& outcome) = 0;
};

// The lower layers as a Flash command uses them: the flow's session (the
// session's connect step, preparation, job, abort and trust), plus the
// engine's events as the window receives them. The real one is the window's
// flash session; tests substitute a scripted one.
//
// Threads: abort, abortConnect, progress, takeTraceClear and elapsedTime on
// the UI thread; connect, prepare, waitForJob, start and abandon on the
// preparation thread.
//
// connect: a project with DoIP settings over DoIP (values that cannot be
// used are a BadIdentifier with the reason, a failed connect carries why),
// any other on the project's bus; a failure after a success is tolerated.
// start: a job that still runs ends first; progress to 0, the job's settings
// (segments, seed-key library, serial) to the engine, the job thread started;
// the prepared folder goes with it.
class FlashBackend : public FlowSession {
public:
    // Connects the engine's four events, its first failure and its job end to sink (once); the
    // flash history's warning arrives as an information line.
    virtual void subscribe(EngineEventSink& sink) = 0;
};

// The real chain: one flash session (and so one engine) for the life of the
// backend, on the window's own PassThru channel, tolerating a failed reconnect.
class EngineFlashBackend final : public FlashBackend {
public:
    EngineFlashBackend();
    ~EngineFlashBackend() override;

    std::shared_ptr<const std::vector<J2534Device>> devices() const override { return flow_->devices(); }
    std::string deviceError() const override { return flow_->deviceError(); }
    bool trustForThisRun(const std::string& path) override { return flow_->trustForThisRun(path); }
    void trustForThisRun(const brisa::platform::LibraryCheck& check) override { flow_->trustForThisRun(check); }
    brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const override {
        return flow_->checkSeedKeyLibrary(path);
    }
    std::optional<std::string> seedKeyProblem(const std::string& projectPath,
                                              const std::string& library) const override {
        return flow_->seedKeyProblem(projectPath, library);
    }
    void identify(JobHistory::Identity identity, std::function<void(const std::string&)> warning,
                  const std::string& traceLog) override {
        flow_->identify(std::move(identity), std::move(warning), traceLog);
    }
    void selectDevice(const std::string& name) override { flow_->selectDevice(name); }
    ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved) override {
        return flow_->connect(saved);
    }
    void abortConnect() override { flow_->abortConnect(); }
    std::uint16_t doipEcuAddress() const override { return flow_->doipEcuAddress(); }
    PreparationResult prepare(const RovadavDataModels::DatablockMap& datablocks,
                              RovadavDataModels::FlashFileMap& flashfiles,
                              const std::function<void(SegmentRow)>& postRow,
                              const std::optional<TemplateValues>& templates) override {
        return flow_->prepare(datablocks, flashfiles, postRow, templates);
    }
    void abandon() override { flow_->abandon(); }
    FlowJobEvents jobEvents() override { return flow_->jobEvents(); }
    std::string elapsedTime() const override { return flow_->elapsedTime(); }
    bool takeTraceClear() override { return flow_->takeTraceClear(); }
    void start(const std::string& projectPath, UDSClientAccess::JobSettings settings) override;
    bool running() const override { return flow_->running(); }
    void waitForJob() override { flow_->waitForJob(); }
    // Abort and Disconnect go to the window's own session.
    void abort() override { flow_->abort(); }
    std::int64_t progress() const override { return flow_->progress(); }
    void subscribe(EngineEventSink& sink) override;

    UDSClientAccess::UDSNavigator& engine() { return session_.engine(); }

private:
    brisa::vehicle::PassThruChannel channel_;  // outlives the session that uses it
    FlashSession session_;
    std::unique_ptr<FlowSession> flow_;  // session_ as a flow takes it
};

}  // namespace ZelvoBrisa
