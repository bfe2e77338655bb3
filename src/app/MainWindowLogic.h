#pragma once
// The main window without widgets: the flash workflow and its state, save,
// load, recent projects and export, the datablock list, the communication and
// security settings, trace and log. Widgets forward the operator's actions to
// the operations below and draw what MainView is told.
//
// Threads: every operation runs on the UI thread except CANFlash (its own
// thread: the connect and the preparation, so an Abort can end either) and
// the EngineEventSink receivers (the job thread), which only post copies of
// their data to the UI thread through `post`, in order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/FlashChain.h"
#include "app/MainView.h"
#include "app/PanelRules.h"
#include "models/Models.h"
#include "project/ProjectView.h"
#include "project/XMLFileOperation.h"

namespace ZelvoBrisa {

// Start-up ended after its reason was shown (a project that cannot be read).
struct StartupFailed : std::runtime_error {
    StartupFailed() : std::runtime_error("start-up failed") {}
};

class MainWindowLogic final : public ProjectView, public EngineEventSink {
public:
    // Queues work for the UI thread; must not run it at once.
    using Post = std::function<void(std::function<void()>)>;

    MainWindowLogic(MainView& view, FlashBackend& backend, Post post);
    // Joins a preparation thread that is still finishing.
    ~MainWindowLogic() override;
    MainWindowLogic(const MainWindowLogic&) = delete;
    MainWindowLogic& operator=(const MainWindowLogic&) = delete;

    // Start-up after the elements are built: scans the template catalogue
    // (throws TemplateScanError), reads the recent list and opens the most
    // recent project (throws StartupFailed when it cannot be read), subscribes
    // to the engine.
    void Start();

    // --- menus and toolbar ---
    void onFlashClicked();  // Flashbtn
    void DoFlash();
    void onDisconnect();
    void onSaveMenu();     // "File" > "Save"
    void onSaveToolbar();  // toolbar Save
    void DoLoadProject();
    void recentItem_Click(const std::string& path);
    void DOExportProject();
    void onInterfaceCan();
    void onInterfaceUsb();
    void ContactUS();
    void onLogs();
    void Save_Log(const std::string& path);
    void onStartTrace() { start_trace = true; }
    void onStopTrace() { start_trace = false; }
    void onDiscard() { OnProcessingResultsTrace("clear", 0, {}); }
    void onExpandMinimize();
    // The new-project dialog's settings event.
    void onNewProject(const RovadavDataModels::CanDeviceSettingsAttributes& settings, const std::string& savePath,
                      const std::vector<std::string>& types);
    // The window is asked to close: true when it may close now. While a job
    // runs the operator is asked; on yes the job is aborted and the window
    // closes itself (MainView::closeWindow) once every job thread has ended.
    bool requestClose();

    // --- "Config" page ---
    void onIdentifierEdited(IdBox box, const std::string& text);
    void onBaudRateChosen(int index);
    void onSecurityTickChanged(bool ticked);
    void onSecurityPathEdited(const std::string& text);
    void onSerialEdited(const std::string& text);
    void BrowseSecurity();
    // The DoIP group (a DoIP project only).
    void onDoipTextEdited(DoipField field, const std::string& text);
    void onDoipDiscoverTicked(bool ticked);
    void onDoipTlsTicked(bool ticked);

    // --- datablock list ---
    void UpdateDatablocks();  // "Add"
    void ModifyTheItem();     // "Change"
    void RemoveTheItem();     // "Remove"
    void MoveUpTheItem();
    void MoveDownTheItem();
    DatablockMenu DataBlockcontextMenuStripOptions() const;
    void ViewItemDetails();
    void onDatablockTicked(int row, bool ticked);
    void onDeleteKey();  // removes every selected row
    void OnFilePathSelected(const std::string& Type, const std::string& filePath);
    void OnFilePathChanged(int row, const std::string& Type, const std::string& filePath);

    // --- display updates (UI thread) ---
    void StatusStrupUpdate();
    void StatusStrupUpdate(const std::string& text, const std::string& iconKey);
    void UpdateProgressBar(int mode);
    void FlashProgressBarMax(std::int32_t total);
    void Bardrate();
    void UpdateFlashProgressBar();
    void FlashInformation(const std::string& text);
    void OnProcessingResultsGridUpdater(const std::string& text, std::uint8_t status);
    void OnProcessingResultsTrace(const std::string& kind, std::uint32_t length,
                                  const std::vector<std::uint8_t>& bytes);

    // --- EngineEventSink (job thread) ---
    void OnProgressChanged() override;
    void ProcessingResultsGridUpdater(const std::string& text, std::uint8_t status) override;
    void FlashInformationUpdate(const std::string& text) override;
    void ProcessingResultTrace(const UDSClientAccess::TraceRecord& record) override;
    void OnStageFailed(const UDSClientAccess::JobOutcome& outcome) override;
    void OnJobFinished(const UDSClientAccess::JobOutcome& outcome) override;

    // --- ProjectView (read and shown by the project commands) ---
    std::string physicalCanIdText() const override { return ids_[0]; }
    std::string functionalCanIdText() const override { return ids_[1]; }
    std::string responseCanIdText() const override { return ids_[2]; }
    std::string baudRateText() const override { return ZelvoBrisa::baudRateText(baudIndex_); }
    std::vector<DatablockRow> datablockRows() const override { return rows_; }
    std::string securityPathText() const override { return securityPath_; }
    // What the next job gets: the seed-key library as it is loaded, and the serial.
    const std::string& seedKeyLibrary() const { return dll_FilePath; }
    const std::string& testerSerial() const { return Tester_serial_number; }
    void setCanIdTexts(const std::string& physical, const std::string& functional,
                       const std::string& response) override;
    void selectBaudRate(const std::string& choice) override;
    void clearBaudRate() override;
    void setSecurityPath(const std::string& path, bool tick) override;
    void setDatablockRows(const std::vector<DatablockRow>& rows) override;
    void setSupportedTypes(const std::vector<std::string>& types) override { types_ = types; }
    void setProjectStatus(const std::string& text, const std::string& iconKey) override;
    void clearProjectStatus() override;
    void setRecentItems(const std::vector<std::string>& paths) override;

    // Tests: the clock that tells a double click on Flash from a real Abort.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // --- state, for the window and tests ---
    // Where a Flash command is. The button reads "Abort" in every state but
    // Idle and Finishing.
    enum class Workflow {
        Idle,           // nothing under way
        WaitingForJob,  // Flash pressed while the previous job still ends: it connects at that job's end
        Connecting,     // the device or DoIP entity is being connected
        Preparing,      // connected; the preparation thread loads the files (an Abort cancels them)
        Cancelling,     // Abort pressed while preparing: the preparation gives up, the job never starts
        Flashing,       // the job is started or runs; an Abort goes to it, and its end line ends this state
        Finishing,      // the end line came: the job thread still runs its fail procedure and closes
    };
    Workflow workflow() const { return workflow_.load(); }
    bool running() const {
        const Workflow w = workflow();
        return w != Workflow::Idle && w != Workflow::Finishing;
    }
    // A Flash command, its preparation or its job thread is still under way.
    bool busy() const { return workflow() != Workflow::Idle || CANFlashingThread.joinable(); }
    bool closing() const { return closing_; }
    const std::string& currentProjectPath() const { return currentProjectPath_; }
    const RovadavDataModels::CanDeviceSettingsAttributes& savedSettings() const { return CAN_ATTRIBUTES; }
    // The log lines Save_Log would write now (their text is made here).
    std::vector<std::string> logBuffer() const;
    const std::vector<std::string>& supportedTypes() const { return types_; }
    bool securityTicked() const { return securityTick_; }
    int baudIndex() const { return baudIndex_; }
    const std::string& flashComponent() const { return FlashComponent; }
    bool lowerAreaVisible() const { return lowerVisible_; }
    bool traceShown() const { return start_trace; }
    // The DoIP group's settings as shown; nullopt for a CAN project.
    const std::optional<RovadavDataModels::DoipAttributes>& doipSettings() const { return doip_; }

private:
    // The project commands' save, with the DoIP group's settings in the record.
    bool saveProject();
    // The project commands show a project without its DoIP element: after a
    // load, the element is read here.
    void showLoadedDoip(bool loaded);
    void showDoip(std::optional<RovadavDataModels::DoipAttributes> doip);
    // Why a Flash must not connect, checked after its save; nothing when it may.
    std::optional<std::string> preflight();
    // Starts the thread that connects and prepares.
    void continueFlash();
    // A connect's result on the UI thread: true when the preparation goes on.
    bool onConnected(const ConnectResult& connected);
    // job: the seed-key library and serial of this Flash, taken on the UI thread.
    void CANFlash(RovadavDataModels::CanDeviceSettingsAttributes saved, std::string projectPath,
                  UDSClientAccess::JobSettings job, std::uint64_t generation);
    void postSafe(std::function<void()> work);
    void onPreparationEnded(bool started, std::uint64_t generation);
    void onJobThreadEnded(const UDSClientAccess::JobOutcome& outcome);
    // Abort before the job started: the connect or preparation is told to give
    // up; false when the job has started already (or nothing is under way).
    bool cancelPreparation();
    // A Flash that ended before its job: status, busy bar and button idle again.
    void endWithoutJob();
    // The button back to "Flash", the workflow to next (Idle or Finishing).
    void leaveRunning(Workflow next);
    // The failing service and its reason, for the failure box, then where the
    // outcome says the job failed (what it knows of it).
    std::string failureText(const UDSClientAccess::JobOutcome& outcome) const;
    void finishCloseIfDone();
    std::optional<int> actedRow() const;
    void showRows();
    void updateSecurityLibrary();
    // Asks once whether an untrusted seed-key library of the project may be loaded.
    void askTrustOnce();
    void traceRecord(const std::string& kind, std::uint32_t length, std::vector<std::uint8_t> bytes);
    void clearTraceView();
    // Rows reach the grid in one posted update at a time, as progress does.
    void queueTraceRow(TraceEntryPtr entry);
    void flushTraceRows();

    MainView& view_;
    FlashBackend& backend_;
    Post post_;

    // Workflow.
    std::string currentProjectPath_;
    RovadavDataModels::CanDeviceSettingsAttributes CAN_ATTRIBUTES;
    std::string FlashComponent = "CAN";
    // Changed on the UI thread, except Preparing -> Flashing, which the
    // preparation thread takes when it starts the job; the UI thread's
    // Preparing -> Cancelling races it, so both are exchanges.
    std::atomic<Workflow> workflow_{Workflow::Idle};
    // The operator closed the window: nothing new starts, and it closes once
    // the workflow is idle; apart from the workflow, as a close can come in any state.
    bool closing_ = false;
    std::uint64_t prepGeneration_ = 0;  // UI thread: which preparation is the current one
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point flashPressedAt_{};
    // The last service line and the failure lines after it, for the failure box.
    std::string lastService_;
    std::vector<std::string> failureLines_;
    // The job's first failure, taken just before its "Fail" line (UI thread).
    UDSClientAccess::JobOutcome failure_;
    std::thread CANFlashingThread;
    RovadavDataModels::FlashFileMap Flashfiles;  // preparation thread only
    std::atomic<bool> progressPending_{false};
    std::size_t templatesFound_ = 0;  // by the last catalogue scan
    TemplateCatalogue catalogue_;     // the last catalogue scan
    std::optional<TemplateValues> checkedTemplates_;  // chosen by the last project check

    // Trace and log.
    std::vector<TraceEntryPtr> sbList;
    std::vector<TraceEntryPtr> traceQueued_;  // for the grid, not yet given to it
    bool traceFlushPosted_ = false;
    std::string logPath_;
    bool start_trace = true;
    bool lowerVisible_ = true;

    // Panel.
    std::string ids_[3];
    int baudIndex_ = -1;
    bool securityTick_ = false;
    std::string securityPath_;
    std::string dll_FilePath_for_check;
    // The seed-key library and tester serial number the next job gets.
    std::string dll_FilePath;
    std::string Tester_serial_number;
    std::set<std::string> refusedLibraries_;  // "hash  real path" the operator said no to
    std::vector<DatablockRow> rows_;
    std::vector<std::string> types_;
    std::optional<RovadavDataModels::DoipAttributes> doip_;
};

}  // namespace ZelvoBrisa
