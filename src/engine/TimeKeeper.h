#pragma once
// The job stopwatch: restarted at every job start, read by the results view.
#include <chrono>
#include <string>

namespace UDSClientAccess {

class TimeKeeper {
public:
    static void Restart();
    static void Stop();
    static std::chrono::milliseconds Elapsed();
    // "HH:MM:SS.hh": hours 0-23, hundredths of a second.
    static std::string GetElapsedTime();
    static std::string Format(std::chrono::milliseconds elapsed);
};

}  // namespace UDSClientAccess
