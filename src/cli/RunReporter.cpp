#include "cli/RunReporter.h"

#include <nlohmann/json.hpp>

#include <cinttypes>

namespace brisa::cli {
namespace {

// "0X20000" as a number, for scripts that compare addresses.
std::uint64_t addressValue(const std::string& text) {
    // A second character of X or x means a two-character prefix to skip, so "0X20000" yields
    // 131072. Text without it is read as hex from the start, and stoull throws if no digit is
    // found.
    const std::size_t digits = text.size() > 1 && (text[1] == 'X' || text[1] == 'x') ? 2 : 0;
    return std::stoull(text.substr(digits), nullptr, 16);
}

constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kReset = "\033[0m";

std::string clock(std::chrono::milliseconds ms) {
    // Parts of a second are cut off: 125900 ms gives 125 s and "2:05". Minutes are not folded into
    // hours, so one hour reads "60:00".
    const auto s = ms.count() / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, static_cast<std::int64_t>(s / 60),
                  static_cast<std::int64_t>(s % 60));
    return buf;
}

std::string kib(std::int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    return buf;
}

}  // namespace

RunReporter::RunReporter(Style style, std::FILE* out, std::FILE* err) : style_(style), out_(out), err_(err) {}

std::string RunReporter::rate(std::int64_t bytes, std::chrono::milliseconds elapsed) {
    const double secs = static_cast<double>(elapsed.count()) / 1000.0;
    char buf[32];
    // 2048 bytes in 500 ms give 4.0 KiB/s. A zero duration gives 0.0 instead of a division by
    // zero.
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", secs > 0 ? static_cast<double>(bytes) / 1024.0 / secs : 0.0);
    return buf;
}

void RunReporter::clearBar() {
    if (!barShown_) return;
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line. Nothing is sent unless a bar is up, which keeps redirected output free of
    // escapes.
    std::fputs("\r\033[K", err_);
    barShown_ = false;
}

void RunReporter::line(std::FILE* f, const std::string& text) {
    // Needed even when f is the output stream, because both streams often share one terminal and
    // the text would otherwise land behind the bar.
    clearBar();
    std::fputs(text.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

// Taken by value so the channel can be added; the key is absent when the channel is empty.
// Flushing after each object lets a reading program follow the run live.
void RunReporter::json(nlohmann::json object) {
    if (!style_.channel.empty()) object["channel"] = style_.channel;
    const std::string text = object.dump();
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void RunReporter::show(const brisa::platform::Message& msg) {
    std::lock_guard lock(mutex_);
    if (style_.json) {
        json(nlohmann::json{{"event", "message"}, {"caption", msg.caption}, {"text", msg.text}});
        return;
    }
    // Not subject to quiet, like notes and the summary.
    line(err_, msg.caption.empty() ? msg.text : msg.caption + ": " + msg.text);
}

void RunReporter::result(const std::string& elapsed, const std::string& text, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    if (style_.json) {
        const char* kind = status == 1 ? "error" : status == 2 ? "success" : "plain";
        json(nlohmann::json{{"event", "result"}, {"time", elapsed}, {"text", text}, {"status", kind}});
        return;
    }
    if (style_.quiet) return;
    // Null when colour is off or the status is neither 1 nor 2; the line then carries no reset
    // code either.
    const char* colour = !style_.colour ? nullptr : status == 1 ? kRed : status == 2 ? kGreen : nullptr;
    line(out_, colour ? "[" + elapsed + "] " + colour + text + kReset : "[" + elapsed + "] " + text);
}

void RunReporter::information(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (style_.json) {
        json(nlohmann::json{{"event", "information"}, {"text", text}});
        return;
    }
    if (!style_.quiet) line(out_, "info: " + text);
}

void RunReporter::segment(const ZelvoParserLib::SegmentRow& row) {
    std::lock_guard lock(mutex_);
    if (style_.json) {
        json(nlohmann::json{{"event", "segment"},
                            {"key", row.FileKey},
                            {"start", addressValue(row.StartAddress)},
                            {"start_text", row.StartAddress},
                            {"length", std::stoll(row.Length)},
                            {"length_text", row.Length},
                            {"type", row.Type},
                            {"segment", row.DataBlockSegment}});
        return;
    }
    if (!style_.quiet)
        line(out_, "segment " + row.DataBlockSegment + ": " + row.Type + " at " + row.StartAddress + ", " + row.Length +
                       " bytes");
}

void RunReporter::totalSize(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    // Has to arrive before the first progress call: with a total of 0 the percentage stays 0 and
    // no text progress is shown.
    total_ = bytes;
    if (style_.json) {
        json(nlohmann::json{{"event", "total"}, {"bytes", bytes}});
        return;
    }
    if (!style_.quiet) line(out_, ZelvoParserLib::totalFlashSizeText(static_cast<std::int32_t>(bytes)));
}

void RunReporter::progress(std::int64_t bytes, std::chrono::milliseconds elapsed) {
    std::lock_guard lock(mutex_);
    // Limited to the total, so 1040 of 1000 bytes counts as 1000 and 100%. Otherwise the bar's
    // remaining width below would turn negative. The JSON event still carries the unlimited byte
    // count.
    const std::int64_t shown = total_ > 0 ? std::min(bytes, total_) : bytes;
    const int percent = total_ > 0 ? static_cast<int>(shown * 100 / total_) : 0;
    if (style_.json) {
        json(nlohmann::json{{"event", "progress"}, {"bytes", bytes}, {"total", total_}, {"percent", percent}});
        return;
    }
    if (style_.quiet || total_ <= 0) return;
    if (!style_.liveBar) {
        // One line per ten percent passed. A jump from 19% to 42% prints only the 40% line, with
        // the actual byte count beside it.
        const int decile = percent / 10;
        if (decile <= lastDecile_) return;
        lastDecile_ = decile;
        line(out_, "progress: " + std::to_string(decile * 10) + "% (" + std::to_string(shown) + " of " +
                       std::to_string(total_) + " bytes)");
        return;
    }
    constexpr int width = 30;
    const int filled = percent * width / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '-');
    std::string eta = "--:--";
    // Assumes the average speed so far: 250 of 1000 bytes after 10 s leaves 10 * 750 / 250 = 30 s,
    // shown as "0:30". Before the first byte there is nothing to divide by, so the dashes stay.
    if (shown > 0 && elapsed.count() > 0) {
        const auto left = std::chrono::milliseconds(elapsed.count() * (total_ - shown) / shown);
        eta = clock(left);
    }
    // Ends without a line break so that the next call can draw over it.
    std::fprintf(err_, "\r\033[K[%s] %s / %s %3d%%  %s  left %s", bar.c_str(), kib(shown).c_str(), kib(total_).c_str(),
                 percent, rate(shown, elapsed).c_str(), eta.c_str());
    std::fflush(err_);
    barShown_ = true;
}

void RunReporter::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (style_.json) {
        json(nlohmann::json{{"event", "note"}, {"text", text}});
        return;
    }
    // Printed even when quiet is set, so the reason a run did not start is not lost.
    line(err_, "brisa-flash: " + text);
}

void RunReporter::warning(const std::string& text) {
    if (style_.json) {
        std::lock_guard lock(mutex_);
        json(nlohmann::json{{"event", "warning"}, {"text", text}});
        return;
    }
    note("warning: " + text);
}

void RunReporter::summary(const RunSummary& s) {
    std::lock_guard lock(mutex_);
    if (style_.json) {
        nlohmann::json end{{"event", "end"},
                           {"outcome", s.outcome},
                           {"bytes", s.bytes},
                           {"total", s.totalBytes},
                           {"duration_ms", s.duration.count()},
                           {"warning", s.warning},
                           {"kib_per_s", s.duration.count() > 0 ? static_cast<double>(s.bytes) / 1024.0 /
                                                                      (static_cast<double>(s.duration.count()) / 1000.0)
                                                                : 0.0}};
        // Only what is known: a script tells "no such failure" from an empty name.
        for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"stage", &s.stage},
                                         {"service", &s.service},
                                         {"nrc", &s.nrc},
                                         {"nrc_text", &s.nrcText},
                                         {"link_error", &s.linkError}})
            if (!value->empty()) end[key] = *value;
        json(std::move(end));
        return;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "Outcome: %s | %" PRId64 " of %" PRId64 " bytes | %.2f s | %s", s.outcome.c_str(),
                  s.bytes, s.totalBytes, static_cast<double>(s.duration.count()) / 1000.0,
                  rate(s.bytes, s.duration).c_str());
    line(out_, buf);
    if (!s.warning.empty()) line(out_, "Warning: " + s.warning);
}

}  // namespace brisa::cli
