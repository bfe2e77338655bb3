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

// Slicing by 8: table k gives the effect of a byte followed by k zero bytes,
// so eight bytes take eight independent lookups instead of a chain of eight.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeCrc32Slices() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    t[0] = kCrc32Table;
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ kCrc32Table[t[k - 1][i] & 0xFFu];
    return t;
}

constexpr std::array<std::array<std::uint16_t, 256>, 8> makeCrc16Slices() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    t[0] = kCrc16Table;
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ kCrc16Table[t[k - 1][i] >> 8]);
    return t;
}

constexpr auto kCrc32Slices = makeCrc32Slices();
constexpr auto kCrc16Slices = makeCrc16Slices();

}  // namespace

const std::array<std::uint32_t, 256>& CRCUtil::CRC32_Lookup_Table_au32() { return kCrc32Table; }

std::uint16_t CRCUtil::crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    const auto& t = kCrc16Slices;
    for (; n >= 8; n -= 8, p += 8)
        crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFFu)] ^ t[5][p[2]] ^
                                         t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    for (std::uint8_t b : std::span(p, n))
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
    using ZelvoParserLib::kCrc32Slices;
    using ZelvoParserLib::kCrc32Table;
    std::uint32_t v = Crc_Last_Crc32_u32;
    const std::uint8_t* p = Crc_Data_pu8;
    std::uint32_t n = Crc_Size_u32;
    const auto& t = kCrc32Slices;
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint32_t x = v ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
        v = t[7][x & 0xFFu] ^ t[6][(x >> 8) & 0xFFu] ^ t[5][(x >> 16) & 0xFFu] ^ t[4][x >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (std::uint32_t i = 0; i < n; ++i) v = kCrc32Table[(p[i] ^ v) & 0xFFu] ^ (v >> 8);
    return v;
}

}  // namespace CRC
