// brisa-flash --device and --list-devices with several registered devices:
// the fake PassThru library registered as "J2534" and as "Bench" (v05.json,
// with a DEVICE_NAME), and the virtual one as "Virtual".
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <sstream>

#include "E2eSupport.h"

using namespace e2e;

namespace {

// Every test gets its own folder with three descriptors. The files calls and marker serve as
// evidence: the tests take their absence to mean that the library which writes them was not
// loaded.
class DeviceChoice : public ::testing::Test {
protected:
    // Must stay the first member, because the paths below are initialised from it in order of
    // declaration.
    TempDir dir;
    fs::path passthru = dir.path() / "passthru";
    fs::path calls = dir.path() / "calls.log";
    fs::path marker = dir.path() / "marker";

    DeviceChoice() {
        fs::create_directories(passthru);
        // The JSON is taken by value so the fields common to all descriptors can be added to it.
        auto write = [&](const char* file, nlohmann::json d) {
            d["VENDOR"] = "Tests";
            d["ISO15765"] = 1;
            std::ofstream(passthru / file) << d.dump();
        };
        // The file names are chosen to cross the device names: "bench" is the file of J2534, while
        // the device called Bench lives in v05.json. A lookup that mixes up the two is caught.
        write("bench.json", {{"NAME", "J2534"}, {"FUNCTION_LIB", FAKE_PT64}});
        write("v05.json", {{"NAME", "Bench"}, {"FUNCTION_LIB", FAKE_PT64}, {"DEVICE_NAME", "Port 2"}});
        write("virtual.json",
              {{"NAME", "Virtual"}, {"FUNCTION_LIB", (buildDir() / "lib" / "libbrisa-vpassthru.so").string()}});
    }

    fs::path project() const {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
        // The copy is saved in the test's folder, so paths relative to the demo folder would no
        // longer resolve.
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
            n.node().text().set(fs::weakly_canonical(sourceDir() / "examples/demo" / n.node().text().get()).c_str());
        const fs::path p = dir.path() / "demo.zProj";
        doc.save_file(p.c_str());
        return p;
    }

    // The default bus is an address where the fixture starts no simulator, for runs that should
    // end before they need an ECU. fail names the PassThru call that the fake library is to
    // refuse.
    std::pair<int, std::string> run(std::vector<std::string> args, const std::string& bus = "127.0.0.1:1",
                                     const std::string& fail = "") const {
        args.insert(args.begin(), (buildDir() / "bin" / "brisa-flash").string());
        Process p(args, dir.path() / "out", dir.path() / "err",
                  {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                   {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                   {"BRISA_PASSTHRU_PATH", passthru.string()},
                   {"BRISA_VBUS", bus},
                   {"FAKE_PT_LOG", calls.string()},
                   {"FAKE_PT_FAIL", fail},
                   {"BRISA_TEST_MARKER", marker.string()}});
        const int status = p.wait();
        // stdout comes first and stderr after it, so the joined text does not show the order in
        // which lines of the two were written.
        return {status, p.out() + p.err()};
    }
    static std::string demoKey() { return (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string(); }

    std::vector<std::string> fakeCalls() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(calls));
        // Drops the first word of each log line. In a line without a space, find gives npos and
        // npos + 1 is 0, so the line is kept whole.
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
};

TEST_F(DeviceChoice, AnUnknownDeviceIsRefusedBeforeAnyLibraryIsLoaded) {
    // The marker library as seed-key library: naming it trusts it, so only an
    // early refusal keeps it from being loaded.
    const auto [status, out] = run({"--device", "Nope", "--seedkey", FAKE_MARKER, project().string()});
    EXPECT_EQ(status, 2) << out;
    // Besides the refused name, the message must list each registered device with its file name,
    // and the folder that was searched.
    for (const std::string& text : {std::string("\"Nope\""), std::string("J2534 (bench)"), std::string("Bench (v05)"),
                                    std::string("Virtual (virtual)"), "searched " + passthru.string()})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_FALSE(fs::exists(marker)) << "the seed-key library was loaded";
    EXPECT_FALSE(fs::exists(calls)) << "a PassThru library was loaded";

    // An empty name is an error in its own right and does not fall back to the default device.
    const auto [emptyStatus, emptyOut] = run({"--device=", project().string()});
    EXPECT_EQ(emptyStatus, 2) << emptyOut;
    EXPECT_NE(emptyOut.find("--device needs a device name"), std::string::npos) << emptyOut;
}

TEST_F(DeviceChoice, TheChosenDeviceIsOpenedWithItsDeviceNameAndNamedWhenItFails) {
    // The scripted failure stops the run at connect, after the library was loaded and the device
    // opened, so the call log shows which name was passed to PassThruOpen.
    const auto [status, out] =
        run({"--device", "v05", "--seedkey", demoKey(), project().string()}, "127.0.0.1:1", "PassThruConnect");
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("cannot connect the PassThru device v05: PassThruConnect failed with status 7: scripted failure"),
              std::string::npos)
        << out;
    const auto log = fakeCalls();
    // Fatal, because the next two lines index the log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "load");
    EXPECT_EQ(log[1], "PassThruOpen name=Port 2");
}

// J2534 and Bench both point to the fake library, so a missing call log rules out both of them.
TEST_F(DeviceChoice, AJobFlashesThroughTheChosenDeviceOnly) {
    Ecu ecu(dir.path());
    const auto [status, out] = run({"--device", "Virtual", "--seedkey", demoKey(), "--quiet", project().string()},
                                   ecu.bus());
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(calls)) << "the J2534 device was used";
}

TEST_F(DeviceChoice, ListDevicesShowsWhatDeviceAcceptsAndMarksTheChosenOne) {
    // The fourth row is the delicate one: "bench" is the file name of J2534 and differs from the
    // device name Bench only in case, and the file name has to win. Without --device the mark goes
    // to J2534.
    struct Case {
        std::vector<std::string> args;
        const char* marked;  // the start of the marked line; nullptr: none
    } cases[] = {
        {{"--list-devices"}, "* J2534        bench "},
        {{"--device", "Bench", "--list-devices"}, "* Bench        v05 "},
        {{"--list-devices", "--device=v05"}, "* Bench        v05 "},
        {{"--device", "bench", "--list-devices"}, "* J2534        bench "},
        {{"--device", "virtual", "--list-devices"}, "* Virtual      virtual "},
        {{"--device", "Nope", "--list-devices"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const auto [status, out] = run(c.args);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Five lines are the search path, the heading and three devices. An unknown name adds a
        // sixth line and marks nothing, yet the status stays 0.
        ASSERT_EQ(lines.size(), 5u + (c.marked ? 0 : 1)) << out;
        EXPECT_EQ(lines[0], "PassThru search path: " + passthru.string());
        EXPECT_EQ(lines[1].find("  NAME         FILE "), 0u) << lines[1];
        std::vector<std::string> marked;
        for (std::size_t i = 2; i < 5; ++i)
            if (lines[i].rfind("* ", 0) == 0) marked.push_back(lines[i]);
        if (!c.marked) {
            EXPECT_TRUE(marked.empty()) << out;
            EXPECT_NE(lines[5].find("Nope"), std::string::npos) << out;
            continue;
        }
        ASSERT_EQ(marked.size(), 1u) << out;
        // The expected text ends with a space after the file name, so a longer file name with the
        // same start would not match.
        EXPECT_EQ(marked[0].rfind(c.marked, 0), 0u) << marked[0];
    }
    const auto [status, out] = run({"--list-devices"});
    EXPECT_NE(out.find("opens \"Port 2\""), std::string::npos) << out;
    // The call log would remain from any earlier run in this test, so this one check covers every
    // listing above.
    EXPECT_FALSE(fs::exists(calls)) << "listing loads no library";
}

}  // namespace
