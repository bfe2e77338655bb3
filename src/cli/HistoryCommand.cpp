#include "cli/HistoryCommand.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <filesystem>

namespace brisa::cli {
namespace {

using brisa::history::JobRow;
using nlohmann::json;

using brisa::history::didText;
using brisa::history::identifiersRead;

json rowJson(const JobRow& r, bool details) {
    json j = {{"id", r.start.id},
              {"started", r.start.startedUtc},
              {"ended", r.end.endedUtc},
              {"state", r.state},
              {"host", r.start.host},
              {"user", r.start.user},
              {"program", r.start.program},
              {"version", r.start.version},
              {"serial", r.start.serial},
              {"channel", r.start.channel},
              {"project", r.start.projectPath},
              {"project_sha256", r.start.projectSha256},
              {"template", {{"oem", r.start.templateOem}, {"name", r.start.templateName}}},
              {"device", {{"name", r.start.deviceName}, {"vendor", r.start.deviceVendor}, {"library", r.start.deviceLibrary}}},
              {"bit_rate", r.start.bitRate},
              {"can_ids",
               {{"physical", r.start.physicalId}, {"response", r.start.responseId}, {"functional", r.start.functionalId}}},
              {"failing_line", r.end.failingLine},
              {"failure",
               {{"stage", r.end.failingStage},
                {"service", r.end.failingService ? json(brisa::history::byteText(r.end.failingService)) : json()},
                {"nrc", r.end.nrc ? json(brisa::history::byteText(r.end.nrc)) : json()},
                {"nrc_text", r.end.nrcText},
                {"link_error", r.end.linkError}}},
              {"bytes", r.end.bytes},
              {"duration_ms", r.end.durationMs},
              {"trace_log", r.end.traceLog}};
    json ids = json::array();
    for (const auto& id : r.identifiers)
        ids.push_back({{"kind", id.write ? "write" : "read"},
                       {"did", didText(id.did)},
                       {"hex", brisa::history::identifierHex(id.bytes)},
                       {"text", brisa::history::HistoryStore::identifierText(id.bytes)}});
    j["identifiers"] = ids;
    if (details) {
        json blocks = json::array();
        for (const auto& b : r.datablocks) {
            char crc16[8], crc32[12], start[12];
            std::snprintf(crc16, sizeof crc16, "%04X", b.crc16);
            std::snprintf(crc32, sizeof crc32, "%08X", static_cast<unsigned>(b.crc32));
            std::snprintf(start, sizeof start, "0x%X", static_cast<unsigned>(b.startAddress));
            blocks.push_back({{"type", b.type},
                              {"path", b.path},
                              {"sha256", b.sha256},
                              {"start", start},
                              {"length", b.length},
                              {"crc16", crc16},
                              {"crc32", crc32}});
        }
        j["datablocks"] = blocks;
        json negatives = json::array();
        for (const auto& n : r.negatives) {
            char service[4], nrc[4];
            std::snprintf(service, sizeof service, "%02X", n.service);
            std::snprintf(nrc, sizeof nrc, "%02X", n.nrc);
            negatives.push_back({{"service", service}, {"nrc", nrc}});
        }
        j["negatives"] = negatives;
    }
    return j;
}

bool digits(const std::string& s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

bool sinceIsValid(const std::string& since) {
    std::string s = since;
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1]) return false;
    if (s.size() == 10) return since.size() == 10;  // a bare date takes no Z
    if (s[10] != 'T' || !digits(s, 11, 2, hour) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, minute))
        return false;
    if (hour > 23 || minute > 59) return false;
    if (s.size() == 16) return true;
    return s.size() == 19 && s[16] == ':' && digits(s, 17, 2, second) && second <= 59;
}

std::string sinceForQuery(const std::string& since) {
    // Start times are stored as 2026-12-20T08:00:00.123Z: without its Z, the text compares in time order.
    return !since.empty() && since.back() == 'Z' ? since.substr(0, since.size() - 1) : since;
}

int printHistory(const HistoryRequest& request, std::FILE* out, std::FILE* err) {
    const std::optional<std::filesystem::path> path = brisa::history::HistoryStore::defaultPath();
    if (!path) {
        std::fprintf(err, "brisa-flash: the flash history is off (BRISA_HISTORY=off)\n");
        return 2;
    }
    if (request.query.since && !sinceIsValid(*request.query.since)) {
        std::fprintf(err,
                     "brisa-flash: --since takes a UTC date or date and time: 2026-12-20, 2026-12-20T08:00 or "
                     "2026-12-20T08:00:00, a Z at the end allowed (not \"%s\")\n",
                     request.query.since->c_str());
        return 2;
    }
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) {
        std::fprintf(err, "brisa-flash: no flash history yet (%s)\n", path->c_str());
        return 2;
    }
    // Read-only: a query never migrates, repairs or moves the file it reads.
    brisa::history::HistoryStore store;
    if (!store.openForReading(*path)) {
        std::fprintf(err, "brisa-flash: %s\n", store.warning().c_str());
        return 2;
    }
    std::vector<JobRow> rows;
    const bool whole = request.jobId.has_value();
    if (whole) {
        auto row = store.job(*request.jobId);
        if (!row && store.readFailed()) {
            std::fprintf(err, "brisa-flash: %s\n", store.warning().c_str());
            return 2;
        }
        if (!row) {
            std::fprintf(err, "brisa-flash: no job %s in %s\n", request.jobId->c_str(), path->c_str());
            return 2;
        }
        rows.push_back(std::move(*row));
    } else {
        brisa::history::Query q = request.query;
        q.details = request.format != HistoryFormat::Text;
        // The identifiers read are part of every line.
        q.identifiers = true;
        if (q.since) q.since = sinceForQuery(*q.since);
        rows = store.list(q);
    }
    if (store.readFailed()) {
        std::fprintf(err, "brisa-flash: %s\n", store.warning().c_str());
        return 2;
    }

    switch (request.format) {
    case HistoryFormat::Json:
        for (const JobRow& r : rows) std::fprintf(out, "%s\n", rowJson(r, true).dump().c_str());
        break;
    case HistoryFormat::Csv:
        // Columns are only ever added at the end, so existing consumers keep working.
        std::fprintf(out, "id,started,state,program,channel,serial,project,device,bytes,duration_ms,failing_line,identifiers,"
                          "failing_stage,failing_service,failing_nrc,failing_nrc_text,link_error\n");
        for (const JobRow& r : rows)
            std::fprintf(out, "%s,%s,%s,%s,%s,%s,%s,%s,%" PRId64 ",%" PRId64 ",%s,%s,%s,%s,%s,%s,%s\n", r.start.id.c_str(),
                         r.start.startedUtc.c_str(), r.state.c_str(), csvField(r.start.program).c_str(),
                         csvField(r.start.channel).c_str(), csvField(r.start.serial).c_str(),
                         csvField(r.start.projectPath).c_str(), csvField(r.start.deviceName).c_str(), r.end.bytes,
                         r.end.durationMs, csvField(r.end.failingLine).c_str(), csvField(identifiersRead(r)).c_str(),
                         csvField(r.end.failingStage).c_str(), brisa::history::byteText(r.end.failingService).c_str(),
                         brisa::history::byteText(r.end.nrc).c_str(), csvField(r.end.nrcText).c_str(),
                         csvField(r.end.linkError).c_str());
        break;
    case HistoryFormat::Text:
        if (whole) {
            std::fprintf(out, "%s\n", rowJson(rows.front(), true).dump(2).c_str());
            break;
        }
        for (const JobRow& r : rows) {
            const std::string where = brisa::history::failureSummary(r.end);
            const std::string failing =
                r.end.failingLine.empty() || where.empty() ? r.end.failingLine : r.end.failingLine + " (" + where + ")";
            std::fprintf(out, "%s  %s  %-11s %8.1fs  %s  %s%s%s\n", r.start.startedUtc.c_str(), r.start.id.c_str(),
                         r.state.c_str(), static_cast<double>(r.end.durationMs) / 1000.0,
                         std::filesystem::path(r.start.projectPath).filename().c_str(), identifiersRead(r).c_str(),
                         failing.empty() ? "" : "  | ", failing.c_str());
        }
        break;
    }
    return 0;
}

}  // namespace brisa::cli
