#include "app/StationRunner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli/FlashRunner.h"
#include "cli/RunReporter.h"
#include "cli/Station.h"
#include "platform/Clock.h"
#include "platform/Notifier.h"
#include "project/FlashConfigAttributes.h"
#include "session/FlashSession.h"
#include "vehicle/PassThruChannel.h"

namespace ZelvoBrisa {

namespace fs = std::filesystem;
using brisa::cli::ChannelState;

namespace {

// One channel's reporter: every line goes to the window's events, nothing is printed.
class ChannelReporter final : public brisa::cli::RunReporter {
public:
    ChannelReporter(StationEvents& events, std::size_t index)
        : RunReporter({.json = false, .quiet = true, .colour = false, .liveBar = false, .channel = {}}), events_(events), index_(index) {}

    void show(const brisa::platform::Message& msg) override {
        events_.channelNote(index_, msg.caption.empty() ? msg.text : msg.caption + ": " + msg.text);
    }
    void result(const std::string& elapsed, const std::string& text, std::uint8_t status) override {
        events_.channelResult(index_, elapsed, text, status);
    }
    void information(const std::string& text) override { events_.channelNote(index_, text); }
    void segment(const ZelvoParserLib::SegmentRow& row) override { events_.channelSegment(index_, row); }
    void totalSize(std::int64_t bytes) override { events_.channelTotal(index_, bytes); }
    void progress(std::int64_t bytes, std::chrono::milliseconds) override { events_.channelProgress(index_, bytes); }
    void note(const std::string& text) override { events_.channelNote(index_, text); }
    void summary(const brisa::cli::RunSummary& s) override {
        if (!s.warning.empty()) events_.channelNote(index_, "warning: " + s.warning);
        outcome = s.outcome;
    }
    void stage(const char* name) override {
        const std::string s = name;
        events_.channelState(index_, s == "connecting"  ? ChannelState::Connecting
                                     : s == "preparing" ? ChannelState::Preparing
                                                        : ChannelState::Flashing);
    }

    std::string outcome = "not started";

private:
    StationEvents& events_;
    std::size_t index_;
};

}  // namespace

EngineStationBackend::~EngineStationBackend() {
    abortAll();
    wait();
}

void EngineStationBackend::start(const brisa::cli::StationFile& station, StationEvents& events) {
    wait();
    station_ = station;
    // Listed once per Flash for every channel, as brisa-station does.
    station_.devices = std::make_shared<const std::vector<J2534Device>>(ListDevices());
    events_ = &events;
    aborts_.clear();
    for (std::size_t i = 0; i < station_.channels.size(); ++i) aborts_.push_back(std::make_unique<std::atomic<int>>(0));
    abortRequests_ = 0;
    stopping_ = false;
    next_ = 0;
    if (station_.logDir) {
        std::error_code ec;
        fs::create_directories(*station_.logDir, ec);
    }
    const std::size_t workers = std::clamp<std::size_t>(station_.parallel, 1, std::max<std::size_t>(station_.channels.size(), 1));
    live_ = workers;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back(&EngineStationBackend::worker, this);
}

// Abort again: the channels skip what is left of their fail procedures.
void EngineStationBackend::abortAll() {
    stopping_ = true;
    const int level = abortRequests_.fetch_add(1) + 1;
    for (auto& a : aborts_) {
        int now = a->load();
        while (now < level && !a->compare_exchange_weak(now, level)) {
        }
    }
}

void EngineStationBackend::wait() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

void EngineStationBackend::worker() {
    for (;;) {
        const std::size_t i = next_.fetch_add(1);
        if (i >= station_.channels.size() || stopping_) break;
        runChannel(i);
    }
    if (live_.fetch_sub(1) == 1) events_->stationEnded();
}

void EngineStationBackend::runChannel(std::size_t index) {
    const brisa::cli::StationChannel& channel = station_.channels[index];
    ChannelReporter reporter(*events_, index);
    // The job's boxes (and this thread's) belong to this channel.
    brisa::platform::setThreadNotifier(&reporter);
    brisa::cli::RunOptions run;
    run.project = channel.project.string();
    run.device = channel.device;
    run.serial = channel.serial;
    run.seedkey = channel.seedkey;
    run.program = "brisa";
    run.channel = channel.name;
    if (station_.logDir) run.logFile = (*station_.logDir / brisa::cli::stationLogName(channel.name)).string();

    // The identifiers the trace rows name, as the project stores them.
    RovadavDataModels::CanDeviceSettingsAttributes ids;
    ids.XML_PROJECT_FILE_PATH = run.project;
    try {
        CANSettings reader;
        ids = reader.ReadSettings(ids);
    } catch (const std::exception&) {
        // runFlash says why the project cannot be read.
    }

    brisa::vehicle::PassThruChannel link;
    link.useDevices(station_.devices);
    {
        FlashSession session(ReconnectRule::Strict, link);
        UDSClientAccess::UDSNavigator& engine = session.engine();
        const std::pair<std::string, std::string> rowIds = traceIdentifiers(ids);
        const std::size_t traced = engine.TraceBox.subscribe([&](const UDSClientAccess::TraceRecord& r) {
            if (r.tag != "TX" && r.tag != "RX") return;
            events_->channelTrace(index, std::make_shared<const TraceEntry>(makeTraceEntry(
                                             r.tag, r.length, r.bytes, rowIds.first, rowIds.second,
                                             brisa::platform::localNow())));
        });
        brisa::cli::runFlash(session, run, reporter, *aborts_[index]);
        engine.TraceBox.unsubscribe(traced);
    }
    link.deinit();
    brisa::platform::setThreadNotifier(nullptr);
    events_->channelEnded(index, reporter.outcome);
    if (reporter.outcome != "success" && station_.stopOnFailure && !stopping_) {
        // One abort for the others, not an escalation of an operator's abort.
        stopping_ = true;
        for (auto& a : aborts_) {
            int now = 0;
            a->compare_exchange_strong(now, 1);
        }
    }
}

}  // namespace ZelvoBrisa
