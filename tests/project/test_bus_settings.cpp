// The project's bus read once: the bit-rate text and the identifier texts
// become numbers here, with the reasons a Flash command gives for bad ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "project/BusSettings.h"
#include "project/Preflight.h"

namespace {

using RovadavDataModels::CanDeviceSettingsAttributes;
using ZelvoBrisa::readBusConfig;

CanDeviceSettingsAttributes saved(const char* rate, const char* physical, const char* response,
                                  const char* functional) {
    CanDeviceSettingsAttributes s;
    s.BaudRate = rate;
    s.PhysicalCANID = physical;
    s.ResponseCANID = response;
    s.FunctionalCANID = functional;
    return s;
}

TEST(BusSettings, AClassicProjectGivesItsNumbersAndTheDefaultsOfTheRest) {
    std::string why = "stale";
    const std::optional<brisa::BusConfig> bus = readBusConfig(saved("250Kbps", "7E0", " 7e8 ", "7DF"), why);
    ASSERT_TRUE(bus.has_value()) << why;
    EXPECT_TRUE(why.empty());
    EXPECT_EQ(bus->bitRate, 250000u);
    EXPECT_FALSE(bus->dataBitRate.has_value());
    EXPECT_EQ(bus->format, brisa::FrameFormat::Classic);
    EXPECT_EQ(bus->idWidth, brisa::IdWidth::Standard11);
    EXPECT_EQ(bus->addressing, brisa::CanAddressing::Normal);
    EXPECT_EQ(bus->physicalId, 0x7E0u);
    EXPECT_EQ(bus->responseId, 0x7E8u);
    EXPECT_EQ(bus->functionalId, 0x7DFu);
    EXPECT_EQ(bus->padding, std::optional<std::uint8_t>(0x00));
    EXPECT_EQ(bus->txDataLength, 8u);
    EXPECT_EQ(bus->maxMessageSize, 4095u);
}

TEST(BusSettings, EachOfferedRateTextIsItsNumberAndBack) {
    const std::pair<const char*, std::uint32_t> rates[] = {
        {"125Kbps", 125000}, {"250Kbps", 250000}, {"500Kbps", 500000}, {"1000Kbps", 1000000}};
    for (const auto& [text, rate] : rates) {
        SCOPED_TRACE(text);
        std::string why;
        const auto bus = readBusConfig(saved(text, "7E0", "7E8", "7DF"), why);
        ASSERT_TRUE(bus.has_value()) << why;
        EXPECT_EQ(bus->bitRate, rate);
        EXPECT_EQ(ZelvoBrisa::bitRateText(rate), text);
    }
    EXPECT_EQ(ZelvoBrisa::bitRateText(83333), "83333 bit/s");
}

TEST(BusSettings, AnyIdentifierAbove11BitsMakesTheBus29Bit) {
    struct Case {
        const char *physical, *response, *functional;
        brisa::IdWidth width;
    };
    const Case cases[] = {
        {"7FF", "7E8", "7DF", brisa::IdWidth::Standard11},
        {"800", "7E8", "7DF", brisa::IdWidth::Extended29},
        {"7E0", "18DAF110", "7DF", brisa::IdWidth::Extended29},
        {"7E0", "7E8", "18DB33F1", brisa::IdWidth::Extended29},
        {"18DA10F1", "18DAF110", "18DB33F1", brisa::IdWidth::Extended29},
        {"1FFFFFFF", "7E8", "7DF", brisa::IdWidth::Extended29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.physical) + " " + c.response + " " + c.functional);
        std::string why;
        const auto bus = readBusConfig(saved("500Kbps", c.physical, c.response, c.functional), why);
        ASSERT_TRUE(bus.has_value()) << why;
        EXPECT_EQ(bus->idWidth, c.width);
        EXPECT_EQ(bus->physicalId, HexStringToInt(c.physical)) << "never masked";
    }
}

TEST(BusSettings, AValueThatCannotBeUsedGivesTheFlashCommandsReason) {
    struct Case {
        CanDeviceSettingsAttributes settings;
        std::string why;
    };
    const Case cases[] = {
        {saved("", "7E0", "7E8", "7DF"), *ZelvoBrisa::baudRateProblem("")},
        {saved("125kbps", "7E0", "7E8", "7DF"), *ZelvoBrisa::baudRateProblem("125kbps")},
        // The bit rate is judged first, as the Flash command checks it first.
        {saved("250 Kbps", "7G0", "7E8", "7DF"), *ZelvoBrisa::baudRateProblem("250 Kbps")},
        {saved("500Kbps", "7E0", "7G8", "7DF"), "Input string was not in a correct format."},
        {saved("500Kbps", "7E0", "7E8", ""), "Input string was not in a correct format."},
        {saved("500Kbps", "123456789", "7E8", "7DF"), "Hex string too long for a 32-bit integer."},
        {saved("500Kbps", "7E0", "20000000", "7DF"),
         "The CAN identifier 20000000 (ResponseCANID) does not fit in 29 bits."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string why;
        EXPECT_FALSE(readBusConfig(c.settings, why).has_value());
        EXPECT_EQ(why, c.why);
    }
}

TEST(HexStringToInt, ReadsBareHexDigitsWithSurroundingSpace) {
    const std::pair<const char*, std::uint32_t> good[] = {
        {"7E0", 0x7E0}, {"000007E0", 0x7E0}, {" 7e0\t", 0x7E0}, {"FFFFFFFF", 0xFFFFFFFF}, {"0", 0},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(HexStringToInt(text), value) << text;
    EXPECT_EQ(HexStringToInt(static_cast<const char*>(nullptr)), 0u);

    for (const char* text : {"123456789", "0000007E0", "  7E0    "}) {
        try {
            HexStringToInt(text);
            ADD_FAILURE() << text << " did not throw";
        } catch (const HexStringTooLong& e) {
            EXPECT_STREQ(e.what(), "Hex string too long for a 32-bit integer.");
        }
    }
    for (const char* text : {"0x7E0", "", "   ", "7G0", "7E 0", "-7E0", "+7E0"})
        EXPECT_THROW(HexStringToInt(text), HexStringFormatError) << '"' << text << '"';
}

}  // namespace
