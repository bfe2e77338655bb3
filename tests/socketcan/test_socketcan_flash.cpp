// The demo project flashed by brisa-flash through libbrisa-socketcan.so into
// brisa-ecu-sim --can, the two joined by a socketpair each inherits.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <sys/socket.h>

#include "e2e/E2eSupport.h"

using namespace e2e;

namespace {

// Starts a child that inherits fd (same number); the test's own descriptors stay close-on-exec.
std::unique_ptr<Process> spawnWith(int fd, const std::vector<std::string>& argv, const fs::path& out,
                                   const fs::path& err, const std::map<std::string, std::string>& env = {}) {
    ::fcntl(fd, F_SETFD, 0);
    // The descriptor can be inherited only while this child is started. A child that also got the
    // other end would keep the pair open, and its peer would not notice a close.
    auto p = std::make_unique<Process>(argv, out, err, env);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return p;
}

// Looks for length bytes at address in the region files of dir. The range has to lie within one
// file; ranges across two files are not joined, and no match gives an empty string.
std::string memoryAt(const fs::path& dir, std::uint32_t address, std::size_t length) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("region_", 0) != 0) continue;
        // The 7 characters of "region_" are followed by eight hex digits: region_00090000 starts
        // at 0x00090000.
        const auto start = static_cast<std::uint32_t>(std::stoul(name.substr(7, 8), nullptr, 16));
        const std::string bytes = slurp(e.path());
        // The first test keeps the unsigned subtraction from wrapping. With start 0x00090000,
        // address 0x00090010 and length 0x20, the offset is 0x10 and the file needs at least 0x30
        // bytes.
        if (address >= start && address - start + length <= bytes.size()) return bytes.substr(address - start, length);
    }
    return {};
}

// The ECU simulator on one end of a socketpair, and brisa-flash flashing the
// demo project (absolute flash file paths) through libbrisa-socketcan.so on
// the other.
struct SeamRig {
    TempDir dir;
    fs::path ecuDir = dir.path() / "ecu";
    std::unique_ptr<Process> ecu, flash;

    void start(const std::vector<std::string>& ecuOptions, const std::map<std::string, std::string>& flashEnv) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        fs::create_directories(ecuDir);
        std::vector<std::string> ecuArgs{(buildDir() / "bin" / "brisa-ecu-sim").string(), "--can",
                                         "fd:" + std::to_string(sv[1]), "--out", ecuDir.string()};
        ecuArgs.insert(ecuArgs.end(), ecuOptions.begin(), ecuOptions.end());
        ecu = spawnWith(sv[1], ecuArgs, dir.path() / "ecu.out", dir.path() / "ecu.err");
        ::close(sv[1]);

        const fs::path project = writeDemoProject(dir.path(), "demo.zProj");

        const fs::path passthru = dir.path() / "passthru";
        fs::create_directories(passthru);
        std::ofstream(passthru / "socketcan.json") << nlohmann::json{
            {"NAME", "SocketCAN"},
            {"FUNCTION_LIB", (buildDir() / "lib" / "libbrisa-socketcan.so").string()},
            {"CAN", 1},
            {"ISO15765", 1},
            {"DEVICE_NAME", "fd:" + std::to_string(sv[0])}}.dump(2);
        std::map<std::string, std::string> env{{"BRISA_PASSTHRU_PATH", passthru.string()},
                                               {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                                               {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                               {"XDG_CACHE_HOME", (dir.path() / "cache").string()}};
        for (const auto& [k, v] : flashEnv) env[k] = v;
        flash = spawnWith(sv[0],
                          {(buildDir() / "bin" / "brisa-flash").string(), "--device", "SocketCAN", project.string(),
                           "--seedkey", (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()},
                          dir.path() / "flash.out", dir.path() / "flash.err", env);
        ::close(sv[0]);
    }
};

}  // namespace

TEST(SocketCanFlash, DemoProjectReachesTheEcuThroughTheSeam) {
    SeamRig rig;
    rig.start({}, {});
    if (HasFatalFailure()) return;
    auto& [dir, ecuDir, ecu, flash] = rig;
    const int status = flash->wait();
    ecu->signal(SIGTERM);
    ecu->wait();
    ASSERT_EQ(status, 0) << flash->out() << flash->err() << ecu->err();

    // objcopy's images of the flash files: an oracle independent of our loaders.
    struct Image {
        const char* file;
        const char* format;
        std::uint32_t start;
    };
    for (const Image& i : {Image{"demo_code.hex", "ihex", 0x00010000}, Image{"demo_data.s19", "srec", 0x00090000}}) {
        const fs::path bin = dir.path() / (std::string(i.file) + ".bin");
        const std::string cmd = std::string("objcopy -I ") + i.format + " -O binary --gap-fill 0xff " +
                                (sourceDir() / "examples/images" / i.file).string() + " " + bin.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::string image = slurp(bin);
        ASSERT_FALSE(image.empty());
        EXPECT_TRUE(memoryAt(ecuDir, i.start, image.size()) == image) << "the ECU holds another " << i.file;
    }
}

TEST(SocketCanFlash, AnInterfaceThatGoesAwayIsNamedAfterNoResponse) {
    SeamRig rig;
    // Slow blocks, so the job is mid-transfer when the other end goes.
    const fs::path config = rig.dir.path() / "ecu.json";
    std::ofstream(config) << nlohmann::json{
        {"faults", nlohmann::json::array({{{"request", "36"}, {"pending", 2}, {"interval_ms", 150}}})}}.dump();
    rig.start({"--config", config.string()}, {{"BRISA_HISTORY", "off"}});
    if (HasFatalFailure()) return;
    auto& [dir, ecuDir, ecu, flash] = rig;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flash->out().find("Transfer Application") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ecu->signal(SIGKILL);
    ecu->wait();
    EXPECT_EQ(flash->wait(), 1) << flash->out() << flash->err();
    const std::string out = flash->out();
    const auto silent = out.find("NO RESPONSE");
    ASSERT_NE(silent, std::string::npos) << out;
    const auto reason = out.find("failed with status", silent);
    ASSERT_NE(reason, std::string::npos) << out;
    EXPECT_EQ(out.find('\n', silent), out.rfind('\n', reason)) << "the reason is not the next line: " << out;
    EXPECT_NE(out.find("CAN interface fd:", reason), std::string::npos) << out;
    EXPECT_NE(out.find("is gone", reason), std::string::npos) << out;
}
