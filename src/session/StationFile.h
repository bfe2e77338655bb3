#pragma once
// A station: several flash jobs at once in one process, one channel per ECU,
// each on its own thread, device, flash session and working folder.
//
// A station file (JSON, docs/station.schema.json) lists the channels and the
// station options. It is read and checked as a whole before anything
// connects: an unknown key, a missing project, an unknown device or two
// channels on one device refuse the station, naming the key and the channel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct J2534Device;

namespace ZelvoBrisa {

struct StationChannel {
    std::string name;
    std::filesystem::path project;  // resolved against the station file's folder
    std::string device;             // descriptor NAME or file stem, as brisa-flash --device; empty for a DoIP project
    std::optional<std::string> serial;
    std::optional<std::string> seedkey;  // resolved like project when it names a folder
};

struct StationFile {
    std::vector<StationChannel> channels;
    std::size_t parallel = 0;  // channels running at once; all of them by default
    bool stopOnFailure = false;
    std::optional<std::filesystem::path> logDir;  // one trace log per channel and run
    // The registered devices as the check listed them; every channel chooses
    // from this one list (listing once per channel costs minutes at 1,000).
    std::shared_ptr<const std::vector<J2534Device>> devices;
};

// The station file, checked; nullopt with `error` ("channel \"A\": key
// \"projet\" is not known", ...) when it must not run.
std::optional<StationFile> readStationFile(const std::filesystem::path& file, std::string& error);

enum class ChannelState { Waiting, Connecting, Preparing, Flashing, Failed, Flashed };
const char* stateName(ChannelState state);

struct ChannelResult {
    std::string name;
    ChannelState state = ChannelState::Waiting;
    std::string outcome;      // "success", "failed", "interrupted", "not started", "not run"
    std::string failingLine;  // the last red result line, or why it did not start
    std::int64_t bytes = 0;
    std::int64_t totalBytes = 0;
    std::chrono::milliseconds duration{0};
    int exitCode = 0;
};

// One channel's trace log name: the channel (unsafe characters as '_') and the
// local start time, CHANNEL_yyyyMMdd-HHmmss.log.
std::string stationLogName(const std::string& channel);

}  // namespace ZelvoBrisa
