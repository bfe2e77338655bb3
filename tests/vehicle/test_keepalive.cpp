// Tester Present keep-alive timing against the fake library (real 2 s periods).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeDevice.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace {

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
    void SetUp() override { ASSERT_EQ(Connect_Device("500Kbps", 0x7E0, 0x7E8, 0x7DF), DEVICE_SUCCESS); }
    // Also runs after tests that have already stopped the thread or disconnected, so the results
    // are ignored.
    void TearDown() override {
        StopThread();
        DisConnect_Device();
    }
    FakeDevice fake{FAKE_PT64, 64};
};

TEST_F(KeepAlive, OneThreadSendsEveryTwoSecondsAndClosingStopsItAtOnce) {
    fake.clearLog();
    const double start = nowMs();
    create_tester_present_thread();
    // The thread id is the proof that the two further calls start nothing: a replaced thread would
    // have a different one.
    const auto id = brisa::vehicle::defaultChannel().keepAlive().GlobalThread.get_id();
    create_tester_present_thread();
    create_tester_present_thread();
    EXPECT_EQ(brisa::vehicle::defaultChannel().keepAlive().GlobalThread.get_id(), id);

    // Frames are due at about 2000 and 4000 ms and the next at 6000, so 4500 leaves room on both
    // sides for exactly two.
    std::this_thread::sleep_for(4500ms);
    const double closing = nowMs();
    EXPECT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    const double closed = nowMs();
    EXPECT_FALSE(brisa::vehicle::defaultChannel().keepAlive().GlobalThread.joinable());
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

// Shows that the keep-alive does not queue behind a read that is still waiting, and that Abort_Fun
// ends the thread.
TEST_F(KeepAlive, FramesGoOutDuringAWaitingReadAndNoneAfterAnAbort) {
    fake.clearLog();
    create_tester_present_thread();
    std::uint8_t out[16];
    std::uint16_t length = 0;
    // Nothing scripted: the read waits 2500 ms in the library, across the first frame.
    EXPECT_FALSE(Read_Data_I15765(out, sizeof out, length, 2500));
    const double readDone = nowMs();
    auto t = frameTimes(fake);
    // The read lasts until about 2500 ms, after the first frame at 2000 and well before the second
    // at 4000.
    ASSERT_EQ(t.size(), 1u);
    // A frame held back by the read would be logged only at its end; one sent on time lies about
    // 500 ms earlier.
    EXPECT_LT(t[0], readDone - 300.0) << "the frame waited for the read";

    Abort_Fun();
    EXPECT_FALSE(brisa::vehicle::defaultChannel().keepAlive().GlobalThread.joinable());
    // The pause ends at about 4700 ms, past the 4000 at which a surviving thread would have sent
    // again.
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(frameTimes(fake).size(), 1u);
    EXPECT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
}

TEST_F(KeepAlive, StoppingWhenNothingRunsIsHarmless) {
    StopThread();
    EXPECT_FALSE(brisa::vehicle::defaultChannel().keepAlive().GlobalThread.joinable());
    create_tester_present_thread();
    EXPECT_TRUE(brisa::vehicle::defaultChannel().keepAlive().GlobalThread.joinable());
    // The earlier StopThread must not leave the flag raised, or the new thread would be told to
    // stop from the start.
    EXPECT_FALSE(brisa::vehicle::defaultChannel().keepAlive().stopFlag);
    StopThread();
    // The second call finds no thread and must return without trying to join one.
    StopThread();
    EXPECT_FALSE(brisa::vehicle::defaultChannel().keepAlive().GlobalThread.joinable());
}

}  // namespace
