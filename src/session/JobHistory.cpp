#include "session/JobHistory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "flashfiles/Checksums.h"
#include "platform/Diagnostics.h"
#include "platform/LibraryTrust.h"
#include "platform/MappedFile.h"

namespace ZelvoBrisa {

using brisa::history::HistoryStore;
using UDSClientAccess::JobOutcome;
using UDSClientAccess::JobResult;
using UDSClientAccess::ServiceRecord;

namespace {

std::string hostName() {
    // POSIX leaves open whether a truncated name gets a terminator, so the buffer is zeroed and
    // its last byte is never offered.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// The password entry of the real user id comes first, then USER, then an empty string. A
// std::string must not be built from a null pointer, hence the checks.
std::string userName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

// A write during the job waits this long for another program's lock, then stays in memory.
constexpr int kWriteWaitMs = 250;

// A file that cannot be hashed gives an empty text and the reason is dropped, so the job is still
// recorded.
std::string sha256OrEmpty(const std::string& path) {
    std::string hex, reason;
    return brisa::platform::sha256Of(path, hex, reason) ? hex : std::string();
}

}  // namespace

JobHistory::JobHistory(UDSClientAccess::UDSNavigator& engine)
    : engine_(engine), warn_([](const std::string& text) { brisa::platform::diag("warning: " + text); }) {
    subResults_ = engine_.ProcessingResults.subscribe([this](const std::string& text, std::uint8_t status) {
        if (status != UDSClientAccess::LINE_ERROR) return;
        std::lock_guard lock(mutex_);
        // After an abort, the abort stays the reason.
        if (failingLine_ != UDSClientAccess::kAbortedLine) failingLine_ = text;
    });
    subRecords_ = engine_.ServiceRecorded.subscribe([this](const ServiceRecord& r) {
        std::lock_guard lock(mutex_);
        if (jobId_.empty() || !store_) return;
        // Behind a lock already: try once without waiting, the job goes on either way.
        const int wait = pending() ? 0 : kWriteWaitMs;
        records_.push_back(r);
        flush(wait);
    });
    subFinished_ = engine_.JobFinished.subscribe([this](const JobOutcome& outcome) { finished(outcome); });
}

// The handlers captured this, so they must be gone before the members are. engine_ is a reference,
// so the engine has to outlive this object.
JobHistory::~JobHistory() {
    engine_.ProcessingResults.unsubscribe(subResults_);
    engine_.ServiceRecorded.unsubscribe(subRecords_);
    engine_.JobFinished.unsubscribe(subFinished_);
}

// Read when jobStarting fills the start entry, so a change during a job shows from the next one.
void JobHistory::setIdentity(Identity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

// warn runs with mutex_ held and must not call back into this object, because std::mutex is not
// recursive. An empty function silences the warnings.
void JobHistory::setWarning(std::function<void(const std::string&)> warn) {
    std::lock_guard lock(mutex_);
    warn_ = std::move(warn);
}

void JobHistory::setTraceLog(std::string path) {
    std::lock_guard lock(mutex_);
    traceLog_ = std::move(path);
}

std::string JobHistory::jobId() const {
    std::lock_guard lock(mutex_);
    return jobId_;
}

// Caller holds mutex_.
void JobHistory::warnOnce() {
    // warned_ is set before the text is looked at, so ten failed records in one job still give at
    // most one line from here.
    if (warned_ || !store_) return;
    warned_ = true;
    if (const std::string text = store_->warning(); !text.empty() && warn_) warn_(text);
}

// Caller holds mutex_.
bool JobHistory::pending() const {
    return !startWritten_ || blocksWritten_ < blocks_.size() || recordsWritten_ < records_.size() ||
           (end_ && !endWritten_);
}

// Caller holds mutex_.
bool JobHistory::flush(int waitMs) {
    while (store_ && store_->isOpen() && pending()) {
        store_->setBusyWait(waitMs);
        bool ok = true;
        if (!startWritten_) {
            ok = startWritten_ = store_->begin(start_);
        } else if (blocksWritten_ < blocks_.size()) {
            ok = store_->datablock(jobId_, blocks_[blocksWritten_]);
            blocksWritten_ += ok;
        } else if (recordsWritten_ < records_.size()) {
            const ServiceRecord& r = records_[recordsWritten_];
            if (r.kind == ServiceRecord::Kind::Negative)
                ok = store_->negative(jobId_, {r.service, r.nrc});
            else
                ok = store_->identifier(jobId_, {r.kind == ServiceRecord::Kind::IdentifierWrite, r.did, r.bytes});
            recordsWritten_ += ok;
        } else {
            ok = endWritten_ = store_->end(jobId_, *end_);
        }
        if (ok) continue;
        if (store_->busy()) return false;  // kept for the next try
        if (store_->damaged() && !rewritten_) {
            // The store moved the damaged file aside: the whole record goes into a new one.
            rewritten_ = true;
            const std::string moved = store_->warning();
            const std::optional<std::filesystem::path> path = HistoryStore::defaultPath();
            if (path && store_->open(*path)) {
                if (warn_) warn_(moved);
                startWritten_ = endWritten_ = false;
                blocksWritten_ = recordsWritten_ = 0;
                continue;
            }
        }
        warnOnce();
        return false;
    }
    return !pending();
}

void JobHistory::jobStarting(const std::string& projectPath, const UDSClientAccess::JobSettings& settings,
                             const RovadavDataModels::CanDeviceSettingsAttributes& saved,
                             const RovadavDataModels::DatablockMap& blocks, const Device& device) {
    std::lock_guard lock(mutex_);
    jobId_.clear();
    failingLine_.clear();
    warned_ = false;
    aborted_ = false;
    start_ = {};
    blocks_.clear();
    records_.clear();
    end_.reset();
    startWritten_ = endWritten_ = rewritten_ = false;
    blocksWritten_ = recordsWritten_ = 0;
    const std::optional<std::filesystem::path> path = HistoryStore::defaultPath();
    if (!path) return;  // BRISA_HISTORY=off
    // Opened once per session, again after a failure (the folder may be writable by now)
    // or when another process moved the file aside.
    if (!store_ || !store_->isOpen() || !store_->stillAtPath()) {
        store_ = std::make_unique<HistoryStore>();
        if (!store_->open(*path)) {
            warnOnce();
            return;
        }
        // What open did to a damaged file is worth a line even when it worked.
        if (const std::string text = store_->warning(); !text.empty() && warn_) warn_(text);
    }

    brisa::history::JobStart start;
    start.id = brisa::history::newJobId();
    start.startedUtc = brisa::history::utcNow();
    start.host = hostName();
    start.user = userName();
    start.program = identity_.program;
    start.version = identity_.version;
    start.serial = settings.Tester_serial_number;
    start.channel = identity_.channel;
    start.projectPath = projectPath;
    start.projectSha256 = sha256OrEmpty(projectPath);
    {
        pugi::xml_document doc;
        if (doc.load_file(projectPath.c_str())) {
            start.templateOem = doc.select_node("/TemplateInfo/OEM").node().text().get();
            start.templateName = doc.select_node("/TemplateInfo/TemplateName").node().text().get();
        }
    }
    start.deviceName = device.name;
    start.deviceVendor = device.vendor;
    start.deviceLibrary = device.library;
    start.bitRate = saved.BaudRate;
    start.physicalId = saved.PhysicalCANID;
    start.responseId = saved.ResponseCANID;
    start.functionalId = saved.FunctionalCANID;
    start.pid = ::getpid();
    start.pidStart = brisa::history::processStart(start.pid);
    start_ = start;
    jobId_ = start.id;

    for (const auto& [key, segments] : settings.Flashingfiles) {
        const auto source = blocks.find(key);
        for (const auto& segment : segments) {
            brisa::history::DatablockRecord record;
            record.type = segment.Type;
            record.path = source != blocks.end() ? source->second.Path : segment.path;
            record.sha256 = sha256OrEmpty(record.path);
            record.startAddress = segment.startAddress;
            record.length = segment.total_length;
            brisa::platform::MappedInputFile image;
            if (segment.total_length > 0 && image.open(segment.path) == brisa::platform::MappedInputFile::Status::Ok &&
                image.size() >= segment.total_length) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
                record.crc16 = ZelvoParserLib::CRCUtil::crc16({bytes, segment.total_length});
                record.crc32 = ZelvoParserLib::CRCUtil::CalCrc32(segment.total_length, bytes);
            }
            blocks_.push_back(std::move(record));
        }
    }
    flush(kWriteWaitMs);
}

void JobHistory::finished(const JobOutcome& outcome) {
    std::lock_guard lock(mutex_);
    if (jobId_.empty() || !store_) return;
    brisa::history::JobEnd end;
    end.outcome = outcome == JobResult::Flashed                       ? "flashed"
                  : aborted_ || outcome == JobResult::Aborted ? "aborted"
                                                               : "failed";
    end.failingLine = outcome == JobResult::Flashed ? std::string() : failingLine_;
    if (outcome != JobResult::Flashed) {
        end.failingStage = outcome.stage;
        end.failingService = outcome.service;
        end.nrc = outcome.nrc;
        end.nrcText = outcome.nrcText;
        end.linkError = outcome.linkError;
    }
    end.bytes = engine_.Progress.load();
    end.durationMs = engine_.Stopwatch.Elapsed().count();
    end.traceLog = traceLog_;
    end.endedUtc = brisa::history::utcNow();  // the job's end, however late the store takes it
    end_ = end;
    // What another program's lock held up is written now, within a bound of its own.
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    while (!flush(1000) && store_->isOpen() && store_->busy()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            warned_ = true;
            if (warn_)
                warn_(store_->warning() + " for " + std::to_string(kEndWait.count() / 1000) +
                      " s; this job is not recorded whole");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    store_->setBusyWait(1000);
}

}  // namespace ZelvoBrisa
