// Stations side by side on one machine: several brisa-flash processes share
// the user's cache folder, each with its own bus and ECU.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdio>

#include "E2eSupport.h"

using namespace e2e;
using nlohmann::json;

namespace {

// Runs brisa-flash processes that share one cache folder and checks that neither a neighbour nor a
// killed job disturbs them. Each station has its own folder, config, bus and ECU, so the cache is
// where they can collide. Results are judged from outside the runner: by the ECU's memory against
// an objcopy image, and by what is left below the cache's work folder. station() must run before
// start(), which puts its output files in that folder.
constexpr std::uint32_t kCodeStart = 0x00010000;
// 49152 is 0xC000, so the code block covers 0x00010000 to 0x0001BFFF.
constexpr std::size_t kCodeLength = 49152;

class ParallelStations : public ::testing::Test {
protected:
    TempDir dir;
    fs::path passthru = writeVirtualDescriptor(dir.path());
    fs::path cache = dir.path() / "cache";
    // Where the runner puts a folder per job below XDG_CACHE_HOME. This path must follow the
    // runner's layout, or the checks for leftovers would look in the wrong place.
    fs::path root = cache / "Temp" / "ZelvoFlashingFiles";

    // The demo project with absolute paths; the CODE datablock reads codeFile.
    fs::path project(const std::string& name, const fs::path& codeFile) const {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo")) {
            pugi::xml_node path = n.node().child("Path");
            const std::string type = n.node().child("Type").text().get();
            const fs::path file = type == "CODE" ? codeFile : sourceDir() / "examples/demo" / path.text().get();
            path.text().set(fs::weakly_canonical(file).c_str());
        }
        const fs::path p = dir.path() / name;
        doc.save_file(p.c_str());
        return p;
    }

    // brisa-flash on the station's own bus, with the cache folder every station shares.
    std::unique_ptr<Process> start(const std::string& station, const fs::path& proj, const Ecu& ecu) const {
        const std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string(), proj.string(),
                                               "--seedkey",
                                               (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()};
        const std::map<std::string, std::string> env = {{"BRISA_PASSTHRU_PATH", passthru.string()},
                                                        {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                                                        {"XDG_CONFIG_HOME", (dir.path() / station / "config").string()},
                                                        {"XDG_CACHE_HOME", cache.string()},
                                                        {"BRISA_VBUS", ecu.bus()}};
        return std::make_unique<Process>(argv, dir.path() / station / "flash.out", dir.path() / station / "flash.err",
                                         env);
    }

    fs::path station(const std::string& name) const {
        fs::create_directories(dir.path() / name);
        return dir.path() / name;
    }

    // objcopy's image of a flash file: an oracle independent of our loaders.
    std::string oracleImage(const fs::path& file) const {
        const fs::path out = dir.path() / (file.filename().string() + ".bin");
        const std::string cmd = "objcopy -I ihex -O binary --gap-fill 0xff " + file.string() + " " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(out);
    }

    std::vector<std::string> rootEntries() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing root gives an empty list instead of an exception. An empty
        // result alone therefore proves little, and the tests also check that root is a folder.
        for (const auto& e : fs::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(ParallelStations, TwoStationsStartedTogetherEachFlashTheirOwnImage) {
    const fs::path codeA = sourceDir() / "examples/images/demo_code.hex";
    const fs::path codeB = dir.path() / "other_code.hex";
    // The temporary stream closes at the end of this statement, so the file is complete when
    // objcopy and the runner read it.
    std::ofstream(codeB) << alteredIntelHex(slurp(codeA));
    const std::string imageA = oracleImage(codeA), imageB = oracleImage(codeB);
    ASSERT_EQ(imageA.size(), kCodeLength);
    ASSERT_EQ(imageB.size(), kCodeLength);
    // With equal images, a station that flashed its neighbour's file would go unnoticed.
    ASSERT_NE(imageA, imageB);

    Ecu ecuA(station("a")), ecuB(station("b"));
    const fs::path projA = project("a.zProj", codeA), projB = project("b.zProj", codeB);
    auto flashA = start("a", projA, ecuA);
    auto flashB = start("b", projB, ecuB);
    // Both jobs have to end before either ECU is stopped.
    const int statusA = flashA->wait(), statusB = flashB->wait();
    ecuA.stop();
    ecuB.stop();

    EXPECT_EQ(statusA, 0) << flashA->out() << flashA->err();
    EXPECT_EQ(statusB, 0) << flashB->out() << flashB->err();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 49152 raw bytes.
    EXPECT_TRUE(ecuA.memory(kCodeStart, kCodeLength) == imageA) << "station A's ECU holds another image";
    EXPECT_TRUE(ecuB.memory(kCodeStart, kCodeLength) == imageB) << "station B's ECU holds another image";
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(rootEntries(), std::vector<std::string>{});
}

TEST_F(ParallelStations, FolderOfAKilledJobIsRemovedByTheNextJob) {
    const fs::path proj = project("demo.zProj", sourceDir() / "examples/images/demo_code.hex");
    std::vector<std::string> left;
    {
        // A long erase keeps the job running while it is killed.
        Ecu ecu(station("killed"), json{{"erase", {{"time_ms", 5000}}}});
        auto killed = start("killed", proj, ecu);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (killed->out().find("Total FlashSize") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // On a timeout the test ends here, since a kill before this point might leave no folder to
        // look for.
        ASSERT_NE(killed->out().find("Total FlashSize"), std::string::npos) << killed->out() << killed->err();
        killed->signal(SIGKILL);
        EXPECT_EQ(killed->wait(), 128 + SIGKILL);
        // Kept outside the block, as the folder's name is needed after the next job has run.
        left = rootEntries();
        ASSERT_EQ(left.size(), 1u);
        // The folder holds a work file, so the next job has to remove contents too, not just an
        // empty folder.
        EXPECT_TRUE(fs::exists(root / left[0] / "_0.bin"));
    }

    // A new station with a new ECU, yet the same cache: the cache is the only way it can meet the
    // killed job's folder.
    Ecu ecu(station("next"));
    auto next = start("next", proj, ecu);
    EXPECT_EQ(next->wait(), 0) << next->out() << next->err();
    EXPECT_FALSE(fs::exists(root / left[0]));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(rootEntries(), std::vector<std::string>{});
}

}  // namespace
