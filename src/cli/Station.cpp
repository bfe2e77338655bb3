#include "cli/Station.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/FlashRunner.h"
#include "cli/RunReporter.h"
#include "session/StationRun.h"
#include "platform/Notifier.h"

namespace brisa::cli {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// --- running --------------------------------------------------------------------------

namespace {

// What the display needs of one channel; written by the channel's threads.
struct ChannelView {
    // Guards the fields below. It is mutable so that the display can lock a view it holds by const
    // reference.
    mutable std::mutex mutex;
    ChannelResult result;
    std::string step;  // the last result line or note
    // Meaningful only while running is true; after that the table takes the fixed result.duration
    // instead.
    std::chrono::steady_clock::time_point started{};
    std::chrono::milliseconds flashing{0};
    bool running = false;
};

// The station's screen: a live table on a terminal, else one line per state change.
class StationDisplay {
public:
    StationDisplay(std::vector<ChannelView>& views, const StationOptions& options, std::FILE* out)
        : views_(views), options_(options), out_(out) {}

    void stateChanged(const ChannelView& view) {
        // With JSON the events tell the story, and a line printed in the middle of the live table
        // would upset its cursor arithmetic.
        if (options_.json || options_.live) return;
        std::lock_guard lock(mutex_);
        std::string line;
        {
            // The display's mutex is taken first and the view's second, as in redraw. Callers must
            // therefore not hold a view's mutex when they call in, or two threads could deadlock.
            std::lock_guard v(view.mutex);
            line = "[" + view.result.name + "] " + stateName(view.result.state);
            if (!view.step.empty()) line += ": " + view.step;
        }
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }

    void redraw() {
        if (!options_.live || options_.json) return;
        std::lock_guard lock(mutex_);
        // Moves the cursor up over the previous table so that it is overwritten in place. The
        // first call has nothing to go back over.
        if (drawn_ > 0) std::fprintf(out_, "\033[%zuA", drawn_);
        std::fprintf(out_, "\033[K%-14s %-10s %5s %11s %8s  %s\n", "CHANNEL", "STATE", "%", "KiB/s", "ELAPSED", "STEP");
        for (const ChannelView& v : views_) {
            std::lock_guard g(v.mutex);
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = v.running ? std::chrono::duration_cast<std::chrono::milliseconds>(now - v.started)
                                           : v.result.duration;
            // Stays 0 until a total is known, which also avoids dividing by zero. The byte count
            // is capped at the total, so 2100 of 2000 shows 100 and 500 of 2000 shows 25.
            const int percent = v.result.totalBytes > 0
                                    ? static_cast<int>(std::min(v.result.bytes, v.result.totalBytes) * 100 / v.result.totalBytes)
                                    : 0;
            // Cut short to help each row stay on one screen line, since the cursor movement counts
            // one line per channel.
            std::string step = v.step.substr(0, 60);
            // Seconds and tenths come from integer division, cut and not rounded: 12380 ms gives
            // 12 and 380 / 100 = 3, shown as 12.3s.
            std::fprintf(out_, "\033[K%-14s %-10s %4d%% %11s %5" PRId64 ".%01" PRId64 "s  %s\n", v.result.name.c_str(),
                         stateName(v.result.state), percent, RunReporter::rate(v.result.bytes, elapsed).c_str(),
                         static_cast<std::int64_t>(elapsed.count() / 1000),
                         static_cast<std::int64_t>(elapsed.count() % 1000 / 100), step.c_str());
        }
        // One line per channel plus the heading; the next redraw goes up by this many.
        drawn_ = views_.size() + 1;
        std::fflush(out_);
    }

private:
    std::vector<ChannelView>& views_;
    const StationOptions& options_;
    std::FILE* out_;
    std::mutex mutex_;
    std::size_t drawn_ = 0;
};

// One channel's reporter: keeps its state for the table and, with --json,
// also prints brisa-flash's events tagged with the channel.
class ChannelReporter final : public RunReporter {
public:
    // The base is always in JSON mode, but the overrides call it only when json_ is set, so
    // without --json nothing is printed through it. Both of its streams are out, which keeps the
    // events together.
    ChannelReporter(ChannelView& view, StationDisplay& display, const StationOptions& options, std::FILE* out)
        : RunReporter({.json = true, .channel = view.result.name}, out, out),
          view_(view),
          display_(display),
          json_(options.json) {}

    void show(const brisa::platform::Message& msg) override {
        setStep(msg.caption.empty() ? msg.text : msg.caption + ": " + msg.text);
        if (json_) RunReporter::show(msg);
    }
    void result(const std::string& elapsed, const std::string& text, std::uint8_t status) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.step = text;
            // After an abort, the abort stays the reason.
            if (status == 1 && view_.result.failingLine != UDSClientAccess::kAbortedLine)
                view_.result.failingLine = text;
        }
        if (json_) RunReporter::result(elapsed, text, status);
    }
    void information(const std::string& text) override {
        if (json_) RunReporter::information(text);
    }
    void segment(const ZelvoParserLib::SegmentRow& row) override {
        if (json_) RunReporter::segment(row);
    }
    void totalSize(std::int64_t bytes) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.result.totalBytes = bytes;
        }
        if (json_) RunReporter::totalSize(bytes);
    }
    void progress(std::int64_t bytes, std::chrono::milliseconds elapsed) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.result.bytes = bytes;
        }
        if (json_) RunReporter::progress(bytes, elapsed);
    }
    void note(const std::string& text) override {
        setStep(text);
        if (json_) RunReporter::note(text);
    }
    void stage(const char* name) override {
        const std::string s = name;
        ChannelState state = s == "connecting" ? ChannelState::Connecting
                             : s == "preparing" ? ChannelState::Preparing
                                                : ChannelState::Flashing;
        {
            std::lock_guard lock(view_.mutex);
            view_.result.state = state;
        }
        display_.stateChanged(view_);
    }
    void summary(const RunSummary& s) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.result.outcome = s.outcome;
            view_.result.bytes = s.bytes;
            if (s.totalBytes > 0) view_.result.totalBytes = s.totalBytes;
            view_.result.state = s.outcome == "success" ? ChannelState::Flashed : ChannelState::Failed;
            // Why it did not start is its failing line.
            if (view_.result.failingLine.empty() && s.outcome != "success") view_.result.failingLine = view_.step;
        }
        if (json_) RunReporter::summary(s);
    }

private:
    void setStep(const std::string& text) {
        std::lock_guard lock(view_.mutex);
        view_.step = text;
    }

    ChannelView& view_;
    StationDisplay& display_;
    bool json_;
};

}  // namespace

namespace {

json resultJson(const ChannelResult& r) {
    return {{"channel", r.name},
            {"outcome", r.outcome},
            {"failing_line", r.failingLine},
            {"bytes", r.bytes},
            {"total", r.totalBytes},
            {"duration_ms", r.duration.count()},
            {"exit", r.exitCode}};
}

}  // namespace

int runStation(const StationFile& station, const StationOptions& options, std::FILE* out,
               const std::atomic<int>& interrupt, std::vector<ChannelResult>* results) {
    std::vector<ChannelView> views(station.channels.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        views[i].result.name = station.channels[i].name;
        views[i].result.outcome = "not run";
    }
    StationDisplay display(views, options, out);

    // Each channel's reporter, and the flow's events in its words.
    std::vector<std::unique_ptr<ChannelReporter>> reporters;
    std::vector<std::unique_ptr<ReporterEvents>> flowEvents;
    for (ChannelView& view : views) {
        reporters.push_back(std::make_unique<ChannelReporter>(view, display, options, out));
        flowEvents.push_back(std::make_unique<ReporterEvents>(*reporters.back()));
    }
    struct Events final : ZelvoBrisa::StationRunEvents {
        std::vector<ChannelView>& views;
        std::vector<std::unique_ptr<ChannelReporter>>& reporters;
        std::vector<std::unique_ptr<ReporterEvents>>& flowEvents;
        StationDisplay& display;
        Events(std::vector<ChannelView>& v, std::vector<std::unique_ptr<ChannelReporter>>& r,
               std::vector<std::unique_ptr<ReporterEvents>>& f, StationDisplay& d)
            : views(v), reporters(r), flowEvents(f), display(d) {}

        ZelvoBrisa::FlowEvents& channelEvents(std::size_t i) override {
            std::lock_guard lock(views[i].mutex);
            views[i].running = true;
            views[i].started = std::chrono::steady_clock::now();
            return *flowEvents[i];
        }
        brisa::platform::Notifier* channelNotifier(std::size_t i) override { return reporters[i].get(); }
        void channelEnded(std::size_t i, const ZelvoBrisa::FlowSummary& summary) override {
            ChannelView& view = views[i];
            {
                std::lock_guard lock(view.mutex);
                view.running = false;
                view.result.exitCode = exitCode(summary.end);
                view.result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - view.started);
            }
            display.stateChanged(view);
        }
    } events(views, reporters, flowEvents, display);

    ZelvoBrisa::StationRun run(station, "brisa-station");
    run.start(events);
    int interruptsSeen = 0;
    for (;;) {
        const bool done = run.finished();
        for (const int asked = interrupt.load(); interruptsSeen < asked; ++interruptsSeen) run.abort();
        display.redraw();
        if (done) break;
        std::this_thread::sleep_for(100ms);
    }
    run.wait();
    display.redraw();

    // The summary table, then the report.
    std::vector<ChannelResult> all;
    for (const ChannelView& v : views) {
        std::lock_guard lock(v.mutex);
        all.push_back(v.result);
    }
    const bool anyFailed = std::any_of(all.begin(), all.end(), [](const ChannelResult& r) { return r.outcome != "success"; });
    const int status = interrupt.load() > 0 ? STATION_INTERRUPTED : anyFailed ? STATION_FAILED : STATION_FLASHED;
    if (options.json) {
        json list = json::array();
        for (const ChannelResult& r : all) list.push_back(resultJson(r));
        std::fprintf(out, "%s\n", json{{"event", "station_end"}, {"exit", status}, {"channels", list}}.dump().c_str());
    } else {
        std::fprintf(out, "%-14s %-12s %10s %9s  %s\n", "CHANNEL", "OUTCOME", "BYTES", "DURATION", "FAILING LINE");
        for (const ChannelResult& r : all)
            std::fprintf(out, "%-14s %-12s %10" PRId64 " %8.2fs  %s\n", r.name.c_str(), r.outcome.c_str(), r.bytes,
                         static_cast<double>(r.duration.count()) / 1000.0, r.failingLine.c_str());
    }
    std::fflush(out);
    if (options.report) {
        json list = json::array();
        for (const ChannelResult& r : all) list.push_back(resultJson(r));
        std::ofstream report(*options.report);
        report << json{{"exit", status}, {"channels", list}}.dump(2) << '\n';
        if (!report.flush()) std::fprintf(stderr, "brisa-station: cannot write the report %s\n", options.report->c_str());
    }
    if (results) *results = std::move(all);
    return status;
}

}  // namespace brisa::cli
