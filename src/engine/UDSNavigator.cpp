#include "engine/UDSNavigator.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "engine/ServiceCall.h"
#include "engine/ServiceHandlers.h"
#include "engine/TimeKeeper.h"
#include "engine/VehicleLink.h"
#include "flashfiles/Checksums.h"
#include "flashfiles/HexFile_FO.h"
#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/MappedFile.h"
#include "platform/Notifier.h"

namespace UDSClientAccess {
namespace {

using framing::ServiceFormatError;

// A project value the job cannot run without.
struct ProjectError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A segment file mapped for its checksum; its first total_length bytes are
// the image. Mapped rather than read, so no image-sized heap copy is made.
brisa::platform::MappedInputFile mapSegment(const RovadavDataModels::Datablocks& segment) {
    using Status = brisa::platform::MappedInputFile::Status;
    brisa::platform::MappedInputFile file;
    const Status status = file.open(segment.path);
    // A file that cannot be opened is an error even for an image of length 0; the other statuses
    // are tolerated for such an image.
    if (status == Status::OpenFailed) throw ProjectError("Could not open segment file '" + segment.path + "'.");
    // An empty image needs no bytes (and an empty file cannot be mapped).
    if (segment.total_length > 0 && (status != Status::Ok || file.size() < segment.total_length))
        throw ProjectError("Segment file '" + segment.path + "' holds fewer than " +
                           std::to_string(segment.total_length) + " bytes.");
    return file;
}

// The width stays 0 unless checksums are used.
struct ChecksumRule {
    bool used = false;
    std::int32_t width = 0;
};

// "//Checksum" and "//Perodic_Tester_Present", checked before anything is read or sent.
ChecksumRule checksumRule(const pugi::xml_document& project) {
    ChecksumRule rule;
    pugi::xml_node checksum = project.select_node("//Checksum").node();
    if (!checksum) return rule;
    try {
        rule.used = framing::requiredBool(checksum, "Used");
        // CRC is read only when Used is true, so an unused Checksum element may leave it out.
        if (rule.used) rule.width = framing::requiredDecimal(checksum, "CRC");
    } catch (const ServiceFormatError& e) {
        throw ProjectError(std::string("Checksum: ") + e.what());
    }
    return rule;
}

// A missing element means no keep-alive, while one with unreadable text stops the job before
// anything is sent.
bool keepAliveWanted(const pugi::xml_document& project) {
    pugi::xml_node node = project.select_node("//Perodic_Tester_Present").node();
    if (!node) return false;
    try {
        return framing::parseBool(framing::textOf(node), "Perodic_Tester_Present");
    } catch (const ServiceFormatError& e) {
        throw ProjectError(e.what());
    }
}

}  // namespace

UDSNavigator::UDSNavigator(VehicleLink& link, KeyProvider& keys) : link_(link), keys_(keys), clock_(ownClock_) {}

UDSNavigator::UDSNavigator(VehicleLink& link, KeyProvider& keys, EngineClock& clock)
    : link_(link), keys_(keys), clock_(clock) {}

UDSNavigator::~UDSNavigator() { WaitForJob(); }

// --- events --------------------------------------------------------------------

void UDSNavigator::raiseLine(const std::string& text, std::uint8_t status) {
    // Handlers see the line's status in job.E_FLAG as well as in their argument; it is back to 0
    // afterwards, so it doesn't colour the next line.
    job.E_FLAG = status;
    ProcessingResults.raise(text, status);
    job.E_FLAG = 0;
}

void UDSNavigator::raiseTrace(const char* tag, std::size_t length, const std::uint8_t* bytes) {
    if (!TraceBox.hasSubscribers()) return;
    // One record for every raise: handlers copy what they keep, so a block's
    // record allocates nothing once the buffer has grown to a block.
    TraceRecord& record = traceRecord_;
    record.tag.assign(tag);
    record.length = static_cast<std::uint32_t>(length);
    if (bytes) {
        record.bytes.assign(bytes, bytes + length);
    } else {
        record.bytes.clear();
    }
    TraceBox.raise(record);
}

// --- job control ---------------------------------------------------------------

void UDSNavigator::StartJob(const std::string& projectPath, JobSettings settings) {
    std::unique_lock lock(jobMutex_);
    // Waiting for the flag releases the mutex, which the old thread needs in order to clear it;
    // joining first with the mutex held would deadlock.
    jobDone_.wait(lock, [&] { return !jobActive_; });
    if (jobThread_.joinable()) jobThread_.join();
    // Taken here, before the thread runs: a later scan of the template
    // catalogue belongs to the next job.
    if (!settings.templates) settings.templates = ZelvoBrisa::XMLFileOperation::TemplateValuesSnapshot();
    // The old thread is joined by now, so nothing on it still reads the job being replaced.
    job = FlashJob(std::move(settings));
    Progress.store(0);
    jobActive_ = true;
    // The job's boxes go where its starter's go (a station channel's own reporter).
    jobThread_ = std::thread([this, projectPath, boxes = brisa::platform::threadNotifier()] {
        brisa::platform::setThreadNotifier(boxes);
        UDSCoreThreadMethod(std::any(projectPath));
        {
            // The flag changes under the mutex so that a waiter cannot miss the notification
            // between its test and its sleep.
            std::lock_guard done(jobMutex_);
            jobActive_ = false;
        }
        jobDone_.notify_all();
    });
    // Set while the mutex is still held, so WaitForJob, which takes the same mutex, never compares
    // against the previous job's id.
    jobThreadId_ = jobThread_.get_id();
}

void UDSNavigator::WaitForJob() {
    std::unique_lock lock(jobMutex_);
    // A wait from the job thread would be for itself and never end.
    if (jobActive_ && std::this_thread::get_id() == jobThreadId_) return;
    jobDone_.wait(lock, [&] { return !jobActive_; });
    // Past this point the thread only returns, so joining under the lock is safe.
    if (jobThread_.joinable()) jobThread_.join();
}

JobOutcome UDSNavigator::LastOutcome() const {
    std::lock_guard lock(outcomeMutex_);
    return lastOutcome_;
}

void UDSNavigator::setOutcome(JobOutcome outcome) {
    std::lock_guard lock(outcomeMutex_);
    lastOutcome_ = std::move(outcome);
}

bool UDSNavigator::JobRunning() const {
    std::lock_guard lock(jobMutex_);
    return jobActive_;
}

void UDSNavigator::UDSCoreThreadMethod(const std::any& pathObj) {
    JobOutcome outcome;
    const std::string* path = std::any_cast<std::string>(&pathObj);
    std::string fromChars;
    if (!path) {
        if (const char* const* text = std::any_cast<const char*>(&pathObj); text && *text) {
            fromChars = *text;
            path = &fromChars;
        }
    }
    if (path) {
        UDSCore(*path);
        outcome = LastOutcome();
    }
    setOutcome(outcome);
    JobFinished.raise(outcome);
}

ZelvoBrisa::TemplateValues UDSNavigator::JobTemplateValues() const {
    return job.templates ? *job.templates : ZelvoBrisa::XMLFileOperation::TemplateValuesSnapshot();
}

UDSResponse UDSNavigator::UDSCore(const std::string& Path) {
    JobOutcome outcome{JobResult::Failed};
    UDSResponse result = UDS_NEGATIVE_RESPONSE;
    stageFailedRaised_ = false;
    if (!job.templates) job.templates = ZelvoBrisa::XMLFileOperation::TemplateValuesSnapshot();
    try {
        outcome = runJob(Path);
        result = UDS_POSITIVE_RESPONSE;
    } catch (const std::exception& e) {
        // A project or segment file the job cannot use (nothing was sent), or
        // an unexpected fault: tell the operator, end the job as failed.
        brisa::platform::showError(e.what());
        if (!std::exchange(stageFailedRaised_, true)) StageFailed.raise(outcome);
        raiseLine("Fail");
        try {
            endOfJob();
        } catch (const std::exception& again) {
            brisa::platform::diag(std::string("end of job: ") + again.what());
        }
    }
    setOutcome(std::move(outcome));
    return result;
}

JobOutcome UDSNavigator::runJob(const std::string& path) {
    raiseLine("File CRC Calculating");
    raiseTrace("CRC", 0);
    Stopwatch.Restart();
    trace_clear.store(1);
    honourChecksumReset();
    runningService_ = {};
    failedService_.reset();
    stageFailure_ = {};

    zProj.reset();
    if (pugi::xml_parse_result loaded = zProj.load_file(path.c_str()); !loaded)
        throw ProjectError("Could not load project '" + path + "': " + loaded.description());

    pugi::xml_node supported = zProj.select_node("//SupportedDatablockTypes").node();
    if (!supported) {
        endOfJob();
        return JobResult::NotRun;
    }
    std::vector<std::string> supportedTypes;
    for (pugi::xml_node type : supported.children("Type")) supportedTypes.emplace_back(type.text().get());
    const ChecksumRule rule = checksumRule(zProj);
    const bool keepAlive = keepAliveWanted(zProj);

    for (const auto& [key, segments] : job.Flashingfiles) {
        if (segments.size() != 1) continue;
        const auto& segment = segments.front();
        if (std::find(supportedTypes.begin(), supportedTypes.end(), segment.Type) == supportedTypes.end()) continue;
        const brisa::platform::MappedInputFile file = mapSegment(segment);
        if (!rule.used) continue;
        const auto* image = reinterpret_cast<const std::uint8_t*>(file.data());
        if (rule.width == 16) {
            job.CRC16List.push_back(ZelvoParserLib::CRCUtil::crc16({image, segment.total_length}));
        } else if (rule.width == 32) {
            job.CRC32List.push_back(ZelvoParserLib::CRCUtil::CalCrc32(segment.total_length, image));
        }
    }
    raiseInformation("File CRC is Calculating Completed !");

    if (keepAlive) link_.startKeepAlive();

    JobOutcome outcome = JobResult::Failed;
    try {
        if (programming(selectServices("//PreProgrammingProcedure/Services")) != PROGRAMMING_SUCCESS) {
            failStage(kPreProgrammingStage);
            throw PreProgrammingFailedException();
        }
        if (DataBlockprogramming(zProj.select_node("//DataBlockProgrammingProcedure").node(), job.Flashingfiles) !=
            PROGRAMMING_SUCCESS) {
            failStage(kDataBlockStage);
            throw DataBlockProgrammingFailedException();
        }
        raiseLine("ECU FLASHED SUCCESSFULLY", LINE_SUCCESS);
        raiseInformation("ECU FLASHED SUCCESSFULLY !");
        clock_.pauseMs(10);
        if (programming(selectServices("//PostProgrammingProcedure/Services")) != PROGRAMMING_SUCCESS) {
            failStage(kPostProgrammingStage);
            throw PostProgrammingFailedException();
        }
        raiseLine("ECU VALIDATED SUCCESSFULLY", LINE_SUCCESS);
        raiseInformation("ECU VALIDATED SUCCESSFULLY !");
        raiseLine("");
        outcome = JobResult::Flashed;
    } catch (const PreProgrammingFailedException&) {
        runFailProcedure();
    } catch (const DataBlockProgrammingFailedException&) {
        runFailProcedure();
    } catch (const PostProgrammingFailedException&) {
        runFailProcedure();
    }
    if (outcome != JobResult::Flashed) {
        const JobResult result = abortsAtFailure_ > 0 ? JobResult::Aborted : JobResult::Failed;
        outcome = std::move(stageFailure_);
        outcome.result = result;
    }
    endOfJob();
    return outcome;
}

void UDSNavigator::failStage(const char* stage) {
    stageFailure_ = JobOutcome(JobResult::Failed);
    stageFailure_.stage = stage;
    if (failedService_) {
        stageFailure_.service = failedService_->service;
        stageFailure_.request = std::move(failedService_->request);
        stageFailure_.nrc = failedService_->nrc;
        stageFailure_.nrcText = std::move(failedService_->nrcText);
        stageFailure_.linkError = std::move(failedService_->linkError);
    }
    failedService_.reset();
    abortsAtFailure_ = aborts_.load();
    if (abortsAtFailure_ > 0) raiseLine(kAbortedLine, LINE_ERROR);
    JobOutcome known = stageFailure_;
    if (abortsAtFailure_ > 0) known.result = JobResult::Aborted;
    if (!std::exchange(stageFailedRaised_, true)) StageFailed.raise(known);
    raiseLine("Fail");
}

void UDSNavigator::runFailProcedure() {
    // The abort stopped the stage; the ECU still has to be left safe, so the
    // fail procedure gets the link back (each service waits its own timeout).
    const bool usable = link_.recover();
    if (!usable) brisa::platform::diag("fail procedure: the link could not be used again");
    // A second abort (before or while the link came back) skips the fail procedure.
    if (abortsAtFailure_ > 1 || aborts_.load() > abortsAtFailure_) {
        link_.abort();
        raiseInformation("Fail procedure skipped by the operator");
        return;
    }
    programming(selectServices("//FailProgrammingProcedure/Services"));
    if (aborts_.load() > abortsAtFailure_) raiseInformation("Fail procedure stopped by the operator");
}

void UDSNavigator::endOfJob() {
    // Only this job's own folder: the root is shared with other jobs.
    const std::string folder = std::exchange(job.Folder_path, std::string());
    if (!folder.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(folder, ec)) clock_.pauseMs(100);
        ec = ZelvoParserLib::HexFile_FO::RemoveJobFolder(folder);
        if (ec) brisa::platform::showError("Could not delete '" + folder + "': " + ec.message());
    }
    job.clearChecksums();
    checksumResetRequested_.store(false);
    link_.disconnect();
    // Closing cleared the link's abort flag; the engine's count goes with it.
    aborts_.store(0);
    abortsAtFailure_ = 0;
}

// The nodes are handles into zProj and are valid only until it is next loaded or reset. No match
// gives an empty list, which programming() counts as success, so a project may leave a procedure
// out.
ServiceList UDSNavigator::selectServices(const char* xpath) const {
    ServiceList list;
    for (const pugi::xpath_node& n : zProj.select_nodes(xpath)) list.push_back(n.node());
    return list;
}

// --- checksums -----------------------------------------------------------------

void UDSNavigator::abortJob() {
    // The lists belong to the job thread; it drops them at its next use.
    checksumResetRequested_.store(true);
    aborts_.fetch_add(1);
    link_.abort();
}

void UDSNavigator::honourChecksumReset() {
    // Reads and clears the flag in one step, so one request drops the lists once and a request
    // arriving later is kept for the next call.
    if (checksumResetRequested_.exchange(false)) job.clearChecksums();
}

std::uint32_t UDSNavigator::takeChecksum(std::int32_t width) {
    // After an abort the lists are dropped first, so the call throws below and programming() fails
    // the procedure.
    honourChecksumReset();
    if (width == 32) {
        // The index counts from 0 and the message from 1: with two checksums the third call finds
        // index 2 and reports routine 3. Testing for a negative index first keeps the cast to an
        // unsigned type from turning it into a huge one.
        if (job.CRC_32_INDEX < 0 || static_cast<std::size_t>(job.CRC_32_INDEX) >= job.CRC32List.size())
            throw ServiceFormatError("no CRC-32 left for check routine " + std::to_string(job.CRC_32_INDEX + 1));
        return job.CRC32List[static_cast<std::size_t>(job.CRC_32_INDEX++)];
    }
    if (width == 16) {
        if (job.CRC_16_INDEX < 0 || static_cast<std::size_t>(job.CRC_16_INDEX) >= job.CRC16List.size())
            throw ServiceFormatError("no CRC-16 left for check routine " + std::to_string(job.CRC_16_INDEX + 1));
        return job.CRC16List[static_cast<std::size_t>(job.CRC_16_INDEX++)];
    }
    throw ServiceFormatError("Checksum CRC " + std::to_string(width) + " is neither 16 nor 32");
}

// --- procedures ----------------------------------------------------------------

UDSResponse UDSNavigator::programming(const std::optional<ServiceList>& XML_Node) {
    if (!XML_Node) {
        clock_.pauseMs(100);
        return PROGRAMMING_FAILED;
    }
    try {
        for (pugi::xml_node element : *XML_Node) {
            pugi::xml_node sidNode = framing::firstNamed(element, "SID");
            if (!sidNode) continue;
            std::string_view sid = framing::textOf(sidNode);
            while (!sid.empty() && sid.front() == '"') sid.remove_prefix(1);
            while (!sid.empty() && sid.back() == '"') sid.remove_suffix(1);
            const ServiceEntry* entry = findService(sid);
            if (!entry) continue;
            pugi::xml_document service;
            service.append_copy(element);
            runningService_ = {};
            if (entry->handler(service, *this) == UDS_NEGATIVE_RESPONSE) {
                failedService_ = std::move(runningService_);
                return PROGRAMMING_FAILED;
            }
        }
    } catch (const std::exception& e) {
        failedService_ = std::move(runningService_);
        clock_.pauseMs(100);
        brisa::platform::showError(e.what());
        return PROGRAMMING_FAILED;
    }
    return PROGRAMMING_SUCCESS;
}

UDSResponse UDSNavigator::DataBlockprogramming(pugi::xml_node XML_Node, const RovadavDataModels::FlashFileMap& files) {
    clock_.pauseMs(100);
    std::vector<std::string> types;
    for (const pugi::xpath_node& n : zProj.select_nodes("//Type")) types.emplace_back(n.node().text().get());

    std::map<std::string, ServiceList> procedures;
    for (pugi::xml_node block : XML_Node.children("DataBlock")) {
        pugi::xml_attribute name = block.attribute("Name");
        if (!name) continue;
        ServiceList services;
        for (pugi::xml_node s : block.children("Services")) services.push_back(s);
        if (!procedures.emplace(name.value(), std::move(services)).second) {
            brisa::platform::showError(std::string("DataBlock \"") + name.value() + "\" is defined more than once.");
            return PROGRAMMING_FAILED;
        }
    }

    for (const auto& [key, segments] : files) {
        if (segments.size() != 1) continue;
        const auto& segment = segments.front();
        if (std::find(types.begin(), types.end(), segment.Type) == types.end()) continue;
        job.code_address = static_cast<std::int32_t>(segment.startAddress);
        job.code_length = static_cast<std::int32_t>(segment.total_length);
        job.file_path = segment.path;
        auto procedure = procedures.find(segment.Type);
        if (procedure == procedures.end()) {
            clock_.pauseMs(100);
            brisa::platform::showError("No DataBlock procedure for datablock type \"" + segment.Type + "\".");
            return PROGRAMMING_FAILED;
        }
        if (programming(procedure->second) == PROGRAMMING_FAILED) {
            clock_.pauseMs(100);
            return PROGRAMMING_FAILED;
        }
    }
    clock_.pauseMs(100);
    return PROGRAMMING_SUCCESS;
}

}  // namespace UDSClientAccess
