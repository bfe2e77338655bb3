#pragma once
// Two jobs written straight into a flash history file, for the history view's tests.
#include <filesystem>
#include <string>
#include <vector>

#include "history/HistoryStore.h"

namespace apptest {

inline std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// An older failed job on front.zProj (serial SN-A, F18C=SN123, a refused erase)
// and a newer flashed one on rear.zProj (serial SN-B, F18C=SN999).
inline bool recordTwoJobs(const std::filesystem::path& db) {
    brisa::history::HistoryStore store;
    if (!store.open(db)) return false;
    brisa::history::JobStart a;
    a.id = "11111111-1111-4111-8111-111111111111";
    a.startedUtc = "2026-12-20T08:00:00.000Z";
    a.program = "brisa-station";
    a.version = "1.2";
    a.serial = "SN-A";
    a.channel = "Front";
    a.projectPath = "/plant/front.zProj";
    a.projectSha256 = std::string(64, 'a');
    a.deviceName = "DevA";
    a.bitRate = "500Kbps";
    brisa::history::JobStart b = a;
    b.id = "22222222-2222-4222-8222-222222222222";
    b.startedUtc = "2026-12-20T09:30:00.000Z";
    b.program = "brisa";
    b.serial = "SN-B";
    b.channel = "";
    b.projectPath = "/plant/rear.zProj";
    bool ok = store.begin(a) &&
              store.datablock(a.id, {"CODE", "/plant/code.hex", std::string(64, 'c'), 0x10000, 49152, 0x1234, 0xCAFEF00D}) &&
              store.identifier(a.id, {false, 0xF18C, bytesOf("SN123")}) &&
              store.identifier(a.id, {false, 0xF187, bytesOf("AB12")}) &&
              store.identifier(a.id, {true, 0xF199, {0x20, 0x26, 0x12, 0x20}}) && store.negative(a.id, {0x31, 0x22}) &&
              store.end(a.id, {"failed", "Erase, refused", 0, 1500, "", "2026-12-20T08:00:01.500Z", "Pre-programming",
                               0x31, 0x22, "conditionsNotCorrect", ""});
    ok = ok && store.begin(b) && store.identifier(b.id, {false, 0xF18C, bytesOf("SN999")}) &&
         store.end(b.id, {"flashed", "", 49152, 4200, "", "2026-12-20T09:30:04.200Z"});
    return ok;
}

}  // namespace apptest
