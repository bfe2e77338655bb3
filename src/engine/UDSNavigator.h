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
//   UDSNavigator::Flashingfiles = segments; engine.Progress = 0;
//   engine.StartJob(projectPath);      // waits for an earlier job thread first
//   UDSNavigator::dis_connect();       // Abort/Disconnect, from any thread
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
#include <vector>

#include "engine/Events.h"
#include "engine/VehicleLink.h"
#include "models/Models.h"
#include "project/XMLFileOperation.h"

namespace UDSClientAccess {

namespace framing {
class ServiceCall;
}

enum SERVICEresponse : std::int32_t { SERVICE_SUCCESS = 0, SERVICE_FAILED = 1 };
enum FlashState : std::int32_t { State_idle = 0, State_service_erase = 1, state_service_checksum = 2 };

struct PreProgrammingFailedException : std::exception {
    const char* what() const noexcept override { return "Pre-programming failed"; }
};
struct DataBlockProgrammingFailedException : std::exception {
    const char* what() const noexcept override { return "Datablock programming failed"; }
};
struct PostProgrammingFailedException : std::exception {
    const char* what() const noexcept override { return "Post-programming failed"; }
};

// Status of a result line.
inline constexpr std::uint8_t LINE_PLAIN = 0;
inline constexpr std::uint8_t LINE_ERROR = 1;    // shown red
inline constexpr std::uint8_t LINE_SUCCESS = 2;  // shown green

// One trace record: "TX", "RX", or the status tags "CRC", "Verify", "Delete".
// TX and RX carry their own copy of the bytes; the status tags carry none.
struct TraceRecord {
    std::string tag;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const TraceRecord&) const = default;
};

// How a job thread ended (JobFinished).
enum class JobOutcome {
    Flashed,  // all stages succeeded ("" was raised)
    Failed,   // "Fail" was raised
    NotRun,   // no SupportedDatablockTypes, or no project path: nothing was run
};

// The service elements of one procedure, in document order.
using ServiceList = std::vector<pugi::xml_node>;

class UDSNavigator {
public:
    using ProgressChangedHandler = Event<>::Handler;
    using ProcessingResultsGridEvent = Event<const std::string&, std::uint8_t>::Handler;
    using InformationUpdater = Event<const std::string&>::Handler;
    using TraceUpdater = Event<const TraceRecord&>::Handler;
    using JobFinishedHandler = Event<JobOutcome>::Handler;

    // All raised on the job thread; subscribers should only queue work.
    Event<> ProgressChanged;
    // (Message, line status). "" ends a successful job, "Fail" a failed one.
    Event<const std::string&, std::uint8_t> ProcessingResults;
    Event<const std::string&> InformationBox;
    Event<const TraceRecord&> TraceBox;
    // Raised once as the last thing a job thread does, whatever the outcome.
    Event<JobOutcome> JobFinished;

    // link and keys are not owned and must outlive the engine; the defaults are
    // the process's default channel and the seed-key library.
    explicit UDSNavigator(VehicleLink& link = defaultVehicleLink(), KeyProvider& keys = defaultKeyProvider());
    // Waits for a running job thread.
    ~UDSNavigator();
    UDSNavigator(const UDSNavigator&) = delete;
    UDSNavigator& operator=(const UDSNavigator&) = delete;

    // --- job control (window and runner) ---
    // Waits for any earlier job thread, then runs UDSCoreThreadMethod(projectPath)
    // on a new one. Not to be called from an event handler of this engine.
    void StartJob(const std::string& projectPath);
    // Returns when the job thread has finished (JobFinished has been raised)
    // and is joined. Callable from several threads; returns at once from the job thread.
    void WaitForJob();
    bool JobRunning() const;
    // Outcome of the last job that ended.
    JobOutcome LastOutcome() const { return lastOutcome_.load(); }

    // The job thread's body: runs UDSCore when pathObj holds a std::string
    // (or const char*), then raises JobFinished.
    void UDSCoreThreadMethod(const std::any& pathObj);
    UDSResponse UDSCore(const std::string& Path);
    // Runs one procedure; std::nullopt is a missing list (fails).
    UDSResponse programming(const std::optional<ServiceList>& XML_Node);
    UDSResponse DataBlockprogramming(pugi::xml_node XML_Node, const RovadavDataModels::FlashFileMap& files);
    // Abort and Disconnect: the running job fails at its next exchange and
    // drops its checksums; the abort flag of every engine's link is set.
    static void dis_connect();

    // The engine's way to the ECU and to the seed-key library.
    VehicleLink& link() const { return link_; }
    KeyProvider& keys() const { return keys_; }

    // --- for the service handlers (ServiceHandlers.h), on the job thread ---
    void raiseInformation(const std::string& text) { InformationBox.raise(text); }
    // The next checksum of a width (16 or 32) for a check routine; throws when none is left.
    std::uint32_t takeChecksum(std::int32_t width);

    // The template values of the running job, copied when it started (StartJob,
    // or UDSCore when called directly); outside a job, the current ones.
    ZelvoBrisa::TemplateValues JobTemplateValues() const;

    // --- instance state (job thread, except Progress) ---
    pugi::xml_document zProj;
    std::atomic<std::int32_t> Progress{0};
    std::int32_t code_address = 0;
    std::int32_t code_length = 0;
    std::string file_path;
    std::uint16_t data_length_36 = 0;

    // --- shared state ---
    // Set by the window before a job starts; only read by the job.
    static inline RovadavDataModels::FlashFileMap Flashingfiles;
    // Checksums of this job, one per qualifying datablock. They belong to the
    // job thread: dis_connect only asks for them to be dropped.
    static inline std::vector<std::uint16_t> CRC16List;
    static inline std::vector<std::uint32_t> CRC32List;
    static inline std::int32_t CRC_16_INDEX = 0;
    static inline std::int32_t CRC_32_INDEX = 0;
    // Status of the next result line; back to 0 once the line is raised.
    static inline std::atomic<std::uint8_t> E_FLAG{0};
    static inline std::atomic<std::int32_t> trace_clear{0};
    static inline std::atomic<std::int32_t> can_deviceconnection_intial{0};
    // Carried from a sequence read to a "Sequence" write; never reset.
    static inline std::atomic<std::int32_t> app_sequence_num{0};

private:
    friend class framing::ServiceCall;
    void raiseLine(const std::string& text, std::uint8_t status);
    void raiseLine(const std::string& text) { raiseLine(text, E_FLAG.exchange(0)); }
    void raiseTrace(const char* tag, std::uint16_t length, const std::uint8_t* bytes = nullptr);

    JobOutcome runJob(const std::string& path);
    void endOfJob();
    ServiceList selectServices(const char* xpath) const;
    // Drops the checksums when dis_connect asked for it (job thread).
    static void honourChecksumReset();
    static void clearChecksums();

    static inline std::atomic<bool> checksumResetRequested_{false};

    // Set before the job thread starts and dropped by it at the end.
    std::optional<ZelvoBrisa::TemplateValues> jobTemplates_;

    VehicleLink& link_;
    KeyProvider& keys_;

    std::atomic<JobOutcome> lastOutcome_{JobOutcome::NotRun};
    mutable std::mutex jobMutex_;
    std::condition_variable jobDone_;
    bool jobActive_ = false;
    std::thread jobThread_;
    std::thread::id jobThreadId_;
};

}  // namespace UDSClientAccess
