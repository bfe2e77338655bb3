#include <gtest/gtest.h>

#include <thread>

#include "engine/TimeKeeper.h"
#include "engine/EngineClock.h"

using UDSClientAccess::TimeKeeper;
using std::chrono::milliseconds;

TEST(TimeKeeper, FormatsHoursMinutesSecondsAndHundredths) {
    struct Case {
        // 3723456 ms is 1 h, 2 min, 3 s and 456 ms, shown as .45.
        long long ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00.00"},
        {9, "00:00:00.00"},
        {3723456, "01:02:03.45"},
        {(25LL * 3600 + 61) * 1000 + 999, "01:01:01.99"},  // hours wrap at a day
    };
    for (const auto& c : cases) EXPECT_EQ(TimeKeeper::Format(milliseconds(c.ms)), c.text) << c.ms;
}

TEST(TimeKeeper, RestartStartsFromZeroAndStopFreezes) {
    TimeKeeper watch;
    watch.Restart();
    EXPECT_LT(watch.Elapsed(), milliseconds(1000));
    watch.Stop();
    const auto frozen = watch.Elapsed();
    // Time must really pass here, or a watch that kept running could show the same value.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(watch.Elapsed(), frozen);
    watch.Restart();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_GE(watch.Elapsed(), milliseconds(20));
}

// The engine's real wait (a sleep to a deadline, its last stretch spun) ends
// at the deadline or later, never before it.
TEST(EnginePause, TheRealWaitIsNeverShorterThanAsked) {
    UDSClientAccess::SteadyClock clock;
    for (const std::int64_t ms : {1, 3, 7}) {
        for (int i = 0; i < 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            clock.pauseMs(ms);
            EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(ms)) << ms << " ms, round " << i;
        }
    }
}
