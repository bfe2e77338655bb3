#pragma once
// Records the jobs of one flash session in the flash history
// (history/HistoryStore.h): the start with everything that identifies the job,
// each datablock with its hashes and checksums, the identifiers read and
// written and the negative answers as they happen, and the outcome.
//
// Never in the way: a history that cannot be opened or written gives one
// warning line through `warn` and the job goes on unrecorded.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

private:
    void warnOnce();
    void finished(UDSClientAccess::JobOutcome outcome);

    UDSClientAccess::UDSNavigator& engine_;
    std::size_t subResults_ = 0, subRecords_ = 0, subFinished_ = 0;
    Identity identity_;
    std::function<void(const std::string&)> warn_;
    std::unique_ptr<brisa::history::HistoryStore> store_;
    mutable std::mutex mutex_;
    std::string jobId_, failingLine_, traceLog_;
    std::atomic<bool> aborted_{false};
    bool warned_ = false;
};

}  // namespace ZelvoBrisa
