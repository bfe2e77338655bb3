// The window as the StationView: a station's rows above the Flash page's
// grids, which then show the chosen channel.
#include "app/WindowParts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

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

}  // namespace ZelvoBrisa
