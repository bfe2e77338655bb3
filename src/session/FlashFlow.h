#pragma once
// One Flash command below its front end, on the project as stored: the
// checks (project file, template catalogue, settings, DoIP values or bit rate
// and identifiers, project check, seed-key library), connect, prepare, start,
// wait with progress, abort, and the end as the job's typed outcome. The
// front ends (brisa-flash, a station channel) only render its events.
//
// Error contract: run() never throws; whatever goes wrong is a note and a
// summary that says "not started" or "failed". Every event is raised on the
// thread that calls run(), except result, endLine, information, trace,
// traceMark, traceClear and stageFailed, which come from the job thread while
// the job runs, and the notes of interrupt(), which come from its caller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/UDSNavigator.h"
#include "flashfiles/HexFile_FO.h"
#include "platform/LibraryTrust.h"
#include "session/FlashSession.h"
#include "session/JobHistory.h"
#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {

enum class FlowStage { Connecting, Preparing, Flashing };
// "connecting", "preparing", "flashing".
const char* flowStageName(FlowStage stage);

enum class FlowEnd { Flashed, Failed, Interrupted, NotStarted };
// "success", "failed", "interrupted", "not started".
const char* flowEndName(FlowEnd end);

struct FlowSummary {
    FlowEnd end = FlowEnd::NotStarted;
    std::int64_t bytes = 0;
    std::int64_t totalBytes = 0;
    std::chrono::milliseconds duration{0};
    std::string warning;  // what went wrong beside the job (a trace log that lost lines)
};

struct FlowOptions {
    std::string project;
    std::optional<std::string> logFile;  // trace lines appended here
    std::optional<std::string> seedkey;  // default: the project's sec_dll_path
    // The operator named seedkey (brisa-flash --seedkey): trusted for this run. A
    // station file's seedkey travels with its projects and must be trusted already.
    bool trustSeedkey = false;
    std::optional<std::string> serial;   // tester serial number
    std::optional<std::string> device;   // NAME or descriptor file stem; default: the "J2534" device
    std::string program = "brisa-flash";  // as the flash history records it
    std::string channel;                  // station channel name, if any
};

// What a flow reports. Every receiver has a default that drops it.
class FlowEvents {
public:
    virtual ~FlowEvents() = default;
    virtual void stage(FlowStage stage) { (void)stage; }
    // A line of the flow itself (why it could not start, abort requested).
    virtual void note(const std::string& text) { (void)text; }
    // Something of the project the job passes over (a skipped service, a misspelt element).
    virtual void warning(const std::string& text) { (void)text; }
    virtual void information(const std::string& text) { (void)text; }
    // The connect's result, whatever its step (a tolerated failure goes on to the preparation).
    virtual void connected(const ConnectResult& result) { (void)result; }
    // The project's seed-key library is not trusted (or changed since): true
    // trusts it for this run. Asked at most once a run, on the run's thread.
    virtual bool trustLibrary(const brisa::platform::LibraryCheck& check) {
        (void)check;
        return false;
    }
    virtual void segment(const ZelvoParserLib::SegmentRow& row) { (void)row; }
    virtual void totalSize(std::int64_t bytes) { (void)bytes; }
    // A result line of the job ("" and "Fail" are not lines: finished says how it ended).
    virtual void result(const std::string& elapsed, const std::string& text, std::uint8_t status) {
        (void)elapsed, (void)text, (void)status;
    }
    // The job's end line: "" after a success, "Fail" after a failure (the fail procedure still runs).
    virtual void endLine(const std::string& text) { (void)text; }
    // Trace records are only taken when asked for: each copies its bytes.
    virtual bool wantsTrace() const { return false; }
    // A TX or RX record with the identifiers (or DoIP logical addresses) its row names.
    virtual void trace(const UDSClientAccess::TraceRecord& record, const std::string& requestId,
                       const std::string& answerId) {
        (void)record, (void)requestId, (void)answerId;
    }
    // A status record ("Verify", "CRC", "Delete"), when trace records are wanted.
    virtual void traceMark(const std::string& tag) { (void)tag; }
    // Once a job, before its first TX or RX record: the trace shown so far belongs to the last job.
    virtual void traceClear() {}
    // Current byte count, at most ten times a second while the job runs, and once at its end.
    virtual void progress(std::int64_t bytes, std::chrono::milliseconds elapsed) { (void)bytes, (void)elapsed; }
    // The job's first failure (Failed or Aborted) as the engine knows it at
    // its "Fail" line, from the job thread; the job still runs its fail procedure.
    virtual void stageFailed(const UDSClientAccess::JobOutcome& outcome) { (void)outcome; }
    // The last event of a run. outcome is NotRun when no job started.
    virtual void finished(const UDSClientAccess::JobOutcome& outcome, const FlowSummary& summary) {
        (void)outcome, (void)summary;
    }
};

// The job's events a flow subscribes to (raised on the job thread).
struct FlowJobEvents {
    UDSClientAccess::Event<const std::string&, std::uint8_t>& results;
    UDSClientAccess::Event<const std::string&>& information;
    UDSClientAccess::Event<const UDSClientAccess::TraceRecord&>& trace;
    UDSClientAccess::Event<const UDSClientAccess::JobOutcome&>& stageFailed;
    UDSClientAccess::Event<const UDSClientAccess::JobOutcome&>& finished;
};

// What a flow asks of its session: a FlashSession (sessionForFlow), or a
// scripted one where a front end is tested without a vehicle.
class FlowSession {
public:
    virtual ~FlowSession() = default;

    // The devices a device name is chosen from; why the last CAN connect failed (may be empty).
    virtual std::shared_ptr<const std::vector<J2534Device>> devices() const = 0;
    virtual std::string deviceError() const = 0;
    // Trust as FlashSession keeps it for its runs.
    virtual bool trustForThisRun(const std::string& path) = 0;
    virtual void trustForThisRun(const brisa::platform::LibraryCheck& check) = 0;
    virtual brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const = 0;
    virtual std::optional<std::string> seedKeyProblem(const std::string& projectPath,
                                                      const std::string& library) const = 0;
    // Who runs the next job, for its history record; warning takes a record that is lost.
    virtual void identify(JobHistory::Identity identity, std::function<void(const std::string&)> warning,
                          const std::string& traceLog) = 0;
    virtual void selectDevice(const std::string& name) = 0;
    virtual ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved) = 0;
    // Ends a DoIP connect under way; a CAN connect is not held up.
    virtual void abortConnect() = 0;
    // The ECU's logical address on the DoIP link of the last connect.
    virtual std::uint16_t doipEcuAddress() const = 0;
    virtual ZelvoParserLib::PreparationResult prepare(const RovadavDataModels::DatablockMap& blocks,
                                                      RovadavDataModels::FlashFileMap& flashfiles,
                                                      const std::function<void(ZelvoParserLib::SegmentRow)>& postRow,
                                                      const std::optional<TemplateValues>& templates) = 0;
    virtual void abandon() = 0;
    virtual FlowJobEvents jobEvents() = 0;
    virtual std::string elapsedTime() const = 0;
    virtual bool takeTraceClear() = 0;
    virtual void start(const std::string& projectPath, UDSClientAccess::JobSettings settings) = 0;
    virtual bool running() const = 0;
    virtual void waitForJob() = 0;
    virtual void abort() = 0;
    virtual std::int64_t progress() const = 0;
};

// session as a flow uses it; session outlives the result.
std::unique_ptr<FlowSession> sessionForFlow(FlashSession& session);

class FlashFlow {
public:
    FlashFlow(FlashSession& session, FlowEvents& events);
    FlashFlow(FlowSession& session, FlowEvents& events) : session_(session), events_(events) {}

    // One run. interrupt counts the operator's aborts and is polled: the
    // first aborts the job like the Abort button does (the call returns after
    // the fail procedure and the closing of the interface), a second skips
    // what is left of the fail procedure. Before the job starts, any abort
    // cancels it; during a DoIP connect it ends the connect.
    FlowSummary run(const FlowOptions& options, const std::atomic<int>& interrupt);
    FlowSummary run(const FlowOptions& options);

    // One abort, as one more count of interrupt, from any thread: it reaches
    // the session before this returns (the job, or a DoIP connect under way),
    // where the polled count waits for the next tick.
    void interrupt();

private:
    FlowSummary runUnguarded(const FlowOptions& options, bool& jobStarted);
    FlowSummary end(FlowSummary summary, const UDSClientAccess::JobOutcome& outcome = {});
    // The aborts asked for so far, the polled ones and interrupt()'s.
    int asked() const {
        const std::atomic<int>* polled = polled_.load();
        return (polled ? polled->load() : 0) + own_.load();
    }
    // Passes each abort not yet passed on to the session.
    void passAborts();

    std::unique_ptr<FlowSession> adapted_;  // when made on a FlashSession
    FlowSession& session_;
    FlowEvents& events_;
    std::atomic<const std::atomic<int>*> polled_{nullptr};  // the running run()'s interrupt
    std::atomic<int> own_{0};                   // interrupt()'s
    std::mutex abortMutex_;                     // the counting below
    enum class Phase { Before, DoipConnect, Job, Done } phase_ = Phase::Before;
    int passed_ = 0;                            // aborts the job was given
};

}  // namespace ZelvoBrisa
