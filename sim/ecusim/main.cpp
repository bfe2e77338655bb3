// brisa-ecu-sim: a UDS programming server on the virtual CAN bus, a
// SocketCAN interface or DoIP.
//
//   brisa-ecu-sim [--config FILE] [--port N | --can IFACE | --doip PORT [--doip-address ADDR] [--doip-tls CERT KEY]]
//                 [--out DIR] [--candump FILE] [--timing real --bitrate N] [--verbose] [--help]
//
// --help prints the usage to stdout and exits 0; a usage error (a --candump
// file that cannot be opened included) prints the reason and the usage to
// stderr and exits 2.
//
// TCP bus: first line on stdout "listening on 127.0.0.1:PORT". One tester at
// a time; the next one waits in the listen queue. Sends never block, so
// signals are always seen: a tester that leaves tester.max_unread_bytes of
// frames unread is dropped instead.
//
// --can IFACE: first line "listening on IFACE"; the ECU's request identifiers
// are the only ones the kernel passes on. "fd:N" is an inherited descriptor
// of can_frame records, and its peer closing ends the simulator (status 0).
// A frame the interface does not take within 200 ms is dropped with the rest
// of its batch. --timing real paces here as on TCP; a real bus paces anyway.
// The receive queue holds a whole block at the granted BS (it is sized for
// the configured one, or the BS is lowered to fit); frames the kernel still
// drops are counted, named on stderr and reported under "can".
//
// --doip PORT: first line "listening on doip 127.0.0.1:PORT" (or the
// --doip-address); TCP and UDP on that port (see DoipServer.h), TLS on TCP
// with --doip-tls.
//
// With --out the ECU writes its memory and report.json there after every ECU
// reset and when it ends (SIGTERM and SIGINT included). --candump logs every
// frame the ECU takes from and puts on the bus, on "vbus0" or IFACE.
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "ecusim/DoipServer.h"
#include "ecusim/EcuEndpoint.h"
#include "isotp/BusSocket.h"
#include "isotp/CanSocket.h"
#include "isotp/Candump.h"
#include "platform/CommandLine.h"
#include "platform/Version.h"

using namespace brisa;
using isotp::CanFrame;

namespace {

struct Options {
    std::string config;
    std::uint16_t port = 0;
    bool portGiven = false;
    std::string can;
    std::optional<std::uint16_t> doip;
    std::string doipAddress;
    std::string tlsCert, tlsKey;
    std::string candump;
    std::string out;
    bool realTiming = false;
    std::uint32_t bitrate = 0;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

const char* const kUsage =
    "usage: brisa-ecu-sim [--config FILE] [--port N | --can IFACE | --doip PORT [--doip-address ADDR] [--doip-tls CERT KEY]]\n"
    "                     [--out DIR] [--candump FILE] [--timing real --bitrate N] [--verbose] [--help] [--version]\n"
    "  --config FILE   JSON configuration; keys left out keep the built-in default\n"
    "  --port N        TCP port on 127.0.0.1; 0 or absent: a free one\n"
    "  --can IFACE     serve a SocketCAN interface (or fd:N, an open descriptor of frame records) instead\n"
    "  --doip PORT     be a DoIP entity on TCP and UDP 127.0.0.1:PORT instead (0: a free one)\n"
    "  --doip-address ADDR  serve DoIP on this IPv4 address instead of 127.0.0.1 (0.0.0.0: on every\n"
    "                  interface; broadcast identification requests reach only that)\n"
    "  --doip-tls CERT KEY  DoIP over TLS only, with this PEM certificate (chain) and key\n"
    "  --out DIR       write the memory and report.json there on ECU reset and at exit\n"
    "  --candump FILE  append every frame sent and received to FILE as candump -l lines\n"
    "  --timing MODE   real: send frames at the pace of the bus; none (default): at once\n"
    "  --bitrate N     bit rate of --timing real (default: can.bitrate of the configuration)\n"
    "  --verbose, -v   one stderr line per request and answer\n"
    "  --help, -h      this text\n"
    "  --version       print the version\n";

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
        {.name = "--config", .takesValue = true},   {.name = "--port", .takesValue = true},
        {.name = "--can", .takesValue = true},      {.name = "--out", .takesValue = true},
        {.name = "--candump", .takesValue = true},  {.name = "--timing", .takesValue = true},
        {.name = "--bitrate", .takesValue = true},  {.name = "--doip", .takesValue = true},
        {.name = "--doip-tls", .takesValue = true}, {.name = "--doip-address", .takesValue = true},
        {.name = "--verbose"}, {.name = "-v"}, {.name = "--help"}, {.name = "-h"}, {.name = "--version"},
    };
    Options o;
    bool keyNext = false;
    for (const auto& a : platform::parseCommandLine(argc, argv, rules)) {
        if (keyNext) {
            if (!a.isOperand()) throw platform::UsageError("--doip-tls needs a certificate file and a key file");
            o.tlsKey = a.value;
            keyNext = false;
            continue;
        }
        if (a.isOperand()) throw platform::UsageError("unexpected argument '" + a.value + "'");
        if (a.option == "--config") o.config = a.value;
        else if (a.option == "--port") o.port = static_cast<std::uint16_t>(parseUnsigned(a, 0, 65535)), o.portGiven = true;
        else if (a.option == "--can") {
            if (a.value.empty()) throw platform::UsageError("--can needs an interface name");
            o.can = a.value;
        }
        else if (a.option == "--candump") o.candump = a.value;
        else if (a.option == "--doip") o.doip = static_cast<std::uint16_t>(parseUnsigned(a, 0, 65535));
        else if (a.option == "--doip-address") {
            in_addr parsed{};
            if (inet_pton(AF_INET, a.value.c_str(), &parsed) != 1)
                throw platform::UsageError("--doip-address needs an IPv4 address, not '" + a.value + "'");
            o.doipAddress = a.value;
        }
        else if (a.option == "--doip-tls") {
            o.tlsCert = a.value;
            keyNext = true;
        }
        else if (a.option == "--out") o.out = a.value;
        else if (a.option == "--bitrate") o.bitrate = static_cast<std::uint32_t>(parseUnsigned(a, 1, 10'000'000));
        else if (a.option == "--verbose" || a.option == "-v") o.verbose = true;
        else if (a.option == "--help" || a.option == "-h") o.help = true;
        else if (a.option == "--version") o.version = true;
        else if (a.option == "--timing") {
            if (a.value != "real" && a.value != "none")
                throw platform::UsageError("--timing is 'real' or 'none', not '" + a.value + "'");
            o.realTiming = a.value == "real";
        }
    }
    if (keyNext) throw platform::UsageError("--doip-tls needs a certificate file and a key file");
    if (o.portGiven && !o.can.empty()) throw platform::UsageError("--port and --can exclude each other: the ECU serves one bus");
    if (o.doip && (o.portGiven || !o.can.empty()))
        throw platform::UsageError("--doip excludes --port and --can: the ECU serves one bus");
    if (o.doip && (!o.candump.empty() || o.realTiming))
        throw platform::UsageError("--candump and --timing are for CAN buses, not --doip");
    if (!o.tlsCert.empty() && !o.doip) throw platform::UsageError("--doip-tls needs --doip");
    if (!o.doipAddress.empty() && !o.doip) throw platform::UsageError("--doip-address needs --doip");
    return o;
}

// What every bus shares: the ECU and its clock, signals, the frame count and
// log, and the output files.
class EcuLoop {
protected:
    EcuLoop(const Options& opt, ecusim::EcuConfig cfg, int signalFd, isotp::CandumpLog& log, std::string busName)
        : opt_(opt),
          ecu_(cfg, isotp::Clock::now(), opt.realTiming ? (opt.bitrate ? opt.bitrate : cfg.bitrate) : 0, opt.verbose),
          signalFd_(signalFd),
          log_(log),
          busName_(std::move(busName)) {}
    virtual ~EcuLoop() = default;
    // What the bus counts itself, brought up to date for the report.
    virtual void finishCounts() {}

    // Sleeps until fd has events, a signal came or the ECU's next deadline;
    // false on a signal (the output is written) or a failed wait.
    bool wait(pollfd& bus, int& status) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, bus};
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
            status = 1;
            return false;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            (void)!::read(signalFd_, &info, sizeof info);
            writeOutput("exit");
            status = 0;
            return false;
        }
        bus.revents = fds[1].revents;
        return true;
    }

    // Every frame that reaches or leaves the ECU passes here, so the report's
    // counts and the log's lines are the same frames.
    void received(const CanFrame& f) {
        ecu_.server().countFrame(false);
        if (log_.isOpen()) log_.frame(f, busName_);
    }
    void sent(const CanFrame& f) {
        ecu_.server().countFrame(true);
        if (log_.isOpen()) log_.frame(f, busName_);
    }

    void writeOutput(const char* reason) {
        finishCounts();
        if (opt_.out.empty()) return;
        std::string why;
        if (!ecu_.server().writeOutput(opt_.out, reason, isotp::Clock::now(), why))
            std::cerr << "brisa-ecu-sim: " << why << "\n";
    }

    // A flood is taken in slices so that signals and timers get their turn.
    static constexpr std::size_t kFramesPerRead = 4096;

    const Options& opt_;
    ecusim::EcuEndpoint ecu_;
    int signalFd_;
    isotp::CandumpLog& log_;
    std::string busName_;
};

// The TCP bus: one tester connection at a time.
class TcpLoop : EcuLoop {
public:
    TcpLoop(const Options& opt, ecusim::EcuConfig cfg, int signalFd, isotp::CandumpLog& log, isotp::UniqueFd listener)
        : EcuLoop(opt, std::move(cfg), signalFd, log, "vbus0"), listener_(std::move(listener)) {}

    int run() {
        for (;;) {
            process(isotp::Clock::now());
            const short busEvents = POLLIN | (bus_.hasQueued() ? POLLOUT : 0);
            pollfd p{bus_.open() ? bus_.fd() : listener_.get(), busEvents, 0};
            if (int status = 0; !wait(p, status)) return status;
            if (!bus_.open()) {
                if (p.revents) accept();
                continue;
            }
            if ((p.revents & POLLOUT) && !bus_.flush()) disconnect(isotp::Clock::now());
            if (bus_.open() && (p.revents & ~POLLOUT)) receive();
        }
    }

private:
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
        for (const auto& f : frames) {
            received(f);
            ecu_.onFrame(f, now);
        }
        if (!alive) disconnect(now);
    }

    void process(isotp::TimePoint now) {
        ecu_.process(now);
        const auto frames = ecu_.takeFrames();
        if (bus_.open() && !frames.empty()) {
            // Counted when queued: the stream keeps their order; only a dropped tester misses the rest.
            for (const auto& f : frames) {
                bus_.queue(f);
                sent(f);
            }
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

    isotp::UniqueFd listener_;
    isotp::FrameStream bus_;
};

// A SocketCAN interface, or an inherited descriptor of frame records: one bus
// that is there from the start, so one job for the whole run.
class CanLoop : EcuLoop {
public:
    // queue: the receive queue as sized for cfg's block size (none: no socket); countsDrops: its losses are known.
    CanLoop(const Options& opt, ecusim::EcuConfig cfg, int signalFd, isotp::CandumpLog& log, isotp::UniqueFd fd,
            std::optional<isotp::ReceiveQueue> queue, bool countsDrops)
        : EcuLoop(opt, std::move(cfg), signalFd, log, opt.can),
          fd_(std::move(fd)),
          queue_(queue),
          countsDrops_(countsDrops),
          drops_(isotp::dropCountNow(fd_.get()).value_or(0)) {}

    int run() {
        ecu_.reset(isotp::Clock::now());
        ecu_.server().startJob();
        for (;;) {
            process(isotp::Clock::now());
            // A request that ended, done or given up, may have lost frames that no frame read since tells of.
            if (receiving_ && !ecu_.receiving()) checkDrops();
            receiving_ = ecu_.receiving();
            noticeDrops(isotp::Clock::now(), false);
            pollfd p{fd_.get(), POLLIN, 0};
            if (int status = 0; !wait(p, status)) return status;
            if (p.revents) {
                if (auto status = receive()) {
                    writeOutput("exit");
                    return *status;
                }
            }
        }
    }

private:
    // Long enough for a loaded bus to take a frame, short enough that a bus
    // nobody acknowledges on does not keep signals waiting.
    static constexpr int kWriteTimeoutMs = 200;

    // The exit status once the endpoint is gone.
    std::optional<int> receive() {
        std::string why;
        frames_.clear();
        bool open = isotp::readCanRecords(fd_.get(), frames_, kFramesPerRead, drops_, why);
        // A block's consecutive frames are hundreds of datagrams: woken by the
        // first, the ECU would take them one wake-up (and one preempted sender)
        // at a time; letting the sender go on first takes them in a few reads.
        if (open && ecu_.receiving() && frames_.size() < kFramesPerRead) {
            ::sched_yield();
            open = isotp::readCanRecords(fd_.get(), frames_, kFramesPerRead - frames_.size(), drops_, why);
        }
        // One time for what one wake-up brought, as on TCP: a clock read per frame cost more than its decoding.
        const auto now = isotp::Clock::now();
        for (const auto& f : frames_) {
            // Error frames tell about the controller, they are no traffic.
            if (f.id & isotp::kErrorFlag) {
                if (opt_.verbose) std::cerr << "error frame " << std::hex << (f.id & 0x1FFFFFFF) << std::dec << "\n";
                continue;
            }
            received(f);
            ecu_.onFrame(f, now);
        }
        if (!open) {
            // A test's descriptor closes when the test is done; an interface should not.
            if (isotp::isDescriptorName(opt_.can)) return 0;
            std::cerr << "brisa-ecu-sim: " << opt_.can << ": " << why << "\n";
            return 1;
        }
        return std::nullopt;
    }

    void process(isotp::TimePoint now) {
        ecu_.process(now);
        const auto frames = ecu_.takeFrames();
        std::string why;
        const std::size_t done = isotp::writeCanRecords(fd_.get(), frames, kWriteTimeoutMs, why);
        for (std::size_t i = 0; i < done; ++i) sent(frames[i]);
        if (done < frames.size())
            // The rest would wait as long again; the tester gets a timeout either way.
            std::cerr << "brisa-ecu-sim: " << opt_.can << ": " << why << "; " << frames.size() - done
                      << " frame(s) not sent\n";
        if (ecu_.takeResetRequest()) writeOutput("reset");
    }

    // The kernel's count now, for drops after the last frame read.
    void checkDrops() {
        if (const auto n = isotp::dropCountNow(fd_.get())) drops_.update(*n);
    }

    // A line for the frames lost since the last one; on a flooded bus at most
    // one a second (the report counts them all).
    void noticeDrops(isotp::TimePoint now, bool always) {
        const std::uint64_t lost = drops_.total() - noticed_;
        if (lost == 0 || (!always && lastNotice_ && now - *lastNotice_ < std::chrono::seconds(1))) return;
        std::cerr << "brisa-ecu-sim: " << opt_.can << ": " << lost << " frame(s) lost in a full receive queue ("
                  << drops_.total() << " in all); a request that lost one gets no answer\n";
        noticed_ = drops_.total();
        lastNotice_ = now;
    }

    void finishCounts() override {
        checkDrops();
        noticeDrops(isotp::Clock::now(), true);
        ecu_.server().setTransportReport(
            "can", {{"receive_buffer", queue_ ? nlohmann::json(queue_->bytes) : nlohmann::json(nullptr)},
                    {"block_size", ecu_.server().config().blockSize},
                    {"frames_dropped", countsDrops_ ? nlohmann::json(drops_.total()) : nlohmann::json(nullptr)}});
    }

    isotp::UniqueFd fd_;
    std::vector<CanFrame> frames_;
    std::optional<isotp::ReceiveQueue> queue_;
    bool countsDrops_;
    isotp::DropCounter drops_;
    bool receiving_ = false;
    std::uint64_t noticed_ = 0;
    std::optional<isotp::TimePoint> lastNotice_;
};

}  // namespace

int main(int argc, char** argv) {
    // A tester or reader that went away is never the end of the simulator (its memory is still to write).
    ::signal(SIGPIPE, SIG_IGN);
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
    if (opt.version) {
        std::cout << "brisa-ecu-sim " << platform::kVersion << "\n";
        return 0;
    }
    ecusim::EcuConfig cfg;
    try {
        cfg = opt.config.empty() ? ecusim::defaultConfig() : ecusim::loadConfig(opt.config);
    } catch (const std::exception& e) {
        std::cerr << "brisa-ecu-sim: " << e.what() << "\n";
        return 2;
    }
    isotp::CandumpLog frameLog;
    if (std::string why; !opt.candump.empty() && !frameLog.open(opt.candump, why)) {
        std::cerr << "brisa-ecu-sim: --candump: cannot open " << why << "\n" << kUsage;
        return 2;
    }
    // Frame pacing needs sleeps finer than the default 50 us timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);

    try {
        std::string why;
        if (opt.doip)
            return ecusim::serveDoip({*opt.doip, opt.tlsCert, opt.tlsKey, opt.out, opt.verbose,
                                      opt.doipAddress.empty() ? "127.0.0.1" : opt.doipAddress},
                                     std::move(cfg), sfd);
        if (!opt.can.empty()) {
            isotp::UniqueFd fd = isotp::openCanEndpoint(opt.can, why);
            const auto& c = cfg;
            // Only the ECU's requests: on a busy bus everything else would cost a wake-up.
            std::vector<std::pair<std::uint32_t, std::uint32_t>> filters;
            for (const std::uint32_t id : {c.physicalId, c.functionalId}) {
                const std::uint32_t idMask = (id & isotp::kExtendedIdFlag) ? 0x1FFFFFFFu : 0x7FFu;
                filters.emplace_back(id, idMask | isotp::kExtendedIdFlag | isotp::kRemoteFlag);
            }
            if (!fd || !isotp::setReceiveFilters(fd.get(), filters, why)) {
                std::cerr << "brisa-ecu-sim: " << why << "\n";
                return 1;
            }
            // A tester may send a whole block back to back: the queue holds one at the configured BS, or
            // the flow control grants a smaller one that it holds.
            const auto queue =
                isotp::sizeReceiveBuffer(fd.get(), isotp::framesPerBlock(cfg.blockSize) + isotp::kSpareQueuedFrames);
            if (const auto bs = queue ? isotp::grantableBlockSize(cfg.blockSize, queue->frames()) : cfg.blockSize;
                bs != cfg.blockSize) {
                std::cerr << "brisa-ecu-sim: " << opt.can << ": the receive queue holds " << queue->frames()
                          << " frames, not the "
                          << isotp::framesPerBlock(cfg.blockSize) + isotp::kSpareQueuedFrames
                          << " of a whole block (SO_RCVBUF " << queue->bytes
                          << " bytes; raise net.core.rmem_max or run with CAP_NET_ADMIN): flow control grants BS "
                          << int(bs) << ", not " << int(cfg.blockSize) << "\n";
                cfg.blockSize = bs;
            }
            // A descriptor that is no socket has no queue to lose frames from.
            const bool countsDrops = !queue || isotp::enableDropCount(fd.get(), why);
            if (!countsDrops) std::cerr << "brisa-ecu-sim: " << opt.can << ": " << why << "\n";
            if (opt.verbose && queue)
                std::cerr << "receive queue " << queue->bytes << " bytes (" << queue->frames() << " frames), BS "
                          << int(cfg.blockSize) << "\n";
            std::printf("listening on %s\n", opt.can.c_str());
            std::fflush(stdout);
            CanLoop loop(opt, std::move(cfg), sfd, frameLog, std::move(fd), queue, countsDrops);
            return loop.run();
        }
        std::uint16_t port = opt.port;
        isotp::UniqueFd listener = isotp::listenBus(port, why);
        if (!listener) {
            std::cerr << "brisa-ecu-sim: " << why << "\n";
            return 1;
        }
        std::printf("listening on 127.0.0.1:%u\n", port);
        std::fflush(stdout);
        TcpLoop loop(opt, std::move(cfg), sfd, frameLog, std::move(listener));
        return loop.run();
    } catch (const std::exception& e) {
        // An output folder that cannot be written, say: a reason, not an abort.
        std::cerr << "brisa-ecu-sim: " << e.what() << "\n";
        return 1;
    }
}
