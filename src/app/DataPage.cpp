// The Data page: the datablock list with its menu, and the details box.
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/Icons.h"
#include "app/WindowParts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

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

bool ZelvoBrisa::eventFilter(QObject* watched, QEvent* event) {
    if (watched == DatablockGridView && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        logic_->onDeleteKey();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace ZelvoBrisa
