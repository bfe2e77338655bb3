// A session's job record when its history file is damaged while the job records.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/UDSNavigator.h"
#include "history/HistoryStore.h"
#include "session/JobHistory.h"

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
};

TEST_F(JobHistoryFile, DamageFoundMidJobMovesTheFileAsideAndTheWholeRecordGoesIntoANewOne) {
    {
        // A history made earlier, all of it in the file itself.
        brisa::history::HistoryStore earlier;
        ASSERT_TRUE(earlier.open(db)) << earlier.warning();
    }
    UDSClientAccess::UDSNavigator engine(UDSClientAccess::defaultVehicleLink(), UDSClientAccess::defaultKeyProvider());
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

}  // namespace
