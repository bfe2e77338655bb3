// brisa-bench-pair: starts the simulator and a tester on one bus, waits for
// the tester, ends the simulator, and appends one line of figures to a file.
// For bench/socketcan_seam.sh, which runs it under hyperfine.
//
//   brisa-bench-pair --stats FILE [--socketpair] -- SIM ARGS... -- TESTER ARGS...
//
// --socketpair: the two are joined by a socketpair(AF_UNIX, SOCK_SEQPACKET),
// the simulator's end as descriptor 101 ("--can fd:101") and the tester's as
// 100 (a PassThru descriptor with "DEVICE_NAME": "fd:100"); each child gets
// its own end only. Without it the simulator is on TCP: its first stdout line
// ("listening on 127.0.0.1:PORT") gives the tester BRISA_VBUS.
//
// FILE gets "tester_wall_s tester_cpu_s sim_cpu_s tester_status". The exit
// status is the tester's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

double cpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stats;
    bool pair = false;
    std::vector<std::string> sim, tester;
    int part = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (part == 0 && a == "--stats" && i + 1 < argc) stats = argv[++i];
        else if (part == 0 && a == "--socketpair") pair = true;
        else if (a == "--" && part < 2) ++part;
        else if (part == 1) sim.push_back(a);
        else if (part == 2) tester.push_back(a);
        else die("usage: brisa-bench-pair --stats FILE [--socketpair] -- SIM ARGS... -- TESTER ARGS...");
    }
    if (stats.empty() || sim.empty() || tester.empty()) die("needs --stats, a simulator and a tester command");

    posix_spawn_file_actions_t simActions, testerActions;
    ::posix_spawn_file_actions_init(&simActions);
    ::posix_spawn_file_actions_init(&testerActions);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_t s = 0;
    int sv[2] = {-1, -1};
    if (pair) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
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
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (FILE* f = std::fopen(stats.c_str(), "a")) {
        std::fprintf(f, "%.6f %.6f %.6f %d\n", wall, cpuSeconds(tr), cpuSeconds(sr), rc);
        std::fclose(f);
    }
    return rc;
}
