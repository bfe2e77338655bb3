#pragma once
// The operator's window. It builds the elements, forwards every operator
// action to MainWindowLogic and draws what the logic tells it (MainView).
// Each page is built in a file of its own (FlashPage.cpp, DataPage.cpp, ...);
// the two views are WindowMainView.cpp and WindowStationView.cpp.
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>

#include "app/FlashChain.h"
#include "app/MainView.h"
#include "app/MainWindowLogic.h"
#include "app/StationLogic.h"
#include "app/StationPage.h"
#include "app/TextTableModel.h"
#include "app/TraceTableModel.h"

class QGridLayout;

namespace ZelvoBrisa {

// Forward declarations are enough for the QPointer members and the pointer return type; code that
// uses the dialogs needs their full definitions.
class TemplateSelection;
class HistoryDialog;

class ZelvoBrisa final : public QMainWindow, public MainView, public StationView {
    Q_OBJECT
public:
    // The engine is created first and lives as long as the window; tests may
    // hand in another backend.
    explicit ZelvoBrisa(std::unique_ptr<FlashBackend> backend = nullptr, QWidget* parent = nullptr);
    // The members are destroyed before the QMainWindow base deletes its remaining child widgets,
    // so a signal from a dying child must not lead into logic_ or station_.
    ~ZelvoBrisa() override;

    // Catalogue scan, recent projects, engine events (may throw; see MainWindowLogic::Start).
    void Start();
    // The reference is valid only while the window exists, since the window owns the object.
    MainWindowLogic& logic() { return *logic_; }
    StationLogic& station() { return *station_; }
    // "Tool" > "History…": a fresh dialog, or the open one read again and brought to the front.
    HistoryDialog* openHistory();
    // "File" > "New": a fresh dialog, or the open one brought to the front.
    void openNewProject();

    // --- MainView ---
    void setJobStatus(const std::string& text) override;
    void setFlashButton(const std::string& text, bool alarm) override;
    void clearSegments() override;
    void appendSegment(const ZelvoParserLib::SegmentRow& row) override;
    void clearResults() override;
    void appendResult(const std::string& timestamp, const std::string& text, ResultColour colour) override;
    void appendInformation(const std::string& text) override;
    void clearTrace() override;
    void appendTrace(const std::vector<TraceEntryPtr>& rows) override;
    void setLowerAreaVisible(bool visible, const std::string& buttonText) override;
    void setStatusProgress(bool marquee, int value) override;
    void resetFlashProgress() override;
    void setFlashProgressMaximum(std::int64_t maximum) override;
    void setFlashProgressValue(std::int64_t value) override;
    void setTotalLabel(const std::string& text) override;
    void setCurrentLabel(const std::string& text) override;
    void setBaudLabel(const std::string& text) override;
    void setInformationLabel(const std::string& text) override;
    void setProjectStatus(const std::string& text, const std::string& iconKey) override;
    void clearProjectStatus() override;
    void setInterfaceChoice(bool can) override;
    void setRecentItems(const std::vector<std::string>& paths) override;
    void setIdentifierText(IdBox box, const std::string& text) override;
    void setBaudRateIndex(int index) override;
    void showDoip(const std::optional<RovadavDataModels::DoipAttributes>& doip) override;
    void setDoipText(DoipField field, const std::string& text) override;
    void setSecurity(const std::string& path, bool tick) override;
    void showDatablocks(const std::vector<DatablockRow>& rows) override;
    std::vector<int> selectedDatablockRows() const override;
    std::optional<int> currentDatablockRow() const override;
    void setCurrentDatablockRow(int row) override;
    void setDetails(const std::string& text) override;
    void openDatablockDialog(const std::vector<std::string>& types, const std::string& path, const std::string& type,
                             FilePathSelectedEventHandler onSelected) override;
    std::optional<std::string> chooseOpenFile(const std::string& title, const std::string& filter,
                                              const std::string& initialName) override;
    std::optional<std::string> chooseSaveFile(const SaveFileRequest& request) override;
    bool confirm(const std::string& text, const std::string& caption) override;
    void closeWindow() override;
    std::chrono::milliseconds doubleClickInterval() const override;

    // --- StationView ---
    void showStation(const std::string& title, const std::vector<StationRow>& rows) override;
    // The index is a zero-based position among the rows last handed to showStation.
    void updateStationRow(std::size_t index, const StationRow& row) override;
    void leaveStation() override;
    void setStationButton(const std::string& text, bool alarm) override;
    void setStationStatus(const std::string& text) override;
    void setStationProgress(std::int64_t value, std::int64_t maximum) override;
    // Hands over a channel's three lists together, whereas the appendChannel calls below each add
    // to one of them afterwards.
    void showChannel(const std::vector<StationLine>& results, const std::vector<ZelvoParserLib::SegmentRow>& segments,
                     const std::vector<TraceEntryPtr>& trace) override;
    void appendChannelResult(const StationLine& line) override;
    void appendChannelSegment(const ZelvoParserLib::SegmentRow& row) override;
    void appendChannelTrace(const std::vector<TraceEntryPtr>& rows) override;
    void appendStationInformation(const std::string& text) override;

    // --- elements (named for tests and screenshots) ---
    QTabWidget* mainTabs = nullptr;
    QTabWidget* configTabs = nullptr;
    QTabWidget* lowerTabs = nullptr;
    QSplitter* flashSplitter = nullptr;
    QWidget* lowerArea = nullptr;
    QLineEdit* jobStatusBox = nullptr;
    QTableView* ProcessingResultsGrid = nullptr;
    QTableView* SegmentsDataGrid = nullptr;
    QTableView* traceGrid = nullptr;
    TextTableModel* resultsModel = nullptr;
    TextTableModel* segmentsModel = nullptr;
    TraceTableModel* traceModel = nullptr;
    QPushButton* Flashbtn = nullptr;
    QProgressBar* FlashPrograss_bar = nullptr;
    QPushButton* expandButton = nullptr;
    QListWidget* informationList = nullptr;
    QTableWidget* DatablockGridView = nullptr;
    QPlainTextEdit* FileDetailsBox = nullptr;
    QMenu* DataBlockcontextMenuStrip = nullptr;
    QAction *addItem = nullptr, *changeItem = nullptr, *moveUpItem = nullptr, *moveDownItem = nullptr,
            *removeItem = nullptr;
    QComboBox* BAUDRATE = nullptr;
    QLineEdit* PhysicalCANID = nullptr;
    QLineEdit* FunctionalCANID = nullptr;
    QLineEdit* ResponseCANID = nullptr;
    // The DoIP group, shown for a DoIP project only.
    QWidget* doipGroup = nullptr;
    QLabel* doipCanNote = nullptr;
    QLineEdit *doipAddress = nullptr, *doipInterface = nullptr, *doipTester = nullptr, *doipEcu = nullptr,
              *doipFunctional = nullptr, *doipActivation = nullptr, *doipCaFile = nullptr;
    QCheckBox *doipDiscover = nullptr, *doipTls = nullptr;
    QCheckBox* securityTick = nullptr;
    QLineEdit* securityFileBox = nullptr;
    QPushButton* securityBrowse = nullptr;
    QLineEdit* serialBox = nullptr;
    QLabel* informationLabel = nullptr;
    QWidget* projectStatus = nullptr;
    QLabel* projectStatusIcon = nullptr;
    QLabel* projectStatusText = nullptr;
    QProgressBar* statusProgress = nullptr;
    QLabel* totalLabel = nullptr;
    QLabel* currentLabel = nullptr;
    QLabel* baudLabel = nullptr;
    QMenu* recentsMenu = nullptr;
    QAction *newAction = nullptr, *loadAction = nullptr, *saveAction = nullptr, *exportMenuAction = nullptr,
            *exitAction = nullptr, *canAction = nullptr, *usbAction = nullptr, *manualAction = nullptr,
            *contactAction = nullptr;
    QAction *connectButton = nullptr, *disconnectButton = nullptr, *hardwareButton = nullptr,
            *loadButton = nullptr, *saveButton = nullptr, *exportButton = nullptr, *logsButton = nullptr;
    QAction *startTraceButton = nullptr, *stopTraceButton = nullptr, *discardButton = nullptr;
    // QPointer turns null by itself when the dialog is destroyed, so testing it is enough to
    // choose between an open dialog and a new one.
    QPointer<TemplateSelection> templateDialog;
    // The station page: its rows above the usual grids, which then show the chosen channel.
    QAction *openStationAction = nullptr, *historyAction = nullptr;
    QTableView* stationGrid = nullptr;
    StationTableModel* stationModel = nullptr;
    // Separate from resultsModel, segmentsModel and traceModel, so channel rows never mix with
    // those of the single project, which remain there when the grids change models.
    TextTableModel* stationResultsModel = nullptr;
    TextTableModel* stationSegmentsModel = nullptr;
    TraceTableModel* stationTraceModel = nullptr;
    QPointer<HistoryDialog> historyDialog;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window with its frame (title bar included) inside the screen's
    // available area: before the first show the style's title bar height
    // stands in for the frame the window manager adds.
    void fitToScreen();
    bool fittedWhenShown_ = false;
    void buildMenus();
    void buildToolbar();
    QWidget* buildFlashPage();
    QWidget* buildConfigPage();
    QWidget* buildDataPage();
    QWidget* buildCommunicationPage();
    QWidget* buildSecurityPage();
    void buildStatusStrip();
    void identifierEdited(IdBox box, QLineEdit* edit, const QString& text);
    QLineEdit* identifierBox(IdBox box) const;
    QLineEdit* doipBox(DoipField field) const;
    QWidget* buildDoipGroup(QWidget* page);
    // Re-applied whenever the grids change models.
    void fitFlashGrids();
    // True (and the operator told) while a station runs.
    bool refuseWhileStationRuns();

    std::unique_ptr<FlashBackend> backend_;
    std::unique_ptr<MainWindowLogic> logic_;
    std::unique_ptr<StationBackend> stationBackend_;
    std::unique_ptr<StationLogic> station_;
    // The single-project page's texts and bar while a station has the page.
    struct SinglePage {
        QString status, button, buttonStyle;
        // The range is kept with the value because QProgressBar ignores a value outside its range:
        // 1024 of 0 to 4096 is 25%, but setting 1024 on a 0 to 100 bar does nothing. Set the range
        // first when putting them back.
        int minimum = 0, maximum = 100, value = 0;
    };
    std::optional<SinglePage> singlePage_;
    // The Communication page's CAN fields, disabled for a DoIP project.
    std::vector<QWidget*> canFields_;
    QGridLayout* canGrid_ = nullptr;
    QGridLayout* doipGrid_ = nullptr;
    int labelWidth_ = 0;  // the wider label column of the two grids
    // QTableWidget signals changes made by code as well as by the operator, and this flag lets a
    // handler tell a refill from a real selection or edit.
    bool fillingGrid_ = false;
    // A member rather than a local because closing has two entries, the operator's closeEvent and
    // the logic's closeWindow, and the answer must outlast a single call.
    bool closeAgreed_ = false;
};

}  // namespace ZelvoBrisa
