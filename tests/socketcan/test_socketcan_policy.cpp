// The decisions of the SocketCAN library that need no bus: bit rates, error
// frames, kernel filters.
#include <gtest/gtest.h>

#include <linux/can/error.h>

#include <cerrno>
#include <climits>

#include "isotp/CanSocket.h"
#include "isotp/CanTexts.h"
#include "passthru/Device.h"
#include "socketcan/Bitrate.h"

using namespace j2534;
using brisa::isotp::kErrorFlag;
using brisa::isotp::kExtendedIdFlag;
using brisa::isotp::kRemoteFlag;

TEST(SocketCanPolicy, BitrateOfTheInterfaceMustMatchTheChannel) {
    struct Case {
        std::optional<std::uint32_t> actual;
        unsigned long asked;
        long want;
    };
    const Case cases[] = {
        {500000, 500000, STATUS_NOERROR},
        {250000, 500000, ERR_INVALID_BAUDRATE},
        {1000000, 125000, ERR_INVALID_BAUDRATE},
        {std::nullopt, 500000, STATUS_NOERROR},  // vcan, a descriptor: no bit timing
        {std::nullopt, 125000, STATUS_NOERROR},
        {0, 250000, STATUS_NOERROR},  // a driver that reports none
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(brisa::socketcan::checkBitrate(c.actual, c.asked, "can1", why), c.want)
            << c.actual.value_or(0) << " vs " << c.asked;
        if (c.want == STATUS_NOERROR) continue;
        EXPECT_NE(why.find(std::to_string(*c.actual)), std::string::npos) << why;
        EXPECT_NE(why.find("ip link set can1 type can bitrate " + std::to_string(c.asked)), std::string::npos) << why;
        EXPECT_NE(why.find("sudo"), std::string::npos) << why;
    }
}

TEST(SocketCanPolicy, ErrorFramesThatConcernAFlash) {
    using brisa::passthru::BusFault;
    // An empty kind means the frame is to be ignored. An empty text matches whatever the
    // classifier wrote, since find("") returns 0, so the Cleared row checks the kind alone.
    struct Case {
        std::uint32_t id;
        std::uint8_t ctrl;
        std::optional<BusFault::Kind> kind;
        const char* text;
    };
    const Case cases[] = {
        {kErrorFlag | CAN_ERR_BUSOFF, 0, BusFault::Lasting, "bus-off on can3"},
        {kErrorFlag | CAN_ERR_BUSOFF | CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, BusFault::Lasting, "bus-off on can3"},
        {kErrorFlag | CAN_ERR_RESTARTED, 0, BusFault::Cleared, ""},
        {kErrorFlag | CAN_ERR_TX_TIMEOUT, 0, BusFault::Once, "transmit timeout on can3"},
        {kErrorFlag | CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, BusFault::Once, "receive overflow on can3"},
        {kErrorFlag | CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, std::nullopt, ""},
        {kErrorFlag | CAN_ERR_LOSTARB, 0, std::nullopt, ""},
        {CAN_ERR_BUSOFF, 0, std::nullopt, ""},  // a data frame with identifier 0x40
    };
    for (const auto& c : cases) {
        // ctrl goes into data byte 1, where Linux error frames carry the controller state. The
        // bus-off row with TX_PASSIVE set there shows that bus-off decides when both are reported.
        const auto got = brisa::passthru::classifyErrorFrame({c.id, 8, {0, c.ctrl}}, "can3");
        // Ends the test on a mismatch, so that below a result in got implies a kind in the row and
        // *c.kind can be read.
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << std::hex << c.id;
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind) << std::hex << c.id;
        EXPECT_NE(got->text.find(c.text), std::string::npos) << got->text;
    }
}

TEST(SocketCanPolicy, KernelFiltersFromTheChannelFilters) {
    using brisa::passthru::ListenSpec;
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    const std::vector<std::uint8_t> all = {0xFF, 0xFF, 0xFF, 0xFF};
    // Every mask holds the remote flag, so a remote frame never matches a data filter.
    constexpr std::uint32_t R = kRemoteFlag;
    struct Case {
        const char* what;
        std::vector<ListenSpec> specs;
        Pairs want;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"11-bit response", {{0, all, {0, 0, 0x07, 0xE8}}}, {{0x7E8, 0x7FF | kExtendedIdFlag | R}}},
        {"29-bit response",
         {{CAN_29BIT_ID, all, {0x18, 0xDA, 0xF1, 0x10}}},
         {{0x18DAF110 | kExtendedIdFlag, 0x1FFFFFFF | kExtendedIdFlag | R}}},
        {"both sizes", {{CAN_ID_BOTH, all, {0, 0, 0x07, 0xE8}}}, {{0x7E8, 0x1FFFFFFF | R}}},
        {"masked range", {{0, {0, 0, 0x07, 0xF0}, {0, 0, 0x07, 0xE5}}}, {{0x7E0, 0x7F0 | kExtendedIdFlag | R}}},
        {"identifier and data bytes", {{0, {0, 0, 0x07, 0xFF, 0xFF}, {0, 0, 0x01, 0x23, 0x02}}},
         {{0x123, 0x7FF | kExtendedIdFlag | R}}},
        {"twice the same", {{0, all, {0, 0, 0x07, 0xE8}}, {0, all, {0, 0, 0x07, 0xE8}}},
         {{0x7E8, 0x7FF | kExtendedIdFlag | R}}},
    };
    for (const auto& c : cases) EXPECT_EQ(brisa::passthru::kernelFilters(c.specs), c.want) << c.what;
}

// As the kernel matches (can_id & mask) == (filter id & mask): the data frame passes, its remote frame does not.
TEST(SocketCanPolicy, KernelFiltersLetNoRemoteFrameThrough) {
    using brisa::passthru::ListenSpec;
    const std::vector<std::uint8_t> all = {0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        unsigned long flags;
        std::uint32_t frameId;
    };
    const Case cases[] = {{0, 0x7E8}, {CAN_29BIT_ID, 0x18DAF110 | kExtendedIdFlag}, {CAN_ID_BOTH, 0x7E8},
                          {CAN_ID_BOTH, 0x7E8 | kExtendedIdFlag}};
    for (const auto& c : cases) {
        const std::uint32_t id = c.frameId & 0x1FFFFFFF;
        const std::vector<std::uint8_t> pattern = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                                   static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        const auto filters = brisa::passthru::kernelFilters({{c.flags, all, pattern}});
        ASSERT_EQ(filters.size(), 1u);
        const auto [fid, mask] = filters[0];
        auto passes = [&](std::uint32_t frame) { return (frame & mask) == (fid & mask); };
        EXPECT_TRUE(passes(c.frameId)) << std::hex << c.frameId;
        EXPECT_FALSE(passes(c.frameId | kRemoteFlag)) << std::hex << c.frameId;
    }
}

// PassThruGetLastError passes on 79 characters. Every text the library makes
// from a name, a bit rate or an errno fits with the longest of each, and still
// names what it is about.
TEST(SocketCanPolicy, EveryErrorTextFitsTheJ2534Buffer) {
    using namespace brisa::isotp;
    std::vector<std::string> bad;
    auto check = [&bad](const std::string& text, const std::string& mustHold) {
        if (text.size() > kMaxErrorText || text.find(mustHold) == std::string::npos) bad.push_back(text);
    };
    const std::string longest(kMaxInterfaceName, 'n');
    const std::vector<std::string> reasons = {"closed", "the CAN endpoint was closed", "the CAN interface went down",
                                              "short CAN frame write"};
    for (const std::string& name : {std::string("can0"), std::string("vcan0"), std::string("fd:2147483647"), longest}) {
        check(missingInterfaceText(name), name);
        check(interfaceDownText(name), "ip link set " + name + " up");
        check(notCanInterfaceText(name), name);
        check(brisa::passthru::stuckText(name), name);
        check(brisa::passthru::fullText(name, ULONG_MAX), name);
        for (const auto& [cls, ctrl] : {std::pair<std::uint32_t, std::uint8_t>{CAN_ERR_BUSOFF, 0},
                                       {CAN_ERR_TX_TIMEOUT, 0},
                                       {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW},
                                       {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW}}) {
            const auto fault = brisa::passthru::classifyErrorFrame({kErrorFlag | cls, 8, {0, ctrl}}, name);
            ASSERT_TRUE(fault);
            check(fault->text, name);
        }
        check(brisa::passthru::classifyErrorFrame({kErrorFlag | CAN_ERR_BUSOFF, 8, {}}, name)->text,
              "ip link set " + name + " type can restart");
        for (const auto& r : reasons) {
            check(goneText(name, r), r);
            check(sendFaultText(name, r), r);
        }
        for (int err = 1; err < 134; ++err) {
            check(noSocketCanText(name, err), name);
            check(bindFailedText(name, err), name);
            check(goneText(name, receiveFailedText(err)), receiveFailedText(err));
            check(sendFaultText(name, sendFailedText(err)), sendFailedText(err));
        }
        for (const std::uint32_t actual : {10000u, 125000u, 999999u, 4294967295u})
            for (const unsigned long asked : {10000ul, 250000ul, 500000ul, 1000000ul}) {
                std::string why;
                if (brisa::socketcan::checkBitrate(actual, asked, name, why) == STATUS_NOERROR) continue;
                check(why, "ip link set " + name + " type can bitrate " + std::to_string(asked));
                check(why, std::to_string(actual));
            }
    }
    for (int err = 1; err < 134; ++err) {
        check(descriptorNotOpenText(INT_MAX, err), std::to_string(INT_MAX));
        EXPECT_LE(receiveFailedText(err).size(), kMaxReason) << receiveFailedText(err);
        EXPECT_LE(sendFailedText(err).size(), kMaxReason) << sendFailedText(err);
    }
    // Names that are no interface at all may be of any length.
    check(badInterfaceNameText(std::string(300, 'x')), "xxxxxxxxxx");
    check(badDescriptorNameText("fd:" + std::string(300, '7')), "fd:777");
    check(badInterfaceNameText("can 0"), "\"can 0\"");
    EXPECT_TRUE(bad.empty()) << bad.size() << " texts too long or saying too little, the first: " << (bad.empty() ? "" : bad.front());
}
