#include "project/BusSettings.h"

#include <exception>
#include <iterator>
#include <string_view>

#include "project/Preflight.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::uint32_t HexStringToInt(const char* hexString) {
    if (!hexString) return 0;
    const std::string_view text(hexString);
    if (text.size() > 8) throw HexStringTooLong();
    std::size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    if (b == e) throw HexStringFormatError();
    std::uint32_t value = 0;
    for (std::size_t i = b; i < e; ++i) {
        const char c = text[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            throw HexStringFormatError();
        value = value << 4 | digit;
    }
    return value;
}

namespace ZelvoBrisa {

namespace {

constexpr std::uint32_t kLargestStandardId = 0x7FF;
constexpr std::uint32_t kLargestExtendedId = 0x1FFFFFFF;
// The rates of kBaudRates, in its order.
constexpr std::uint32_t kRates[] = {125000, 250000, 500000, 1000000};
static_assert(std::size(kRates) == kBaudRates.size());

}  // namespace

std::optional<std::uint32_t> bitRateOf(const std::string& text) {
    for (std::size_t i = 0; i < kBaudRates.size(); ++i)
        if (text == kBaudRates[i]) return kRates[i];
    return std::nullopt;
}

std::string bitRateText(std::uint32_t bitRate) {
    for (std::size_t i = 0; i < kBaudRates.size(); ++i)
        if (bitRate == kRates[i]) return kBaudRates[i];
    return std::to_string(bitRate) + " bit/s";
}

std::optional<brisa::BusConfig> readBusConfig(const RovadavDataModels::CanDeviceSettingsAttributes& saved,
                                              std::string& why) {
    why.clear();
    brisa::BusConfig bus;
    const std::optional<std::uint32_t> rate = bitRateOf(saved.BaudRate);
    if (!rate) {
        why = baudRateProblem(saved.BaudRate).value_or(std::string());
        return std::nullopt;
    }
    bus.bitRate = *rate;
    struct Field {
        const char* name;
        const std::string& text;
        std::uint32_t& id;
    };
    const Field fields[] = {
        {"PhysicalCANID", saved.PhysicalCANID, bus.physicalId},
        {"ResponseCANID", saved.ResponseCANID, bus.responseId},
        {"FunctionalCANID", saved.FunctionalCANID, bus.functionalId},
    };
    try {
        for (const Field& f : fields) f.id = HexStringToInt(f.text);
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
    for (const Field& f : fields) {
        // Masking such an identifier would talk to another ECU.
        if (f.id > kLargestExtendedId) {
            why = std::string("The CAN identifier ") + f.text + " (" + f.name + ") does not fit in 29 bits.";
            return std::nullopt;
        }
        if (f.id > kLargestStandardId) bus.idWidth = brisa::IdWidth::Extended29;
    }
    return bus;
}

}  // namespace ZelvoBrisa
