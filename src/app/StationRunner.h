#pragma once
// The window's station runner: brisa-station's channels (each its own
// PassThru channel, strict flash session and runFlash on its own thread),
// reporting to StationEvents instead of a terminal.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/StationLogic.h"

namespace ZelvoBrisa {

class EngineStationBackend final : public StationBackend {
public:
    EngineStationBackend() = default;
    // Aborts what still runs and waits for it.
    ~EngineStationBackend() override;

    void start(const brisa::cli::StationFile& station, StationEvents& events) override;
    void abortAll() override;
    void wait() override;

private:
    void worker();
    void runChannel(std::size_t index);

    brisa::cli::StationFile station_;
    StationEvents* events_ = nullptr;
    // Each channel's abort count for runFlash; abortAll raises them all to its own count.
    std::vector<std::unique_ptr<std::atomic<int>>> aborts_;
    std::atomic<int> abortRequests_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> live_{0};
    std::mutex mutex_;  // threads_
    std::vector<std::thread> threads_;
};

}  // namespace ZelvoBrisa
