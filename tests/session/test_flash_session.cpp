#include <gtest/gtest.h>

#include <atomic>

#include <vector>

#include "project/BusSettings.h"
#include "project/Preflight.h"
#include "session/FlashSession.h"

namespace {

using ZelvoBrisa::ConnectStep;

RovadavDataModels::CanDeviceSettingsAttributes identifiers(const char* physical, const char* response,
                                                           const char* functional) {
    RovadavDataModels::CanDeviceSettingsAttributes saved;
    saved.PhysicalCANID = physical;
    saved.ResponseCANID = response;
    saved.FunctionalCANID = functional;
    return saved;
}

TEST(FlashSession, IdentifiersConvertAsHex) {
    const ZelvoBrisa::IdentifierConversion converted = ZelvoBrisa::convertIdentifiers(identifiers("7E0", " 7e8 ", "7DF"));
    EXPECT_FALSE(converted.error.has_value());
    EXPECT_EQ(converted.ids.physical, 0x7E0u);
    EXPECT_EQ(converted.ids.response, 0x7E8u);
    EXPECT_EQ(converted.ids.functional, 0x7DFu);
}

TEST(FlashSession, ARefusedIdentifierGivesTheReasonAndNoNumbers) {
    // The valid physical text comes before the bad response text, so its zero shows that a later
    // refusal also withholds an earlier good field.
    const ZelvoBrisa::IdentifierConversion bad = ZelvoBrisa::convertIdentifiers(identifiers("7E0", "7G8", "7DF"));
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_EQ(*bad.error, "Input string was not in a correct format.");
    EXPECT_EQ(bad.ids.physical, 0u) << "no half-converted set";

    // Nine hex digits are more than the eight that 32 bits can hold; the digits themselves are
    // valid, so the refusal is for width and has its own message.
    const ZelvoBrisa::IdentifierConversion wide = ZelvoBrisa::convertIdentifiers(identifiers("7E0", "7E8", "123456789"));
    ASSERT_TRUE(wide.error.has_value());
    EXPECT_EQ(*wide.error, "Hex string too long for a 32-bit integer.");
}

TEST(FlashSession, AFailedConnectIsToleratedOnlyAfterASuccess) {
    // The three calls share this value and their order matters: a failed connect is judged by
    // whether it is still 0 or already 1.
    std::atomic<std::int32_t> initial{0};
    EXPECT_EQ(ZelvoBrisa::connectStep(false, initial), ConnectStep::FirstFailure);
    EXPECT_EQ(initial.load(), 0);
    EXPECT_EQ(ZelvoBrisa::connectStep(true, initial), ConnectStep::Connected);
    EXPECT_EQ(initial.load(), 1);
    EXPECT_EQ(ZelvoBrisa::connectStep(false, initial), ConnectStep::ToleratedFailure);
    EXPECT_EQ(initial.load(), 1) << "a later failure keeps the first success";
}

TEST(FlashSession, OnlyTheEmptyLineAndFailEndAJob) {
    EXPECT_TRUE(ZelvoBrisa::isJobEndLine(""));
    EXPECT_TRUE(ZelvoBrisa::isJobEndLine("Fail"));
    EXPECT_FALSE(ZelvoBrisa::isJobEndLine("ECU FLASHED SUCCESSFULLY"));
    EXPECT_FALSE(ZelvoBrisa::isJobEndLine("fail"));
    EXPECT_FALSE(ZelvoBrisa::isJobEndLine(" "));
}

}  // namespace

namespace {

// The connect step reads the bus once and hands it whole to the device;
// a value it cannot use stops it before the device is asked.
TEST(FlashSession, TheConnectStepHandsTheDeviceTheProjectsBusWhole) {
    struct Case {
        const char *rate, *physical, *response, *functional;
        ConnectStep step;
        std::string reason;           // for BadIdentifier
        std::uint32_t bitRate = 0;    // of the bus the device got
        brisa::IdWidth width = brisa::IdWidth::Standard11;
    };
    const Case cases[] = {
        {"1000Kbps", "7E0", "7E8", "7DF", ConnectStep::Connected, "", 1000000},
        {"500Kbps", "18DA10F1", "18DAF110", "18DB33F1", ConnectStep::Connected, "", 500000,
         brisa::IdWidth::Extended29},
        {"500 Kbps", "7E0", "7E8", "7DF", ConnectStep::BadIdentifier, *ZelvoBrisa::baudRateProblem("500 Kbps")},
        {"500Kbps", "7E0", "7G8", "7DF", ConnectStep::BadIdentifier, "Input string was not in a correct format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " " + c.physical);
        RovadavDataModels::CanDeviceSettingsAttributes saved = identifiers(c.physical, c.response, c.functional);
        saved.BaudRate = c.rate;
        std::atomic<std::int32_t> initial{0};
        std::vector<brisa::BusConfig> got;
        const ZelvoBrisa::ConnectResult result =
            ZelvoBrisa::connectWithRule(saved, ZelvoBrisa::ReconnectRule::Strict, initial, [&](const brisa::BusConfig& bus) {
                got.push_back(bus);
                return DEVICE_SUCCESS;
            });
        EXPECT_EQ(result.step, c.step);
        if (c.step == ConnectStep::BadIdentifier) {
            EXPECT_EQ(result.reason, c.reason);
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bitRate, c.bitRate);
        EXPECT_EQ(got[0].idWidth, c.width);
        EXPECT_EQ(got[0].physicalId, HexStringToInt(c.physical));
        EXPECT_EQ(got[0].responseId, HexStringToInt(c.response));
        EXPECT_EQ(got[0].functionalId, HexStringToInt(c.functional));
    }
}

}  // namespace
