/*
 * Checks the decisions of a flash session that need no device: turning saved identifier texts into
 * numbers, judging a connect attempt and recognising the line that ends a job. The tests call free
 * functions directly, and the one piece of state carried between calls is the atomic that the
 * connect test passes in.
 */
#include <gtest/gtest.h>

#include <atomic>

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
