// brisa-ecu-sim: a UDS programming server on the virtual CAN bus.
//
//   brisa-ecu-sim [--config FILE] [--port N] [--out DIR] [--timing real --bitrate N] [--verbose]
//
// First line on stdout: "listening on 127.0.0.1:PORT". One tester at a time;
// the next one waits in the listen queue. With --out the ECU writes its
// memory and report.json there after every ECU reset and when it ends
// (SIGTERM and SIGINT included).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ecusim/EcuEndpoint.h"
#include "isotp/BusSocket.h"

using namespace brisa;
using isotp::CanFrame;

namespace {

struct Options {
    std::string config;
    std::uint16_t port = 0;
    std::string out;
    bool realTiming = false;
    std::uint32_t bitrate = 0;
    bool verbose = false;
};

void usage() {
    std::cerr << "usage: brisa-ecu-sim [--config FILE] [--port N] [--out DIR] [--timing real --bitrate N] [--verbose]\n";
}

bool parseUnsigned(const char* text, std::uint64_t max, std::uint64_t& out) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, out);
    return ec == std::errc{} && p == end && out <= max;
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        std::uint64_t n = 0;
        if (a == "--config") {
            const char* v = value();
            if (!v) return false;
            o.config = v;
        } else if (a == "--port") {
            const char* v = value();
            if (!v || !parseUnsigned(v, 65535, n)) return false;
            o.port = static_cast<std::uint16_t>(n);
        } else if (a == "--out") {
            const char* v = value();
            if (!v) return false;
            o.out = v;
        } else if (a == "--timing") {
            const char* v = value();
            if (!v) return false;
            if (std::string(v) == "real") o.realTiming = true;
            else if (std::string(v) != "none") return false;
        } else if (a == "--bitrate") {
            const char* v = value();
            if (!v || !parseUnsigned(v, 10'000'000, n) || n == 0) return false;
            o.bitrate = static_cast<std::uint32_t>(n);
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else {
            return false;
        }
    }
    return true;
}

// The socket side: one tester connection at a time, signals, and the clock.
class BusLoop {
public:
    BusLoop(const Options& opt, ecusim::EcuConfig cfg, isotp::UniqueFd listener, int signalFd)
        : opt_(opt),
          ecu_(cfg, isotp::Clock::now(), opt.realTiming ? (opt.bitrate ? opt.bitrate : cfg.bitrate) : 0, opt.verbose),
          listener_(std::move(listener)),
          signalFd_(signalFd) {}

    int run() {
        for (;;) {
            process(isotp::Clock::now());
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {bus_.open() ? bus_.fd() : listener_.get(), POLLIN, 0}};
            timespec ts{};
            timespec* timeout = nullptr;
            if (auto d = ecu_.deadline()) {
                const auto left = std::max(*d - isotp::Clock::now(), isotp::Clock::duration::zero());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                timeout = &ts;
            }
            if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
                std::perror("brisa-ecu-sim: ppoll");
                return 1;
            }
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                (void)!::read(signalFd_, &info, sizeof info);
                writeOutput("exit");
                return 0;
            }
            if (fds[1].revents) {
                if (bus_.open()) receive();
                else accept();
            }
        }
    }

private:
    void accept() {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        bus_ = isotp::FrameStream(isotp::UniqueFd(fd));
        ecu_.reset(isotp::Clock::now());
        if (opt_.verbose) std::cerr << "tester connected\n";
    }

    void receive() {
        std::vector<CanFrame> frames;
        const bool alive = bus_.readAvailable(frames);
        const auto now = isotp::Clock::now();
        for (const auto& f : frames) ecu_.onFrame(f, now);
        if (!alive) {
            bus_.close();
            ecu_.reset(now);
            if (opt_.verbose) std::cerr << "tester disconnected\n";
        }
    }

    void process(isotp::TimePoint now) {
        ecu_.process(now);
        for (const auto& f : ecu_.takeFrames())
            if (bus_.open()) bus_.write(f);
        if (ecu_.takeResetRequest()) writeOutput("reset");
    }

    void writeOutput(const char* reason) {
        if (opt_.out.empty()) return;
        std::string why;
        if (!ecu_.server().writeOutput(opt_.out, reason, isotp::Clock::now(), why))
            std::cerr << "brisa-ecu-sim: " << why << "\n";
    }

    const Options& opt_;
    ecusim::EcuEndpoint ecu_;
    isotp::UniqueFd listener_;
    int signalFd_;
    isotp::FrameStream bus_;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parseArgs(argc, argv, opt)) {
        usage();
        return 2;
    }
    ecusim::EcuConfig cfg;
    try {
        cfg = opt.config.empty() ? ecusim::defaultConfig() : ecusim::loadConfig(opt.config);
    } catch (const std::exception& e) {
        std::cerr << "brisa-ecu-sim: " << e.what() << "\n";
        return 2;
    }
    // Frame pacing needs sleeps finer than the default 50 us timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);

    std::string why;
    std::uint16_t port = opt.port;
    isotp::UniqueFd listener = isotp::listenBus(port, why);
    if (!listener) {
        std::cerr << "brisa-ecu-sim: " << why << "\n";
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
    BusLoop loop(opt, std::move(cfg), std::move(listener), sfd);
    return loop.run();
}
