#include "app/MainWindowLogic.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/AppTexts.h"
#include "platform/Clock.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"
#include "project/DoipProject.h"
#include "project/FlashConfigAttributes.h"
#include "project/Preflight.h"
#include "project/ProjectCommands.h"
#include "project/ProjectPaths.h"
#include "project/XMLFileOperation.h"
#include "session/ProjectCheck.h"

namespace ZelvoBrisa {

using brisa::platform::MessageIcon;
using brisa::platform::showError;
using brisa::platform::showMessage;
using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DatablockMap;
using RovadavDataModels::FlashFileMap;

MainWindowLogic::MainWindowLogic(MainView& view, FlashBackend& backend, Post post)
    : view_(view), backend_(backend), post_(std::move(post)) {}

// Destroying a joinable std::thread ends the program, and the preparation thread still uses
// members, so the destructor waits for it.
MainWindowLogic::~MainWindowLogic() {
    if (CANFlashingThread.joinable()) CANFlashingThread.join();
}

void MainWindowLogic::Start() {
    // The new-project dialog scans the catalogue when the window is built;
    // its values feed the number check of every later job.
    catalogue_ = XMLFileOperation::Loadtemplates();
    templatesFound_ = templateCount(catalogue_);
    view_.setInterfaceChoice(true);
    const LoadOutcome outcome = GetRecentProject(*this, currentProjectPath_);
    if (outcome == LoadOutcome::Failed) throw StartupFailed();
    showLoadedDoip(outcome == LoadOutcome::Loaded);
    backend_.subscribe(*this);
}

// --- flash workflow --------------------------------------------------------------

void MainWindowLogic::onFlashClicked() {
    if (closing_) return;
    if (!running()) {
        if (!saveProject()) return;
        if (auto problem = preflight()) {
            showMessage(*problem, "Error!", MessageIcon::Error);
            return;
        }
        flashPressedAt_ = clock_();
        DoFlash();
        return;
    }
    // The second click of a double click on Flash is not an Abort.
    if (clock_() - flashPressedAt_ < view_.doubleClickInterval()) return;
    // Nothing was connected yet: the waiting Flash is dropped, and the earlier
    // job's fail procedure is left to leave the ECU safe.
    if (workflow() == Workflow::WaitingForJob) {
        DoFlash();
        return;
    }
    if (cancelPreparation()) return;
    backend_.abort();
}

bool MainWindowLogic::cancelPreparation() {
    if (Workflow connecting = Workflow::Connecting; workflow_.compare_exchange_strong(connecting, Workflow::Cancelling)) {
        backend_.abortConnect();
        return true;
    }
    Workflow preparing = Workflow::Preparing;
    return workflow_.compare_exchange_strong(preparing, Workflow::Cancelling);
}

void MainWindowLogic::endWithoutJob() {
    view_.setJobStatus("");
    view_.setStatusProgress(false, 0);
    if (running()) leaveRunning(Workflow::Idle);
}

void MainWindowLogic::leaveRunning(Workflow next) {
    view_.setFlashButton(texts::kFlash, false);
    workflow_ = next;
}

std::optional<std::string> MainWindowLogic::preflight() {
    if (FlashComponent != "CAN") return std::nullopt;  // DoFlash tells the operator
    // A DoIP project does not use the bit rate; its values are checked at connect.
    if (!CAN_ATTRIBUTES.Doip)
        if (auto problem = baudRateProblem(CAN_ATTRIBUTES.BaudRate)) return problem;
    // Templates may have been installed or changed since start-up; brisa-flash scans at every run too.
    try {
        catalogue_ = XMLFileOperation::Loadtemplates();
        templatesFound_ = templateCount(catalogue_);
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
    if (auto problem = templateCatalogueProblem(templatesFound_)) return problem;
    // The project as saved, as the job will read it; the files as the preparation opens them.
    DatablockMap blocks = CAN_ATTRIBUTES.Datablocksettings.value_or(DatablockMap{});
    resolveDatablockPaths(blocks, projectFolderOf(currentProjectPath_));
    ProjectCheck check = checkProject(currentProjectPath_, blocks, catalogue_);
    for (const std::string& warning : check.warnings) view_.appendInformation(texts::kWarningLine + warning);
    if (check.problem) return check.problem;
    view_.appendInformation(check.templateInformation);
    checkedTemplates_ = std::move(check.templates);
    askTrustOnce();
    return backend_.seedKeyProblem(currentProjectPath_, dll_FilePath);
}

void MainWindowLogic::askTrustOnce() {
    namespace trust = brisa::platform;
    const std::string library = dll_FilePath;
    if (library.empty() || !projectUsesSecurityAccess(currentProjectPath_)) return;
    const trust::LibraryCheck check = backend_.checkSeedKeyLibrary(library);
    if (check.trust != trust::Trust::Untrusted && check.trust != trust::Trust::Changed) return;
    const std::string key = check.sha256 + "  " + check.realPath.string();
    if (refusedLibraries_.count(key)) return;
    const std::string question = "The seed-key library " + check.realPath.string() +
                                 (check.trust == trust::Trust::Changed ? " has changed since it was trusted.\n"
                                                                       : " is not trusted yet.\n") +
                                 "SHA-256: " + check.sha256 +
                                 "\n\nLoading it runs its code on this computer. Trust this library?";
    if (!view_.confirm(question, "Seed-key library")) {
        refusedLibraries_.insert(key);
        return;
    }
    // The bytes the operator was shown, not whatever the file holds by now.
    std::string reason;
    if (!trust::addTrustedLibrary(check, reason)) {
        backend_.trustForThisRun(check);
        showMessage("The library is trusted until the window closes: " + reason, "Warning", MessageIcon::Warning);
    }
}

void MainWindowLogic::DoFlash() {
    if (running()) {
        // A job that is started or was waited for still has its thread to end.
        const Workflow w = workflow();
        leaveRunning(w == Workflow::WaitingForJob || w == Workflow::Flashing ? Workflow::Finishing : Workflow::Idle);
        return;
    }
    if (FlashComponent != "CAN") {
        showMessage(texts::kUsbNotAvailable, "Information", MessageIcon::Information);
        return;
    }
    view_.setFlashButton(texts::kAbort, true);
    sbList.clear();
    // An earlier job still runs its fail procedure and closes the interface;
    // connecting now would pull the channel from under it. Its end resumes us.
    if (workflow() == Workflow::Finishing) {
        workflow_ = Workflow::WaitingForJob;
        return;
    }
    continueFlash();
}

void MainWindowLogic::continueFlash() {
    if (CANFlashingThread.joinable()) CANFlashingThread.join();
    // Off the UI thread from here: a DoIP connect can wait on its entity, and Abort must reach it.
    workflow_ = Workflow::Connecting;
    failure_ = {};
    const std::uint64_t generation = ++prepGeneration_;
    try {
        UDSClientAccess::JobSettings job;
        job.dll_FilePath = dll_FilePath;
        job.Tester_serial_number = Tester_serial_number;
        job.templates = checkedTemplates_;
        CANFlashingThread =
            std::thread(&MainWindowLogic::CANFlash, this, CAN_ATTRIBUTES, currentProjectPath_, std::move(job), generation);
    } catch (const std::exception& e) {
        showError(e.what());
        endWithoutJob();
    }
}

bool MainWindowLogic::onConnected(const ConnectResult& connected) {
    if (connected.step == ConnectStep::BadIdentifier) {
        showError(connected.reason);
        return false;
    }
    // Why a DoIP connect failed stays in the information list, tolerated or not.
    if (connected.step != ConnectStep::Connected && !connected.reason.empty())
        view_.appendInformation(texts::kDoipConnectFailedLine + connected.reason);
    if (connected.step == ConnectStep::FirstFailure) {
        view_.clearSegments();
        if (CAN_ATTRIBUTES.Doip)
            showMessage(texts::kDoipConnectFailedStart + connected.reason + texts::kDoipConnectFailedEnd);
        else
            showMessage(texts::kConnectDevice);
        return false;
    }
    view_.clearSegments();
    view_.clearResults();
    view_.setStatusProgress(false, 0);
    view_.resetFlashProgress();
    view_.setCurrentLabel(texts::kCurrentLabelStart);
    return true;
}

void MainWindowLogic::CANFlash(CanDeviceSettingsAttributes saved, std::string projectPath,
                               UDSClientAccess::JobSettings job, std::uint64_t generation) {
    // An Abort before the job: nothing was sent; what was connected or prepared is given up.
    auto cancelled = [this, generation] {
        backend_.abandon();
        postSafe([this, generation] {
            view_.appendResult(backend_.elapsedTime(), UDSClientAccess::kAbortedLine, resultColour(1));
            onPreparationEnded(false, generation);
        });
    };
    try {
        const ConnectResult connected = backend_.connect(saved);
        if (workflow_.load() == Workflow::Cancelling) return cancelled();
        const bool usable = connected.step == ConnectStep::Connected || connected.step == ConnectStep::ToleratedFailure;
        if (Workflow connecting = Workflow::Connecting;
            usable && !workflow_.compare_exchange_strong(connecting, Workflow::Preparing))
            return cancelled();
        postSafe([this, connected, generation] {
            if (!onConnected(connected)) onPreparationEnded(false, generation);
        });
        if (!usable) return;

        Flashfiles.clear();
        postSafe([this] { UpdateProgressBar(1); });

        DatablockMap blocks = saved.Datablocksettings.value_or(DatablockMap{});
        // Rows may hold paths relative to the project; the files are opened resolved.
        resolveDatablockPaths(blocks, projectFolderOf(projectPath));
        const PreparationResult prepared = backend_.prepare(
            blocks, Flashfiles,
            [this](ZelvoParserLib::SegmentRow row) {
                postSafe([this, row = std::move(row)] { view_.appendSegment(row); });
            },
            job.templates);
        if (!prepared.start) {
            // The box keeps its fixed text; which file and why goes to the information list.
            if (!prepared.refusal.empty())
                postSafe([this, refusal = prepared.refusal] { view_.appendInformation(refusal); });
            postSafe([this, generation] { onPreparationEnded(false, generation); });
            return;
        }
        postSafe([this] { UpdateProgressBar(0); });
        backend_.waitForJob();
        // An Abort during the preparation: the job never starts, nothing is sent.
        if (Workflow preparing = Workflow::Preparing;
            !workflow_.compare_exchange_strong(preparing, Workflow::Flashing))
            return cancelled();
        const std::int32_t total = prepared.totalSize;
        postSafe([this, total] { FlashProgressBarMax(total); });
        postSafe([this] { Bardrate(); });
        job.Flashingfiles = Flashfiles;
        job.Folder_path = prepared.folder;
        backend_.start(projectPath, std::move(job));
        postSafe([this, generation] { onPreparationEnded(true, generation); });
    } catch (const std::exception& e) {
        showError(e.what());
        // A job that did not start has no thread to end: the window goes idle.
        postSafe([this, generation] { onPreparationEnded(false, generation); });
    }
}

// Guards the queueing only: an exception thrown by work when it runs later on the UI thread does
// not come through here.
void MainWindowLogic::postSafe(std::function<void()> work) {
    try {
        post_(std::move(work));
    } catch (const std::exception& e) {
        showError(e.what(), false);
    }
}

void MainWindowLogic::onPreparationEnded(bool started, std::uint64_t generation) {
    // A preparation's end may be taken after the next one began; it is not the current one's.
    if (generation != prepGeneration_) return;
    if (CANFlashingThread.joinable()) CANFlashingThread.join();
    if (!started) endWithoutJob();
    finishCloseIfDone();
}

void MainWindowLogic::onJobThreadEnded(const UDSClientAccess::JobOutcome& outcome) {
    // The thread only returns now; joining it is immediate.
    backend_.waitForJob();
    switch (workflow()) {
    case Workflow::WaitingForJob:
        if (closing_)
            leaveRunning(Workflow::Idle);
        else
            continueFlash();
        break;
    case Workflow::Flashing:
        // The job's end line never came: its outcome ends the Flash. Nothing
        // run (no supported datablock types) ends it silently, as before.
        leaveRunning(Workflow::Idle);
        if (outcome == UDSClientAccess::JobResult::Flashed) {
            view_.setJobStatus(texts::kProgrammingSuccess);
            showMessage(texts::kFlashed, texts::kFlashedCaption, MessageIcon::Information);
        } else if (outcome != UDSClientAccess::JobResult::NotRun) {
            view_.setJobStatus(texts::kProgrammingFailure);
            showMessage(failureText(outcome), texts::kFlashFailedCaption, MessageIcon::Error);
        }
        lastService_.clear();
        failureLines_.clear();
        failure_ = {};
        break;
    case Workflow::Finishing:
        workflow_ = Workflow::Idle;
        break;
    default:
        break;
    }
    finishCloseIfDone();
}

// Called at the end of the preparation, of the job and of requestClose, so whichever comes last
// closes the window.
void MainWindowLogic::finishCloseIfDone() {
    if (closing_ && !busy()) view_.closeWindow();
}

bool MainWindowLogic::requestClose() {
    if (!busy()) return true;
    if (closing_) return false;
    if (!view_.confirm(texts::kCloseWhileRunning, "Close")) return false;
    closing_ = true;
    if (workflow() == Workflow::WaitingForJob) {
        // The earlier job is in its fail procedure already; it is left to end.
        DoFlash();
    } else if (!cancelPreparation() && workflow() != Workflow::Finishing) {
        // A job past its stages runs its fail procedure: closing waits for it.
        backend_.abort();
    }
    finishCloseIfDone();
    return false;
}

// Before the job starts it cancels the preparation, as Abort does; during the
// fail procedure it skips what is left of it.
void MainWindowLogic::onDisconnect() {
    if (!cancelPreparation()) backend_.abort();
}

// --- display updates ----------------------------------------------------------------

void MainWindowLogic::UpdateProgressBar(int mode) {
    view_.setJobStatus(texts::kStarting);
    if (mode == 1)
        view_.setStatusProgress(true, 0);
    else
        view_.setStatusProgress(false, 100);
}

void MainWindowLogic::FlashProgressBarMax(std::int32_t total) {
    view_.setTotalLabel(ZelvoParserLib::totalFlashSizeText(total));
    view_.setFlashProgressMaximum(total);
}

void MainWindowLogic::Bardrate() {
    if (!CAN_ATTRIBUTES.Doip) return view_.setBaudLabel(texts::kBaudLabelStart + baudRateText());
    // The strip names the link in use instead of a bit rate it does not have.
    std::string why;
    const auto values = doipValues(*CAN_ATTRIBUTES.Doip, CAN_ATTRIBUTES.XML_PROJECT_FILE_PATH, why);
    view_.setBaudLabel(values ? doipEndpointText(*values) : "DoIP " + CAN_ATTRIBUTES.Doip->Address);
}

void MainWindowLogic::UpdateFlashProgressBar() {
    const auto progress = static_cast<std::int32_t>(backend_.progress());
    view_.setFlashProgressValue(progress);
    view_.setJobStatus(texts::kProgramming);
    view_.setCurrentLabel(currentFlashingLabel(progress));
}

void MainWindowLogic::FlashInformation(const std::string& text) { view_.appendInformation(text); }

void MainWindowLogic::OnProcessingResultsGridUpdater(const std::string& text, std::uint8_t status) {
    if (isJobEndLine(text)) {
        // The whole trace is in the grid before the outcome is shown.
        flushTraceRows();
        const bool success = text.empty();
        view_.setJobStatus(success ? texts::kProgrammingSuccess : texts::kProgrammingFailure);
        if (workflow() == Workflow::Flashing) leaveRunning(Workflow::Finishing);
        if (success)
            showMessage(texts::kFlashed, texts::kFlashedCaption, MessageIcon::Information);
        else
            showMessage(failureText(failure_), texts::kFlashFailedCaption, MessageIcon::Error);
        lastService_.clear();
        failureLines_.clear();
        failure_ = {};
        return;
    }
    // "Not Fully Passed" is a failure line though it is not shown red.
    if (status == UDSClientAccess::LINE_ERROR || text == "Not Fully Passed") {
        failureLines_.push_back(text);
    } else if (status == UDSClientAccess::LINE_PLAIN) {
        lastService_ = text;
        failureLines_.clear();
    }
    try {
        view_.appendResult(backend_.elapsedTime(), text, resultColour(status));
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

namespace {

std::string hexByte(std::uint8_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

// Where the job failed, one known fact a line; empty when the outcome knows nothing.
std::string failurePlace(const UDSClientAccess::JobOutcome& outcome) {
    std::string text;
    auto line = [&text](const std::string& label, const std::string& value) {
        text += (text.empty() ? "" : "\n") + label + ": " + value;
    };
    if (!outcome.stage.empty()) line(texts::kFailureStage, outcome.stage);
    if (outcome.service) line(texts::kFailureService, hexByte(*outcome.service));
    if (outcome.nrc)
        line(texts::kFailureNrc, hexByte(*outcome.nrc) + (outcome.nrcText.empty() ? "" : " (" + outcome.nrcText + ")"));
    else if (!outcome.nrcText.empty())
        line(texts::kFailureNrc, outcome.nrcText);
    if (!outcome.linkError.empty()) line(texts::kFailureLink, outcome.linkError);
    return text;
}

}  // namespace

std::string MainWindowLogic::failureText(const UDSClientAccess::JobOutcome& outcome) const {
    std::string text = texts::kFlashFailed;
    if (!failureLines_.empty()) {
        text += "\n";
        for (const std::string& line : failureLines_) {
            text += "\n";
            // A negative answer's line names its service already: "Name(NRC text)".
            const bool named = !lastService_.empty() && line.rfind(lastService_, 0) == 0;
            if (!named && !lastService_.empty() && line != UDSClientAccess::kAbortedLine &&
                line.rfind("DoIP: ", 0) != 0)
                text += lastService_ + ": ";
            text += line;
        }
    }
    if (const std::string place = failurePlace(outcome); !place.empty()) text += "\n\n" + place;
    return text;
}

void MainWindowLogic::OnProcessingResultsTrace(const std::string& kind, std::uint32_t length,
                                               const std::vector<std::uint8_t>& bytes) {
    traceRecord(kind, length, bytes);
}

void MainWindowLogic::traceRecord(const std::string& kind, std::uint32_t length, std::vector<std::uint8_t> bytes) {
    try {
        if (kind == "Verify") return view_.setJobStatus(texts::kVerifying);
        if (kind == "CRC") return view_.setJobStatus(texts::kCrcCalculating);
        if (kind == "Delete") return view_.setJobStatus(texts::kRequestDownloading);
        if (kind == "clear") return clearTraceView();

        // Honoured for every record of a new job, shown or not.
        if (backend_.takeTraceClear()) clearTraceView();
        // Over DoIP a row names the logical address that sent it, as a CAN row names its identifier.
        const auto [txId, rxId] = traceIdentifiers(CAN_ATTRIBUTES);
        auto entry = std::make_shared<const TraceEntry>(
            makeTraceEntry(kind, length, std::move(bytes), txId, rxId, brisa::platform::localNow()));
        sbList.push_back(entry);
        if (start_trace) queueTraceRow(std::move(entry));
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

void MainWindowLogic::clearTraceView() {
    // Rows still waiting belong to the old trace and would otherwise appear after the clear.
    traceQueued_.clear();
    view_.clearTrace();
}

// Bundles rows: the first one posts a flush and those arriving before it runs ride along, so 50
// quick records can cost one appendTrace call instead of 50.
void MainWindowLogic::queueTraceRow(TraceEntryPtr entry) {
    traceQueued_.push_back(std::move(entry));
    if (traceFlushPosted_) return;
    // Set before posting, because a post that ran the closure at once would clear it first, and a
    // later true would then block all further flush posts.
    traceFlushPosted_ = true;
    try {
        post_([this] {
            traceFlushPosted_ = false;
            flushTraceRows();
        });
    } catch (const std::exception&) {
        traceFlushPosted_ = false;
        flushTraceRows();
    }
}

void MainWindowLogic::flushTraceRows() {
    if (traceQueued_.empty()) return;
    std::vector<TraceEntryPtr> rows;
    rows.swap(traceQueued_);
    view_.appendTrace(rows);
}

std::vector<std::string> MainWindowLogic::logBuffer() const {
    std::vector<std::string> lines;
    lines.reserve(sbList.size());
    for (const TraceEntryPtr& entry : sbList) lines.push_back(traceLogLine(*entry));
    return lines;
}

// --- engine receivers (job thread) ----------------------------------------------------

void MainWindowLogic::OnProgressChanged() {
    // Raised for every byte sent: while an update is pending this is a plain
    // load, no locked exchange. Sequentially consistent, so that the update
    // clearing the flag either is seen here or sees this byte's Progress.
    if (progressPending_.load() || progressPending_.exchange(true)) return;
    postSafe([this] {
        // Cleared before the progress is read: a byte sent after the read then posts a further
        // update instead of being missed.
        progressPending_.store(false);
        UpdateFlashProgressBar();
    });
}

void MainWindowLogic::ProcessingResultsGridUpdater(const std::string& text, std::uint8_t status) {
    postSafe([this, text, status] { OnProcessingResultsGridUpdater(text, status); });
}

void MainWindowLogic::FlashInformationUpdate(const std::string& text) {
    postSafe([this, text] { FlashInformation(text); });
}

void MainWindowLogic::ProcessingResultTrace(const UDSClientAccess::TraceRecord& record) {
    postSafe([this, record]() mutable { traceRecord(record.tag, record.length, std::move(record.bytes)); });
}

void MainWindowLogic::OnStageFailed(const UDSClientAccess::JobOutcome& outcome) {
    // Posted before the "Fail" line that shows the box, so the box has it.
    postSafe([this, outcome] { failure_ = outcome; });
}

void MainWindowLogic::OnJobFinished(const UDSClientAccess::JobOutcome& outcome) {
    postSafe([this, outcome] { onJobThreadEnded(outcome); });
}

// --- project commands -------------------------------------------------------------------

bool MainWindowLogic::saveProject() {
    // The project commands gather every other field from the view.
    CAN_ATTRIBUTES.Doip = doip_;
    return SaveAndRemember(*this, currentProjectPath_, CAN_ATTRIBUTES);
}

void MainWindowLogic::onSaveMenu() {
    if (!saveProject()) showMessage(texts::kSaveWarning, "Warning", MessageIcon::Warning);
}

void MainWindowLogic::onSaveToolbar() {
    try {
        saveProject();
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

void MainWindowLogic::DoLoadProject() {
    const std::optional<std::string> chosen = view_.chooseOpenFile(texts::kLoadTitle, texts::kLoadFilter, " ");
    if (!chosen) return;
    currentProjectPath_ = *chosen;
    showLoadedDoip(LoadProjectToApplication(*this, currentProjectPath_) == LoadOutcome::Loaded);
}

void MainWindowLogic::recentItem_Click(const std::string& path) {
    showLoadedDoip(ZelvoBrisa::recentItem_Click(*this, path, currentProjectPath_) == LoadOutcome::Loaded);
}

void MainWindowLogic::showLoadedDoip(bool loaded) {
    // A project that is not there leaves the panel as it was, its other fields too.
    if (!loaded) return;
    CanDeviceSettingsAttributes fresh;
    fresh.XML_PROJECT_FILE_PATH = currentProjectPath_;
    // The load has already shown why a part could not be read.
    CANSettings reader;
    showDoip(reader.ReadSettings(fresh).Doip);
}

void MainWindowLogic::showDoip(std::optional<RovadavDataModels::DoipAttributes> doip) {
    doip_ = std::move(doip);
    view_.showDoip(doip_);
}

void MainWindowLogic::DOExportProject() {
    ZelvoBrisa::DOExportProject(CAN_ATTRIBUTES, currentProjectPath_,
                                [this](const SaveFileRequest& request) { return view_.chooseSaveFile(request); });
}

void MainWindowLogic::onNewProject(const CanDeviceSettingsAttributes& settings, const std::string& savePath,
                                   const std::vector<std::string>& types) {
    currentProjectPath_ = savePath;
    types_ = types;
    AttributesUPDATE(*this, settings);
    showDoip(settings.Doip);
}

void MainWindowLogic::onInterfaceCan() {
    FlashComponent = "CAN";
    view_.setInterfaceChoice(true);
    view_.setInformationLabel(texts::kSelectedCan);
}

void MainWindowLogic::onInterfaceUsb() {
    FlashComponent = "USB";
    view_.setInterfaceChoice(false);
    view_.setInformationLabel(texts::kSelectedUsb);
}

void MainWindowLogic::ContactUS() {
    showMessage(texts::kContactStart + supportContact(), "Contact", MessageIcon::Information);
}

void MainWindowLogic::onLogs() {
    const std::optional<std::string> chosen = view_.chooseSaveFile({texts::kLogTitle, texts::kLogFilter, "", ""});
    if (chosen) logPath_ = *chosen;
    Save_Log(logPath_);
}

void MainWindowLogic::Save_Log(const std::string& path) {
    // Lines are formatted one at a time by index. The buffer is emptied only after a successful
    // save, so a failed one can be repeated and a second save does not append the same entries
    // again.
    const LogSaveResult result =
        appendLogLines(path, sbList.size(), [this](std::size_t i) { return traceLogLine(*sbList[i]); });
    switch (result.status) {
        case LogSaveStatus::Saved:
            sbList.clear();
            break;
        case LogSaveStatus::CannotOpen:
            showMessage(texts::kLogCannotOpen, "Error", MessageIcon::Error);
            break;
        case LogSaveStatus::WriteFailed:
            showMessage(result.reason, "Error", MessageIcon::Error);
            break;
    }
}

void MainWindowLogic::onExpandMinimize() {
    lowerVisible_ = !lowerVisible_;
    view_.setLowerAreaVisible(lowerVisible_, lowerVisible_ ? texts::kMinimize : texts::kExpand);
}

// --- "Config" page -----------------------------------------------------------------------

void MainWindowLogic::onIdentifierEdited(IdBox box, const std::string& text) {
    std::string kept = FilterHexInput(text);
    // Written back only when the filter changed the text; a view that reports this as another edit
    // then finds nothing left to change, and the exchange ends.
    if (kept != text) view_.setIdentifierText(box, kept);
    ids_[static_cast<int>(box)] = std::move(kept);
}

void MainWindowLogic::onBaudRateChosen(int index) {
    baudIndex_ = ZelvoBrisa::baudRateText(index).empty() ? -1 : index;
}

void MainWindowLogic::onSecurityTickChanged(bool ticked) {
    securityTick_ = ticked;
    updateSecurityLibrary();
}

void MainWindowLogic::onSecurityPathEdited(const std::string& text) {
    securityPath_ = text;
    updateSecurityLibrary();
}

void MainWindowLogic::onSerialEdited(const std::string& text) { Tester_serial_number = text; }

void MainWindowLogic::BrowseSecurity() {
    if (!securityTick_) return;
    const std::optional<std::string> chosen = view_.chooseOpenFile(texts::kSecurityTitle, texts::kSecurityFilter, "");
    if (!chosen) return;
    dll_FilePath_for_check = *chosen;
    // Chosen by the operator: recorded as trusted, so Flash does not ask about it.
    const brisa::platform::LibraryCheck check = backend_.checkSeedKeyLibrary(*chosen);
    std::string reason;
    if (!check.trusted() && !check.sha256.empty() && !brisa::platform::addTrustedLibrary(check, reason))
        backend_.trustForThisRun(check);
    securityPath_ = *chosen;
    view_.setSecurity(securityPath_, securityTick_);
    updateSecurityLibrary();
}

void MainWindowLogic::onDoipTextEdited(DoipField field, const std::string& text) {
    if (!doip_) return;
    std::string kept = isHexDoipField(field) ? FilterHexInput(text) : text;
    if (kept != text) view_.setDoipText(field, kept);
    doipText(*doip_, field) = std::move(kept);
}

void MainWindowLogic::onDoipDiscoverTicked(bool ticked) {
    if (doip_) doip_->Discover = ticked;
}

void MainWindowLogic::onDoipTlsTicked(bool ticked) {
    if (doip_) doip_->Tls = ticked;
}

// An unticked box counts as an empty path. The result depends on tick, path and project, so a
// change of tick or path has to end here.
void MainWindowLogic::updateSecurityLibrary() {
    dll_FilePath = seedKeyLibraryPath(securityTick_ ? securityPath_ : std::string(), currentProjectPath_);
}

// --- datablock list ------------------------------------------------------------------------

std::optional<int> MainWindowLogic::actedRow() const {
    const std::vector<int> selected = view_.selectedDatablockRows();
    if (selected.empty()) return std::nullopt;
    const std::optional<int> current = view_.currentDatablockRow();
    // With rows 2 and 4 selected, current row 4 is taken, but current row 7 is not part of the
    // selection and row 2 is used.
    if (current && std::find(selected.begin(), selected.end(), *current) != selected.end()) return current;
    return selected.front();
}

void MainWindowLogic::showRows() { view_.showDatablocks(rows_); }

void MainWindowLogic::UpdateDatablocks() {
    if (currentProjectPath_.empty()) {
        showMessage(texts::kLoadProjectFirst, "Alert", MessageIcon::Warning);
        return;
    }
    view_.openDatablockDialog(types_, "", "", [this](const std::string& type, const std::string& path) {
        OnFilePathSelected(type, path);
    });
}

void MainWindowLogic::ModifyTheItem() {
    const std::optional<int> row = actedRow();
    if (!row || *row >= static_cast<int>(rows_.size())) return;
    // The dialog is modeless, so the closure keeps the row number and no reference;
    // OnFilePathChanged checks the range again because rows may have gone meanwhile.
    const int SelectedDataGridrowIndex = *row;
    const DatablockRow& current = rows_[static_cast<std::size_t>(SelectedDataGridrowIndex)];
    view_.openDatablockDialog(types_, current.Path, current.Type,
                              [this, SelectedDataGridrowIndex](const std::string& type, const std::string& path) {
                                  OnFilePathChanged(SelectedDataGridrowIndex, type, path);
                              });
}

void MainWindowLogic::RemoveTheItem() { onDeleteKey(); }

void MainWindowLogic::onDeleteKey() {
    std::vector<int> selected = view_.selectedDatablockRows();
    if (selected.empty()) return;
    // Descending order keeps the remaining numbers valid: with 1 and 3 selected, erasing 1 first
    // would turn row 3 into row 2.
    std::sort(selected.rbegin(), selected.rend());
    for (int row : selected)
        if (row >= 0 && row < static_cast<int>(rows_.size())) rows_.erase(rows_.begin() + row);
    showRows();
}

void MainWindowLogic::MoveUpTheItem() {
    const std::optional<int> row = actedRow();
    if (!row) return;
    // No value means the row did not move; otherwise the rows are shown first, then the selection
    // follows the moved row.
    if (const std::optional<int> moved = moveDatablockRow(rows_, *row, -1)) {
        showRows();
        view_.setCurrentDatablockRow(*moved);
    }
}

void MainWindowLogic::MoveDownTheItem() {
    const std::optional<int> row = actedRow();
    if (!row) return;
    if (const std::optional<int> moved = moveDatablockRow(rows_, *row, +1)) {
        showRows();
        view_.setCurrentDatablockRow(*moved);
    }
}

DatablockMenu MainWindowLogic::DataBlockcontextMenuStripOptions() const {
    return ZelvoBrisa::DataBlockcontextMenuStripOptions(rows_.size());
}

void MainWindowLogic::ViewItemDetails() {
    view_.setDetails("");
    const std::optional<int> row = actedRow();
    if (!row || *row >= static_cast<int>(rows_.size())) return;
    view_.setDetails(datablockDetails(rows_[static_cast<std::size_t>(*row)]));
}

void MainWindowLogic::onDatablockTicked(int row, bool ticked) {
    if (row >= 0 && row < static_cast<int>(rows_.size())) rows_[static_cast<std::size_t>(row)].Select = ticked;
}

void MainWindowLogic::OnFilePathSelected(const std::string& Type, const std::string& filePath) {
    rows_.push_back(makeDatablockRow(Type, filePath));
    showRows();
}

void MainWindowLogic::OnFilePathChanged(int row, const std::string& Type, const std::string& filePath) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    rows_[static_cast<std::size_t>(row)] = makeDatablockRow(Type, filePath);
    showRows();
}

// --- ProjectView ------------------------------------------------------------------------------

void MainWindowLogic::setCanIdTexts(const std::string& physical, const std::string& functional,
                                    const std::string& response) {
    // The order follows the values of IdBox, since i both indexes ids_ and is cast to the box.
    const std::string* given[3] = {&physical, &functional, &response};
    for (int i = 0; i < 3; ++i) {
        ids_[i] = FilterHexInput(*given[i]);
        view_.setIdentifierText(static_cast<IdBox>(i), ids_[i]);
    }
}

void MainWindowLogic::selectBaudRate(const std::string& choice) {
    // An unknown choice leaves the earlier rate in place; clearBaudRate is the way to none.
    if (const std::optional<int> index = baudRateIndex(choice)) {
        baudIndex_ = *index;
        view_.setBaudRateIndex(baudIndex_);
    }
}

void MainWindowLogic::clearBaudRate() {
    baudIndex_ = -1;
    view_.setBaudRateIndex(-1);
}

void MainWindowLogic::setSecurityPath(const std::string& path, bool tick) {
    securityPath_ = path;
    securityTick_ = tick;
    view_.setSecurity(path, tick);
    updateSecurityLibrary();
}

void MainWindowLogic::setDatablockRows(const std::vector<DatablockRow>& rows) {
    rows_ = rows;
    showRows();
}

void MainWindowLogic::setProjectStatus(const std::string& text, const std::string& iconKey) {
    StatusStrupUpdate(text, iconKey);
}

void MainWindowLogic::clearProjectStatus() { StatusStrupUpdate(); }

void MainWindowLogic::StatusStrupUpdate() { view_.clearProjectStatus(); }

void MainWindowLogic::StatusStrupUpdate(const std::string& text, const std::string& iconKey) {
    view_.setProjectStatus(text, iconKey);
}

void MainWindowLogic::setRecentItems(const std::vector<std::string>& paths) { view_.setRecentItems(paths); }

}  // namespace ZelvoBrisa
