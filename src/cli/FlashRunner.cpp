#include "cli/FlashRunner.h"

#include <fcntl.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <filesystem>
#include <thread>

#include "engine/UDSNavigator.h"
#include "flashfiles/HexFile_FO.h"
#include "platform/Clock.h"
#include "platform/RegularFile.h"
#include "platform/LibraryTrust.h"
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

namespace brisa::cli {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using UDSClientAccess::UDSNavigator;

namespace {

// Subscriptions of one run, dropped when it ends so a second run in the same
// process starts clean.
class Subscriptions {
public:
    explicit Subscriptions(UDSNavigator& e) : engine_(e) {}
    // The handlers capture locals of the run by reference, so they must be gone before those
    // locals are. The run declares this object after the log, the settings and the outcome, and
    // reverse destruction order then drops the handlers first.
    ~Subscriptions() {
        engine_.ProcessingResults.unsubscribe(results_);
        engine_.InformationBox.unsubscribe(info_);
        engine_.TraceBox.unsubscribe(trace_);
        engine_.JobFinished.unsubscribe(finished_);
    }
    // Tokens returned by subscribe. The run fills them in one at a time after construction, and
    // the destructor hands each back to the event it came from.
    std::size_t results_ = 0, info_ = 0, trace_ = 0, finished_ = 0;

private:
    UDSNavigator& engine_;
};

std::string searchPathText() {
    std::string text;
    // The separator is added only once there is text before it, so two folders give "/a, /b" with
    // no stray comma.
    for (const auto& folder : PassThruSearchPath()) text += (text.empty() ? "" : ", ") + folder.string();
    return text.empty() ? std::string("(no folders)") : text;
}

std::string deviceLabel(const J2534Device& d) { return d.Name + " (" + d.DescriptorStem() + ")"; }

// An unknown --device, with what could have been given instead.
std::string unknownDevice(const std::string& name, const std::vector<J2534Device>& devices) {
    // Each device is listed under both names that --device accepts, so the user can copy either
    // one from the message.
    std::string registered;
    for (const J2534Device& d : devices) registered += (registered.empty() ? "" : ", ") + deviceLabel(d);
    return "no registered PassThru device has the NAME or descriptor file name \"" + name + "\" (registered: " +
           (registered.empty() ? std::string("none") : registered) + "; searched " + searchPathText() +
           "; BRISA_PASSTHRU_PATH replaces the search path); see brisa-flash --list-devices";
}

// The devices the session's channel chooses from (listed once by a station).
std::shared_ptr<const std::vector<J2534Device>> sessionDevices(const ZelvoBrisa::FlashSession& session) {
    if (const brisa::vehicle::PassThruChannel* channel = session.channel()) return channel->devices();
    return std::make_shared<const std::vector<J2534Device>>(ListDevices());
}

// Why the device did not connect, in the words of this command and of the
// session's own channel (a station's channel is not the default one).
std::string connectFailure(const ZelvoBrisa::FlashSession& session, const std::optional<std::string>& device) {
    const auto listed = sessionDevices(session);
    const std::vector<J2534Device>& devices = *listed;
    const bool registered = ChooseDevice(devices, device.value_or("")).has_value();
    if (!registered && device) return unknownDevice(*device, devices);
    if (!registered)
        return "cannot connect: no PassThru descriptor with \"NAME\": \"J2534\" was found (searched " + searchPathText() +
               "; BRISA_PASSTHRU_PATH replaces the search path); see brisa-flash --list-devices";
    const std::string detail = session.channel() ? session.channel()->lastError() : PassThru_LastError();
    return "cannot connect the PassThru device " + device.value_or("J2534") + ": " +
           (detail.empty() ? std::string("the device did not answer") : detail) + "; see brisa-flash --list-devices";
}

// The --log file: every line is written through at once, so a full disk is
// noticed at its first lost line instead of silently at the end.
class TraceLog {
public:
    explicit TraceLog(RunReporter& reporter) : reporter_(reporter) {}
    ~TraceLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string& path) {
        path_ = path;
        // O_APPEND keeps the lines of earlier runs, and O_CLOEXEC keeps the descriptor out of
        // programs this process may execute. On failure fd_ stays negative, which isOpen and the
        // destructor both test.
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) failure_ = std::strerror(errno);
        return fd_ >= 0;
    }
    bool isOpen() const { return fd_ >= 0; }
    const std::string& failure() const { return failure_; }

    void write(const std::string& text) {
        // Keeps lines from different threads whole and guards the counters that lossText reads.
        // The reporter takes its own mutex while this one is held; it never calls back into the
        // log, so the lock order stays fixed.
        std::lock_guard lock(mutex_);
        const std::string line = text + '\n';
        std::string_view rest = line;
        // A write may accept only part of the line. If 50 of 80 bytes are taken, the next pass
        // sends the remaining 30.
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The counter is raised on each failed line, but only the first failure stores its
                // reason and warns, so a full disk does not flood the output. A line cut off
                // midway counts as lost.
                if (lost_++ == 0) {
                    failure_ = n < 0 ? std::strerror(errno) : "nothing written";
                    reporter_.note("warning: the trace log " + path_ + " cannot be written (" + failure_ +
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
        // The total is the sum of both counters: 3 lost and 97 written lines read "3 of 100 lines
        // not written".
        return "trace log " + path_ + ": " + std::to_string(lost_) + " of " + std::to_string(lost_ + written_) +
               " lines not written (" + failure_ + ")";
    }

private:
    RunReporter& reporter_;
    mutable std::mutex mutex_;
    std::string path_, failure_;
    int fd_ = -1;
    std::size_t written_ = 0, lost_ = 0;
};

}  // namespace

namespace {

int runFlashUnguarded(ZelvoBrisa::FlashSession& session, const RunOptions& options, RunReporter& reporter,
                      const std::atomic<int>& interrupt, bool& jobStarted) {
    UDSNavigator& engine = session.engine();
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    };
    auto notStarted = [&](const std::string& why) {
        reporter.note(why);
        reporter.summary({"not started", 0, 0, elapsed(), {}});
        return EXIT_NOT_STARTED;
    };

    // A mistyped --device must not cost a flash file preparation or a seed-key load.
    if (options.device) {
        const auto devices = sessionDevices(session);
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
    ZelvoBrisa::TemplateCatalogue catalogue;
    try {
        catalogue = ZelvoBrisa::XMLFileOperation::Loadtemplates();
        if (auto problem = ZelvoBrisa::templateCatalogueProblem(ZelvoBrisa::templateCount(catalogue)))
            return notStarted(*problem);
    } catch (const std::exception& e) {
        return notStarted(std::string("Error: ") + e.what());
    }

    RovadavDataModels::CanDeviceSettingsAttributes settings;
    settings.XML_PROJECT_FILE_PATH = projectPath.string();
    ZelvoBrisa::CANSettings reader;
    settings = reader.ReadSettings(settings);
    // A part read could flash fewer datablocks than the project lists.
    if (!reader.lastError.empty())
        return notStarted("cannot read project " + options.project + ": " + reader.lastError);
    if (!settings.Datablocksettings || settings.Datablocksettings->empty())
        return notStarted("Kindly Add Flashing Files in Datablocks");
    // Checked before the log is opened or a library loaded; the session converts them again to connect.
    std::optional<ZelvoBrisa::DoipValues> doip;
    if (settings.Doip) {
        // A DoIP project does not use its CAN settings.
        std::string why;
        doip = ZelvoBrisa::doipValues(*settings.Doip, settings.XML_PROJECT_FILE_PATH, why);
        if (!doip) return notStarted("Error: " + why);
    } else {
        if (auto problem = ZelvoBrisa::baudRateProblem(settings.BaudRate)) return notStarted(*problem);
        if (const ZelvoBrisa::IdentifierConversion converted = ZelvoBrisa::convertIdentifiers(settings); converted.error)
            return notStarted("Error: " + *converted.error + " (CAN identifiers " + settings.PhysicalCANID + ", " +
                              settings.ResponseCANID + ", " + settings.FunctionalCANID + ")");
        for (const std::string* id : {&settings.PhysicalCANID, &settings.ResponseCANID, &settings.FunctionalCANID})
            if (id->find_first_not_of(" \t") == std::string::npos) return notStarted("Error: a CAN identifier is empty");
    }

    // The whole project before anything is opened or connected.
    const fs::path projectFolder = ZelvoBrisa::projectFolderOf(projectPath.string());
    RovadavDataModels::DatablockMap blocks = *settings.Datablocksettings;
    ZelvoBrisa::resolveDatablockPaths(blocks, projectFolder);
    const ZelvoBrisa::ProjectCheck check = ZelvoBrisa::checkProject(projectPath.string(), blocks, catalogue);
    for (const std::string& warning : check.warnings) reporter.warning(warning);
    if (check.problem) return notStarted(*check.problem);

    TraceLog log(reporter);
    if (options.logFile && !log.open(*options.logFile))
        return notStarted("Error: Unable to open file for writing. (" + *options.logFile + ": " + log.failure() + ")");

    const std::string library =
        options.seedkey ? *options.seedkey : ZelvoBrisa::seedKeyLibraryPath(settings.sec_dll_path, projectPath.string());
    // A library the operator named is trusted for this run; any other must be trusted already.
    if (options.seedkey && options.trustSeedkey) session.trustForThisRun(*options.seedkey);
    if (auto problem = session.seedKeyProblem(projectPath.string(), library)) return notStarted(*problem);

    // An earlier job of this process may still be closing.
    session.waitForJob();
    session.history().setIdentity({options.program, brisa::platform::kVersion, options.channel});
    session.history().setWarning([&reporter](const std::string& text) { reporter.note("warning: " + text); });
    session.history().setTraceLog(options.logFile.value_or(""));
    // Set on every run, so a later run of this process without --device is back on "J2534".
    session.selectDevice(options.device.value_or(""));
    reporter.stage("connecting");
    ZelvoBrisa::ConnectResult connected;
    {
        // A DoIP connect can wait on the entity (a confirmation it asks for):
        // an interrupt meanwhile ends it, as it ends a running job.
        std::jthread watch;
        if (doip)
            watch = std::jthread([&](std::stop_token stop) {
                std::mutex m;
                std::condition_variable_any tick;
                std::unique_lock lock(m);
                while (!stop.stop_requested()) {
                    // Again on every tick: the connect clears an abort that came before it began.
                    if (interrupt.load() > 0) session.doipClient().abort();
                    tick.wait_for(lock, stop, 50ms, [] { return false; });
                }
            });
        connected = session.connect(settings);
    }
    if (connected.step != ZelvoBrisa::ConnectStep::Connected) {
        if (doip && interrupt.load() > 0) {
            reporter.note("Aborted by the operator before the job started; nothing was sent");
            reporter.summary({"interrupted", 0, 0, elapsed(), {}});
            return EXIT_INTERRUPTED;
        }
        if (doip)
            return notStarted("cannot connect over " + ZelvoBrisa::doipEndpointText(*doip) + ": " +
                              (connected.reason.empty() ? std::string("the entity did not answer") : connected.reason));
        return notStarted(connectFailure(session, options.device));
    }
    // The trace names the logical addresses of a DoIP job where a CAN job's identifiers go.
    std::string requestId = settings.PhysicalCANID, answerId = settings.ResponseCANID;
    if (doip) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(session.doipClient().ecuAddress()));
        requestId = id;
        std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(doip->testerAddress));
        answerId = id;
    }

    RovadavDataModels::FlashFileMap flashfiles;
    reporter.stage("preparing");
    reporter.information(check.templateInformation);
    const ZelvoParserLib::PreparationResult prepared =
        session.prepare(blocks, flashfiles, [&](ZelvoParserLib::SegmentRow row) { reporter.segment(row); },
                        ZelvoParserLib::sleepPause, check.templates);
    if (!prepared.start || interrupt.load() > 0) {
        session.abandon();
        if (interrupt.load() > 0) {
            reporter.note("Aborted by the operator before the job started; nothing was sent");
            reporter.summary({"interrupted", 0, 0, elapsed(), {}});
            return EXIT_INTERRUPTED;
        }
        const std::string why = prepared.refusal.empty() ? std::string("a flash file was refused")
                                                         : "a flash file was refused (" + prepared.refusal + ")";
        return notStarted(why + "; nothing was sent");
    }
    reporter.totalSize(prepared.totalSize);

    // The job's events. The job's outcome decides the exit status.
    // Written once on the job thread, read after WaitForJob.
    UDSClientAccess::JobOutcome outcome;
    Subscriptions subs(engine);
    subs.results_ = engine.ProcessingResults.subscribe([&](const std::string& text, std::uint8_t status) {
        if (!ZelvoBrisa::isJobEndLine(text)) reporter.result(engine.Stopwatch.GetElapsedTime(), text, status);
    });
    subs.finished_ = engine.JobFinished.subscribe([&](const UDSClientAccess::JobOutcome& o) { outcome = o; });
    subs.info_ = engine.InformationBox.subscribe([&](const std::string& text) { reporter.information(text); });
    // Only with a log: a record copies its bytes, a whole block for each Transfer Data request.
    if (log.isOpen()) subs.trace_ = engine.TraceBox.subscribe([&](const UDSClientAccess::TraceRecord& r) {
        if (!log.isOpen() || (r.tag != "TX" && r.tag != "RX")) return;
        // The trace view's row and log line, so the two logs read alike.
        const std::string text = ZelvoBrisa::traceLogLine(
            ZelvoBrisa::makeTraceRow(r.tag, r.length, r.bytes, requestId, answerId,
                                     brisa::platform::localNow()));
        log.write(text);
    });

    const auto jobStart = std::chrono::steady_clock::now();
    auto jobElapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - jobStart);
    };
    jobStarted = true;
    reporter.stage("flashing");
    UDSClientAccess::JobSettings job;
    job.Flashingfiles = std::move(flashfiles);
    job.dll_FilePath = library;
    job.Tester_serial_number = options.serial.value_or("");
    session.start(projectPath.string(), std::move(job));

    // Progress at most ten times a second; each interrupt is one abort: the
    // first stops the job, a second the fail procedure.
    int aborts = 0;
    while (engine.JobRunning()) {
        for (const int asked = interrupt.load(); aborts < asked; ++aborts) {
            reporter.note(aborts == 0
                              ? "interrupted: aborting the job, waiting for the fail procedure and the interface to close"
                              : "interrupted again: skipping the rest of the fail procedure");
            session.abort();
        }
        reporter.progress(engine.Progress.load(), jobElapsed());
        std::this_thread::sleep_for(100ms);
    }
    engine.WaitForJob();
    reporter.progress(engine.Progress.load(), jobElapsed());

    const UDSClientAccess::JobOutcome ended = outcome;
    const bool aborted = aborts > 0 || ended == UDSClientAccess::JobResult::Aborted;
    const bool flashed = ended == UDSClientAccess::JobResult::Flashed;
    const char* verdict = aborted ? "interrupted" : flashed ? "success" : "failed";
    if (ended == UDSClientAccess::JobResult::NotRun && !aborted)
        reporter.note("the job ended without a result (does the project list SupportedDatablockTypes?)");
    reporter.summary({verdict, engine.Progress.load(), prepared.totalSize, jobElapsed(), log.lossText()});
    if (aborted) return EXIT_INTERRUPTED;
    return flashed ? EXIT_FLASHED : EXIT_FAILED;
}

}  // namespace

int runFlash(ZelvoBrisa::FlashSession& session, const RunOptions& options, RunReporter& reporter,
             const std::atomic<int>& interrupt) {
    bool jobStarted = false;
    UDSNavigator& engine = session.engine();
    try {
        return runFlashUnguarded(session, options, reporter, interrupt, jobStarted);
    } catch (const std::exception& e) {
        // Whatever the file system or a library threw: a reason and an exit status, never an abort.
        reporter.note(std::string("Error: ") + e.what());
        if (!jobStarted) session.abandon();
        engine.WaitForJob();
        reporter.summary({jobStarted ? "failed" : "not started", engine.Progress.load(), 0, {}, {}});
        return jobStarted ? EXIT_FAILED : EXIT_NOT_STARTED;
    }
}

// Returns 1 only when no device is registered. A name that matches nothing still returns 0, with
// an explanation after the table.
int listDevices(std::FILE* out, const std::optional<std::string>& device) {
    const std::vector<J2534Device> devices = ListDevices();
    const std::optional<std::size_t> chosen = ChooseDevice(devices, device.value_or(""));
    std::fprintf(out, "PassThru search path:");
    for (const auto& p : PassThruSearchPath()) std::fprintf(out, " %s", p.c_str());
    std::fprintf(out, "\n");
    if (devices.empty()) {
        std::fprintf(out, "no PassThru device registered\n");
        return 1;
    }
    // NAME and FILE are what --device accepts.
    std::fprintf(out, "  %-12s %-12s %-20s %s\n", "NAME", "FILE", "VENDOR", "LIBRARY");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const J2534Device& d = devices[i];
        const std::string opens = d.DeviceName ? ", opens \"" + *d.DeviceName + "\"" : std::string();
        // chosen is an optional index. When it is empty it equals no i, so no row gets the star;
        // when it holds 1, the second row does.
        std::fprintf(out, "%s %-12s %-12s %-20s %s (%d-bit, ISO15765 %s%s) [%s]\n", chosen == i ? "*" : " ",
                     d.Name.c_str(), d.DescriptorStem().c_str(), d.Vendor.c_str(), d.FunctionLibrary.c_str(),
                     d.ULongBits, d.ISO15765 ? "yes" : "no", opens.c_str(), d.DescriptorPath.c_str());
    }
    if (!chosen) {
        if (device)
            std::fprintf(out, "no device has the NAME or file name %s: a job with --device %s cannot connect\n",
                         device->c_str(), device->c_str());
        else
            std::fprintf(out, "no device is named J2534: a job cannot connect\n");
    }
    return 0;
}

}  // namespace brisa::cli
