#pragma once
// A station in the window, without widgets: one row per channel, Flash and
// Abort for all of them at once, and one channel's results, segments and
// trace in the usual grids when its row is chosen. Drawn through
// StationView; the channels run behind StationBackend (EngineStationBackend
// is the real one, tests script their own).
//
// Threads: every operation runs on the UI thread except the StationEvents
// receivers (the channels' threads), which only post copies to it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/PanelRules.h"
#include "session/StationFile.h"
#include "flashfiles/HexFile_FO.h"

namespace ZelvoBrisa {

struct StationRow {
    std::string name, project, device;
    std::string state = "waiting";
    std::int64_t bytes = 0, total = 0;
    std::string lastLine;
};

struct StationLine {
    std::string timestamp, text;
    ResultColour colour = ResultColour::Default;
};

// What the station page is told.
class StationView {
public:
    virtual ~StationView() = default;
    // The Flash page becomes the station's; its single-project contents are kept aside.
    virtual void showStation(const std::string& title, const std::vector<StationRow>& rows) = 0;
    virtual void updateStationRow(std::size_t index, const StationRow& row) = 0;
    // Back to the single-project page as it was.
    virtual void leaveStation() = 0;
    virtual void setStationButton(const std::string& text, bool alarm) = 0;
    virtual void setStationStatus(const std::string& text) = 0;
    virtual void setStationProgress(std::int64_t value, std::int64_t maximum) = 0;
    // The usual grids show this channel, then take its new lines as they come.
    virtual void showChannel(const std::vector<StationLine>& results, const std::vector<ZelvoParserLib::SegmentRow>& segments,
                             const std::vector<TraceEntryPtr>& trace) = 0;
    virtual void appendChannelResult(const StationLine& line) = 0;
    virtual void appendChannelSegment(const ZelvoParserLib::SegmentRow& row) = 0;
    virtual void appendChannelTrace(const std::vector<TraceEntryPtr>& rows) = 0;
    virtual void appendStationInformation(const std::string& text) = 0;
    virtual std::optional<std::string> chooseOpenFile(const std::string& title, const std::string& filter,
                                                      const std::string& initialName) = 0;
    virtual bool confirm(const std::string& text, const std::string& caption) = 0;
    virtual void closeWindow() = 0;
};

// What the channels report, each from its own threads; channel is its index
// in the station file.
class StationEvents {
public:
    virtual ~StationEvents() = default;
    virtual void channelState(std::size_t channel, ChannelState state) = 0;
    virtual void channelResult(std::size_t channel, const std::string& elapsed, const std::string& text,
                               std::uint8_t status) = 0;
    // A note of the runner, an information line or a message box of the job.
    virtual void channelNote(std::size_t channel, const std::string& text) = 0;
    virtual void channelSegment(std::size_t channel, const ZelvoParserLib::SegmentRow& row) = 0;
    virtual void channelTotal(std::size_t channel, std::int64_t bytes) = 0;
    virtual void channelProgress(std::size_t channel, std::int64_t bytes) = 0;
    virtual void channelTrace(std::size_t channel, TraceEntryPtr entry) = 0;
    // outcome as brisa-station's: "success", "failed", "interrupted", "not started".
    virtual void channelEnded(std::size_t channel, const std::string& outcome) = 0;
    // Every channel thread has ended.
    virtual void stationEnded() = 0;
};

class StationBackend {
public:
    virtual ~StationBackend() = default;
    // Starts the channels (parallel, stop_on_failure as brisa-station) and returns.
    virtual void start(const StationFile& station, StationEvents& events) = 0;
    // Every running channel aborted with its fail procedure; none started any more.
    virtual void abortAll() = 0;
    // Returns once no channel thread runs.
    virtual void wait() = 0;
};

class StationLogic final : public StationEvents {
public:
    using Post = std::function<void(std::function<void()>)>;

    StationLogic(StationView& view, StationBackend& backend, Post post);
    // Aborts and waits for a station that still runs.
    ~StationLogic() override;
    StationLogic(const StationLogic&) = delete;
    StationLogic& operator=(const StationLogic&) = delete;

    // File > Open Station…: the chooser, then open().
    void onOpenStation();
    // The checked station file on the page; false (the reader's reason in an
    // error box, the page unchanged) when it must not run.
    bool open(const std::string& path);
    void show(StationFile station, const std::string& title);
    // A single project was opened: back to its page.
    void leave();
    // Flash starts every channel; while they run it is Abort for all of them.
    void onFlashClicked();
    // A row double-clicked: its channel in the usual grids.
    void onRowActivated(std::size_t row);
    // As MainWindowLogic::requestClose, for a running station.
    bool requestClose();

    bool active() const { return active_; }
    bool running() const { return running_; }
    const std::vector<StationRow>& rows() const { return rows_; }
    std::optional<std::size_t> shownChannel() const { return shown_; }

    // --- StationEvents (channel threads) ---
    void channelState(std::size_t channel, ChannelState state) override;
    void channelResult(std::size_t channel, const std::string& elapsed, const std::string& text,
                       std::uint8_t status) override;
    void channelNote(std::size_t channel, const std::string& text) override;
    void channelSegment(std::size_t channel, const ZelvoParserLib::SegmentRow& row) override;
    void channelTotal(std::size_t channel, std::int64_t bytes) override;
    void channelProgress(std::size_t channel, std::int64_t bytes) override;
    void channelTrace(std::size_t channel, TraceEntryPtr entry) override;
    void channelEnded(std::size_t channel, const std::string& outcome) override;
    void stationEnded() override;

private:
    struct Channel {
        std::vector<StationLine> results;
        std::vector<ZelvoParserLib::SegmentRow> segments;
        std::vector<TraceEntryPtr> trace;
    };
    void postSafe(std::function<void()> work);
    void changed(std::size_t channel);
    void showTotals();
    void onEnded();

    StationView& view_;
    StationBackend& backend_;
    Post post_;
    StationFile station_;
    std::vector<StationRow> rows_;
    std::vector<Channel> channels_;
    std::optional<std::size_t> shown_;
    bool active_ = false;
    bool running_ = false;
    bool closing_ = false;
};

}  // namespace ZelvoBrisa
