#include "engine/TimeKeeper.h"

#include <atomic>
#include <cstdio>

namespace UDSClientAccess {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// It runs from its first use, as if restarted then.
std::atomic<std::int64_t> startTicks{nowTicks()};
std::atomic<std::int64_t> stopTicks{0};  // 0 = running

}  // namespace

void TimeKeeper::Restart() {
    stopTicks.store(0);
    startTicks.store(nowTicks());
}

void TimeKeeper::Stop() {
    std::int64_t expected = 0;
    stopTicks.compare_exchange_strong(expected, nowTicks());
}

std::chrono::milliseconds TimeKeeper::Elapsed() {
    std::int64_t end = stopTicks.load();
    if (end == 0) end = nowTicks();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(end - startTicks.load()));
}

std::string TimeKeeper::GetElapsedTime() { return Format(Elapsed()); }

std::string TimeKeeper::Format(std::chrono::milliseconds elapsed) {
    const long long ms = elapsed.count() < 0 ? 0 : elapsed.count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%02lld", (ms / 3600000) % 24, (ms / 60000) % 60,
                  (ms / 1000) % 60, (ms % 1000) / 10);
    return text;
}

}  // namespace UDSClientAccess
