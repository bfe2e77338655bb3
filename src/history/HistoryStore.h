#pragma once
// The flash history: every job, its datablocks, the identifiers it read and
// wrote and the negative answers it got, in one SQLite file shared by every
// window, runner and station of the machine (WAL journal, busy timeout).
//
// Error contract: nothing here throws. A store that cannot be opened or
// written says why (warning()) and turns itself off; a flash never fails for
// its history. A write another program's lock holds up fails with busy() and
// leaves the store open, for the caller to try again. A writer that finds the
// file not a database or damaged (quick_check at open, or any step later)
// moves it aside as history.db.corrupt-YYYYmmdd-HHMMSS, says so, and starts a
// new one. A reader (openForReading) never writes, migrates or renames: it
// reports such a file and stops.
//
// Plain SQL with prepared statements behind this one class, so a plant can
// later point every station at a server database instead.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// SQLite's handle; only HistoryStore.cpp needs its header.
struct sqlite3;

namespace brisa::history {

struct JobStart {
    std::string id;          // UUID
    std::string startedUtc;  // ISO 8601, "2026-12-20T12:00:00.123Z"
    std::string host, user, program, version;
    std::string serial, channel;
    std::string projectPath, projectSha256;
    std::string templateOem, templateName;
    std::string deviceName, deviceVendor, deviceLibrary;
    std::string bitRate, physicalId, responseId, functionalId;
    std::int64_t pid = 0, pidStart = 0;  // the writer, to tell a dead job from a running one
};

struct DatablockRecord {
    std::string type, path, sha256;
    std::uint32_t startAddress = 0, length = 0;
    std::uint16_t crc16 = 0;
    std::uint32_t crc32 = 0;
};

struct IdentifierRecord {
    bool write = false;  // 2EH data written; else a 22H answer read
    std::uint16_t did = 0;
    std::vector<std::uint8_t> bytes;
};

struct NegativeRecord {
    std::uint8_t service = 0, nrc = 0;
};

struct JobEnd {
    std::string outcome;  // "flashed", "failed", "aborted"
    std::string failingLine;
    std::int64_t bytes = 0;
    std::int64_t durationMs = 0;
    std::string traceLog;
    std::string endedUtc;
    // Where a failed job failed, as its outcome says (empty or unset when it
    // does not know, and for jobs recorded before these were kept).
    std::string failingStage = {};
    std::optional<std::uint8_t> failingService = {}, nrc = {};
    std::string nrcText = {};
    std::string linkError = {};
};

// One job as the readers show it.
struct JobRow {
    JobStart start;
    std::string state;  // running, flashed, failed, aborted, or interrupted (running, owner gone)
    JobEnd end;
    std::vector<DatablockRecord> datablocks;
    std::vector<IdentifierRecord> identifiers;
    std::vector<NegativeRecord> negatives;
};

struct Query {
    std::optional<int> last;                 // newest N
    std::optional<std::string> since;        // ISO date or date-time, UTC
    std::optional<std::string> ecu;          // an identifier read, as text or hex
    bool details = false;                    // datablocks, identifiers and negatives too
    bool identifiers = false;                // the identifiers alone (one line per job)
};

class HistoryStore {
public:
    HistoryStore() = default;
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // BRISA_HISTORY (a path; "off" disables it), else
    // $XDG_DATA_HOME/Zelvo/ROVADAV/History/history.db (default ~/.local/share).
    static std::optional<std::filesystem::path> defaultPath();

    // Opens (creates, migrates) the file; false with warning() when it cannot be used.
    bool open(const std::filesystem::path& path);
    // Opens an existing history read-only and checks it; false with warning()
    // when it is missing, not a database, damaged or not a flash history.
    bool openForReading(const std::filesystem::path& path);
    bool isOpen() const;
    // Why the store is off (or what it did to the file), for one warning line.
    std::string warning() const;
    // The last write failed on another program's lock; the store stays open.
    bool busy() const;
    // The last failure found the file damaged (and a writer moved it aside).
    bool damaged() const;
    // How long a write waits for another program's lock (1 s unless set).
    void setBusyWait(int milliseconds);
    // The file this store has open is still the one at its path (not moved aside by another process).
    bool stillAtPath() const;

    // Writers; each false on a failure: the store off, or open and busy().
    bool begin(const JobStart& job);
    bool datablock(const std::string& jobId, const DatablockRecord& record);
    bool identifier(const std::string& jobId, const IdentifierRecord& record);
    bool negative(const std::string& jobId, const NegativeRecord& record);
    bool end(const std::string& jobId, const JobEnd& record);

    // Readers, newest first. A step that fails ends the reading with readFailed() and warning().
    std::vector<JobRow> list(const Query& query);
    std::optional<JobRow> job(const std::string& id);
    bool readFailed() const;

    // The text an identifier's bytes match --ecu with: printable ASCII
    // (trailing NULs and spaces dropped) when every byte is, else upper-case hex.
    static std::string identifierText(const std::vector<std::uint8_t>& bytes);

private:
    bool exec(const char* sql);
    // Closes any file and clears what the last one left; the mutex is held.
    void startOver(const std::filesystem::path& path, bool readOnly);
    bool fail(const std::string& what);
    // A write step's result: true when done, else the failure sorted out (busy, damaged, off).
    bool written(int code, const std::string& what);
    bool readStep(int code);
    void moveAside(const std::string& reason);
    bool migrate();
    // "ok", or what PRAGMA quick_check (or the failing step, its code in code) says.
    std::string quickCheck(int& code);
    void readDetails(JobRow& row);

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::string warning_;
    std::filesystem::path path_;
    bool readOnly_ = false, busy_ = false, damaged_ = false, readFailed_ = false;
    std::uint64_t device_ = 0, inode_ = 0;
    // The jobs table has the failure columns (a file read as an older program left it may not).
    bool failureColumns_ = true;
};

// Upper-case hex of bytes, two digits each.
std::string identifierHex(const std::vector<std::uint8_t>& bytes);
// A data identifier as four hex digits ("F18C").
std::string didText(std::uint16_t did);
// "F18C=SN123 F187=AB12": the identifiers the job read, each as identifierText.
std::string identifiersRead(const JobRow& job);
// Where the job failed, for its failing line: "Pre-programming, service 27,
// NRC 35 invalidKey" or "..., link: why"; empty when nothing is known.
std::string failureSummary(const JobEnd& end);
// A byte as two upper-case hex digits; empty when unset.
std::string byteText(const std::optional<std::uint8_t>& byte);

// A random (version 4) UUID.
std::string newJobId();
// Now in UTC as ISO 8601 with milliseconds.
std::string utcNow();
// This process's start time in clock ticks since boot (/proc/self/stat), 0 when unknown.
std::int64_t processStart(std::int64_t pid);

}  // namespace brisa::history
