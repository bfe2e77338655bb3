#pragma once
// Helpers for the flash file suites: a scratch folder per test, record
// builders with correct checksums, and file and shell helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "flashfiles/FlashFileUtil.h"
#include "project/XMLFileOperation.h"

namespace fftest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline std::string hex2(unsigned v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
    return b;
}

// One Intel HEX record with its checksum.
inline std::string ihex(unsigned type, unsigned offset, const Bytes& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    std::string r = ":" + hex2(static_cast<unsigned>(data.size())) + hex2(offset >> 8) + hex2(offset) + hex2(type);
    for (auto b : data) {
        r += hex2(b);
        sum += b;
    }
    return r + hex2(0x100 - (sum & 0xFF)) + "\n";
}

// One S1/S2/S3 record (type 1-3) with its checksum.
inline std::string srec(int type, std::uint32_t address, const Bytes& data) {
    const unsigned addressBytes = static_cast<unsigned>(type) + 1;
    const unsigned count = addressBytes + static_cast<unsigned>(data.size()) + 1;
    std::string r = "S" + std::to_string(type) + hex2(count);
    unsigned sum = count;
    for (unsigned i = addressBytes; i-- > 0;) {
        r += hex2(address >> (8 * i));
        sum += (address >> (8 * i)) & 0xFF;
    }
    for (auto b : data) {
        r += hex2(b);
        sum += b;
    }
    return r + hex2(~sum) + "\n";
}

// The end record that goes with S1, S2 or S3 records: S9, S8 or S7.
inline std::string srecEnd(int type) {
    return type == 1 ? "S9030000FC\n" : type == 2 ? "S804000000FB\n" : "S70500000000FA\n";
}

inline Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

inline Bytes counting(std::size_t n, unsigned first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
inline void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
inline bool haveTool(const std::string& name) { return sh("command -v " + name + " >/dev/null 2>&1"); }

// How a child process ended and what it wrote back.
struct ChildOutcome {
    bool timedOut = false;
    int signal = 0;    // the signal that killed it, 0 when it exited
    std::string text;  // what the body returned
};

// Runs body in a forked child (stderr silenced), so a test can survive a
// hang or a fatal signal and still say what went wrong.
inline ChildOutcome inChild(const std::function<std::string()>& body,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int fds[2];
    if (::pipe(fds) != 0) return {true, 0, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        const std::string text = body();
        [[maybe_unused]] const auto n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome out;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            out.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status) && !out.timedOut) out.signal = WTERMSIG(status);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

// A fresh folder per test, removed afterwards; also resets the template
// values the loaders take their snapshot of.
class FlashFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir = fs::path(::testing::TempDir()) / ("brisa_ff_" + name + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        using ZelvoBrisa::XMLFileOperation;
        XMLFileOperation::number_checking = 0;
        XMLFileOperation::partAddress_Ptr = 0;
        XMLFileOperation::portNumber.reset();
        XMLFileOperation::hardwareNumber.reset();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Writes `text` as dir/name and returns its path.
    std::string put(const std::string& name, const std::string& text) {
        writeFile(dir / name, text);
        return (dir / name).string();
    }

    fs::path dir;
};

}  // namespace fftest
