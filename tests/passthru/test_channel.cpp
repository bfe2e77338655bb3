// The J2534 channel model without a bus: which frames a channel's filters let
// in, which flow-control filter takes and sends an identifier, and what the
// configuration and clearing ioctls leave behind.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "passthru/Channel.h"

using namespace j2534;
using brisa::isotp::CanFrame;
using brisa::isotp::kExtendedIdFlag;
using brisa::passthru::Channel;
using brisa::passthru::Filter;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t X = kExtendedIdFlag;

PASSTHRU_MSG message(unsigned long protocol, const Bytes& data, unsigned long txFlags = 0) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    std::copy(data.begin(), data.end(), m.Data);
    m.DataSize = data.size();
    return m;
}

Bytes idBytes(std::uint32_t id) {
    return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id)};
}

Channel channel(unsigned long protocol, unsigned long flags) {
    Channel ch;
    ch.id = 1;
    ch.protocol = protocol;
    ch.flags = flags;
    ch.baud = 500000;
    return ch;
}

struct FilterSpec {
    unsigned long type;
    Bytes mask, pattern;
};

// A pass or block filter of a CAN channel; the test fails when the channel refuses it.
void addFilter(Channel& ch, const FilterSpec& f) {
    const PASSTHRU_MSG mask = message(ch.protocol, f.mask), pattern = message(ch.protocol, f.pattern);
    unsigned long id = 0;
    ASSERT_EQ(ch.startFilter(f.type, &mask, &pattern, nullptr, id), STATUS_NOERROR) << brisa::passthru::lastError();
}

// A flow-control filter for the answers on rx, sending on tx; returns its id.
unsigned long addFlowControl(Channel& ch, std::uint32_t rx, std::uint32_t tx, unsigned long txFlags = 0) {
    const PASSTHRU_MSG mask = message(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
    const PASSTHRU_MSG pattern = message(ISO15765, idBytes(rx));
    const PASSTHRU_MSG fc = message(ISO15765, idBytes(tx), txFlags);
    unsigned long id = 0;
    EXPECT_EQ(ch.startFilter(FLOW_CONTROL_FILTER, &mask, &pattern, &fc, id), STATUS_NOERROR)
        << brisa::passthru::lastError();
    return id;
}

}  // namespace

TEST(ChannelModel, RawFramesNeedAPassFilterNoBlockFilterAndTheChannelsIdentifierWidth) {
    const Bytes all = {0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes any = {0, 0, 0, 0};
    struct Case {
        const char* what;
        unsigned long flags;
        std::vector<FilterSpec> filters;
        CanFrame frame;
        std::optional<unsigned long> rxStatus;  // nothing: the frame does not reach the channel
    };
    const Case cases[] = {
        {"11-bit pass", 0, {{PASS_FILTER, all, idBytes(0x123)}}, {0x123, 2, {0x02, 0x10}}, 0},
        {"another identifier", 0, {{PASS_FILTER, all, idBytes(0x123)}}, {0x124, 2, {0x02, 0x10}}, std::nullopt},
        {"no filter lets nothing in", 0, {}, {0x123, 2, {0x02, 0x10}}, std::nullopt},
        {"29-bit frame on an 11-bit channel", 0, {{PASS_FILTER, any, any}}, {0x123 | X, 1, {0x01}}, std::nullopt},
        {"11-bit frame on a 29-bit channel", CAN_29BIT_ID, {{PASS_FILTER, any, any}}, {0x123, 1, {0x01}}, std::nullopt},
        {"29-bit frame on a 29-bit channel", CAN_29BIT_ID, {{PASS_FILTER, all, idBytes(0x18DAF110)}},
         {0x18DAF110 | X, 1, {0x01}}, CAN_29BIT_ID},
        {"CAN_ID_BOTH, 11-bit frame", CAN_ID_BOTH, {{PASS_FILTER, all, idBytes(0x123)}}, {0x123, 1, {0x01}}, 0},
        {"CAN_ID_BOTH, 29-bit frame", CAN_ID_BOTH, {{PASS_FILTER, all, idBytes(0x123)}}, {0x123 | X, 1, {0x01}},
         CAN_29BIT_ID},
        {"block wins over pass", 0, {{PASS_FILTER, any, any}, {BLOCK_FILTER, all, idBytes(0x123)}},
         {0x123, 1, {0x01}}, std::nullopt},
        {"block of another identifier", 0, {{PASS_FILTER, any, any}, {BLOCK_FILTER, all, idBytes(0x123)}},
         {0x7E8, 1, {0x01}}, 0},
        {"a block filter alone lets nothing in", 0, {{BLOCK_FILTER, all, idBytes(0x123)}}, {0x7E8, 1, {0x01}},
         std::nullopt},
        {"data byte in the mask, equal", 0, {{PASS_FILTER, {0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, {0, 0, 0x01, 0x23, 0x20}}},
         {0x123, 2, {0x21, 0x00}}, 0},
        {"data byte in the mask, different", 0, {{PASS_FILTER, {0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, {0, 0, 0x01, 0x23, 0x20}}},
         {0x123, 2, {0x31, 0x00}}, std::nullopt},
        {"frame shorter than the mask", 0, {{PASS_FILTER, {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {0, 0, 0x01, 0x23, 0x00}}},
         {0x123, 0, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Channel ch = channel(CAN, c.flags);
        for (const auto& f : c.filters) addFilter(ch, f);
        const auto got = ch.admit(c.frame, 77);
        ASSERT_EQ(got.has_value(), c.rxStatus.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->protocol, CAN) << c.what;
        EXPECT_EQ(got->rxStatus, *c.rxStatus) << c.what;
        EXPECT_EQ(got->timestamp, 77u) << c.what;
        Bytes want = idBytes(c.frame.id & 0x1FFFFFFF);
        want.insert(want.end(), c.frame.data.begin(), c.frame.data.begin() + c.frame.len);
        EXPECT_EQ(got->data, want) << c.what;
    }
}

TEST(ChannelModel, IsoTpFramesGoToTheFlowControlFilterOfTheirIdentifier) {
    struct Case {
        const char* what;
        unsigned long flags;
        std::uint32_t frameId;
        int filter;  // 0 none, else 1 (answers on 7E8 or 18DAF110) or 2 (7E9 or 18DAF111)
    };
    const Case cases[] = {
        {"first filter", 0, 0x7E8, 1},
        {"second filter", 0, 0x7E9, 2},
        {"no filter's identifier", 0, 0x7EA, 0},
        {"29-bit frame of the same identifier bytes", 0, 0x7E8 | X, 0},
        {"29-bit channel", CAN_29BIT_ID, 0x18DAF111 | X, 2},
        {"29-bit channel, 11-bit frame", CAN_29BIT_ID, 0x110, 0},
        {"CAN_ID_BOTH, 11-bit frame", CAN_ID_BOTH, 0x7E8, 1},
        {"CAN_ID_BOTH, 29-bit frame of the same identifier bytes", CAN_ID_BOTH, 0x7E8 | X, 1},
    };
    for (const auto& c : cases) {
        Channel ch = channel(ISO15765, c.flags);
        const bool ext = c.flags & CAN_29BIT_ID;
        const unsigned long first = addFlowControl(ch, ext ? 0x18DAF110 : 0x7E8, ext ? 0x18DA10F1 : 0x7E0);
        const unsigned long second = addFlowControl(ch, ext ? 0x18DAF111 : 0x7E9, ext ? 0x18DA11F1 : 0x7E1);
        const Filter* want = c.filter == 0 ? nullptr : &ch.filters.at(c.filter == 1 ? first : second);
        EXPECT_EQ(ch.receiverOf({c.frameId, 2, {0x01, 0x3E}}), want) << c.what;
    }

    // The link of a 29-bit channel's filter runs on 29-bit identifiers, and what it receives says so.
    Channel ch = channel(ISO15765, CAN_29BIT_ID);
    const Filter& flt = ch.filters.at(addFlowControl(ch, 0x18DAF110, 0x18DA10F1, ISO15765_FRAME_PAD));
    EXPECT_EQ(flt.link.config().rxId, 0x18DAF110 | X);
    EXPECT_EQ(flt.link.config().txId, 0x18DA10F1 | X);
    EXPECT_EQ(flt.link.config().padding, std::optional<std::uint8_t>{0x00});
    const auto got = flt.message(Bytes{0x7E, 0x00}, 5);
    EXPECT_EQ(got.rxStatus, CAN_29BIT_ID);
    EXPECT_EQ(got.data, (Bytes{0x18, 0xDA, 0xF1, 0x10, 0x7E, 0x00}));
    EXPECT_EQ(flt.indication(5).rxStatus, ISO15765_FIRST_FRAME | CAN_29BIT_ID);
    EXPECT_EQ(flt.indication(5).data, idBytes(0x18DAF110));
}

TEST(ChannelModel, AMessageGoesToTheFilterWhoseFlowControlIdentifierItCarries) {
    struct Case {
        const char* what;
        unsigned long channelFlags;
        std::uint32_t fcId;
        unsigned long fcFlags;  // of the filter's flow-control message
        std::uint32_t msgId;
        unsigned long msgFlags;
        long want;
        unsigned long queuedFlags;  // what it goes out with
    };
    const Case cases[] = {
        {"11-bit", 0, 0x7E0, 0, 0x7E0, ISO15765_FRAME_PAD, STATUS_NOERROR, ISO15765_FRAME_PAD},
        {"another identifier", 0, 0x7E0, 0, 0x7DF, 0, ERR_NO_FLOW_CONTROL, 0},
        {"29-bit message on an 11-bit filter", 0, 0x7E0, 0, 0x7E0, CAN_29BIT_ID, ERR_NO_FLOW_CONTROL, 0},
        {"29-bit channel, message unflagged", CAN_29BIT_ID, 0x18DA10F1, 0, 0x18DA10F1, 0, STATUS_NOERROR, CAN_29BIT_ID},
        {"CAN_ID_BOTH, 29-bit filter, message unflagged", CAN_ID_BOTH, 0x18DA10F1, CAN_29BIT_ID, 0x18DA10F1, 0,
         ERR_NO_FLOW_CONTROL, 0},
        {"CAN_ID_BOTH, 29-bit filter, message flagged", CAN_ID_BOTH, 0x18DA10F1, CAN_29BIT_ID, 0x18DA10F1,
         CAN_29BIT_ID, STATUS_NOERROR, CAN_29BIT_ID},
        {"CAN_ID_BOTH, 11-bit", CAN_ID_BOTH, 0x7E0, 0, 0x7E0, 0, STATUS_NOERROR, 0},
    };
    for (const auto& c : cases) {
        Channel ch = channel(ISO15765, c.channelFlags);
        const unsigned long fid = addFlowControl(ch, 0x7E8, c.fcId, c.fcFlags);
        Bytes data = idBytes(c.msgId);
        data.insert(data.end(), {0x10, 0x02});
        EXPECT_EQ(ch.enqueue(message(ISO15765, data, c.msgFlags), 9), c.want) << c.what;
        const auto& queue = ch.filters.at(fid).queue;
        ASSERT_EQ(queue.size(), c.want == STATUS_NOERROR ? 1u : 0u) << c.what;
        if (queue.empty()) continue;
        EXPECT_EQ(queue.front().seq, 9u) << c.what;
        EXPECT_EQ(queue.front().data, data) << c.what;
        EXPECT_EQ(queue.front().txFlags, c.queuedFlags) << c.what;
    }

    // A raw CAN channel of 29-bit identifiers sends 29-bit frames, flagged or not.
    Channel raw = channel(CAN, CAN_29BIT_ID);
    ASSERT_EQ(raw.enqueue(message(CAN, {0x18, 0xDA, 0x10, 0xF1, 0x02, 0x3E, 0x00}), 4), STATUS_NOERROR);
    ASSERT_EQ(raw.rawTx.size(), 1u);
    const CanFrame f = Channel::frameOf(raw.rawTx.front());
    EXPECT_EQ(f.id, 0x18DA10F1 | X);
    EXPECT_EQ(f.len, 3);
    EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + f.len), (Bytes{0x02, 0x3E, 0x00}));
}

TEST(ChannelModel, ClearTxBufferFinishesOnlyTheMessageOnTheLink) {
    for (const bool onLink : {false, true}) {
        Channel ch = channel(ISO15765, 0);
        const unsigned long fid = addFlowControl(ch, 0x7E8, 0x7E0);
        for (std::uint64_t seq = 1; seq <= 3; ++seq)
            ASSERT_EQ(ch.enqueue(message(ISO15765, {0, 0, 0x07, 0xE0, 0x3E, 0x00}), seq), STATUS_NOERROR);
        Filter& flt = ch.filters.at(fid);
        flt.busy = onLink;
        std::vector<std::uint64_t> dropped;
        ch.clearTransmit(dropped);
        EXPECT_EQ(dropped, onLink ? (std::vector<std::uint64_t>{2, 3}) : (std::vector<std::uint64_t>{1, 2, 3}));
        ASSERT_EQ(flt.queue.size(), onLink ? 1u : 0u);
        if (onLink) {
            EXPECT_EQ(flt.queue.front().seq, 1u);
        }
    }
}

TEST(ChannelModel, SetConfigReachesTheLinksAndAsksBeforeTheBitRateChanges) {
    Channel ch = channel(ISO15765, 0);
    const Filter& flt = ch.filters.at(addFlowControl(ch, 0x7E8, 0x7E0));
    std::vector<unsigned long> asked;
    long answer = STATUS_NOERROR;
    auto rateChange = [&](unsigned long baud) {
        asked.push_back(baud);
        return answer == STATUS_NOERROR ? answer : brisa::passthru::fail(answer, "refused");
    };

    SCONFIG set[] = {{ISO15765_BS, 8}, {ISO15765_STMIN, 0xF5}, {DATA_RATE, 250000}};
    SCONFIG_LIST list{3, set};
    ASSERT_EQ(ch.configure(SET_CONFIG, &list, rateChange), STATUS_NOERROR);
    EXPECT_EQ(flt.link.config().blockSize, 8);
    EXPECT_EQ(flt.link.config().stMin, 0xF5);
    EXPECT_EQ(ch.baud, 250000u);
    // A filter made later grants the same.
    const Filter& later = ch.filters.at(addFlowControl(ch, 0x7E9, 0x7E1));
    EXPECT_EQ(later.link.config().blockSize, 8);
    EXPECT_EQ(later.link.config().stMin, 0xF5);

    // A refused bit rate is not taken; what came before it in the list is.
    answer = ERR_INVALID_BAUDRATE;
    SCONFIG refused[] = {{LOOPBACK, 1}, {DATA_RATE, 125000}, {ISO15765_BS, 2}};
    SCONFIG_LIST refusedList{3, refused};
    EXPECT_EQ(ch.configure(SET_CONFIG, &refusedList, rateChange), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(asked, (std::vector<unsigned long>{250000, 125000}));
    EXPECT_EQ(ch.baud, 250000u);
    EXPECT_EQ(ch.loopback, 1u);
    EXPECT_EQ(ch.blockSize, 8u);

    struct Case {
        const char* what;
        unsigned long protocol, ioctlId;
        SCONFIG param;
        long want;
    };
    const Case cases[] = {
        {"bit rate below the range", ISO15765, SET_CONFIG, {DATA_RATE, 9999}, ERR_INVALID_BAUDRATE},
        {"bit rate above the range", ISO15765, SET_CONFIG, {DATA_RATE, 1000001}, ERR_INVALID_BAUDRATE},
        {"block size above a byte", ISO15765, SET_CONFIG, {ISO15765_BS, 0x100}, ERR_INVALID_IOCTL_VALUE},
        {"loopback is on or off", CAN, SET_CONFIG, {LOOPBACK, 2}, ERR_INVALID_IOCTL_VALUE},
        {"block size of a CAN channel", CAN, GET_CONFIG, {ISO15765_BS, 0}, ERR_NOT_SUPPORTED},
        {"STmin of a CAN channel", CAN, SET_CONFIG, {ISO15765_STMIN, 1}, ERR_NOT_SUPPORTED},
        {"a parameter of another protocol", ISO15765, GET_CONFIG, {P1_MAX, 0}, ERR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        Channel other = channel(c.protocol, 0);
        SCONFIG param = c.param;
        SCONFIG_LIST one{1, &param};
        asked.clear();
        answer = STATUS_NOERROR;
        EXPECT_EQ(other.configure(c.ioctlId, &one, rateChange), c.want) << c.what;
        EXPECT_TRUE(asked.empty()) << c.what << ": a value out of range reached the bus";
        EXPECT_EQ(other.baud, 500000u) << c.what;
    }
}
