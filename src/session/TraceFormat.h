#pragma once
// Trace rows and their log lines, shared by the window and the headless
// runner so both logs read alike.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace ZelvoBrisa {

struct TraceRow {
    std::string Timestamp;  // HH:mm:ss.fff, local time
    std::string TxRx;
    std::string MessageId;
    std::string DLC;
    std::string DataBytes;  // "7F 22 31 "

    bool operator==(const TraceRow&) const = default;
};

std::string traceTimestamp(const brisa::platform::LocalTime& t);
// "7F 22 31 ": each byte as two upper-case digits and a space.
std::string traceHexBytes(const std::uint8_t* bytes, std::size_t count);
// A row for a trace record of any kind but the status tags and "clear".
// TX rows name the physical identifier, RX rows the response identifier.
TraceRow makeTraceRow(const std::string& kind, std::uint32_t length, const std::vector<std::uint8_t>& bytes,
                      const std::string& physicalId, const std::string& responseId,
                      const brisa::platform::LocalTime& now);
// The non-empty cells in column order, each followed by one space.
std::string traceLogLine(const TraceRow& row);

}  // namespace ZelvoBrisa
