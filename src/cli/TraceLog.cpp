/*
 * Formats one trace row as a text line, with hexBytes supplying the data cell of traceLogLine.
 */
#include "cli/TraceLog.h"

#include <cstdio>

namespace brisa::cli {

std::string hexBytes(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // A count beyond the data is cut to what is there, so the loop stays inside the vector.
    const std::size_t n = std::min(count, bytes.size());
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
        out.push_back(' ');
    }
    return out;
}

std::string traceLogLine(const brisa::platform::LocalTime& t, const std::string& tag, const std::string& canId,
                         std::uint16_t length, const std::vector<std::uint8_t>& bytes) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
    // Other tags lose the CAN id and data, whose cells stay empty and are skipped; time, tag and
    // length remain.
    const bool message = tag == "TX" || tag == "RX";
    std::string line;
    for (const std::string& cell :
         {std::string(stamp), tag, message ? canId : std::string(), std::to_string(length),
          message ? hexBytes(bytes, length) : std::string()}) {
        if (cell.empty()) continue;
        line += cell;
        line += ' ';
    }
    return line;
}

}  // namespace brisa::cli
