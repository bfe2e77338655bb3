// The flash history as brisa-flash writes and reads it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

#include <pugixml.hpp>

#include "E2eSupport.h"
#include "engine/UDSErrors.h"
#include "flashfiles/Checksums.h"
#include "history/HistoryStore.h"
#include "platform/LibraryTrust.h"

using namespace e2e;
using nlohmann::json;

namespace {

class History : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, as db is, so dir must stay declared above them: members are initialised in
    // declaration order and destroyed in reverse.
    fs::path passthru = writeVirtualDescriptor(dir.path());
    // Nothing in the fixture creates the hist folder. The first job has to, and one test relies on
    // the name being free to put a plain file there.
    fs::path db = dir.path() / "hist" / "history.db";

    // Written once: runners started together read it while it would be rewritten.
    fs::path project() const {
        const fs::path p = dir.path() / "demo.zProj";
        // flash() gets here while it builds argv, so the copy is complete before the first process
        // starts, and later calls only return its path.
        if (fs::exists(p)) return p;
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
        // The demo's paths are relative to its own folder. The copy lies in dir, where they would
        // lead nowhere, so they are made absolute.
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
            n.node().text().set(fs::weakly_canonical(sourceDir() / "examples/demo" / n.node().text().get()).c_str());
        doc.save_file(p.c_str());
        return p;
    }

    // The tag keeps jobs apart: "ok" gives ok.out, ok.err and the serial SN-ok, so two jobs of one
    // test need different tags. The ECU must outlive the returned process, which talks to its bus.
    std::unique_ptr<Process> flash(const std::string& tag, const Ecu& ecu, std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string(), project().string(), "--seedkey",
                                         (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string(), "--serial",
                                         "SN-" + tag};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(argv, dir.path() / (tag + ".out"), dir.path() / (tag + ".err"), env(ecu.bus()));
    }

    // Only the bus differs between callers; the rest is shared, which makes all jobs of a test
    // write to the same history.
    std::map<std::string, std::string> env(const std::string& bus) const {
        return {{"BRISA_PASSTHRU_PATH", passthru.string()},
                {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                {"BRISA_HISTORY", db.string()},
                {"BRISA_VBUS", bus}};
    }

    // brisa-flash --history with args, its JSON lines parsed.
    std::vector<json> read(std::vector<std::string> args) const {
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string(), "--history", "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The query gets an address that is no test ECU's bus, so the rows have to come from the
        // database alone. h.out and h.err are reused by each call, which works because the call
        // waits for its process.
        Process p(argv, dir.path() / "h.out", dir.path() / "h.err", env("127.0.0.1:1"));
        EXPECT_EQ(p.wait(), 0) << p.err();
        std::vector<json> rows;
        std::istringstream in(p.out());
        // One JSON value per line. No output gives an empty vector, as a filter without a match
        // should; a line that is not JSON throws and fails the test.
        for (std::string line; std::getline(in, line);) rows.push_back(json::parse(line));
        return rows;
    }

    // brisa-flash --history with args, as the user runs it.
    std::unique_ptr<Process> query(std::vector<std::string> args, const std::string& tag = "q") const {
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string(), "--history"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<Process>(argv, dir.path() / (tag + ".out"), dir.path() / (tag + ".err"), env("127.0.0.1:1"));
        p->wait();
        return p;
    }

    // Waits until the job's output shows text; false when it ended first.
    static bool waitFor(Process& job, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * BRISA_TEST_SLOWDOWN);
        while (job.out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The history's folder: every name in it with its bytes and modification time. SQLite's
    // own index of the WAL, and an empty WAL, are what any reader of a WAL file may leave.
    std::map<std::string, std::string> folderState() const {
        std::map<std::string, std::string> state;
        for (const auto& e : fs::directory_iterator(db.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name == "history.db-shm" || (name == "history.db-wal" && fs::file_size(e.path()) == 0)) continue;
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            const std::string bytes = slurp(e.path());
            state[e.path().filename().string()] = std::to_string(bytes.size()) + " bytes, hash " +
                                                  std::to_string(std::hash<std::string>{}(bytes)) + ", modified " +
                                                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
        return state;
    }

    std::string integrity() const {
        sqlite3* h = nullptr;
        std::string result = "cannot open";
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            // The text belongs to the statement, so it is copied into result before the finalize.
            // An intact database yields the single row "ok".
            if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            sqlite3_finalize(s);
        }
        sqlite3_close(h);
        return result;
    }
};

TEST_F(History, SuccessfulAndFailedJobsAreRecordedWithTheirFilesIdentifiersAndOutcome) {
    {
        TempDir run;
        Ecu ecu(run.path());
        auto ok = flash("ok", ecu, {"--log", (dir.path() / "trace.log").string()});
        EXPECT_EQ(ok->wait(), 0) << ok->err();
    }
    {
        TempDir run;
        Ecu ecu(run.path(), json{{"faults", json::array({{{"request", "31 01 FF 00"}, {"nrc", 0x22}}})}});
        auto bad = flash("bad", ecu);
        EXPECT_EQ(bad->wait(), 1) << bad->err();
    }
    const std::vector<json> rows = read({});
    ASSERT_EQ(rows.size(), 2u);
    const json& failed = rows[0];  // newest first
    const json& flashed = rows[1];
    EXPECT_EQ(flashed.at("state"), "flashed");
    EXPECT_EQ(flashed.at("serial"), "SN-ok");
    EXPECT_EQ(flashed.at("program"), "brisa-flash");
    EXPECT_EQ(flashed.at("template").at("oem"), "Halvik Automotive");
    EXPECT_EQ(flashed.at("device").at("name"), "J2534");
    EXPECT_EQ(flashed.at("can_ids").at("physical"), "7E0");
    EXPECT_EQ(flashed.at("trace_log"), (dir.path() / "trace.log").string());
    EXPECT_GT(flashed.at("bytes").get<std::int64_t>(), 0);
    std::string hex, why;
    ASSERT_TRUE(brisa::platform::sha256Of(project(), hex, why));
    EXPECT_EQ(flashed.at("project_sha256"), hex);

    // Each datablock: its file's hash, and the checksums of its image (objcopy's, independently).
    ASSERT_EQ(flashed.at("datablocks").size(), 2u);
    for (const json& b : flashed.at("datablocks")) {
        const std::string path = b.at("path");
        ASSERT_TRUE(brisa::platform::sha256Of(path, hex, why)) << path;
        EXPECT_EQ(b.at("sha256"), hex);
        const fs::path image = dir.path() / (fs::path(path).filename().string() + ".bin");
        const std::string format = fs::path(path).extension() == ".hex" ? "ihex" : "srec";
        ASSERT_EQ(std::system(("objcopy -I " + format + " -O binary --gap-fill 0xff " + path + " " + image.string()).c_str()), 0);
        const std::string bytes = slurp(image);
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        char crc32[12];
        std::snprintf(crc32, sizeof crc32, "%08X", static_cast<unsigned>(ZelvoParserLib::CRCUtil::CalCrc32(static_cast<std::uint32_t>(bytes.size()), p)));
        EXPECT_EQ(b.at("crc32"), crc32) << path;
        EXPECT_EQ(b.at("length"), bytes.size());
    }
    // The identifiers it read and wrote.
    bool readSerial = false, wroteFingerprint = false;
    for (const json& id : flashed.at("identifiers")) {
        if (id.at("kind") == "read" && id.at("did") == "F187") readSerial = true;
        if (id.at("kind") == "write" && id.at("did") == "F198")
            wroteFingerprint = id.at("text").get<std::string>().find("SN-ok") != std::string::npos;
    }
    EXPECT_TRUE(readSerial) << flashed.at("identifiers").dump();
    EXPECT_TRUE(wroteFingerprint) << flashed.at("identifiers").dump();

    EXPECT_EQ(failed.at("state"), "failed");
    EXPECT_FALSE(failed.at("failing_line").get<std::string>().empty());
    ASSERT_EQ(failed.at("negatives").size(), 1u);
    EXPECT_EQ(failed.at("negatives")[0], (json{{"service", "31"}, {"nrc", "22"}}));

    // Filters: --last, --since, and --ecu by an identifier the first job read.
    EXPECT_EQ(read({"--last", "1"}).size(), 1u);
    EXPECT_EQ(read({"--since", "2000-01-01"}).size(), 2u);
    EXPECT_TRUE(read({"--since", "2999-01-01T08:00"}).empty());
    std::string partNumber;
    for (const json& id : flashed.at("identifiers"))
        if (id.at("did") == "F187") partNumber = id.at("text");
    EXPECT_EQ(read({"--ecu", partNumber}).size(), 2u);
    EXPECT_TRUE(read({"--ecu", "NO-SUCH-ECU"}).empty());
    EXPECT_EQ(read({flashed.at("id").get<std::string>()}).at(0).at("id"), flashed.at("id"));
}

// Where a job failed is shown with its failing line, in every form --history gives.
// A real job the ECU refuses at security access: brisa-flash's own end event and
// the history both say where it failed, from the same outcome.
// A real job the ECU refuses at security access: brisa-flash's own end event and
// the history both say where it failed, from the same outcome.
// A file a writer created but never wrote to (killed while making it) is no
// damaged history: the query says there is nothing yet.
TEST_F(History, AFileAWriterNeverWroteToReadsAsNoJobYet) {
    fs::create_directories(db.parent_path());
    std::ofstream(db).flush();
    auto q = query({}, "empty");
    EXPECT_EQ(q->wait(), 2);
    EXPECT_NE(q->err().find("no job recorded yet"), std::string::npos) << q->err();
    EXPECT_EQ(fs::file_size(db), 0u) << "a query leaves the file as it is";
}

TEST_F(History, AWrongKeyIsNamedByStageServiceAndNrcInTheRunAndInTheHistory) {
    TempDir run;
    Ecu ecu(run.path(), json{{"faults", json::array({{{"request", "27 02"}, {"nrc", 0x35}}})}});
    auto f = flash("key", ecu, {"--json"});
    EXPECT_EQ(f->wait(), 1) << f->err();
    ecu.stop();
    json end;
    std::istringstream lines(f->out());
    for (std::string line; std::getline(lines, line);)
        if (const json e = json::parse(line, nullptr, false); e.is_object() && e.value("event", "") == "end") end = e;
    ASSERT_TRUE(end.is_object()) << f->out();
    const std::string nrcText = UDSClientAccess::UDSErrors::Describe(0x35);
    EXPECT_EQ(end.value("outcome", ""), "failed");
    EXPECT_EQ(end.value("stage", ""), "Pre-programming");
    EXPECT_EQ(end.value("service", ""), "27");
    EXPECT_EQ(end.value("nrc", ""), "35");
    EXPECT_EQ(end.value("nrc_text", ""), nrcText);

    const std::vector<json> rows = read({});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].contains("failure")) << rows[0].dump();
    const json& failure = rows[0].at("failure");
    EXPECT_EQ(failure.value("stage", ""), "Pre-programming") << failure.dump();
    EXPECT_EQ(failure.at("service"), end.at("service")) << failure.dump();
    EXPECT_EQ(failure.at("nrc"), end.at("nrc")) << failure.dump();
    EXPECT_EQ(failure.value("nrc_text", ""), nrcText) << failure.dump();
}

TEST_F(History, WhereAJobFailedIsShownWithItsFailingLine) {
    {
        brisa::history::HistoryStore store;
        ASSERT_TRUE(store.open(db)) << store.warning();
        brisa::history::JobStart key, link;
        key.id = "11111111-1111-4111-8111-111111111111";
        key.startedUtc = "2026-12-20T08:00:00.000Z";
        key.projectPath = "/plant/front.zProj";
        link.id = "22222222-2222-4222-8222-222222222222";
        link.startedUtc = "2026-12-20T09:00:00.000Z";
        link.projectPath = "/plant/rear.zProj";
        brisa::history::JobEnd wrongKey;
        wrongKey.outcome = "failed";
        wrongKey.failingLine = "Security Access: NRC 35";
        wrongKey.failingStage = "Pre-programming";
        wrongKey.failingService = 0x27;
        wrongKey.nrc = 0x35;
        wrongKey.nrcText = "invalidKey";
        brisa::history::JobEnd lost;
        lost.outcome = "failed";
        lost.failingLine = "Transfer Data: NO RESPONSE";
        lost.failingStage = "Datablock programming";
        lost.failingService = 0x36;
        lost.linkError = "PassThruReadMsgs failed with status 8, device gone";
        ASSERT_TRUE(store.begin(key) && store.end(key.id, wrongKey) && store.begin(link) && store.end(link.id, lost))
            << store.warning();
    }
    auto csv = query({"--csv"}, "csv");
    ASSERT_EQ(csv->wait(), 0) << csv->err();
    std::istringstream lines(csv->out());
    std::string header, newest, oldest;
    std::getline(lines, header);
    std::getline(lines, newest);
    std::getline(lines, oldest);
    // The earlier columns stay where they were; the new ones come after them.
    EXPECT_EQ(header,
              "id,started,state,program,channel,serial,project,device,bytes,duration_ms,failing_line,identifiers,"
              "failing_stage,failing_service,failing_nrc,failing_nrc_text,link_error");
    EXPECT_NE(newest.find(",Transfer Data: NO RESPONSE,,Datablock programming,36,,,"
                          "\"PassThruReadMsgs failed with status 8, device gone\""),
              std::string::npos)
        << newest;
    EXPECT_NE(oldest.find(",Security Access: NRC 35,,Pre-programming,27,35,invalidKey,"), std::string::npos) << oldest;

    auto text = query({}, "text");
    ASSERT_EQ(text->wait(), 0) << text->err();
    EXPECT_NE(text->out().find("| Security Access: NRC 35 (Pre-programming, service 27, NRC 35 invalidKey)\n"),
              std::string::npos)
        << text->out();
    EXPECT_NE(text->out().find("| Transfer Data: NO RESPONSE (Datablock programming, service 36, link: "
                               "PassThruReadMsgs failed with status 8, device gone)\n"),
              std::string::npos)
        << text->out();

    const std::vector<json> rows = read({});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].at("failure"), (json{{"stage", "Pre-programming"},
                                           {"service", "27"},
                                           {"nrc", "35"},
                                           {"nrc_text", "invalidKey"},
                                           {"link_error", ""}}));
    EXPECT_TRUE(rows[0].at("failure").at("nrc").is_null());
    EXPECT_EQ(rows[0].at("failure").at("link_error"), "PassThruReadMsgs failed with status 8, device gone");
}

TEST_F(History, FourRunnersAtOnceAreAllRecorded) {
    std::vector<std::unique_ptr<TempDir>> runs;
    std::vector<std::unique_ptr<Ecu>> ecus;
    std::vector<std::unique_ptr<Process>> flashes;
    // All ECUs exist before the first job starts, so the four starts lie close together and the
    // jobs compete for the database.
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::make_unique<TempDir>());
        ecus.push_back(std::make_unique<Ecu>(runs.back()->path()));
    }
    for (int i = 0; i < 4; ++i) flashes.push_back(flash("r" + std::to_string(i), *ecus[static_cast<std::size_t>(i)]));
    for (auto& f : flashes) {
        EXPECT_EQ(f->wait(), 0) << f->err();
        // Exit status 0 does not prove that the job was recorded, since a history failure only
        // warns. The error output must not mention the history either.
        EXPECT_EQ(f->err().find("history"), std::string::npos) << f->err();
    }
    const std::vector<json> rows = read({});
    ASSERT_EQ(rows.size(), 4u);
    for (const json& r : rows) EXPECT_EQ(r.at("state"), "flashed");
}

TEST_F(History, AKilledJobReadsAsInterruptedAndTheFileStaysIntact) {
    TempDir run;
    Ecu ecu(run.path(), json{{"erase", {{"time_ms", 5000}}}});
    auto killed = flash("k", ecu);
    // The job's first line comes after its row is written; the kill lands in the 5 s erase.
    ASSERT_TRUE(waitFor(*killed, "File CRC Calculating")) << killed->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->wait(), 128 + SIGKILL);
    const std::vector<json> rows = read({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("state"), "interrupted");
    EXPECT_EQ(integrity(), "ok");
}

TEST_F(History, AnUnusableHistoryNeverStopsAFlash) {
    // A read-only folder (root ignores permissions, so a file where the folder should be), then a damaged file.
    fs::create_directories(db.parent_path().parent_path());
    std::ofstream(db.parent_path()) << "not a folder";
    {
        TempDir run;
        Ecu ecu(run.path());
        auto f = flash("ro", ecu);
        EXPECT_EQ(f->wait(), 0) << f->err();
        EXPECT_NE(f->err().find("warning: flash history"), std::string::npos) << f->err();
    }
    fs::remove(db.parent_path());
    fs::create_directories(db.parent_path());
    std::ofstream(db) << std::string(8192, 'x');
    {
        TempDir run;
        Ecu ecu(run.path());
        auto f = flash("cx", ecu);
        EXPECT_EQ(f->wait(), 0) << f->err();
        EXPECT_NE(f->err().find("moved aside"), std::string::npos) << f->err();
    }
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
        aside += e.path().filename().string().rfind("history.db.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(read({}).size(), 1u) << "the new history holds the job";

    // Another writer holds the history: the flash goes on after a short wait, not a long one.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        TempDir run;
        Ecu ecu(run.path());
        const auto started = std::chrono::steady_clock::now();
        auto f = flash("locked", ecu);
        EXPECT_EQ(f->wait(), 0) << f->err();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(f->err().find("warning: flash history"), std::string::npos) << f->err();
        // The job alone takes a few seconds; waiting out the lock once per retry took nearly a minute.
        EXPECT_LT(took, std::chrono::seconds(30 * BRISA_TEST_SLOWDOWN));
    }
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(read({}).size(), 1u) << "the job of the locked history is not recorded";
}

// Another program holds the history's write lock for 2 s while a job records:
// the job waits for nothing and loses nothing of its record.
TEST_F(History, AWriteLockHeldForTwoSecondsMidJobLosesNothing) {
    {
        TempDir run;
        Ecu ecu(run.path());
        auto first = flash("first", ecu);
        ASSERT_EQ(first->wait(), 0) << first->err();
    }
    const json unlocked = read({}).at(0);
    ASSERT_GE(unlocked.at("identifiers").size(), 3u);

    // Locked as the part number is read (identifiers of the job), and as the ECU is reset (the job's end).
    for (const std::string lockedFrom : {"Security Access Level 01", "ECU Hard Reset"}) {
        SCOPED_TRACE(lockedFrom);
        TempDir run;
        Ecu ecu(run.path());
        auto job = flash("lock", ecu);
        ASSERT_TRUE(waitFor(*job, lockedFrom)) << job->out() << job->err();
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        EXPECT_EQ(job->wait(), 0) << job->err();
        EXPECT_EQ(job->err().find("not recorded"), std::string::npos) << job->err();

        const json row = read({"--last", "1"}).at(0);
        EXPECT_EQ(row.at("state"), "flashed");
        EXPECT_EQ(row.at("serial"), "SN-lock");
        EXPECT_EQ(row.at("datablocks").size(), unlocked.at("datablocks").size());
        std::vector<std::string> kinds, expected;
        for (const json& id : row.at("identifiers")) kinds.push_back(id.at("kind").get<std::string>() + " " + id.at("did").get<std::string>());
        for (const json& id : unlocked.at("identifiers"))
            expected.push_back(id.at("kind").get<std::string>() + " " + id.at("did").get<std::string>());
        EXPECT_EQ(kinds, expected) << "every identifier, in the order the job met them";
        EXPECT_GT(row.at("bytes").get<std::int64_t>(), 0);
    }
}

// A history of a few jobs with one page past the header overwritten.
void writeDamagedHistory(const fs::path& db) {
    fs::create_directories(db.parent_path());
    {
        brisa::history::HistoryStore store;
        ASSERT_TRUE(store.open(db)) << store.warning();
        for (int i = 0; i < 40; ++i) {
            brisa::history::JobStart start;
            start.id = brisa::history::newJobId();
            start.startedUtc = "2026-12-20T08:" + std::to_string(10 + i) + ":00.000Z";
            start.projectPath = "/plant/" + std::string(200, 'p') + ".zProj";
            ASSERT_TRUE(store.begin(start));
            ASSERT_TRUE(store.identifier(start.id, {false, 0xF18C, {'S', 'N', static_cast<std::uint8_t>('0' + i % 10)}}));
            ASSERT_TRUE(store.end(start.id, {"flashed", "", 100, 1000, std::string(300, 't'), ""}));
        }
    }  // closed: the WAL is checkpointed into the file and removed
    ASSERT_FALSE(fs::exists(db.string() + "-wal"));
    const auto size = fs::file_size(db);
    ASSERT_GE(size, 8u * 4096u);
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(History, ADamagedFileIsReportedByQueriesAndMovedAsideOnceByTheNextJob) {
    ASSERT_NO_FATAL_FAILURE(writeDamagedHistory(db));
    const auto before = folderState();
    for (const char* format : {"--json", "--csv"}) {
        auto q = query({format}, "damaged");
        EXPECT_EQ(q->wait(), 2) << q->out();
        EXPECT_NE(q->err().find("damaged"), std::string::npos) << q->err();
        EXPECT_EQ(q->out().find("flashed"), std::string::npos);
    }
    EXPECT_EQ(folderState(), before) << "a query leaves the damaged file where and as it is";

    for (const char* tag : {"after1", "after2"}) {
        TempDir run;
        Ecu ecu(run.path());
        auto f = flash(tag, ecu);
        EXPECT_EQ(f->wait(), 0) << f->err();
        EXPECT_EQ(f->err().find("not recorded"), std::string::npos) << f->err();
        if (std::string(tag) == "after1")
            EXPECT_NE(f->err().find("moved aside"), std::string::npos) << f->err();
        else
            EXPECT_EQ(f->err().find("warning"), std::string::npos) << "moved once: " << f->err();
    }
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
        aside += e.path().filename().string().rfind("history.db.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1u);
    const std::vector<json> rows = read({});
    ASSERT_EQ(rows.size(), 2u);
    for (const json& r : rows) EXPECT_EQ(r.at("state"), "flashed");
    EXPECT_EQ(integrity(), "ok");
}

// --history reads; it never writes, migrates or renames the file it is given.
TEST_F(History, QueriesLeaveTheFileAsItIs) {
    {
        TempDir run;
        Ecu ecu(run.path());
        auto f = flash("ro", ecu);
        ASSERT_EQ(f->wait(), 0) << f->err();
    }
    // A read-only history is listed (as root, chmod stops nothing: the bytes and times tell).
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto before = folderState();
    {
        auto q = query({}, "readonly");
        EXPECT_EQ(q->wait(), 0) << q->err();
        EXPECT_NE(q->out().find("flashed"), std::string::npos) << q->out();
        EXPECT_NE(q->out().find("demo.zProj"), std::string::npos) << q->out();
    }
    EXPECT_EQ(folderState(), before);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"not a database", [&] { std::ofstream(db) << std::string(8192, 'x'); }, "not a database"},
        {"another program's database",
         [&] {
             sqlite3* h = nullptr;
             sqlite3_open(db.c_str(), &h);
             sqlite3_exec(h, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')", nullptr, nullptr, nullptr);
             sqlite3_close(h);
         },
         "not a flash history"},
        // What a writer killed while creating the file leaves: nothing recorded, nothing damaged.
        {"an empty file", [&] { std::ofstream{db}; }, "no job recorded yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(db.parent_path());
        fs::create_directories(db.parent_path());
        c.make();
        before = folderState();
        auto q = query({}, "bad");
        EXPECT_EQ(q->wait(), 2);
        EXPECT_NE(q->err().find(c.reason), std::string::npos) << q->err();
        EXPECT_NE(q->err().find(db.string()), std::string::npos) << q->err();
        EXPECT_EQ(folderState(), before);
    }
}

// --since takes a UTC date, optionally with the time of day; anything else is refused before the file is read.
TEST_F(History, SinceTakesTheDocumentedFormsOnly) {
    {
        TempDir run;
        Ecu ecu(run.path());
        auto f = flash("since", ecu);
        ASSERT_EQ(f->wait(), 0) << f->err();
    }
    const struct {
        const char* since;
        int rows;  // -1: refused
    } cases[] = {
        {"2026-12-20", 1},          {"2026-12-20T08:00", 1},   {"2026-12-20T08:00:30", 1}, {"2026-12-20T08:00Z", 1},
        {"2999-01-01T08:00", 0},    {"2024-02-29", 1},         {"yesterday", -1},          {"2027-13-45", -1},
        {"01/01/2027", -1},         {"2026-02-29", -1},        {"2026-12-20T24:00", -1},   {"2026-12-20T08:60", -1},
        {"2026-12-20 08:00", -1},   {"2026-12-2", -1},         {"2026-12-20T08", -1},      {"", -1},
        {"2026-12-20T08:00:00.5", -1}, {"+2026-12-20", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--since '") + c.since + "'");
        auto q = query({"--since", c.since, "--csv"});
        if (c.rows < 0) {
            EXPECT_EQ(q->wait(), 2);
            EXPECT_NE(q->err().find("--since"), std::string::npos) << q->err();
            EXPECT_NE(q->err().find("2026-12-20T08:00"), std::string::npos) << "names the forms: " << q->err();
            EXPECT_EQ(q->out(), "");
        } else {
            EXPECT_EQ(q->wait(), 0) << q->err();
            std::size_t lines = 0;
            for (char ch : q->out()) lines += ch == '\n';
            EXPECT_EQ(lines, 1u + static_cast<std::size_t>(c.rows)) << q->out();
        }
    }
}

// scripts/demo runs in folders of its own: the user's home gets no history, recent list or cache from it.
TEST_F(History, TheDemoLeavesTheUsersFoldersAlone) {
    // The demo script in a tree of its own, whose setup and build are done already.
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "scripts");
    fs::copy_file(sourceDir() / "scripts" / "demo", tree / "scripts" / "demo");
    for (const char* done : {"setup", "build"}) {
        std::ofstream(tree / "scripts" / done) << "#!/bin/sh\nexit 0\n";
        fs::permissions(tree / "scripts" / done, fs::perms::owner_all);
    }
    fs::create_directory_symlink(sourceDir() / "examples", tree / "examples");
    const fs::path home = dir.path() / "home";
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
    std::map<std::string, std::string> env = {{"HOME", home.string()}, {"TMPDIR", tmp.string()},
                                              {"BRISA_BUILD_DIR", buildDir().string()}};
    // Unset as far as the programs go: an empty value means the default folder under HOME.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "BRISA_HISTORY",
                             "BRISA_PASSTHRU_PATH", "BRISA_TEMPLATE_BASE", "BRISA_VBUS", "BRISA_CANDUMP"})
        env[name] = "";
    Process demo({"/bin/bash", (tree / "scripts" / "demo").string()}, dir.path() / "demo.out", dir.path() / "demo.err", env);
    ASSERT_EQ(demo.wait(), 0) << demo.out() << demo.err();
    EXPECT_NE(demo.out().find("demo outcome: flashed"), std::string::npos) << demo.out();
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_TRUE(fs::is_empty(tmp)) << "the work folder is removed";
}

}  // namespace
