#pragma once
// Frame logs in the candump log format (candump -l), which can-utils
// (log2asc, canplayer) and Wireshark read:
//   (1734681600.123456) can0 7E0#0210030000000000
// 11-bit identifiers as three hex digits, 29-bit ones as eight; a remote frame
// as R and its length when not 0 (7E8#R8); no direction column, as candump -l
// writes none.
//
// A log is shared by the threads of one library or simulator: every line is
// one write(2) to a file opened O_APPEND, so lines of several writers (two
// devices, or a device and the simulator on one file) never interleave.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "isotp/CanFrame.h"

namespace brisa::isotp {

// One log line without its newline; `when` is wall-clock time.
std::string candumpLine(const CanFrame& frame, std::string_view interface,
                        std::chrono::system_clock::time_point when);

class CandumpLog {
public:
    CandumpLog() = default;
    ~CandumpLog();
    CandumpLog(const CandumpLog&) = delete;
    CandumpLog& operator=(const CandumpLog&) = delete;

    // Opens (creates, appends to) path; false with why on failure.
    bool open(const std::string& path, std::string& why);
    bool isOpen() const { return fd_ >= 0; }
    // Appends one line stamped now. A failed write is counted, never thrown:
    // a frame log must not stop a flash.
    void frame(const CanFrame& frame, std::string_view interface);
    std::size_t lostLines() const;

private:
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::size_t lost_ = 0;
};

}  // namespace brisa::isotp
