// brisa-station: flashes several ECUs at once, one channel per ECU, from a
// station file (docs/station.schema.json).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Station.h"
#include "flashfiles/SegmentWriter.h"
#include "platform/CommandLine.h"
#include "platform/Interrupts.h"
#include "platform/Version.h"

namespace {

// SIGINT and SIGTERM so far (a lock-free counter, safe in the handler).
std::atomic<int> interrupted{0};

extern "C" void onInterrupt(int) { interrupted.fetch_add(1); }

void usage(std::FILE* f) {
    std::fputs(
        "usage: brisa-station [--json] [--report FILE] [--] STATION.json\n"
        "       brisa-station --check STATION.json | --help | --version\n"
        "\n"
        "Runs every channel of the station file: each flashes its project through its own\n"
        "PassThru device, on its own thread, side by side with the others.\n"
        "\n"
        "  --json          print brisa-flash's JSON events, each with a \"channel\" field,\n"
        "                  then one \"station_end\" object\n"
        "  --report FILE   write the summary (channel, outcome, failing line, bytes,\n"
        "                  duration) to FILE as JSON\n"
        "  --check         check the station file (keys, projects, devices) and exit\n"
        "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
        "\n"
        "On a terminal a table shows every channel live; in a pipe one line per state change.\n"
        "Exit status: 0 every channel flashed, 1 any failed, 2 the station could not start,\n"
        "130 interrupted. Ctrl-C aborts every running job: each runs its fail procedure;\n"
        "a second Ctrl-C skips what is left of them.\n",
        f);
}

int run(int argc, char** argv) {
    brisa::cli::StationOptions options;
    std::string file;
    bool check = false;
    std::vector<brisa::platform::CommandArg> args;
    try {
        args = brisa::platform::parseCommandLine(
            argc, argv,
            {{.name = "--help"}, {.name = "-h"}, {.name = "--version"}, {.name = "--json"},
             {.name = "--report", .takesValue = true}, {.name = "--check"}});
    } catch (const brisa::platform::UsageError& e) {
        std::fprintf(stderr, "brisa-station: %s\n", e.what());
        usage(stderr);
        return brisa::cli::STATION_NOT_STARTED;
    }
    for (const brisa::platform::CommandArg& a : args) {
        if (a.option == "--help" || a.option == "-h") {
            usage(stdout);
            return 0;
        } else if (a.option == "--version") {
            std::printf("brisa-station %s\n", brisa::platform::kVersion);
            return 0;
        } else if (a.option == "--json") {
            options.json = true;
        } else if (a.option == "--report") {
            options.report = a.value;
        } else if (a.option == "--check") {
            check = true;
        } else if (file.empty()) {
            file = a.value;
        } else {
            std::fprintf(stderr, "brisa-station: one station file at a time (%s)\n", a.value.c_str());
            return brisa::cli::STATION_NOT_STARTED;
        }
    }
    if (file.empty()) {
        usage(stderr);
        return brisa::cli::STATION_NOT_STARTED;
    }
    std::string error;
    const std::optional<brisa::cli::StationFile> station = brisa::cli::readStationFile(file, error);
    if (!station) {
        std::fprintf(stderr, "brisa-station: %s: %s\n", file.c_str(), error.c_str());
        return brisa::cli::STATION_NOT_STARTED;
    }
    if (check) {
        std::printf("%s: %zu channels, %zu at once\n", file.c_str(), station->channels.size(), station->parallel);
        return 0;
    }
    options.live = !options.json && isatty(STDOUT_FILENO);

    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The handler stays for any thread that started before; the rest never see the signals.
    brisa::platform::watchInterrupts(interrupted);
    return brisa::cli::runStation(*station, options, stdout, interrupted);
}

}  // namespace

int main(int argc, char** argv) {
    // A peer or reader that went away is an error with its reason, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread: a file size limit then refuses a segment file instead of killing us.
    ZelvoParserLib::ignoreFileSizeLimitSignal();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brisa-station: %s\n", e.what());
        return brisa::cli::STATION_NOT_STARTED;
    }
}
