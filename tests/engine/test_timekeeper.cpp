#include <gtest/gtest.h>

#include <thread>

#include "engine/TimeKeeper.h"

using UDSClientAccess::TimeKeeper;
using std::chrono::milliseconds;

TEST(TimeKeeper, FormatsHoursMinutesSecondsAndHundredths) {
    struct Case {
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
    TimeKeeper::Restart();
    EXPECT_LT(TimeKeeper::Elapsed(), milliseconds(1000));
    TimeKeeper::Stop();
    const auto frozen = TimeKeeper::Elapsed();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(TimeKeeper::Elapsed(), frozen);
    TimeKeeper::Restart();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_GE(TimeKeeper::Elapsed(), milliseconds(20));
}
