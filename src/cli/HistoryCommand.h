#pragma once
// brisa-flash --history: the flash history as text, JSON or CSV.
#include <cstdio>
#include <optional>
#include <string>

#include "history/HistoryStore.h"

namespace brisa::cli {

enum class HistoryFormat { Text, Json, Csv };

struct HistoryRequest {
    brisa::history::Query query;
    std::optional<std::string> jobId;  // one job whole
    HistoryFormat format = HistoryFormat::Text;
};

// A CSV field as RFC 4180 writes it: quoted when it holds a comma, quote or
// line break, quotes doubled. The window's export writes the same.
std::string csvField(const std::string& s);

// 0, or 2 when there is no history to read (disabled, missing, unusable) or no such job.
int printHistory(const HistoryRequest& request, std::FILE* out, std::FILE* err);

}  // namespace brisa::cli
