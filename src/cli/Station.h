#pragma once
// brisa-station: a station run (session/StationRun.h) rendered on a terminal,
// as one line per state change, a live table or JSON, with the summary table
// and the report at its end.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "session/StationFile.h"

namespace brisa::cli {

using ZelvoBrisa::ChannelResult;
using ZelvoBrisa::ChannelState;
using ZelvoBrisa::readStationFile;
using ZelvoBrisa::StationChannel;
using ZelvoBrisa::StationFile;
using ZelvoBrisa::stateName;
using ZelvoBrisa::stationLogName;

struct StationOptions {
    bool json = false;
    bool live = false;  // a redrawn table (terminal) instead of one line per state change
    std::optional<std::filesystem::path> report;
};

enum StationExit : int { STATION_FLASHED = 0, STATION_FAILED = 1, STATION_NOT_STARTED = 2, STATION_INTERRUPTED = 130 };

// Runs every channel; interrupt counts Ctrl-C: the first aborts the running
// ones (each with its fail procedure) and starts no more, a second skips
// what is left of the fail procedures. The summary goes to out; results are
// returned in station-file order.
int runStation(const StationFile& station, const StationOptions& options, std::FILE* out,
               const std::atomic<int>& interrupt, std::vector<ChannelResult>* results = nullptr);

}  // namespace brisa::cli
