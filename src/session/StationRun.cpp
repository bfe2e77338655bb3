#include "session/StationRun.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/Notifier.h"
#include "session/FlashSession.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {

StationRun::StationRun(StationFile station, std::string program)
    : station_(std::move(station)), program_(std::move(program)) {
    // Listed once for the station, not once (or thrice) per channel.
    if (!station_.devices) station_.devices = std::make_shared<const std::vector<J2534Device>>(ListDevices());
    for (std::size_t i = 0; i < station_.channels.size(); ++i) aborts_.push_back(std::make_unique<std::atomic<int>>(0));
}

StationRun::~StationRun() {
    if (!finished()) abort();
    wait();
}

void StationRun::start(StationRunEvents& events) {
    wait();
    events_ = &events;
    if (station_.logDir) {
        std::error_code ec;
        std::filesystem::create_directories(*station_.logDir, ec);
    }
    const std::size_t workers =
        std::clamp<std::size_t>(station_.parallel, 1, std::max<std::size_t>(station_.channels.size(), 1));
    workersLeft_ = workers;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back(&StationRun::worker, this);
}

void StationRun::stopAll(int level) {
    stopping_ = true;
    for (auto& a : aborts_) {
        int now = a->load();
        while (now < level && !a->compare_exchange_weak(now, level)) {
        }
    }
}

void StationRun::abort() { stopAll(operatorAborts_.fetch_add(1) + 1); }

void StationRun::wait() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

void StationRun::worker() {
    for (;;) {
        const std::size_t i = next_.fetch_add(1);
        if (i >= station_.channels.size() || stopping_) break;
        runChannel(i);
    }
    if (workersLeft_.fetch_sub(1) == 1) events_->stationEnded();
}

void StationRun::runChannel(std::size_t index) {
    const StationChannel& channel = station_.channels[index];
    FlowEvents& events = events_->channelEvents(index);
    // The job's boxes (and this thread's) belong to this channel.
    brisa::platform::setThreadNotifier(events_->channelNotifier(index));
    FlowOptions run;
    run.project = channel.project.string();
    if (!channel.device.empty()) run.device = channel.device;
    run.serial = channel.serial;
    run.seedkey = channel.seedkey;
    run.program = program_;
    run.channel = channel.name;
    if (station_.logDir) run.logFile = (*station_.logDir / stationLogName(channel.name)).string();

    brisa::vehicle::PassThruChannel link;
    link.useDevices(station_.devices);
    FlowSummary summary;
    {
        FlashSession session(ReconnectRule::Strict, link);
        summary = FlashFlow(session, events).run(run, *aborts_[index]);
    }
    link.deinit();
    brisa::platform::setThreadNotifier(nullptr);
    events_->channelEnded(index, summary);
    // One abort for the others, not an escalation of an operator's abort.
    if (summary.end != FlowEnd::Flashed && station_.stopOnFailure && operatorAborts_.load() == 0) stopAll(1);
}

}  // namespace ZelvoBrisa
