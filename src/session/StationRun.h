#pragma once
// One station run: the channel pool behind brisa-station and the window's
// station page. Each channel gets its own PassThru channel, strict flash
// session and FlashFlow on one of `parallel` worker threads; stop_on_failure
// and the operator's aborts reach every channel through its own abort count.
//
// Threads: start, abort, wait and finished run on the caller's thread; the
// StationRunEvents receivers run on the workers.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/FlashFlow.h"
#include "session/StationFile.h"

namespace brisa::platform {
class Notifier;
}

namespace ZelvoBrisa {

class StationRunEvents {
public:
    virtual ~StationRunEvents() = default;
    // The events of a channel's flow; used from its worker until channelEnded returns.
    virtual FlowEvents& channelEvents(std::size_t channel) = 0;
    // Where a channel's message boxes go; null: the process's notifier.
    virtual brisa::platform::Notifier* channelNotifier(std::size_t channel) {
        (void)channel;
        return nullptr;
    }
    // After the channel's flow has finished (its events' finished) and its device is closed.
    virtual void channelEnded(std::size_t channel, const FlowSummary& summary) { (void)channel, (void)summary; }
    // The last worker is about to end (finished() is true already).
    virtual void stationEnded() {}
};

class StationRun {
public:
    // program: what the flash history records as the program of each job.
    StationRun(StationFile station, std::string program);
    // Aborts what still runs and waits for it.
    ~StationRun();
    StationRun(const StationRun&) = delete;
    StationRun& operator=(const StationRun&) = delete;

    // Starts the workers and returns.
    void start(StationRunEvents& events);
    // One more operator abort: the first aborts the running channels (each
    // with its fail procedure) and starts no more, a second skips what is
    // left of the fail procedures.
    void abort();
    // Every worker has ended (or none was started).
    bool finished() const { return workersLeft_.load() == 0; }
    // Returns once no worker runs.
    void wait();
    const StationFile& station() const { return station_; }

private:
    void worker();
    void runChannel(std::size_t index);
    // Every channel's abort count to at least level; no channel starts any more.
    void stopAll(int level);

    StationFile station_;
    std::string program_;
    StationRunEvents* events_ = nullptr;
    std::vector<std::unique_ptr<std::atomic<int>>> aborts_;
    std::atomic<int> operatorAborts_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> next_{0};
    // Workers still taking channels. A channel taken but not yet running must
    // not read as "all done", or no abort would reach its job.
    std::atomic<std::size_t> workersLeft_{0};
    std::mutex mutex_;  // threads_
    std::vector<std::thread> threads_;
};

}  // namespace ZelvoBrisa
