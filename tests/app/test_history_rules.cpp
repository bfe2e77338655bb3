// The history dialog's rows, filter, details and CSV, and the window's
// history warning, without a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <pugixml.hpp>

#include "AppFakes.h"
#include "HistoryJobs.h"
#include "app/FlashChain.h"
#include "app/HistoryRules.h"
#include "cli/HistoryCommand.h"
#include "platform/Notifier.h"
#include "session/FlashFlow.h"

namespace apptest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Points BRISA_HISTORY at a path inside the test's own folder, replacing any value already set.
// The database itself does not exist until a test writes it.
class HistoryView : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("BRISA_HISTORY", db.c_str(), 1); }
    void TearDown() override { ::unsetenv("BRISA_HISTORY"); }

    // Must stay declared before db, whose initialiser reads dir.path; members are initialised in
    // declaration order.
    TempDir dir;
    std::filesystem::path db = dir.path / "history.db";
};

TEST_F(HistoryView, RowsFilterDetailsAndCsvAsBrisaFlashWritesIt) {
    ASSERT_TRUE(recordTwoJobs(db));
    const HistoryListing listing = readHistory();
    EXPECT_EQ(listing.note, "");
    ASSERT_EQ(listing.jobs.size(), 2u);
    EXPECT_THAT(historyCells(listing.jobs[1]),
                ElementsAre("2026-12-20 08:00:00", "front.zProj", "F18C=SN123 F187=AB12", "failed", "1.5 s"));
    EXPECT_EQ(historyCells(listing.jobs[0])[1], "rear.zProj");

    auto matching = [&](const std::string& filter) {
        std::vector<std::string> projects;
        for (const auto& job : listing.jobs)
            if (historyMatches(job, filter)) projects.push_back(historyCells(job)[1]);
        return projects;
    };
    EXPECT_THAT(matching("sn123"), ElementsAre("front.zProj"));
    EXPECT_THAT(matching("SN-B"), ElementsAre("rear.zProj"));
    EXPECT_THAT(matching("FRONT"), ElementsAre("front.zProj"));
    EXPECT_THAT(matching("F18C=SN999"), ElementsAre("rear.zProj"));
    EXPECT_THAT(matching("20261220"), ElementsAre("front.zProj")) << "the written identifier, as hex";
    EXPECT_THAT(matching("SN"), ElementsAre("rear.zProj", "front.zProj"));

    const std::string details = historyDetails(listing.jobs[1]);
    EXPECT_THAT(details, HasSubstr("CODE  start 0x10000  length 49152  CRC-16 1234  CRC-32 CAFEF00D"));
    EXPECT_THAT(details, HasSubstr("SHA-256 " + std::string(64, 'c')));
    EXPECT_THAT(details, HasSubstr("read    F18C = SN123"));
    EXPECT_THAT(details, HasSubstr("written F199"));
    EXPECT_THAT(details, HasSubstr("service 31  NRC 22"));
    EXPECT_THAT(details, HasSubstr("Serial: SN-A"));
    EXPECT_THAT(details, HasSubstr("Failing line: Erase, refused\nFailed at: Pre-programming, service 31, NRC 22 "
                                   "conditionsNotCorrect\n"));

    // The export is brisa-flash --history --csv, line for line.
    std::FILE* out = std::tmpfile();
    brisa::cli::HistoryRequest csv;
    csv.format = brisa::cli::HistoryFormat::Csv;
    ASSERT_EQ(brisa::cli::printHistory(csv, out, stderr), 0);
    std::rewind(out);
    std::string printed;
    for (int c; (c = std::fgetc(out)) != EOF;) printed += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(historyCsv(listing.jobs), printed);
    EXPECT_THAT(printed, HasSubstr(",\"Erase, refused\",F18C=SN123 F187=AB12,Pre-programming,31,22,conditionsNotCorrect,\n"));
}

TEST_F(HistoryView, AHistoryThatIsOffOrMissingGivesANoteAndNoJobs) {
    // SetUp only names the file, so at this point there is nothing to open.
    HistoryListing missing = readHistory();
    EXPECT_TRUE(missing.jobs.empty());
    EXPECT_EQ(missing.note, "No flash history yet (" + db.string() + ").");
    EXPECT_FALSE(std::filesystem::exists(db)) << "reading must not create the file";
    ::setenv("BRISA_HISTORY", "off", 1);
    const HistoryListing off = readHistory();
    EXPECT_TRUE(off.jobs.empty());
    EXPECT_EQ(off.note, "The flash history is off (BRISA_HISTORY=off).");
}

class RecordingSink : public EngineEventSink {
public:
    void OnProgressChanged() override {}
    void ProcessingResultsGridUpdater(const std::string& text, std::uint8_t) override {
        std::lock_guard lock(mutex);
        events.push_back("line " + text);
    }
    void FlashInformationUpdate(const std::string& text) override {
        std::lock_guard lock(mutex);
        information.push_back(text);
    }
    void ProcessingResultTrace(const UDSClientAccess::TraceRecord&) override {}
    void OnStageFailed(const UDSClientAccess::JobOutcome& outcome) override {
        std::lock_guard lock(mutex);
        events.push_back("failed " + std::to_string(static_cast<int>(outcome.result)));
    }
    void OnJobFinished(const UDSClientAccess::JobOutcome& outcome) override {
        std::lock_guard lock(mutex);
        events.push_back("finished " + std::to_string(static_cast<int>(outcome.result)));
    }
    std::mutex mutex;
    std::vector<std::string> information;
    std::vector<std::string> events;  // lines, first failure and end, in order
};

// The window's backend hands on the job's first failure before its "Fail"
// line, so the failure box has it, and the job's end after it.
using WindowBackend = HistoryView;
TEST_F(WindowBackend, TheFirstFailureReachesTheWindowBeforeItsFailLine) {
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = brisa::platform::setNotifier(&notes);
    RecordingSink sink;
    {
        EngineFlashBackend backend;
        backend.subscribe(sink);
        // A project that cannot be read fails the job before anything is sent.
        backend.start((dir.path / "missing.zProj").string(), {});
        backend.waitForJob();
    }
    brisa::platform::setNotifier(previous);
    const std::string failed = "failed " + std::to_string(static_cast<int>(UDSClientAccess::JobResult::Failed));
    const std::string finished = "finished " + std::to_string(static_cast<int>(UDSClientAccess::JobResult::Failed));
    std::lock_guard lock(sink.mutex);
    EXPECT_THAT(sink.events, ElementsAre("line File CRC Calculating", failed, "line Fail", finished));
    EXPECT_FALSE(notes.messages().empty()) << "the reason is shown";
}

// The window's backend is the session a flow runs on: the project's checks,
// its trust and connect step go through it, and a device that is not
// registered ends the run before anything is prepared, with why.
TEST_F(WindowBackend, AFlowRunsOnTheWindowsBackend) {
    const std::filesystem::path examples = std::filesystem::path(BRISA_TEST_SOURCE_DIR) / "examples";
    ::setenv("BRISA_TEMPLATE_BASE", examples.c_str(), 1);
    // No descriptor anywhere: no device is registered.
    std::filesystem::create_directories(dir.path / "devices");
    ::setenv("BRISA_PASSTHRU_PATH", (dir.path / "devices").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path / "cache").c_str(), 1);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((examples / "demo/demo.zProj").c_str()));
    for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
        n.node().text().set(std::filesystem::weakly_canonical(examples / "demo" / n.node().text().get()).c_str());
    const std::string project = (dir.path / "demo.zProj").string();
    doc.save_file(project.c_str());

    struct Events final : FlowEvents {
        std::vector<ConnectStep> connects;
        std::vector<std::string> notes;
        std::vector<FlowStage> stages;
        void connected(const ConnectResult& r) override { connects.push_back(r.step); }
        void note(const std::string& text) override { notes.push_back(text); }
        void stage(FlowStage s) override { stages.push_back(s); }
    } events;
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = brisa::platform::setNotifier(&notes);
    FlowSummary summary;
    {
        EngineFlashBackend backend;
        FlowOptions options;
        options.project = project;
        options.seedkey = (std::filesystem::path(BRISA_TEST_BUILD_DIR) / "lib" / "libbrisa-demo-seedkey.so").string();
        options.trustSeedkey = true;
        options.program = "brisa";
        summary = FlashFlow(backend, events).run(options);
    }
    brisa::platform::setNotifier(previous);
    EXPECT_EQ(summary.end, FlowEnd::NotStarted);
    EXPECT_THAT(events.stages, ElementsAre(FlowStage::Connecting));
    EXPECT_THAT(events.connects, ElementsAre(ConnectStep::FirstFailure));
    ASSERT_FALSE(events.notes.empty());
    EXPECT_THAT(events.notes.back(), HasSubstr("no PassThru descriptor with \"NAME\": \"J2534\" was found"));
}

// The window's history warning is an information line, not a stderr line.
TEST_F(HistoryView, TheWindowsHistoryWarningReachesItsInformationList) {
    // A history inside a regular file cannot be created.
    const std::string blocker = dir.file("blocker", "x");
    ::setenv("BRISA_HISTORY", (blocker + "/history.db").c_str(), 1);
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = brisa::platform::setNotifier(&notes);
    RecordingSink sink;
    {
        EngineFlashBackend backend;
        backend.subscribe(sink);
        backend.start(dir.file("none.zProj", "<TemplateInfo/>"), {});
        backend.waitForJob();
    }
    brisa::platform::setNotifier(previous);
    std::lock_guard lock(sink.mutex);
    ASSERT_FALSE(sink.information.empty());
    EXPECT_EQ(sink.information.front().rfind("warning: flash history " + blocker + "/history.db: cannot open", 0), 0u)
        << sink.information.front();
}

}  // namespace
}  // namespace apptest
