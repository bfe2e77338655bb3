// brisa-flash against brisa-ecu-sim over the virtual PassThru library:
// real processes on the real TCP bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include <cctype>
#include <functional>

#include "E2eSupport.h"
#include "engine/UDSErrors.h"

using namespace e2e;
using nlohmann::json;

namespace {

// Filled after the process has ended, so both texts are complete.
struct FlashRun {
    int status;
    std::string out, err;
};

class FlashE2e : public ::testing::Test {
protected:
    TempDir dir;
    fs::path passthru = writeVirtualDescriptor(dir.path());
    // This and passthru can be changed by a test. env() reads them at each call, so a change takes
    // effect from the next start.
    fs::path templateBase = sourceDir() / "examples";

    std::map<std::string, std::string> env(const Ecu* ecu) const {
        return {{"BRISA_PASSTHRU_PATH", passthru.string()},
                {"BRISA_TEMPLATE_BASE", templateBase.string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                {"BRISA_VBUS", ecu ? ecu->bus() : "127.0.0.1:1"},
                {"BRISA_HISTORY", history}};
    }
    std::string history = "off";

    // The demo project with absolute flash file paths, changed by edit.
    fs::path project(const std::function<void(pugi::xml_document&)>& edit = {},
                     const std::string& name = "project.zProj") const {
        return writeDemoProject(dir.path(), name, edit);
    }

    // The pointer gives the child a single owner; a copied Process would kill it when the copy is
    // destroyed. The output files have the same names in every run, so read them before the next
    // start.
    std::unique_ptr<Process> start(const fs::path& proj, const Ecu* ecu, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string(), proj.string(), "--seedkey",
                                         (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(argv, dir.path() / "flash.out", dir.path() / "flash.err", env(ecu));
    }

    FlashRun flash(const fs::path& proj, const Ecu* ecu, std::vector<std::string> extra = {}) {
        auto p = start(proj, ecu, std::move(extra));
        const int st = p->wait();
        return {st, p->out(), p->err()};
    }

    // objcopy's image of a flash file: an oracle independent of our loaders.
    std::string oracleImage(const std::string& name, const char* format) const {
        const fs::path out = dir.path() / (name + ".bin");
        // Gaps in the flash file are filled with 0xff, so the comparison with ECU memory expects
        // untouched bytes there to read 0xff.
        const std::string cmd = "objcopy -I " + std::string(format) + " -O binary --gap-fill 0xff " +
                                (sourceDir() / "examples/images" / name).string() + " " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(out);
    }
};

// "HH:mm:ss.fff TX 7E0 N XX XX ... XX  " (or RX 7E8). Checked by hand: a
// std::regex over a 4 KB line recurses deep enough to overflow ASan's stack.
bool isTraceLogLine(const std::string& line) {
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > line.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
        return true;
    };
    // The order of these tests keeps the indexing in range: digits(0, 2) proves at least two
    // characters, so line[2] is at worst the terminating null, and the later pairs work the same
    // way.
    if (!digits(0, 2) || line[2] != ':' || !digits(3, 2) || line[5] != ':' || !digits(6, 2) || line[8] != '.' ||
        !digits(9, 3))
        return false;
    // The time takes 2+1+2+1+2+1+3 = 12 characters. digits(9, 3) has proved they exist, so
    // compare() cannot throw for a start beyond the end.
    std::size_t at = 12;
    if (line.compare(at, 8, " TX 7E0 ") != 0 && line.compare(at, 8, " RX 7E8 ") != 0) return false;
    at += 8;
    const std::size_t lengthStart = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    // There must be at least one digit and then a space, which at++ steps over. The bounds test
    // stands before the access.
    if (at == lengthStart || at >= line.size() || line[at++] != ' ') return false;
    std::size_t bytes = 0;
    auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); };
    // Each byte is a cell of three characters, two upper-case hex digits and a space.
    while (at + 3 <= line.size() && hex(line[at]) && hex(line[at + 1]) && line[at + 2] == ' ') {
        at += 3;
        ++bytes;
    }
    // One further space must remain after the last cell. In "3E 80  " two cells take six
    // characters and leave exactly one.
    return bytes > 0 && at + 1 == line.size() && line[at] == ' ';
}

// Request frames the ECU saw, as hex texts ("1101"), in order.
std::vector<std::string> requests(const json& report) {
    // Requests with other addressing are left out, so back() on the result is the last physical
    // request even if a functional one came later.
    std::vector<std::string> out;
    for (const auto& r : report.at("requests"))
        if (r.at("addressing") == "physical") out.push_back(r.at("data").get<std::string>());
    return out;
}

// Matching the start is enough for requests whose remaining bytes are data, such as the
// fingerprints written with 2EF199.
bool sawRequestStartingWith(const json& report, const std::string& prefix) {
    for (const auto& r : requests(report))
        if (r.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

TEST_F(FlashE2e, DemoProjectFlashesBothImagesWithKeepAliveAndLog) {
    Ecu ecu(dir.path(), json{{"erase", {{"time_ms", 1500}}}});
    const fs::path proj = project([](pugi::xml_document& d) {
        // The element name must be spelled exactly as in the project file. With no match, pugixml
        // returns a null node and set() does nothing, so the option would silently stay as it was.
        d.select_node("//Perodic_Tester_Present").node().text().set("true");
    });
    const fs::path log = dir.path() / "trace.log";
    const FlashRun r = flash(proj, &ecu, {"--log", log.string()});
    // Memory and report are written as the simulator exits, so both are read only after this.
    ecu.stop();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Outcome: success"), std::string::npos) << r.out;

    // One image is Intel HEX and the other S-record, which covers both loaders. memory() returns
    // an empty string if no region holds the whole range, and that fails the comparison too.
    EXPECT_EQ(ecu.memory(0x00010000, 49152), oracleImage("demo_code.hex", "ihex"));
    EXPECT_EQ(ecu.memory(0x00090000, 12288), oracleImage("demo_data.s19", "srec"));

    const json report = ecu.report();
    // One check for each image.
    ASSERT_EQ(report.at("checks").size(), 2u);
    for (const auto& c : report.at("checks")) EXPECT_TRUE(c.at("matched").get<bool>()) << c.dump();
    EXPECT_TRUE(sawRequestStartingWith(report, "22F187"));  // part-number check
    EXPECT_TRUE(sawRequestStartingWith(report, "2EF199"));  // fingerprints
    EXPECT_TRUE(sawRequestStartingWith(report, "2EF198"));
    EXPECT_TRUE(sawRequestStartingWith(report, "2EF1A1"));
    // The ECU reset (11 01) has to be the very last physical request of a successful job.
    EXPECT_EQ(requests(report).back(), "1101");

    const auto& tp = report.at("tester_present_times_ms");
    // One gap needs two times, so with fewer the loop would check nothing and pass.
    ASSERT_GE(tp.size(), 2u) << report.dump();
    for (std::size_t i = 1; i < tp.size(); ++i) {
        // The times are read as signed numbers, so that times out of order give a negative gap and
        // not a huge one.
        const auto gap = tp[i].get<std::int64_t>() - tp[i - 1].get<std::int64_t>();
        EXPECT_NEAR(static_cast<double>(gap), 2000.0, 300.0);
    }

    // One log line per request and per answer, in the trace row's cell format.
    std::istringstream lines(slurp(log));

    std::size_t tx = 0, n = 0;
    // n is counted in the loop header and covers both directions; tx counts the requests alone.
    for (std::string line; std::getline(lines, line); ++n) {
        EXPECT_TRUE(isTraceLogLine(line)) << line;
        tx += line.find(" TX ") != std::string::npos;
    }
    EXPECT_EQ(tx, requests(report).size());
    // More lines than requests means that answers were logged as well.
    EXPECT_GT(n, tx);
}

// Also the --json events: addresses and sizes as numbers beside their texts,
// and a trace log that cannot be written is reported, not lost silently.
TEST_F(FlashE2e, EraseWithThreeSecondsOfResponsePendingSucceeds) {
    Ecu ecu(dir.path(), json{{"erase", {{"time_ms", 3000}}}});
    // /dev/full can be opened, but every write to it fails for lack of space, which gives a log
    // that cannot be written without filling a disk.
    const FlashRun r = flash(project(), &ecu, {"--json", "--log=/dev/full"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<json> segments, notes;
    json end;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Every line of stdout has to be JSON on its own; parse() throws on anything else and the
        // test fails.
        const json event = json::parse(line);
        if (event.at("event") == "segment") segments.push_back(event);
        if (event.at("event") == "note") notes.push_back(event);
        if (event.at("event") == "end") end = event;
    }
    EXPECT_EQ(end.value("outcome", ""), "success");
    // Many log lines are lost in this run, but it must be noted only once. The end event then
    // carries the warning about the lines.
    ASSERT_EQ(notes.size(), 1u) << r.out;
    EXPECT_NE(notes[0].at("text").get<std::string>().find("/dev/full cannot be written (No space left on device)"),
              std::string::npos);
    EXPECT_NE(end.value("warning", "").find("lines not written"), std::string::npos) << end.dump();
    // Fatal, since both elements are indexed below. 0x10000 must arrive as the number 65536 and,
    // beside it, as the text "0X10000".
    ASSERT_EQ(segments.size(), 2u) << r.out;
    EXPECT_EQ(segments[0].at("start"), 0x10000);
    EXPECT_EQ(segments[0].at("start_text"), "0X10000");
    EXPECT_EQ(segments[0].at("length"), 49152);
    EXPECT_EQ(segments[1].at("start"), 0x90000);
    EXPECT_EQ(segments[1].at("length_text"), "12288");
}

// Each failure ends with its line, the fail procedure (ECU reset) and status 1.
TEST_F(FlashE2e, FailuresRunTheFailProcedure) {
    const std::string nrc22 = "Extended Diagnostic Session(" + UDSClientAccess::UDSErrors::Describe(0x22) + ")";
    struct Case {
        const char* name;
        json fault;
        std::string line;
    } cases[] = {
        {"nrc22", {{"request", "10 03"}, {"nrc", 0x22}}, nrc22},
        {"wrong key", {{"request", "27 02"}, {"nrc", 0x35}},
         "Security Access Level 01(" + UDSClientAccess::UDSErrors::Describe(0x35) + ")"},
        {"silence", {{"request", "36"}, {"from", 5}, {"silent", true}}, "NO RESPONSE"},
        {"counter", {{"request", "36"}, {"from", 3}, {"times", 1}, {"wrong_counter", true}},
         "WRONG sequence number RESPONSE"},
    };
    struct ConfigCase {
        const char* name;
        json config;
        std::string line;
        std::function<void(pugi::xml_document&)> edit;
    } configCases[] = {
        // The project sends CRC-16s in 4-byte fields where the ECU expects CRC-32s:
        // the ECU answers that the check failed.
        {"crc mismatch", nullptr, "Checksum verification failed", [](pugi::xml_document& d) {
             for (auto n : d.select_nodes("//Checksum/CRC")) n.node().text().set("16");
         }},
        // An erase the ECU keeps answering pending for longer than the service allows.
        {"pending past the limit",
         json{{"faults", json::array({{{"request", "31 01 FF 00"}, {"pending", 40}, {"interval_ms", 100}}})}},
         "Erase Application Memory: the ECU kept answering response-pending (7F 31 78) for 1.5 s",
         [](pugi::xml_document& d) {
             for (auto n : d.select_nodes("//Services[Service_Process_Name='Erase Application Memory']"))
                 n.node().append_child("ResponsePendingTimeout").text().set("1500");
         }},
    };
    std::vector<ConfigCase> all;
    for (const Case& c : cases) all.push_back({c.name, json{{"faults", json::array({c.fault})}}, c.line, {}});
    all.insert(all.end(), std::begin(configCases), std::end(configCases));
    for (const ConfigCase& c : all) {
        SCOPED_TRACE(c.name);
        TempDir run;
        Ecu ecu(run.path(), c.config);
        const FlashRun r = flash(project(c.edit), &ecu);
        ecu.stop();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ECU Reset After Failure"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Outcome: failed"), std::string::npos) << r.out;
        EXPECT_EQ(requests(ecu.report()).back(), "1101");
    }
}

// The outcome counts only blocks the ECU acknowledged: the CODE image's
// last block (the 13th of 4,093 bytes) refused leaves 12 blocks counted.
TEST_F(FlashE2e, ARefusedBlockIsNotCountedInTheOutcome) {
    Ecu ecu(dir.path(), json{{"faults", json::array({{{"request", "36 0D"}, {"nrc", 0x72}}})}});
    const FlashRun r = flash(project(), &ecu);
    ecu.stop();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Outcome: failed | 49116 of 61440 bytes"), std::string::npos) << r.out;
}

// Ctrl-C (or SIGTERM) stops the transfer at once; the fail procedure then
// reaches the ECU. A second signal skips it.
TEST_F(FlashE2e, CtrlCDuringTransferAbortsAndTheFailProcedureReachesTheEcu) {
    struct Case {
        const char* what;
        std::vector<int> signals;
        std::vector<std::string> extra;
        bool resetArrives;
    } cases[] = {
        {"Ctrl-C", {SIGINT}, {}, true},
        {"SIGTERM with --json", {SIGTERM}, {"--json"}, true},
        {"Ctrl-C twice", {SIGINT, SIGINT}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        history = (run.path() / "history.db").string();
        // Slow blocks: every Transfer Data answer comes after two pending answers.
        Ecu ecu(run.path(), json{{"faults", json::array({{{"request", "36"}, {"pending", 2}, {"interval_ms", 150}}})}});
        auto p = start(project(), &ecu, c.extra);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (p->out().find("Transfer Application") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Apart: a signal that comes while the same one is still pending is lost.
        for (const int sig : c.signals) {
            p->signal(sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_EQ(p->wait(), 130) << p->out() << p->err();
        ecu.stop();
        const std::string out = p->out();
        if (c.extra.empty()) {
            EXPECT_NE(out.find("Outcome: interrupted"), std::string::npos) << out;
            // The operator reads what happened after the failing line.
            const auto aborted = out.find("Aborted by the operator");
            ASSERT_NE(aborted, std::string::npos) << out;
            EXPECT_LT(out.find("Not Fully Passed"), aborted) << out;
        } else {
            EXPECT_NE(out.find("\"text\":\"Aborted by the operator\""), std::string::npos) << out;
        }
        const json report = ecu.report();
        ASSERT_FALSE(report.at("downloads").empty());
        EXPECT_FALSE(report.at("downloads").front().at("complete").get<bool>());
        const std::vector<std::string> sent = requests(report);
        ASSERT_FALSE(sent.empty());
        if (c.resetArrives) {
            EXPECT_EQ(sent.back(), "1101") << "the fail procedure's reset reached the ECU";
            EXPECT_NE(out.find("ECU Reset After Failure"), std::string::npos) << out;
        } else {
            EXPECT_EQ(std::count(sent.begin(), sent.end(), "1101"), 0) << "the second signal skipped the reset";
            EXPECT_EQ(sent.back().substr(0, 2), "36");
            EXPECT_NE(p->err().find("interrupted again"), std::string::npos) << p->err();
        }
        // The history keeps the job as aborted, the abort as its failing line.
        Process query({(buildDir() / "bin" / "brisa-flash").string(), "--history", "--json"}, run.path() / "h.out",
                      run.path() / "h.err", env(nullptr));
        ASSERT_EQ(query.wait(), 0) << query.out() << query.err();
        const std::string listed = query.out();
        const json job = json::parse(listed.substr(0, listed.find('\n')));
        EXPECT_EQ(job.at("state"), "aborted");
        EXPECT_EQ(job.at("failing_line"), "Aborted by the operator");
    }
    history = "off";
}

TEST_F(FlashE2e, ABusThatGoesAwayIsNamedAfterNoResponse) {
    // Slow blocks, so the job is mid-transfer when the bus goes.
    Ecu ecu(dir.path(), json{{"faults", json::array({{{"request", "36"}, {"pending", 2}, {"interval_ms", 150}}})}});
    auto p = start(project(), &ecu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p->out().find("Transfer Application") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ecu.stop();
    EXPECT_EQ(p->wait(), 1) << p->out() << p->err();
    const std::string out = p->out();
    // The PassThru library's own text, right after the line the service gives.
    const auto silent = out.find("NO RESPONSE");
    ASSERT_NE(silent, std::string::npos) << out;
    const auto reason = out.find("failed with status", silent);
    ASSERT_NE(reason, std::string::npos) << out;
    EXPECT_NE(out.find("the virtual bus is gone", reason), std::string::npos) << out;
    EXPECT_EQ(out.find('\n', silent), out.rfind('\n', reason)) << "the reason is not the next line: " << out;
}

// Bad starts exit 2 with a clear message and send nothing to the ECU.
TEST_F(FlashE2e, BadStartsTouchNothing) {
    const fs::path malformed = dir.path() / "malformed.zProj";
    std::ofstream(malformed) << "<TemplateInfo><Communication>";
    const fs::path fifo = dir.path() / "fifo.zProj";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path badHex = dir.path() / "bad.hex";
    {
        std::string hex = slurp(sourceDir() / "examples/images/demo_code.hex");
        // Spoil the checksum of the last data record, well after the part-number window.
        const auto at = hex.rfind("\n:20") + 1;
        ASSERT_NE(at, 0u);
        const auto end = hex.find('\n', at);
        const std::size_t ck = hex[end - 1] == '\r' ? end - 3 : end - 2;
        hex[ck] = hex[ck] == '0' ? '1' : '0';
        std::ofstream(badHex, std::ios::binary) << hex;
    }
    struct Case {
        const char* name;
        fs::path project;
        bool device;
        std::string message;
        std::vector<std::string> extra = {};
        bool templates = true;
        std::string alsoMessage = {};  // a second text the output must hold
    } cases[] = {
        {"missing project", dir.path() / "none.zProj", true, "cannot open project"},
        {"malformed", malformed, true, "not a well-formed XML document"},
        {"0x prefix", project([](pugi::xml_document& d) {
             d.select_node("//PhysicalCANID").node().text().set("0x7E0");
         }, "prefix.zProj"), true, "Input string was not in a correct format."},
        {"no device", project({}, "nodevice.zProj"), false,
         "no PassThru descriptor with \"NAME\": \"J2534\" was found (searched " + passthru.string()},
        {"unknown bit rate", project([](pugi::xml_document& d) {
             d.select_node("//BuadRate").node().text().set("500K");
         }, "rate.zProj"), true, "the bit rate \"500K\" is unknown; choose one of 125Kbps, 250Kbps, 500Kbps, 1000Kbps"},
        {"seed-key library that cannot be loaded", project({}, "key.zProj"), true,
         "the seed-key library /nonexistent/libkey.so cannot be loaded", {"--seedkey=/nonexistent/libkey.so"}},
        {"no templates", project({}, "notemplates.zProj"), true, "BRISA_TEMPLATE_BASE", {}, false},
        {"name too long", dir.path() / (std::string(300, 'p') + ".zProj"), true, "File name too long"},
        {"path longer than PATH_MAX", dir.path() / [] {
             std::string deep;
             for (int i = 0; i < 20; ++i) deep += std::string(250, char('a' + i)) + "/";
             return deep + "x.zProj";
         }(), true, "File name too long"},
        {"fifo", fifo, true, "not a regular file"},
        {"bad checksum", project([&](pugi::xml_document& d) {
             d.select_node("//ProgrammingFiles/FileInfo[1]/Path").node().text().set(badHex.c_str());
         }, "badhex.zProj"), true, "HEXFile contains multiple blocks,please load proper HEXFile", {}, true,
         "a flash file was refused (" + badHex.string() + ":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        Ecu ecu(run.path());
        if (!c.device) fs::remove_all(passthru), fs::create_directories(passthru);
        templateBase = c.templates ? sourceDir() / "examples" : run.path();
        const FlashRun r = flash(c.project, &ecu, c.extra);
        ecu.stop();
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.alsoMessage), std::string::npos) << r.err;
        const fs::path reportFile = run.path() / "ecu" / "report.json";
        if (fs::exists(reportFile)) {
            EXPECT_TRUE(requests(ecu.report()).empty()) << ecu.report().dump();
        }
        passthru = writeVirtualDescriptor(dir.path());
    }
}

TEST(Programs, HelpGoesToStdoutWithStatusZero) {
    TempDir dir;
    std::vector<std::string> programs = {"brisa-flash", "brisa-image", "brisa-ecu-sim"};
    // Tested only where it has been built.
    if (fs::exists(buildDir() / "bin" / "brisa")) programs.push_back("brisa");
    for (const std::string& name : programs) {
        for (const char* option : {"--help", "-h"}) {
            SCOPED_TRACE(name + " " + option);
            Process p({(buildDir() / "bin" / name).string(), option}, dir.path() / "out", dir.path() / "err");
            EXPECT_EQ(p.wait(), 0);
            // The usage line must be the very start of stdout, and stderr must stay empty, so help
            // can be piped.
            EXPECT_EQ(p.out().rfind("usage: " + name, 0), 0u) << p.out();
            EXPECT_EQ(p.err(), "");
        }
    }
}

// Output to a reader that went away (brisa-flash --history | head) is a failed
// write, never SIGPIPE: the pipe's reading end is closed before the start.
TEST(Programs, AReaderThatWentAwayIsNoSignal) {
    std::vector<std::string> programs = {"brisa-flash", "brisa-image", "brisa-station", "brisa-ecu-sim"};
    if (fs::exists(buildDir() / "bin" / "brisa")) programs.push_back("brisa");
    for (const std::string& name : programs) {
        SCOPED_TRACE(name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string path = (buildDir() / "bin" / name).string();
        std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("--help"), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    }
}

// A file size limit below the segment file: a refusal with its reason, not SIGXFSZ.
TEST_F(FlashE2e, FileSizeLimitRefusesTheSegmentFile) {
    Ecu ecu(dir.path());
    const fs::path proj = project();
    // Shells count this limit in blocks of 512 or 1024 bytes, so 40 means 20480 or 40960, both
    // below the 49152 bytes of the first image. exec replaces the shell, so the status seen by the
    // test is that of brisa-flash itself.
    const std::string cmd = "ulimit -f 40; exec " + (buildDir() / "bin" / "brisa-flash").string() + " " +
                            proj.string() + " --seedkey " + (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    Process p({"/bin/sh", "-c", cmd}, dir.path() / "limit.out", dir.path() / "limit.err", env(&ecu));
    EXPECT_EQ(p.wait(), 2) << p.out() << p.err();
    ecu.stop();
    EXPECT_NE(p.err().find("File too large"), std::string::npos) << p.err();
    if (fs::exists(dir.path() / "ecu" / "report.json")) {
        EXPECT_TRUE(requests(ecu.report()).empty());
    }
    // Nothing of the job is left in the working folders.
    const fs::path root = dir.path() / "cache" / "Temp" / "ZelvoFlashingFiles";
    // The iterator throws on a missing folder, and a refused job need not have created it.
    if (fs::exists(root)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Empty folders may remain; only .bin files count as leftovers.
            EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".bin") << entry.path();
        }
    }
}
