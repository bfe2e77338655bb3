#include "session/FlashFlow.h"

#include <fcntl.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Clock.h"
#include "platform/RegularFile.h"
#include "platform/Version.h"
#include "project/DoipProject.h"
#include "project/FlashConfigAttributes.h"
#include "project/Preflight.h"
#include "project/ProjectPaths.h"
#include "project/XMLFileOperation.h"
#include "session/FlashSession.h"
#include "session/ProjectCheck.h"
#include "session/TraceFormat.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using UDSClientAccess::JobOutcome;
using UDSClientAccess::JobResult;
using UDSClientAccess::UDSNavigator;

const char* flowStageName(FlowStage stage) {
    switch (stage) {
    case FlowStage::Connecting: return "connecting";
    case FlowStage::Preparing: return "preparing";
    case FlowStage::Flashing: return "flashing";
    }
    return "?";
}

const char* flowEndName(FlowEnd end) {
    switch (end) {
    case FlowEnd::Flashed: return "success";
    case FlowEnd::Failed: return "failed";
    case FlowEnd::Interrupted: return "interrupted";
    case FlowEnd::NotStarted: return "not started";
    }
    return "?";
}

namespace {

// Subscriptions of one run, dropped when it ends so a second run on the same
// session starts clean.
class Subscriptions {
public:
    explicit Subscriptions(const FlowJobEvents& e) : events_(e) {}
    ~Subscriptions() {
        events_.results.unsubscribe(results_);
        events_.information.unsubscribe(info_);
        events_.trace.unsubscribe(trace_);
        events_.finished.unsubscribe(finished_);
        events_.stageFailed.unsubscribe(failed_);
    }
    std::size_t results_ = 0, info_ = 0, trace_ = 0, finished_ = 0, failed_ = 0;

private:
    FlowJobEvents events_;
};

class SessionForFlow final : public FlowSession {
public:
    explicit SessionForFlow(FlashSession& s) : s_(s) {}

    std::shared_ptr<const std::vector<J2534Device>> devices() const override {
        if (const brisa::vehicle::PassThruChannel* channel = s_.channel()) return channel->devices();
        return std::make_shared<const std::vector<J2534Device>>(ListDevices());
    }
    std::string deviceError() const override { return s_.channel() ? s_.channel()->lastError() : std::string(); }
    bool trustForThisRun(const std::string& path) override { return s_.trustForThisRun(path); }
    void trustForThisRun(const brisa::platform::LibraryCheck& check) override { s_.trustForThisRun(check); }
    brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const override {
        return s_.checkSeedKeyLibrary(path);
    }
    std::optional<std::string> seedKeyProblem(const std::string& projectPath,
                                              const std::string& library) const override {
        return s_.seedKeyProblem(projectPath, library);
    }
    void identify(JobHistory::Identity identity, std::function<void(const std::string&)> warning,
                  const std::string& traceLog) override {
        s_.history().setIdentity(std::move(identity));
        s_.history().setWarning(std::move(warning));
        s_.history().setTraceLog(traceLog);
    }
    void selectDevice(const std::string& name) override { s_.selectDevice(name); }
    ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved) override {
        return s_.connect(saved);
    }
    void abortConnect() override { s_.doipClient().abort(); }
    std::uint16_t doipEcuAddress() const override { return s_.doipClient().ecuAddress(); }
    ZelvoParserLib::PreparationResult prepare(const RovadavDataModels::DatablockMap& blocks,
                                              RovadavDataModels::FlashFileMap& flashfiles,
                                              const std::function<void(ZelvoParserLib::SegmentRow)>& postRow,
                                              const std::optional<TemplateValues>& templates) override {
        return s_.prepare(blocks, flashfiles, postRow, ZelvoParserLib::sleepPause, templates);
    }
    void abandon() override { s_.abandon(); }
    FlowJobEvents jobEvents() override {
        UDSNavigator& e = s_.engine();
        return {e.ProcessingResults, e.InformationBox, e.TraceBox, e.StageFailed, e.JobFinished};
    }
    std::string elapsedTime() const override { return s_.elapsedTime(); }
    bool takeTraceClear() override { return s_.engine().takeTraceClear(); }
    void start(const std::string& projectPath, UDSClientAccess::JobSettings settings) override {
        s_.start(projectPath, std::move(settings));
    }
    bool running() const override { return s_.running(); }
    void waitForJob() override { s_.waitForJob(); }
    void abort() override { s_.abort(); }
    std::int64_t progress() const override { return s_.progress(); }

private:
    FlashSession& s_;
};

std::string searchPathText() {
    std::string text;
    for (const auto& folder : PassThruSearchPath()) text += (text.empty() ? "" : ", ") + folder.string();
    return text.empty() ? std::string("(no folders)") : text;
}

std::string deviceLabel(const J2534Device& d) { return d.Name + " (" + d.DescriptorStem() + ")"; }

// An unknown device name, with what could have been given instead.
std::string unknownDevice(const std::string& name, const std::vector<J2534Device>& devices) {
    std::string registered;
    for (const J2534Device& d : devices) registered += (registered.empty() ? "" : ", ") + deviceLabel(d);
    return "no registered PassThru device has the NAME or descriptor file name \"" + name + "\" (registered: " +
           (registered.empty() ? std::string("none") : registered) + "; searched " + searchPathText() +
           "; BRISA_PASSTHRU_PATH replaces the search path); see brisa-flash --list-devices";
}

// Why the device did not connect, in the words of the session's own channel.
std::string connectFailure(const FlowSession& session, const std::optional<std::string>& device) {
    const auto listed = session.devices();
    const std::vector<J2534Device>& devices = *listed;
    const bool registered = ChooseDevice(devices, device.value_or("")).has_value();
    if (!registered && device) return unknownDevice(*device, devices);
    if (!registered)
        return "cannot connect: no PassThru descriptor with \"NAME\": \"J2534\" was found (searched " + searchPathText() +
               "; BRISA_PASSTHRU_PATH replaces the search path); see brisa-flash --list-devices";
    const std::string detail = session.deviceError();
    return "cannot connect the PassThru device " + device.value_or("J2534") + ": " +
           (detail.empty() ? std::string("the device did not answer") : detail) + "; see brisa-flash --list-devices";
}

// The trace log file: every line is written through at once, so a full disk
// is noticed at its first lost line instead of silently at the end.
class TraceLog {
public:
    explicit TraceLog(FlowEvents& events) : events_(events) {}
    ~TraceLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) failure_ = std::strerror(errno);
        return fd_ >= 0;
    }
    bool isOpen() const { return fd_ >= 0; }
    const std::string& failure() const { return failure_; }

    void write(const std::string& text) {
        std::lock_guard lock(mutex_);
        const std::string line = text + '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (lost_++ == 0) {
                    failure_ = n < 0 ? std::strerror(errno) : "nothing written";
                    events_.note("warning: the trace log " + path_ + " cannot be written (" + failure_ +
                                 "); its lines from here on are lost");
                }
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ++written_;
    }
    // For the summary; empty when every line was written.
    std::string lossText() const {
        std::lock_guard lock(mutex_);
        if (lost_ == 0) return {};
        return "trace log " + path_ + ": " + std::to_string(lost_) + " of " + std::to_string(lost_ + written_) +
               " lines not written (" + failure_ + ")";
    }

private:
    FlowEvents& events_;
    mutable std::mutex mutex_;
    std::string path_, failure_;
    int fd_ = -1;
    std::size_t written_ = 0, lost_ = 0;
};

constexpr const char* kAbortedBeforeStart = "Aborted by the operator before the job started; nothing was sent";

}  // namespace

std::unique_ptr<FlowSession> sessionForFlow(FlashSession& session) { return std::make_unique<SessionForFlow>(session); }

FlashFlow::FlashFlow(FlashSession& session, FlowEvents& events)
    : adapted_(sessionForFlow(session)), session_(*adapted_), events_(events) {}

FlowSummary FlashFlow::end(FlowSummary summary, const JobOutcome& outcome) {
    events_.finished(outcome, summary);
    return summary;
}

FlowSummary FlashFlow::runUnguarded(const FlowOptions& options, bool& jobStarted) {
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    };
    auto notStarted = [&](const std::string& why) {
        events_.note(why);
        return end({FlowEnd::NotStarted, 0, 0, elapsed(), {}});
    };
    auto interrupted = [&] {
        events_.note(kAbortedBeforeStart);
        return end({FlowEnd::Interrupted, 0, 0, elapsed(), {}});
    };

    // A mistyped device must not cost a flash file preparation or a seed-key load.
    if (options.device) {
        const auto devices = session_.devices();
        if (!ChooseDevice(*devices, *options.device)) return notStarted(unknownDevice(*options.device, *devices));
    }

    // The project as stored: a regular file that opens and is a well-formed document.
    std::error_code ec;
    const fs::path projectPath = fs::absolute(options.project, ec);
    if (ec) return notStarted("cannot open project " + options.project + ": " + ec.message());
    if (brisa::platform::FileProblem problem; !brisa::platform::openRegularFile(projectPath, problem))
        return notStarted("cannot open project " + options.project + ": " + problem.reason);
    {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed = doc.load_file(projectPath.c_str());
        if (!parsed)
            return notStarted("project " + options.project + " is not a well-formed XML document (" +
                              parsed.description() + " at offset " + std::to_string(parsed.offset) + ")");
    }

    // What start-up does: the template scan sets the template values.
    TemplateCatalogue catalogue;
    try {
        catalogue = XMLFileOperation::Loadtemplates();
        if (auto problem = templateCatalogueProblem(templateCount(catalogue))) return notStarted(*problem);
    } catch (const std::exception& e) {
        return notStarted(std::string("Error: ") + e.what());
    }

    RovadavDataModels::CanDeviceSettingsAttributes settings;
    settings.XML_PROJECT_FILE_PATH = projectPath.string();
    CANSettings reader;
    settings = reader.ReadSettings(settings);
    // A part read could flash fewer datablocks than the project lists.
    if (!reader.lastError.empty()) return notStarted("cannot read project " + options.project + ": " + reader.lastError);
    if (!settings.Datablocksettings || settings.Datablocksettings->empty())
        return notStarted("Kindly Add Flashing Files in Datablocks");
    // Checked before the log is opened or a library loaded; the session converts them again to connect.
    std::optional<DoipValues> doip;
    if (settings.Doip) {
        // A DoIP project does not use its CAN settings.
        std::string why;
        doip = doipValues(*settings.Doip, settings.XML_PROJECT_FILE_PATH, why);
        if (!doip) return notStarted("Error: " + why);
    } else {
        if (auto problem = baudRateProblem(settings.BaudRate)) return notStarted(*problem);
        if (const IdentifierConversion converted = convertIdentifiers(settings); converted.error)
            return notStarted("Error: " + *converted.error + " (CAN identifiers " + settings.PhysicalCANID + ", " +
                              settings.ResponseCANID + ", " + settings.FunctionalCANID + ")");
        for (const std::string* id : {&settings.PhysicalCANID, &settings.ResponseCANID, &settings.FunctionalCANID})
            if (id->find_first_not_of(" \t") == std::string::npos) return notStarted("Error: a CAN identifier is empty");
    }

    // The whole project before anything is opened or connected.
    const fs::path projectFolder = projectFolderOf(projectPath.string());
    RovadavDataModels::DatablockMap blocks = *settings.Datablocksettings;
    resolveDatablockPaths(blocks, projectFolder);
    const ProjectCheck check = checkProject(projectPath.string(), blocks, catalogue);
    for (const std::string& warning : check.warnings) events_.warning(warning);
    if (check.problem) return notStarted(*check.problem);

    TraceLog log(events_);
    if (options.logFile && !log.open(*options.logFile))
        return notStarted("Error: Unable to open file for writing. (" + *options.logFile + ": " + log.failure() + ")");

    const std::string library =
        options.seedkey ? *options.seedkey : seedKeyLibraryPath(settings.sec_dll_path, projectPath.string());
    // A library the operator named is trusted for this run; any other must be trusted already.
    if (options.seedkey && options.trustSeedkey) session_.trustForThisRun(*options.seedkey);
    // Anything else unknown is the receiver's question (the window asks its operator).
    if (!library.empty() && projectUsesSecurityAccess(projectPath.string())) {
        namespace trust = brisa::platform;
        const trust::LibraryCheck known = session_.checkSeedKeyLibrary(library);
        if ((known.trust == trust::Trust::Untrusted || known.trust == trust::Trust::Changed) &&
            events_.trustLibrary(known))
            session_.trustForThisRun(known);
    }
    if (auto problem = session_.seedKeyProblem(projectPath.string(), library)) return notStarted(*problem);

    // An earlier job of this session may still be closing.
    session_.waitForJob();
    session_.identify({options.program, brisa::platform::kVersion, options.channel},
                      [this](const std::string& text) { events_.note("warning: " + text); },
                      options.logFile.value_or(""));
    // Set on every run, so a later run on this session without a device is back on "J2534".
    session_.selectDevice(options.device.value_or(""));
    events_.stage(FlowStage::Connecting);
    ConnectResult connected;
    {
        // A DoIP connect can wait on the entity (a confirmation it asks for):
        // an interrupt meanwhile ends it, as it ends a running job.
        std::jthread watch;
        if (doip) {
            std::lock_guard lock(abortMutex_);
            phase_ = Phase::DoipConnect;
        }
        if (doip)
            watch = std::jthread([&](std::stop_token stop) {
                std::mutex m;
                std::condition_variable_any tick;
                std::unique_lock lock(m);
                while (!stop.stop_requested()) {
                    // Again on every tick: the connect spends an abort that lands before it begins.
                    if (asked() > 0) session_.abortConnect();
                    tick.wait_for(lock, stop, 50ms, [] { return false; });
                }
            });
        connected = session_.connect(settings);
        std::lock_guard lock(abortMutex_);
        phase_ = Phase::Before;
    }
    events_.connected(connected);
    // The window's session goes on after a failed reconnect; brisa-flash's and a station's do not.
    if (connected.step != ConnectStep::Connected && connected.step != ConnectStep::ToleratedFailure) {
        if (doip && asked() > 0) return interrupted();
        if (doip)
            return notStarted("cannot connect over " + doipEndpointText(*doip) + ": " +
                              (connected.reason.empty() ? std::string("the entity did not answer") : connected.reason));
        return notStarted(connectFailure(session_, options.device));
    }
    // The trace names the logical addresses of a DoIP job where a CAN job's identifiers go.
    std::string requestId = settings.PhysicalCANID, answerId = settings.ResponseCANID;
    if (doip) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(session_.doipEcuAddress()));
        requestId = id;
        std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(doip->testerAddress));
        answerId = id;
    }

    RovadavDataModels::FlashFileMap flashfiles;
    events_.stage(FlowStage::Preparing);
    events_.information(check.templateInformation);
    const ZelvoParserLib::PreparationResult prepared =
        session_.prepare(blocks, flashfiles, [this](ZelvoParserLib::SegmentRow row) { events_.segment(row); },
                         check.templates);
    if (!prepared.start || asked() > 0) {
        session_.abandon();
        if (asked() > 0) return interrupted();
        const std::string why = prepared.refusal.empty() ? std::string("a flash file was refused")
                                                         : "a flash file was refused (" + prepared.refusal + ")";
        return notStarted(why + "; nothing was sent");
    }
    events_.totalSize(prepared.totalSize);

    // The job's events. The job's outcome decides the end.
    // Written once on the job thread, read after WaitForJob.
    JobOutcome outcome;
    const FlowJobEvents engine = session_.jobEvents();
    Subscriptions subs(engine);
    subs.results_ = engine.results.subscribe([&](const std::string& text, std::uint8_t status) {
        if (isJobEndLine(text))
            events_.endLine(text);
        else
            events_.result(session_.elapsedTime(), text, status);
    });
    subs.finished_ = engine.finished.subscribe([&](const JobOutcome& o) { outcome = o; });
    subs.failed_ = engine.stageFailed.subscribe([this](const JobOutcome& o) { events_.stageFailed(o); });
    subs.info_ = engine.information.subscribe([this](const std::string& text) { events_.information(text); });
    // Only when someone takes them: a record copies its bytes, a whole block for each Transfer Data request.
    if (log.isOpen() || events_.wantsTrace())
        subs.trace_ = engine.trace.subscribe([&](const UDSClientAccess::TraceRecord& r) {
            const bool shown = events_.wantsTrace();
            if (r.tag != "TX" && r.tag != "RX") {
                if (shown) events_.traceMark(r.tag);
                return;
            }
            // The clear is taken at the first TX or RX record, as the trace view shows only those.
            if (shown && session_.takeTraceClear()) events_.traceClear();
            if (shown) events_.trace(r, requestId, answerId);
            if (!log.isOpen()) return;
            // The trace view's row and log line, so the two logs read alike.
            log.write(traceLogLine(makeTraceRow(r.tag, r.length, r.bytes, requestId, answerId,
                                                brisa::platform::localNow())));
        });

    const auto jobStart = std::chrono::steady_clock::now();
    auto jobElapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - jobStart);
    };
    jobStarted = true;
    events_.stage(FlowStage::Flashing);
    UDSClientAccess::JobSettings job;
    job.Flashingfiles = std::move(flashfiles);
    job.dll_FilePath = library;
    job.Tester_serial_number = options.serial.value_or("");
    {
        // An interrupt() meanwhile waits for the job, so it has one to abort.
        std::lock_guard lock(abortMutex_);
        session_.start(projectPath.string(), std::move(job));
        phase_ = Phase::Job;
    }

    // Progress at most ten times a second; each interrupt is one abort: the
    // first stops the job, a second the fail procedure.
    while (session_.running()) {
        passAborts();
        events_.progress(session_.progress(), jobElapsed());
        std::this_thread::sleep_for(100ms);
    }
    session_.waitForJob();
    int aborts = 0;
    {
        // An abort from here on has no job to go to; it would fail the session's next one.
        std::lock_guard lock(abortMutex_);
        phase_ = Phase::Done;
        aborts = passed_;
    }
    events_.progress(session_.progress(), jobElapsed());

    const JobOutcome ended = outcome;
    const bool aborted = aborts > 0 || ended == JobResult::Aborted;
    const bool flashed = ended == JobResult::Flashed;
    if (ended == JobResult::NotRun && !aborted)
        events_.note("the job ended without a result (does the project list SupportedDatablockTypes?)");
    const FlowEnd verdict = aborted ? FlowEnd::Interrupted : flashed ? FlowEnd::Flashed : FlowEnd::Failed;
    return end({verdict, session_.progress(), prepared.totalSize, jobElapsed(), log.lossText()}, ended);
}

void FlashFlow::passAborts() {
    std::lock_guard lock(abortMutex_);
    if (phase_ != Phase::Job) return;
    for (const int n = asked(); passed_ < n; ++passed_) {
        events_.note(passed_ == 0
                         ? "interrupted: aborting the job, waiting for the fail procedure and the interface to close"
                         : "interrupted again: skipping the rest of the fail procedure");
        session_.abort();
    }
}

void FlashFlow::interrupt() {
    ++own_;
    passAborts();
    std::lock_guard lock(abortMutex_);
    if (phase_ == Phase::DoipConnect) session_.abortConnect();
}

FlowSummary FlashFlow::run(const FlowOptions& options) {
    static const std::atomic<int> none{0};
    return run(options, none);
}

FlowSummary FlashFlow::run(const FlowOptions& options, const std::atomic<int>& interrupt) {
    polled_.store(&interrupt);
    bool jobStarted = false;
    try {
        return runUnguarded(options, jobStarted);
    } catch (const std::exception& e) {
        // Whatever the file system or a library threw: a reason and an end, never an abort.
        events_.note(std::string("Error: ") + e.what());
        if (!jobStarted) session_.abandon();
        session_.waitForJob();
        {
            std::lock_guard lock(abortMutex_);
            phase_ = Phase::Done;
        }
        return end({jobStarted ? FlowEnd::Failed : FlowEnd::NotStarted, session_.progress(), 0, {}, {}});
    }
}

}  // namespace ZelvoBrisa
