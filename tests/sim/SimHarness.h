/*
 * Runs the simulator and the PassThru library from the build folder for the suites. SimProcess
 * starts a long-lived simulator and learns its port from the first output line; Tester puts that
 * address into the environment, opens a channel through the shared PassThruApi and exchanges UDS
 * payloads over it. runSim instead runs the program to its end and collects its output. A Tester
 * needs its SimProcess to be up first, and reports are read back with waitForReport once the
 * simulator has written them.
 */
#pragma once
// Helpers for the virtual-vehicle suites: a spawned brisa-ecu-sim, the
// PassThru library loaded as the tool loads it, and a small UDS tester on top.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vehicle/J2534.h"

extern char** environ;

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline std::string buildDir() {
    const char* b = std::getenv("BRISA_BUILD_DIR");
    // Run by hand, outside ctest: the folder the suite was built in.
    if (!b) return BRISA_TEST_BUILD_DIR;
    return b;
}

// The process id in the name keeps test programs running side by side apart, and the removal
// clears what an earlier process with the same id left behind. The caller removes the folder when
// done.
inline fs::path freshDir(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("brisa-sim-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// brisa-ecu-sim on a free port; SIGTERM when it goes out of scope (SIGKILL
// when it does not end, so a wedged simulator fails a test, not the suite).
// stderr goes to errFile when one is given.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args = {}, const fs::path& errFile = {}) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        const std::string exe = buildDir() + "/bin/brisa-ecu-sim";
        args.insert(args.begin(), {exe, "--port", "0"});
        std::vector<char*> argv;
        // posix_spawn takes raw pointers, so argv points into the strings of args, which must not
        // be changed or resized from here until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string errPath = errFile.string();
        if (!errPath.empty())
            posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + exe);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // The parent's write end is closed by now, so a simulator that dies before printing ends
        // the loop below with end of file instead of leaving it blocked.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        port_ = std::stoi(line.substr(prefix.size()));
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // SIGTERM and wait; the exit status, -1 when it had to be killed after `limit`.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // A second call, such as the destructor after an explicit stop, finds no process and
        // returns the status of the first.
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        // Polled without blocking so that the limit can be enforced; a blocking wait would hang on
        // a simulator that does not react to SIGTERM.
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                pid_ = -1;
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        // A death by signal is reported the way shells do, so an unhandled SIGTERM, signal 15,
        // gives 143 and cannot be mistaken for an orderly exit with 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
};

// brisa-ecu-sim run to its end with these words; killed after `limit` (status -1).
struct SimRun {
    int status = -1;
    std::string out, err;
};
inline SimRun runSim(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const fs::path dir = freshDir("run");
    const std::string exe = buildDir() + "/bin/brisa-ecu-sim";
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Output goes to files, not pipes, so the child can print any amount while this side is only
    // polling for its end.
    const std::string outPath = (dir / "stdout").string(), errPath = (dir / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) throw std::runtime_error("cannot start " + exe);
    SimRun r;
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            st = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    auto slurp = [](const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    fs::remove_all(dir);
    return r;
}

// The PassThru library, resolved by name as the tool does it.
struct PassThruApi {
    void* handle = nullptr;
    PTOPEN Open = nullptr;
    PTCLOSE Close = nullptr;
    PTCONNECT Connect = nullptr;
    PTDISCONNECT Disconnect = nullptr;
    PTREADMSGS ReadMsgs = nullptr;
    PTWRITEMSGS WriteMsgs = nullptr;
    PTSTARTMSGFILTER StartMsgFilter = nullptr;
    PTSTOPMSGFILTER StopMsgFilter = nullptr;
    PTIOCTL Ioctl = nullptr;
    j2534::BasicEntryPoints<unsigned long>::ReadVersion ReadVersion = nullptr;
    j2534::BasicEntryPoints<unsigned long>::GetLastError GetLastError = nullptr;

    // The library is loaded on the first call and then shared by the whole process, since a
    // function-local static is initialised once. If loading throws, the next call tries again.
    static PassThruApi& get() {
        static PassThruApi api = load();
        return api;
    }
    std::string lastError() const {
        char text[80] = {};
        GetLastError(text);
        return text;
    }

private:
    static PassThruApi load() {
        PassThruApi a;
        const std::string path = buildDir() + "/lib/libbrisa-vpassthru.so";
        a.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!a.handle) throw std::runtime_error(::dlerror());
        // fn is a reference to the member, so the reference is stripped to get the pointer type
        // for the cast. A missing symbol throws here, which lets callers use the pointers without
        // testing them.
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(a.handle, name));
            if (!fn) throw std::runtime_error(std::string("missing ") + name);
        };
        sym(a.Open, "PassThruOpen");
        sym(a.Close, "PassThruClose");
        sym(a.Connect, "PassThruConnect");
        sym(a.Disconnect, "PassThruDisconnect");
        sym(a.ReadMsgs, "PassThruReadMsgs");
        sym(a.WriteMsgs, "PassThruWriteMsgs");
        sym(a.StartMsgFilter, "PassThruStartMsgFilter");
        sym(a.StopMsgFilter, "PassThruStopMsgFilter");
        sym(a.Ioctl, "PassThruIoctl");
        sym(a.ReadVersion, "PassThruReadVersion");
        sym(a.GetLastError, "PassThruGetLastError");
        return a;
    }
};

// An ISO15765 message carries its CAN identifier in the first four data bytes, high byte first:
// 0x7E0 becomes 00 00 07 E0 and the payload starts at offset 4. DataSize counts those four bytes,
// so an empty payload gives 4. The payload has to fit in Data behind them.
inline PASSTHRU_MSG isoMessage(std::uint32_t id, const Bytes& payload, unsigned long txFlags = j2534::ISO15765_FRAME_PAD) {
    PASSTHRU_MSG m{};
    m.ProtocolID = j2534::ISO15765;
    m.TxFlags = txFlags;
    m.Data[0] = static_cast<std::uint8_t>(id >> 24);
    m.Data[1] = static_cast<std::uint8_t>(id >> 16);
    m.Data[2] = static_cast<std::uint8_t>(id >> 8);
    m.Data[3] = static_cast<std::uint8_t>(id);
    std::copy(payload.begin(), payload.end(), m.Data + 4);
    m.DataSize = payload.size() + 4;
    return m;
}

// A UDS tester the way the tool sets up its channel: ISO15765 at 500 kbit/s,
// flow-control filters 7E8 -> 7E0 and 7E9 -> 7DF.
class Tester {
public:
    // The bus address goes into the environment before PassThruOpen, which is given no device
    // name. Passing false for filters leaves the channel without flow-control filters, so a test
    // can add its own.
    explicit Tester(const SimProcess& sim, bool filters = true) : api_(PassThruApi::get()) {
        ::setenv("BRISA_VBUS", sim.address().c_str(), 1);
        if (api_.Open(nullptr, &device_) != 0) throw std::runtime_error("PassThruOpen: " + api_.lastError());
        if (api_.Connect(device_, j2534::ISO15765, 0, 500000, &channel_) != 0)
            throw std::runtime_error("PassThruConnect: " + api_.lastError());
        if (filters) {
            addFilter(0x7E8, 0x7E0);
            addFilter(0x7E9, 0x7DF);
        }
    }
    ~Tester() {
        api_.Disconnect(channel_);
        api_.Close(device_);
    }
    Tester(const Tester&) = delete;
    Tester& operator=(const Tester&) = delete;

    unsigned long channel() const { return channel_; }
    unsigned long device() const { return device_; }
    const PassThruApi& api() const { return api_; }

    long addFilter(std::uint32_t response, std::uint32_t request) {
        // The mask covers the four identifier bytes and nothing else, so a frame matches only when
        // its identifier equals response exactly. The third message holds the identifier used for
        // the flow control sent back.
        PASSTHRU_MSG mask = isoMessage(0xFFFFFFFF, {}), pattern = isoMessage(response, {}), fc = isoMessage(request, {});
        unsigned long id = 0;
        return api_.StartMsgFilter(channel_, j2534::FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &id);
    }

    long send(const Bytes& payload, std::uint32_t id = 0x7E0, unsigned long timeout = 0) {
        // Answers left over from an earlier request are thrown away first; otherwise the next read
        // could take one of them for the answer to this request.
        api_.Ioctl(channel_, j2534::CLEAR_RX_BUFFER, nullptr, nullptr);
        PASSTHRU_MSG m = isoMessage(id, payload);
        unsigned long n = 1;
        return api_.WriteMsgs(channel_, &m, &n, timeout);
    }

    // The next message, the first-frame indication skipped; nothing on timeout.
    std::optional<Bytes> read(unsigned long timeoutMs) {
        for (;;) {
            unsigned long n = 1;
            if (api_.ReadMsgs(channel_, &msg_, &n, timeoutMs) != 0 || n != 1) return std::nullopt;
            if (msg_.DataSize == 4 && (msg_.RxStatus & j2534::ISO15765_FIRST_FRAME)) continue;
            return Bytes(msg_.Data + 4, msg_.Data + msg_.DataSize);
        }
    }

    // Request and final answer; response-pending answers are counted and waited out.
    std::optional<Bytes> request(const Bytes& payload, unsigned* pending = nullptr, unsigned long timeoutMs = 1000) {
        if (send(payload) != 0) return std::nullopt;
        for (;;) {
            auto a = read(timeoutMs);
            // 7F, the service and 78 is the UDS answer for response pending: the final answer is
            // still to come. Waiting then goes on for up to 5 s per further answer, whatever
            // timeout the caller gave.
            if (a && a->size() == 3 && (*a)[0] == 0x7F && (*a)[2] == 0x78) {
                if (pending) ++*pending;
                timeoutMs = 5000;
                continue;
            }
            return a;
        }
    }

private:
    const PassThruApi& api_;
    unsigned long device_ = 0, channel_ = 0;
    PASSTHRU_MSG msg_{};
};

inline Bytes hexBytes(const std::string& s) {
    Bytes out;
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    // Works on digit pairs after the blanks are gone, so "10 03" and "1003" both give 10 03, while
    // a last digit without a partner is left out.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Waits until DIR/report.json exists with the given reason.
inline std::optional<nlohmann::json> waitForReport(const fs::path& dir, const std::string& reason,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(dir / "report.json");
        if (in) {
            // Parsing without exceptions lets a file that is still being written count as not
            // ready: it comes back discarded and is read again 10 ms later. A complete report with
            // another reason is passed over likewise.
            auto doc = nlohmann::json::parse(in, nullptr, false);
            if (!doc.is_discarded() && doc.value("reason", "") == reason) return doc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace simtest
