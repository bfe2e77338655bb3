#include "cli/Station.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli/FlashRunner.h"
#include "cli/RunReporter.h"
#include "platform/Clock.h"
#include "platform/Notifier.h"
#include "platform/RegularFile.h"
#include "session/FlashSession.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace brisa::cli {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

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

// --- running --------------------------------------------------------------------------

namespace {

// What the display needs of one channel; written by the channel's threads.
struct ChannelView {
    mutable std::mutex mutex;
    ChannelResult result;
    std::string step;  // the last result line or note
    std::chrono::steady_clock::time_point started{};
    std::chrono::milliseconds flashing{0};
    bool running = false;
};

// The station's screen: a live table on a terminal, else one line per state change.
class StationDisplay {
public:
    StationDisplay(std::vector<ChannelView>& views, const StationOptions& options, std::FILE* out)
        : views_(views), options_(options), out_(out) {}

    void stateChanged(const ChannelView& view) {
        if (options_.json || options_.live) return;
        std::lock_guard lock(mutex_);
        std::string line;
        {
            std::lock_guard v(view.mutex);
            line = "[" + view.result.name + "] " + stateName(view.result.state);
            if (!view.step.empty()) line += ": " + view.step;
        }
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }

    void redraw() {
        if (!options_.live || options_.json) return;
        std::lock_guard lock(mutex_);
        if (drawn_ > 0) std::fprintf(out_, "\033[%zuA", drawn_);
        std::fprintf(out_, "\033[K%-14s %-10s %5s %11s %8s  %s\n", "CHANNEL", "STATE", "%", "KiB/s", "ELAPSED", "STEP");
        for (const ChannelView& v : views_) {
            std::lock_guard g(v.mutex);
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = v.running ? std::chrono::duration_cast<std::chrono::milliseconds>(now - v.started)
                                           : v.result.duration;
            const int percent = v.result.totalBytes > 0
                                    ? static_cast<int>(std::min(v.result.bytes, v.result.totalBytes) * 100 / v.result.totalBytes)
                                    : 0;
            std::string step = v.step.substr(0, 60);
            std::fprintf(out_, "\033[K%-14s %-10s %4d%% %11s %5" PRId64 ".%01" PRId64 "s  %s\n", v.result.name.c_str(),
                         stateName(v.result.state), percent, RunReporter::rate(v.result.bytes, elapsed).c_str(),
                         static_cast<std::int64_t>(elapsed.count() / 1000),
                         static_cast<std::int64_t>(elapsed.count() % 1000 / 100), step.c_str());
        }
        drawn_ = views_.size() + 1;
        std::fflush(out_);
    }

private:
    std::vector<ChannelView>& views_;
    const StationOptions& options_;
    std::FILE* out_;
    std::mutex mutex_;
    std::size_t drawn_ = 0;
};

// One channel's reporter: keeps its state for the table and, with --json,
// also prints brisa-flash's events tagged with the channel.
class ChannelReporter final : public RunReporter {
public:
    ChannelReporter(ChannelView& view, StationDisplay& display, const StationOptions& options, std::FILE* out)
        : RunReporter({.json = true, .channel = view.result.name}, out, out),
          view_(view),
          display_(display),
          json_(options.json) {}

    void show(const brisa::platform::Message& msg) override {
        setStep(msg.caption.empty() ? msg.text : msg.caption + ": " + msg.text);
        if (json_) RunReporter::show(msg);
    }
    void result(const std::string& elapsed, const std::string& text, std::uint8_t status) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.step = text;
            // After an abort, the abort stays the reason.
            if (status == 1 && view_.result.failingLine != UDSClientAccess::kAbortedLine)
                view_.result.failingLine = text;
        }
        if (json_) RunReporter::result(elapsed, text, status);
    }
    void information(const std::string& text) override {
        if (json_) RunReporter::information(text);
    }
    void segment(const ZelvoParserLib::SegmentRow& row) override {
        if (json_) RunReporter::segment(row);
    }
    void totalSize(std::int64_t bytes) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.result.totalBytes = bytes;
        }
        if (json_) RunReporter::totalSize(bytes);
    }
    void progress(std::int64_t bytes, std::chrono::milliseconds elapsed) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.result.bytes = bytes;
        }
        if (json_) RunReporter::progress(bytes, elapsed);
    }
    void note(const std::string& text) override {
        setStep(text);
        if (json_) RunReporter::note(text);
    }
    void stage(const char* name) override {
        const std::string s = name;
        ChannelState state = s == "connecting" ? ChannelState::Connecting
                             : s == "preparing" ? ChannelState::Preparing
                                                : ChannelState::Flashing;
        {
            std::lock_guard lock(view_.mutex);
            view_.result.state = state;
        }
        display_.stateChanged(view_);
    }
    void summary(const RunSummary& s) override {
        {
            std::lock_guard lock(view_.mutex);
            view_.result.outcome = s.outcome;
            view_.result.bytes = s.bytes;
            if (s.totalBytes > 0) view_.result.totalBytes = s.totalBytes;
            view_.result.state = s.outcome == "success" ? ChannelState::Flashed : ChannelState::Failed;
            // Why it did not start is its failing line.
            if (view_.result.failingLine.empty() && s.outcome != "success") view_.result.failingLine = view_.step;
        }
        if (json_) RunReporter::summary(s);
    }

private:
    void setStep(const std::string& text) {
        std::lock_guard lock(view_.mutex);
        view_.step = text;
    }

    ChannelView& view_;
    StationDisplay& display_;
    bool json_;
};

}  // namespace

std::string stationLogName(const std::string& channel) {
    const brisa::platform::LocalTime t = brisa::platform::localNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string safe;
    for (char ch : channel) safe += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') ? ch : '_';
    return safe + "_" + stamp + ".log";
}

namespace {

json resultJson(const ChannelResult& r) {
    return {{"channel", r.name},
            {"outcome", r.outcome},
            {"failing_line", r.failingLine},
            {"bytes", r.bytes},
            {"total", r.totalBytes},
            {"duration_ms", r.duration.count()},
            {"exit", r.exitCode}};
}

}  // namespace

int runStation(const StationFile& station, const StationOptions& options, std::FILE* out,
               const std::atomic<int>& interrupt, std::vector<ChannelResult>* results) {
    std::vector<ChannelView> views(station.channels.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        views[i].result.name = station.channels[i].name;
        views[i].result.outcome = "not run";
    }
    StationDisplay display(views, options, out);
    if (station.logDir) {
        std::error_code ec;
        fs::create_directories(*station.logDir, ec);
    }

    // One abort count per channel: a failure with stop_on_failure, or Ctrl-C,
    // raises them all to at least its level (a second Ctrl-C: two).
    std::vector<std::unique_ptr<std::atomic<int>>> aborts;
    for (std::size_t i = 0; i < views.size(); ++i) aborts.push_back(std::make_unique<std::atomic<int>>(0));
    std::atomic<bool> stopping{false};
    auto stopAll = [&](int level) {
        stopping = true;
        for (auto& a : aborts) {
            int now = a->load();
            while (now < level && !a->compare_exchange_weak(now, level)) {
            }
        }
    };

    // Listed once for the station, not once (or thrice) per channel.
    const std::shared_ptr<const std::vector<J2534Device>> devices =
        station.devices ? station.devices : std::make_shared<const std::vector<J2534Device>>(ListDevices());

    std::atomic<std::size_t> next{0};
    // Workers still taking channels. A channel taken but not yet marked running
    // must not read as "all done", or no interrupt would reach its job.
    std::atomic<std::size_t> workersLeft{station.parallel};
    auto worker = [&] {
        struct Leave {
            std::atomic<std::size_t>& left;
            ~Leave() { left.fetch_sub(1); }
        } leave{workersLeft};
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= views.size() || stopping || interrupt.load() > 0) return;
            const StationChannel& channel = station.channels[i];
            ChannelView& view = views[i];
            {
                std::lock_guard lock(view.mutex);
                view.running = true;
                view.started = std::chrono::steady_clock::now();
            }
            ChannelReporter reporter(view, display, options, out);
            // The job's boxes (and this thread's) belong to this channel.
            brisa::platform::setThreadNotifier(&reporter);
            RunOptions run;
            run.project = channel.project.string();
            if (!channel.device.empty()) run.device = channel.device;
            run.serial = channel.serial;
            run.seedkey = channel.seedkey;
            run.program = "brisa-station";
            run.channel = channel.name;
            if (station.logDir) run.logFile = (*station.logDir / stationLogName(channel.name)).string();
            brisa::vehicle::PassThruChannel link;
            link.useDevices(devices);
            int code = EXIT_NOT_STARTED;
            {
                ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, link);
                code = runFlash(session, run, reporter, *aborts[i]);
            }
            link.deinit();
            brisa::platform::setThreadNotifier(nullptr);
            {
                std::lock_guard lock(view.mutex);
                view.running = false;
                view.result.exitCode = code;
                view.result.duration =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - view.started);
            }
            display.stateChanged(view);
            if (code != EXIT_FLASHED && station.stopOnFailure && interrupt.load() == 0) stopAll(1);
        }
    };

    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < station.parallel; ++i) threads.emplace_back(worker);
    int interruptsSeen = 0;
    for (;;) {
        const bool done = workersLeft.load() == 0;
        if (const int asked = interrupt.load(); asked > interruptsSeen) {
            interruptsSeen = asked;
            stopAll(asked);
        }
        display.redraw();
        if (done) break;
        std::this_thread::sleep_for(100ms);
    }
    for (std::thread& t : threads) t.join();
    display.redraw();

    // The summary table, then the report.
    std::vector<ChannelResult> all;
    for (const ChannelView& v : views) {
        std::lock_guard lock(v.mutex);
        all.push_back(v.result);
    }
    const bool anyFailed = std::any_of(all.begin(), all.end(), [](const ChannelResult& r) { return r.outcome != "success"; });
    const int status = interrupt.load() > 0 ? STATION_INTERRUPTED : anyFailed ? STATION_FAILED : STATION_FLASHED;
    if (options.json) {
        json list = json::array();
        for (const ChannelResult& r : all) list.push_back(resultJson(r));
        std::fprintf(out, "%s\n", json{{"event", "station_end"}, {"exit", status}, {"channels", list}}.dump().c_str());
    } else {
        std::fprintf(out, "%-14s %-12s %10s %9s  %s\n", "CHANNEL", "OUTCOME", "BYTES", "DURATION", "FAILING LINE");
        for (const ChannelResult& r : all)
            std::fprintf(out, "%-14s %-12s %10" PRId64 " %8.2fs  %s\n", r.name.c_str(), r.outcome.c_str(), r.bytes,
                         static_cast<double>(r.duration.count()) / 1000.0, r.failingLine.c_str());
    }
    std::fflush(out);
    if (options.report) {
        json list = json::array();
        for (const ChannelResult& r : all) list.push_back(resultJson(r));
        std::ofstream report(*options.report);
        report << json{{"exit", status}, {"channels", list}}.dump(2) << '\n';
        if (!report.flush()) std::fprintf(stderr, "brisa-station: cannot write the report %s\n", options.report->c_str());
    }
    if (results) *results = std::move(all);
    return status;
}

}  // namespace brisa::cli
