// The flow over a scripted session: what reaches the session, and when,
// without a device or an ECU.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "session/FlashFlow.h"

namespace {

namespace fs = std::filesystem;
using namespace ZelvoBrisa;
using UDSClientAccess::JobOutcome;
using UDSClientAccess::JobResult;

// A session whose job runs until it is aborted (or ended by the test), and
// whose preparation can be held.
class ScriptedSession final : public FlowSession {
public:
    std::deque<ConnectResult> connects;  // empty: connected
    std::atomic<bool> holdPreparation{false};
    std::atomic<bool> preparing{false};
    std::atomic<int> aborts{0}, connectAborts{0}, abandons{0}, starts{0};

    std::shared_ptr<const std::vector<J2534Device>> devices() const override {
        return std::make_shared<const std::vector<J2534Device>>();
    }
    std::string deviceError() const override { return {}; }
    bool trustForThisRun(const std::string&) override { return true; }
    void trustForThisRun(const brisa::platform::LibraryCheck&) override {}
    brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const override {
        brisa::platform::LibraryCheck check;
        check.given = path;
        check.trust = brisa::platform::Trust::Installed;
        return check;
    }
    std::optional<std::string> seedKeyProblem(const std::string&, const std::string&) const override {
        return std::nullopt;
    }
    void identify(JobHistory::Identity, std::function<void(const std::string&)>, const std::string&) override {}
    void selectDevice(const std::string&) override {}
    ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes&) override {
        if (connects.empty()) return {};
        const ConnectResult r = connects.front();
        connects.pop_front();
        return r;
    }
    void abortConnect() override { ++connectAborts; }
    std::uint16_t doipEcuAddress() const override { return 0x0E00; }
    ZelvoParserLib::PreparationResult prepare(const RovadavDataModels::DatablockMap&, RovadavDataModels::FlashFileMap&,
                                              const std::function<void(ZelvoParserLib::SegmentRow)>&,
                                              const std::optional<TemplateValues>&) override {
        preparing = true;
        while (holdPreparation) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        preparing = false;
        return {true, 4096, {}, {}};
    }
    void abandon() override { ++abandons; }
    FlowJobEvents jobEvents() override { return {results, information, trace, stageFailed, finished}; }
    std::string elapsedTime() const override { return "00:00:00.00"; }
    bool takeTraceClear() override { return false; }
    std::int64_t progress() const override { return 0; }
    void start(const std::string&, UDSClientAccess::JobSettings) override {
        std::lock_guard lock(mutex_);
        ++starts;
        running_ = true;
    }
    bool running() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    void waitForJob() override {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return !running_; });
    }
    // The first abort fails the job, as the engine's does; its fail procedure ends it.
    void abort() override {
        if (++aborts == 1) endJob(JobResult::Aborted);
    }
    void endJob(JobResult result) {
        results.raise(result == JobResult::Flashed ? "" : "Fail", 1);
        finished.raise(JobOutcome(result));
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        ended_.notify_all();
    }

    UDSClientAccess::Event<const std::string&, std::uint8_t> results;
    UDSClientAccess::Event<const std::string&> information;
    UDSClientAccess::Event<const UDSClientAccess::TraceRecord&> trace;
    UDSClientAccess::Event<const JobOutcome&> stageFailed, finished;

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
};

struct Events final : FlowEvents {
    std::mutex mutex;
    std::vector<FlowStage> stages;
    std::vector<std::string> notes;
    void stage(FlowStage s) override {
        std::lock_guard lock(mutex);
        stages.push_back(s);
    }
    void note(const std::string& text) override {
        std::lock_guard lock(mutex);
        notes.push_back(text);
    }
    bool reached(FlowStage s) {
        std::lock_guard lock(mutex);
        return std::find(stages.begin(), stages.end(), s) != stages.end();
    }
};

class FlashFlowTest : public ::testing::Test {
protected:
    FlashFlowTest() {
        dir_ = fs::temp_directory_path() / ("brisa-flow-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path examples = fs::path(BRISA_TEST_SOURCE_DIR) / "examples";
        setenv("BRISA_TEMPLATE_BASE", examples.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((examples / "demo/demo.zProj").c_str()));
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
            n.node().text().set(fs::weakly_canonical(examples / "demo" / n.node().text().get()).c_str());
        options_.project = (dir_ / "demo.zProj").string();
        doc.save_file(options_.project.c_str());
    }
    ~FlashFlowTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void waitFor(const std::function<bool()>& done) {
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    fs::path dir_;
    FlowOptions options_;
};

// Each interrupt() is one abort the session has by the time the call
// returns; once the job has ended, one more goes nowhere (it would fail the
// session's next job).
TEST_F(FlashFlowTest, AnInterruptReachesTheRunningJobBeforeItReturns) {
    ScriptedSession session;
    Events events;
    FlashFlow flow(session, events);
    FlowSummary summary;
    std::thread run([&] { summary = flow.run(options_); });
    waitFor([&] { return session.running(); });
    flow.interrupt();
    EXPECT_EQ(session.aborts.load(), 1);
    flow.interrupt();
    EXPECT_EQ(session.aborts.load(), 2);
    run.join();
    flow.interrupt();
    EXPECT_EQ(session.aborts.load(), 2);
    EXPECT_EQ(summary.end, FlowEnd::Interrupted);
    ASSERT_EQ(events.notes.size(), 2u);
    EXPECT_EQ(events.notes[1], "interrupted again: skipping the rest of the fail procedure");
}

// Before the job an interrupt gives up what was connected and prepared:
// nothing starts and nothing is sent, whatever the step it lands in.
TEST_F(FlashFlowTest, AnInterruptBeforeTheJobStartsNothing) {
    for (const bool beforeRun : {true, false}) {
        SCOPED_TRACE(beforeRun ? "before the run" : "during the preparation");
        ScriptedSession session;
        session.holdPreparation = true;
        Events events;
        FlashFlow flow(session, events);
        if (beforeRun) {
            flow.interrupt();
            session.holdPreparation = false;
        }
        FlowSummary summary;
        std::thread run([&] { summary = flow.run(options_); });
        if (!beforeRun) {
            waitFor([&] { return session.preparing.load(); });
            flow.interrupt();
            session.holdPreparation = false;
        }
        run.join();
        EXPECT_EQ(summary.end, FlowEnd::Interrupted);
        EXPECT_EQ(session.starts.load(), 0);
        EXPECT_EQ(session.aborts.load(), 0);
        EXPECT_EQ(session.abandons.load(), 1);
        EXPECT_FALSE(events.reached(FlowStage::Flashing));
    }
}

// The connect's step decides whether the preparation follows: a tolerated
// failure goes on as a connect does; the others end the run before it.
TEST_F(FlashFlowTest, OnlyAConnectOrATolerableFailureGoesOnToTheJob) {
    const struct {
        ConnectStep step;
        bool started;
    } cases[] = {
        {ConnectStep::Connected, true},
        {ConnectStep::ToleratedFailure, true},
        {ConnectStep::FirstFailure, false},
        {ConnectStep::BadIdentifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        ScriptedSession session;
        session.connects.push_back({c.step, "scripted"});
        struct Connects final : FlowEvents {
            std::vector<ConnectStep> steps;
            void connected(const ConnectResult& r) override { steps.push_back(r.step); }
        } events;
        FlashFlow flow(session, events);
        FlowSummary summary;
        std::thread run([&] { summary = flow.run(options_); });
        if (c.started) {
            waitFor([&] { return session.starts.load() > 0; });
            session.endJob(JobResult::Flashed);
        }
        run.join();
        EXPECT_EQ(events.steps, std::vector<ConnectStep>{c.step});
        EXPECT_EQ(session.starts.load(), c.started ? 1 : 0);
        EXPECT_EQ(summary.end, c.started ? FlowEnd::Flashed : FlowEnd::NotStarted);
    }
}

}  // namespace
