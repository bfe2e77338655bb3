#pragma once
// The chain a Flash command runs below the window, as FlashBackend: the real
// one is a flash session (session/FlashSession.h), the same one brisa-flash
// runs; tests substitute a scripted backend.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/UDSNavigator.h"
#include "flashfiles/HexFile_FO.h"
#include "models/Models.h"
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

// The lower layers as a Flash command uses them. The real one wraps the
// engine, the vehicle interface and the flash-file preparation; tests
// substitute a scripted one.
class FlashBackend {
public:
    virtual ~FlashBackend() = default;

    // UI thread.
    virtual void abort() = 0;                       // the session's abort
    // Ends a DoIP connect under way (Abort pressed while connecting); a CAN connect is not held up.
    virtual void abortConnect() = 0;
    virtual std::int32_t progress() const = 0;      // bytes sent in this job
    virtual bool takeTraceClear() = 0;              // true once per job, at its first trace row
    virtual std::string elapsedTime() const = 0;    // the running job's stopwatch, "HH:MM:SS.hh"

    // Preparation thread.
    // The session's connect step: a project with DoIP settings over DoIP
    // (values that cannot be used are a BadIdentifier with the reason, a
    // failed connect carries why), any other with the saved CAN identifiers
    // converted with HexStringToInt; a failure after a success is tolerated.
    virtual ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved) = 0;
    // templates: the project's template values (the project check chose them).
    virtual PreparationResult prepare(const RovadavDataModels::DatablockMap& datablocks,
                                      RovadavDataModels::FlashFileMap& flashfiles,
                                      const std::function<void(SegmentRow)>& postRow,
                                      const std::optional<TemplateValues>& templates) = 0;
    // Returns when no job thread runs any more.
    virtual void waitForJob() = 0;
    // Progress to 0, the job's settings (segments, seed-key library, serial) to
    // the engine, the job thread started; the prepared folder goes with it.
    virtual void startJob(UDSClientAccess::JobSettings settings, const std::string& projectPath) = 0;
    // A prepared job that will not start (aborted in its preparation): its
    // folder removed, the interface closed.
    virtual void abandon() = 0;

    // A seed-key library trusted for this session's runs (the operator said yes).
    // The seed-key library judged with what the session trusts for its run.
    virtual brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const = 0;
    virtual void trustForThisRun(const brisa::platform::LibraryCheck& check) = 0;
    // Why the project's seed-key library must not be loaded, with what this session trusts.
    virtual std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library) const = 0;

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

    void abort() override;
    void abortConnect() override;
    std::int32_t progress() const override;
    bool takeTraceClear() override;
    std::string elapsedTime() const override;
    ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved) override;
    PreparationResult prepare(const RovadavDataModels::DatablockMap& datablocks,
                              RovadavDataModels::FlashFileMap& flashfiles,
                              const std::function<void(SegmentRow)>& postRow,
                              const std::optional<TemplateValues>& templates) override;
    void waitForJob() override;
    void startJob(UDSClientAccess::JobSettings settings, const std::string& projectPath) override;
    void abandon() override;
    brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const override;
    void trustForThisRun(const brisa::platform::LibraryCheck& check) override;
    std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library) const override;
    void subscribe(EngineEventSink& sink) override;

    UDSClientAccess::UDSNavigator& engine() { return session_.engine(); }

private:
    brisa::vehicle::PassThruChannel channel_;  // outlives the session that uses it
    FlashSession session_;
};

}  // namespace ZelvoBrisa
