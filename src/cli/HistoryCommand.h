#pragma once
// brisa-flash --history: the flash history as text, JSON or CSV.
#include <cstdio>
#include <optional>
#include <string>

#include "history/HistoryStore.h"
#include "session/CsvField.h"

namespace brisa::cli {

enum class HistoryFormat { Text, Json, Csv };

struct HistoryRequest {
    brisa::history::Query query;
    std::optional<std::string> jobId;  // one job whole
    HistoryFormat format = HistoryFormat::Text;
};

using ZelvoBrisa::csvField;

// The forms --since takes, all UTC: 2026-12-20, 2026-12-20T08:00, 2026-12-20T08:00:00,
// the two with a time also with a trailing Z; real calendar dates only.
bool sinceIsValid(const std::string& since);
// A valid --since as the text the start times are compared with.
std::string sinceForQuery(const std::string& since);

// 0, or 2 when --since is refused, there is no history to read (disabled,
// missing, not a database, damaged, not a flash history, a failed read) or no
// such job. The file is opened read-only and never changed.
int printHistory(const HistoryRequest& request, std::FILE* out, std::FILE* err);

}  // namespace brisa::cli
