#pragma once
// Local wall-clock time, broken down with milliseconds.
#include <chrono>
#include <string>

namespace brisa::platform {

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

LocalTime localNow();
LocalTime toLocal(std::chrono::system_clock::time_point tp);

}  // namespace brisa::platform
