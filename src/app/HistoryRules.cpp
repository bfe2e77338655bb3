#include "app/HistoryRules.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "session/CsvField.h"

namespace ZelvoBrisa {

using brisa::history::HistoryStore;
using brisa::history::JobRow;
using brisa::history::didText;
using brisa::history::identifierHex;

using ZelvoBrisa::csvField;

namespace {

std::string lower(std::string s) {
    // tolower is undefined for most negative values, so each char goes through unsigned char
    // first.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Keeps one decimal: 1500 ms gives "1.5 s".
std::string seconds(std::int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

}  // namespace

HistoryListing readHistory() {
    HistoryListing listing;
    const std::optional<std::filesystem::path> path = HistoryStore::defaultPath();
    if (!path) {
        listing.note = "The flash history is off (BRISA_HISTORY=off).";
        return listing;
    }
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) {
        listing.note = "No flash history yet (" + path->string() + ").";
        return listing;
    }
    // Read-only: showing the history never changes its file.
    HistoryStore store;
    if (!store.openForReading(*path)) {
        listing.note = store.warning();
        return listing;
    }
    brisa::history::Query query;
    query.details = true;
    listing.jobs = store.list(query);
    if (store.readFailed()) {
        listing.note = store.warning();
        return listing;
    }
    if (listing.jobs.empty()) listing.note = "No job recorded yet (" + path->string() + ").";
    return listing;
}

// The order is shared with historyCells, and HistoryDialog addresses columns 1, 2 and 3 by number.
std::vector<std::string> historyHeaders() { return {"Time (UTC)", "Project", "ECU identifiers", "Outcome", "Duration"}; }

std::vector<std::string> historyCells(const JobRow& job) {
    // "2026-12-20T12:00:00.123Z" as "2026-12-20 12:00:00".
    std::string time = job.start.startedUtc.substr(0, 19);
    // A start time shorter than 11 characters has no position 10 and stays as it is.
    if (time.size() > 10 && time[10] == 'T') time[10] = ' ';
    // A running job has no final duration yet, so its cell stays empty.
    return {time, std::filesystem::path(job.start.projectPath).filename().string(), identifiersRead(job), job.state,
            job.state == "running" ? std::string() : seconds(job.end.durationMs)};
}

bool historyMatches(const JobRow& job, const std::string& filter) {
    const std::string wanted = lower(filter);
    if (wanted.empty()) return true;
    auto holds = [&](const std::string& text) { return lower(text).find(wanted) != std::string::npos; };
    if (holds(job.start.projectPath) || holds(job.start.serial)) return true;
    return std::any_of(job.identifiers.begin(), job.identifiers.end(), [&](const auto& id) {
        const std::string text = HistoryStore::identifierText(id.bytes);
        return holds(didText(id.did) + "=" + text) || holds(identifierHex(id.bytes));
    });
}

std::string historyDetails(const JobRow& job) {
    const auto& s = job.start;
    std::string t;
    auto field = [&t](const char* name, const std::string& value) {
        if (!value.empty()) t += std::string(name) + ": " + value + "\n";
    };
    field("Job", s.id);
    field("Started (UTC)", s.startedUtc);
    field("Ended (UTC)", job.end.endedUtc);
    field("Outcome", job.state);
    field("Failing line", job.end.failingLine);
    field("Failed at", brisa::history::failureSummary(job.end));
    field("Bytes", std::to_string(job.end.bytes));
    field("Duration", seconds(job.end.durationMs));
    field("Program", s.program + " " + s.version);
    field("Host", s.host);
    field("User", s.user);
    field("Serial", s.serial);
    field("Channel", s.channel);
    field("Project", s.projectPath);
    field("Project SHA-256", s.projectSha256);
    field("Template", s.templateOem.empty() && s.templateName.empty() ? std::string() : s.templateOem + " / " + s.templateName);
    field("Device", s.deviceName + (s.deviceVendor.empty() ? "" : " (" + s.deviceVendor + ")"));
    field("Device library", s.deviceLibrary);
    field("Bit rate", s.bitRate);
    if (!s.physicalId.empty() || !s.responseId.empty() || !s.functionalId.empty())
        field("CAN identifiers", "physical " + s.physicalId + ", response " + s.responseId + ", functional " + s.functionalId);
    field("Trace log", job.end.traceLog);

    t += "\nDatablocks:\n";
    if (job.datablocks.empty()) t += "  none\n";
    for (const auto& b : job.datablocks) {
        char line[160];
        std::snprintf(line, sizeof line, "  %s  start 0x%X  length %u  CRC-16 %04X  CRC-32 %08X\n", b.type.c_str(),
                      static_cast<unsigned>(b.startAddress), static_cast<unsigned>(b.length), b.crc16,
                      static_cast<unsigned>(b.crc32));
        t += line;
        t += "    " + b.path + "\n    SHA-256 " + b.sha256 + "\n";
    }
    t += "\nIdentifiers:\n";
    if (job.identifiers.empty()) t += "  none\n";
    for (const auto& id : job.identifiers)
        t += std::string(id.write ? "  written " : "  read    ") + didText(id.did) + " = " +
             HistoryStore::identifierText(id.bytes) + "  (" + identifierHex(id.bytes) + ")\n";
    t += "\nNegative answers:\n";
    if (job.negatives.empty()) t += "  none\n";
    for (const auto& n : job.negatives) {
        char line[64];
        std::snprintf(line, sizeof line, "  service %02X  NRC %02X\n", n.service, n.nrc);
        t += line;
    }
    return t;
}

std::string historyCsv(const std::vector<JobRow>& jobs) {
    // As brisa-flash --history --csv writes it: new columns only ever at the end.
    std::string out =
        "id,started,state,program,channel,serial,project,device,bytes,duration_ms,failing_line,identifiers,"
        "failing_stage,failing_service,failing_nrc,failing_nrc_text,link_error\n";
    for (const JobRow& r : jobs) {
        out += r.start.id + "," + r.start.startedUtc + "," + r.state + "," + csvField(r.start.program) + "," +
               csvField(r.start.channel) + "," + csvField(r.start.serial) + "," + csvField(r.start.projectPath) + "," +
               csvField(r.start.deviceName) + "," + std::to_string(r.end.bytes) + "," +
               std::to_string(r.end.durationMs) + "," + csvField(r.end.failingLine) + "," +
               csvField(identifiersRead(r)) + "," + csvField(r.end.failingStage) + "," +
               brisa::history::byteText(r.end.failingService) + "," + brisa::history::byteText(r.end.nrc) + "," +
               csvField(r.end.nrcText) + "," + csvField(r.end.linkError) + "\n";
    }
    return out;
}

}  // namespace ZelvoBrisa
