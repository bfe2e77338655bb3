#pragma once
// What the window logic asks of the widgets: one call per named element. The
// Qt window implements it; tests use a hand-written fake. All calls are made
// on the UI thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/PanelRules.h"
#include "flashfiles/HexFile_FO.h"
#include "project/ProjectView.h"
#include "project/RecentProjects.h"

namespace ZelvoBrisa {

enum class IdBox { Physical = 0, Functional = 1, Response = 2 };

// The datablock dialog reports (Type, filePath).
using FilePathSelectedEventHandler = std::function<void(const std::string& Type, const std::string& filePath)>;

class MainView {
public:
    virtual ~MainView() = default;

    // --- "Flash" page ---
    virtual void setJobStatus(const std::string& text) = 0;
    // "Flash" on the normal background, or "Abort" on red.
    virtual void setFlashButton(const std::string& text, bool alarm) = 0;
    virtual void clearSegments() = 0;
    virtual void appendSegment(const ZelvoParserLib::SegmentRow& row) = 0;
    virtual void clearResults() = 0;
    // Appended at the end and scrolled into view.
    virtual void appendResult(const std::string& timestamp, const std::string& text, ResultColour colour) = 0;
    virtual void appendInformation(const std::string& text) = 0;
    virtual void clearTrace() = 0;
    // Rows appended at the end, the last scrolled into view; several at once
    // while a job runs.
    virtual void appendTrace(const std::vector<TraceEntryPtr>& rows) = 0;
    virtual void setLowerAreaVisible(bool visible, const std::string& buttonText) = 0;

    // --- progress and status strip ---
    // Marquee (indeterminate) or block style at value (0..100).
    virtual void setStatusProgress(bool marquee, int value) = 0;
    // Minimum and value of the flash progress bar to 0.
    virtual void resetFlashProgress() = 0;
    virtual void setFlashProgressMaximum(std::int64_t maximum) = 0;
    // A value above the maximum shows a full bar.
    virtual void setFlashProgressValue(std::int64_t value) = 0;
    virtual void setTotalLabel(const std::string& text) = 0;
    virtual void setCurrentLabel(const std::string& text) = 0;
    virtual void setBaudLabel(const std::string& text) = 0;
    virtual void setInformationLabel(const std::string& text) = 0;
    virtual void setProjectStatus(const std::string& text, const std::string& iconKey) = 0;
    virtual void clearProjectStatus() = 0;

    // --- menus ---
    // CAN highlighted (true) or USB (false).
    virtual void setInterfaceChoice(bool can) = 0;
    virtual void setRecentItems(const std::vector<std::string>& paths) = 0;

    // --- "Config" page ---
    virtual void setIdentifierText(IdBox box, const std::string& text) = 0;
    virtual void setBaudRateIndex(int index) = 0;  // -1: no choice
    // The DoIP group with the project's settings, the CAN fields disabled; or
    // (nullopt) no group and the CAN fields as usual.
    virtual void showDoip(const std::optional<RovadavDataModels::DoipAttributes>& doip) = 0;
    virtual void setDoipText(DoipField field, const std::string& text) = 0;
    virtual void setSecurity(const std::string& path, bool tick) = 0;
    virtual void showDatablocks(const std::vector<DatablockRow>& rows) = 0;
    virtual std::vector<int> selectedDatablockRows() const = 0;  // ascending
    virtual std::optional<int> currentDatablockRow() const = 0;
    // Makes the row's first cell current and selects the row.
    virtual void setCurrentDatablockRow(int row) = 0;
    virtual void setDetails(const std::string& text) = 0;

    // --- dialogs ---
    // A modeless Datablock dialog; onSelected runs when OK is accepted.
    virtual void openDatablockDialog(const std::vector<std::string>& types, const std::string& path,
                                     const std::string& type, FilePathSelectedEventHandler onSelected) = 0;
    // nullopt on cancel. Filters are "Label|pattern|Label|pattern".
    virtual std::optional<std::string> chooseOpenFile(const std::string& title, const std::string& filter,
                                                      const std::string& initialName) = 0;
    virtual std::optional<std::string> chooseSaveFile(const SaveFileRequest& request) = 0;
    // A yes/no question; true for yes.
    virtual bool confirm(const std::string& text, const std::string& caption) = 0;
    // Closes the window for good (the logic has agreed).
    virtual void closeWindow() = 0;
    // Two clicks closer than this are a double click (the desktop's setting).
    virtual std::chrono::milliseconds doubleClickInterval() const { return std::chrono::milliseconds(0); }
};

}  // namespace ZelvoBrisa
