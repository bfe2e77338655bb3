#pragma once
// Fakes for the window logic: a view that records what it is told, a scripted
// flash backend, and a UI queue the test thread pumps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/FlashChain.h"
#include "engine/TimeKeeper.h"
#include "app/MainView.h"
#include "platform/LibraryTrust.h"
#include "project/DoipProject.h"
#include "project/Preflight.h"

namespace apptest {

using namespace ZelvoBrisa;

struct ResultLine {
    std::string timestamp, text;
    ResultColour colour;
};

// openDatablockDialog only stores the request and never calls onSelected; a test invokes it later
// to play the user's choice.
struct DialogRequest {
    std::vector<std::string> types;
    std::string path, type;
    FilePathSelectedEventHandler onSelected;
};

class FakeView : public MainView {
public:
    std::string jobStatus, flashButton = "Flash", totalLabel, currentLabel, baudLabel, infoLabel;
    bool alarm = false;
    std::vector<ZelvoParserLib::SegmentRow> segments;
    int segmentClears = 0;
    std::vector<ResultLine> results;
    std::vector<std::string> information;
    std::vector<TraceRow> trace;
    int traceAppends = 0;
    bool lowerVisible = true;
    std::string expandText = "Minimize";
    bool marquee = false;
    int statusValue = -1;
    std::int64_t flashMax = -1, flashValue = -1;
    std::string projectStatus, projectIcon;
    bool canHighlighted = false;
    std::vector<std::string> recents;
    std::string ids[3];
    int baudIndex = -1;
    std::optional<RovadavDataModels::DoipAttributes> doip;  // the DoIP group as shown; nullopt: hidden
    std::string securityPath;
    bool securityTick = false;
    std::vector<DatablockRow> rows;
    std::vector<int> selection;
    std::optional<int> current;
    std::string details;
    std::vector<DialogRequest> dialogs;
    // Taken front first, one per question. A nullopt entry gives the same result as an empty queue
    // but uses up a turn.
    std::deque<std::optional<std::string>> openAnswers, saveAnswers;
    std::vector<std::string> openTitles;
    std::vector<SaveFileRequest> saveRequests;
    // Not consumed: it answers each question the same way until the test changes it.
    bool confirmAnswer = true;
    int confirms = 0;
    std::string confirmText;  // of the last question
    bool closed = false;

    void setJobStatus(const std::string& t) override { jobStatus = t; }
    void setFlashButton(const std::string& t, bool a) override {
        flashButton = t;
        alarm = a;
    }
    void clearSegments() override {
        segments.clear();
        ++segmentClears;
    }
    void appendSegment(const ZelvoParserLib::SegmentRow& r) override { segments.push_back(r); }
    void clearResults() override { results.clear(); }
    void appendResult(const std::string& ts, const std::string& t, ResultColour c) override {
        results.push_back({ts, t, c});
    }
    void appendInformation(const std::string& t) override { information.push_back(t); }
    void clearTrace() override { trace.clear(); }
    void appendTrace(const std::vector<TraceEntryPtr>& added) override {
        ++traceAppends;
        for (const TraceEntryPtr& e : added) trace.push_back(traceRow(*e));
    }
    void setLowerAreaVisible(bool v, const std::string& t) override {
        lowerVisible = v;
        expandText = t;
    }
    void setStatusProgress(bool m, int v) override {
        marquee = m;
        statusValue = v;
    }
    void resetFlashProgress() override { flashValue = 0; }
    void setFlashProgressMaximum(std::int64_t m) override { flashMax = m; }
    void setFlashProgressValue(std::int64_t v) override { flashValue = v; }
    void setTotalLabel(const std::string& t) override { totalLabel = t; }
    void setCurrentLabel(const std::string& t) override { currentLabel = t; }
    void setBaudLabel(const std::string& t) override { baudLabel = t; }
    void setInformationLabel(const std::string& t) override { infoLabel = t; }
    void setProjectStatus(const std::string& t, const std::string& i) override {
        projectStatus = t;
        projectIcon = i;
    }
    void clearProjectStatus() override {
        projectStatus.clear();
        projectIcon.clear();
    }
    void setInterfaceChoice(bool can) override { canHighlighted = can; }
    void setRecentItems(const std::vector<std::string>& p) override { recents = p; }
    void setIdentifierText(IdBox b, const std::string& t) override { ids[static_cast<int>(b)] = t; }
    void setBaudRateIndex(int i) override { baudIndex = i; }
    void showDoip(const std::optional<RovadavDataModels::DoipAttributes>& d) override { doip = d; }
    void setDoipText(DoipField f, const std::string& t) override { doipText(doip.value(), f) = t; }
    void setSecurity(const std::string& p, bool t) override {
        securityPath = p;
        securityTick = t;
    }
    void showDatablocks(const std::vector<DatablockRow>& r) override { rows = r; }
    std::vector<int> selectedDatablockRows() const override { return selection; }
    std::optional<int> currentDatablockRow() const override { return current; }
    void setCurrentDatablockRow(int r) override {
        current = r;
        selection = {r};
    }
    void setDetails(const std::string& t) override { details = t; }
    void openDatablockDialog(const std::vector<std::string>& types, const std::string& path, const std::string& type,
                             FilePathSelectedEventHandler cb) override {
        dialogs.push_back({types, path, type, std::move(cb)});
    }
    std::optional<std::string> chooseOpenFile(const std::string& title, const std::string&,
                                              const std::string&) override {
        openTitles.push_back(title);
        if (openAnswers.empty()) return std::nullopt;
        auto a = openAnswers.front();
        openAnswers.pop_front();
        return a;
    }
    std::optional<std::string> chooseSaveFile(const SaveFileRequest& r) override {
        saveRequests.push_back(r);
        if (saveAnswers.empty()) return std::nullopt;
        auto a = saveAnswers.front();
        saveAnswers.pop_front();
        return a;
    }
    bool confirm(const std::string& text, const std::string&) override {
        ++confirms;
        confirmText = text;
        return confirmAnswer;
    }
    void closeWindow() override { closed = true; }
    std::chrono::milliseconds doubleClickInterval() const override { return doubleClick; }
    std::chrono::milliseconds doubleClick{0};
};

// Work posted to the "UI thread"; the test thread runs it.
class UiQueue {
public:
    void post(std::function<void()> work) {
        {
            // The inner scope releases the lock before the notify, so a woken pump does not run
            // straight into a held mutex.
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            ++posted_;
        }
        cv_.notify_all();
    }
    // Runs queued work until pred holds (checked between items) or the timeout.
    bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // The deadline is fixed once, so the timeout covers the whole pumping and does not start
        // again with each item.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // Only a queued item or the deadline ends this wait. A condition that turns true
                // without a post is noticed here at the latest, hence the last look at pred
                // instead of a plain false.
                if (!cv_.wait_until(lock, end, [&] { return !queue_.empty(); })) return pred();
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, because work may post again and std::mutex cannot be
            // locked twice by one thread.
            work();
        }
        return true;
    }
    // Runs everything queued now (and what that queues).
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                // Returns at the first empty look and does not wait, so items another thread posts
                // later stay for the next call.
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::size_t posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    // Grows with each post and does not fall when work is taken, unlike pending().
    std::size_t posted_ = 0;
};

// A backend whose connect and preparation follow a script and whose job the
// test drives through the sink, as the engine's job thread would.
class FakeBackend : public FlashBackend {
public:
    std::deque<DeviceStatus> connectResults;  // empty: success
    struct ConnectCall {
        std::uint32_t bitRate;
        std::uint32_t physical, response, functional;
    };
    std::vector<ConnectCall> connects;
    struct DoipCall {
        RovadavDataModels::DoipAttributes doip;
        std::string projectPath;
    };
    std::vector<DoipCall> doipConnects;
    std::deque<std::string> doipFailures;  // why each next DoIP connect fails; empty: success
    std::string refusal = "/x/app.hex: No such file or directory";  // what a refused preparation reports
    bool prepareRefuses = false;
    std::vector<RovadavDataModels::DatablockMap> prepared;
    std::vector<std::optional<TemplateValues>> preparedTemplates;  // what each preparation was given
    int aborts = 0;
    int connectAborts = 0;
    // Set: connect waits until it is cleared or the connect is aborted (a DoIP entity that keeps it waiting).
    std::atomic<bool> holdConnect{false};
    std::atomic<bool> connecting{false};
    std::atomic<bool> connectAborted{false};
    std::atomic<int> abandons{0};
    // Set: prepare waits until it is cleared (a preparation still under way).
    std::atomic<bool> holdPreparation{false};
    std::atomic<bool> preparing{false};
    std::atomic<std::int32_t> progressValue{0};
    std::atomic<std::int32_t> initial{0};
    // A one-shot flag: startJob raises it and takeTraceClear lowers it while reading, so only the
    // first call after a start returns true.
    std::atomic<bool> traceClear{false};
    // Not owned, and null until subscribe is called.
    EngineEventSink* sink = nullptr;

    // The session's connect step (its identifier conversion and reconnect
    // rule) over a scripted device and DoIP entity, on the Flash's thread.
    ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved) override {
        connecting = true;
        while (holdConnect && !connectAborted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        connecting = false;
        if (saved.Doip) {
            std::string why;
            if (!doipValues(*saved.Doip, saved.XML_PROJECT_FILE_PATH, why)) return {ConnectStep::BadIdentifier, why};
            doipConnects.push_back({*saved.Doip, saved.XML_PROJECT_FILE_PATH});
            bool connected = doipFailures.empty() && !connectAborted;
            if (connectAborted) why = "aborted";
            if (!doipFailures.empty()) {
                why = doipFailures.front();
                doipFailures.pop_front();
            }
            return {connectStep(connected, initial), connected ? std::string() : why};
        }
        return connectWithRule(saved, ReconnectRule::TolerateAfterFirstSuccess, initial,
                               [this](const brisa::BusConfig& bus) {
                                   connects.push_back({bus.bitRate, bus.physicalId, bus.responseId, bus.functionalId});
                                   if (connectResults.empty()) return DEVICE_SUCCESS;
                                   const DeviceStatus s = connectResults.front();
                                   connectResults.pop_front();
                                   return s;
                               });
    }
    void abort() override { ++aborts; }
    void abortConnect() override {
        ++connectAborts;
        connectAborted = true;
    }
    std::int64_t progress() const override { return progressValue.load(); }
    bool takeTraceClear() override { return traceClear.exchange(false); }
    std::string elapsedTime() const override { return stopwatch.GetElapsedTime(); }

    PreparationResult prepare(const RovadavDataModels::DatablockMap& blocks, RovadavDataModels::FlashFileMap& files,
                              const std::function<void(ZelvoParserLib::SegmentRow)>& postRow,
                              const std::optional<TemplateValues>& templates) override {
        prepared.push_back(blocks);
        preparedTemplates.push_back(templates);
        files.clear();
        preparing = true;
        while (holdPreparation) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        preparing = false;
        if (prepareRefuses) return {false, 0, refusal, {}};
        std::int32_t total = 0;
        int n = 0;
        for (const auto& [key, block] : blocks) {
            ++n;
            if (!block.Select) continue;
            RovadavDataModels::Datablocks seg{1, "/tmp/seg" + std::to_string(n), block.Type, 4096,
                                              0x8000u * static_cast<std::uint32_t>(n)};
            files[key].push_back(seg);
            postRow({key, "0X" + std::to_string(8000 * n), "4096", block.Type, key + "/1"});
            total += 4096;
        }
        return {true, total, {}, {}};
    }
    void waitForJob() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobAlive_; });
    }
    void start(const std::string& path, UDSClientAccess::JobSettings settings) override {
        std::lock_guard lock(mutex_);
        jobAlive_ = true;
        ++jobsStarted_;
        lastFiles = settings.Flashingfiles;
        lastJob = std::move(settings);
        lastProjectPath = path;
        stopwatch.Restart();
        progressValue = 0;
        traceClear = true;
    }
    void abandon() override { ++abandons; }
    // What the real session does with trust for now: the process's list for this run.
    brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const override {
        return brisa::platform::checkLibrary(path);
    }
    void trustForThisRun(const brisa::platform::LibraryCheck& check) override {
        ++trustedForRun;
        brisa::platform::trustForThisRun(check);
    }
    std::optional<std::string> seedKeyProblem(const std::string& projectPath,
                                              const std::string& library) const override {
        return ZelvoBrisa::seedKeyProblem(projectPath, library);
    }
    bool trustForThisRun(const std::string& path) override {
        const brisa::platform::LibraryCheck check = brisa::platform::checkLibrary(path);
        if (check.sha256.empty()) return false;
        trustForThisRun(check);
        return true;
    }
    int trustedForRun = 0;
    void subscribe(EngineEventSink& s) override { sink = &s; }

    // The rest of a flow's session: no device list, no history, the job's events of its own.
    std::shared_ptr<const std::vector<J2534Device>> devices() const override {
        return std::make_shared<const std::vector<J2534Device>>();
    }
    std::string deviceError() const override { return {}; }
    void identify(JobHistory::Identity identity, std::function<void(const std::string&)>,
                  const std::string&) override {
        identities.push_back(std::move(identity));
    }
    std::vector<JobHistory::Identity> identities;
    void selectDevice(const std::string& name) override { selectedDevice = name; }
    std::string selectedDevice;
    std::uint16_t doipEcuAddress() const override { return 0x0E00; }
    FlowJobEvents jobEvents() override {
        return {jobResults, jobInformation, jobTrace, jobStageFailed, jobFinished};
    }
    UDSClientAccess::Event<const std::string&, std::uint8_t> jobResults;
    UDSClientAccess::Event<const std::string&> jobInformation;
    UDSClientAccess::Event<const UDSClientAccess::TraceRecord&> jobTrace;
    UDSClientAccess::Event<const UDSClientAccess::JobOutcome&> jobStageFailed, jobFinished;
    bool running() const override { return jobAlive(); }

    // The job thread's end (after its last event).
    void finishJob(const UDSClientAccess::JobOutcome& outcome = {}) {
        sink->OnJobFinished(outcome);
        {
            std::lock_guard lock(mutex_);
            jobAlive_ = false;
        }
        cv_.notify_all();
    }
    int jobsStarted() const {
        std::lock_guard lock(mutex_);
        return jobsStarted_;
    }
    bool jobAlive() const {
        std::lock_guard lock(mutex_);
        return jobAlive_;
    }

    RovadavDataModels::FlashFileMap lastFiles;
    UDSClientAccess::JobSettings lastJob;
    std::string lastProjectPath;
    UDSClientAccess::TimeKeeper stopwatch;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool jobAlive_ = false;
    int jobsStarted_ = 0;
};

// A temporary folder removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // The process id separates test programs running side by side, the counter separates
        // folders within one program.
        path = std::filesystem::temp_directory_path() /
               ("brisa-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        // Process ids are reused, so a folder left by a run that never reached its destructor may
        // be in the way.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload does not throw on a failed removal; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string file(const std::string& name, const std::string& content) const {
        const auto p = path / name;
        // Lets name carry subfolders, such as "sub/app.hex".
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the path is returned.
        std::ofstream(p) << content;
        return p.string();
    }
};

inline std::string projectXml(const std::string& baud, const std::string& security,
                              const std::vector<std::string>& files) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<TemplateInfo><OEM>Demo</OEM><TemplateName>T</TemplateName>"
        "<Communication><BuadRate>" + baud +
        "</BuadRate><PhysicalCANID>7E0</PhysicalCANID><FunctionalCANID>7DF</FunctionalCANID>"
        "<ResponseCANID>7E8</ResponseCANID></Communication>"
        "<SupportedDatablockTypes><Type>CODE</Type><Type>DATA</Type></SupportedDatablockTypes>"
        "<DataBlockProgrammingProcedure><DataBlock Name=\"CODE\"/><DataBlock Name=\"DATA\"/>"
        "</DataBlockProgrammingProcedure>"
        "<ProgrammingFiles>";
    for (const std::string& f : files)
        xml += "<FileInfo Select=\"True\"><Type>CODE</Type><Datablock>" + f +
               "</Datablock><Checksum>null</Checksum><Signature>null</Signature><Path>" + f +
               "</Path><Security_Dll_Path>" + security + "</Security_Dll_Path></FileInfo>";
    xml += "</ProgrammingFiles></TemplateInfo>\n";
    return xml;
}

}  // namespace apptest
