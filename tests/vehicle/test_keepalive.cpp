// Tester Present keep-alive timing against the fake library (real 2 s periods).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeDevice.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace {

// The channel these tests connect: one for the whole program, as a front end keeps its own.
brisa::vehicle::PassThruChannel& channel() {
    static brisa::vehicle::PassThruChannel c;
    return c;
}

using namespace std::chrono_literals;

// The result is compared with the times in the fake's log, so both must count from the same steady
// clock. A steady clock also keeps the intervals right when the system time is changed.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The data is the functional id 7DF given to Connect_Device, as four bytes, followed by 3E 80.
const std::string kFrame = "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007DF3E80");

// Matches the whole call text, so other writes or a frame with another id are not counted.
std::vector<double> frameTimes(const FakeDevice& fake) {
    std::vector<double> t;
    for (const LoggedCall& c : fake.timedCalls())
        if (c.text == kFrame) t.push_back(c.ms);
    return t;
}

class KeepAlive : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(channel().connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS); }
    void TearDown() override {
        channel().stopKeepAlive();
        channel().disconnect();
    }
    FakeDevice fake{FAKE_PT64, 64};
};

TEST_F(KeepAlive, OneThreadSendsEveryTwoSecondsAndClosingStopsItAtOnce) {
    fake.clearLog();
    const double start = nowMs();
    channel().startKeepAlive();
    const auto id = channel().keepAlive().GlobalThread.get_id();
    channel().startKeepAlive();
    channel().startKeepAlive();
    EXPECT_EQ(channel().keepAlive().GlobalThread.get_id(), id);

    std::this_thread::sleep_for(4500ms);
    const double closing = nowMs();
    EXPECT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    const double closed = nowMs();
    EXPECT_FALSE(channel().keepAlive().GlobalThread.joinable());
    // A stop does not sit out the rest of the 2 s wait.
    EXPECT_LT(closed - closing, 1000.0);

    const auto t = frameTimes(fake);
    ASSERT_EQ(t.size(), 2u) << "one thread, one frame per 2 s";
    EXPECT_NEAR(t[0] - start, 2000.0, 300.0);
    EXPECT_NEAR(t[1] - t[0], 2000.0, 300.0);
    // Frames only ever write; the job's queues are left alone. Closing ends
    // the thread before the library goes.
    const auto names = fake.callNames();
    EXPECT_EQ(names, (std::vector<std::string>{"PassThruWriteMsgs", "PassThruWriteMsgs", "PassThruDisconnect",
                                               "PassThruClose", "unload"}));
}

TEST_F(KeepAlive, FramesGoOutDuringAWaitingReadAndNoneAfterAnAbort) {
    fake.clearLog();
    channel().startKeepAlive();
    std::uint8_t out[16];
    std::uint16_t length = 0;
    // Nothing scripted: the read waits 2500 ms in the library, across the first frame.
    EXPECT_FALSE(channel().read(out, sizeof out, length, 2500));
    const double readDone = nowMs();
    auto t = frameTimes(fake);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_LT(t[0], readDone - 300.0) << "the frame waited for the read";

    channel().abort();
    EXPECT_FALSE(channel().keepAlive().GlobalThread.joinable());
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(frameTimes(fake).size(), 1u);
    EXPECT_EQ(channel().disconnect(), DEVICE_SUCCESS);
}

TEST_F(KeepAlive, StoppingWhenNothingRunsIsHarmless) {
    channel().stopKeepAlive();
    EXPECT_FALSE(channel().keepAlive().GlobalThread.joinable());
    channel().startKeepAlive();
    EXPECT_TRUE(channel().keepAlive().GlobalThread.joinable());
    EXPECT_FALSE(channel().keepAlive().stopFlag);
    channel().stopKeepAlive();
    channel().stopKeepAlive();
    EXPECT_FALSE(channel().keepAlive().GlobalThread.joinable());
}

}  // namespace
