#pragma once
// The trace log line: the non-empty cells of a trace row, each followed by
// one space ("HH:mm:ss.fff TX 7E0 2 3E 80  ").
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace brisa::cli {

std::string traceLogLine(const brisa::platform::LocalTime& time, const std::string& tag, const std::string& canId,
                         std::uint16_t length, const std::vector<std::uint8_t>& bytes);

// "3E 80 " (two upper-case hex digits and a space per byte).
std::string hexBytes(const std::vector<std::uint8_t>& bytes, std::size_t count);

}  // namespace brisa::cli
