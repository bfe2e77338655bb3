#include "flashfiles/Checksums.h"

namespace ZelvoParserLib {
namespace {

constexpr std::array<std::uint32_t, 256> makeCrc32Table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<std::uint16_t>((c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1);
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc32Table = makeCrc32Table();
constexpr auto kCrc16Table = makeCrc16Table();

}  // namespace

const std::array<std::uint32_t, 256>& CRCUtil::CRC32_Lookup_Table_au32() { return kCrc32Table; }

std::uint16_t CRCUtil::crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data)
        crc = static_cast<std::uint16_t>(kCrc16Table[(b ^ (crc >> 8)) & 0xFFu] ^ (crc << 8));
    return crc;
}

std::uint32_t CRCUtil::CalCrc32(std::uint32_t Size_u32, const std::uint8_t* buff_data) {
    // Whole words only: the word loop is the same table step as a byte loop
    // over 4 * (Size_u32 / 4) bytes.
    const std::uint32_t whole = Size_u32 & ~3u;
    return CRC::CRC32Calculator::CalculateCRC32(buff_data, whole, 0xFFFFFFFFu);
}

}  // namespace ZelvoParserLib

namespace CRC {

std::uint32_t CRC32Calculator::CalculateCRC32(const std::uint8_t* Crc_Data_pu8, std::uint32_t Crc_Size_u32,
                                              std::uint32_t Crc_Last_Crc32_u32) {
    std::uint32_t v = Crc_Last_Crc32_u32;
    for (std::uint32_t i = 0; i < Crc_Size_u32; ++i) v = ZelvoParserLib::kCrc32Table[(Crc_Data_pu8[i] ^ v) & 0xFFu] ^ (v >> 8);
    return v;
}

}  // namespace CRC
