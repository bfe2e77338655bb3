#pragma once
// The bus of a project's saved settings as one value: the bit-rate text and
// the three identifier texts are read here, once, and nowhere below.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "models/BusConfig.h"
#include "models/Models.h"

// Errors of HexStringToInt.
struct HexStringTooLong : std::length_error {
    HexStringTooLong() : std::length_error("Hex string too long for a 32-bit integer.") {}
};
struct HexStringFormatError : std::invalid_argument {
    HexStringFormatError() : std::invalid_argument("Input string was not in a correct format.") {}
};
// Hex digits without prefix, surrounding white space allowed; nullptr gives 0.
std::uint32_t HexStringToInt(const char* hexString);
inline std::uint32_t HexStringToInt(const std::string& hexString) { return HexStringToInt(hexString.c_str()); }

namespace ZelvoBrisa {

// The bit rate of a "BuadRate" text; nothing for a text the panel does not offer.
std::optional<std::uint32_t> bitRateOf(const std::string& text);

// The "BuadRate" text of a bit rate, as the panel offers it ("500Kbps");
// a rate it does not offer as its number of bit/s ("83333 bit/s").
std::string bitRateText(std::uint32_t bitRate);

// The project's bus: the bit rate (an unknown text gives baudRateProblem's
// reason), the physical, response and functional identifiers with
// HexStringToInt (the first refused text gives what it threw), 29-bit
// identifiers when any of them needs more than 11 bits; classic CAN, normal
// addressing, padding 0x00, 8-byte frames, 4095-byte messages. Nothing, with
// why, when a value cannot be used.
std::optional<brisa::BusConfig> readBusConfig(const RovadavDataModels::CanDeviceSettingsAttributes& saved,
                                              std::string& why);

}  // namespace ZelvoBrisa
