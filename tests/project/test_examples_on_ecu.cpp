// Projects made from the example templates, flashed with brisa-flash into
// brisa-ecu-sim's default configuration: the sequences must run to the end
// and leave the images and the fingerprint in the ECU.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ProjectTestSupport.h"
#include "project/FlashConfigAttributes.h"
#include "project/TemplateSelection.h"

// Builds a project from an example template, fills in the demo images and runs the flash tool
// against a simulator that is a child process. The simulator prints the port it listens on, and
// the test hands that port to the flash tool through BRISA_VBUS. Stopping the simulator makes it
// write the memory images and the report that the test then reads. So the order is fixed:
// environment first, then project, simulator, flash run, stop, and the checks last.
extern char** environ;

using namespace ZelvoBrisa;
using projecttest::EnvGuard;
using projecttest::readFile;
using projecttest::writeFile;

namespace {

// The environment names the folders when it can; the build's own folders otherwise.
std::filesystem::path folderFromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set and gives the fallback.
    return v && *v ? v : fallback;
}
std::filesystem::path sourceDir() { return folderFromEnv("BRISA_SOURCE_DIR", BRISA_SOURCE_DIR_FALLBACK); }
std::filesystem::path buildDir() { return folderFromEnv("BRISA_BUILD_DIR", BRISA_BUILD_DIR_FALLBACK); }
// For shell command lines: spaces in the path stay part of one word. The path must hold no single
// quote, which would end the word early.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The simulator as a child process, killed and reaped on destruction.
class Simulator {
public:
    explicit Simulator(const std::filesystem::path& out, bool doip = false) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string exe = (buildDir() / "bin/brisa-ecu-sim").string();
        const std::string outDir = out.string();
        const char* argv[] = {exe.c_str(), doip ? "--doip" : "--port", "0", "--out", outDir.c_str(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[256] = {};
        if (in && std::fgets(line, sizeof line, in)) {
            const std::string text(line);
            if (const auto colon = text.rfind(':'); text.rfind("listening on", 0) == 0 && colon != std::string::npos)
                port_ = std::stoi(text.substr(colon + 1));
        }
        in_ = in;
    }
    ~Simulator() { stop(); }
    int port() const { return port_; }
    // Ends the simulator; it writes its memory and report on the way out.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (in_) std::fclose(in_);
        in_ = nullptr;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* in_ = nullptr;
};

// Converts an image to raw bytes with srec_cat. The negative offset moves the base address to file
// offset 0; without it, the output for base 0x10000 would start with 65536 bytes of filler. A
// failed command gives an empty string.
std::string binaryImage(const std::filesystem::path& image, const char* format, const char* base,
                        const std::filesystem::path& out) {
    const std::string cmd = "srec_cat " + quoted(image) + " " + format + " -offset -" + base + " -o " + quoted(out) +
                            " -binary 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return readFile(out);
}

class ExamplesOnEcuTest : public projecttest::ProjectTest, public ::testing::WithParamInterface<const char*> {};

}  // namespace

TEST_P(ExamplesOnEcuTest, ProjectFromTemplateFlashesTheSimulatedEcu) {
    const auto examples = sourceDir() / "examples";
    const auto work = dir();
    EnvGuard cache("XDG_CACHE_HOME", (work / "cache").string());
    EnvGuard templates("BRISA_TEMPLATE_BASE", examples.string());
    EnvGuard passthru("BRISA_PASSTHRU_PATH", (work / "passthru").string());
    writeFile(work / "passthru/virtual.json",
              R"({"NAME": "J2534", "VENDOR": "Brisa virtual vehicle", "CAN": 1, "ISO15765": 1, "FUNCTION_LIB": ")" +
                  (buildDir() / "lib/libbrisa-vpassthru.so").string() + "\"}");

    // A new project from the template, with the demo images as its datablocks.
    const auto project = work / "project/ecu.zProj";
    std::filesystem::create_directories(project.parent_path());
    auto settings = createProjectFromTemplate(
        (examples / "Zelvo/ROVADAV/ExistingTempletes" / GetParam()).string(), project.string());
    ASSERT_TRUE(settings);
    settings->Datablocksettings.emplace();
    settings->Datablocksettings->insert_or_assign(
        "File1", {true, "CODE", "demo_code.hex", "null", "null", (examples / "images/demo_code.hex").string(), ""});
    settings->Datablocksettings->insert_or_assign(
        "File2", {true, "DATA", "demo_data.s19", "null", "null", (examples / "images/demo_data.s19").string(), ""});
    // A DoIP template's project goes to the simulator's entity, not the bus.
    const bool doip = settings->Doip.has_value();
    std::filesystem::create_directories(work / "ecu");
    Simulator sim(work / "ecu", doip);
    ASSERT_GT(sim.port(), 0);
    if (doip) settings->Doip->Address = "127.0.0.1:" + std::to_string(sim.port());
    ASSERT_TRUE(CANSettings().WriteSettings(*settings));
    EnvGuard bus("BRISA_VBUS", "127.0.0.1:" + std::to_string(sim.port()));
    const std::string flash = quoted(buildDir() / "bin/brisa-flash") + " " + quoted(project) + " --quiet --seedkey " +
                              quoted(buildDir() / "lib/libbrisa-demo-seedkey.so") + " --serial T42 > " +
                              quoted(work / "flash.out") + " 2>&1";
    const int rc = std::system(flash.c_str());
    sim.stop();
    ASSERT_EQ(rc, 0) << readFile(work / "flash.out");

    EXPECT_EQ(readFile(work / "ecu/region_00010000.bin").substr(0, 48 * 1024),
              binaryImage(examples / "images/demo_code.hex", "-intel", "0x10000", work / "code.bin"));
    EXPECT_EQ(readFile(work / "ecu/region_00090000.bin").substr(0, 12 * 1024),
              binaryImage(examples / "images/demo_data.s19", "", "0x90000", work / "data.bin"));

    const auto report = nlohmann::json::parse(readFile(work / "ecu/report.json"));
    if (doip) {
        EXPECT_GE(report["doip"]["routing_activations"].get<int>(), 1) << "flashed over DoIP";
    }
    ASSERT_EQ(report["checks"].size(), 2u);
    for (const auto& check : report["checks"]) EXPECT_TRUE(check["matched"].get<bool>()) << check.dump();
    const auto& dids = report["dids_written"];
    EXPECT_EQ(dids["F1A1"], "08");  // sequence counter 07 read, 08 written
    EXPECT_EQ(dids["F199"].get<std::string>().size(), 16u);
    // Customer code of the project's own template (not of the one scanned last), the tester serial, zero padding.
    const bool korvana = std::string(GetParam()).rfind("Korvana", 0) == 0;
    EXPECT_EQ(dids["F198"], korvana ? "4B525637373330543432000000000000" : "484C5632303431543432000000000000");
}

INSTANTIATE_TEST_SUITE_P(Templates, ExamplesOnEcuTest,
                         ::testing::Values("Halvik_Gateway_GW3.zTemp", "Korvana_PCU7.zTemp",
                                           "Halvik_Gateway_GW3_DoIP.zTemp"),
                         [](const auto& param) {
                             const std::string name(param.param);
                             return name.substr(0, 7) + (name.find("DoIP") != std::string::npos ? "DoIP" : "");
                         });
