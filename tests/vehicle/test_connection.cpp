// Connection, exchange and abort against the fake PassThru library, once per
// library layout: the transcripts must be the same whatever the field width.
#include <gtest/gtest.h>

#include <memory>

#include "FakeDevice.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace {

// The channel these tests connect: one for the whole program, as a front end keeps its own.
brisa::vehicle::PassThruChannel& channel() {
    static brisa::vehicle::PassThruChannel c;
    return c;
}

struct Layout {
    const char* name;
    const char* lib;
    int ulongBits;           // 0: descriptor without "ULONG_BITS"
    const char* deviceId;    // as the fake hands it out
};

// The first row leaves the width out of the descriptor and so also covers the default of 64. Its
// handle is 2^32 + 17 = 4294967313.
const Layout kLayouts[] = {
    {"UlongBits64", FAKE_PT64, 0, "4294967313"},
    {"UlongBits32", FAKE_PT32, 32, "17"},
};

// GoogleTest finds this by argument lookup and prints the layout's name instead of its raw bytes.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class Connection : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override { fake = std::make_unique<FakeDevice>(GetParam().lib, GetParam().ulongBits); }
    void TearDown() override {
        channel().selectDevice("");
        channel().disconnect();
        fake.reset();
    }
    static DeviceStatus connect() { return channel().connect(classicBus(0x7E0, 0x7E8, 0x7DF)); }
    std::string dev() const { return GetParam().deviceId; }

    // Held by pointer so that TearDown decides when the folder and variables go away, after the
    // disconnect.
    std::unique_ptr<FakeDevice> fake;
};

// These are spelled as callNames() returns them, without arguments; calls() gives the full lines.
const std::string kLoad = "load";
const std::string kOpen = "PassThruOpen";
const std::string kConnect = "PassThruConnect";
const std::string kClearFilters = "PassThruIoctl CLEAR_MSG_FILTERS";
const std::string kFilter = "PassThruStartMsgFilter";
const std::string kGetConfig = "PassThruIoctl GET_CONFIG";
const std::string kDisconnect = "PassThruDisconnect";
const std::string kClose = "PassThruClose";
const std::string kUnload = "unload";

TEST_P(Connection, ConnectsInstallsBothFiltersAndClosesInOrder) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    const std::vector<std::string> expected = {
        "load",
        "PassThruOpen name=null",
        "PassThruConnect dev=" + dev() + " proto=6 flags=0x0 rate=500000",
        "PassThruIoctl ch=34 CLEAR_MSG_FILTERS",
        "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF") + " pattern=" + msg("000007E8") +
            " fc=" + msg("000007E0"),
        "PassThruIoctl ch=34 GET_CONFIG in=[0x1=1]",
        "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF") + " pattern=" + msg("000007E9") +
            " fc=" + msg("000007DF"),
    };
    EXPECT_EQ(fake->calls(), expected);

    fake->clearLog();
    EXPECT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"PassThruDisconnect ch=34", "PassThruClose dev=" + dev(), "unload"}));
}

TEST_P(Connection, EachFailedStepUndoesWhatWasDoneAndTheNextConnectStartsAfresh) {
    struct Case {
        const char* fail;
        DeviceStatus result;
        std::vector<std::string> calls;
        const char* lastError;
    };
    const std::vector<Case> cases = {
        {"PassThruOpen", DEVICE_FAILED, {kLoad, kOpen, kUnload}, "PassThruOpen failed with status 7: scripted failure"},
        {"PassThruConnect", DEVICE_FAILED, {kLoad, kOpen, kConnect, kClose, kUnload},
         "PassThruConnect failed with status 7: scripted failure"},
        {"CLEAR_MSG_FILTERS", DEVICE_FAILED, {kLoad, kOpen, kConnect, kClearFilters, kDisconnect, kClose, kUnload},
         "PassThruIoctl CLEAR_MSG_FILTERS failed with status 7: scripted failure"},
        {"PassThruStartMsgFilter#1", DEVICE_FAILED,
         {kLoad, kOpen, kConnect, kClearFilters, kFilter, kDisconnect, kClose, kUnload},
         "PassThruStartMsgFilter failed with status 7: scripted failure"},
        {"GET_CONFIG", DEVICE_FAILED,
         {kLoad, kOpen, kConnect, kClearFilters, kFilter, kGetConfig, kDisconnect, kClose, kUnload},
         "PassThruIoctl GET_CONFIG failed with status 7: scripted failure"},
        // The second filter's answer is not examined.
        {"PassThruStartMsgFilter#2", DEVICE_SUCCESS, {kLoad, kOpen, kConnect, kClearFilters, kFilter, kGetConfig, kFilter},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        fake->clearLog();
        fake->fail(c.fail);
        EXPECT_EQ(connect(), c.result);
        EXPECT_EQ(fake->callNames(), c.calls);
        if (c.lastError) {
            EXPECT_EQ(channel().lastError(), c.lastError);
        }

        fake->clearScript();
        if (c.result == DEVICE_FAILED) {
            fake->clearLog();
            ASSERT_EQ(connect(), DEVICE_SUCCESS);
            const auto names = fake->callNames();
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.front(), kLoad);
        }
        ASSERT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    }
}

TEST_P(Connection, AFailedCloseKeepsTheLibraryForAnotherTry) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    for (const char* step : {"PassThruDisconnect", "PassThruClose"}) {
        SCOPED_TRACE(step);
        fake->clearLog();
        fake->fail(step);
        EXPECT_EQ(channel().disconnect(), DEVICE_FAILED);
        const auto names = fake->callNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), kUnload), 0);
        EXPECT_EQ(names.back(), step);
    }
    fake->clearScript();
    fake->clearLog();
    EXPECT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    EXPECT_EQ(fake->callNames(), (std::vector<std::string>{kDisconnect, kClose, kUnload}));
}

TEST_P(Connection, SendsCarryTheIdentifierAndOnlyThePhysicalOneClearsTheQueues) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    const std::uint8_t testerPresent[] = {0x3E, 0x80};

    fake->clearLog();
    EXPECT_TRUE(channel().send(testerPresent, 2));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{
                                 "PassThruIoctl ch=34 CLEAR_RX_BUFFER",
                                 "PassThruIoctl ch=34 CLEAR_TX_BUFFER",
                                 "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007E03E80"),
                             }));

    fake->clearLog();
    EXPECT_TRUE(channel().sendFunctional(testerPresent, 2));
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007DF3E80")}));

    // The largest request fills the record; one byte more is refused unsent.
    std::vector<std::uint8_t> big(kMaxRequestLength + 1, 0xA5);
    fake->clearLog();
    EXPECT_TRUE(channel().send(big.data(), static_cast<std::uint16_t>(kMaxRequestLength)));
    std::string bigHex = "000007E0";
    for (std::size_t i = 0; i < kMaxRequestLength; ++i) bigHex += "A5";
    EXPECT_EQ(fake->calls().back(), "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg(bigHex));
    fake->clearLog();
    EXPECT_FALSE(channel().send(big.data(), static_cast<std::uint16_t>(kMaxRequestLength + 1)));
    EXPECT_FALSE(channel().sendFunctional(big.data(), static_cast<std::uint16_t>(kMaxRequestLength + 1)));
    EXPECT_FALSE(fake->logExists());

    // A write the library refuses is a failed send.
    fake->fail("PassThruWriteMsgs");
    EXPECT_FALSE(channel().send(testerPresent, 2));
    EXPECT_FALSE(channel().sendFunctional(testerPresent, 2));
}

TEST_P(Connection, ReadSkipsOneIndicationAndCopiesThePayload) {
    struct Case {
        const char* rx;
        std::size_t capacity;
        bool ok;
        std::vector<std::uint8_t> payload;
        int reads;
    };
    const std::vector<Case> cases = {
        {"000007E8621234", 16, true, {0x62, 0x12, 0x34}, 1},
        {"000007E8621234", 3, true, {0x62, 0x12, 0x34}, 1},  // exactly fits
        {"000007E8;000007E87E00", 16, true, {0x7E, 0x00}, 2},
        {"000007E8;000007E8;000007E87E00", 16, true, {}, 2},  // a second indication is the answer
        {"000007E8", 16, false, {}, 2},
        {"", 16, false, {}, 1},
    };
    const std::string readCall = "PassThruReadMsgs ch=34 num=1 timeout=20 proto=6";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rx);
        fake->rx(c.rx);
        ASSERT_EQ(connect(), DEVICE_SUCCESS);  // a fresh load starts the script over
        fake->clearLog();
        std::vector<std::uint8_t> out(c.capacity, 0xEE);
        std::uint16_t length = 99;
        EXPECT_EQ(channel().read(out.data(), out.size(), length, 20), c.ok);
        EXPECT_EQ(length, c.payload.size());
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + length), c.payload);
        EXPECT_EQ(fake->calls(), std::vector<std::string>(c.reads, readCall));
        ASSERT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    }

    fake->rx("000007E8621234");
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    std::uint8_t small[2];
    std::uint16_t length = 0;
    EXPECT_THROW(channel().read(small, sizeof small, length, 20), ReceiveBufferTooSmall);
}

TEST_P(Connection, AFailedSendOrReadKeepsTheLibrarysReasonUntilTheNextRequest) {
    brisa::vehicle::PassThruChannel& ch = channel();
    const std::uint8_t request[] = {0x10, 0x03};
    std::uint8_t out[16];
    std::uint16_t length = 0;
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    struct Case {
        const char* fail;  // the call the library refuses
        bool sent;
        const char* reason;
    } cases[] = {
        {"PassThruWriteMsgs", false, "PassThruWriteMsgs failed with status 7: scripted failure"},
        {"PassThruReadMsgs", true, "PassThruReadMsgs failed with status 7: scripted failure"},
        // Nothing within the timeout is the ECU's silence, not the interface's fault.
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        fake->fail(c.fail);
        EXPECT_EQ(channel().send(request, 2), c.sent);
        EXPECT_FALSE(channel().read(out, sizeof out, length, 5));
        EXPECT_EQ(ch.exchangeFailure(), c.reason);
    }
    // The next request starts afresh; the keep-alive's own failure is not the job's reason.
    fake->fail("PassThruReadMsgs");
    EXPECT_FALSE(channel().read(out, sizeof out, length, 5));
    fake->fail("PassThruWriteMsgs");
    EXPECT_FALSE(channel().sendFunctional(request, 2));
    EXPECT_EQ(ch.exchangeFailure(), "PassThruReadMsgs failed with status 7: scripted failure");
    fake->clearScript();
    EXPECT_TRUE(channel().send(request, 2));
    EXPECT_EQ(ch.exchangeFailure(), "");
    // Closed: the read says why, without calling a library.
    ASSERT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    EXPECT_FALSE(channel().read(out, sizeof out, length, 5));
    EXPECT_EQ(ch.exchangeFailure(), "the PassThru device is not connected");
}

TEST_P(Connection, AbortFailsEveryCallUntilTheInterfaceIsClosed) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    fake->rx("000007E87E00");
    fake->clearLog();
    channel().abort();
    EXPECT_TRUE(channel().abortRequested());

    const std::uint8_t request[] = {0x3E, 0x00};
    std::uint8_t out[16];
    std::uint16_t length = 99;
    EXPECT_FALSE(channel().send(request, 2));
    EXPECT_FALSE(channel().sendFunctional(request, 2));
    EXPECT_FALSE(channel().read(out, sizeof out, length, 1000));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(fake->logExists()) << "the library was called while aborted";

    EXPECT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    EXPECT_FALSE(channel().abortRequested());
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    EXPECT_TRUE(channel().send(request, 2));
}

TEST_P(Connection, TheSelectedDeviceIsOpenedWithItsDeviceNameOrNull) {
    const fs::path desc = fake->dir() / "desc";  // device.json: "J2534" without DEVICE_NAME
    writeFile(desc / "v05.json", descriptor("Bench", GetParam().lib, GetParam().ulongBits, "Port 2"));
    writeFile(desc / "blank.json", descriptor("Blank", GetParam().lib, GetParam().ulongBits, ""));
    writeFile(desc / "broken.json", descriptor("Broken", "/nonexistent/libbroken.so", 0, "Port 9"));
    const std::pair<const char*, const char*> cases[] = {
        {"Bench", "PassThruOpen name=Port 2"},
        {"v05", "PassThruOpen name=Port 2"},
        {"Blank", "PassThruOpen name="},
        {"device", "PassThruOpen name=null"},
        {"", "PassThruOpen name=null"},
    };
    for (const auto& [device, open] : cases) {
        SCOPED_TRACE(std::string("device \"") + device + "\"");
        channel().selectDevice(device);
        EXPECT_EQ(channel().selectedDevice(), device);
        fake->clearLog();
        ASSERT_EQ(connect(), DEVICE_SUCCESS);
        const auto calls = fake->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1], open);
        ASSERT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    }

    // The selection decides the library too: neither falls back on the J2534 device.
    const std::pair<const char*, const char*> refused[] = {
        {"Broken", "/nonexistent/libbroken.so"},
        {"Missing", "no PassThru device named Missing is registered"},
    };
    for (const auto& [device, why] : refused) {
        SCOPED_TRACE(device);
        channel().selectDevice(device);
        fake->clearLog();
        EXPECT_EQ(connect(), DEVICE_FAILED);
        EXPECT_NE(channel().lastError().find(why), std::string::npos) << channel().lastError();
        EXPECT_FALSE(fake->logExists());
    }
    channel().selectDevice("");
}

// The generated test names end in the layout's name rather than in an index.
INSTANTIATE_TEST_SUITE_P(Layouts, Connection, ::testing::ValuesIn(kLayouts),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ConnectionRate, TheBusBitRateIsTheChannelRate) {
    FakeDevice fake(FAKE_PT64, 64);
    for (const std::uint32_t rate : {125000u, 250000u, 500000u, 1000000u, 83333u}) {
        SCOPED_TRACE(rate);
        fake.clearLog();
        ASSERT_EQ(channel().connect(classicBus(0x7E0, 0x7E8, 0x7DF, rate)), DEVICE_SUCCESS);
        const auto calls = fake.calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[2], "PassThruConnect dev=4294967313 proto=6 flags=0x0 rate=" + std::to_string(rate));
        ASSERT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    }
}

// The bus decides the connect flags and every record's TxFlags: 29-bit
// identifiers (CAN_29BIT_ID 0x100) and padding (ISO15765_FRAME_PAD 0x40).
TEST(ConnectionBus, IdentifierWidthAndPaddingReachTheConnectTheFiltersAndTheSends) {
    FakeDevice fake(FAKE_PT64, 64);
    brisa::BusConfig wide = classicBus(0x18DA10F1, 0x18DAF110, 0x18DB33F1);
    wide.idWidth = brisa::IdWidth::Extended29;
    brisa::BusConfig unpadded = classicBus(0x7E0, 0x7E8, 0x7DF);
    unpadded.padding.reset();
    struct Case {
        const char* name;
        brisa::BusConfig bus;
        const char* connectFlags;
        unsigned long txFlags;
        const char *physical, *response, *secondPattern, *functional;
    };
    const Case cases[] = {
        {"29-bit", wide, "0x100", 0x140, "18DA10F1", "18DAF110", "18DAF111", "18DB33F1"},
        {"unpadded", unpadded, "0x0", 0x0, "000007E0", "000007E8", "000007E9", "000007DF"},
    };
    const std::uint8_t testerPresent[] = {0x3E, 0x80};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearLog();
        ASSERT_EQ(channel().connect(c.bus), DEVICE_SUCCESS);
        const std::string f = " fc=";
        EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                                    "load",
                                    "PassThruOpen name=null",
                                    std::string("PassThruConnect dev=4294967313 proto=6 flags=") + c.connectFlags +
                                        " rate=500000",
                                    "PassThruIoctl ch=34 CLEAR_MSG_FILTERS",
                                    "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF", c.txFlags) +
                                        " pattern=" + msg(c.response, c.txFlags) + f + msg(c.physical, c.txFlags),
                                    "PassThruIoctl ch=34 GET_CONFIG in=[0x1=1]",
                                    "PassThruStartMsgFilter ch=34 type=3 mask=" + msg("FFFFFFFF", c.txFlags) +
                                        " pattern=" + msg(c.secondPattern, c.txFlags) + f +
                                        msg(c.functional, c.txFlags),
                                }));
        fake.clearLog();
        EXPECT_TRUE(channel().send(testerPresent, 2));
        EXPECT_TRUE(channel().sendFunctional(testerPresent, 2));
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[2], "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg(std::string(c.physical) + "3E80", c.txFlags));
        EXPECT_EQ(calls[3], "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg(std::string(c.functional) + "3E80", c.txFlags));
        ASSERT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    }
}

TEST(ConnectionBus, ABusTheChannelCannotCarryIsRefusedBeforeTheLibraryLoads) {
    FakeDevice fake(FAKE_PT64, 64);
    brisa::BusConfig fd = classicBus(0x7E0, 0x7E8, 0x7DF);
    fd.format = brisa::FrameFormat::FdBitRateSwitch;
    fd.dataBitRate = 2000000;
    brisa::BusConfig extended = classicBus(0x7E0, 0x7E8, 0x7DF);
    extended.addressing = brisa::CanAddressing::Extended;
    brisa::BusConfig padded = classicBus(0x7E0, 0x7E8, 0x7DF);
    padded.padding = 0xCC;
    const std::pair<brisa::BusConfig, const char*> cases[] = {
        {fd, "the PassThru channel carries classic CAN only, not CAN FD"},
        {extended, "the PassThru channel supports normal addressing only"},
        {padded, "the PassThru channel pads frames with 0x00 only"},
    };
    for (const auto& [bus, why] : cases) {
        SCOPED_TRACE(why);
        EXPECT_EQ(channel().connect(bus), DEVICE_FAILED);
        EXPECT_EQ(channel().lastError(), why);
        EXPECT_FALSE(fake.logExists()) << "nothing was loaded or called";
    }
}

TEST(ConnectionIdle, NothingConnectedMeansNoLibraryCallsAndCloseStillClearsTheAbortFlag) {
    FakeDevice fake(FAKE_PT64, 64);
    const std::uint8_t request[] = {0x3E, 0x00};
    std::uint8_t out[8];
    std::uint16_t length = 99;
    EXPECT_FALSE(channel().send(request, 2));
    EXPECT_FALSE(channel().sendFunctional(request, 2));
    EXPECT_FALSE(channel().read(out, sizeof out, length, 10));
    EXPECT_EQ(length, 0);

    channel().abort();
    EXPECT_TRUE(channel().abortRequested());
    EXPECT_EQ(channel().disconnect(), DEVICE_FAILED);
    EXPECT_FALSE(channel().abortRequested());
    EXPECT_FALSE(fake.logExists());
}

}  // namespace
