// libbrisa-vpassthru.so against a spawned brisa-ecu-sim over the TCP bus.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include "SimHarness.h"

using namespace simtest;
using namespace j2534;
using Ms = std::chrono::milliseconds;

namespace {

// A port on which nothing listens.
int deadPort() {
    // Binding to port 0 makes the kernel choose a free port, which getsockname() reads back. After
    // the close nothing listens there, so a connection is refused, unless another process takes
    // the port in between.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(VirtualPassThru, OpenFailsWhenNothingListens) {
    auto& api = PassThruApi::get();
    ::setenv("BRISA_VBUS", ("127.0.0.1:" + std::to_string(deadPort())).c_str(), 1);
    unsigned long dev = 0;
    EXPECT_EQ(api.Open(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
    // The return code is the same for a refused connection and for an unusable address; the error
    // text tells the reason.
    EXPECT_NE(api.lastError().find("cannot connect"), std::string::npos) << api.lastError();
    ::setenv("BRISA_VBUS", "nonsense", 1);
    EXPECT_EQ(api.Open(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
    ::unsetenv("BRISA_VBUS");
}

TEST(VirtualPassThru, MisuseGivesTheStandardCodes) {
    SimProcess sim;
    Tester t(sim);
    auto& api = t.api();
    const unsigned long ch = t.channel(), dev = t.device();
    unsigned long n = 1, id = 0, out = 0;
    PASSTHRU_MSG m = isoMessage(0x7E0, {0x3E, 0x00});
    // The same mask, pattern and flow-control ids as the filter already set on the channel, which
    // is what makes the duplicate case fail.
    PASSTHRU_MSG mask = isoMessage(0xFFFFFFFF, {}), pat = isoMessage(0x7E8, {}), fc = isoMessage(0x7E0, {});
    char v1[80], v2[80], v3[80];

    struct Case {
        const char* what;
        long got, want;
    };
    // The calls run while the table is being built, from top to bottom and before the first
    // comparison. They share n, id and out, so a new row must leave the device and channel open.
    // The empty read sets n back to 1 because earlier calls may have changed it.
    const Case cases[] = {
        {"second open", api.Open(nullptr, &id), ERR_DEVICE_IN_USE},
        {"open without out-parameter", api.Open(nullptr, nullptr), ERR_NULL_PARAMETER},
        {"connect on a bad device", api.Connect(dev + 99, ISO15765, 0, 500000, &id), ERR_INVALID_DEVICE_ID},
        {"connect an unsupported protocol", api.Connect(dev, J1850PWM, 0, 41600, &id), ERR_INVALID_PROTOCOL_ID},
        {"second ISO15765 channel", api.Connect(dev, ISO15765, 0, 500000, &id), ERR_CHANNEL_IN_USE},
        {"connect without out-parameter", api.Connect(dev, CAN, 0, 500000, nullptr), ERR_NULL_PARAMETER},
        {"write on a bad channel", api.WriteMsgs(ch + 99, &m, &n, 0), ERR_INVALID_CHANNEL_ID},
        {"write without messages", api.WriteMsgs(ch, nullptr, &n, 0), ERR_NULL_PARAMETER},
        {"read without count", api.ReadMsgs(ch, &m, nullptr, 0), ERR_NULL_PARAMETER},
        {"read on a bad channel", api.ReadMsgs(ch + 99, &m, &n, 0), ERR_INVALID_CHANNEL_ID},
        {"read of an empty queue", (n = 1, api.ReadMsgs(ch, &m, &n, 0)), ERR_BUFFER_EMPTY},
        {"pass filter on ISO15765", api.StartMsgFilter(ch, PASS_FILTER, &mask, &pat, nullptr, &id), ERR_NOT_SUPPORTED},
        {"flow-control filter without its message", api.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pat, nullptr, &id), ERR_NULL_PARAMETER},
        {"duplicate flow-control filter", api.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pat, &fc, &id), ERR_NOT_UNIQUE},
        {"stop an unknown filter", api.StopMsgFilter(ch, 999), ERR_INVALID_FILTER_ID},
        {"unknown ioctl", api.Ioctl(ch, 0x7777, nullptr, nullptr), ERR_INVALID_IOCTL_ID},
        {"GET_CONFIG without list", api.Ioctl(ch, GET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER},
        {"READ_VBATT", api.Ioctl(dev, READ_VBATT, nullptr, &out), STATUS_NOERROR},
        {"ReadVersion", api.ReadVersion(dev, v1, v2, v3), STATUS_NOERROR},
        {"ReadVersion of a bad device", api.ReadVersion(dev + 99, v1, v2, v3), ERR_INVALID_DEVICE_ID},
        {"disconnect a bad channel", api.Disconnect(ch + 99), ERR_INVALID_CHANNEL_ID},
        {"close a bad device", api.Close(dev + 99), ERR_INVALID_DEVICE_ID},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // READ_VBATT reports millivolts, so this is 12 V.
    EXPECT_EQ(out, 12000u);
    EXPECT_STREQ(v3, "04.04");

    // One byte more than an ISO-TP message can hold; the four id bytes in front do not count
    // towards that limit.
    PASSTHRU_MSG tooBig = isoMessage(0x7E0, Bytes(4096, 0x11));
    n = 1;
    EXPECT_EQ(api.WriteMsgs(ch, &tooBig, &n, 0), ERR_INVALID_MSG);
    // On return n holds the number of messages accepted, so a refused write must bring it down to
    // 0.
    EXPECT_EQ(n, 0u);
    PASSTHRU_MSG wrongProtocol = m;
    // The protocol of a message must match that of its channel, even if the rest of the message is
    // valid.
    wrongProtocol.ProtocolID = CAN;
    n = 1;
    EXPECT_EQ(api.WriteMsgs(ch, &wrongProtocol, &n, 0), ERR_MSG_PROTOCOL_ID);
    EXPECT_FALSE(api.lastError().empty());
}

TEST(VirtualPassThru, SingleFrameRequestAndAnswer) {
    SimProcess sim;
    Tester t(sim);
    ASSERT_EQ(t.send({0x10, 0x03}), STATUS_NOERROR);
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    ASSERT_EQ(t.api().ReadMsgs(t.channel(), &m, &n, 500), STATUS_NOERROR);
    EXPECT_EQ(m.ProtocolID, ISO15765);
    EXPECT_EQ(m.RxStatus, 0u);
    // The data starts with the four id bytes, most significant first, followed by the payload
    // without any ISO-TP length byte.
    EXPECT_EQ(Bytes(m.Data, m.Data + m.DataSize), hexBytes("00 00 07 E8 50 03 00 32 01 F4"));
}

TEST(VirtualPassThru, LongestRequestAndMultiFrameAnswerWithFirstFrameIndication) {
    SimProcess sim;
    Tester t(sim);
    // 2046 unknown identifiers and F18C last: 4095 bytes, answered only if all of it arrived.
    Bytes req{0x22};
    for (int i = 0; i < 2046; ++i) req.insert(req.end(), {0x01, 0x00});
    req.insert(req.end(), {0xF1, 0x8C});
    ASSERT_EQ(req.size(), 4095u);
    ASSERT_EQ(t.send(req, 0x7E0, 2000), STATUS_NOERROR) << t.api().lastError();

    PASSTHRU_MSG m[2]{};
    // Two messages are expected for one answer: the first-frame indication, then the complete
    // message.
    unsigned long n = 2;
    ASSERT_EQ(t.api().ReadMsgs(t.channel(), m, &n, 1000), STATUS_NOERROR) << t.api().lastError();
    ASSERT_EQ(n, 2u);
    // The indication carries just the id of the sender and no payload.
    EXPECT_EQ(m[0].DataSize, 4u);
    EXPECT_EQ(m[0].RxStatus, ISO15765_FIRST_FRAME);
    EXPECT_EQ(Bytes(m[0].Data, m[0].Data + 4), hexBytes("00 00 07 E8"));
    // Three header bytes and twelve characters are 15, too long for a single frame, which is why a
    // first frame appears at all.
    Bytes want = hexBytes("00 00 07 E8 62 F1 8C");
    for (char c : std::string("SN0000012345")) want.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(Bytes(m[1].Data, m[1].Data + m[1].DataSize), want);
    EXPECT_EQ(m[1].RxStatus, 0u);
}

TEST(VirtualPassThru, TransmitNeedsAFlowControlFilter) {
    SimProcess sim;
    Tester t(sim, /*filters=*/false);
    // Even a request that fits in a single frame, and so needs no flow control on the bus, is
    // refused without a matching filter.
    EXPECT_EQ(t.send({0x10, 0x03}), ERR_NO_FLOW_CONTROL);
    // Pattern 7E8 selects the answers, and 7E0 is the id for flow control. That id also decides
    // which requests may be sent.
    ASSERT_EQ(t.addFilter(0x7E8, 0x7E0), STATUS_NOERROR);
    EXPECT_EQ(t.send({0x10, 0x03}, 0x7DF), ERR_NO_FLOW_CONTROL) << "filter is for 7E0 only";
    EXPECT_EQ(t.send({0x10, 0x03}), STATUS_NOERROR);
    EXPECT_EQ(t.read(500), hexBytes("50 03 00 32 01 F4"));
    ASSERT_EQ(t.api().Ioctl(t.channel(), CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
    // Clearing the filters takes effect on the open channel at once and brings back the first
    // error.
    EXPECT_EQ(t.send({0x10, 0x03}), ERR_NO_FLOW_CONTROL);
}

TEST(VirtualPassThru, ReadTimeoutIsHonoured) {
    SimProcess sim;
    Tester t(sim);
    for (unsigned long timeout : {20ul, 150ul}) {
        PASSTHRU_MSG m{};
        unsigned long n = 1;
        const auto start = std::chrono::steady_clock::now();
        // Nothing was requested, so the queue stays empty. With a non-zero timeout the result is
        // ERR_TIMEOUT, while a timeout of 0 gives ERR_BUFFER_EMPTY.
        EXPECT_EQ(t.api().ReadMsgs(t.channel(), &m, &n, timeout), ERR_TIMEOUT);
        const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(n, 0u);
        // The call must not return early; the 25 ms on the other side allow for the scheduling of
        // the threads.
        EXPECT_GE(took.count(), static_cast<long>(timeout));
        EXPECT_LE(took.count(), static_cast<long>(timeout) + 25) << "timeout " << timeout;
    }
}

TEST(VirtualPassThru, ClearRxBufferDropsAStaleAnswer) {
    SimProcess sim;
    Tester t(sim);
    auto& api = t.api();
    PASSTHRU_MSG m = isoMessage(0x7E0, {0x10, 0x03});
    unsigned long n = 1;
    ASSERT_EQ(api.WriteMsgs(t.channel(), &m, &n, 0), STATUS_NOERROR);
    std::this_thread::sleep_for(Ms(100));  // the answer is in the queue now
    ASSERT_EQ(api.Ioctl(t.channel(), CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    // n is both the number wanted and the number delivered, so it is set again before each call.
    n = 1;
    EXPECT_EQ(api.ReadMsgs(t.channel(), &m, &n, 0), ERR_BUFFER_EMPTY);
    m = isoMessage(0x7E0, {0x3E, 0x00});
    n = 1;
    ASSERT_EQ(api.WriteMsgs(t.channel(), &m, &n, 0), STATUS_NOERROR);
    // Had the old answer survived, 50 03 would be read here in place of 7E 00.
    EXPECT_EQ(t.read(500), hexBytes("7E 00"));
}

TEST(VirtualPassThru, ConfigurationAndLoopback) {
    SimProcess sim;
    Tester t(sim);
    auto& api = t.api();
    // Block size 2 and separation time 1 ms are what the library will ask of the ECU in its flow
    // control frames.
    SCONFIG set[] = {{ISO15765_BS, 2}, {ISO15765_STMIN, 1}, {LOOPBACK, 1}};
    SCONFIG_LIST setList{3, set};
    ASSERT_EQ(api.Ioctl(t.channel(), SET_CONFIG, &setList, nullptr), STATUS_NOERROR);
    // The values start at 0 and are filled in by the call. DATA_RATE is not among the values set
    // above, so it must show the rate of the connection.
    SCONFIG get[] = {{DATA_RATE, 0}, {ISO15765_BS, 0}, {ISO15765_STMIN, 0}, {LOOPBACK, 0}};
    SCONFIG_LIST getList{4, get};
    ASSERT_EQ(api.Ioctl(t.channel(), GET_CONFIG, &getList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(get[0].Value, 500000u);
    EXPECT_EQ(get[1].Value, 2u);
    EXPECT_EQ(get[2].Value, 1u);
    EXPECT_EQ(get[3].Value, 1u);
    // A timing parameter of the K-line protocols, which an ISO15765 channel has no use for.
    SCONFIG bad[] = {{P1_MAX, 5}};
    SCONFIG_LIST badList{1, bad};
    EXPECT_EQ(api.Ioctl(t.channel(), SET_CONFIG, &badList, nullptr), ERR_NOT_SUPPORTED);

    // With BS 2 and STmin 1 ms the 15-byte answer still arrives whole; loopback echoes the request first.
    ASSERT_EQ(t.send({0x22, 0xF1, 0x8C}), STATUS_NOERROR);
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    ASSERT_EQ(api.ReadMsgs(t.channel(), &m, &n, 500), STATUS_NOERROR);
    // The mask tests this one bit, so other status flags on the echo do not matter.
    EXPECT_EQ(m.RxStatus & TX_MSG_TYPE, TX_MSG_TYPE);
    EXPECT_EQ(Bytes(m.Data, m.Data + m.DataSize), hexBytes("00 00 07 E0 22 F1 8C"));
    auto answer = t.read(500);
    ASSERT_TRUE(answer);
    // 62 F1 8C and twelve characters; as 6 + 7 + 2 bytes they take two consecutive frames, which
    // is just one block.
    EXPECT_EQ(answer->size(), 15u);
}

TEST(VirtualPassThru, CallsFromSeveralThreadsAtOnce) {
    SimProcess sim;
    Tester t(sim);
    std::atomic<int> answered{0};
    // Declared after the simulator and the tester, so it is destroyed first. If an assertion
    // leaves the test early, the thread is joined while both still exist.
    std::jthread keepAlive([&] {
        for (int i = 0; i < 50; ++i) {
            // With 0x80 the ECU sends no answer, so nothing from this thread can end up among the
            // answers the main loop reads.
            PASSTHRU_MSG m = isoMessage(0x7DF, {0x3E, 0x80});
            unsigned long n = 1;
            t.api().WriteMsgs(t.channel(), &m, &n, 0);
            std::this_thread::sleep_for(Ms(2));
        }
    });
    for (int i = 0; i < 20; ++i) {
        PASSTHRU_MSG m = isoMessage(0x7E0, {0x22, 0xF1, 0x87});
        unsigned long n = 1;
        ASSERT_EQ(t.api().WriteMsgs(t.channel(), &m, &n, 0), STATUS_NOERROR);
        auto a = t.read(500);
        // 62, the two identifier bytes and ten bytes of data. A lost or mixed-up answer lowers the
        // count and shows in the final check.
        if (a && a->size() == 13 && (*a)[0] == 0x62) ++answered;
    }
    keepAlive.join();
    EXPECT_EQ(answered.load(), 20);
}

TEST(VirtualPassThru, BusLossIsReported) {
    auto sim = std::make_unique<SimProcess>();
    Tester t(*sim);
    // The simulator ends while the tester still holds its device and channel open.
    sim->stop();
    // Gives the library time to notice that the connection has been closed.
    std::this_thread::sleep_for(Ms(50));
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    // The lost bus has to be reported as such and not as a timeout, which a tester would take for
    // a slow ECU.
    EXPECT_EQ(t.api().ReadMsgs(t.channel(), &m, &n, 200), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(t.send({0x3E, 0x00}), ERR_DEVICE_NOT_CONNECTED);
}

TEST(VirtualPassThru, TwentyNineBitIdentifiers) {
    const auto dir = freshDir("ext");
    {
        // The scope ends before the simulator is started, so the configuration is complete on disk
        // by then.
        std::ofstream cfg(dir / "ecu.json");
        cfg << R"({"can": {"physical_id": "18DA10F1", "functional_id": "18DB33F1", "response_id": "18DAF110"}})";
    }
    SimProcess sim({"--config", (dir / "ecu.json").string()});
    auto& api = PassThruApi::get();
    ::setenv("BRISA_VBUS", sim.address().c_str(), 1);
    unsigned long dev = 0, ch = 0, filter = 0;
    ASSERT_EQ(api.Open(nullptr, &dev), STATUS_NOERROR);
    // CAN_29BIT_ID is given twice, here for the channel and again in the flags of the message sent
    // below.
    ASSERT_EQ(api.Connect(dev, ISO15765, CAN_29BIT_ID, 500000, &ch), STATUS_NOERROR);
    // The mask covers all 29 id bits. The pattern is the ECU's response id, and flow control goes
    // out on the physical request id.
    PASSTHRU_MSG mask = isoMessage(0x1FFFFFFF, {}), pat = isoMessage(0x18DAF110, {}), fc = isoMessage(0x18DA10F1, {});
    ASSERT_EQ(api.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pat, &fc, &filter), STATUS_NOERROR);
    PASSTHRU_MSG m = isoMessage(0x18DA10F1, {0x22, 0xF1, 0x8C}, ISO15765_FRAME_PAD | CAN_29BIT_ID);
    unsigned long n = 1;
    ASSERT_EQ(api.WriteMsgs(ch, &m, &n, 0), STATUS_NOERROR);
    PASSTHRU_MSG in[2]{};
    n = 2;
    ASSERT_EQ(api.ReadMsgs(ch, in, &n, 500), STATUS_NOERROR) << api.lastError();
    // The indication and the message both carry the 29-bit flag, so the status is compared as a
    // whole.
    EXPECT_EQ(in[0].RxStatus, ISO15765_FIRST_FRAME | CAN_29BIT_ID);
    EXPECT_EQ(in[1].RxStatus, CAN_29BIT_ID);
    EXPECT_EQ(Bytes(in[1].Data, in[1].Data + 7), hexBytes("18 DA F1 10 62 F1 8C"));
    // Four id bytes in front of the 15-byte answer.
    EXPECT_EQ(in[1].DataSize, 4u + 15u);
    api.Disconnect(ch);
    api.Close(dev);
    fs::remove_all(dir);
}
