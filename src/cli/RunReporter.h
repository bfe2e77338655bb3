#pragma once
// What brisa-flash prints: result and information lines, message boxes,
// progress, and the closing summary, as text for people or as one JSON
// object per line for scripts. brisa-station gives each channel a reporter
// of its own (a subclass, or JSON objects tagged with the channel).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "flashfiles/HexFile_FO.h"
#include "platform/Notifier.h"

namespace brisa::cli {

struct RunSummary {
    std::string outcome;  // "success", "failed", "interrupted", "not started"
    std::int64_t bytes = 0;
    std::int64_t totalBytes = 0;
    std::chrono::milliseconds duration{0};
    std::string warning;  // what went wrong beside the job (a trace log that lost lines)
    // Where a failed job failed, each empty when not known: the stage, the
    // service and NRC as two hex digits ("27", "35"), the NRC's name, the link's words.
    std::string stage, service, nrc, nrcText, linkError;
};

class RunReporter : public brisa::platform::Notifier {
public:
    struct Style {
        bool json = false;
        bool quiet = false;     // results, information and progress left out
        bool colour = false;    // red/green result lines
        bool liveBar = false;   // a redrawn progress bar (terminal) instead of 10% lines
        std::string channel = {};  // station channel: every JSON object gets "channel"
    };

    explicit RunReporter(Style style, std::FILE* out = stdout, std::FILE* err = stderr);

    // Message boxes of the flash chain.
    void show(const brisa::platform::Message& msg) override;

    virtual void result(const std::string& elapsed, const std::string& text, std::uint8_t status);
    virtual void information(const std::string& text);
    virtual void segment(const ZelvoParserLib::SegmentRow& row);
    virtual void totalSize(std::int64_t bytes);
    // Current byte count; the caller calls it at most ten times a second.
    virtual void progress(std::int64_t bytes, std::chrono::milliseconds elapsed);
    // A line of the runner itself (why it could not start, abort requested).
    virtual void note(const std::string& text);
    // Something of the project the job passes over (a skipped service, a
    // misspelt element): "warning: " + text, in JSON an event "warning".
    virtual void warning(const std::string& text);
    virtual void summary(const RunSummary& s);
    // The run moves on: "connecting", "preparing", "flashing". Only a
    // station shows it; brisa-flash's lines already say as much.
    virtual void stage(const char* name) { (void)name; }

    // "12.3 KiB/s" style helpers, shared by bar and summary.
    static std::string rate(std::int64_t bytes, std::chrono::milliseconds elapsed);

private:
    void clearBar();  // caller holds mutex_
    void line(std::FILE* f, const std::string& text);
    void json(nlohmann::json object);

    Style style_;
    std::FILE* out_;
    std::FILE* err_;
    std::mutex mutex_;
    std::int64_t total_ = 0;
    int lastDecile_ = -1;
    bool barShown_ = false;
};

}  // namespace brisa::cli
