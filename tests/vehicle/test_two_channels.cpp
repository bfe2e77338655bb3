// Two channels in one process, each on its own device: the 64-bit fake as
// "J2534" and the 32-bit fake as "Second", each logging to its own file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "FakeDevice.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace {

using brisa::vehicle::PassThruChannel;

// Drops everything up to the first space, which is the time of the call. A line without a space is
// kept whole, because npos + 1 wraps to 0. A missing log gives an empty vector.
std::vector<std::string> callsIn(const fs::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

class TwoChannels : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(fake.dir() / "desc" / "second.json", descriptor("Second", FAKE_PT32, 32));
        ::setenv("FAKE_PT_LOG_64", logA.c_str(), 1);
        ::setenv("FAKE_PT_LOG_32", logB.c_str(), 1);
        // Only b is told which device to use; a keeps the default choice, the device named J2534.
        b.selectDevice("Second");
    }
    void TearDown() override {
        // Disconnects before the log variables are unset, so closing calls still go to the two
        // files. A channel that is already closed is no problem, as the results are ignored.
        a.disconnect();
        b.disconnect();
        ::unsetenv("FAKE_PT_LOG_64");
        ::unsetenv("FAKE_PT_LOG_32");
    }
    // After this, the existence of a log means that its library was called since. Removing a log
    // that is not there is not an error.
    void clearLogs() {
        fs::remove(logA);
        fs::remove(logB);
    }

    // Must stay the first member: the log paths are built from its folder, and members are
    // destroyed in reverse order, so it outlives both channels.
    FakeDevice fake{FAKE_PT64, 0};
    fs::path logA = fake.dir() / "a.log";
    fs::path logB = fake.dir() / "b.log";
    PassThruChannel a;
    PassThruChannel b;
    // 4294967313 is 2^32 + 17. Cut to 32 bits it would become 17, the id of the other device, so a
    // truncated id shows up in the log.
    const std::string devA = "4294967313";
    const std::string devB = "17";
};

TEST_F(TwoChannels, EachChannelConnectsItsOwnDevice) {
    ASSERT_EQ(a.connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS);
    ASSERT_EQ(b.connect(classicBus(0x7E1, 0x7E9, 0x7DE, 250000)), DEVICE_SUCCESS);
    EXPECT_EQ(callsIn(logA), (std::vector<std::string>{
                                 "load",
                                 "PassThruOpen name=null",
                                 "PassThruConnect dev=" + devA + " proto=6 flags=0x0 rate=500000",
                                 "PassThruIoctl ch=34 CLEAR_MSG_FILTERS",
                                 "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF") +
                                     " pattern=" + msg("000007E8") + " fc=" + msg("000007E0"),
                                 "PassThruIoctl ch=34 GET_CONFIG in=[0x1=1]",
                                 "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF") +
                                     " pattern=" + msg("000007E9") + " fc=" + msg("000007DF"),
                             }));
    EXPECT_EQ(callsIn(logB), (std::vector<std::string>{
                                 "load",
                                 "PassThruOpen name=null",
                                 "PassThruConnect dev=" + devB + " proto=6 flags=0x0 rate=250000",
                                 "PassThruIoctl ch=34 CLEAR_MSG_FILTERS",
                                 "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF") +
                                     " pattern=" + msg("000007E9") + " fc=" + msg("000007E1"),
                                 "PassThruIoctl ch=34 GET_CONFIG in=[0x1=1]",
                                 "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF") +
                                     " pattern=" + msg("000007EA") + " fc=" + msg("000007DE"),
                             }));
    // A third channel was never connected.
    const std::uint8_t testerPresent[] = {0x3E, 0x80};
    PassThruChannel idle;
    EXPECT_FALSE(idle.send(testerPresent, 2));
}

TEST_F(TwoChannels, ChannelsGivenOneDeviceListChooseFromItAndNotTheFolders) {
    const auto listed = std::make_shared<const std::vector<J2534Device>>(ListDevices());
    ASSERT_EQ(listed->size(), 2u);
    a.useDevices(listed);
    b.useDevices(listed);
    EXPECT_EQ(a.devices(), listed);
    // The descriptors go after the listing: both still connect from the list.
    fs::remove_all(fake.dir() / "desc");
    ASSERT_EQ(a.connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS);
    ASSERT_EQ(b.connect(classicBus(0x7E1, 0x7E9, 0x7DE, 250000)), DEVICE_SUCCESS);
    EXPECT_EQ(callsIn(logB).at(2), "PassThruConnect dev=" + devB + " proto=6 flags=0x0 rate=250000");
    // A channel without a list looks at the folders at each connect.
    PassThruChannel fresh;
    EXPECT_TRUE(fresh.devices()->empty());
    EXPECT_EQ(fresh.connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_FAILED);
    EXPECT_EQ(fresh.lastError(), "no PassThru device named J2534 is registered");
}

TEST_F(TwoChannels, SendsAndReadsGoToTheirOwnDevice) {
    ASSERT_EQ(a.connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS);
    ASSERT_EQ(b.connect(classicBus(0x7E1, 0x7E9, 0x7DE)), DEVICE_SUCCESS);
    const std::uint8_t testerPresent[] = {0x3E, 0x80};

    clearLogs();
    EXPECT_TRUE(a.send(testerPresent, 2));
    EXPECT_EQ(callsIn(logA), (std::vector<std::string>{
                                 "PassThruIoctl ch=34 CLEAR_RX_BUFFER",
                                 "PassThruIoctl ch=34 CLEAR_TX_BUFFER",
                                 "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007E03E80"),
                             }));
    EXPECT_FALSE(fs::exists(logB));

    clearLogs();
    EXPECT_TRUE(b.sendFunctional(testerPresent, 2));
    EXPECT_EQ(callsIn(logB),
              (std::vector<std::string>{"PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007DE3E80")}));
    EXPECT_FALSE(fs::exists(logA));

    fake.rx("000007E97E00");
    clearLogs();
    std::uint8_t answer[8] = {};
    std::uint16_t length = 0;
    ASSERT_TRUE(b.read(answer, sizeof answer, length, 50));
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(answer[0], 0x7E);
    EXPECT_EQ(answer[1], 0x00);
    EXPECT_EQ(callsIn(logB).size(), 1u);
    EXPECT_FALSE(fs::exists(logA));
}

TEST_F(TwoChannels, AbortAndKeepAliveBelongToOneChannel) {
    ASSERT_EQ(a.connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS);
    ASSERT_EQ(b.connect(classicBus(0x7E1, 0x7E9, 0x7DE)), DEVICE_SUCCESS);
    const std::uint8_t testerPresent[] = {0x3E, 0x80};

    a.startKeepAlive();
    EXPECT_TRUE(a.keepAlive().GlobalThread.joinable());
    EXPECT_FALSE(b.keepAlive().GlobalThread.joinable());

    a.abort();
    EXPECT_TRUE(a.abortRequested());
    EXPECT_FALSE(a.keepAlive().GlobalThread.joinable());
    EXPECT_FALSE(b.abortRequested());
    clearLogs();
    EXPECT_FALSE(a.send(testerPresent, 2));
    EXPECT_TRUE(b.send(testerPresent, 2));
    EXPECT_FALSE(fs::exists(logA));
    EXPECT_EQ(callsIn(logB).size(), 3u);
}

TEST_F(TwoChannels, ClosingOneLeavesTheOtherWorking) {
    ASSERT_EQ(a.connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS);
    ASSERT_EQ(b.connect(classicBus(0x7E1, 0x7E9, 0x7DE)), DEVICE_SUCCESS);
    const std::uint8_t testerPresent[] = {0x3E, 0x80};

    clearLogs();
    EXPECT_EQ(a.disconnect(), DEVICE_SUCCESS);
    EXPECT_EQ(callsIn(logA),
              (std::vector<std::string>{"PassThruDisconnect ch=34", "PassThruClose dev=" + devA, "unload"}));
    EXPECT_FALSE(fs::exists(logB));
    EXPECT_FALSE(a.send(testerPresent, 2));

    clearLogs();
    EXPECT_TRUE(b.send(testerPresent, 2));
    EXPECT_EQ(callsIn(logB).back(), "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007E13E80"));
    EXPECT_EQ(b.disconnect(), DEVICE_SUCCESS);
    EXPECT_EQ(callsIn(logB).back(), "unload");
    EXPECT_FALSE(fs::exists(logA));
}

}  // namespace
