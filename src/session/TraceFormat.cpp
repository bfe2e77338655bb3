#include "session/TraceFormat.h"

#include <algorithm>
#include <cstdio>

namespace ZelvoBrisa {

std::string traceTimestamp(const brisa::platform::LocalTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
    return text;
}

std::string traceHexBytes(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        // High half first: 0x7F gives "7", then "F".
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
        text.push_back(' ');
    }
    return text;
}

TraceRow makeTraceRow(const std::string& kind, std::uint32_t length, const std::vector<std::uint8_t>& bytes,
                      const std::string& physicalId, const std::string& responseId,
                      const brisa::platform::LocalTime& now) {
    TraceRow row;
    row.Timestamp = traceTimestamp(now);
    row.TxRx = kind;
    const bool tx = kind == "TX";
    const bool message = tx || kind == "RX";
    if (message) row.MessageId = tx ? physicalId : responseId;
    row.DLC = std::to_string(length);
    if (message) row.DataBytes = traceHexBytes(bytes.data(), std::min<std::size_t>(length, bytes.size()));
    return row;
}

std::string traceLogLine(const TraceRow& row) {
    std::string line;
    // DataBytes already ends in a space, so a line with data ends in two.
    for (const std::string* cell : {&row.Timestamp, &row.TxRx, &row.MessageId, &row.DLC, &row.DataBytes})
        if (!cell->empty()) line += *cell + " ";
    return line;
}

}  // namespace ZelvoBrisa
