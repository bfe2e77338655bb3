// Connection, exchange and abort against the fake PassThru library, once per
// library layout: the transcripts must be the same whatever the field width.
#include <gtest/gtest.h>

#include <memory>

#include "FakeDevice.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace {

struct Layout {
    const char* name;
    const char* lib;
    int ulongBits;           // 0: descriptor without "ULONG_BITS"
    const char* deviceId;    // as the fake hands it out
};

const Layout kLayouts[] = {
    {"UlongBits64", FAKE_PT64, 0, "4294967313"},
    {"UlongBits32", FAKE_PT32, 32, "17"},
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class Connection : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override { fake = std::make_unique<FakeDevice>(GetParam().lib, GetParam().ulongBits); }
    void TearDown() override {
        selectDevice("");
        DisConnect_Device();
        fake.reset();
    }
    static DeviceStatus connect() { return Connect_Device("500Kbps", 0x7E0, 0x7E8, 0x7DF); }
    std::string dev() const { return GetParam().deviceId; }

    std::unique_ptr<FakeDevice> fake;
};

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
    EXPECT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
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
            EXPECT_EQ(PassThru_LastError(), c.lastError);
        }

        fake->clearScript();
        if (c.result == DEVICE_FAILED) {
            fake->clearLog();
            ASSERT_EQ(connect(), DEVICE_SUCCESS);
            const auto names = fake->callNames();
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.front(), kLoad);
        }
        ASSERT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    }
}

TEST_P(Connection, AFailedCloseKeepsTheLibraryForAnotherTry) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    for (const char* step : {"PassThruDisconnect", "PassThruClose"}) {
        SCOPED_TRACE(step);
        fake->clearLog();
        fake->fail(step);
        EXPECT_EQ(DisConnect_Device(), DEVICE_FAILED);
        const auto names = fake->callNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), kUnload), 0);
        EXPECT_EQ(names.back(), step);
    }
    fake->clearScript();
    fake->clearLog();
    EXPECT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    EXPECT_EQ(fake->callNames(), (std::vector<std::string>{kDisconnect, kClose, kUnload}));
}

TEST_P(Connection, SendsCarryTheIdentifierAndOnlyThePhysicalOneClearsTheQueues) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    const std::uint8_t testerPresent[] = {0x3E, 0x80};

    fake->clearLog();
    EXPECT_TRUE(Send_Data_I15765(testerPresent, 2));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{
                                 "PassThruIoctl ch=34 CLEAR_RX_BUFFER",
                                 "PassThruIoctl ch=34 CLEAR_TX_BUFFER",
                                 "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007E03E80"),
                             }));

    fake->clearLog();
    EXPECT_TRUE(Send_Data_I15765_Functional_CAN_ID(testerPresent, 2));
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg("000007DF3E80")}));

    // The largest request fills the record; one byte more is refused unsent.
    std::vector<std::uint8_t> big(kMaxRequestLength + 1, 0xA5);
    fake->clearLog();
    EXPECT_TRUE(Send_Data_I15765(big.data(), static_cast<std::uint16_t>(kMaxRequestLength)));
    std::string bigHex = "000007E0";
    for (std::size_t i = 0; i < kMaxRequestLength; ++i) bigHex += "A5";
    EXPECT_EQ(fake->calls().back(), "PassThruWriteMsgs ch=34 num=1 timeout=0 " + msg(bigHex));
    fake->clearLog();
    EXPECT_FALSE(Send_Data_I15765(big.data(), static_cast<std::uint16_t>(kMaxRequestLength + 1)));
    EXPECT_FALSE(Send_Data_I15765_Functional_CAN_ID(big.data(), static_cast<std::uint16_t>(kMaxRequestLength + 1)));
    EXPECT_FALSE(fake->logExists());

    // A write the library refuses is a failed send.
    fake->fail("PassThruWriteMsgs");
    EXPECT_FALSE(Send_Data_I15765(testerPresent, 2));
    EXPECT_FALSE(Send_Data_I15765_Functional_CAN_ID(testerPresent, 2));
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
        EXPECT_EQ(Read_Data_I15765(out.data(), out.size(), length, 20), c.ok);
        EXPECT_EQ(length, c.payload.size());
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + length), c.payload);
        EXPECT_EQ(fake->calls(), std::vector<std::string>(c.reads, readCall));
        ASSERT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    }

    fake->rx("000007E8621234");
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    std::uint8_t small[2];
    std::uint16_t length = 0;
    EXPECT_THROW(Read_Data_I15765(small, sizeof small, length, 20), ReceiveBufferTooSmall);
}

TEST_P(Connection, AFailedSendOrReadKeepsTheLibrarysReasonUntilTheNextRequest) {
    brisa::vehicle::PassThruChannel& channel = brisa::vehicle::defaultChannel();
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
        EXPECT_EQ(Send_Data_I15765(request, 2), c.sent);
        EXPECT_FALSE(Read_Data_I15765(out, sizeof out, length, 5));
        EXPECT_EQ(channel.exchangeFailure(), c.reason);
    }
    // The next request starts afresh; the keep-alive's own failure is not the job's reason.
    fake->fail("PassThruReadMsgs");
    EXPECT_FALSE(Read_Data_I15765(out, sizeof out, length, 5));
    fake->fail("PassThruWriteMsgs");
    EXPECT_FALSE(Send_Data_I15765_Functional_CAN_ID(request, 2));
    EXPECT_EQ(channel.exchangeFailure(), "PassThruReadMsgs failed with status 7: scripted failure");
    fake->clearScript();
    EXPECT_TRUE(Send_Data_I15765(request, 2));
    EXPECT_EQ(channel.exchangeFailure(), "");
    // Closed: the read says why, without calling a library.
    ASSERT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    EXPECT_FALSE(Read_Data_I15765(out, sizeof out, length, 5));
    EXPECT_EQ(channel.exchangeFailure(), "the PassThru device is not connected");
}

TEST_P(Connection, AbortFailsEveryCallUntilTheInterfaceIsClosed) {
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    fake->rx("000007E87E00");
    fake->clearLog();
    Abort_Fun();
    EXPECT_TRUE(Abort_Requested());

    const std::uint8_t request[] = {0x3E, 0x00};
    std::uint8_t out[16];
    std::uint16_t length = 99;
    EXPECT_FALSE(Send_Data_I15765(request, 2));
    EXPECT_FALSE(Send_Data_I15765_Functional_CAN_ID(request, 2));
    EXPECT_FALSE(Read_Data_I15765(out, sizeof out, length, 1000));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(fake->logExists()) << "the library was called while aborted";

    EXPECT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    EXPECT_FALSE(Abort_Requested());
    ASSERT_EQ(connect(), DEVICE_SUCCESS);
    EXPECT_TRUE(Send_Data_I15765(request, 2));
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
        selectDevice(device);
        EXPECT_EQ(selectedDevice(), device);
        fake->clearLog();
        ASSERT_EQ(connect(), DEVICE_SUCCESS);
        const auto calls = fake->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1], open);
        ASSERT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    }

    // The selection decides the library too: neither falls back on the J2534 device.
    const std::pair<const char*, const char*> refused[] = {
        {"Broken", "/nonexistent/libbroken.so"},
        {"Missing", "no PassThru device named Missing is registered"},
    };
    for (const auto& [device, why] : refused) {
        SCOPED_TRACE(device);
        selectDevice(device);
        fake->clearLog();
        EXPECT_EQ(connect(), DEVICE_FAILED);
        EXPECT_NE(PassThru_LastError().find(why), std::string::npos) << PassThru_LastError();
        EXPECT_FALSE(fake->logExists());
    }
    selectDevice("");
}

INSTANTIATE_TEST_SUITE_P(Layouts, Connection, ::testing::ValuesIn(kLayouts),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ConnectionRate, BitRateTextsMapToTheChannelRate) {
    FakeDevice fake(FAKE_PT64, 64);
    const std::pair<const char*, const char*> cases[] = {
        {"125Kbps", "125000"}, {"250Kbps", "250000"},  {"500Kbps", "500000"}, {"1000Kbps", "1000000"},
        {"125kbps", "500000"}, {"", "500000"},         {"250 Kbps", "500000"},
    };
    for (const auto& [text, rate] : cases) {
        SCOPED_TRACE(text);
        fake.clearLog();
        ASSERT_EQ(Connect_Device(text, 0x7E0, 0x7E8, 0x7DF), DEVICE_SUCCESS);
        const auto calls = fake.calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[2], std::string("PassThruConnect dev=4294967313 proto=6 flags=0x0 rate=") + rate);
        ASSERT_EQ(DisConnect_Device(), DEVICE_SUCCESS);
    }
}

TEST(ConnectionIdle, NothingConnectedMeansNoLibraryCallsAndCloseStillClearsTheAbortFlag) {
    FakeDevice fake(FAKE_PT64, 64);
    const std::uint8_t request[] = {0x3E, 0x00};
    std::uint8_t out[8];
    std::uint16_t length = 99;
    EXPECT_FALSE(Send_Data_I15765(request, 2));
    EXPECT_FALSE(Send_Data_I15765_Functional_CAN_ID(request, 2));
    EXPECT_FALSE(Read_Data_I15765(out, sizeof out, length, 10));
    EXPECT_EQ(length, 0);

    Abort_Fun();
    EXPECT_TRUE(Abort_Requested());
    EXPECT_EQ(DisConnect_Device(), DEVICE_FAILED);
    EXPECT_FALSE(Abort_Requested());
    EXPECT_FALSE(fake.logExists());
}

}  // namespace
