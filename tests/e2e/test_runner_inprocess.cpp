// The runner's flash chain twice in one process: a failed job must leave
// nothing behind that stops the next one.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>

#include "E2eSupport.h"
#include "cli/FlashRunner.h"
#include "engine/UDSErrors.h"
#include "session/FlashFlow.h"
#include "platform/Notifier.h"
#include "session/FlashSession.h"
#include "vehicle/PassThruChannel.h"

using namespace e2e;
using nlohmann::json;

namespace {

// The process's PassThru devices, templates and folders under dir; the demo project written there.
fs::path useVirtualVehicle(const TempDir& dir) {
    setenv("BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path()).c_str(), 1);
    setenv("BRISA_TEMPLATE_BASE", (sourceDir() / "examples").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    return writeDemoProject(dir.path(), "demo.zProj");
}

}  // namespace

TEST(RunnerInProcess, SecondJobStartsCleanlyAfterAFailedOne) {
    TempDir dir;
    const fs::path project = useVirtualVehicle(dir);

    brisa::cli::RunOptions options;
    options.project = project.string();
    options.seedkey = (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    options.trustSeedkey = true;
    std::FILE* sink = std::fopen("/dev/null", "w");
    brisa::cli::RunReporter reporter({.json = false, .quiet = true, .colour = false, .liveBar = false, .channel = {}}, sink, sink);
    brisa::platform::setNotifier(&reporter);
    brisa::vehicle::PassThruChannel channel;
    ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, channel);
    std::atomic<int> interrupt{0};

    {
        TempDir run;
        Ecu ecu(run.path(), json{{"faults", json::array({{{"request", "31 01 FF 00"}, {"nrc", 0x22}}})}});
        setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
        EXPECT_EQ(brisa::cli::runFlash(session, options, reporter, interrupt), brisa::cli::EXIT_FAILED);
    }
    {
        TempDir run;
        Ecu ecu(run.path());
        setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
        EXPECT_EQ(brisa::cli::runFlash(session, options, reporter, interrupt), brisa::cli::EXIT_FLASHED);
        ecu.stop();
        const json report = ecu.report();
        ASSERT_EQ(report.at("checks").size(), 2u);
        for (const auto& c : report.at("checks")) EXPECT_TRUE(c.at("matched").get<bool>());
    }
    brisa::platform::setNotifier(nullptr);
    std::fclose(sink);
}

// A flow hands on the job's first failure while the job still runs, with
// what the outcome at its end says: a wrong key names service 27 and NRC 35.
TEST(RunnerInProcess, TheFlowPassesOnTheFirstFailureBeforeItsEnd) {
    TempDir dir;
    const fs::path project = useVirtualVehicle(dir);

    struct Events final : ZelvoBrisa::FlowEvents {
        std::mutex mutex;
        std::vector<std::string> order;
        std::vector<UDSClientAccess::JobOutcome> failures;
        UDSClientAccess::JobOutcome end;
        void stageFailed(const UDSClientAccess::JobOutcome& o) override {
            std::lock_guard lock(mutex);
            failures.push_back(o);
            order.push_back("failed");
        }
        void finished(const UDSClientAccess::JobOutcome& o, const ZelvoBrisa::FlowSummary&) override {
            std::lock_guard lock(mutex);
            end = o;
            order.push_back("finished");
        }
    } events;
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = brisa::platform::setNotifier(&notes);
    {
        TempDir run;
        Ecu ecu(run.path(), json{{"faults", json::array({{{"request", "27 02"}, {"nrc", 0x35}}})}});
        setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
        brisa::vehicle::PassThruChannel channel;
        ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, channel);
        ZelvoBrisa::FlowOptions options;
        options.project = project.string();
        options.seedkey = (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
        options.trustSeedkey = true;
        std::atomic<int> interrupt{0};
        ZelvoBrisa::FlashFlow flow(session, events);
        EXPECT_EQ(flow.run(options, interrupt).end, ZelvoBrisa::FlowEnd::Failed);
    }
    brisa::platform::setNotifier(previous);
    EXPECT_EQ(events.order, (std::vector<std::string>{"failed", "finished"}));
    ASSERT_EQ(events.failures.size(), 1u);
    EXPECT_EQ(events.failures[0], events.end) << ::testing::PrintToString(events.failures[0]);
    EXPECT_EQ(events.end.result, UDSClientAccess::JobResult::Failed);
    EXPECT_EQ(events.end.stage, "Pre-programming");
    EXPECT_EQ(events.end.service, std::optional<std::uint8_t>(0x27));
    EXPECT_EQ(events.end.nrc, std::optional<std::uint8_t>(0x35));
    EXPECT_EQ(events.end.nrcText, UDSClientAccess::UDSErrors::Describe(0x35));
}

// Two sessions of one process, each on its own channel, device, bus and ECU,
// started together: no job state may leak from one into the other.
TEST(RunnerInProcess, TwoSessionsAtOnceEachFlashTheirOwnImage) {
    constexpr std::uint32_t kCodeStart = 0x00010000;
    constexpr std::size_t kCodeLength = 49152;
    TempDir dir;
    Ecu ecuA(dir.path() / "a"), ecuB(dir.path() / "b");
    writeVirtualDescriptor(dir.path(), "StationA", ecuA.bus());
    setenv("BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path(), "StationB", ecuB.bus()).c_str(), 1);
    // Neither device may fall back to the default bus.
    setenv("BRISA_VBUS", "127.0.0.1:1", 1);
    setenv("BRISA_TEMPLATE_BASE", (sourceDir() / "examples").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    const fs::path root = dir.path() / "cache" / "Temp" / "ZelvoFlashingFiles";

    const fs::path codeA = sourceDir() / "examples/images/demo_code.hex";
    const fs::path codeB = dir.path() / "other_code.hex";
    std::ofstream(codeB) << alteredIntelHex(slurp(codeA));
    auto oracle = [&](const fs::path& file) {
        const fs::path out = dir.path() / (file.filename().string() + ".bin");
        const std::string cmd = "objcopy -I ihex -O binary --gap-fill 0xff " + file.string() + " " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(out);
    };
    const std::string imageA = oracle(codeA), imageB = oracle(codeB);
    ASSERT_EQ(imageA.size(), kCodeLength);
    ASSERT_NE(imageA, imageB);
    auto project = [&](const std::string& name, const fs::path& code) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo")) {
            pugi::xml_node path = n.node().child("Path");
            const bool isCode = std::string(n.node().child("Type").text().get()) == "CODE";
            path.text().set(fs::weakly_canonical(isCode ? code : sourceDir() / "examples/demo" / path.text().get()).c_str());
        }
        const fs::path p = dir.path() / name;
        doc.save_file(p.c_str());
        return p.string();
    };

    brisa::platform::RecordingNotifier notes;
    brisa::platform::setNotifier(&notes);
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::atomic<int> interrupt{0};
    auto run = [&](const std::string& device, const std::string& proj, int& status) {
        brisa::cli::RunOptions options;
        options.project = proj;
        options.device = device;
        options.serial = device;
        options.seedkey = (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
        options.trustSeedkey = true;
        brisa::cli::RunReporter reporter({.json = false, .quiet = true, .colour = false, .liveBar = false, .channel = {}}, sink, sink);
        brisa::vehicle::PassThruChannel channel;
        ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, channel);
        status = brisa::cli::runFlash(session, options, reporter, interrupt);
    };
    int statusA = -1, statusB = -1;
    {
        std::thread a([&] { run("StationA", project("a.zProj", codeA), statusA); });
        std::thread b([&] { run("StationB", project("b.zProj", codeB), statusB); });
        a.join();
        b.join();
    }
    ecuA.stop();
    ecuB.stop();
    brisa::platform::setNotifier(nullptr);
    std::fclose(sink);

    EXPECT_EQ(statusA, brisa::cli::EXIT_FLASHED) << ::testing::PrintToString(notes.messages().size());
    EXPECT_EQ(statusB, brisa::cli::EXIT_FLASHED);
    EXPECT_TRUE(ecuA.memory(kCodeStart, kCodeLength) == imageA) << "ECU A holds another image";
    EXPECT_TRUE(ecuB.memory(kCodeStart, kCodeLength) == imageB) << "ECU B holds another image";
    // Each ECU got its own job's serial in the fingerprint write (customer code,
    // serial, padding).
    auto hexOf = [](const std::string& text) {
        std::string out;
        char two[3];
        for (unsigned char c : text) {
            std::snprintf(two, sizeof two, "%02X", c);
            out += two;
        }
        return out;
    };
    const std::string fingerprintA = ecuA.report().at("dids_written").value("F198", "");
    const std::string fingerprintB = ecuB.report().at("dids_written").value("F198", "");
    EXPECT_NE(fingerprintA.find(hexOf("StationA")), std::string::npos) << fingerprintA;
    EXPECT_NE(fingerprintB.find(hexOf("StationB")), std::string::npos) << fingerprintB;
    // Each job removed its own folder, and only that.
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root, ec));
}

// The end line of --json names where a failed job failed, and only what is known.
TEST(RunnerInProcess, JsonEndCarriesTheFailureOfTheOutcome) {
    UDSClientAccess::JobOutcome wrongKey(UDSClientAccess::JobResult::Failed);
    wrongKey.stage = "Pre-programming";
    wrongKey.service = 0x27;
    wrongKey.nrc = 0x35;
    wrongKey.nrcText = "invalidKey";
    UDSClientAccess::JobOutcome linkLost(UDSClientAccess::JobResult::Failed);
    linkLost.service = 0x36;
    linkLost.linkError = "DoIP: the entity closed the connection";
    const struct {
        const char* name;
        UDSClientAccess::JobOutcome outcome;
        ZelvoBrisa::FlowEnd end;
        json expected;  // the failure keys; every other one must be absent
    } cases[] = {
        {"wrong key", wrongKey, ZelvoBrisa::FlowEnd::Failed,
         {{"stage", "Pre-programming"}, {"service", "27"}, {"nrc", "35"}, {"nrc_text", "invalidKey"}}},
        {"link lost", linkLost, ZelvoBrisa::FlowEnd::Failed,
         {{"service", "36"}, {"link_error", "DoIP: the entity closed the connection"}}},
        {"flashed", UDSClientAccess::JobOutcome(UDSClientAccess::JobResult::Flashed), ZelvoBrisa::FlowEnd::Flashed,
         json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            brisa::cli::RunReporter reporter({.json = true}, out, out);
            reporter.summary(brisa::cli::runSummary({c.end, 10, 20, std::chrono::milliseconds(5), {}}, c.outcome));
        }
        std::rewind(out);
        char line[4096] = {};
        ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
        std::fclose(out);
        const json end = json::parse(line);
        EXPECT_EQ(end.at("event"), "end");
        EXPECT_EQ(end.at("outcome"), ZelvoBrisa::flowEndName(c.end));
        EXPECT_EQ(end.at("bytes"), 10);
        EXPECT_EQ(end.at("total"), 20);
        for (const char* key : {"stage", "service", "nrc", "nrc_text", "link_error"}) {
            if (c.expected.contains(key))
                EXPECT_EQ(end.value(key, json()), c.expected.at(key)) << key;
            else
                EXPECT_FALSE(end.contains(key)) << key;
        }
    }
}

namespace {

fs::path demoSeedkey() { return buildDir() / "lib" / "libbrisa-demo-seedkey.so"; }

// What a window takes from a flow, in the order it came.
struct WindowEvents final : ZelvoBrisa::FlowEvents {
    std::mutex mutex;
    std::vector<std::string> order;  // "clear", "mark TAG", "trace", "end LINE"
    std::vector<ZelvoBrisa::ConnectStep> connects;
    std::vector<std::string> notes;
    std::vector<std::string> asked;  // libraries trustLibrary was asked about
    bool trustAnswer = false;
    std::function<void()> onFirstResult;
    bool resulted = false;
    std::optional<ZelvoBrisa::FlowEnd> end;

    bool wantsTrace() const override { return true; }
    void connected(const ZelvoBrisa::ConnectResult& r) override {
        std::lock_guard lock(mutex);
        connects.push_back(r.step);
    }
    bool trustLibrary(const brisa::platform::LibraryCheck& check) override {
        std::lock_guard lock(mutex);
        asked.push_back(check.realPath.string());
        return trustAnswer;
    }
    void note(const std::string& text) override {
        std::lock_guard lock(mutex);
        notes.push_back(text);
    }
    void result(const std::string&, const std::string&, std::uint8_t) override {
        std::function<void()> first;
        {
            std::lock_guard lock(mutex);
            if (!resulted) first = onFirstResult;
            resulted = true;
        }
        if (first) first();
    }
    void endLine(const std::string& text) override { push("end " + text); }
    void trace(const UDSClientAccess::TraceRecord& r, const std::string&, const std::string&) override {
        EXPECT_TRUE(r.tag == "TX" || r.tag == "RX") << r.tag;
        push("trace");
    }
    void traceMark(const std::string& tag) override { push("mark " + tag); }
    void traceClear() override { push("clear"); }
    void finished(const UDSClientAccess::JobOutcome&, const ZelvoBrisa::FlowSummary& s) override {
        std::lock_guard lock(mutex);
        end = s.end;
    }
    void push(std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    }
};

}  // namespace

// A flow gives a window everything it draws besides the result lines: the
// trace clear before the job's first TX or RX record, the status records, the end line.
TEST(RunnerInProcess, TheFlowPassesOnTheTraceMarksAndTheEndLine) {
    const struct {
        const char* name;
        json script;
        ZelvoBrisa::FlowEnd end;
        const char* endLine;
    } cases[] = {
        {"flashed", json::object(), ZelvoBrisa::FlowEnd::Flashed, "end "},
        {"wrong key", json{{"faults", json::array({{{"request", "27 02"}, {"nrc", 0x35}}})}},
         ZelvoBrisa::FlowEnd::Failed, "end Fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path project = useVirtualVehicle(dir);
        brisa::platform::RecordingNotifier quiet;
        brisa::platform::Notifier* previous = brisa::platform::setNotifier(&quiet);
        WindowEvents events;
        {
            Ecu ecu(dir.path() / "ecu", c.script);
            setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
            brisa::vehicle::PassThruChannel channel;
            ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::TolerateAfterFirstSuccess, channel);
            ZelvoBrisa::FlowOptions options;
            options.project = project.string();
            options.seedkey = demoSeedkey().string();
            options.trustSeedkey = true;
            EXPECT_EQ(ZelvoBrisa::FlashFlow(session, events).run(options).end, c.end);
        }
        brisa::platform::setNotifier(previous);
        EXPECT_EQ(events.connects, std::vector<ZelvoBrisa::ConnectStep>{ZelvoBrisa::ConnectStep::Connected});
        const auto firstTrace = std::find(events.order.begin(), events.order.end(), "trace");
        ASSERT_NE(firstTrace, events.order.end());
        ASSERT_NE(firstTrace, events.order.begin());
        EXPECT_EQ(*std::prev(firstTrace), "clear");
        EXPECT_EQ(std::count(events.order.begin(), events.order.end(), "clear"), 1);
        EXPECT_EQ(std::count(events.order.begin(), events.order.end(), c.endLine), 1);
        EXPECT_EQ(std::count_if(events.order.begin(), events.order.end(),
                                [](const std::string& e) { return e.rfind("end ", 0) == 0; }),
                  1);
        std::size_t marks = 0;
        for (const std::string& e : events.order)
            if (e.rfind("mark ", 0) == 0) {
                ++marks;
                EXPECT_TRUE(e == "mark Verify" || e == "mark CRC" || e == "mark Delete") << e;
            }
        // The demo erases before it downloads; a flashed job also checks what it wrote.
        EXPECT_GE(marks, 1u);
    }
}

// The window's session goes on after a failed reconnect (the job then fails
// on the link); brisa-flash's and a station's do not start.
TEST(RunnerInProcess, AFailedReconnectGoesOnOnlyWhereTheSessionToleratesIt) {
    const struct {
        ZelvoBrisa::ReconnectRule rule;
        ZelvoBrisa::ConnectStep second;
        ZelvoBrisa::FlowEnd end;
    } cases[] = {
        {ZelvoBrisa::ReconnectRule::TolerateAfterFirstSuccess, ZelvoBrisa::ConnectStep::ToleratedFailure,
         ZelvoBrisa::FlowEnd::Failed},
        {ZelvoBrisa::ReconnectRule::Strict, ZelvoBrisa::ConnectStep::FirstFailure, ZelvoBrisa::FlowEnd::NotStarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule == ZelvoBrisa::ReconnectRule::Strict ? "strict" : "tolerant");
        TempDir dir;
        const fs::path project = useVirtualVehicle(dir);
        brisa::platform::RecordingNotifier quiet;
        brisa::platform::Notifier* previous = brisa::platform::setNotifier(&quiet);
        ZelvoBrisa::FlowOptions options;
        options.project = project.string();
        options.seedkey = demoSeedkey().string();
        options.trustSeedkey = true;
        brisa::vehicle::PassThruChannel channel;
        ZelvoBrisa::FlashSession session(c.rule, channel);
        WindowEvents first, second;
        {
            Ecu ecu(dir.path() / "ecu");
            setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
            EXPECT_EQ(ZelvoBrisa::FlashFlow(session, first).run(options).end, ZelvoBrisa::FlowEnd::Flashed);
        }
        // The bus is gone: the device does not connect again.
        setenv("BRISA_VBUS", "127.0.0.1:1", 1);
        EXPECT_EQ(ZelvoBrisa::FlashFlow(session, second).run(options).end, c.end);
        brisa::platform::setNotifier(previous);
        EXPECT_EQ(second.connects, std::vector<ZelvoBrisa::ConnectStep>{c.second});
        EXPECT_EQ(std::count(second.order.begin(), second.order.end(), "end Fail"),
                  c.end == ZelvoBrisa::FlowEnd::Failed ? 1 : 0);
    }
}

// A seed-key library nobody trusted yet is the receiver's question, once a
// run; its answer decides whether the job starts.
TEST(RunnerInProcess, AnUntrustedLibraryIsAskedAboutOnce) {
    const struct {
        const char* name;
        bool trustSeedkey;  // named by the operator, trusted already
        bool answer;
        std::size_t asked;
        ZelvoBrisa::FlowEnd end;
    } cases[] = {
        {"refused", false, false, 1, ZelvoBrisa::FlowEnd::NotStarted},
        {"trusted by the answer", false, true, 1, ZelvoBrisa::FlowEnd::Flashed},
        {"trusted already", true, false, 0, ZelvoBrisa::FlowEnd::Flashed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path project = useVirtualVehicle(dir);
        brisa::platform::RecordingNotifier quiet;
        brisa::platform::Notifier* previous = brisa::platform::setNotifier(&quiet);
        WindowEvents events;
        events.trustAnswer = c.answer;
        {
            Ecu ecu(dir.path() / "ecu");
            setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
            brisa::vehicle::PassThruChannel channel;
            ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, channel);
            ZelvoBrisa::FlowOptions options;
            options.project = project.string();
            options.seedkey = demoSeedkey().string();
            options.trustSeedkey = c.trustSeedkey;
            EXPECT_EQ(ZelvoBrisa::FlashFlow(session, events).run(options).end, c.end);
        }
        brisa::platform::setNotifier(previous);
        ASSERT_EQ(events.asked.size(), c.asked);
        if (c.asked) {
            EXPECT_EQ(events.asked[0], fs::canonical(demoSeedkey()).string());
        }
        if (c.end == ZelvoBrisa::FlowEnd::NotStarted) {
            EXPECT_TRUE(events.connects.empty()) << "connected anyway";
        }
    }
}

// interrupt() hands the abort to the running job before it returns, where
// the polled count waits for the flow's next tick.
TEST(RunnerInProcess, AnInterruptReachesTheJobAtOnce) {
    TempDir dir;
    const fs::path project = useVirtualVehicle(dir);
    brisa::platform::RecordingNotifier quiet;
    brisa::platform::Notifier* previous = brisa::platform::setNotifier(&quiet);
    WindowEvents events;
    Ecu ecu(dir.path() / "ecu");
    setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
    brisa::vehicle::PassThruChannel channel;
    ZelvoBrisa::FlashSession session(ZelvoBrisa::ReconnectRule::Strict, channel);
    ZelvoBrisa::FlashFlow flow(session, events);
    std::size_t notesRightAfter = 0;
    events.onFirstResult = [&] {
        flow.interrupt();
        std::lock_guard lock(events.mutex);
        notesRightAfter = events.notes.size();
    };
    ZelvoBrisa::FlowOptions options;
    options.project = project.string();
    options.seedkey = demoSeedkey().string();
    options.trustSeedkey = true;
    EXPECT_EQ(flow.run(options).end, ZelvoBrisa::FlowEnd::Interrupted);
    // The abort after the job has ended goes nowhere: the session's next job is not failed by it.
    flow.interrupt();
    brisa::platform::setNotifier(previous);
    EXPECT_EQ(notesRightAfter, 1u);
    ASSERT_FALSE(events.notes.empty());
    EXPECT_EQ(events.notes[0].rfind("interrupted: aborting the job", 0), 0u) << events.notes[0];
    EXPECT_EQ(std::count(events.order.begin(), events.order.end(), "end Fail"), 1);
    WindowEvents next;
    EXPECT_EQ(ZelvoBrisa::FlashFlow(session, next).run(options).end, ZelvoBrisa::FlowEnd::Flashed);
}
