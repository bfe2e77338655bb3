#include "history/HistoryStore.h"

#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/Folders.h"

namespace brisa::history {
namespace fs = std::filesystem;

namespace {

// The schema, one step per version; a file is brought up from whatever version it has.
const char* const kMigrations[] = {
    // 1
    "CREATE TABLE jobs("
    " id TEXT PRIMARY KEY, started_utc TEXT NOT NULL, ended_utc TEXT, state TEXT NOT NULL,"
    " host TEXT, user TEXT, pid INTEGER, pid_start INTEGER, program TEXT, version TEXT,"
    " serial TEXT, channel TEXT, project_path TEXT, project_sha256 TEXT, template_oem TEXT, template_name TEXT,"
    " device_name TEXT, device_vendor TEXT, device_library TEXT,"
    " bit_rate TEXT, physical_id TEXT, response_id TEXT, functional_id TEXT,"
    " failing_line TEXT, bytes INTEGER, duration_ms INTEGER, trace_log TEXT);"
    "CREATE INDEX jobs_started ON jobs(started_utc);"
    "CREATE TABLE datablocks(job_id TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT, path TEXT, sha256 TEXT,"
    " start_address INTEGER, length INTEGER, crc16 INTEGER, crc32 INTEGER);"
    "CREATE INDEX datablocks_job ON datablocks(job_id);"
    "CREATE TABLE identifiers(job_id TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL, did INTEGER,"
    " data BLOB, text TEXT);"
    "CREATE INDEX identifiers_job ON identifiers(job_id);"
    "CREATE INDEX identifiers_text ON identifiers(text, kind);"
    "CREATE TABLE negatives(job_id TEXT NOT NULL, seq INTEGER NOT NULL, service INTEGER, nrc INTEGER);"
    "CREATE INDEX negatives_job ON negatives(job_id);",
    // 2: where a failed job failed; earlier rows keep NULL there.
    "ALTER TABLE jobs ADD COLUMN failing_stage TEXT;"
    "ALTER TABLE jobs ADD COLUMN failing_service INTEGER;"
    "ALTER TABLE jobs ADD COLUMN failing_nrc INTEGER;"
    "ALTER TABLE jobs ADD COLUMN failing_nrc_text TEXT;"
    "ALTER TABLE jobs ADD COLUMN link_error TEXT;",
};
// Counts the entries, so appending a step raises the version by itself. Entries must keep their
// place, because a file's stored version is the index of the next step to run.
constexpr int kVersion = sizeof kMigrations / sizeof kMigrations[0];

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return ok_; }
    Statement& bind(int i, const std::string& text) {
        ok_ = ok_ && sqlite3_bind_text(stmt_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        ok_ = ok_ && sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK;
        return *this;
    }
    Statement& bindBlob(int i, const std::vector<std::uint8_t>& bytes) {
        ok_ = ok_ && sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    // For the next bind and step of the same statement.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    std::string text(int col) const {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::optional<std::uint8_t> optionalByte(int col) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
        return static_cast<std::uint8_t>(sqlite3_column_int64(stmt_, col));
    }
    Statement& bind(int i, const std::optional<std::uint8_t>& v) {
        ok_ = ok_ && (v ? sqlite3_bind_int64(stmt_, i, *v) : sqlite3_bind_null(stmt_, i)) == SQLITE_OK;
        return *this;
    }
    std::vector<std::uint8_t> blob(int col) const {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<std::uint8_t>();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

std::string stampForFileName() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

bool isCorruption(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }
bool isBusy(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// The path as an SQLite URI file name, for the query parameters a plain name cannot carry.
std::string uriOf(const fs::path& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : fs::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 0x0F];
        }
    }
    return uri;
}

// Dead on this host: no such process, or another one that reused its pid.
bool ownerGone(const JobRow& row) {
    // The zeroed array and the length one short of it keep the name terminated even when it is
    // cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // A pid means something only on the host that issued it, so a row from elsewhere keeps its
    // state. Zero and negative numbers must not reach kill, which would take them for process
    // groups.
    if (row.start.host != host || row.start.pid <= 0) return false;
    // Signal 0 only probes. Any error but ESRCH, for instance EPERM for another user's process,
    // means that the pid is in use, and the start time decides.
    if (::kill(static_cast<pid_t>(row.start.pid), 0) != 0 && errno == ESRCH) return true;
    const std::int64_t started = processStart(row.start.pid);
    // A start time of 0 means unknown, on either side, and then the owner counts as alive. Only
    // two known and different times prove that the pid was reused.
    return started != 0 && row.start.pidStart != 0 && started != row.start.pidStart;
}

constexpr const char* kJobColumns =
    "id, started_utc, ended_utc, state, host, user, pid, pid_start, program, version, serial, channel,"
    " project_path, project_sha256, template_oem, template_name, device_name, device_vendor, device_library,"
    " bit_rate, physical_id, response_id, functional_id, failing_line, bytes, duration_ms, trace_log";
// After kJobColumns; NULLs in their place for a file from before them.
constexpr const char* kFailureColumns = ", failing_stage, failing_service, failing_nrc, failing_nrc_text, link_error";
constexpr const char* kNoFailureColumns = ", NULL, NULL, NULL, NULL, NULL";

JobRow rowFrom(const Statement& s) {
    JobRow r;
    int c = 0;
    r.start.id = s.text(c++);
    r.start.startedUtc = s.text(c++);
    r.end.endedUtc = s.text(c++);
    r.state = s.text(c++);
    r.start.host = s.text(c++);
    r.start.user = s.text(c++);
    r.start.pid = s.integer(c++);
    r.start.pidStart = s.integer(c++);
    r.start.program = s.text(c++);
    r.start.version = s.text(c++);
    r.start.serial = s.text(c++);
    r.start.channel = s.text(c++);
    r.start.projectPath = s.text(c++);
    r.start.projectSha256 = s.text(c++);
    r.start.templateOem = s.text(c++);
    r.start.templateName = s.text(c++);
    r.start.deviceName = s.text(c++);
    r.start.deviceVendor = s.text(c++);
    r.start.deviceLibrary = s.text(c++);
    r.start.bitRate = s.text(c++);
    r.start.physicalId = s.text(c++);
    r.start.responseId = s.text(c++);
    r.start.functionalId = s.text(c++);
    r.end.failingLine = s.text(c++);
    r.end.bytes = s.integer(c++);
    r.end.durationMs = s.integer(c++);
    r.end.traceLog = s.text(c++);
    r.end.failingStage = s.text(c++);
    r.end.failingService = s.optionalByte(c++);
    r.end.nrc = s.optionalByte(c++);
    r.end.nrcText = s.text(c++);
    r.end.linkError = s.text(c++);
    r.end.outcome = r.state == "running" ? std::string() : r.state;
    if (r.state == "running" && ownerGone(r)) r.state = "interrupted";
    return r;
}

}  // namespace

HistoryStore::~HistoryStore() {
    if (db_) sqlite3_close_v2(db_);
}

// BRISA_HISTORY wins when it is set and not empty: "off" gives no path at all, anything else is
// the file itself. Otherwise the data folder is XDG_DATA_HOME, which counts only when absolute, or
// else .local/share in the home folder.
std::optional<fs::path> HistoryStore::defaultPath() {
    if (const char* env = std::getenv("BRISA_HISTORY"); env && *env) {
        if (std::string(env) == "off") return std::nullopt;
        return brisa::platform::expandHome(env);
    }
    fs::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && fs::path(data).is_absolute())
        base = data;
    else
        base = brisa::platform::homeFolder() / ".local" / "share";
    return base / "Zelvo" / "ROVADAV" / "History" / "history.db";
}

std::string HistoryStore::warning() const {
    std::lock_guard lock(mutex_);
    return warning_;
}

bool HistoryStore::isOpen() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

bool HistoryStore::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

bool HistoryStore::damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

bool HistoryStore::readFailed() const {
    std::lock_guard lock(mutex_);
    return readFailed_;
}

void HistoryStore::setBusyWait(int milliseconds) {
    std::lock_guard lock(mutex_);
    if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

bool HistoryStore::stillAtPath() const {
    std::lock_guard lock(mutex_);
    struct stat st {};
    return db_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// Callers hold mutex_. The constant false lets them write "step succeeded || fail(...)". With db_
// null afterwards, later calls return at their first check instead of failing again one by one.
bool HistoryStore::fail(const std::string& what) {
    // Copied into a string before the close below, because the message belongs to the connection.
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "cannot open";
    warning_ = "flash history " + path_.string() + ": " + what + ": " + reason + "; this job is not recorded";
    // The caller's Statement is often still alive here. sqlite3_close_v2 allows that and frees the
    // connection once the last statement is finalized, where sqlite3_close would refuse.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
}

// Caller holds mutex_.
void HistoryStore::moveAside(const std::string& reason) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    damaged_ = true;
    // A damaged file is kept for a person to look at; the history starts over.
    std::error_code ec;
    const fs::path aside = path_.string() + ".corrupt-" + stampForFileName();
    fs::rename(path_, aside, ec);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path_.string() + suffix, ec);
    warning_ = "flash history " + path_.string() + " was damaged (" + reason + "); " +
               (ec ? "it could not be moved aside: " + ec.message() : "moved aside as " + aside.string()) +
               ", a new history is started";
}

// Caller holds mutex_.
bool HistoryStore::written(int code, const std::string& what) {
    if (code == SQLITE_DONE) return true;
    const int primary = sqlite3_extended_errcode(db_) & 0xFF;
    if (isBusy(primary)) {
        busy_ = true;
        warning_ = "flash history " + path_.string() + ": " + what + ": " + sqlite3_errmsg(db_) +
                   " (another program holds it)";
        return false;
    }
    if (isCorruption(primary)) {
        moveAside(sqlite3_errmsg(db_));
        return false;
    }
    return fail(what);
}

// Caller holds mutex_. True while rows come.
bool HistoryStore::readStep(int code) {
    if (code == SQLITE_ROW) return true;
    if (code != SQLITE_DONE && !readFailed_) {
        readFailed_ = true;
        const int primary = sqlite3_extended_errcode(db_) & 0xFF;
        warning_ = "flash history " + path_.string() + (isCorruption(primary) ? " is damaged: " : ": cannot read: ") +
                   sqlite3_errmsg(db_);
        damaged_ = isCorruption(primary);
    }
    return false;
}

// Caller holds mutex_.
std::string HistoryStore::quickCheck(int& code) {
    Statement s(db_, "PRAGMA quick_check(1)");
    code = s.ok() ? s.step() : sqlite3_extended_errcode(db_);
    if (code != SQLITE_ROW) {
        code = sqlite3_extended_errcode(db_) & 0xFF;
        return sqlite3_errmsg(db_);
    }
    code = SQLITE_OK;
    return s.text(0);
}

// Runs all statements of the string in turn and stops at the first error; the migration steps rely
// on this, as each holds several.
bool HistoryStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool HistoryStore::migrate() {
    {
        // Read first: a current file needs no write lock, so another program holding one
        // does not keep this store from opening.
        Statement s(db_, "SELECT version FROM schema_version");
        if (s.ok() && s.step() == SQLITE_ROW && s.integer(0) >= kVersion) return true;
    }
    // Inside one write transaction, so processes opening a new file at once migrate it once.
    if (!exec("BEGIN IMMEDIATE")) return false;
    auto rollback = [&] {
        exec("ROLLBACK");
        return false;
    };
    if (!exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)")) return rollback();
    int version = 0;
    {
        Statement s(db_, "SELECT version FROM schema_version");
        if (!s.ok()) return rollback();
        if (s.step() == SQLITE_ROW) version = static_cast<int>(s.integer(0));
    }
    for (int v = version; v < kVersion; ++v)
        if (!exec(kMigrations[v])) return rollback();
    if (version < kVersion) {
        Statement clear(db_, "DELETE FROM schema_version");
        Statement set(db_, "INSERT INTO schema_version(version) VALUES(?)");
        set.bind(1, static_cast<std::int64_t>(kVersion));
        if (clear.step() != SQLITE_DONE || set.step() != SQLITE_DONE) return rollback();
    }
    return exec("COMMIT");
}

void HistoryStore::startOver(const fs::path& path, bool readOnly) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    path_ = path;
    warning_.clear();
    readOnly_ = readOnly;
    busy_ = damaged_ = readFailed_ = false;
    failureColumns_ = true;  // a writer migrates to them
}

bool HistoryStore::open(const fs::path& path) {
    std::lock_guard lock(mutex_);
    startOver(path, false);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            return fail("cannot open");
        // Several processes write at once; none waits long, a flash never waits for its history.
        sqlite3_busy_timeout(db_, 1000);
        // Damage anywhere in the file, not only in its header: every later write would fail.
        int checked = SQLITE_OK;
        if (const std::string check = quickCheck(checked); check != "ok") {
            if (isBusy(checked)) return fail("cannot check");
            if (attempt > 0) return fail("cannot use");
            moveAside(check);
            continue;
        }
        bool ready = false;
        int code = SQLITE_OK;
        // Switching a new file to WAL takes a lock the busy handler does not wait for: retry
        // briefly. Each try may also wait out the busy timeout, so the retries end at a
        // deadline: a history another writer holds costs the job a second or two, no more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (int tries = 0; tries < 50 && !ready && std::chrono::steady_clock::now() < deadline; ++tries) {
            ready = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") && migrate();
            code = sqlite3_extended_errcode(db_) & 0xFF;
            if (ready || !isBusy(code)) break;
            ::usleep(20000);
        }
        if (ready) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
                device_ = st.st_dev;
                inode_ = st.st_ino;
            }
            return true;
        }
        if (!isCorruption(code) || attempt > 0) return fail("cannot use");
        moveAside(sqlite3_errmsg(db_));
    }
    return fail("cannot open");
}

bool HistoryStore::openForReading(const fs::path& path) {
    std::lock_guard lock(mutex_);
    startOver(path, true);
    auto refuse = [&](const std::string& why) {
        warning_ = "flash history " + path.string() + ": " + why;
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        return false;
    };
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return refuse(ec ? ec.message() : "not a regular file");
    // A read-only folder lets no reader make the WAL index: then the file is read as it
    // stands (no writer can be at work there either).
    std::string check = "not checked";
    for (const char* mode : {"?mode=ro", "?mode=ro&immutable=1"}) {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        if (sqlite3_open_v2((uriOf(path) + mode).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            return refuse(std::string("cannot open: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
        sqlite3_busy_timeout(db_, 1000);
        int code = SQLITE_OK;
        check = quickCheck(code);
        if (check == "ok") break;
        if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY) continue;
        if (code == SQLITE_NOTADB) return refuse("not a database (" + check + ")");
        if (code == SQLITE_CORRUPT || code == SQLITE_OK) {
            damaged_ = true;
            return refuse("the file is damaged: " + check);
        }
        return refuse("cannot read: " + check);
    }
    if (check != "ok") return refuse("cannot read: " + check);
    Statement tables(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'jobs'");
    if (tables.step() != SQLITE_ROW) {
        // A writer stopped between creating the file and its first commit leaves a database with no tables.
        Statement any(db_, "SELECT 1 FROM sqlite_master");
        if (any.step() != SQLITE_ROW) return refuse("no job recorded yet (the file holds nothing)");
        return refuse("not a flash history (it has no jobs table)");
    }
    // Read as it is: a file an older program wrote is not migrated by a reader.
    Statement columns(db_, "SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'failing_stage'");
    failureColumns_ = columns.step() == SQLITE_ROW;
    return true;
}

bool HistoryStore::begin(const JobStart& j) {
    std::lock_guard lock(mutex_);
    if (!db_ || readOnly_) return false;
    busy_ = false;
    Statement s(db_,
                "INSERT INTO jobs(id, started_utc, state, host, user, pid, pid_start, program, version, serial, channel,"
                " project_path, project_sha256, template_oem, template_name, device_name, device_vendor, device_library,"
                " bit_rate, physical_id, response_id, functional_id)"
                " VALUES(?,?,'running',?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // In the order of the columns above.
    const std::string* texts[] = {&j.id,         &j.startedUtc,    &j.host,          &j.user};
    const std::string* more[] = {&j.program,       &j.version,      &j.serial,        &j.channel,
                                 &j.projectPath,   &j.projectSha256, &j.templateOem,   &j.templateName,
                                 &j.deviceName,    &j.deviceVendor, &j.deviceLibrary, &j.bitRate,
                                 &j.physicalId,    &j.responseId,   &j.functionalId};
    int i = 1;
    for (const std::string* t : texts) s.bind(i++, *t);
    s.bind(i++, j.pid);
    s.bind(i++, j.pidStart);
    for (const std::string* t : more) s.bind(i++, *t);
    return written(s.step(), "cannot record the job");
}

bool HistoryStore::datablock(const std::string& jobId, const DatablockRecord& r) {
    std::lock_guard lock(mutex_);
    if (!db_ || readOnly_) return false;
    busy_ = false;
    Statement s(db_,
                "INSERT INTO datablocks(job_id, seq, type, path, sha256, start_address, length, crc16, crc32)"
                " VALUES(?1, (SELECT COUNT(*) FROM datablocks WHERE job_id = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    s.bind(1, jobId).bind(2, r.type).bind(3, r.path).bind(4, r.sha256).bind(5, std::int64_t{r.startAddress});
    s.bind(6, std::int64_t{r.length}).bind(7, std::int64_t{r.crc16}).bind(8, std::int64_t{r.crc32});
    return written(s.step(), "cannot record a datablock");
}

bool HistoryStore::identifier(const std::string& jobId, const IdentifierRecord& r) {
    std::lock_guard lock(mutex_);
    if (!db_ || readOnly_) return false;
    busy_ = false;
    Statement s(db_,
                "INSERT INTO identifiers(job_id, seq, kind, did, data, text)"
                " VALUES(?1, (SELECT COUNT(*) FROM identifiers WHERE job_id = ?1), ?2, ?3, ?4, ?5)");
    s.bind(1, jobId).bind(2, std::string(r.write ? "write" : "read")).bind(3, std::int64_t{r.did});
    s.bindBlob(4, r.bytes).bind(5, identifierText(r.bytes));
    return written(s.step(), "cannot record an identifier");
}

bool HistoryStore::negative(const std::string& jobId, const NegativeRecord& r) {
    std::lock_guard lock(mutex_);
    if (!db_ || readOnly_) return false;
    busy_ = false;
    Statement s(db_,
                "INSERT INTO negatives(job_id, seq, service, nrc)"
                " VALUES(?1, (SELECT COUNT(*) FROM negatives WHERE job_id = ?1), ?2, ?3)");
    s.bind(1, jobId).bind(2, std::int64_t{r.service}).bind(3, std::int64_t{r.nrc});
    return written(s.step(), "cannot record a negative answer");
}

bool HistoryStore::end(const std::string& jobId, const JobEnd& r) {
    std::lock_guard lock(mutex_);
    if (!db_ || readOnly_) return false;
    busy_ = false;
    Statement s(db_,
                "UPDATE jobs SET state = ?2, ended_utc = ?3, failing_line = ?4, bytes = ?5, duration_ms = ?6,"
                " trace_log = ?7, failing_stage = ?8, failing_service = ?9, failing_nrc = ?10,"
                " failing_nrc_text = ?11, link_error = ?12 WHERE id = ?1");
    s.bind(1, jobId).bind(2, r.outcome).bind(3, r.endedUtc.empty() ? utcNow() : r.endedUtc).bind(4, r.failingLine);
    s.bind(5, r.bytes).bind(6, r.durationMs).bind(7, r.traceLog);
    s.bind(8, r.failingStage).bind(9, r.failingService).bind(10, r.nrc).bind(11, r.nrcText).bind(12, r.linkError);
    return written(s.step(), "cannot record the job's end");
}

void HistoryStore::readDetails(JobRow& row) {
    {
        Statement s(db_,
                    "SELECT type, path, sha256, start_address, length, crc16, crc32 FROM datablocks"
                    " WHERE job_id = ? ORDER BY seq");
        s.bind(1, row.start.id);
        while (readStep(s.step()))
            row.datablocks.push_back({s.text(0), s.text(1), s.text(2), static_cast<std::uint32_t>(s.integer(3)),
                                      static_cast<std::uint32_t>(s.integer(4)), static_cast<std::uint16_t>(s.integer(5)),
                                      static_cast<std::uint32_t>(s.integer(6))});
    }
    {
        Statement s(db_, "SELECT kind, did, data FROM identifiers WHERE job_id = ? ORDER BY seq");
        s.bind(1, row.start.id);
        while (readStep(s.step()))
            row.identifiers.push_back({s.text(0) == "write", static_cast<std::uint16_t>(s.integer(1)), s.blob(2)});
    }
    {
        Statement s(db_, "SELECT service, nrc FROM negatives WHERE job_id = ? ORDER BY seq");
        s.bind(1, row.start.id);
        while (readStep(s.step()))
            row.negatives.push_back({static_cast<std::uint8_t>(s.integer(0)), static_cast<std::uint8_t>(s.integer(1))});
    }
}

std::vector<JobRow> HistoryStore::list(const Query& q) {
    std::lock_guard lock(mutex_);
    readFailed_ = false;
    std::vector<JobRow> rows;
    if (!db_) return rows;
    std::string sql = std::string("SELECT ") + kJobColumns + (failureColumns_ ? kFailureColumns : kNoFailureColumns) +
                      " FROM jobs WHERE 1";
    if (q.since) sql += " AND started_utc >= ?1";
    if (q.ecu) sql += " AND id IN (SELECT job_id FROM identifiers WHERE text = ?2 AND kind = 'read')";
    sql += " ORDER BY started_utc DESC";
    if (q.last) sql += " LIMIT ?3";
    Statement s(db_, sql.c_str());
    if (q.since) s.bind(1, *q.since);
    if (q.ecu) s.bind(2, *q.ecu);
    if (q.last) s.bind(3, std::int64_t{*q.last});
    while (readStep(s.step())) rows.push_back(rowFrom(s));
    if (q.details) {
        for (JobRow& r : rows) readDetails(r);
    } else if (q.identifiers) {
        // One statement for every row: a listing is dozens of jobs.
        Statement ids(db_, "SELECT kind, did, data FROM identifiers WHERE job_id = ? ORDER BY seq");
        for (JobRow& r : rows) {
            ids.reset();
            ids.bind(1, r.start.id);
            while (readStep(ids.step()))
                r.identifiers.push_back({ids.text(0) == "write", static_cast<std::uint16_t>(ids.integer(1)), ids.blob(2)});
        }
    }
    return rows;
}

std::optional<JobRow> HistoryStore::job(const std::string& id) {
    std::lock_guard lock(mutex_);
    readFailed_ = false;
    if (!db_) return std::nullopt;
    Statement s(db_, (std::string("SELECT ") + kJobColumns + (failureColumns_ ? kFailureColumns : kNoFailureColumns) +
                      " FROM jobs WHERE id = ?")
                         .c_str());
    s.bind(1, id);
    if (!readStep(s.step())) return std::nullopt;
    JobRow row = rowFrom(s);
    readDetails(row);
    return row;
}

std::string HistoryStore::identifierText(const std::vector<std::uint8_t>& bytes) {
    std::size_t n = bytes.size();
    while (n > 0 && (bytes[n - 1] == 0 || bytes[n - 1] == ' ')) --n;
    bool printable = n > 0;
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) printable = false;
    if (printable) return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return identifierHex(bytes);
}

std::string identifierHex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

std::string didText(std::uint16_t did) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(did));
    return buf;
}

std::string identifiersRead(const JobRow& job) {
    std::string s;
    for (const auto& id : job.identifiers)
        if (!id.write) s += (s.empty() ? "" : " ") + didText(id.did) + "=" + HistoryStore::identifierText(id.bytes);
    return s;
}

std::string byteText(const std::optional<std::uint8_t>& byte) {
    if (!byte) return {};
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(*byte));
    return buf;
}

std::string failureSummary(const JobEnd& end) {
    std::string s = end.failingStage;
    auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
    if (end.failingService) add("service " + byteText(end.failingService));
    if (end.nrc) add("NRC " + byteText(end.nrc) + (end.nrcText.empty() ? "" : " " + end.nrcText));
    if (!end.linkError.empty()) add("link: " + end.linkError);
    return s;
}

// Makes a random UUID in its usual text form.
std::string newJobId() {
    std::uint8_t b[16] = {};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has.
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof b) {
        // No entropy source: time and pid still keep ids of one machine apart.
        const auto t = std::chrono::system_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * i));
        const auto pid = ::getpid();
        for (std::size_t i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
    }
    // Sets the version 4 and variant bits of a UUID and keeps the others: 0xAB becomes 0x4B here,
    // and 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the closing zero make 37.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string utcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Reads when the process started, in the kernel's clock ticks since boot; together with the pid
// this identifies one process. 0 stands for unknown.
std::int64_t processStart(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const auto close = text.rfind(')');
    // A process that is gone has no stat file, which leaves the text empty and ends here.
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // Field 22 (starttime) is the 20th after the name.
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    try {
        // stoll throws on text that is no number or does not fit, and both count as unknown.
        return std::stoll(field);
    } catch (...) {
        return 0;
    }
}

}  // namespace brisa::history
