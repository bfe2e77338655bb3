#pragma once
// Records the jobs of one flash session in the flash history
// (history/HistoryStore.h): the start with everything that identifies the job,
// each datablock with its hashes and checksums, the identifiers read and
// written and the negative answers as they happen, and the outcome.
//
// Never in the way: a history that cannot be opened or written gives one
// warning line through `warn` and the job goes on unrecorded.
//
// The job's record is kept in memory until it is written: a history another
// program holds locked for a while costs the job no wait and none of its
// record; what could not be written then is written with the next record, and
// at the job's end within kEndWait. A file found damaged while the job
// records is moved aside by the store, and the whole record is written again
// into the new one (once a job).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/UDSNavigator.h"
#include "history/HistoryStore.h"
#include "models/Models.h"
#include "platform/Version.h"

namespace ZelvoBrisa {

class JobHistory {
public:
    struct Identity {
        std::string program = "brisa";
        std::string version = brisa::platform::kVersion;
        std::string channel;  // station channel, if any
    };
    struct Device {
        std::string name, vendor, library;
    };

    explicit JobHistory(UDSClientAccess::UDSNavigator& engine);
    ~JobHistory();
    JobHistory(const JobHistory&) = delete;
    JobHistory& operator=(const JobHistory&) = delete;

    void setIdentity(Identity identity);
    void setWarning(std::function<void(const std::string&)> warn);
    // The trace log the next job writes, recorded with its end.
    void setTraceLog(std::string path);
    // The next job ends as "aborted" rather than "failed".
    void noteAbort() { aborted_ = true; }

    // Before the job thread starts: the job's row and datablocks.
    void jobStarting(const std::string& projectPath, const UDSClientAccess::JobSettings& settings,
                     const RovadavDataModels::CanDeviceSettingsAttributes& saved,
                     const RovadavDataModels::DatablockMap& blocks, const Device& device);
    // The id of the job being recorded (empty when none).
    std::string jobId() const;

    // How long the end of a job waits for a history another program holds.
    static constexpr std::chrono::milliseconds kEndWait{5000};

private:
    void warnOnce();
    void finished(const UDSClientAccess::JobOutcome& outcome);
    // Writes what is not written yet, each write waiting up to waitMs for a lock; true when nothing is left.
    bool flush(int waitMs);
    bool pending() const;

    UDSClientAccess::UDSNavigator& engine_;
    std::size_t subResults_ = 0, subRecords_ = 0, subFinished_ = 0;
    Identity identity_;
    std::function<void(const std::string&)> warn_;
    std::unique_ptr<brisa::history::HistoryStore> store_;
    mutable std::mutex mutex_;
    std::string jobId_, failingLine_, traceLog_;
    std::atomic<bool> aborted_{false};
    bool warned_ = false;

    // The job's record, and how much of it the store holds.
    brisa::history::JobStart start_;
    std::vector<brisa::history::DatablockRecord> blocks_;
    std::vector<UDSClientAccess::ServiceRecord> records_;
    std::optional<brisa::history::JobEnd> end_;
    bool startWritten_ = false, endWritten_ = false, rewritten_ = false;
    std::size_t blocksWritten_ = 0, recordsWritten_ = 0;
};

}  // namespace ZelvoBrisa
