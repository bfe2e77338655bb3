#pragma once
// The window's station runner: the session's station run (each channel its
// own PassThru channel, strict flash session and flow on its own thread),
// reporting to StationEvents instead of a terminal.
#include <memory>
#include <vector>

#include "app/StationLogic.h"
#include "session/StationRun.h"

namespace ZelvoBrisa {

class EngineStationBackend final : public StationBackend, private StationRunEvents {
public:
    EngineStationBackend();
    // Aborts what still runs and waits for it.
    ~EngineStationBackend() override;

    void start(const StationFile& station, StationEvents& events) override;
    void abortAll() override;
    void wait() override;

private:
    class Channel;
    // --- StationRunEvents (the channels' threads) ---
    FlowEvents& channelEvents(std::size_t channel) override;
    brisa::platform::Notifier* channelNotifier(std::size_t channel) override;
    void stationEnded() override;

    StationEvents* events_ = nullptr;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::unique_ptr<StationRun> run_;
};

}  // namespace ZelvoBrisa
