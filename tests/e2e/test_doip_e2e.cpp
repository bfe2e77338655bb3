// brisa-flash on DoIP projects against brisa-ecu-sim --doip over loopback:
// the DoIP demo flashed, every DoIP failure ending the job with its cause,
// discovery of two entities, TLS with the test's own CA.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "E2eSupport.h"
#include "doip/DoipSim.h"
#include "doip/HostileEntity.h"

using namespace e2e;
using nlohmann::json;

namespace {

struct FlashRun {
    int status;
    std::string out, err;
    std::vector<json> events;  // with --json

    std::string all() const { return out + err; }
    bool has(const std::string& event, const std::string& text, const char* wanted = nullptr) const {
        for (const json& e : events)
            if (e.value("event", "") == event && e.value("text", "").find(text) != std::string::npos &&
                (!wanted || e.value("status", "") == wanted))
                return true;
        return false;
    }
    std::string outcome() const {
        for (const json& e : events)
            if (e.value("event", "") == "end") return e.value("outcome", "");
        return {};
    }
};

class DoipE2e : public ::testing::Test {
protected:
    TempDir dir;
    std::string history = "off";

    std::map<std::string, std::string> env() const {
        return {{"BRISA_HISTORY", history},
                {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                // No PassThru device at all: a DoIP job must not need one.
                {"BRISA_PASSTHRU_PATH", (dir.path() / "no-passthru").string()}};
    }

    // The DoIP demo project aimed at port, absolute flash file paths, changed by edit.
    fs::path project(std::uint16_t port, const std::function<void(pugi::xml_node doip)>& edit = {},
                     const std::string& name = "doip.zProj") const {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo-doip.zProj").c_str()));
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
            n.node().text().set(
                fs::weakly_canonical(sourceDir() / "examples/demo" / n.node().text().get()).c_str());
        pugi::xml_node doip = doc.document_element().child("DoIP");
        doip.child("Address").text().set(("127.0.0.1:" + std::to_string(port)).c_str());
        if (edit) edit(doip);
        const fs::path p = dir.path() / name;
        doc.save_file(p.c_str());
        return p;
    }

    FlashRun flash(std::vector<std::string> args) {
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv, dir.path() / "flash.out", dir.path() / "flash.err", env());
        FlashRun run{p.wait(), p.out(), p.err(), {}};
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.front() == '{') run.events.push_back(json::parse(line));
        return run;
    }
    FlashRun flashProject(const fs::path& proj, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {proj.string(), "--seedkey",
                                         (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return flash(args);
    }

    std::string oracleImage(const std::string& name, const char* format) const {
        const fs::path out = dir.path() / (name + ".bin");
        const std::string cmd = "objcopy -I " + std::string(format) + " -O binary --gap-fill 0xff " +
                                (sourceDir() / "examples/images" / name).string() + " " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(out);
    }
};

using doiptest::RefusingPort;

}  // namespace

TEST_F(DoipE2e, TheDoipDemoProjectLeavesTheImagesInTheEcu) {
    history = (dir.path() / "history.db").string();
    doiptest::DoipSim sim(dir.path() / "sim");
    const FlashRun run = flashProject(project(sim.port()), {"--log", (dir.path() / "trace.log").string()});
    sim.stop();
    ASSERT_EQ(run.status, 0) << run.all() << sim.err();
    EXPECT_NE(run.out.find("Outcome: success"), std::string::npos) << run.out;

    const std::string code = oracleImage("demo_code.hex", "ihex");
    const std::string data = oracleImage("demo_data.s19", "srec");
    EXPECT_EQ(sim.region("region_00010000.bin").substr(0, code.size()), code);
    EXPECT_EQ(sim.region("region_00090000.bin").substr(0, data.size()), data);
    const json report = sim.report();
    EXPECT_EQ(report["doip"]["routing_activations"], 1);
    ASSERT_EQ(report["checks"].size(), 2u);
    for (const auto& c : report["checks"]) EXPECT_TRUE(c["matched"].get<bool>());
    // The trace names the logical addresses where a CAN job's identifiers go.
    const std::string trace = slurp(dir.path() / "trace.log");
    EXPECT_NE(trace.find(" TX 1010 2 10 03"), std::string::npos) << trace.substr(0, 300);
    EXPECT_NE(trace.find(" RX 0E00 "), std::string::npos) << trace.substr(0, 300);

    // The history's device is the DoIP entity, its identifiers the logical addresses.
    const FlashRun listed = flash({"--history", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.all();
    ASSERT_EQ(listed.events.size(), 1u) << listed.out;
    const json& job = listed.events[0];
    EXPECT_EQ(job["state"], "flashed");
    EXPECT_EQ(job["device"]["name"], "DoIP");
    EXPECT_EQ(job["device"]["vendor"], "127.0.0.1:" + std::to_string(sim.port())) << "the entity's address";
    EXPECT_EQ(job["bit_rate"], "");
    EXPECT_EQ(job["can_ids"]["physical"], "1010");
    EXPECT_EQ(job["can_ids"]["response"], "0E00");
    EXPECT_EQ(job["can_ids"]["functional"], "E400");
}

// An entity that grants large blocks gets each image in one Transfer Data, far above the 4095 of CAN.
TEST_F(DoipE2e, LargeBlocksWhenTheEntityGrantsThem) {
    doiptest::DoipSim sim(dir.path() / "sim", {{"doip", {{"max_block", "10002"}}}});
    const FlashRun run = flashProject(project(sim.port()), {"--log", (dir.path() / "trace.log").string()});
    sim.stop();
    ASSERT_EQ(run.status, 0) << run.all() << sim.err();
    const std::string code = oracleImage("demo_code.hex", "ihex");
    const std::string data = oracleImage("demo_data.s19", "srec");
    EXPECT_EQ(sim.region("region_00010000.bin").substr(0, code.size()), code);
    EXPECT_EQ(sim.region("region_00090000.bin").substr(0, data.size()), data);
    const std::string trace = slurp(dir.path() / "trace.log");
    EXPECT_NE(trace.find(" TX 1010 " + std::to_string(code.size() + 2) + " 36 01 "), std::string::npos)
        << "the CODE image in one block";
    EXPECT_NE(trace.find(" TX 1010 " + std::to_string(data.size() + 2) + " 36 01 "), std::string::npos)
        << "the DATA image in one block";
}

TEST_F(DoipE2e, EveryDoipFailureEndsTheJobNamingItsCause) {
    struct Case {
        const char* what;
        json config;
        int status;
        const char* cause;    // in a red result line, or the not-started note
        bool failProcedure;   // the failure came during the job
    };
    const Case cases[] = {
        {"activation refused", {{"doip", {{"activation_refused", "06"}}}}, 2,
         "routing activation refused by the DoIP entity: unsupported routing activation type (0x06)", false},
        {"diagnostic message NACK", {{"doip", {{"faults", {{{"request", "31 01 FF 00"}, {"nack", "08"}}}}}}}, 1,
         "DoIP: diagnostic message to 0x1010 refused by the DoIP entity: transport protocol error (0x08)", true},
        {"connection dropped mid-transfer", {{"doip", {{"drop_after_blocks", 3}}}}, 1,
         "DoIP: the DoIP entity closed the connection", true},
        {"no acknowledgement", {{"doip", {{"faults", {{{"request", "34"}, {"no_ack", true}}}}}}}, 1,
         "DoIP: no DoIP acknowledgement from the entity", true},
        {"silence", {{"faults", {{{"request", "34"}, {"silent", true}}}}}, 1, "NO RESPONSE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path simDir = dir.path() / c.what;
        doiptest::DoipSim sim(simDir, c.config);
        const FlashRun run = flashProject(project(sim.port()), {"--json"});
        sim.stop();
        EXPECT_EQ(run.status, c.status) << run.all();
        EXPECT_NE(run.outcome(), "success") << run.out;
        EXPECT_FALSE(run.has("result", "SUCCESSFULLY")) << run.out;
        if (c.failProcedure) {
            EXPECT_EQ(run.outcome(), "failed");
            EXPECT_TRUE(run.has("result", c.cause, "error")) << run.out;
            EXPECT_TRUE(run.has("result", "ECU Reset After Failure")) << "the fail procedure ran\n" << run.out;
        } else {
            EXPECT_EQ(run.outcome(), "not started");
            EXPECT_TRUE(run.has("note", c.cause)) << run.out;
            EXPECT_EQ(sim.report()["requests"].size(), 0u) << "nothing was sent";
        }
    }

    // Nothing listening at all.
    RefusingPort refusing;
    const FlashRun run = flashProject(project(refusing.port()), {"--json"});
    EXPECT_EQ(run.status, 2) << run.all();
    EXPECT_TRUE(run.has("note", "cannot connect over DoIP 127.0.0.1:" + std::to_string(refusing.port()) + ": "))
        << run.out;
    EXPECT_EQ(run.outcome(), "not started");
}

// brisa-flash against entities the test plays: Ctrl-C while the routing
// activation waits for a confirmation that never comes, SIGTERM while the
// entity floods alive checks and reads nothing. Each run ends with its
// outcome; the watchdog's SIGKILL would mean it hung.
TEST_F(DoipE2e, AnInterruptEndsARunThatAHostileEntityHoldsUp) {
    using brisa::vehicle::doip::PayloadType;
    using doiptest::Peer;
    namespace doip = brisa::vehicle::doip;
    struct Case {
        const char* what;
        std::function<void(Peer&, std::atomic<bool>& holding)> script;
        int signal;
        const char* note;  // empty: the job had started
    };
    const Case cases[] = {
        {"Ctrl-C while a confirmation is awaited",
         [](Peer& p, std::atomic<bool>& holding) {
             if (!p.expect(PayloadType::RoutingActivationRequest)) return;
             holding = true;
             doip::Message m;
             do {
                 if (!p.send(doip::routingActivationResponse({0x0E00, 0x1010, doip::activation::ConfirmationRequired, {}})))
                     return;
             } while (p.next(m, 1500) != Peer::Got::Closed);
         },
         SIGINT, "Aborted by the operator before the job started"},
        {"SIGTERM while alive checks flood in",
         [](Peer& p, std::atomic<bool>& holding) {
             if (!p.expect(PayloadType::RoutingActivationRequest)) return;
             p.send(doip::routingActivationResponse({0x0E00, 0x1010, doip::activation::Success, {}}));
             holding = true;
             const auto request = doip::aliveCheckRequest();
             while (!p.stopping() && p.send(request)) {
             }
         },
         SIGTERM, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> holding{false};
        doiptest::HostileEntity entity([&](Peer& p) { c.script(p, holding); }, {}, 4096);
        const fs::path proj = project(entity.port());
        Process p({(buildDir() / "bin" / "brisa-flash").string(), proj.string(), "--json", "--seedkey",
                   (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()},
                  dir.path() / "flash.out", dir.path() / "flash.err", env());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * BRISA_TEST_SLOWDOWN);
        while (!holding && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(holding) << p.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.signal(c.signal);

        std::mutex m;
        std::condition_variable cv;
        bool ended = false, killed = false;
        std::thread watchdog([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(30 * BRISA_TEST_SLOWDOWN), [&] { return ended; })) {
                killed = true;
                p.signal(SIGKILL);
            }
        });
        const int status = p.wait();
        {
            std::lock_guard lock(m);
            ended = true;
        }
        cv.notify_all();
        watchdog.join();
        EXPECT_FALSE(killed) << "hung after the signal\n" << p.out() << p.err();
        EXPECT_EQ(status, 130) << p.out() << p.err();
        const std::string out = p.out();
        EXPECT_NE(out.find("\"outcome\":\"interrupted\""), std::string::npos) << out;
        if (*c.note) {
            EXPECT_NE(out.find(c.note), std::string::npos) << out;
        }
    }
}

TEST_F(DoipE2e, BadDoipValuesStopTheJobBeforeAnythingConnects) {
    struct Case {
        const char* what;
        std::function<void(pugi::xml_node)> edit;
        const char* named;
    };
    const Case cases[] = {
        {"ecu address not hex", [](pugi::xml_node d) { d.child("EcuAddress").text().set("10G0"); }, "DoIP/EcuAddress"},
        {"tls without a CA", [](pugi::xml_node d) { d.append_child("Tls"); }, "DoIP/Tls: no CaFile"},
        {"no address", [](pugi::xml_node d) { d.remove_child("Address"); }, "neither an Address nor Discover"},
    };
    doiptest::DoipSim sim(dir.path() / "sim");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlashRun run = flashProject(project(sim.port(), c.edit));
        EXPECT_EQ(run.status, 2) << run.all();
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    }
    sim.stop();
    EXPECT_FALSE(sim.report()["doip"].contains("connections")) << sim.report()["doip"].dump();
}

TEST_F(DoipE2e, AStationFlashesDoipChannelsEachOnItsOwnConnectionWithoutADevice) {
    doiptest::DoipSim good(dir.path() / "good");
    doiptest::DoipSim refusing(dir.path() / "refusing", {{"doip", {{"activation_refused", "06"}}}});
    const json station = {{"channels",
                           {{{"name", "Good"}, {"project", project(good.port(), {}, "good.zProj").string()},
                             {"seedkey", (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()}},
                            {{"name", "Refusing"}, {"project", project(refusing.port(), {}, "refusing.zProj").string()},
                             {"seedkey", (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()}}}}};
    std::ofstream(dir.path() / "station.json") << station.dump(2);
    trustLibrary(dir.path() / "config", buildDir() / "lib" / "libbrisa-demo-seedkey.so");
    Process p({(buildDir() / "bin" / "brisa-station").string(), "--report", (dir.path() / "report.json").string(),
               (dir.path() / "station.json").string()},
              dir.path() / "station.out", dir.path() / "station.err", env());
    const int status = p.wait();
    good.stop();
    EXPECT_NE(status, 0) << p.out() << p.err();
    const json report = json::parse(slurp(dir.path() / "report.json"));
    ASSERT_EQ(report.at("channels").size(), 2u) << report.dump();
    EXPECT_EQ(report["channels"][0].at("outcome"), "success") << report.dump();
    EXPECT_NE(report["channels"][1].at("outcome"), "success") << report.dump();
    EXPECT_NE((p.out() + p.err()).find("routing activation refused"), std::string::npos) << p.out() << p.err();
    const json goodReport = good.report();
    ASSERT_EQ(goodReport["checks"].size(), 2u);
    for (const auto& c : goodReport["checks"]) EXPECT_TRUE(c["matched"].get<bool>());
}

TEST_F(DoipE2e, DiscoverListsEveryEntityThatAnswers) {
    doiptest::DoipSim a(dir.path() / "a");
    doiptest::DoipSim b(dir.path() / "b", {{"doip", {{"vin", "BRISASIM000000002"}, {"logical_address", "2020"}}}});
    const auto at = [](const doiptest::DoipSim& s) { return "--discover-at=127.0.0.1:" + std::to_string(s.port()); };

    const FlashRun both = flash({"--discover", at(a), at(b)});
    EXPECT_EQ(both.status, 0) << both.all();
    for (const std::string& line : {"127.0.0.1:" + std::to_string(a.port()) + " BRISASIM000000001 1010",
                                   "127.0.0.1:" + std::to_string(b.port()) + " BRISASIM000000002 2020"}) {
        // Columns are padded: compare with the spaces squeezed.
        std::string squeezed;
        for (char ch : both.out)
            if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
        EXPECT_NE(squeezed.find(line), std::string::npos) << both.out;
    }
    EXPECT_NE(both.out.find("02 00 00 00 10 10"), std::string::npos) << "the EID\n" << both.out;

    const FlashRun listed = flash({at(b), "--json"});
    ASSERT_EQ(listed.status, 0) << listed.all();
    ASSERT_EQ(listed.events.size(), 1u) << listed.out;
    EXPECT_EQ(listed.events[0]["port"], b.port());
    EXPECT_EQ(listed.events[0]["logical_address"], "2020");

    RefusingPort silent;
    const FlashRun none = flash({"--discover-at", "127.0.0.1:" + std::to_string(silent.port())});
    EXPECT_EQ(none.status, 1) << none.all();
    EXPECT_NE(none.err.find("no DoIP entity answered"), std::string::npos) << none.err;

    EXPECT_EQ(flash({"--discover-at", "127.0.0.1:http"}).status, 2);
}

TEST_F(DoipE2e, TlsFlashesWithTheTestsCaAndRefusesAnotherOne) {
    const auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ASSERT_EQ(doiptest::makeTestCertificates(dir.path()), "");

    doiptest::DoipSim sim(dir.path() / "sim", nullptr, {"--doip-tls", p("ecu.pem"), p("ecu.key")});
    // A relative CaFile is read next to the project.
    const auto withCa = [](const char* ca) {
        return [ca](pugi::xml_node d) { d.append_child("Tls").append_child("CaFile").text().set(ca); };
    };
    const FlashRun wrong = flashProject(project(sim.port(), withCa("other.pem")), {"--json"});
    EXPECT_EQ(wrong.status, 2) << wrong.all();
    EXPECT_TRUE(wrong.has("note", "TLS: the certificate of 127.0.0.1 is not trusted")) << wrong.out;

    const FlashRun right = flashProject(project(sim.port(), withCa("ca.pem")));
    sim.stop();
    EXPECT_EQ(right.status, 0) << right.all() << sim.err();
    const json tlsReport = sim.report();
    ASSERT_EQ(tlsReport["checks"].size(), 2u);
    for (const auto& c : tlsReport["checks"]) EXPECT_TRUE(c["matched"].get<bool>());
}

// The entity closes the connection in the middle of Transfer Data: the fail
// procedure connects again once and its reset reaches the ECU.
TEST_F(DoipE2e, AfterTheEntityDropsTheConnectionTheFailProcedureReconnectsAndResets) {
    doiptest::DoipSim sim(dir.path() / "sim", {{"doip", {{"drop_after_blocks", 3}}}});
    const FlashRun run = flashProject(project(sim.port()), {"--json"});
    sim.stop();
    EXPECT_EQ(run.status, 1) << run.all();
    EXPECT_EQ(run.outcome(), "failed");
    EXPECT_TRUE(run.has("result", "DoIP: the DoIP entity closed the connection", "error")) << run.out;
    const json report = sim.report();
    EXPECT_EQ(report["doip"]["routing_activations"], 2) << "one connection for the job, one for its fail procedure";
    std::vector<std::string> sent;
    for (const auto& r : report.at("requests"))
        if (r.at("addressing") == "physical") sent.push_back(r.at("data").get<std::string>());
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back(), "1101") << "the fail procedure's reset reached the ECU";
    EXPECT_EQ(sent[sent.size() - 2].substr(0, 2), "36") << "nothing but the reset after the drop";
    EXPECT_FALSE(run.has("result", "ECU Reset After Failure", "error")) << "the ECU answered the reset\n" << run.out;
}
