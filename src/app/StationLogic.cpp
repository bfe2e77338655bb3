#include "app/StationLogic.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "app/AppTexts.h"
#include "engine/UDSNavigator.h"
#include "platform/Notifier.h"

namespace ZelvoBrisa {

using brisa::platform::showError;

StationLogic::StationLogic(StationView& view, StationBackend& backend, Post post)
    : view_(view), backend_(backend), post_(std::move(post)) {}

StationLogic::~StationLogic() {
    if (!running_) return;
    // The channel threads report into this object, so they must have ended before its members are
    // destroyed.
    backend_.abortAll();
    backend_.wait();
}

void StationLogic::onOpenStation() {
    if (running_) {
        brisa::platform::showMessage(texts::kStationStillRunning, "Information",
                                     brisa::platform::MessageIcon::Information);
        return;
    }
    const std::optional<std::string> chosen =
        view_.chooseOpenFile(texts::kOpenStationTitle, texts::kOpenStationFilter, " ");
    if (chosen) open(*chosen);
}

bool StationLogic::open(const std::string& path) {
    if (running_) return false;
    std::string error;
    std::optional<StationFile> station = readStationFile(path, error);
    if (!station) {
        showError(error);
        return false;
    }
    show(std::move(*station), std::filesystem::path(path).filename().string());
    return true;
}

void StationLogic::show(StationFile station, const std::string& title) {
    station_ = std::move(station);
    rows_.clear();
    for (const StationChannel& c : station_.channels)
        rows_.push_back({c.name, c.project.filename().string(), c.device, "waiting", 0, 0, ""});
    channels_.assign(rows_.size(), {});
    shown_.reset();
    active_ = true;
    view_.showStation(title, rows_);
    view_.setStationButton(texts::kFlash, false);
    view_.setStationStatus("Station " + title + ": " + std::to_string(rows_.size()) +
                           (rows_.size() == 1 ? " channel" : " channels"));
    view_.setStationProgress(0, 1);
}

void StationLogic::leave() {
    // A running station keeps its page, so the call does nothing until the run has ended.
    if (!active_ || running_) return;
    active_ = false;
    shown_.reset();
    view_.leaveStation();
}

void StationLogic::onFlashClicked() {
    if (!active_ || closing_) return;
    if (running_) {
        backend_.abortAll();
        view_.setStationStatus(texts::kStationAborting);
        return;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i].state = stateName(ChannelState::Waiting);
        rows_[i].bytes = rows_[i].total = 0;
        rows_[i].lastLine.clear();
        channels_[i] = {};
        view_.updateStationRow(i, rows_[i]);
    }
    if (shown_) view_.showChannel({}, {}, {});
    running_ = true;
    view_.setStationButton(texts::kAbort, true);
    view_.setStationStatus(texts::kStationFlashing);
    view_.setStationProgress(0, 1);
    try {
        backend_.start(station_, *this);
    } catch (const std::exception& e) {
        showError(e.what());
        onEnded();
    }
}

void StationLogic::onRowActivated(std::size_t row) {
    if (row >= channels_.size()) return;
    shown_ = row;
    const Channel& c = channels_[row];
    // The grids get everything stored so far; later lines reach them through the append calls,
    // which test shown_.
    view_.showChannel(c.results, c.segments, c.trace);
}

bool StationLogic::requestClose() {
    if (!running_) return true;
    if (closing_) return false;
    if (!view_.confirm(texts::kCloseWhileRunning, "Close")) return false;
    // Even a confirmed close returns false here. The abort runs its course, onEnded() calls
    // closeWindow(), and a request made then gets true because running_ is already false.
    closing_ = true;
    backend_.abortAll();
    return false;
}

// Called on channel threads, where an exception leaving the thread function would terminate the
// process; a failed post becomes an error box instead.
void StationLogic::postSafe(std::function<void()> work) {
    try {
        post_(std::move(work));
    } catch (const std::exception& e) {
        showError(e.what(), false);
    }
}

void StationLogic::changed(std::size_t channel) { view_.updateStationRow(channel, rows_[channel]); }

// The station's bar is the sum of its channels.
void StationLogic::showTotals() {
    std::int64_t bytes = 0, total = 0;
    for (const StationRow& r : rows_) {
        // Capping each channel stops one overrun from hiding another's backlog: 120 of 100 and 50
        // of 100 give 150 of 200. A channel with no total yet adds nothing.
        bytes += std::min(r.bytes, r.total);
        total += r.total;
    }
    // The maximum is at least 1, so the bar's range is never empty.
    view_.setStationProgress(bytes, std::max<std::int64_t>(total, 1));
}

void StationLogic::onEnded() {
    running_ = false;
    std::size_t flashed = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].state == stateName(ChannelState::Flashed)) ++flashed;
        // Left waiting by an abort or stop_on_failure.
        if (rows_[i].state == stateName(ChannelState::Waiting)) {
            rows_[i].state = "not run";
            changed(i);
        }
    }
    view_.setStationButton(texts::kFlash, false);
    view_.setStationStatus("Station: " + std::to_string(flashed) + " of " + std::to_string(rows_.size()) +
                           " flashed");
    if (closing_) view_.closeWindow();
}

// --- channel threads -------------------------------------------------------------

void StationLogic::channelState(std::size_t channel, ChannelState state) {
    postSafe([this, channel, state] {
        rows_[channel].state = stateName(state);
        changed(channel);
    });
}

void StationLogic::channelResult(std::size_t channel, const std::string& elapsed, const std::string& text,
                                 std::uint8_t status) {
    postSafe([this, channel, line = StationLine{elapsed, text, resultColour(status)}] {
        channels_[channel].results.push_back(line);
        rows_[channel].lastLine = line.text;
        changed(channel);
        // Lines are stored for every channel but drawn only for the chosen one; an empty shown_
        // equals no index.
        if (shown_ == channel) view_.appendChannelResult(line);
    });
}

void StationLogic::channelNote(std::size_t channel, const std::string& text) {
    postSafe([this, channel, text] {
        rows_[channel].lastLine = text;
        changed(channel);
        view_.appendStationInformation("[" + rows_[channel].name + "] " + text);
    });
}

void StationLogic::channelSegment(std::size_t channel, const ZelvoParserLib::SegmentRow& row) {
    postSafe([this, channel, row] {
        channels_[channel].segments.push_back(row);
        if (shown_ == channel) view_.appendChannelSegment(row);
    });
}

void StationLogic::channelTotal(std::size_t channel, std::int64_t bytes) {
    postSafe([this, channel, bytes] {
        rows_[channel].total = bytes;
        changed(channel);
        showTotals();
    });
}

void StationLogic::channelProgress(std::size_t channel, std::int64_t bytes) {
    postSafe([this, channel, bytes] {
        // A repeated value changes nothing on the page, so the row and the totals are not redrawn.
        if (rows_[channel].bytes == bytes) return;
        rows_[channel].bytes = bytes;
        changed(channel);
        showTotals();
    });
}

void StationLogic::channelTrace(std::size_t channel, TraceEntryPtr entry) {
    postSafe([this, channel, entry = std::move(entry)] {
        channels_[channel].trace.push_back(entry);
        if (shown_ == channel) view_.appendChannelTrace({entry});
    });
}

void StationLogic::channelEnded(std::size_t channel, const std::string& outcome) {
    postSafe([this, channel, outcome] {
        StationRow& row = rows_[channel];
        row.state = outcome == "success"       ? stateName(ChannelState::Flashed)
                    : outcome == "interrupted" ? "aborted"
                                               : stateName(ChannelState::Failed);
        changed(channel);
        showTotals();
    });
}

void StationLogic::stationEnded() {
    postSafe([this] {
        // The last channel thread may still be returning from this report. Joining it from the
        // posted work avoids a thread waiting for itself.
        backend_.wait();
        onEnded();
    });
}

}  // namespace ZelvoBrisa
