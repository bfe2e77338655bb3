// brisa-flash, brisa-station and seed-key libraries: one that came with a
// project or a station file is refused before anything is connected unless
// trusted, and its code never runs; one that refuses the seed sends no key.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "E2eSupport.h"

using namespace e2e;

namespace {

class FlashE2eTrust : public ::testing::Test {
protected:
    TempDir dir;
    // The test library leaves this file when its code runs; run() passes the path in
    // BRISA_TEST_MARKER. Its existence is how the tests tell loading from merely reading.
    fs::path marker = dir.path() / "marker";
    // Lies below the folder that run() sets as XDG_CONFIG_HOME, so each test starts without any
    // trusted library.
    fs::path list = dir.path() / "config" / "Zelvo" / "ROVADAV" / "trusted-libraries";

    // The demo project beside a copy of the marker library, naming it as library.
    fs::path project(const std::string& library) const {
        fs::copy_file(FAKE_MARKER, dir.path() / "libevil.so", fs::copy_options::overwrite_existing);
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
            n.node().text().set(fs::weakly_canonical(sourceDir() / "examples/demo" / n.node().text().get()).c_str());
        for (auto n : doc.select_nodes("//Security_Dll_Path")) n.node().text().set(library.c_str());
        const fs::path p = dir.path() / "mailed.zProj";
        doc.save_file(p.c_str());
        return p;
    }
    std::pair<int, std::string> run(std::vector<std::string> args, const std::string& bus = "127.0.0.1:1",
                                    const std::string& ldLibraryPath = "") const {
        args.insert(args.begin(), (buildDir() / "bin" / "brisa-flash").string());
        Process p(args, dir.path() / "out", dir.path() / "err",
                  {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                   {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                   {"BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path()).string()},
                   {"BRISA_VBUS", bus},
                   {"LD_LIBRARY_PATH", ldLibraryPath},
                   {"BRISA_TEST_MARKER", marker.string()}});
        const int status = p.wait();
        return {status, p.out() + p.err()};
    }
};

TEST_F(FlashE2eTrust, AProjectsOwnLibraryRunsOnlyOnceTrusted) {
    // The messages name the resolved path, so it is made canonical here too; the temporary folder
    // may be reached through a symbolic link.
    const std::string real = fs::canonical(dir.path()).string() + "/libevil.so";
    // A relative and an absolute name must both be refused, and with the same resolved path.
    for (const std::string& named : {std::string("./libevil.so"), real}) {
        SCOPED_TRACE(named);
        const auto [status, out] = run({project(named).string()});
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("seed-key library " + real + " is not trusted: "), std::string::npos) << out;
        EXPECT_NE(out.find("brisa-flash --trust " + real), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(marker)) << "the library's code ran";
    }

    const auto [trustStatus, trustOut] = run({"--trust", (dir.path() / "libevil.so").string()});
    EXPECT_EQ(trustStatus, 0) << trustOut;
    const std::string line = slurp(list);
    // One entry is 64 characters, two spaces, the path and a newline: a path of 30 characters
    // gives 97. The exact size also shows that the refused runs added nothing to the list.
    EXPECT_EQ(line.size(), 64 + 2 + real.size() + 1) << line;
    EXPECT_NE(line.find("  " + real + "\n"), std::string::npos) << line;

    // Trusted now: it is loaded, and refused for what it lacks.
    const auto [status, out] = run({project("./libevil.so").string()});
    // The status is 2 as before trusting, so only the message and the marker show that the library
    // was loaded this time.
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("does not export GenerateKeyEx"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(marker));
}

// A station file travels with its projects: its seedkey is judged like a
// project's own library, not like one the operator named.
TEST_F(FlashE2eTrust, AStationFilesLibraryRunsOnlyOnceTrusted) {
    const fs::path proj = project("");
    const fs::path station = dir.path() / "station.json";
    std::ofstream(station) << R"({"channels": [{"name": "Ch1", "project": "mailed.zProj", "device": "J2534",
                                   "seedkey": "./libevil.so"}]})";
    auto runStation = [&] {
        Process p({(buildDir() / "bin" / "brisa-station").string(), station.string()}, dir.path() / "sout",
                  dir.path() / "serr",
                  {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                   {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                   {"BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path()).string()},
                   {"BRISA_VBUS", "127.0.0.1:1"},
                   {"BRISA_TEST_MARKER", marker.string()}});
        const int status = p.wait();
        return std::pair{status, p.out() + p.err()};
    };
    const std::string real = fs::canonical(dir.path()).string() + "/libevil.so";
    auto [status, out] = runStation();
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("seed-key library " + real + " is not trusted: "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marker)) << "the library's code ran";

    ASSERT_EQ(run({"--trust", real}).first, 0);
    std::tie(status, out) = runStation();
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("does not export GenerateKeyEx"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(marker));
}

// A library that cannot compute the key says so with its status; sending the
// unwritten buffer would only use up one of the ECU's attempts.
TEST_F(FlashE2eTrust, ALibraryThatRefusesTheSeedSendsNoKey) {
    Ecu ecu(dir.path() / "ecu");
    const auto [status, out] = run({"--seedkey", FAKE_REFUSING_KEY, project("").string()}, ecu.bus());
    ecu.stop();
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("seed-key library returned 7"), std::string::npos) << out;
    const nlohmann::json report = ecu.report();
    std::vector<std::string> security;
    bool resetAfter = false;
    for (const auto& r : report.at("requests")) {
        const std::string data = r.at("data").get<std::string>();
        if (data.rfind("27", 0) == 0) security.push_back(data.substr(0, 4));
        if (!security.empty() && data.rfind("1101", 0) == 0) resetAfter = true;
    }
    EXPECT_EQ(security, std::vector<std::string>{"2701"}) << "only the seed request reaches the ECU";
    EXPECT_TRUE(resetAfter) << "the fail procedure ran";
}

// The operator's own LD_LIBRARY_PATH pointing at a project's folder: a library
// there that the trusted one needs would run, though nothing trusted it.
TEST_F(FlashE2eTrust, ANeedLdLibraryPathFindsOutsideTheSystemFoldersIsRefused) {
    fs::create_directories(dir.path() / "vendor");
    fs::copy_file(FAKE_PLAIN_KEY, dir.path() / "vendor" / "libkey.so");
    fs::copy_file(FAKE_DEP, dir.path() / "vendor" / "libfake_dep.so");
    const std::string folder = (dir.path() / "vendor").string();
    const auto [status, out] =
        run({"--seedkey", folder + "/libkey.so", project("").string()}, "127.0.0.1:1", folder);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("it needs libfake_dep.so, which LD_LIBRARY_PATH leads to in " + folder), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(marker)) << "the needed library's code ran";
}

TEST_F(FlashE2eTrust, TrustFailsWithTheReasonWhenAFileCannotBeRead) {
    // Not const, because std::tie assigns the second run's result to the same two names.
    auto [status, out] = run({"--trust", (dir.path() / "missing.so").string()});
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;

    fs::copy_file(FAKE_MARKER, dir.path() / "libkey.so");
    // A folder in the list's place makes reading it fail whatever the user's permissions are.
    fs::create_directories(list);  // where the list should be
    std::tie(status, out) = run({"--trust", (dir.path() / "libkey.so").string()});
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("cannot read " + list.string()), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marker)) << "trusting reads the file, it never loads it";
}

}  // namespace
