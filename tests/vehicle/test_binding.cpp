// The binding seen directly: out-parameters, configuration lists and message
// arrays come back the same from a 64-bit and a 32-bit library.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeDevice.h"
#include "vehicle/PassThruBinding.h"

using brisa::vehicle::PassThruLibrary;

namespace {

// deviceId is the handle expected from Open. In the 64-bit row it has bit 32 set, so a handle cut
// to 32 bits would show.
struct Layout {
    const char* name;
    const char* lib;
    int ulongBits;
    unsigned long deviceId;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class Binding : public ::testing::TestWithParam<Layout> {};

TEST_P(Binding, OutParametersListsAndMessageArraysComeBackInTheNativeLayout) {
    FakeDevice fake(GetParam().lib, GetParam().ulongBits);
    PassThruLibrary lib;
    std::string why;
    ASSERT_TRUE(lib.load(GetParam().lib, GetParam().ulongBits, why)) << why;

    unsigned long dev = 0, ch = 0;
    ASSERT_EQ(lib.Open(nullptr, &dev), 0);
    EXPECT_EQ(dev, GetParam().deviceId);
    ASSERT_EQ(lib.Connect(dev, j2534::ISO15765, 0, 250000, &ch), 0);
    EXPECT_EQ(ch, 34u);

    // LOOPBACK starts at 7 so that the 0 written by the fake proves the value came back; DATA_RATE
    // returns the rate given to Connect.
    SCONFIG cfg[2] = {{j2534::DATA_RATE, 0}, {j2534::LOOPBACK, 7}};
    SCONFIG_LIST list{2, cfg};
    ASSERT_EQ(lib.Ioctl(ch, j2534::GET_CONFIG, &list, nullptr), 0);
    EXPECT_EQ(cfg[0].Value, 250000u);
    EXPECT_EQ(cfg[1].Value, 0u);
    unsigned long vbatt = 0;
    ASSERT_EQ(lib.Ioctl(ch, j2534::READ_VBATT, nullptr, &vbatt), 0);
    EXPECT_EQ(vbatt, 12000u);

    PASSTHRU_MSG filter[3] = {};
    unsigned long filterId = 0;
    ASSERT_EQ(lib.StartMsgFilter(ch, j2534::PASS_FILTER, &filter[0], &filter[1], nullptr, &filterId), 0);
    EXPECT_EQ(filterId, 49u);
    // The fake numbers filters upwards from its load, so the second call shows that the
    // out-parameter is written anew.
    ASSERT_EQ(lib.StartMsgFilter(ch, j2534::PASS_FILTER, &filter[0], &filter[1], nullptr, &filterId), 0);
    EXPECT_EQ(filterId, 50u);

    // Static storage keeps these large records off the stack, but it also outlives one run of the
    // test, hence the resets before each use.
    static PASSTHRU_MSG msgs[3];
    msgs[0] = msgs[1] = {};
    msgs[0].ProtocolID = msgs[1].ProtocolID = j2534::ISO15765;
    msgs[0].TxFlags = msgs[1].TxFlags = j2534::ISO15765_FRAME_PAD;
    msgs[0].DataSize = 5;
    msgs[1].DataSize = 6;
    const unsigned char first[] = {0, 0, 7, 0xE0, 0x01}, second[] = {0, 0, 7, 0xDF, 0x3E, 0x80};
    std::memcpy(msgs[0].Data, first, sizeof first);
    std::memcpy(msgs[1].Data, second, sizeof second);
    unsigned long count = 2;
    fake.clearLog();
    ASSERT_EQ(lib.WriteMsgs(ch, msgs, &count, 0), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"PassThruWriteMsgs ch=34 num=2 timeout=0 " + msg("000007E001") +
                                                      " " + msg("000007DF3E80")}));

    // Three records are asked for and two are scripted: 10 and 14 hex digits make 5 and 7 bytes.
    // The fake returns at once with what it has, so count drops to 2 and the third record stays
    // zeroed. A message of just the 4 identifier bytes would carry the first-frame status instead
    // of 0.
    fake.rx("000007E801;000007E8020304");
    msgs[0] = msgs[1] = msgs[2] = {};
    count = 3;
    ASSERT_EQ(lib.ReadMsgs(ch, msgs, &count, 10), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(msgs[0].DataSize, 5u);
    EXPECT_EQ(msgs[0].RxStatus, 0u);
    EXPECT_EQ(msgs[1].DataSize, 7u);
    EXPECT_EQ(msgs[1].Data[6], 0x04);
    EXPECT_EQ(msgs[2].DataSize, 0u);

    EXPECT_EQ(lib.lastErrorText(), "scripted failure");
    EXPECT_TRUE(lib.unload());
    // The first call released the library, so there is nothing left to unload.
    EXPECT_FALSE(lib.unload());
    EXPECT_EQ(lib.Close(dev), j2534::ERR_NOT_SUPPORTED) << "an unloaded library is never called";
}

INSTANTIATE_TEST_SUITE_P(Layouts, Binding,
                         ::testing::Values(Layout{"UlongBits64", FAKE_PT64, 64, 17ul | (1ul << 32)},
                                           Layout{"UlongBits32", FAKE_PT32, 32, 17}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Binding32, ValuesWiderThanTheLibraryAreRefusedUncalled) {
    FakeDevice fake(FAKE_PT32, 32);
    PassThruLibrary lib;
    std::string why;
    ASSERT_TRUE(lib.load(FAKE_PT32, 32, why)) << why;
    // Loading logs a line of its own; without this the check for an absent log at the end would
    // fail.
    fake.clearLog();
    // Cut to 32 bits, these values would turn into plausible ones: the handle into 17, which the
    // fake really hands out, the channel into 0 and the data size below into 0. So the width has
    // to be checked before converting.
    EXPECT_EQ(lib.Close(17ul | (1ul << 32)), j2534::ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lib.Disconnect(1ul << 40), j2534::ERR_INVALID_CHANNEL_ID);
    static PASSTHRU_MSG wide;
    wide.DataSize = 1ul << 33;
    unsigned long count = 1;
    EXPECT_EQ(lib.WriteMsgs(34, &wide, &count, 0), j2534::ERR_INVALID_MSG);
    EXPECT_FALSE(fake.logExists());
}

TEST(BindingLoad, RefusesUnusableLibrariesAndWidths) {
    PassThruLibrary lib;
    std::string why;
    EXPECT_FALSE(lib.load(FAKE_PT64, 16, why));
    EXPECT_EQ(why, "unsupported ULONG_BITS 16");
    // The loader's wording differs between systems, so the test asks only for some text.
    EXPECT_FALSE(lib.load("/nonexistent/libpassthru.so", 64, why));
    EXPECT_FALSE(why.empty());
    // This library does load, but it exports none of the PassThru functions; the message names
    // PassThruOpen.
    EXPECT_FALSE(lib.load(FAKE_NOKEY, 64, why));
    EXPECT_EQ(why, "missing entry point PassThruOpen");
    EXPECT_FALSE(lib.loaded());
}

}  // namespace
