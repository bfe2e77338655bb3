#include "app/ZelvoBrisa.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>
#include <QTimer>
#include <QStyle>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/AppTexts.h"
#include "app/DatablockPopup.h"
#include "app/FileDialogs.h"
#include "app/HistoryDialog.h"
#include "app/Icons.h"
#include "app/StationRunner.h"
#include "app/TemplateSelectionDialog.h"
#include "platform/Notifier.h"

namespace ZelvoBrisa {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QColor resultQColor(ResultColour colour) {
    if (colour == ResultColour::Red) return QColor(0xc6, 0x28, 0x28);
    if (colour == ResultColour::Green) return QColor(0x1b, 0x7a, 0x2e);
    return {};
}

// A read-only section header as the pages use them.
QLabel* header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName("sectionHeader");
    label->setStyleSheet(
        "QLabel#sectionHeader { background: #dde6f0; color: #1b2a3a; font-weight: bold; padding: 4px 8px;"
        " border: 1px solid #b8c6d6; border-radius: 2px; }"
        "QLabel#sectionHeader:disabled { color: #5a6570; }");
    return label;
}

QLabel* pageHeading(const QString& text, const QString& iconKey, QWidget* parent, QHBoxLayout*& row) {
    row = new QHBoxLayout;
    auto* picture = new QLabel(parent);
    picture->setPixmap(drawIcon(iconKey, 32));
    auto* title = new QLabel(text, parent);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    title->setFont(font);
    row->addWidget(picture);
    row->addWidget(title);
    row->addStretch(1);
    return title;
}

void readOnlyGrid(QTableView* grid, QAbstractItemView::SelectionMode mode) {
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(mode);
    grid->verticalHeader()->setVisible(false);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 8);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->setWordWrap(false);
}

// Columns as wide as their header or the widest text they will hold.
void fitColumns(QTableView* grid, const QStringList& samples) {
    QHeaderView* h = grid->horizontalHeader();
    const QFontMetrics cells(grid->font());
    const QFontMetrics heads(h->font());
    for (int c = 0; c < samples.size(); ++c) {
        const QString title = grid->model()->headerData(c, Qt::Horizontal).toString();
        const int width = std::max(cells.horizontalAdvance(samples[c]), heads.horizontalAdvance(title)) + 24;
        h->setSectionResizeMode(c, QHeaderView::Fixed);
        grid->setColumnWidth(c, width);
    }
    h->setStretchLastSection(true);
}

const char* kFlashIdle =
    "QPushButton#Flashbtn { color: white; background: #2e7d32; font-weight: bold; font-size: 15pt;"
    " border: 1px solid #1b5e20; border-radius: 4px; padding: 6px 28px; }"
    "QPushButton#Flashbtn:hover { background: #388e3c; }"
    "QPushButton#Flashbtn:pressed { background: #1b5e20; }";
const char* kFlashAlarm =
    "QPushButton#Flashbtn { color: white; background: #c62828; font-weight: bold; font-size: 15pt;"
    " border: 1px solid #8e0000; border-radius: 4px; padding: 6px 28px; }"
    "QPushButton#Flashbtn:hover { background: #d32f2f; }"
    "QPushButton#Flashbtn:pressed { background: #8e0000; }";

}  // namespace

// --- TextTableModel -------------------------------------------------------------

TextTableModel::TextTableModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

int TextTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TextTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : headers_.size(); }

QVariant TextTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return index.column() < row.cells.size() ? row.cells[index.column()] : QString();
    if (role == Qt::ForegroundRole && row.colour.isValid()) return row.colour;
    return {};
}

QVariant TextTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < headers_.size()) return headers_[section];
    return {};
}

void TextTableModel::append(QStringList cells, QColor colour) {
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back({std::move(cells), colour});
    endInsertRows();
}

void TextTableModel::clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    endResetModel();
}

QString TextTableModel::cell(int row, int column) const {
    return data(index(row, column), Qt::DisplayRole).toString();
}

QColor TextTableModel::colour(int row) const {
    return row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)].colour : QColor();
}

// --- TraceTableModel ------------------------------------------------------------

namespace {
const QStringList kTraceHeaders{"Timestamp", "Tx/Rx", "Message ID", "DLC", "Data Byte(s)"};
}  // namespace

TraceTableModel::TraceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int TraceTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TraceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kTraceHeaders.size();
}

QVariant TraceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const TraceEntry& entry = *rows_[static_cast<std::size_t>(index.row())];
    const bool dataColumn = index.column() == 4;
    if (role == Qt::ForegroundRole) return QColor(Qt::black);
    if (role == Qt::ToolTipRole && dataColumn && entry.bytes.size() > kShownBytes)
        return q(traceRow(entry).DataBytes);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case 0: return q(traceTimestamp(entry.time));
        case 1: return q(entry.kind);
        case 2: return q(entry.messageId);
        case 3: return QString::number(entry.length);
        case 4: return q(traceDataCell(entry, kShownBytes));
    }
    return {};
}

QVariant TraceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < kTraceHeaders.size())
        return kTraceHeaders[section];
    return {};
}

void TraceTableModel::append(const std::vector<TraceEntryPtr>& rows) {
    if (rows.empty()) return;
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    endInsertRows();
}

void TraceTableModel::clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    endResetModel();
}

QString TraceTableModel::cell(int row, int column) const {
    return data(index(row, column), Qt::DisplayRole).toString();
}

// --- window -------------------------------------------------------------------------

ZelvoBrisa::ZelvoBrisa(std::unique_ptr<FlashBackend> backend, QWidget* parent)
    : QMainWindow(parent), backend_(backend ? std::move(backend) : std::make_unique<EngineFlashBackend>()) {
    setObjectName("ZelvoBrisa");
    setWindowTitle(texts::kCaption);
    setWindowIcon(brisaIcon("app"));

    logic_ = std::make_unique<MainWindowLogic>(*this, *backend_, [this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });
    stationBackend_ = std::make_unique<EngineStationBackend>();
    station_ = std::make_unique<StationLogic>(*this, *stationBackend_, [this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });

    buildMenus();
    buildToolbar();
    mainTabs = new QTabWidget(this);
    mainTabs->setObjectName("mainTabs");
    mainTabs->addTab(buildFlashPage(), "Flash");
    mainTabs->addTab(buildConfigPage(), "Config");
    setCentralWidget(mainTabs);
    buildStatusStrip();

    resize(1200, 760);
    fitToScreen();
}

void ZelvoBrisa::fitToScreen() {
    const QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen()
                                                                        : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QMargins frame(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                   frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    if (frame.isNull()) {
        const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
        frame = QMargins(border, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this) + border, border, border);
    }
    const QSize room = area.size().shrunkBy(frame);
    resize(std::min(width(), room.width()), std::min(height(), room.height()));
    const QSize outer = size().grownBy(frame);
    // move() places the frame's corner.
    move(area.topLeft() + QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2));
}

void ZelvoBrisa::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (fittedWhenShown_) return;
    fittedWhenShown_ = true;
    // The real frame is known once the window manager has framed the window.
    QTimer::singleShot(0, this, [this] { fitToScreen(); });
}

// The logic joins its threads first; the engine then waits for a job that still ends.
// A station still running is aborted and waited for before either.
ZelvoBrisa::~ZelvoBrisa() {
    station_.reset();
    stationBackend_.reset();
    logic_.reset();
}

void ZelvoBrisa::Start() { logic_->Start(); }

void ZelvoBrisa::buildMenus() {
    QMenu* file = menuBar()->addMenu("File");
    newAction = file->addAction(brisaIcon("new"), "New", this, [this] {
        if (!refuseWhileStationRuns()) openNewProject();
    });
    loadAction = file->addAction(brisaIcon("load"), "Load", this, [this] {
        if (!refuseWhileStationRuns()) logic_->DoLoadProject();
    });
    openStationAction = file->addAction(brisaIcon("load"), "Open Station…", this, [this] {
        if (logic_->busy()) {
            brisa::platform::showMessage(texts::kJobStillRunning, "Information", brisa::platform::MessageIcon::Information);
            return;
        }
        station_->onOpenStation();
    });
    saveAction = file->addAction(brisaIcon("save"), "Save", this, [this] { logic_->onSaveMenu(); });
    recentsMenu = file->addMenu("Recents");
    exportMenuAction = file->addAction(brisaIcon("export"), "Export");
    exportMenuAction->setEnabled(false);
    file->addSeparator();
    exitAction = file->addAction(brisaIcon("exit"), "Exit", this, &QWidget::close);

    QMenu* tool = menuBar()->addMenu("Tool");
    QMenu* iface = tool->addMenu("Interface");
    iface->setToolTipsVisible(true);
    auto* group = new QActionGroup(this);
    canAction = iface->addAction(brisaIcon("can"), "CAN", this, [this] { logic_->onInterfaceCan(); });
    canAction->setToolTip("it enables CAN to Flash");
    usbAction = iface->addAction(brisaIcon("usb"), "USB", this, [this] { logic_->onInterfaceUsb(); });
    for (QAction* a : {canAction, usbAction}) {
        a->setCheckable(true);
        group->addAction(a);
    }
    historyAction = tool->addAction("History…", this, [this] { openHistory(); });

    QMenu* help = menuBar()->addMenu("Help");
    manualAction = help->addAction(brisaIcon("manual"), "User Manual");
    contactAction = help->addAction(brisaIcon("contact"), "Contact Us", this, [this] { logic_->ContactUS(); });
}

void ZelvoBrisa::buildToolbar() {
    QToolBar* bar = addToolBar("Toolbar");
    bar->setObjectName("mainToolbar");
    bar->setMovable(false);
    bar->setIconSize(QSize(28, 28));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    auto add = [&](const char* icon, const char* tip) {
        QAction* a = bar->addAction(brisaIcon(icon), tip);
        a->setToolTip(tip);
        return a;
    };
    connectButton = add("connect", "Connect");
    disconnectButton = add("disconnect", "Disconnect");
    connect(disconnectButton, &QAction::triggered, this, [this] { logic_->onDisconnect(); });
    hardwareButton = add("hardware", "Hardwere Settings");
    hardwareButton->setEnabled(false);
    bar->addSeparator();
    loadButton = add("load", "Load");
    connect(loadButton, &QAction::triggered, this, [this] {
        if (!refuseWhileStationRuns()) logic_->DoLoadProject();
    });
    saveButton = add("save", "Save");
    connect(saveButton, &QAction::triggered, this, [this] { logic_->onSaveToolbar(); });
    exportButton = add("export", "Export");
    connect(exportButton, &QAction::triggered, this, [this] { logic_->DOExportProject(); });
    bar->addSeparator();
    logsButton = add("log", "Log");
    connect(logsButton, &QAction::triggered, this, [this] { logic_->onLogs(); });
}

QWidget* ZelvoBrisa::buildFlashPage() {
    auto* page = new QWidget(this);
    flashSplitter = new QSplitter(Qt::Vertical, page);
    flashSplitter->setObjectName("flashSplitter");
    flashSplitter->setChildrenCollapsible(false);

    // Upper area: status, results and segments, the Flash button and its bar.
    auto* upper = new QWidget(flashSplitter);
    auto* upperLayout = new QVBoxLayout(upper);
    upperLayout->setContentsMargins(0, 0, 0, 4);
    jobStatusBox = new QLineEdit(upper);
    jobStatusBox->setObjectName("jobStatusBox");
    jobStatusBox->setReadOnly(true);
    jobStatusBox->setFocusPolicy(Qt::NoFocus);
    QFont statusFont = jobStatusBox->font();
    statusFont.setPointSizeF(statusFont.pointSizeF() * 1.4);
    statusFont.setBold(true);
    jobStatusBox->setFont(statusFont);
    jobStatusBox->setStyleSheet("QLineEdit#jobStatusBox { color: #14365c; background: #f3f6fa; padding: 4px; }");

    auto* grids = new QSplitter(Qt::Horizontal, upper);
    grids->setChildrenCollapsible(false);
    resultsModel = new TextTableModel({"Timestamp", "Discription"}, this);
    ProcessingResultsGrid = new QTableView(grids);
    ProcessingResultsGrid->setObjectName("ProcessingResultsGrid");
    ProcessingResultsGrid->setModel(resultsModel);
    readOnlyGrid(ProcessingResultsGrid, QAbstractItemView::SingleSelection);
    ProcessingResultsGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Per-pixel scrolling lets the newest row show whole at the end of the grid.
    ProcessingResultsGrid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    fitColumns(ProcessingResultsGrid, {"00:00:00.00"});

    segmentsModel = new TextTableModel({"FileKey", "StartAddress", "Length", "Type", "DataBlock | Segment"}, this);
    SegmentsDataGrid = new QTableView(grids);
    SegmentsDataGrid->setObjectName("SegmentsDataGrid");
    SegmentsDataGrid->setModel(segmentsModel);
    readOnlyGrid(SegmentsDataGrid, QAbstractItemView::SingleSelection);
    SegmentsDataGrid->setColumnHidden(0, true);
    fitColumns(SegmentsDataGrid, {"File1", "0XFFFFFFFF", "4294967295", "CODE"});
    grids->addWidget(ProcessingResultsGrid);
    grids->addWidget(SegmentsDataGrid);
    grids->setStretchFactor(0, 1);
    grids->setStretchFactor(1, 1);

    auto* actionRow = new QHBoxLayout;
    Flashbtn = new QPushButton(texts::kFlash, upper);
    Flashbtn->setObjectName("Flashbtn");
    Flashbtn->setStyleSheet(kFlashIdle);
    Flashbtn->setMinimumSize(150, 48);
    connect(Flashbtn, &QPushButton::clicked, this, [this] {
        if (station_->active())
            station_->onFlashClicked();
        else
            logic_->onFlashClicked();
    });
    FlashPrograss_bar = new QProgressBar(upper);
    FlashPrograss_bar->setObjectName("FlashPrograss_bar");
    FlashPrograss_bar->setRange(0, 100);
    FlashPrograss_bar->setValue(0);
    FlashPrograss_bar->setMinimumHeight(30);
    FlashPrograss_bar->setTextVisible(true);
    expandButton = new QPushButton(texts::kMinimize, upper);
    expandButton->setObjectName("expandButton");
    expandButton->setMinimumWidth(100);
    connect(expandButton, &QPushButton::clicked, this, [this] { logic_->onExpandMinimize(); });
    actionRow->addWidget(Flashbtn);
    actionRow->addSpacing(8);
    actionRow->addWidget(FlashPrograss_bar, 1);
    actionRow->addSpacing(8);
    actionRow->addWidget(expandButton);

    // A station's channels, shown only while a station has the page.
    stationModel = new StationTableModel(this);
    stationGrid = new QTableView(upper);
    stationGrid->setObjectName("stationGrid");
    stationGrid->setModel(stationModel);
    readOnlyGrid(stationGrid, QAbstractItemView::SingleSelection);
    stationGrid->setItemDelegateForColumn(StationTableModel::Progress, new ProgressBarDelegate(stationGrid));
    fitColumns(stationGrid, {"Station1-long", "demo-station.zProj", "Station1-dev", "connecting", "100% progress"});
    stationGrid->setVisible(false);
    connect(stationGrid, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { station_->onRowActivated(static_cast<std::size_t>(index.row())); });
    stationResultsModel = new TextTableModel({"Timestamp", "Discription"}, this);
    stationSegmentsModel = new TextTableModel({"FileKey", "StartAddress", "Length", "Type", "DataBlock | Segment"}, this);

    upperLayout->addWidget(jobStatusBox);
    upperLayout->addWidget(stationGrid, 1);
    upperLayout->addWidget(grids, 1);
    upperLayout->addLayout(actionRow);

    // Lower area: trace and information.
    lowerArea = new QWidget(flashSplitter);
    auto* lowerLayout = new QVBoxLayout(lowerArea);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerTabs = new QTabWidget(lowerArea);
    lowerTabs->setObjectName("lowerTabs");

    auto* tracePage = new QWidget(lowerTabs);
    auto* traceLayout = new QVBoxLayout(tracePage);
    traceLayout->setContentsMargins(4, 4, 4, 4);
    auto* traceBar = new QToolBar(tracePage);
    traceBar->setIconSize(QSize(20, 20));
    startTraceButton = traceBar->addAction(brisaIcon("start-trace"), "start trace");
    stopTraceButton = traceBar->addAction(brisaIcon("stop-trace"), "stop trace");
    discardButton = traceBar->addAction(brisaIcon("discard"), "Discard");
    connect(startTraceButton, &QAction::triggered, this, [this] { logic_->onStartTrace(); });
    connect(stopTraceButton, &QAction::triggered, this, [this] { logic_->onStopTrace(); });
    connect(discardButton, &QAction::triggered, this, [this] { logic_->onDiscard(); });
    traceBar->addSeparator();
    auto* spare = new QLineEdit(traceBar);
    spare->setObjectName("traceToolbarText");
    spare->setMaximumWidth(140);
    traceBar->addWidget(spare);
    traceModel = new TraceTableModel(this);
    stationTraceModel = new TraceTableModel(this);
    traceGrid = new QTableView(tracePage);
    traceGrid->setObjectName("traceGrid");
    traceGrid->setModel(traceModel);
    readOnlyGrid(traceGrid, QAbstractItemView::SingleSelection);
    traceGrid->setAlternatingRowColors(true);
    traceGrid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QFont mono("DejaVu Sans Mono");
    mono.setStyleHint(QFont::Monospace);
    traceGrid->setFont(mono);
    fitColumns(traceGrid, {"00:00:00.000", "Verify", "18DAF110", "65535"});
    traceLayout->addWidget(traceBar);
    traceLayout->addWidget(header("Trace", tracePage));
    traceLayout->addWidget(traceGrid, 1);

    auto* infoPage = new QWidget(lowerTabs);
    auto* infoLayout = new QVBoxLayout(infoPage);
    infoLayout->setContentsMargins(4, 4, 4, 4);
    informationList = new QListWidget(infoPage);
    informationList->setObjectName("informationList");
    infoLayout->addWidget(header("Information", infoPage));
    infoLayout->addWidget(informationList, 1);

    lowerTabs->addTab(tracePage, "Trace");
    lowerTabs->addTab(infoPage, "Information");
    lowerLayout->addWidget(lowerTabs);

    flashSplitter->addWidget(upper);
    flashSplitter->addWidget(lowerArea);
    flashSplitter->setStretchFactor(0, 3);
    flashSplitter->setStretchFactor(1, 2);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(flashSplitter);
    return page;
}

QWidget* ZelvoBrisa::buildConfigPage() {
    configTabs = new QTabWidget(this);
    configTabs->setObjectName("configTabs");
    configTabs->addTab(buildDataPage(), brisaIcon("datablocks"), "Data");
    configTabs->setTabToolTip(0, "Open and upload the hex file");
    configTabs->addTab(buildCommunicationPage(), brisaIcon("communication"), "Communication");
    configTabs->addTab(buildSecurityPage(), brisaIcon("security"), "Security");
    return configTabs;
}

QWidget* ZelvoBrisa::buildDataPage() {
    auto* page = new QWidget(this);
    auto* splitter = new QSplitter(Qt::Vertical, page);
    splitter->setChildrenCollapsible(false);

    auto* upper = new QWidget(splitter);
    auto* upperLayout = new QVBoxLayout(upper);
    upperLayout->setContentsMargins(0, 0, 0, 0);
    QHBoxLayout* titleRow = nullptr;
    pageHeading("Datablocks", "datablocks", upper, titleRow);
    upperLayout->addLayout(titleRow);
    upperLayout->addWidget(header("DataBlocks", upper));

    DatablockGridView = new QTableWidget(0, 6, upper);
    DatablockGridView->setObjectName("DatablockGridView");
    DatablockGridView->setHorizontalHeaderLabels({"Select", "Path", "Type", "Datablock", "Checksum", "Signature"});
    DatablockGridView->setColumnHidden(1, true);
    DatablockGridView->setSelectionBehavior(QAbstractItemView::SelectRows);
    DatablockGridView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    DatablockGridView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DatablockGridView->verticalHeader()->setVisible(false);
    DatablockGridView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    DatablockGridView->verticalHeader()->setDefaultSectionSize(DatablockGridView->fontMetrics().height() + 10);
    QHeaderView* columns = DatablockGridView->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Fixed);
    columns->setSectionResizeMode(3, QHeaderView::Stretch);
    DatablockGridView->setColumnWidth(0, 70);
    DatablockGridView->setColumnWidth(2, 120);
    DatablockGridView->setColumnWidth(4, 140);
    DatablockGridView->setColumnWidth(5, 140);
    DatablockGridView->setContextMenuPolicy(Qt::CustomContextMenu);
    DatablockGridView->installEventFilter(this);

    DataBlockcontextMenuStrip = new QMenu(this);
    DataBlockcontextMenuStrip->setObjectName("DataBlockcontextMenuStrip");
    addItem = DataBlockcontextMenuStrip->addAction(brisaIcon("add"), "Add", this, [this] { logic_->UpdateDatablocks(); });
    changeItem =
        DataBlockcontextMenuStrip->addAction(brisaIcon("change"), "Change", this, [this] { logic_->ModifyTheItem(); });
    moveUpItem =
        DataBlockcontextMenuStrip->addAction(brisaIcon("up"), "Move Up", this, [this] { logic_->MoveUpTheItem(); });
    moveDownItem = DataBlockcontextMenuStrip->addAction(brisaIcon("down"), "Move Down", this,
                                                        [this] { logic_->MoveDownTheItem(); });
    removeItem =
        DataBlockcontextMenuStrip->addAction(brisaIcon("remove"), "Remove", this, [this] { logic_->RemoveTheItem(); });
    connect(DataBlockcontextMenuStrip, &QMenu::aboutToShow, this, [this] {
        const DatablockMenu menu = logic_->DataBlockcontextMenuStripOptions();
        moveUpItem->setVisible(menu.moveUp);
        moveDownItem->setVisible(menu.moveDown);
        removeItem->setVisible(menu.remove);
    });
    connect(DatablockGridView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        DataBlockcontextMenuStrip->popup(DatablockGridView->viewport()->mapToGlobal(at));
    });
    connect(DatablockGridView, &QTableWidget::cellClicked, this, [this](int, int) { logic_->ViewItemDetails(); });
    connect(DatablockGridView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (fillingGrid_ || item->column() != 0) return;
        logic_->onDatablockTicked(item->row(), item->checkState() == Qt::Checked);
    });
    upperLayout->addWidget(DatablockGridView, 1);

    auto* lower = new QWidget(splitter);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 4, 0, 0);
    lowerLayout->addWidget(header("Details", lower));
    FileDetailsBox = new QPlainTextEdit(lower);
    FileDetailsBox->setObjectName("FileDetailsBox");
    FileDetailsBox->setReadOnly(true);
    lowerLayout->addWidget(FileDetailsBox, 1);

    splitter->addWidget(upper);
    splitter->addWidget(lower);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(splitter);
    return page;
}

QWidget* ZelvoBrisa::buildCommunicationPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 12, 16, 12);
    QHBoxLayout* titleRow = nullptr;
    pageHeading("Communication", "communication", page, titleRow);
    layout->addLayout(titleRow);
    layout->addSpacing(8);

    layout->addWidget(buildDoipGroup(page));

    auto* baudRow = new QHBoxLayout;
    auto* baudText = new QLabel("Select Baudrate", page);
    baudRow->addWidget(baudText);
    BAUDRATE = new QComboBox(page);
    BAUDRATE->setObjectName("BAUDRATE");
    BAUDRATE->setEditable(false);
    for (const char* choice : texts::kBaudRates) BAUDRATE->addItem(choice);
    BAUDRATE->setCurrentIndex(-1);
    BAUDRATE->setMinimumWidth(160);
    connect(BAUDRATE, &QComboBox::activated, this, [this](int index) { logic_->onBaudRateChosen(index); });
    baudRow->addSpacing(12);
    baudRow->addWidget(BAUDRATE);
    baudRow->addStretch(1);
    layout->addLayout(baudRow);
    layout->addSpacing(12);

    canFields_ = {baudText, BAUDRATE};

    QLabel* deviceHeader = header("CAN Device settings", page);
    deviceHeader->setEnabled(false);
    layout->addWidget(deviceHeader);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    const std::pair<const char*, IdBox> rows[] = {
        {"Physcial CAN ID", IdBox::Physical}, {"Functional CAN ID", IdBox::Functional}, {"Response CAN ID", IdBox::Response}};
    int r = 0;
    for (const auto& [text, box] : rows) {
        auto* edit = new QLineEdit(page);
        edit->setMinimumWidth(160);
        edit->setMaximumWidth(220);
        const IdBox which = box;
        connect(edit, &QLineEdit::textEdited, this,
                [this, which, edit](const QString& typed) { identifierEdited(which, edit, typed); });
        if (box == IdBox::Physical) PhysicalCANID = edit;
        if (box == IdBox::Functional) FunctionalCANID = edit;
        if (box == IdBox::Response) ResponseCANID = edit;
        edit->setObjectName(box == IdBox::Physical ? "PhysicalCANID"
                            : box == IdBox::Functional ? "FunctionalCANID"
                                                       : "ResponseCANID");
        auto* label = new QLabel(text, page);
        auto* prefix = new QLabel("= 0x", page);
        grid->addWidget(label, r, 0);
        grid->addWidget(prefix, r, 1);
        grid->addWidget(edit, r, 2);
        canFields_.insert(canFields_.end(), {label, prefix, edit});
        ++r;
    }
    grid->setColumnStretch(3, 1);
    canGrid_ = grid;
    layout->addLayout(grid);
    layout->addStretch(1);

    // One label column for both groups, so that their boxes line up.
    for (QGridLayout* g : {canGrid_, doipGrid_})
        for (int i = 0; i < g->rowCount(); ++i)
            if (QLayoutItem* item = g->itemAtPosition(i, 0))
                labelWidth_ = std::max(labelWidth_, item->sizeHint().width());
    doipGrid_->setColumnMinimumWidth(0, labelWidth_);
    return page;
}

QWidget* ZelvoBrisa::buildDoipGroup(QWidget* page) {
    doipGroup = new QWidget(page);
    doipGroup->setObjectName("doipGroup");
    auto* layout = new QVBoxLayout(doipGroup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header(texts::kDoipHeader, doipGroup));
    layout->addSpacing(6);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    // Hex boxes as wide as the CAN identifier boxes; names and paths wider.
    auto textBox = [&](const char* name, DoipField field, const char* placeholder) {
        const bool hex = isHexDoipField(field);
        auto* edit = new QLineEdit(doipGroup);
        edit->setObjectName(name);
        edit->setPlaceholderText(placeholder);
        edit->setMinimumWidth(hex ? 160 : 320);
        edit->setMaximumWidth(hex ? 220 : 320);
        connect(edit, &QLineEdit::textEdited, this, [this, field, edit, hex](const QString& typed) {
            // The cursor stays behind the same kept character, as in the CAN identifier boxes.
            const QString before = typed.left(edit->cursorPosition());
            const int cursor = hex ? static_cast<int>(FilterHexInput(before.toStdString()).size())
                                   : static_cast<int>(before.size());
            logic_->onDoipTextEdited(field, typed.toStdString());
            if (edit->text() != typed) edit->setCursorPosition(cursor);
        });
        return edit;
    };
    int r = 0;
    auto row = [&](QWidget* label, QLineEdit* edit, DoipField field) {
        grid->addWidget(label, r, 0);
        if (isHexDoipField(field)) grid->addWidget(new QLabel("= 0x", doipGroup), r, 1);
        grid->addWidget(edit, r, 2, Qt::AlignLeft);
        ++r;
    };
    doipAddress = textBox("doipAddress", DoipField::Address, "IP or host name, optional :port");
    row(new QLabel("Address", doipGroup), doipAddress, DoipField::Address);
    doipDiscover = new QCheckBox("Discover on interface", doipGroup);
    doipDiscover->setObjectName("doipDiscover");
    doipInterface = textBox("doipInterface", DoipField::DiscoverInterface, "default broadcast");
    connect(doipDiscover, &QCheckBox::clicked, this, [this](bool ticked) {
        doipInterface->setEnabled(ticked);
        logic_->onDoipDiscoverTicked(ticked);
    });
    row(doipDiscover, doipInterface, DoipField::DiscoverInterface);
    doipTester = textBox("doipTester", DoipField::TesterAddress, texts::kDoipDefaultTester);
    row(new QLabel("Tester address", doipGroup), doipTester, DoipField::TesterAddress);
    doipEcu = textBox("doipEcu", DoipField::EcuAddress, texts::kDoipEcuFromActivation);
    row(new QLabel("ECU address", doipGroup), doipEcu, DoipField::EcuAddress);
    doipFunctional = textBox("doipFunctional", DoipField::FunctionalAddress, texts::kDoipDefaultFunctional);
    row(new QLabel("Functional address", doipGroup), doipFunctional, DoipField::FunctionalAddress);
    doipActivation = textBox("doipActivation", DoipField::ActivationType, texts::kDoipDefaultActivation);
    row(new QLabel("Activation type", doipGroup), doipActivation, DoipField::ActivationType);
    doipTls = new QCheckBox("TLS, CA file", doipGroup);
    doipTls->setObjectName("doipTls");
    doipCaFile = textBox("doipCaFile", DoipField::CaFile, "PEM file, relative to the project");
    connect(doipTls, &QCheckBox::clicked, this, [this](bool ticked) {
        doipCaFile->setEnabled(ticked);
        logic_->onDoipTlsTicked(ticked);
    });
    row(doipTls, doipCaFile, DoipField::CaFile);
    grid->setColumnStretch(3, 1);
    doipGrid_ = grid;
    layout->addLayout(grid);

    layout->addSpacing(14);
    doipCanNote = new QLabel(texts::kDoipCanNote, doipGroup);
    doipCanNote->setObjectName("doipCanNote");
    doipCanNote->setWordWrap(true);
    doipCanNote->setStyleSheet("QLabel#doipCanNote { color: #5a6570; font-style: italic; }");
    layout->addWidget(doipCanNote);
    layout->addSpacing(12);
    doipGroup->setVisible(false);
    return doipGroup;
}

QWidget* ZelvoBrisa::buildSecurityPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* tickRow = new QHBoxLayout;
    securityTick = new QCheckBox(page);
    securityTick->setObjectName("securityTick");
    auto* title = new QLabel("Security", page);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    title->setFont(font);
    auto* picture = new QLabel(page);
    picture->setPixmap(drawIcon("security", 32));
    tickRow->addWidget(securityTick);
    tickRow->addWidget(picture);
    tickRow->addWidget(title);
    tickRow->addStretch(1);
    connect(securityTick, &QCheckBox::clicked, this, [this](bool ticked) { logic_->onSecurityTickChanged(ticked); });
    layout->addLayout(tickRow);
    layout->addSpacing(8);

    layout->addWidget(header("Security File", page));
    auto* fileRow = new QHBoxLayout;
    securityFileBox = new QLineEdit(page);
    securityFileBox->setObjectName("securityFileBox");
    connect(securityFileBox, &QLineEdit::textEdited, this,
            [this](const QString& text) { logic_->onSecurityPathEdited(text.toStdString()); });
    securityBrowse = new QPushButton("Browse", page);
    securityBrowse->setObjectName("securityBrowse");
    connect(securityBrowse, &QPushButton::clicked, this, [this] { logic_->BrowseSecurity(); });
    fileRow->addWidget(securityFileBox, 1);
    fileRow->addWidget(securityBrowse);
    layout->addLayout(fileRow);
    layout->addSpacing(12);

    layout->addWidget(header("Tester Serial Number", page));
    serialBox = new QLineEdit(page);
    serialBox->setObjectName("serialBox");
    serialBox->setMaximumWidth(320);
    connect(serialBox, &QLineEdit::textEdited, this,
            [this](const QString& text) { logic_->onSerialEdited(text.toStdString()); });
    layout->addWidget(serialBox);
    layout->addStretch(1);

    auto* outer = new QWidget(this);
    auto* outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    page->setMaximumWidth(760);
    outerLayout->addWidget(page, 1);
    outerLayout->addStretch(0);
    return outer;
}

void ZelvoBrisa::buildStatusStrip() {
    QStatusBar* strip = statusBar();
    informationLabel = new QLabel(strip);
    informationLabel->setObjectName("informationLabel");
    projectStatus = new QWidget(strip);
    projectStatus->setObjectName("projectStatus");
    auto* projectLayout = new QHBoxLayout(projectStatus);
    projectLayout->setContentsMargins(0, 0, 0, 0);
    projectLayout->setSpacing(4);
    projectStatusIcon = new QLabel(projectStatus);
    projectStatusText = new QLabel(projectStatus);
    projectStatusText->setObjectName("projectStatusText");
    projectLayout->addWidget(projectStatusIcon);
    projectLayout->addWidget(projectStatusText);
    projectStatus->setVisible(false);
    auto* status = new QLabel(texts::kStatusLabel, strip);
    statusProgress = new QProgressBar(strip);
    statusProgress->setObjectName("statusProgress");
    statusProgress->setRange(0, 100);
    statusProgress->setValue(0);
    statusProgress->setTextVisible(false);
    statusProgress->setFixedWidth(140);
    totalLabel = new QLabel(texts::kTotalLabelStart, strip);
    totalLabel->setObjectName("totalLabel");
    currentLabel = new QLabel(texts::kCurrentLabelStart, strip);
    currentLabel->setObjectName("currentLabel");
    baudLabel = new QLabel(texts::kBaudLabelStart, strip);
    baudLabel->setObjectName("baudLabel");

    strip->addWidget(informationLabel);
    strip->addWidget(projectStatus);
    strip->addWidget(status);
    strip->addWidget(statusProgress);
    strip->addWidget(totalLabel);
    strip->addWidget(currentLabel);
    strip->addWidget(baudLabel);
}

void ZelvoBrisa::identifierEdited(IdBox box, QLineEdit* edit, const QString& text) {
    // The cursor stays behind the same kept character.
    const int cursor = static_cast<int>(FilterHexInput(text.left(edit->cursorPosition()).toStdString()).size());
    logic_->onIdentifierEdited(box, text.toStdString());
    if (edit->text() != text) edit->setCursorPosition(cursor);
}

QLineEdit* ZelvoBrisa::identifierBox(IdBox box) const {
    switch (box) {
        case IdBox::Physical: return PhysicalCANID;
        case IdBox::Functional: return FunctionalCANID;
        case IdBox::Response: return ResponseCANID;
    }
    return PhysicalCANID;
}

void ZelvoBrisa::openNewProject() {
    if (templateDialog) {
        templateDialog->raise();
        templateDialog->activateWindow();
        return;
    }
    TemplateSelectionModel model;
    if (!model.open()) return;  // the scan's failure was shown
    auto* dialog = new TemplateSelection(std::move(model), this);
    dialog->settings = [this](const RovadavDataModels::CanDeviceSettingsAttributes& record, const std::string& path,
                              const std::vector<std::string>& types) { logic_->onNewProject(record, path, types); };
    templateDialog = dialog;
    dialog->show();
}

void ZelvoBrisa::closeEvent(QCloseEvent* event) {
    if (closeAgreed_ || (station_->requestClose() && logic_->requestClose()))
        event->accept();
    else
        event->ignore();
}

bool ZelvoBrisa::eventFilter(QObject* watched, QEvent* event) {
    if (watched == DatablockGridView && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        logic_->onDeleteKey();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// --- MainView -----------------------------------------------------------------------

void ZelvoBrisa::setJobStatus(const std::string& text) { jobStatusBox->setText(q(text)); }

std::chrono::milliseconds ZelvoBrisa::doubleClickInterval() const {
    return std::chrono::milliseconds(QApplication::doubleClickInterval());
}

void ZelvoBrisa::setFlashButton(const std::string& text, bool alarm) {
    Flashbtn->setText(q(text));
    Flashbtn->setStyleSheet(alarm ? kFlashAlarm : kFlashIdle);
}

void ZelvoBrisa::clearSegments() { segmentsModel->clear(); }

void ZelvoBrisa::appendSegment(const ZelvoParserLib::SegmentRow& row) {
    segmentsModel->append({q(row.FileKey), q(row.StartAddress), q(row.Length), q(row.Type), q(row.DataBlockSegment)});
}

void ZelvoBrisa::clearResults() { resultsModel->clear(); }

void ZelvoBrisa::appendResult(const std::string& timestamp, const std::string& text, ResultColour colour) {
    resultsModel->append({q(timestamp), q(text)}, resultQColor(colour));
    // The newest row as high as the grid can scroll it. scrollToBottom, unlike
    // scrollTo, lays out rows still pending, so a burst of rows never leaves
    // the view short of the end.
    ProcessingResultsGrid->scrollToBottom();
}

void ZelvoBrisa::appendInformation(const std::string& text) {
    informationList->addItem(q(text));
    informationList->setCurrentRow(informationList->count() - 1);
    informationList->scrollToBottom();
    informationList->clearSelection();
}

void ZelvoBrisa::clearTrace() { traceModel->clear(); }

void ZelvoBrisa::appendTrace(const std::vector<TraceEntryPtr>& rows) {
    traceModel->append(rows);
    traceGrid->scrollToBottom();
}

void ZelvoBrisa::setLowerAreaVisible(bool visible, const std::string& buttonText) {
    lowerArea->setVisible(visible);
    expandButton->setText(q(buttonText));
}

void ZelvoBrisa::setStatusProgress(bool marquee, int value) {
    if (marquee) {
        statusProgress->setRange(0, 0);  // Qt's busy indicator
        return;
    }
    statusProgress->setRange(0, 100);
    statusProgress->setValue(std::clamp(value, 0, 100));
}

void ZelvoBrisa::resetFlashProgress() {
    FlashPrograss_bar->setMinimum(0);
    FlashPrograss_bar->setValue(0);
}

void ZelvoBrisa::setFlashProgressMaximum(std::int64_t maximum) {
    FlashPrograss_bar->setMaximum(static_cast<int>(std::clamp<std::int64_t>(maximum, 0, INT32_MAX)));
}

void ZelvoBrisa::setFlashProgressValue(std::int64_t value) {
    // More bytes than announced is shown as a full bar.
    FlashPrograss_bar->setValue(
        static_cast<int>(std::clamp<std::int64_t>(value, FlashPrograss_bar->minimum(), FlashPrograss_bar->maximum())));
}

void ZelvoBrisa::setTotalLabel(const std::string& text) { totalLabel->setText(q(text)); }
void ZelvoBrisa::setCurrentLabel(const std::string& text) { currentLabel->setText(q(text)); }
void ZelvoBrisa::setBaudLabel(const std::string& text) { baudLabel->setText(q(text)); }
void ZelvoBrisa::setInformationLabel(const std::string& text) { informationLabel->setText(q(text)); }

void ZelvoBrisa::setProjectStatus(const std::string& text, const std::string& iconKey) {
    // Every project the commands open shows its status: the single-project page returns.
    if (station_ && station_->active()) station_->leave();
    projectStatusIcon->setPixmap(drawIcon(q(iconKey), 16));
    projectStatusText->setText(q(text));
    projectStatus->setVisible(true);
}

void ZelvoBrisa::clearProjectStatus() {
    projectStatusIcon->clear();
    projectStatusText->clear();
}

void ZelvoBrisa::setInterfaceChoice(bool can) {
    canAction->setChecked(can);
    usbAction->setChecked(!can);
}

void ZelvoBrisa::setRecentItems(const std::vector<std::string>& paths) {
    recentsMenu->clear();
    for (const std::string& path : paths)
        // "&" would mark a shortcut letter and vanish from the shown path.
        recentsMenu->addAction(q(path).replace('&', QStringLiteral("&&")), this,
                               [this, path] { logic_->recentItem_Click(path); });
}

void ZelvoBrisa::setIdentifierText(IdBox box, const std::string& text) { identifierBox(box)->setText(q(text)); }

void ZelvoBrisa::setBaudRateIndex(int index) { BAUDRATE->setCurrentIndex(index); }

void ZelvoBrisa::showDoip(const std::optional<RovadavDataModels::DoipAttributes>& doip) {
    doipGroup->setVisible(doip.has_value());
    // Kept visible with their values (the project may carry both), but not in use.
    for (QWidget* field : canFields_) field->setEnabled(!doip);
    // The two groups' boxes line up; a CAN project keeps its page as it was.
    canGrid_->setColumnMinimumWidth(0, doip ? labelWidth_ : 0);
    RovadavDataModels::DoipAttributes shown = doip.value_or(RovadavDataModels::DoipAttributes{});
    for (DoipField field : {DoipField::Address, DoipField::DiscoverInterface, DoipField::TesterAddress,
                            DoipField::EcuAddress, DoipField::FunctionalAddress, DoipField::ActivationType,
                            DoipField::CaFile})
        doipBox(field)->setText(q(doipText(shown, field)));
    doipDiscover->setChecked(shown.Discover);
    doipInterface->setEnabled(shown.Discover);
    doipTls->setChecked(shown.Tls);
    doipCaFile->setEnabled(shown.Tls);
}

void ZelvoBrisa::setDoipText(DoipField field, const std::string& text) { doipBox(field)->setText(q(text)); }

QLineEdit* ZelvoBrisa::doipBox(DoipField field) const {
    switch (field) {
        case DoipField::Address: return doipAddress;
        case DoipField::DiscoverInterface: return doipInterface;
        case DoipField::TesterAddress: return doipTester;
        case DoipField::EcuAddress: return doipEcu;
        case DoipField::FunctionalAddress: return doipFunctional;
        case DoipField::ActivationType: return doipActivation;
        case DoipField::CaFile: return doipCaFile;
    }
    return doipAddress;
}

void ZelvoBrisa::setSecurity(const std::string& path, bool tick) {
    securityFileBox->setText(q(path));
    securityTick->setChecked(tick);
}

void ZelvoBrisa::showDatablocks(const std::vector<DatablockRow>& rows) {
    fillingGrid_ = true;
    DatablockGridView->clearSelection();
    DatablockGridView->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const DatablockRow& row = rows[static_cast<std::size_t>(r)];
        auto* tick = new QTableWidgetItem;
        tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        tick->setCheckState(row.Select ? Qt::Checked : Qt::Unchecked);
        DatablockGridView->setItem(r, 0, tick);
        const std::string* cells[] = {&row.Path, &row.Type, &row.Datablock, &row.Checksum, &row.Signature};
        for (int c = 0; c < 5; ++c) {
            // Only the cell is marked; the row keeps its name for the save.
            const bool mark = row.Missing && cells[c] == &row.Datablock;
            auto* item = new QTableWidgetItem(q(*cells[c] + (mark ? texts::kMissingMark : "")));
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            if (row.Missing) {
                item->setForeground(resultQColor(ResultColour::Red));
                item->setToolTip(QString::fromUtf8(texts::kMissingTip));
            }
            DatablockGridView->setItem(r, c + 1, item);
        }
    }
    fillingGrid_ = false;
}

std::vector<int> ZelvoBrisa::selectedDatablockRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : DatablockGridView->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::optional<int> ZelvoBrisa::currentDatablockRow() const {
    const int row = DatablockGridView->currentRow();
    return row >= 0 ? std::optional<int>(row) : std::nullopt;
}

void ZelvoBrisa::setCurrentDatablockRow(int row) {
    DatablockGridView->setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ZelvoBrisa::setDetails(const std::string& text) { FileDetailsBox->setPlainText(q(text)); }

void ZelvoBrisa::openDatablockDialog(const std::vector<std::string>& types, const std::string& path,
                                     const std::string& type, FilePathSelectedEventHandler onSelected) {
    QStringList offered;
    for (const std::string& t : types) offered << q(t);
    auto* dialog = new Datablock_popup(q(path), offered, this);
    if (!type.empty()) dialog->setSelectedType(q(type));
    connect(dialog, &Datablock_popup::FilePathSelected, this,
            [onSelected = std::move(onSelected)](const QString& Type, const QString& filePath) {
                onSelected(Type.toStdString(), filePath.toStdString());
            });
    dialog->show();
}

std::optional<std::string> ZelvoBrisa::chooseOpenFile(const std::string& title, const std::string& filter,
                                                      const std::string& initialName) {
    return fileDialogs().open(this, {title, filter, initialName});
}

std::optional<std::string> ZelvoBrisa::chooseSaveFile(const SaveFileRequest& request) {
    return fileDialogs().save(this, request);
}

bool ZelvoBrisa::confirm(const std::string& text, const std::string& caption) {
    return QMessageBox::question(this, q(caption), q(text), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void ZelvoBrisa::closeWindow() {
    // Queued: the request may come from inside closeEvent.
    QMetaObject::invokeMethod(
        this,
        [this] {
            closeAgreed_ = true;
            close();
        },
        Qt::QueuedConnection);
}

// --- station ------------------------------------------------------------------------

bool ZelvoBrisa::refuseWhileStationRuns() {
    if (!station_->running()) return false;
    brisa::platform::showMessage(texts::kStationStillRunning, "Information", brisa::platform::MessageIcon::Information);
    return true;
}

void ZelvoBrisa::fitFlashGrids() {
    fitColumns(ProcessingResultsGrid, {"00:00:00.00"});
    fitColumns(SegmentsDataGrid, {"File1", "0XFFFFFFFF", "4294967295", "CODE"});
    SegmentsDataGrid->setColumnHidden(0, true);
    fitColumns(traceGrid, {"00:00:00.000", "Verify", "18DAF110", "65535"});
}

void ZelvoBrisa::showStation(const std::string& title, const std::vector<StationRow>& rows) {
    (void)title;
    if (!singlePage_) {
        singlePage_ = SinglePage{jobStatusBox->text(),         Flashbtn->text(),          Flashbtn->styleSheet(),
                                 FlashPrograss_bar->minimum(), FlashPrograss_bar->maximum(), FlashPrograss_bar->value()};
        ProcessingResultsGrid->setModel(stationResultsModel);
        SegmentsDataGrid->setModel(stationSegmentsModel);
        traceGrid->setModel(stationTraceModel);
        fitFlashGrids();
        stationGrid->setVisible(true);
    }
    stationModel->setRows(rows);
    stationResultsModel->clear();
    stationSegmentsModel->clear();
    stationTraceModel->clear();
    mainTabs->setCurrentIndex(0);
}

void ZelvoBrisa::updateStationRow(std::size_t index, const StationRow& row) { stationModel->setRow(index, row); }

void ZelvoBrisa::leaveStation() {
    if (!singlePage_) return;
    stationGrid->setVisible(false);
    ProcessingResultsGrid->setModel(resultsModel);
    SegmentsDataGrid->setModel(segmentsModel);
    traceGrid->setModel(traceModel);
    fitFlashGrids();
    jobStatusBox->setText(singlePage_->status);
    Flashbtn->setText(singlePage_->button);
    Flashbtn->setStyleSheet(singlePage_->buttonStyle);
    FlashPrograss_bar->setRange(singlePage_->minimum, singlePage_->maximum);
    FlashPrograss_bar->setValue(singlePage_->value);
    singlePage_.reset();
    stationModel->setRows({});
    stationResultsModel->clear();
    stationSegmentsModel->clear();
    stationTraceModel->clear();
}

void ZelvoBrisa::setStationButton(const std::string& text, bool alarm) { setFlashButton(text, alarm); }

void ZelvoBrisa::setStationStatus(const std::string& text) { jobStatusBox->setText(q(text)); }

void ZelvoBrisa::setStationProgress(std::int64_t value, std::int64_t maximum) {
    // Whole KiB keep a station of large images inside the bar's int range.
    const int max = static_cast<int>(std::clamp<std::int64_t>(maximum / 1024 + 1, 1, INT32_MAX));
    FlashPrograss_bar->setRange(0, max);
    FlashPrograss_bar->setValue(value >= maximum ? max : static_cast<int>(std::clamp<std::int64_t>(value / 1024, 0, max)));
}

void ZelvoBrisa::showChannel(const std::vector<StationLine>& results, const std::vector<ZelvoParserLib::SegmentRow>& segments,
                             const std::vector<TraceEntryPtr>& trace) {
    stationResultsModel->clear();
    stationSegmentsModel->clear();
    stationTraceModel->clear();
    for (const StationLine& line : results) stationResultsModel->append({q(line.timestamp), q(line.text)}, resultQColor(line.colour));
    for (const auto& row : segments) appendChannelSegment(row);
    stationTraceModel->append(trace);
    ProcessingResultsGrid->scrollToBottom();
    traceGrid->scrollToBottom();
}

void ZelvoBrisa::appendChannelResult(const StationLine& line) {
    stationResultsModel->append({q(line.timestamp), q(line.text)}, resultQColor(line.colour));
    ProcessingResultsGrid->scrollToBottom();
}

void ZelvoBrisa::appendChannelSegment(const ZelvoParserLib::SegmentRow& row) {
    stationSegmentsModel->append({q(row.FileKey), q(row.StartAddress), q(row.Length), q(row.Type), q(row.DataBlockSegment)});
}

void ZelvoBrisa::appendChannelTrace(const std::vector<TraceEntryPtr>& rows) {
    stationTraceModel->append(rows);
    traceGrid->scrollToBottom();
}

void ZelvoBrisa::appendStationInformation(const std::string& text) { appendInformation(text); }

HistoryDialog* ZelvoBrisa::openHistory() {
    if (historyDialog) {
        historyDialog->reload();
    } else {
        historyDialog = new HistoryDialog(this);
        historyDialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    historyDialog->show();
    historyDialog->raise();
    historyDialog->activateWindow();
    return historyDialog;
}

}  // namespace ZelvoBrisa
