#include "app/StationRunner.h"

#include <exception>

#include "platform/Clock.h"
#include "platform/Notifier.h"
#include "project/FlashConfigAttributes.h"

namespace ZelvoBrisa {

// One channel's events and message boxes: every line goes to the window's events, nothing is printed.
class EngineStationBackend::Channel final : public FlowEvents, public brisa::platform::Notifier {
public:
    Channel(StationEvents& events, std::size_t index, std::string project)
        : events_(events), index_(index), project_(std::move(project)) {}

    // On the channel's thread, before its flow: the identifiers its trace rows name, as the project stores them.
    void readIdentifiers() {
        RovadavDataModels::CanDeviceSettingsAttributes ids;
        ids.XML_PROJECT_FILE_PATH = project_;
        try {
            CANSettings reader;
            ids = reader.ReadSettings(ids);
        } catch (const std::exception&) {
            // The flow says why the project cannot be read.
        }
        rowIds_ = traceIdentifiers(ids);
    }

    void show(const brisa::platform::Message& msg) override {
        events_.channelNote(index_, msg.caption.empty() ? msg.text : msg.caption + ": " + msg.text);
    }
    void stage(FlowStage stage) override {
        events_.channelState(index_, stage == FlowStage::Connecting  ? ChannelState::Connecting
                                     : stage == FlowStage::Preparing ? ChannelState::Preparing
                                                                     : ChannelState::Flashing);
    }
    void note(const std::string& text) override { events_.channelNote(index_, text); }
    void warning(const std::string& text) override { events_.channelNote(index_, "warning: " + text); }
    void information(const std::string& text) override { events_.channelNote(index_, text); }
    void segment(const ZelvoParserLib::SegmentRow& row) override { events_.channelSegment(index_, row); }
    void totalSize(std::int64_t bytes) override { events_.channelTotal(index_, bytes); }
    void result(const std::string& elapsed, const std::string& text, std::uint8_t status) override {
        events_.channelResult(index_, elapsed, text, status);
    }
    bool wantsTrace() const override { return true; }
    void trace(const UDSClientAccess::TraceRecord& r, const std::string&, const std::string&) override {
        events_.channelTrace(index_, std::make_shared<const TraceEntry>(makeTraceEntry(
                                         r.tag, r.length, r.bytes, rowIds_.first, rowIds_.second,
                                         brisa::platform::localNow())));
    }
    void progress(std::int64_t bytes, std::chrono::milliseconds) override { events_.channelProgress(index_, bytes); }
    void finished(const UDSClientAccess::JobOutcome&, const FlowSummary& summary) override {
        if (!summary.warning.empty()) events_.channelNote(index_, "warning: " + summary.warning);
        events_.channelEnded(index_, flowEndName(summary.end));
    }

private:
    StationEvents& events_;
    std::size_t index_;
    std::string project_;
    std::pair<std::string, std::string> rowIds_;
};

EngineStationBackend::EngineStationBackend() = default;

EngineStationBackend::~EngineStationBackend() {
    // Workers use the members, and destroying a std::thread that is still joinable terminates the
    // process.
    abortAll();
    wait();
}

void EngineStationBackend::start(const StationFile& station, StationEvents& events) {
    wait();
    events_ = &events;
    channels_.clear();
    for (std::size_t i = 0; i < station.channels.size(); ++i)
        channels_.push_back(std::make_unique<Channel>(events, i, station.channels[i].project.string()));
    StationFile listed = station;
    // Listed once per Flash for every channel, as brisa-station does.
    listed.devices.reset();
    run_ = std::make_unique<StationRun>(std::move(listed), "brisa");
    run_->start(*this);
}

// Abort again: the channels skip what is left of their fail procedures.
void EngineStationBackend::abortAll() {
    if (run_) run_->abort();
}

void EngineStationBackend::wait() {
    if (run_) run_->wait();
}

FlowEvents& EngineStationBackend::channelEvents(std::size_t channel) {
    channels_[channel]->readIdentifiers();
    return *channels_[channel];
}

brisa::platform::Notifier* EngineStationBackend::channelNotifier(std::size_t channel) {
    return channels_[channel].get();
}

void EngineStationBackend::stationEnded() { events_->stationEnded(); }

}  // namespace ZelvoBrisa
