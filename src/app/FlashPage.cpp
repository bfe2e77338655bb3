// The Flash page: status, results and segments, the Flash button, the
// station's rows, trace and information.
#include <QHBoxLayout>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/AppTexts.h"
#include "app/Icons.h"
#include "app/WindowParts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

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

}  // namespace ZelvoBrisa
