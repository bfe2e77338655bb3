#include "session/StationFile.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "platform/Clock.h"
#include "platform/RegularFile.h"
#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {
namespace fs = std::filesystem;
using nlohmann::json;

// --- the station file ------------------------------------------------------------

namespace {

const std::set<std::string> kStationKeys = {"channels", "parallel", "stop_on_failure", "log_dir"};
const std::set<std::string> kChannelKeys = {"name", "project", "device", "serial", "seedkey"};

struct FileError {
    std::string text;
};

std::string channelLabel(std::size_t index, const json& channel) {
    if (channel.is_object() && channel.contains("name") && channel["name"].is_string())
        return "channel \"" + channel["name"].get<std::string>() + "\"";
    return "channel " + std::to_string(index + 1);
}

std::string requiredText(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) throw FileError{where + ": key \"" + key + "\" is missing"};
    if (!object[key].is_string() || object[key].get<std::string>().empty())
        throw FileError{where + ": key \"" + key + "\" must be a non-empty text"};
    return object[key].get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) return std::nullopt;
    if (!object[key].is_string()) throw FileError{where + ": key \"" + key + "\" must be a text"};
    return object[key].get<std::string>();
}

// Read as a regular file: a FIFO or device must never block the check.
bool projectIsDoip(const fs::path& project) {
    std::string text;
    brisa::platform::FileProblem problem;
    if (!brisa::platform::readRegularFile(project, text, problem)) return false;
    pugi::xml_document doc;
    return doc.load_buffer(text.data(), text.size()) && doc.document_element().child("DoIP");
}

// The project must open as a regular file before anything reads it.
void checkProjectOpens(const StationChannel& c) {
    if (brisa::platform::FileProblem problem; !brisa::platform::openRegularFile(c.project, problem))
        throw FileError{"channel \"" + c.name + "\": key \"project\": cannot open " + c.project.string() + ": " +
                        problem.reason};
}

void refuseUnknownKeys(const json& object, const std::set<std::string>& known, const std::string& where) {
    for (const auto& [key, value] : object.items())
        if (!known.count(key)) throw FileError{where + ": key \"" + key + "\" is not known"};
}

fs::path against(const fs::path& folder, const std::string& text) {
    const fs::path p(text);
    return p.is_absolute() ? p.lexically_normal() : (folder / p).lexically_normal();
}

StationFile parseStation(const fs::path& file) {
    std::string text;
    if (brisa::platform::FileProblem problem; !brisa::platform::readRegularFile(file, text, problem))
        throw FileError{"cannot read " + file.string() + ": " + problem.reason};
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        throw FileError{file.string() + " is not valid JSON: " + e.what()};
    }
    if (!doc.is_object()) throw FileError{"the station file must hold one JSON object"};
    refuseUnknownKeys(doc, kStationKeys, "station");
    const fs::path folder = fs::absolute(file).parent_path();

    StationFile station;
    if (!doc.contains("channels") || !doc["channels"].is_array() || doc["channels"].empty())
        throw FileError{"station: key \"channels\" must list at least one channel"};
    std::set<std::string> names;
    for (std::size_t i = 0; i < doc["channels"].size(); ++i) {
        const json& c = doc["channels"][i];
        const std::string where = channelLabel(i, c);
        if (!c.is_object()) throw FileError{where + ": must be an object"};
        refuseUnknownKeys(c, kChannelKeys, where);
        StationChannel channel;
        channel.name = requiredText(c, "name", where);
        if (!names.insert(channel.name).second) throw FileError{where + ": key \"name\" is used by another channel"};
        channel.project = against(folder, requiredText(c, "project", where));
        checkProjectOpens(channel);
        // A DoIP project's channel needs no PassThru device.
        if (c.contains("device") || !projectIsDoip(channel.project)) channel.device = requiredText(c, "device", where);
        channel.serial = optionalText(c, "serial", where);
        if (auto seedkey = optionalText(c, "seedkey", where))
            channel.seedkey = seedkey->find('/') == std::string::npos ? *seedkey : against(folder, *seedkey).string();
        station.channels.push_back(std::move(channel));
    }
    station.parallel = station.channels.size();
    if (doc.contains("parallel")) {
        const json& p = doc["parallel"];
        if (!p.is_number_integer() || p.get<std::int64_t>() < 1)
            throw FileError{"station: key \"parallel\" must be a whole number of at least 1"};
        station.parallel = std::min<std::size_t>(static_cast<std::size_t>(p.get<std::int64_t>()), station.channels.size());
    }
    if (doc.contains("stop_on_failure")) {
        if (!doc["stop_on_failure"].is_boolean()) throw FileError{"station: key \"stop_on_failure\" must be true or false"};
        station.stopOnFailure = doc["stop_on_failure"].get<bool>();
    }
    if (auto dir = optionalText(doc, "log_dir", "station")) station.logDir = against(folder, *dir);
    return station;
}

// What must hold before anything connects: every project opens, every device is
// registered, and no two channels share one.
void checkChannels(StationFile& station) {
    station.devices = std::make_shared<const std::vector<J2534Device>>(ListDevices());
    const std::vector<J2534Device>& devices = *station.devices;
    std::map<std::string, std::string> usedBy;  // device identity -> channel
    for (const StationChannel& c : station.channels) {
        const std::string where = "channel \"" + c.name + "\"";
        checkProjectOpens(c);
        if (projectIsDoip(c.project)) continue;
        const std::optional<std::size_t> chosen = ChooseDevice(devices, c.device);
        if (!chosen)
            throw FileError{where + ": key \"device\": no registered PassThru device has the NAME or descriptor file name \"" +
                            c.device + "\" (see brisa-flash --list-devices)"};
        // One adapter is one library opened with one device name, whichever descriptor names it.
        const J2534Device& d = devices[*chosen];
        const std::string identity = d.FunctionLibrary + "\n" + d.DeviceName.value_or("");
        if (auto [it, fresh] = usedBy.emplace(identity, c.name); !fresh)
            throw FileError{where + ": key \"device\": \"" + c.device + "\" is the device of channel \"" + it->second +
                            "\" too; each channel needs its own"};
    }
}

}  // namespace

std::optional<StationFile> readStationFile(const fs::path& file, std::string& error) {
    try {
        StationFile station = parseStation(file);
        checkChannels(station);
        return station;
    } catch (const FileError& e) {
        error = e.text;
    } catch (const std::exception& e) {
        error = std::string("cannot read the station file: ") + e.what();
    }
    return std::nullopt;
}

const char* stateName(ChannelState state) {
    switch (state) {
    case ChannelState::Waiting: return "waiting";
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Preparing: return "preparing";
    case ChannelState::Flashing: return "flashing";
    case ChannelState::Failed: return "failed";
    case ChannelState::Flashed: return "flashed";
    }
    return "?";
}

std::string stationLogName(const std::string& channel) {
    const brisa::platform::LocalTime t = brisa::platform::localNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string safe;
    for (char ch : channel) safe += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') ? ch : '_';
    return safe + "_" + stamp + ".log";
}

}  // namespace ZelvoBrisa
