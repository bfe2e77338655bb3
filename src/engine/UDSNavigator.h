#pragma once
// The flash job engine: runs one job on its own thread, walks the project's
// procedures and dispatches each service element to its handler
// (ServiceHandlers.h).
//
// Error contract: no operation lets a failure escape. A service returns
// UDS_POSITIVE_RESPONSE or UDS_NEGATIVE_RESPONSE, a procedure
// PROGRAMMING_SUCCESS or PROGRAMMING_FAILED; malformed elements end their
// procedure with the "Error: " box. The three stage exceptions only route a
// failed stage to the fail procedure and never leave UDSCore.
//
// Use (window or runner):
//   engine.ProcessingResults += [](const std::string& text, std::uint8_t status) { ... };  // also the
//   TraceBox, InformationBox, ProgressChanged and JobFinished events; handlers run on the job thread
//   and should only queue work.
//   engine.StartJob(projectPath, settings);  // segments, folder, seed-key library, serial;
//                                           // waits for an earlier job thread first
//   engine.abortJob();                 // Abort, from any thread; this engine's job only
//   engine.WaitForJob();               // returns after JobFinished, thread joined
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/EngineClock.h"
#include "engine/Events.h"
#include "engine/FlashJob.h"
#include "engine/TimeKeeper.h"
#include "engine/VehicleLink.h"
#include "models/Models.h"
#include "project/XMLFileOperation.h"

namespace UDSClientAccess {

namespace framing {
class ServiceCall;
}

enum SERVICEresponse : std::int32_t { SERVICE_SUCCESS = 0, SERVICE_FAILED = 1 };
enum FlashState : std::int32_t { State_idle = 0, State_service_erase = 1, state_service_checksum = 2 };

// The stages as the outcome names them.
inline constexpr const char* kPreProgrammingStage = "Pre-programming";
inline constexpr const char* kDataBlockStage = "Datablock programming";
inline constexpr const char* kPostProgrammingStage = "Post-programming";

struct PreProgrammingFailedException : std::exception {
    const char* what() const noexcept override { return "Pre-programming failed"; }
};
struct DataBlockProgrammingFailedException : std::exception {
    const char* what() const noexcept override { return "Datablock programming failed"; }
};
struct PostProgrammingFailedException : std::exception {
    const char* what() const noexcept override { return "Post-programming failed"; }
};

// The result line after the failing service's own when an abort stopped the
// job; the reason of the failure, whatever the fail procedure answers after it.
inline constexpr const char* kAbortedLine = "Aborted by the operator";

// Status of a result line.
inline constexpr std::uint8_t LINE_PLAIN = 0;
inline constexpr std::uint8_t LINE_ERROR = 1;    // shown red
inline constexpr std::uint8_t LINE_SUCCESS = 2;  // shown green

// One trace record: "TX", "RX", or the status tags "CRC", "Verify", "Delete".
// TX and RX carry their own copy of the bytes; the status tags carry none.
struct TraceRecord {
    std::string tag;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const TraceRecord&) const = default;
};

// What the flash history keeps of a job's exchanges (ServiceRecorded).
struct ServiceRecord {
    enum class Kind { IdentifierRead, IdentifierWrite, Negative };
    Kind kind = Kind::IdentifierRead;
    std::uint16_t did = 0;
    std::vector<std::uint8_t> bytes;  // the answer's data record, or the data written
    std::uint8_t service = 0, nrc = 0;
};

// How a job thread ended.
enum class JobResult {
    Flashed,  // all stages succeeded ("" was raised)
    Failed,   // "Fail" was raised
    Aborted,  // an abort stopped a stage: "Aborted by the operator", then "Fail"
    NotRun,   // no SupportedDatablockTypes, or no project path: nothing was run
};

// A job's end as the front ends, --json and the history take it (JobFinished).
// The failure fields are those of the service that failed the first stage
// (an aborted job's: where the abort stopped it), whatever the fail procedure
// met after it; empty for a job that flashed or never ran, and all but the
// stage for a stage that failed without a service (no procedure for a type).
struct JobOutcome {
    JobOutcome() = default;
    JobOutcome(JobResult r) : result(r) {}  // NOLINT: a bare result is an outcome without failure details

    JobResult result = JobResult::NotRun;
    std::string stage;                     // "Pre-programming", "Datablock programming", "Post-programming"
    std::optional<std::uint8_t> service;   // service id of the failing request
    std::vector<std::uint8_t> request;     // the failing request as sent
    std::optional<std::uint8_t> nrc;       // the ECU's negative response code
    std::string nrcText;                   // its name, as the result line gives it
    std::string linkError;                 // the link's own words when the link failed

    bool operator==(const JobOutcome&) const = default;
    bool operator==(JobResult r) const { return result == r; }
};

// Where a service failed, as the outcome carries it.
struct ServiceFailure {
    std::optional<std::uint8_t> service;  // its service id
    std::vector<std::uint8_t> request;    // its last request as handed to the link
    std::optional<std::uint8_t> nrc;
    std::string nrcText;
    std::string linkError;
};

// The service elements of one procedure, in document order.
using ServiceList = std::vector<pugi::xml_node>;

class UDSNavigator {
public:
    using ProgressChangedHandler = Event<>::Handler;
    using ProcessingResultsGridEvent = Event<const std::string&, std::uint8_t>::Handler;
    using InformationUpdater = Event<const std::string&>::Handler;
    using TraceUpdater = Event<const TraceRecord&>::Handler;
    using JobFinishedHandler = Event<const JobOutcome&>::Handler;

    // All raised on the job thread; subscribers should only queue work.
    Event<> ProgressChanged;
    // (Message, line status). "" ends a successful job, "Fail" a failed one.
    Event<const std::string&, std::uint8_t> ProcessingResults;
    Event<const std::string&> InformationBox;
    Event<const TraceRecord&> TraceBox;
    // Raised once as the last thing a job thread does, whatever the outcome.
    Event<const JobOutcome&> JobFinished;
    // The first failure of a job (result Failed or Aborted), as known then:
    // raised just before its "Fail" line, so whoever shows the end at that
    // line has where it failed. JobFinished still comes at the thread's end.
    Event<const JobOutcome&> StageFailed;
    // An identifier read or written, or a negative answer.
    Event<const ServiceRecord&> ServiceRecorded;

    // link, keys and clock are not owned and must outlive the engine. Without
    // a clock the engine waits in real time on a clock of its own.
    UDSNavigator(VehicleLink& link, KeyProvider& keys);
    UDSNavigator(VehicleLink& link, KeyProvider& keys, EngineClock& clock);
    // Waits for a running job thread.
    ~UDSNavigator();
    UDSNavigator(const UDSNavigator&) = delete;
    UDSNavigator& operator=(const UDSNavigator&) = delete;

    // --- job control (window and runner) ---
    // Waits for any earlier job thread, then runs a fresh job of settings
    // (UDSCoreThreadMethod(projectPath)) on a new one; Progress starts at 0.
    // Not to be called from an event handler of this engine.
    void StartJob(const std::string& projectPath, JobSettings settings);
    // Returns when the job thread has finished (JobFinished has been raised)
    // and is joined. Callable from several threads; returns at once from the job thread.
    void WaitForJob();
    bool JobRunning() const;
    // Outcome of the last job that ended.
    JobOutcome LastOutcome() const;

    // The job thread's body: runs UDSCore when pathObj holds a std::string
    // (or const char*), then raises JobFinished.
    void UDSCoreThreadMethod(const std::any& pathObj);
    UDSResponse UDSCore(const std::string& Path);
    // Runs one procedure; std::nullopt is a missing list (fails).
    UDSResponse programming(const std::optional<ServiceList>& XML_Node);
    UDSResponse DataBlockprogramming(pugi::xml_node XML_Node, const RovadavDataModels::FlashFileMap& files);
    // Abort: this engine's running job fails at its next exchange and drops
    // its checksums; its link's abort flag is set. The fail procedure then
    // runs with the flag cleared; an abort while it runs skips the rest of it.
    // Other engines, on their own links, go on.
    void abortJob();

    // The engine's way to the ECU and to the seed-key library, and its time.
    VehicleLink& link() const { return link_; }
    KeyProvider& keys() const { return keys_; }
    EngineClock& clock() const { return clock_; }
    void pauseMs(std::int64_t ms) const { clock_.pauseMs(ms); }

    // --- for the service handlers (ServiceHandlers.h), on the job thread ---
    void raiseInformation(const std::string& text) { InformationBox.raise(text); }
    // The next checksum of a width (16 or 32) for a check routine; throws when none is left.
    std::uint32_t takeChecksum(std::int32_t width);

    // The template values of the running job, copied when it began; outside
    // a job, the current ones.
    ZelvoBrisa::TemplateValues JobTemplateValues() const;

    // True once per job, at its first trace record: the window clears its trace then.
    bool takeTraceClear() { return trace_clear.exchange(0) != 0; }

    // The running job (job thread). StartJob replaces it; tests that call
    // UDSCore or a handler directly set it up themselves.
    FlashJob job;
    pugi::xml_document zProj;
    // Bytes sent in this job; read by the window's and runner's progress.
    std::atomic<std::int32_t> Progress{0};
    std::atomic<std::int32_t> trace_clear{0};
    // Restarted when a job begins; result lines are stamped from it.
    TimeKeeper Stopwatch;
    // Carried from a sequence read to a "Sequence" write, across this engine's jobs.
    std::atomic<std::int32_t> app_sequence_num{0};

private:
    friend class framing::ServiceCall;
    void raiseLine(const std::string& text, std::uint8_t status);
    void raiseLine(const std::string& text) { raiseLine(text, std::exchange(job.E_FLAG, std::uint8_t{0})); }
    void raiseTrace(const char* tag, std::size_t length, const std::uint8_t* bytes = nullptr);

    JobOutcome runJob(const std::string& path);
    void setOutcome(JobOutcome outcome);
    void endOfJob();
    // A stage failed: the abort line if an abort caused it, "Fail", then the
    // fail procedure. The first failed stage of a job and its failing service
    // are the outcome's; the fail procedure's own failures are not.
    void failStage(const char* stage);
    void runFailProcedure();
    ServiceList selectServices(const char* xpath) const;
    // Drops the checksums when an abort asked for it (job thread).
    void honourChecksumReset();

    std::atomic<bool> checksumResetRequested_{false};
    // Aborts asked for since the last job ended; like the link's flag, one
    // that comes while no job runs counts for the next.
    std::atomic<int> aborts_{0};
    int abortsAtFailure_ = 0;  // job thread
    bool stageFailedRaised_ = false;  // job thread: StageFailed once per job, for its first failure
    TraceRecord traceRecord_;  // job thread; refilled by each raiseTrace
    // What the running service sent and met (ServiceCall fills it), and a copy
    // of it when that service failed its procedure. Job thread.
    ServiceFailure runningService_;
    std::optional<ServiceFailure> failedService_;
    JobOutcome stageFailure_;  // the first failed stage of the running job

    VehicleLink& link_;
    KeyProvider& keys_;
    SteadyClock ownClock_;
    EngineClock& clock_;

    mutable std::mutex outcomeMutex_;
    JobOutcome lastOutcome_;  // under outcomeMutex_
    mutable std::mutex jobMutex_;
    std::condition_variable jobDone_;
    bool jobActive_ = false;
    std::thread jobThread_;
    std::thread::id jobThreadId_;
};

}  // namespace UDSClientAccess
