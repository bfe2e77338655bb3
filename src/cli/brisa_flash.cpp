// brisa-flash: runs a project's flash job without the window, for
// end-of-line stations and scripts.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/FlashRunner.h"
#include "engine/UDSNavigator.h"
#include "platform/Notifier.h"

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted = true; }

void usage(std::FILE* f) {
    std::fputs(
        "usage: brisa-flash PROJECT.zProj [--log FILE] [--seedkey LIB] [--serial TEXT] [--quiet] [--json]\n"
        "       brisa-flash --list-devices | --help | --version\n"
        "\n"
        "Flashes the project's selected datablocks through the registered PassThru device\n"
        "named J2534, running the project's programming sequence.\n"
        "\n"
        "  --log FILE      append the trace (one line per request and response) to FILE\n"
        "  --seedkey LIB   seed-key library for security access (default: the project's)\n"
        "  --serial TEXT   tester serial number written with the customer code\n"
        "  --quiet         print only messages and the summary\n"
        "  --json          print one JSON object per event instead of text\n"
        "  --list-devices  list the registered PassThru devices, '*' marks the one used\n"
        "\n"
        "Exit status: 0 flashed, 1 the job failed, 2 it could not start, 130 interrupted.\n"
        "Ctrl-C aborts a running job: the fail procedure runs and the interface is closed.\n",
        f);
}

bool colourWanted() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace

int main(int argc, char** argv) {
    brisa::cli::RunOptions options;
    brisa::cli::RunReporter::Style style;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "brisa-flash: %s needs a value\n", name);
                std::exit(brisa::cli::EXIT_NOT_STARTED);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::puts("brisa-flash 1.2");
            return 0;
        } else if (a == "--list-devices") {
            return brisa::cli::listDevices(stdout);
        } else if (a == "--log") {
            options.logFile = value("--log");
        } else if (a == "--seedkey") {
            options.seedkey = value("--seedkey");
        } else if (a == "--serial") {
            options.serial = value("--serial");
        } else if (a == "--quiet") {
            style.quiet = true;
        } else if (a == "--json") {
            style.json = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "brisa-flash: unknown option %s\n", a.c_str());
            usage(stderr);
            return brisa::cli::EXIT_NOT_STARTED;
        } else if (options.project.empty()) {
            options.project = a;
        } else {
            std::fprintf(stderr, "brisa-flash: one project at a time (%s)\n", a.c_str());
            return brisa::cli::EXIT_NOT_STARTED;
        }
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

    brisa::cli::RunReporter reporter(style);
    brisa::platform::setNotifier(&reporter);
    UDSClientAccess::UDSNavigator engine;
    const int rc = brisa::cli::runFlash(engine, options, reporter, interrupted);
    brisa::platform::setNotifier(nullptr);
    return rc;
}
