#pragma once
// The flash chain without a window: what the Flash command does after its
// save, on the project as stored.
#include <atomic>
#include <optional>
#include <string>

#include "cli/RunReporter.h"

namespace ZelvoBrisa {
class FlashSession;
}

namespace brisa::cli {

enum ExitCode : int {
    EXIT_FLASHED = 0,
    EXIT_FAILED = 1,       // the job ended with "Fail"
    EXIT_NOT_STARTED = 2,  // bad project, identifier, device or flash file
    EXIT_INTERRUPTED = 130,
};

struct RunOptions {
    std::string project;
    std::optional<std::string> logFile;  // trace lines appended here
    std::optional<std::string> seedkey;  // default: the project's sec_dll_path
    // The operator named seedkey (brisa-flash --seedkey): trusted for this run. A
    // station file's seedkey travels with its projects and must be trusted already.
    bool trustSeedkey = false;
    std::optional<std::string> serial;   // tester serial number
    std::optional<std::string> device;   // NAME or descriptor file stem; default: the "J2534" device
    std::string program = "brisa-flash";  // as the flash history records it
    std::string channel;                  // station channel name, if any
};

// Runs one job in session (a strict-reconnect session) and returns the exit code. interrupt counts
// the operator's aborts and is polled: at the first the job is aborted like
// the Abort button does, and the call returns after the fail procedure and
// the closing of the interface; a second skips what is left of the fail
// procedure. Before the job starts, any abort cancels it.
int runFlash(ZelvoBrisa::FlashSession& session, const RunOptions& options, RunReporter& reporter,
             const std::atomic<int>& interrupt);

// The devices in registry order with what --device accepts (NAME and
// descriptor file stem), the one a job with device would use marked with "*".
int listDevices(std::FILE* out, const std::optional<std::string>& device = std::nullopt);

}  // namespace brisa::cli
