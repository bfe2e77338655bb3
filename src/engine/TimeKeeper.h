#pragma once
// A job's stopwatch: restarted at every job start, read for the result lines.
// Each engine has its own, so jobs side by side each count from their start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace UDSClientAccess {

class TimeKeeper {
public:
    void Restart();
    void Stop();
    std::chrono::milliseconds Elapsed() const;
    // "HH:MM:SS.hh": hours 0-23, hundredths of a second.
    std::string GetElapsedTime() const;
    static std::string Format(std::chrono::milliseconds elapsed);

private:
    static std::int64_t nowTicks();
    // It runs from its construction, as if restarted then.
    std::atomic<std::int64_t> startTicks_{nowTicks()};
    std::atomic<std::int64_t> stopTicks_{0};  // 0 = running
};

}  // namespace UDSClientAccess
