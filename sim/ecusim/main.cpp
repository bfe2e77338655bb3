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
#include <deque>
#include <iostream>
#include <string>

#include "ecusim/UdsServer.h"
#include "isotp/BusSocket.h"
#include "isotp/IsoTp.h"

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

class BusLoop {
public:
    BusLoop(const Options& opt, ecusim::EcuConfig cfg, isotp::UniqueFd listener, int signalFd)
        : opt_(opt),
          server_(cfg, isotp::Clock::now()),
          listener_(std::move(listener)),
          signalFd_(signalFd),
          pacer_(opt.realTiming ? (opt.bitrate ? opt.bitrate : cfg.bitrate) : 0) {
        resetLink();
    }

    int run() {
        for (;;) {
            process(isotp::Clock::now());
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {bus_.open() ? bus_.fd() : listener_.get(), POLLIN, 0}};
            timespec ts{};
            timespec* timeout = nullptr;
            if (auto d = nextDeadline()) {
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
    void resetLink() {
        const auto& c = server_.config();
        link_ = isotp::Link{isotp::LinkConfig{.txId = c.responseId,
                                              .rxId = c.physicalId,
                                              .blockSize = c.blockSize,
                                              .stMin = c.stMin,
                                              .padding = c.padding}};
        answers_.clear();
        outgoing_.clear();
    }

    void accept() {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        bus_ = isotp::FrameStream(isotp::UniqueFd(fd));
        resetLink();
        if (opt_.verbose) std::cerr << "tester connected\n";
    }

    void receive() {
        std::vector<CanFrame> frames;
        const bool alive = bus_.readAvailable(frames);
        const auto now = isotp::Clock::now();
        const auto& c = server_.config();
        for (const auto& f : frames) {
            if (f.id == c.physicalId) {
                link_.onFrame(f, now);
            } else if (f.id == c.functionalId && f.len > 0 && (f.data[0] >> 4) == 0) {
                // Functional requests come as single frames only.
                const std::size_t n = f.data[0] & 0x0F;
                if (n >= 1 && n <= 7 && n + 1 <= f.len) request({f.data.begin() + 1, n}, true, now);
            }
        }
        if (!alive) {
            bus_.close();
            resetLink();
            if (opt_.verbose) std::cerr << "tester disconnected\n";
        }
    }

    void request(std::span<const std::uint8_t> data, bool functional, isotp::TimePoint now) {
        if (opt_.verbose) std::cerr << (functional ? "func " : "phys ") << ecusim::hex(data.first(std::min<std::size_t>(data.size(), 24))) << "\n";
        for (auto& a : server_.handle(data, functional, now)) answers_.push_back(std::move(a));
        std::stable_sort(answers_.begin(), answers_.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
        if (server_.takeResetRequest()) resetPending_ = true;
    }

    void process(isotp::TimePoint now) {
        for (bool again = true; again;) {
            again = false;
            server_.poll(now);
            while (!answers_.empty() && answers_.front().at <= now && !link_.sending()) {
                const auto& a = answers_.front();
                if (opt_.verbose) std::cerr << "  -> " << ecusim::hex({a.bytes.data(), std::min<std::size_t>(a.bytes.size(), 24)}) << "\n";
                if (bus_.open()) link_.send(a.bytes, now);
                answers_.pop_front();
            }
            link_.poll(now);
            for (auto& e : link_.takeEvents()) {
                if (e.kind == isotp::EventKind::Received) {
                    request(e.data, false, now);
                    again = true;
                } else if (opt_.verbose && (e.kind == isotp::EventKind::RxFailed || e.kind == isotp::EventKind::TxFailed)) {
                    std::cerr << "transport aborted a message (" << static_cast<int>(e.error) << ")\n";
                }
            }
            for (const auto& f : link_.takeFrames()) outgoing_.push_back({pacer_.schedule(f, now), f});
            while (!outgoing_.empty() && outgoing_.front().due <= now) {
                if (bus_.open()) bus_.write(outgoing_.front().frame);
                outgoing_.pop_front();
            }
            if (!link_.sending() && !answers_.empty() && answers_.front().at <= now) again = true;
        }
        if (resetPending_) {
            resetPending_ = false;
            writeOutput("reset");
        }
    }

    std::optional<isotp::TimePoint> nextDeadline() const {
        std::optional<isotp::TimePoint> d;
        auto take = [&d](std::optional<isotp::TimePoint> t) {
            if (t && (!d || *t < *d)) d = t;
        };
        take(server_.deadline());
        take(link_.deadline());
        if (!outgoing_.empty()) take(outgoing_.front().due);
        if (!answers_.empty() && !link_.sending()) take(answers_.front().at);
        return d;
    }

    void writeOutput(const char* reason) {
        if (opt_.out.empty()) return;
        std::string why;
        if (!server_.writeOutput(opt_.out, reason, isotp::Clock::now(), why))
            std::cerr << "brisa-ecu-sim: " << why << "\n";
    }

    struct Outgoing {
        isotp::TimePoint due;
        CanFrame frame;
    };

    const Options& opt_;
    ecusim::UdsServer server_;
    isotp::UniqueFd listener_;
    int signalFd_;
    isotp::FrameStream bus_;
    isotp::Link link_;
    isotp::Pacer pacer_;
    std::deque<ecusim::Answer> answers_;
    std::deque<Outgoing> outgoing_;
    bool resetPending_ = false;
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
