/*
 * Breaks a system clock instant down into local calendar fields and milliseconds.
 */
#include "platform/Clock.h"

#include <ctime>

namespace brisa::platform {

LocalTime toLocal(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    // Taken from the instant itself, since time_t holds whole seconds.
    const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

LocalTime localNow() { return toLocal(std::chrono::system_clock::now()); }

}  // namespace brisa::platform
