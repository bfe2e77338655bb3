#pragma once
// brisa-flash: the session's flow (session/FlashFlow.h) rendered by a
// RunReporter, and the device list.
#include <atomic>
#include <optional>
#include <string>

#include "cli/RunReporter.h"
#include "session/FlashFlow.h"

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

// What one run takes (the flow's options).
using RunOptions = ZelvoBrisa::FlowOptions;

// The flow's end as brisa-flash's summary, with where a failed job failed.
RunSummary runSummary(const ZelvoBrisa::FlowSummary& summary, const UDSClientAccess::JobOutcome& outcome);

// Runs one job in session (a strict-reconnect session) through FlashFlow and
// returns the exit code; interrupt as FlashFlow::run takes it.
int runFlash(ZelvoBrisa::FlashSession& session, const RunOptions& options, RunReporter& reporter,
             const std::atomic<int>& interrupt);

// The devices in registry order with what --device accepts (NAME and
// descriptor file stem), the one a job with device would use marked with "*".
int listDevices(std::FILE* out, const std::optional<std::string>& device = std::nullopt);

}  // namespace brisa::cli
