#pragma once
// The history dialog without widgets: what it reads from the flash history,
// its rows and filter, the details of one job, and the CSV export (the
// columns of brisa-flash --history --csv).
#include <string>
#include <vector>

#include "history/HistoryStore.h"

namespace ZelvoBrisa {

struct HistoryListing {
    std::vector<brisa::history::JobRow> jobs;  // newest first, with their details
    std::string note;                          // one line when there is nothing to read
};

// Every job of the history BRISA_HISTORY (or the default path) names.
HistoryListing readHistory();

// Time (UTC), project, ECU identifiers, outcome, duration.
std::vector<std::string> historyHeaders();
std::vector<std::string> historyCells(const brisa::history::JobRow& job);
// "F18C=SN123 F187=AB12": the identifiers the job read.
using brisa::history::identifiersRead;
// Case-blind: the project path, the serial or an identifier read or written
// (as "F18C=SN123", its text or its hex) holds the filter text.
bool historyMatches(const brisa::history::JobRow& job, const std::string& filter);
// Start fields, datablocks with SHA-256 and CRCs, identifiers, negative answers.
std::string historyDetails(const brisa::history::JobRow& job);
// Header line and one line per job, each ended by '\n'.
std::string historyCsv(const std::vector<brisa::history::JobRow>& jobs);

}  // namespace ZelvoBrisa
