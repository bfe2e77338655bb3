// brisa-bench-pair: starts the simulator and a tester on one bus, waits for
// the tester, ends the simulator, and appends one line of figures to a file.
// For bench/socketcan_seam.sh, which runs it under hyperfine.
//
//   brisa-bench-pair --stats FILE [--socketpair [--bitrate N]] -- SIM ARGS... -- TESTER ARGS...
//
// --socketpair: the two are joined by a socketpair(AF_UNIX, SOCK_SEQPACKET),
// the simulator's end as descriptor 101 ("--can fd:101") and the tester's as
// 100 (a PassThru descriptor with "DEVICE_NAME": "fd:100"); each child gets
// its own end only. Without it the simulator is on TCP: its first stdout line
// ("listening on 127.0.0.1:PORT") gives the tester BRISA_VBUS.
//
// --bitrate N: each child gets a socketpair of its own and a thread here
// carries the frames between them as one CAN bus of N bit/s would: one frame
// at a time, in the order they came, each taking its wire time (stuff bits
// included) before the other end gets it.
//
// FILE gets "tester_wall_s tester_cpu_s sim_cpu_s tester_status tester_user_s
// tester_sys_s sim_user_s sim_sys_s". The exit status is the tester's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isotp/CanSocket.h"

extern char** environ;

namespace {

constexpr int kTesterFd = 100, kSimFd = 101;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "brisa-bench-pair: %s\n", what.c_str());
    std::exit(2);
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions, char** env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), env); rc != 0)
        die("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpuSeconds(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }

// One bus between the ends a and b: frames in arrival order, each delivered
// to the other end once its wire time at the bit rate has passed.
void carry(int a, int b, std::uint32_t bitrate, const std::atomic<bool>& stop) {
    using brisa::isotp::CanFrame;
    using Clock = std::chrono::steady_clock;
    struct OnBus {
        CanFrame frame;
        int to;
    };
    std::deque<OnBus> queue;
    Clock::time_point busFree = Clock::now(), doneAt{};
    bool sending = false;
    std::vector<CanFrame> in;
    std::string why;
    bool open[2] = {true, true};
    while (!stop && (open[0] || open[1])) {
        const auto now = Clock::now();
        if (sending && now >= doneAt) {
            brisa::isotp::writeCanRecords(queue.front().to, {&queue.front().frame, 1}, 1000, why);
            queue.pop_front();
            busFree = doneAt;
            sending = false;
        }
        if (!sending && !queue.empty()) {
            doneAt = std::max(busFree, now) + brisa::isotp::frameDuration(queue.front().frame, bitrate);
            sending = true;
        }
        int timeout = 100;
        if (sending) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(doneAt - Clock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        }
        pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        // Under a millisecond the wait is a spin: a frame takes 0.2 ms at 500 kbit/s.
        if (sending && timeout <= 1) {
            ::poll(p, 2, 0);
            if (!(p[0].revents | p[1].revents)) continue;
        } else {
            ::poll(p, 2, timeout);
        }
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            in.clear();
            if (!brisa::isotp::readCanRecords(i == 0 ? a : b, in, 4096, why)) open[i] = false;
            for (const auto& f : in) queue.push_back({f, i == 0 ? b : a});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string stats;
    bool pair = false;
    std::uint32_t bitrate = 0;
    std::vector<std::string> sim, tester;
    int part = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (part == 0 && a == "--stats" && i + 1 < argc) stats = argv[++i];
        else if (part == 0 && a == "--socketpair") pair = true;
        else if (part == 0 && a == "--bitrate" && i + 1 < argc) bitrate = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        else if (a == "--" && part < 2) ++part;
        else if (part == 1) sim.push_back(a);
        else if (part == 2) tester.push_back(a);
        else die("usage: brisa-bench-pair --stats FILE [--socketpair [--bitrate N]] -- SIM ARGS... -- TESTER ARGS...");
    }
    if (stats.empty() || sim.empty() || tester.empty()) die("needs --stats, a simulator and a tester command");

    posix_spawn_file_actions_t simActions, testerActions;
    ::posix_spawn_file_actions_init(&simActions);
    ::posix_spawn_file_actions_init(&testerActions);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_t s = 0;
    int sv[2] = {-1, -1};
    // With a bus between them: the tester's pair and the simulator's pair, the far ends here.
    int relay[2] = {-1, -1};
    if (pair && bitrate) {
        int t[2], m[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, t) != 0 ||
            ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m) != 0)
            die("socketpair failed");
        sv[0] = t[0];
        sv[1] = m[0];
        relay[0] = t[1];
        relay[1] = m[1];
    }
    if (pair) {
        if (!bitrate && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
        // dup2 in the child leaves the copy open across exec; the originals are close-on-exec.
        ::posix_spawn_file_actions_adddup2(&simActions, sv[1], kSimFd);
        ::posix_spawn_file_actions_adddup2(&testerActions, sv[0], kTesterFd);
        s = spawn(sim, &simActions, environ);
    } else {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
        ::posix_spawn_file_actions_adddup2(&simActions, out[1], 1);
        s = spawn(sim, &simActions, environ);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) != 0) {
            ::kill(s, SIGTERM);
            die("the simulator did not start: " + line);
        }
        env.push_back("BRISA_VBUS=" + line.substr(prefix.size()));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::atomic<bool> stopBus{false};
    std::thread bus;
    if (relay[0] >= 0) bus = std::thread([&] { carry(relay[0], relay[1], bitrate, stopBus); });
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t t = spawn(tester, &testerActions, envp.data());
    // The simulator sees the tester leave only once no copy of the tester's end is left here.
    if (pair) ::close(sv[0]), ::close(sv[1]);
    int status = 0, simStatus = 0;
    rusage tr{}, sr{};
    ::wait4(t, &status, 0, &tr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::kill(s, SIGTERM);
    ::wait4(s, &simStatus, 0, &sr);
    stopBus = true;
    if (bus.joinable()) bus.join();
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (FILE* f = std::fopen(stats.c_str(), "a")) {
        std::fprintf(f, "%.6f %.6f %.6f %d %.6f %.6f %.6f %.6f\n", wall, cpuSeconds(tr), cpuSeconds(sr), rc,
                     seconds(tr.ru_utime), seconds(tr.ru_stime), seconds(sr.ru_utime), seconds(sr.ru_stime));
        std::fclose(f);
    }
    return rc;
}
