// brisa-flash: runs a project's flash job without the window, for
// end-of-line stations and scripts.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Discover.h"
#include "cli/FlashRunner.h"
#include "cli/HistoryCommand.h"
#include "session/FlashSession.h"
#include "flashfiles/SegmentWriter.h"
#include "platform/CommandLine.h"
#include "platform/Interrupts.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"
#include "platform/Version.h"
#include "vehicle/PassThruChannel.h"

namespace {

// SIGINT and SIGTERM so far (a lock-free counter, safe in the handler).
std::atomic<int> interrupted{0};

extern "C" void onInterrupt(int) { interrupted.fetch_add(1); }

void usage(std::FILE* f) {
    std::fputs(
        "usage: brisa-flash [OPTIONS] [--] PROJECT.zProj\n"
        "       brisa-flash [--device NAME] --list-devices\n"
        "       brisa-flash --discover [IFACE] [--discover-at HOST[:PORT]]... [--json]\n"
        "       brisa-flash --history [--last N] [--since DATE] [--ecu TEXT] [--json|--csv] [JOBID]\n"
        "       brisa-flash --trust LIB | --help | --version\n"
        "\n"
        "Flashes the project's selected datablocks through a registered PassThru device\n"
        "(by default the last one named J2534), running the project's programming sequence.\n"
        "A project with a DoIP element flashes over Ethernet (DoIP) instead; --device is\n"
        "not used then.\n"
        "\n"
        "  --device NAME   use the last registered device whose NAME, or descriptor file\n"
        "                  name without .json, is NAME\n"
        "  --log FILE      append the trace (one line per request and response) to FILE\n"
        "  --seedkey LIB   seed-key library for security access (default: the project's);\n"
        "                  naming it trusts it for this run\n"
        "  --serial TEXT   tester serial number written with the customer code\n"
        "  --quiet         print only messages and the summary\n"
        "  --json          print one JSON object per event instead of text\n"
        "  --trust LIB     add LIB with its SHA-256 to the trusted seed-key libraries and exit\n"
        "  --list-devices  list the registered PassThru devices and exit; '*' marks the one\n"
        "                  a job (with the --device given) would use\n"
        "  --discover [IFACE]  list the DoIP entities that answer a vehicle identification\n"
        "                  broadcast (on IFACE when given), or announce themselves on UDP\n"
        "                  13400 meanwhile: address:port, VIN, logical address, EID, GID.\n"
        "                  Exit 0 when any was found, 1 when none was\n"
        "  --discover-at HOST[:PORT]  ask HOST (port 13400 by default) instead of the\n"
        "                  broadcast; may be repeated; implies --discover\n"
        "  --history       list the recorded jobs, newest first (one job whole with JOBID);\n"
        "                  --last N, --since DATE (UTC, 2026-12-20 or 2026-12-20T08:00),\n"
        "                  --ecu TEXT (an identifier read, e.g. a serial or part number,\n"
        "                  as text or hex), --csv. BRISA_HISTORY names the file (off: none)\n"
        "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
        "\n"
        "Exit status: 0 flashed, 1 the job failed, 2 it could not start, 130 interrupted.\n"
        "Ctrl-C (or SIGTERM) aborts a running job: the fail procedure runs and the interface\n"
        "is closed; a second Ctrl-C skips what is left of the fail procedure.\n",
        f);
}

// Needs a terminal on stdout. NO_COLOR counts as soon as it is set, whatever its value, and an
// unset TERM does not rule colour out.
bool colourWanted() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && !(term && std::strcmp(term, "dumb") == 0);
}

// A project's library is loaded later without asking once it is listed.
int trust(const std::string& library) {
    const brisa::platform::LibraryCheck check = brisa::platform::checkLibrary(library);
    std::string reason;
    if (!brisa::platform::addTrustedLibrary(check, reason)) {
        std::fprintf(stderr, "brisa-flash: %s\n", reason.c_str());
        return brisa::cli::EXIT_NOT_STARTED;
    }
    std::printf("trusted %s  %s (in %s)\n", check.sha256.c_str(), check.realPath.c_str(),
                brisa::platform::trustedLibrariesFile().c_str());
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    brisa::cli::RunOptions options;
    brisa::cli::RunReporter::Style style;
    std::vector<brisa::platform::CommandArg> args;
    bool list = false;
    bool history = false;
    bool discover = false;
    brisa::cli::DiscoverRequest discoverRequest;
    brisa::cli::HistoryRequest historyRequest;
    try {
        args = brisa::platform::parseCommandLine(
            argc, argv,
            {{.name = "--help"}, {.name = "-h"}, {.name = "--version"}, {.name = "--list-devices"},
             {.name = "--trust", .takesValue = true}, {.name = "--device", .takesValue = true},
             {.name = "--log", .takesValue = true}, {.name = "--seedkey", .takesValue = true},
             {.name = "--serial", .takesValue = true}, {.name = "--quiet"}, {.name = "--json"}, {.name = "--history"},
             {.name = "--last", .takesValue = true}, {.name = "--since", .takesValue = true},
             {.name = "--ecu", .takesValue = true}, {.name = "--csv"}, {.name = "--discover"},
             {.name = "--discover-at", .takesValue = true}});
    } catch (const brisa::platform::UsageError& e) {
        std::fprintf(stderr, "brisa-flash: %s\n", e.what());
        usage(stderr);
        return brisa::cli::EXIT_NOT_STARTED;
    }
    for (const brisa::platform::CommandArg& a : args) {
        if (a.option == "--help" || a.option == "-h") {
            usage(stdout);
            return 0;
        } else if (a.option == "--version") {
            std::printf("brisa-flash %s\n", brisa::platform::kVersion);
            return 0;
        } else if (a.option == "--list-devices") {
            list = true;  // after the loop: --device may come later
        } else if (a.option == "--device") {
            if (a.value.empty()) {
                std::fprintf(stderr, "brisa-flash: --device needs a device name\n");
                return brisa::cli::EXIT_NOT_STARTED;
            }
            options.device = a.value;
        } else if (a.option == "--trust") {
            return trust(a.value);
        } else if (a.option == "--log") {
            options.logFile = a.value;
        } else if (a.option == "--seedkey") {
            options.seedkey = a.value;
            options.trustSeedkey = true;
        } else if (a.option == "--serial") {
            options.serial = a.value;
        } else if (a.option == "--quiet") {
            style.quiet = true;
        } else if (a.option == "--json") {
            style.json = true;
            historyRequest.format = brisa::cli::HistoryFormat::Json;
        } else if (a.option == "--history") {
            history = true;
        } else if (a.option == "--csv") {
            historyRequest.format = brisa::cli::HistoryFormat::Csv;
        } else if (a.option == "--last") {
            try {
                const int n = std::stoi(a.value);
                if (n < 1) throw std::invalid_argument("below 1");
                historyRequest.query.last = n;
            } catch (const std::exception&) {
                std::fprintf(stderr, "brisa-flash: --last needs a whole number of at least 1 (%s)\n", a.value.c_str());
                return brisa::cli::EXIT_NOT_STARTED;
            }
        } else if (a.option == "--discover") {
            discover = true;
        } else if (a.option == "--discover-at") {
            discover = true;
            discoverRequest.targets.push_back(a.value);
        } else if (a.option == "--since") {
            historyRequest.query.since = a.value;
        } else if (a.option == "--ecu") {
            historyRequest.query.ecu = a.value;
        } else if (options.project.empty()) {
            options.project = a.value;
        } else {
            std::fprintf(stderr, "brisa-flash: one project at a time (%s)\n", a.value.c_str());
            return brisa::cli::EXIT_NOT_STARTED;
        }
    }
    if (list) return brisa::cli::listDevices(stdout, options.device);
    if (discover) {
        // The word after --discover is the interface, not a project.
        discoverRequest.interfaceName = options.project;
        discoverRequest.json = style.json;
        return brisa::cli::discoverEntities(discoverRequest, stdout, stderr);
    }
    if (history) {
        if (!options.project.empty()) historyRequest.jobId = options.project;
        return brisa::cli::printHistory(historyRequest, stdout, stderr);
    }
    if (options.project.empty()) {
        usage(stderr);
        return brisa::cli::EXIT_NOT_STARTED;
    }
    style.colour = !style.json && colourWanted();
    style.liveBar = !style.json && isatty(STDERR_FILENO);

    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The handler stays for any thread that started before; the rest never see the signals.
    brisa::platform::watchInterrupts(interrupted);

    brisa::cli::RunReporter reporter(style);
    brisa::platform::setNotifier(&reporter);
    // This run's own PassThru channel, as a station channel has.
    brisa::vehicle::PassThruChannel channel;
    int rc = brisa::cli::EXIT_NOT_STARTED;
    {
        ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, channel);
        rc = brisa::cli::runFlash(session, options, reporter, interrupted);
    }
    channel.deinit();
    brisa::platform::setNotifier(nullptr);
    return rc;
}

int main(int argc, char** argv) {
    // A peer or reader that went away is an error with its reason, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread: a file size limit then refuses a segment file instead of killing us.
    ZelvoParserLib::ignoreFileSizeLimitSignal();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Exit statuses stay 0/1/2/130: whatever escapes is a job that could not start.
        std::fprintf(stderr, "brisa-flash: %s\n", e.what());
        return brisa::cli::EXIT_NOT_STARTED;
    }
}
