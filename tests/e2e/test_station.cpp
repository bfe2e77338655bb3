// brisa-station: several channels in one process, each on its own device,
// bus and ECU.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <functional>
#include <set>

#include "E2eSupport.h"
#include "cli/Station.h"

using namespace e2e;
using nlohmann::json;

namespace {

// 49152 is 0xC000, so the compared window runs from 0x10000 to 0x1BFFF. The image that oracle()
// makes must have exactly this length, or its comparison with the ECU's memory fails.
constexpr std::uint32_t kCodeStart = 0x00010000;
constexpr std::size_t kCodeLength = 49152;

class Station : public ::testing::Test {
protected:
    TempDir dir;
    // Set by each test before start(), which hands it to the child's environment. Tests with
    // several channels overwrite it on every pass, so only the last value reaches the station, and
    // it has to cover all descriptors written into dir.
    fs::path passthru;

    // The demo project with its own CODE file (absolute paths).
    fs::path project(const std::string& name, const fs::path& codeFile) const {
        pugi::xml_document doc;
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so can't
        // be used in a function that returns one.
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
        // The copy is saved in the temporary folder, where the demo's relative paths would lead
        // nowhere, so every entry becomes absolute.
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo")) {
            pugi::xml_node path = n.node().child("Path");
            const bool isCode = std::string(n.node().child("Type").text().get()) == "CODE";
            // Entries other than CODE keep their own file, resolved against the demo folder they
            // were written for.
            path.text().set(fs::weakly_canonical(isCode ? codeFile : sourceDir() / "examples/demo" / path.text().get()).c_str());
        }
        const fs::path p = dir.path() / name;
        doc.save_file(p.c_str());
        return p;
    }

    // A CODE file whose image differs per seed (the part-number record left alone).
    fs::path codeFile(int seed) const {
        const fs::path demo = sourceDir() / "examples/images/demo_code.hex";
        // Seed 0 is the unaltered demo file itself, so callers must not write to the returned
        // path.
        if (seed == 0) return demo;
        // Seeds 1, 2 and 3 pass 0x5B, 0x5C and 0x5D, which gives each channel an image of its own.
        const std::string text = alteredIntelHex(slurp(demo), static_cast<unsigned>(0x5A + seed));
        const fs::path p = dir.path() / ("code" + std::to_string(seed) + ".hex");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is handed out.
        std::ofstream(p) << text;
        return p;
    }

    // Expected memory contents come from objcopy, not from the project's own hex reader, so an
    // error in that reader can't cancel itself out. Addresses the hex file leaves out between
    // sections read as 0xff.
    std::string oracle(const fs::path& file) const {
        // The output name keeps the whole input name, as in code1.hex.bin, so images of different
        // seeds don't overwrite each other.
        const fs::path out = dir.path() / (file.filename().string() + ".bin");
        const std::string cmd = "objcopy -I ihex -O binary --gap-fill 0xff " + file.string() + " " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(out);
    }

    // The name is fixed, so a second call in one test replaces the first file. It lies beside the
    // project files, which channel() names by file name only.
    fs::path stationFile(const json& doc) const {
        const fs::path p = dir.path() / "station.json";
        std::ofstream(p) << doc.dump(2);
        return p;
    }

    std::unique_ptr<Process> start(const std::vector<std::string>& args) const {
        trustLibrary(dir.path() / "config", buildDir() / "lib" / "libbrisa-demo-seedkey.so");
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-station").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::map<std::string, std::string> env = {{"BRISA_PASSTHRU_PATH", passthru.string()},
                                                        {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                                                        {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                                        {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                                        {"BRISA_VBUS", "127.0.0.1:1"}};
        return std::make_unique<Process>(argv, dir.path() / "station.out", dir.path() / "station.err", env);
    }

    // The name is also used as the device name, so a descriptor must have been written under the
    // same name. Tests for bad files replace single keys afterwards.
    json channel(const std::string& name, const fs::path& proj) const {
        return {{"name", name},
                {"project", proj.filename().string()},
                {"device", name},
                {"serial", "SN-" + name},
                {"seedkey", (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()}};
    }

    // The fail procedure's ECU reset: a reset request after a negative answer.
    static bool resetAfterFailure(const Ecu& ecu) {
        const json report = ecu.report();
        // Once set, the flag stays set, so the reset may follow any number of requests later. With
        // 1101, then a request answered 7F..., then 1101 again, only the last one counts.
        bool refused = false;
        for (const auto& r : report.at("requests")) {
            const json& answer = r.at("answer");
            // An answer may be something other than a string, and get would throw on it. rfind
            // with position 0 only matches at the start, so a 7F further inside an answer is not
            // taken for a refusal.
            if (answer.is_string() && answer.get<std::string>().rfind("7F", 0) == 0) refused = true;
            // Checked after the flag is updated, so a reset request that is itself refused counts
            // too.
            if (refused && r.at("data").get<std::string>().rfind("1101", 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(Station, FourChannelsFlashTheirOwnImagesAndOneFailureIsReported) {
    std::vector<std::unique_ptr<Ecu>> ecus;
    json channels = json::array();
    std::vector<std::string> images;
    for (int i = 0; i < 4; ++i) {
        const fs::path ecuDir = dir.path() / ("ecu" + std::to_string(i));
        // Channel 3's ECU refuses the erase routine.
        const json config = i == 2 ? json{{"faults", json::array({{{"request", "31 01 FF 00"}, {"nrc", 0x22}}})}} : json(nullptr);
        ecus.push_back(std::make_unique<Ecu>(ecuDir, config));
        const std::string name = "Ch" + std::to_string(i + 1);
        passthru = writeVirtualDescriptor(dir.path(), name, ecus.back()->bus());
        const fs::path code = codeFile(i);
        images.push_back(oracle(code));
        channels.push_back(channel(name, project("p" + std::to_string(i) + ".zProj", code)));
    }
    for (std::size_t i = 1; i < images.size(); ++i) ASSERT_NE(images[i], images[0]);

    auto station = start({"--report", (dir.path() / "report.json").string(),
                          stationFile({{"channels", channels}, {"log_dir", "logs"}}).string()});
    const int status = station->wait();
    for (auto& e : ecus) e->stop();

    EXPECT_EQ(status, 1) << station->out() << station->err();
    for (int i : {0, 1, 3})
        EXPECT_TRUE(ecus[static_cast<std::size_t>(i)]->memory(kCodeStart, kCodeLength) == images[static_cast<std::size_t>(i)])
            << "channel " << i + 1 << "'s ECU holds another image";
    EXPECT_TRUE(resetAfterFailure(*ecus[2])) << "the failing channel did not run its fail procedure";
    EXPECT_FALSE(resetAfterFailure(*ecus[0]));

    const json report = json::parse(slurp(dir.path() / "report.json"));
    EXPECT_EQ(report.at("exit"), 1);
    ASSERT_EQ(report.at("channels").size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const json& c = report["channels"][static_cast<std::size_t>(i)];
        EXPECT_EQ(c.at("channel"), "Ch" + std::to_string(i + 1));
        EXPECT_EQ(c.at("outcome"), i == 2 ? "failed" : "success") << c.dump();
        if (i != 2) {
            EXPECT_EQ(c.at("bytes"), c.at("total"));
        }
    }
    EXPECT_FALSE(report["channels"][2].at("failing_line").get<std::string>().empty());
    // The summary table names the failure too; one trace log per channel.
    EXPECT_THAT(station->out(), ::testing::ContainsRegex("\nCh3 +failed +[0-9]+"));
    std::size_t logs = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "logs")) logs += e.path().extension() == ".log";
    EXPECT_EQ(logs, 4u);
}

TEST_F(Station, StopOnFailureStartsNoFurtherChannel) {
    std::vector<std::unique_ptr<Ecu>> ecus;
    json channels = json::array();
    for (int i = 0; i < 3; ++i) {
        // The fault sits on the first channel, so two more are still waiting when it fails.
        const json config = i == 0 ? json{{"faults", json::array({{{"request", "31 01 FF 00"}, {"nrc", 0x22}}})}} : json(nullptr);
        ecus.push_back(std::make_unique<Ecu>(dir.path() / ("ecu" + std::to_string(i)), config));
        const std::string name = "S" + std::to_string(i + 1);
        passthru = writeVirtualDescriptor(dir.path(), name, ecus.back()->bus());
        channels.push_back(channel(name, project("s" + std::to_string(i) + ".zProj", codeFile(0))));
    }
    // With one channel at a time, the second can't have started before the first fails; more in
    // parallel would make the outcome depend on timing.
    auto station = start({"--json", stationFile({{"channels", channels}, {"parallel", 1}, {"stop_on_failure", true}}).string()});
    const int status = station->wait();
    for (auto& e : ecus) e->stop();
    EXPECT_EQ(status, 1) << station->out() << station->err();
    const std::string out = station->out();
    // Events come first on the same output, so the last match is taken as the start of the closing
    // report. Parsing runs to the end of the output and rejects any text after the report.
    const json end = json::parse(out.substr(out.rfind("{\"channels\"")));
    // Channels that never started are still listed, as "not run".
    ASSERT_EQ(end.at("channels").size(), 3u);
    EXPECT_EQ(end["channels"][0].at("outcome"), "failed");
    EXPECT_EQ(end["channels"][1].at("outcome"), "not run");
    EXPECT_EQ(end["channels"][2].at("outcome"), "not run");
    EXPECT_TRUE(ecus[1]->report().at("requests").empty()) << "a channel after the failure connected";
    // --json: the run's events carry their channel.
    EXPECT_NE(out.find("\"channel\":\"S1\""), std::string::npos);
}

TEST_F(Station, InterruptAbortsEveryRunningChannel) {
    std::vector<std::unique_ptr<Ecu>> ecus;
    json channels = json::array();
    for (int i = 0; i < 2; ++i) {
        // A long erase keeps both jobs running when the interrupt comes.
        ecus.push_back(std::make_unique<Ecu>(dir.path() / ("ecu" + std::to_string(i)), json{{"erase", {{"time_ms", 4000}}}}));
        const std::string name = "I" + std::to_string(i + 1);
        passthru = writeVirtualDescriptor(dir.path(), name, ecus.back()->bus());
        channels.push_back(channel(name, project("i" + std::to_string(i) + ".zProj", codeFile(0))));
    }
    auto station = start({stationFile({{"channels", channels}}).string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto flashing = [&] {
        const std::string out = station->out();
        return out.find("[I1] flashing") != std::string::npos && out.find("[I2] flashing") != std::string::npos;
    };
    while (!flashing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(flashing()) << station->out() << station->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    station->signal(SIGINT);
    EXPECT_EQ(station->wait(), 130) << station->out() << station->err();
    for (auto& e : ecus) e->stop();
    const std::string out = station->out();
    EXPECT_THAT(out, ::testing::ContainsRegex("\nI1 +interrupted"));
    EXPECT_THAT(out, ::testing::ContainsRegex("\nI2 +interrupted"));
    // Each channel's failing line is the abort, not what the ECU answered the
    // fail procedure after it, and the fail procedure's reset reached its ECU.
    EXPECT_THAT(out, ::testing::ContainsRegex("\nI1 +interrupted +[0-9]+ +[0-9.]+s +Aborted by the operator\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("\nI2 +interrupted +[0-9]+ +[0-9.]+s +Aborted by the operator\n"));
    for (auto& e : ecus) {
        const json report = e->report();
        std::string last;
        for (const auto& r : report.at("requests"))
            if (r.at("addressing") == "physical") last = r.at("data").get<std::string>();
        EXPECT_EQ(last, "1101") << report.at("requests").dump();
    }
}

// A second Ctrl-C skips what is left of the fail procedures: no reset goes out.
TEST_F(Station, ASecondInterruptSkipsTheFailProcedures) {
    Ecu ecu(dir.path() / "ecu", json{{"erase", {{"time_ms", 4000}}}});
    passthru = writeVirtualDescriptor(dir.path(), "I1", ecu.bus());
    json channels = json::array({channel("I1", project("i.zProj", codeFile(0)))});
    auto station = start({stationFile({{"channels", channels}}).string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (station->out().find("[I1] flashing") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(station->out().find("[I1] flashing"), std::string::npos) << station->out() << station->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    station->signal(SIGINT);
    // Apart: a signal that comes while the same one is still pending is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    station->signal(SIGINT);
    EXPECT_EQ(station->wait(), 130) << station->out() << station->err();
    ecu.stop();
    const std::string out = station->out();
    EXPECT_THAT(out, ::testing::ContainsRegex("\nI1 +interrupted +[0-9]+ +[0-9.]+s +Aborted by the operator\n"));
    const json report = ecu.report();
    ASSERT_FALSE(report.at("requests").empty());
    for (const auto& r : report.at("requests")) EXPECT_NE(r.at("data"), "1101") << report.at("requests").dump();
}

TEST_F(Station, BadStationFilesAreRefusedBeforeAnyConnect) {
    Ecu ecu(dir.path() / "ecu");
    passthru = writeVirtualDescriptor(dir.path(), "A", ecu.bus());
    writeVirtualDescriptor(dir.path(), "Alias", ecu.bus());
    setenv("BRISA_PASSTHRU_PATH", passthru.c_str(), 1);
    const fs::path proj = project("a.zProj", codeFile(0));
    const json good = channel("A", proj);
    auto with = [](json c, const char* key, const char* value) {
        c[key] = value;
        return c;
    };
    struct Case {
        json doc;
        const char* says;
    } cases[] = {
        {{{"channels", {good}}, {"paralel", 2}}, "station: key \"paralel\" is not known"},
        {{{"channels", {with(good, "projet", "x")}}}, "channel \"A\": key \"projet\" is not known"},
        {{{"channels", {with(good, "project", "missing.zProj")}}}, "channel \"A\": key \"project\": cannot open"},
        {{{"channels", {good, with(channel("B", proj), "device", "A")}}}, "channel \"B\": key \"device\": \"A\" is the device of channel \"A\""},
        {{{"channels", {good, with(channel("B", proj), "device", "Alias")}}}, "is the device of channel \"A\" too"},
        {{{"channels", {with(good, "device", "Nowhere")}}}, "channel \"A\": key \"device\": no registered PassThru device"},
        {{{"channels", json::array()}}, "key \"channels\" must list at least one channel"},
        {{{"channels", {good}}, {"parallel", 0}}, "key \"parallel\" must be a whole number"},
        // A FIFO (or device) as the project is refused at once, with or without a device.
        {{{"channels", {with(good, "project", "fifo.zProj")}}}, "channel \"A\": key \"project\": cannot open"},
        {{{"channels", {{{"name", "A"}, {"project", "fifo.zProj"}}}}}, "channel \"A\": key \"project\": cannot open"},
    };
    const fs::path fifo = dir.path() / "fifo.zProj";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader blocked on the FIFO is let go after a while, so a hang shows as a failure.
    std::jthread unblock([fifo](std::stop_token stop) {
        const auto since = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() - since < std::chrono::seconds(3)) continue;
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    });
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(brisa::cli::readStationFile(stationFile(c.doc), error).has_value()) << c.doc.dump();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // The program says so and stops with 2; the ECU never heard a request.
    auto station = start({stationFile(cases[3].doc).string()});
    EXPECT_EQ(station->wait(), 2);
    EXPECT_NE(station->err().find("is the device of channel"), std::string::npos) << station->err();
    // --check on the FIFO project ends with the reason instead of waiting for a writer.
    auto check = start({"--check", stationFile(cases[std::size(cases) - 1].doc).string()});
    EXPECT_EQ(check->wait(), 2);
    EXPECT_NE(check->err().find("key \"project\": cannot open"), std::string::npos) << check->err();
    ecu.stop();
    EXPECT_TRUE(ecu.report().at("requests").empty());
}

TEST_F(Station, AChannelThatCannotConnectGivesItsOwnDevicesReason) {
    // Nothing listens on either bus: each channel's library says why, in its own words.
    json channels = json::array();
    for (const char* name : {"D1", "D2"}) {
        passthru = writeVirtualDescriptor(dir.path(), name, std::string("127.0.0.1:") + (name[1] == '1' ? "1" : "2"));
        channels.push_back(channel(name, project(std::string(name) + ".zProj", codeFile(0))));
    }
    auto station = start({"--report", (dir.path() / "report.json").string(), stationFile({{"channels", channels}}).string()});
    EXPECT_EQ(station->wait(), 1) << station->out() << station->err();
    const json report = json::parse(slurp(dir.path() / "report.json"));
    ASSERT_EQ(report.at("channels").size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string line = report["channels"][i].at("failing_line");
        const std::string port = "127.0.0.1:" + std::to_string(i + 1);
        EXPECT_NE(line.find("PassThruOpen failed with status"), std::string::npos) << line;
        EXPECT_NE(line.find("cannot connect to " + port + ": Connection refused"), std::string::npos) << line;
        EXPECT_EQ(line.find("the device did not answer"), std::string::npos) << line;
    }
}

TEST_F(Station, ADeadDeviceGivesTheSameReasonAsBrisaFlash) {
    // One project and one device, run by brisa-station and by brisa-flash: the reason must read the same.
    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> breakDevice;
    } cases[] = {
        {"nothing listens on its bus", [](const fs::path&) {}},
        {"its library does not load",
         [](const fs::path& folder) {
             json d = json::parse(slurp(folder / "Dead.json"));
             d["FUNCTION_LIB"] = (folder / "missing-passthru.so").string();
             std::ofstream(folder / "Dead.json") << d.dump(2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passthru = writeVirtualDescriptor(dir.path(), "Dead", "127.0.0.1:1");
        c.breakDevice(passthru);
        const fs::path proj = project("dead.zProj", codeFile(0));
        auto station = start({"--report", (dir.path() / "report.json").string(),
                              stationFile({{"channels", json::array({channel("Dead", proj)})}}).string()});
        EXPECT_EQ(station->wait(), 1) << station->out() << station->err();
        const json report = json::parse(slurp(dir.path() / "report.json"));
        const std::string reason = report.at("channels").at(0).at("failing_line");
        EXPECT_NE(reason.find("cannot connect the PassThru device Dead: "), std::string::npos) << reason;
        EXPECT_EQ(reason.find("the device did not answer"), std::string::npos) << reason;

        Process flash({(buildDir() / "bin" / "brisa-flash").string(), "--device", "Dead", "--seedkey",
                       (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string(), proj.string()},
                      dir.path() / "flash.out", dir.path() / "flash.err",
                      {{"BRISA_PASSTHRU_PATH", passthru.string()},
                       {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                       {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                       {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                       {"BRISA_VBUS", "127.0.0.1:1"}});
        EXPECT_EQ(flash.wait(), 2) << flash.out() << flash.err();
        EXPECT_NE(flash.err().find("brisa-flash: " + reason + "\n"), std::string::npos)
            << "station: " << reason << "\nbrisa-flash: " << flash.err();
    }
}

TEST_F(Station, SchemaListsExactlyTheKeysTheReaderTakes) {
    const json schema = json::parse(slurp(sourceDir() / "docs/station.schema.json"));
    std::set<std::string> top, perChannel;
    for (const auto& [k, v] : schema.at("properties").items()) top.insert(k);
    for (const auto& [k, v] : schema.at("properties").at("channels").at("items").at("properties").items())
        perChannel.insert(k);
    // Equality fails in both directions, for a key missing from the schema and for one too many. A
    // new key therefore has to be added to the schema and to these sets.
    EXPECT_EQ(top, (std::set<std::string>{"channels", "parallel", "stop_on_failure", "log_dir"}));
    EXPECT_EQ(perChannel, (std::set<std::string>{"name", "project", "device", "serial", "seedkey"}));
    EXPECT_FALSE(schema.at("additionalProperties").get<bool>());
    // The example station is a valid one as far as keys go.
    const json example = json::parse(slurp(sourceDir() / "examples/station/demo-station.json"));
    // Only unknown keys fail; the example may leave keys out.
    for (const auto& [k, v] : example.items()) EXPECT_TRUE(top.count(k)) << k;
    for (const auto& c : example.at("channels"))
        for (const auto& [k, v] : c.items()) EXPECT_TRUE(perChannel.count(k)) << k;
}

}  // namespace
