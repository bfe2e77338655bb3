// The device's transmit path against a controller whose queue is full
// (ENOBUFS), which the descriptor seam cannot show: a scripted transport.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "passthru/Device.h"

using namespace j2534;
using namespace std::chrono_literals;
using brisa::isotp::CanFrame;
using brisa::passthru::Device;
using brisa::passthru::SendResult;
using Clock = std::chrono::steady_clock;

namespace {

// Takes `room` frames, then says Throttled (as a full qdisc) until given more room.
class ThrottledBus final : public brisa::passthru::FrameTransport {
public:
    struct State {
        std::mutex mutex;
        std::size_t room = 0;
        std::vector<CanFrame> taken;
        std::atomic<unsigned> tries{0};
    };
    explicit ThrottledBus(std::shared_ptr<State> s) : state_(std::move(s)), fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~ThrottledBus() override { ::close(fd_); }
    int fd() const override { return fd_; }  // nothing ever arrives
    bool read(std::vector<CanFrame>&, std::string&) override { return true; }
    SendResult send(const CanFrame& f, std::string& why) override {
        std::size_t sent = 0;
        return sendAll({&f, 1}, sent, why);
    }
    SendResult sendAll(std::span<const CanFrame> frames, std::size_t& sent, std::string&) override {
        std::lock_guard lock(state_->mutex);
        ++state_->tries;
        sent = std::min(state_->room, frames.size());
        state_->room -= sent;
        state_->taken.insert(state_->taken.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(sent));
        return sent == frames.size() ? SendResult::Sent : SendResult::Throttled;
    }
    std::string name() const override { return "can7"; }
    std::string logName() const override { return "can7"; }
    std::string lostText(const std::string& why) const override { return "can7 is gone: " + why; }

private:
    std::shared_ptr<State> state_;
    int fd_;
};

PASSTHRU_MSG rawMessage(std::uint8_t n) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    const std::uint8_t data[] = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, n};
    std::copy(std::begin(data), std::end(data), m.Data);
    m.DataSize = sizeof data;
    return m;
}

struct Rig {
    std::shared_ptr<ThrottledBus::State> bus = std::make_shared<ThrottledBus::State>();
    std::shared_ptr<Device> device;
    unsigned long channel = 0;
    Rig() {
        EXPECT_EQ(Device::open(std::make_unique<ThrottledBus>(bus), {}, device), STATUS_NOERROR);
        EXPECT_EQ(device->connect(CAN, 0, 500000, channel), STATUS_NOERROR);
    }
    ~Rig() { device->close(); }
    void giveRoom(std::size_t n) {
        std::lock_guard lock(bus->mutex);
        bus->room += n;
    }
};

}  // namespace

// Two of three messages wait for room: the write tries again now and then (not
// in a spin, and without the device's lock, so a read goes on meanwhile) and
// succeeds once the controller takes them.
TEST(SocketCanDevice, AWriteWaitsOutAFullControllerQueue) {
    Rig rig;
    rig.giveRoom(1);
    PASSTHRU_MSG msgs[] = {rawMessage(1), rawMessage(2), rawMessage(3)};
    unsigned long count = 3;
    long rc = -1;
    std::thread writer([&] { rc = rig.device->write(rig.channel, msgs, count, 3000); });
    std::this_thread::sleep_for(100ms);
    PASSTHRU_MSG in{};
    unsigned long n = 1;
    EXPECT_EQ(rig.device->read(rig.channel, &in, n, 0), ERR_BUFFER_EMPTY) << "the read waited for the writer";
    const unsigned tries = rig.bus->tries;
    rig.giveRoom(2);
    writer.join();
    EXPECT_EQ(rc, STATUS_NOERROR) << brisa::passthru::lastError();
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(rig.bus->taken.size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(rig.bus->taken[i].data[2], i + 1);
    // A try every few frame times: some 100 in 100 ms, a spin thousands.
    EXPECT_GT(tries, 2u);
    EXPECT_LT(tries, 400u) << "the full queue was tried in a spin";
}

// A controller that takes nothing for a second is stuck: the write fails with
// the reason, counting only what went out, and what it gave up on is dropped.
TEST(SocketCanDevice, AControllerQueueThatStaysFullFailsTheWrite) {
    Rig rig;
    rig.giveRoom(1);
    PASSTHRU_MSG msgs[] = {rawMessage(1), rawMessage(2)};
    unsigned long count = 2;
    EXPECT_EQ(rig.device->write(rig.channel, msgs, count, 5000 * BRISA_TEST_SLOWDOWN), ERR_FAILED);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(brisa::passthru::lastError(), brisa::passthru::stuckText("can7"));
    rig.giveRoom(10);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.bus->taken.size(), 1u) << "a message went out after its write failed";
}
