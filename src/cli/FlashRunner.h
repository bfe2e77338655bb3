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

// The flow's events in brisa-flash's words (a station channel's, through its reporter).
class ReporterEvents final : public ZelvoBrisa::FlowEvents {
public:
    explicit ReporterEvents(RunReporter& reporter) : reporter_(reporter) {}

    void stage(ZelvoBrisa::FlowStage stage) override { reporter_.stage(ZelvoBrisa::flowStageName(stage)); }
    void note(const std::string& text) override { reporter_.note(text); }
    void warning(const std::string& text) override { reporter_.warning(text); }
    void information(const std::string& text) override { reporter_.information(text); }
    void segment(const ZelvoParserLib::SegmentRow& row) override { reporter_.segment(row); }
    void totalSize(std::int64_t bytes) override { reporter_.totalSize(bytes); }
    void result(const std::string& elapsed, const std::string& text, std::uint8_t status) override {
        reporter_.result(elapsed, text, status);
    }
    void progress(std::int64_t bytes, std::chrono::milliseconds elapsed) override { reporter_.progress(bytes, elapsed); }
    void finished(const UDSClientAccess::JobOutcome& outcome, const ZelvoBrisa::FlowSummary& summary) override;

private:
    RunReporter& reporter_;
};

// The exit status of a run that ended so.
int exitCode(ZelvoBrisa::FlowEnd end);

// Runs one job in session (a strict-reconnect session) through FlashFlow and
// returns the exit code; interrupt as FlashFlow::run takes it.
int runFlash(ZelvoBrisa::FlashSession& session, const RunOptions& options, RunReporter& reporter,
             const std::atomic<int>& interrupt);

// The devices in registry order with what --device accepts (NAME and
// descriptor file stem), the one a job with device would use marked with "*".
int listDevices(std::FILE* out, const std::optional<std::string>& device = std::nullopt);

}  // namespace brisa::cli
