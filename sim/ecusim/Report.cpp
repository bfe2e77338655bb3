// What the virtual ECU leaves behind: its memory, one file per region, and a
// JSON report of what the tester did.
#include <cstdio>
#include <fstream>

#include "ecusim/UdsServer.h"
#include "flashfiles/Checksums.h"

namespace brisa::ecusim {

using nlohmann::json;

namespace {

// Eight zero-padded digits plus the terminator fill the nine bytes, so 0x8000 becomes "00008000".
// The region file names are built from this too.
std::string hex32(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string hex16(std::uint16_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

const char* sessionName(Session s) {
    switch (s) {
    case Session::Default: return "default";
    case Session::Programming: return "programming";
    case Session::Extended: return "extended";
    }
    return "?";
}

// Returns false with the reason in `why`. The old file at `path` stays in place until the rename
// succeeds.
bool writeFile(const std::filesystem::path& path, const void* data, std::size_t size, std::string& why) {
    // Written beside and renamed, so a reader never sees half a file.
    const auto tmp = path.string() + ".tmp";
    {
        // The inner scope ends the stream's life, which closes the file before it is renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        // A failed open ends up here as well, because writing to a stream that did not open leaves
        // it in a failed state.
        if (!out) {
            why = "cannot write " + tmp;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        why = "cannot rename " + tmp + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

// Builds the report from the current state without changing it, so it can be called repeatedly
// while the server runs.
json UdsServer::report(const std::string& reason, TimePoint now) const {
    json doc;
    doc["reason"] = reason;
    doc["time_ms"] = ms(now);
    doc["session"] = sessionName(session_);
    doc["security_level"] = unlocked_;
    doc["resets"] = resets_;

    json requests = json::array();
    for (const auto& l : log_) {
        json r;
        r["job"] = l.job;
        r["t_ms"] = l.tMs;
        r["addressing"] = l.functional ? "functional" : "physical";
        r["length"] = l.length;
        r["data"] = hex(l.head);
        // Null means that no final answer was recorded: the request was kept silent, its positive
        // answer was suppressed, or an injected fault swallowed it.
        r["answer"] = l.answer ? json(hex(*l.answer)) : json(nullptr);
        r["pending"] = l.pending;
        requests.push_back(std::move(r));
    }
    doc["requests"] = std::move(requests);
    doc["requests_dropped"] = requestsDropped_;
    json counts = json::object();
    // JSON keys must be strings, so the service identifier is viewed as a one-byte span and
    // written as two digits, such as "3E".
    for (const auto& [sid, n] : serviceCounts_) counts[hex({&sid, 1})] = n;
    doc["service_counts"] = std::move(counts);

    doc["tester_present_count"] = functionalTesterPresent_.size();
    doc["tester_present_times_ms"] = functionalTesterPresent_;
    doc["tester_present_physical_count"] = physicalTesterPresent_;
    doc["frames_received"] = framesReceived_;
    doc["frames_sent"] = framesSent_;
    // The transport's own counters appear only after setTransportReport has given them a non-empty
    // key.
    if (!transportKey_.empty()) doc[transportKey_] = transportReport_;

    json erases = json::array();
    for (const auto& e : erases_) erases.push_back({{"address", hex32(e.address)}, {"size", e.size}});
    doc["erases"] = std::move(erases);

    json downloads = json::array();
    // Both checksums are computed here from region memory, not from the blocks as they arrived, so
    // a later erase or overwrite of the range changes them. They cover the received bytes only: a
    // download of 0x100 bytes that stopped at 0x80 is summed over 0x80.
    auto addDownload = [&](const Download& d) {
        // The index came from regionOf and service34 refuses a negative one, so the cast is valid.
        const Region& region = regions_[static_cast<std::size_t>(d.region)];
        const std::uint8_t* bytes = region.bytes.data() + (d.address - region.cfg.start);
        downloads.push_back({{"address", hex32(d.address)},
                             {"size", d.size},
                             {"received", d.received},
                             {"blocks", d.blocks},
                             {"complete", d.exited},
                             {"crc32", hex32(ZelvoParserLib::CRCUtil::CalCrc32(d.received, bytes))},
                             {"crc16", hex16(ZelvoParserLib::CRCUtil::crc16({bytes, d.received}))}});
    };
    for (const auto& d : downloads_) addDownload(d);
    // The latest download moves to downloads_ only when a new one replaces it or a session change
    // abandons it. Adding it last keeps the order and lists it once.
    if (download_) addDownload(*download_);
    doc["downloads"] = std::move(downloads);

    json checks = json::array();
    for (const auto& c : checks_)
        checks.push_back({{"address", hex32(c.address)},
                          {"size", c.size},
                          {"computed", hex(c.computed)},
                          {"received", hex(c.received)},
                          {"matched", c.matched}});
    doc["checks"] = std::move(checks);

    json written = json::object();
    // Holds the last value per identifier, so repeated writes to one identifier show up as a
    // single entry.
    for (const auto& [id, value] : written_) written[hex16(id)] = hex(value);
    doc["dids_written"] = std::move(written);

    json files = json::array();
    // These names must stay the same as those writeOutput gives the files.
    for (const auto& r : regions_) files.push_back("region_" + hex32(r.cfg.start) + ".bin");
    doc["memory_files"] = std::move(files);
    return doc;
}

bool UdsServer::writeOutput(const std::filesystem::path& dir, const std::string& reason, TimePoint now,
                            std::string& why) const {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        why = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    // Stops at the first failure; files already renamed stay. The report comes after the regions,
    // so no new report is written when one of its memory files could not be.
    for (const auto& r : regions_)
        if (!writeFile(dir / ("region_" + hex32(r.cfg.start) + ".bin"), r.bytes.data(), r.bytes.size(), why))
            return false;
    const std::string text = report(reason, now).dump(2) + "\n";
    return writeFile(dir / "report.json", text.data(), text.size(), why);
}

}  // namespace brisa::ecusim
