// The window as the MainView the logic draws on.
#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>

#include "app/AppTexts.h"
#include "app/DatablockPopup.h"
#include "app/FileDialogs.h"
#include "app/Icons.h"
#include "app/WindowParts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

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

QLineEdit* ZelvoBrisa::identifierBox(IdBox box) const {
    switch (box) {
        case IdBox::Physical: return PhysicalCANID;
        case IdBox::Functional: return FunctionalCANID;
        case IdBox::Response: return ResponseCANID;
    }
    return PhysicalCANID;
}

}  // namespace ZelvoBrisa
