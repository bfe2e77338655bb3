// brisa-ecu-sim: a UDS programming server on the virtual CAN bus.
//
//   brisa-ecu-sim [--config FILE] [--port N] [--out DIR] [--timing real --bitrate N] [--verbose] [--help]
//
// --help prints the usage to stdout and exits 0; a usage error prints the
// reason and the usage to stderr and exits 2.
//
// First line on stdout: "listening on 127.0.0.1:PORT". One tester at a time;
// the next one waits in the listen queue. Sends never block, so signals are
// always seen: a tester that leaves tester.max_unread_bytes of frames unread
// is dropped instead. With --out the ECU writes its memory and report.json
// there after every ECU reset and when it ends (SIGTERM and SIGINT included).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "ecusim/EcuEndpoint.h"
#include "isotp/BusSocket.h"
#include "platform/CommandLine.h"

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
    bool help = false;
};

const char* const kUsage =
    "usage: brisa-ecu-sim [--config FILE] [--port N] [--out DIR] [--timing real --bitrate N] [--verbose] [--help]\n"
    "  --config FILE   JSON configuration; keys left out keep the built-in default\n"
    "  --port N        TCP port on 127.0.0.1; 0 or absent: a free one\n"
    "  --out DIR       write the memory and report.json there on ECU reset and at exit\n"
    "  --timing MODE   real: send frames at the pace of the bus; none (default): at once\n"
    "  --bitrate N     bit rate of --timing real (default: can.bitrate of the configuration)\n"
    "  --verbose, -v   one stderr line per request and answer\n"
    "  --help, -h      this text\n";

std::uint64_t parseUnsigned(const platform::CommandArg& a, std::uint64_t min, std::uint64_t max) {
    std::uint64_t n = 0;
    const char* end = a.value.data() + a.value.size();
    auto [p, ec] = std::from_chars(a.value.data(), end, n);
    if (a.value.empty() || ec != std::errc{} || p != end || n < min || n > max)
        throw platform::UsageError(a.option + " needs a number " + std::to_string(min) + "-" + std::to_string(max) +
                                   ", not '" + a.value + "'");
    return n;
}

// Throws UsageError.
Options parseArgs(int argc, char** argv) {
    static const std::vector<platform::OptionRule> rules = {
        {"--config", true}, {"--port", true},     {"--out", true}, {"--timing", true}, {"--bitrate", true},
        {"--verbose"},      {"-v"},               {"--help"},      {"-h"},
    };
    Options o;
    for (const auto& a : platform::parseCommandLine(argc, argv, rules)) {
        if (a.isOperand()) throw platform::UsageError("unexpected argument '" + a.value + "'");
        if (a.option == "--config") o.config = a.value;
        else if (a.option == "--port") o.port = static_cast<std::uint16_t>(parseUnsigned(a, 0, 65535));
        else if (a.option == "--out") o.out = a.value;
        else if (a.option == "--bitrate") o.bitrate = static_cast<std::uint32_t>(parseUnsigned(a, 1, 10'000'000));
        else if (a.option == "--verbose" || a.option == "-v") o.verbose = true;
        else if (a.option == "--help" || a.option == "-h") o.help = true;
        else if (a.option == "--timing") {
            if (a.value != "real" && a.value != "none")
                throw platform::UsageError("--timing is 'real' or 'none', not '" + a.value + "'");
            o.realTiming = a.value == "real";
        }
    }
    return o;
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
            const short busEvents = POLLIN | (bus_.hasQueued() ? POLLOUT : 0);
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {bus_.open() ? bus_.fd() : listener_.get(), busEvents, 0}};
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
            if (!bus_.open()) {
                if (fds[1].revents) accept();
                continue;
            }
            if ((fds[1].revents & POLLOUT) && !bus_.flush()) disconnect(isotp::Clock::now());
            if (bus_.open() && (fds[1].revents & ~POLLOUT)) receive();
        }
    }

private:
    // A flood is taken in slices so that signals and timers get their turn.
    static constexpr std::size_t kFramesPerRead = 4096;

    void accept() {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        bus_ = isotp::FrameStream(isotp::UniqueFd(fd));
        ecu_.reset(isotp::Clock::now());
        ecu_.server().startJob();
        if (opt_.verbose) std::cerr << "tester connected\n";
    }

    void disconnect(isotp::TimePoint now) {
        bus_.close();
        ecu_.reset(now);
        if (opt_.verbose) std::cerr << "tester disconnected\n";
    }

    void receive() {
        std::vector<CanFrame> frames;
        const bool alive = bus_.readAvailable(frames, kFramesPerRead);
        const auto now = isotp::Clock::now();
        for (const auto& f : frames) ecu_.onFrame(f, now);
        if (!alive) disconnect(now);
    }

    void process(isotp::TimePoint now) {
        ecu_.process(now);
        const auto frames = ecu_.takeFrames();
        if (bus_.open() && !frames.empty()) {
            for (const auto& f : frames) bus_.queue(f);
            if (!bus_.flush()) {
                disconnect(now);
            } else if (const std::size_t unread = bus_.unsent(); unread > ecu_.server().config().maxUnreadBytes) {
                // A tester that stops reading would otherwise hold the ECU's answers without end.
                std::cerr << "brisa-ecu-sim: tester dropped: " << unread << " bytes of frames left unread (limit "
                          << ecu_.server().config().maxUnreadBytes << ")\n";
                disconnect(now);
            }
        }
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
    try {
        opt = parseArgs(argc, argv);
    } catch (const platform::UsageError& e) {
        std::cerr << "brisa-ecu-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }
    if (opt.help) {
        std::cout << kUsage;
        return 0;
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
    try {
        BusLoop loop(opt, std::move(cfg), std::move(listener), sfd);
        return loop.run();
    } catch (const std::exception& e) {
        // An output folder that cannot be written, say: a reason, not an abort.
        std::cerr << "brisa-ecu-sim: " << e.what() << "\n";
        return 1;
    }
}
