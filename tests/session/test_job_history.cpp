// A session's job record when its history file is damaged while the job records.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/UDSNavigator.h"
#include "history/HistoryStore.h"
#include "session/JobHistory.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/SeedKeyLibrary.h"

namespace {

namespace fs = std::filesystem;
using UDSClientAccess::ServiceRecord;

class JobHistoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brisa-jobhistory.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db = dir / "history.db";
        ::setenv("BRISA_HISTORY", db.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("BRISA_HISTORY");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir, db;
    // The engine the history listens to; no job of it reaches a device.
    brisa::vehicle::PassThruChannel channel;
    UDSClientAccess::PassThruLink link{channel};
    brisa::vehicle::SeedKeyLibrary library;
    UDSClientAccess::SeedKeyProvider keys{library};
};

TEST_F(JobHistoryFile, DamageFoundMidJobMovesTheFileAsideAndTheWholeRecordGoesIntoANewOne) {
    {
        // A history made earlier, all of it in the file itself.
        brisa::history::HistoryStore earlier;
        ASSERT_TRUE(earlier.open(db)) << earlier.warning();
    }
    UDSClientAccess::UDSNavigator engine(link, keys);
    ZelvoBrisa::JobHistory history(engine);
    std::vector<std::string> warnings;
    history.setWarning([&](const std::string& text) { warnings.push_back(text); });
    history.jobStarting((dir / "front.zProj").string(), {}, {}, {}, {});
    const std::string id = history.jobId();
    ASSERT_FALSE(id.empty());
    engine.ServiceRecorded.raise({ServiceRecord::Kind::IdentifierRead, 0xF187, {'A', 'B', '1', '2'}, 0, 0});

    // Another program writes (so the job's connection reads the file afresh), then pages
    // past the header are overwritten. What the WAL holds still reads; the rest is garbage.
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "INSERT INTO jobs(id, started_utc, state) VALUES('x', '2026', 'running')", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    ASSERT_TRUE(fs::exists(db.string() + "-wal")) << "the job's connection keeps the WAL";
    const auto size = fs::file_size(db);
    ASSERT_GT(size, 4096u);
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        const std::string garbage(size - 4096, '\x5a');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    engine.ServiceRecorded.raise({ServiceRecord::Kind::Negative, 0, {}, 0x31, 0x22});
    engine.ServiceRecorded.raise({ServiceRecord::Kind::IdentifierWrite, 0xF199, {0x20, 0x27}, 0, 0});
    engine.JobFinished.raise(UDSClientAccess::JobResult::Flashed);

    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("was damaged"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("moved aside as " + db.string() + ".corrupt-"), std::string::npos) << warnings[0];
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir)) aside += e.path().filename().string().rfind("history.db.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1u);

    brisa::history::HistoryStore store;
    ASSERT_TRUE(store.openForReading(db)) << store.warning();
    const auto job = store.job(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->state, "flashed");
    EXPECT_EQ(job->start.projectPath, (dir / "front.zProj").string());
    ASSERT_EQ(job->identifiers.size(), 2u) << "the identifier read before the damage as well";
    EXPECT_EQ(job->identifiers[0].did, 0xF187);
    EXPECT_FALSE(job->identifiers[0].write);
    EXPECT_EQ(job->identifiers[1].did, 0xF199);
    EXPECT_TRUE(job->identifiers[1].write);
    ASSERT_EQ(job->negatives.size(), 1u);
    EXPECT_EQ(job->negatives[0].nrc, 0x22);
    EXPECT_EQ(store.list({}).size(), 1u) << "only the job, written once";
}

// Where a failed job failed travels from its outcome into its row; a job
// that flashed keeps none of it, whatever the outcome carried.
TEST_F(JobHistoryFile, AFailedJobsOutcomeIsStoredWithItsRow) {
    using UDSClientAccess::JobOutcome;
    using UDSClientAccess::JobResult;
    auto outcome = [](JobResult result, std::string stage, std::optional<std::uint8_t> service,
                      std::optional<std::uint8_t> nrc, std::string nrcText, std::string linkError) {
        JobOutcome o(result);
        o.stage = std::move(stage);
        o.service = service;
        o.request = {0x27, 0x02, 0x11, 0x22};
        o.nrc = nrc;
        o.nrcText = std::move(nrcText);
        o.linkError = std::move(linkError);
        return o;
    };
    struct Case {
        const char* name;
        JobOutcome outcome;
        std::string state, stage;
        std::optional<std::uint8_t> service, nrc;
        std::string nrcText, linkError;
    };
    const Case cases[] = {
        {"wrong key", outcome(JobResult::Failed, "Pre-programming", 0x27, 0x35, "invalidKey", ""), "failed",
         "Pre-programming", 0x27, 0x35, "invalidKey", ""},
        {"link lost", outcome(JobResult::Failed, "Datablock programming", 0x36, std::nullopt, "",
                              "PassThruReadMsgs failed with status 8: device gone"),
         "failed", "Datablock programming", 0x36, std::nullopt, "", "PassThruReadMsgs failed with status 8: device gone"},
        {"aborted", outcome(JobResult::Aborted, "Post-programming", 0x31, std::nullopt, "", ""), "aborted",
         "Post-programming", 0x31, std::nullopt, "", ""},
        {"flashed", outcome(JobResult::Flashed, "Pre-programming", 0x27, 0x35, "invalidKey", "stale"), "flashed", "",
         std::nullopt, std::nullopt, "", ""},
    };
    UDSClientAccess::UDSNavigator engine(link, keys);
    ZelvoBrisa::JobHistory history(engine);
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        history.jobStarting((dir / "front.zProj").string(), {}, {}, {}, {});
        ids.push_back(history.jobId());
        engine.JobFinished.raise(c.outcome);
    }
    brisa::history::HistoryStore store;
    ASSERT_TRUE(store.openForReading(db)) << store.warning();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto job = store.job(ids[i]);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->state, c.state);
        EXPECT_EQ(job->end.failingStage, c.stage);
        EXPECT_EQ(job->end.failingService, c.service);
        EXPECT_EQ(job->end.nrc, c.nrc);
        EXPECT_EQ(job->end.nrcText, c.nrcText);
        EXPECT_EQ(job->end.linkError, c.linkError);
    }
    EXPECT_EQ(brisa::history::failureSummary(store.job(ids[0])->end), "Pre-programming, service 27, NRC 35 invalidKey");
    EXPECT_EQ(brisa::history::failureSummary(store.job(ids[1])->end),
              "Datablock programming, service 36, link: PassThruReadMsgs failed with status 8: device gone");
    EXPECT_EQ(brisa::history::failureSummary(store.job(ids[3])->end), "");
}

// A history as the first version of the store wrote it.
constexpr const char* kFirstSchema =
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
    "CREATE INDEX negatives_job ON negatives(job_id);"
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES(1);"
    "INSERT INTO jobs(id, started_utc, ended_utc, state, serial, failing_line, bytes, duration_ms)"
    " VALUES('old-job', '2026-11-01T08:00:00.000Z', '2026-11-01T08:00:09.000Z', 'failed', 'SN-OLD',"
    " 'Security Access: NRC 35', 0, 9000);"
    "INSERT INTO negatives VALUES('old-job', 0, 39, 53);";

TEST_F(JobHistoryFile, AnOlderHistoryIsReadAsItIsAndMigratedByTheNextWriterKeepingItsJobs) {
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, kFirstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
    }
    auto version = [&] {
        sqlite3* h = nullptr;
        std::int64_t v = -1;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(h, "SELECT version FROM schema_version", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                v = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(h);
        return v;
    };
    auto expectOldJob = [](brisa::history::HistoryStore& store) {
        const auto old = store.job("old-job");
        ASSERT_TRUE(old.has_value()) << store.warning();
        EXPECT_EQ(old->state, "failed");
        EXPECT_EQ(old->start.serial, "SN-OLD");
        EXPECT_EQ(old->end.failingLine, "Security Access: NRC 35");
        EXPECT_EQ(old->end.durationMs, 9000);
        EXPECT_EQ(old->end.failingStage, "");
        EXPECT_EQ(old->end.failingService, std::nullopt);
        EXPECT_EQ(old->end.nrc, std::nullopt);
        ASSERT_EQ(old->negatives.size(), 1u);
        EXPECT_EQ(old->negatives[0].nrc, 0x35);
    };
    {
        brisa::history::HistoryStore reader;
        ASSERT_TRUE(reader.openForReading(db)) << reader.warning();
        expectOldJob(reader);
        EXPECT_EQ(reader.list({}).size(), 1u);
        EXPECT_FALSE(reader.readFailed()) << reader.warning();
    }
    EXPECT_EQ(version(), 1) << "a reader never migrates";

    brisa::history::HistoryStore writer;
    ASSERT_TRUE(writer.open(db)) << writer.warning();
    EXPECT_EQ(version(), 2);
    expectOldJob(writer);
    brisa::history::JobStart start;
    start.id = "new-job";
    start.startedUtc = "2026-12-01T08:00:00.000Z";
    ASSERT_TRUE(writer.begin(start)) << writer.warning();
    brisa::history::JobEnd end;
    end.outcome = "failed";
    end.failingLine = "Security Access: NRC 35";
    end.failingStage = "Pre-programming";
    end.failingService = 0x27;
    end.nrc = 0x35;
    end.nrcText = "invalidKey";
    ASSERT_TRUE(writer.end(start.id, end)) << writer.warning();
    const auto again = writer.job("new-job");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->end.failingStage, "Pre-programming");
    EXPECT_EQ(again->end.failingService, std::optional<std::uint8_t>(0x27));
    EXPECT_EQ(again->end.nrc, std::optional<std::uint8_t>(0x35));
    EXPECT_EQ(again->end.nrcText, "invalidKey");
    EXPECT_EQ(writer.list({}).size(), 2u);
}

}  // namespace
