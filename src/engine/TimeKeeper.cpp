/*
 * Measures steady-clock ticks from a start mark to a stop mark, or to the present while none is
 * set, so changes to the system time don't disturb it.
 */
#include "engine/TimeKeeper.h"

#include <cstdio>

namespace UDSClientAccess {

std::int64_t TimeKeeper::nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void TimeKeeper::Restart() {
    stopTicks_.store(0);
    startTicks_.store(nowTicks());
}

void TimeKeeper::Stop() {
    std::int64_t expected = 0;
    // Only the first Stop after a Restart sets the mark; later ones find it nonzero.
    stopTicks_.compare_exchange_strong(expected, nowTicks());
}

std::chrono::milliseconds TimeKeeper::Elapsed() const {
    std::int64_t end = stopTicks_.load();
    if (end == 0) end = nowTicks();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration(end - startTicks_.load()));
}

std::string TimeKeeper::GetElapsedTime() const { return Format(Elapsed()); }

std::string TimeKeeper::Format(std::chrono::milliseconds elapsed) {
    const long long ms = elapsed.count() < 0 ? 0 : elapsed.count();
    char text[32];
    // 3725678 ms gives "01:02:05.67"; the hours wrap to 00 after a day.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%02lld", (ms / 3600000) % 24, (ms / 60000) % 60,
                  (ms / 1000) % 60, (ms % 1000) / 10);
    return text;
}

}  // namespace UDSClientAccess
