// brisa-bench-controller-queue: the PassThru device sending into a CAN
// controller whose queue is full most of the time, as at bus rate on a real
// interface (the qdisc holds 10 frames and answers ENOBUFS when full), which
// the descriptor seam cannot show. The controller here is a transport that
// takes frames while its queue has room and lets one leave per wire time.
// Prints wall time, the process's user and system CPU and its share of one
// core, and how often the device tried a full queue.
//
//   brisa-bench-controller-queue [FRAMES [BITRATE [QUEUE]]]   (default 20000 500000 10)
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "passthru/Device.h"

using namespace j2534;
using brisa::isotp::CanFrame;
using Clock = std::chrono::steady_clock;

namespace {

class Controller final : public brisa::passthru::FrameTransport {
public:
    Controller(std::uint32_t bitrate, std::size_t queue, std::atomic<unsigned long>& tries)
        : bitrate_(bitrate), queue_(queue), tries_(tries), fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~Controller() override { ::close(fd_); }
    int fd() const override { return fd_; }
    bool read(std::vector<CanFrame>&, std::string&) override { return true; }
    brisa::passthru::SendResult send(const CanFrame& f, std::string& why) override {
        std::size_t sent = 0;
        return sendAll({&f, 1}, sent, why);
    }
    brisa::passthru::SendResult sendAll(std::span<const CanFrame> frames, std::size_t& sent, std::string&) override {
        ++tries_;
        const auto now = Clock::now();
        while (!leaving_.empty() && leaving_.front() <= now) leaving_.pop_front();
        for (sent = 0; sent < frames.size() && leaving_.size() < queue_; ++sent) {
            // The frames are alike: their wire time once, so the figures are the device's, not this stand-in's.
            if (wire_ == Clock::duration::zero()) wire_ = brisa::isotp::frameDuration(frames[sent], bitrate_);
            busFree_ = std::max(busFree_, now) + wire_;
            leaving_.push_back(busFree_);
        }
        return sent == frames.size() ? brisa::passthru::SendResult::Sent : brisa::passthru::SendResult::Throttled;
    }
    std::string name() const override { return "can0"; }
    std::string logName() const override { return "can0"; }
    std::string lostText(const std::string& why) const override { return "can0 is gone: " + why; }
    Clock::time_point lastLeaves() const { return busFree_; }

private:
    std::uint32_t bitrate_;
    std::size_t queue_;
    std::atomic<unsigned long>& tries_;
    int fd_;
    std::deque<Clock::time_point> leaving_;
    Clock::time_point busFree_{};
    Clock::duration wire_{};
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const unsigned long frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const auto bitrate = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500000);
    const std::size_t queue = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
    std::atomic<unsigned long> tries{0};
    std::shared_ptr<brisa::passthru::Device> device;
    if (brisa::passthru::Device::open(std::make_unique<Controller>(bitrate, queue, tries), {}, device) != STATUS_NOERROR)
        return 2;
    unsigned long channel = 0;
    if (device->connect(CAN, 0, bitrate, channel) != STATUS_NOERROR) return 2;

    // Full frames of a block, 500 messages a write (the device queues 1000).
    std::vector<PASSTHRU_MSG> msgs(500);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        PASSTHRU_MSG& m = msgs[i];
        m.ProtocolID = CAN;
        const std::uint8_t data[] = {0, 0, 0x07, 0xE0, 0x21, 1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(i)};
        std::copy(std::begin(data), std::end(data), m.Data);
        m.DataSize = sizeof data;
    }
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto t0 = Clock::now();
    for (unsigned long done = 0; done < frames;) {
        unsigned long n = std::min<unsigned long>(msgs.size(), frames - done);
        if (const long rc = device->write(channel, msgs.data(), n, 60000); rc != STATUS_NOERROR) {
            std::fprintf(stderr, "write failed (%ld): %s\n", rc, brisa::passthru::lastError().c_str());
            return 1;
        }
        done += n;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &r1);
    device->close();
    const double user = seconds(r1.ru_utime) - seconds(r0.ru_utime);
    const double sys = seconds(r1.ru_stime) - seconds(r0.ru_stime);
    std::printf("%lu frames at %u bit/s, controller queue %zu: %.3f s wall, user %.3f s, system %.3f s, "
                "%.2f %% + %.2f %% of one core; %lu tries (%.1f frames a try)\n",
                frames, bitrate, queue, wall, user, sys, 100 * user / wall, 100 * sys / wall, tries.load(),
                static_cast<double>(frames) / static_cast<double>(tries.load()));
    return 0;
}
