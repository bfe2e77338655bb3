#include "flashfiles/Checksums.h"

#include <algorithm>
#include <functional>
#include <future>
#include <vector>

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

std::uint16_t crc16From(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    const auto& t = kCrc16Slices;
    for (; n >= 8; n -= 8, p += 8)
        crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFFu)] ^ t[5][p[2]] ^
                                         t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    for (std::uint8_t b : std::span(p, n))
        crc = static_cast<std::uint16_t>(kCrc16Table[(b ^ (crc >> 8)) & 0xFFu] ^ (crc << 8));
    return crc;
}

// Neither CRC has a final xor, so the register after A then B is the
// register after A run through |B| zero bytes, xor the register after B
// alone from zero. Zero bytes act on the register as a linear map over
// GF(2): kept as the images of its bits, squared for each bit of the count.
template <class Reg, class ZeroByte>
Reg afterZeros(Reg crc, std::uint64_t bytes, ZeroByte zeroByte) {
    constexpr int kBits = 8 * sizeof(Reg);
    std::array<Reg, kBits> map{};
    for (int i = 0; i < kBits; ++i) map[i] = zeroByte(static_cast<Reg>(Reg{1} << i));
    const auto apply = [](const std::array<Reg, kBits>& m, Reg v) {
        Reg r = 0;
        for (int i = 0; v; ++i, v = static_cast<Reg>(v >> 1))
            if (v & 1u) r = static_cast<Reg>(r ^ m[i]);
        return r;
    };
    while (bytes) {
        if (bytes & 1u) crc = apply(map, crc);
        if (bytes >>= 1) {
            std::array<Reg, kBits> squared;
            for (int i = 0; i < kBits; ++i) squared[i] = apply(map, map[i]);
            map = squared;
        }
    }
    return crc;
}

std::uint16_t crc16AfterZeros(std::uint16_t crc, std::uint64_t bytes) {
    return afterZeros(crc, bytes, [](std::uint16_t c) {
        return static_cast<std::uint16_t>(kCrc16Table[c >> 8] ^ (c << 8));
    });
}

std::uint32_t crc32AfterZeros(std::uint32_t crc, std::uint64_t bytes) {
    return afterZeros(crc, bytes, [](std::uint32_t c) { return kCrc32Table[c & 0xFFu] ^ (c >> 8); });
}

// Below this a piece is not worth a thread.
constexpr std::size_t kMinPiece = 1 << 20;

}  // namespace

const std::array<std::uint32_t, 256>& CRCUtil::CRC32_Lookup_Table_au32() { return kCrc32Table; }

std::uint16_t CRCUtil::crc16(std::span<const std::uint8_t> data) { return crc16From(0xFFFF, data.data(), data.size()); }

std::uint32_t CRCUtil::CalCrc32(std::uint32_t Size_u32, const std::uint8_t* buff_data) {
    // Whole words only: the word loop is the same table step as a byte loop
    // over 4 * (Size_u32 / 4) bytes.
    const std::uint32_t whole = Size_u32 & ~3u;
    return CRC::CRC32Calculator::CalculateCRC32(buff_data, whole, 0xFFFFFFFFu);
}

CRCUtil::ImageChecksums CRCUtil::checksums(std::span<const std::uint8_t> image, unsigned threads) {
    const std::uint8_t* const data = image.data();
    const std::size_t size16 = image.size();
    const std::size_t size32 = size16 & ~std::size_t{3};
    // Half the threads for each checksum; each piece a whole number of 8-byte steps.
    const auto cut = [&](std::size_t size) {
        const std::size_t most = std::max<std::size_t>(1, threads / 2);
        const std::size_t pieces = std::clamp<std::size_t>(size / kMinPiece, 1, most);
        return std::max<std::size_t>(8, (size / pieces + 7) & ~std::size_t{7});
    };
    const std::size_t piece16 = cut(size16);
    const std::size_t piece32 = cut(size32);

    struct Piece {
        bool isCrc16;
        std::size_t from;
        std::size_t length;
        std::uint32_t value = 0;
    };
    std::vector<Piece> pieces;
    // At least one piece each, for the initial values of an empty image.
    for (std::size_t at = 0; at == 0 || at < size16; at += piece16)
        pieces.push_back({.isCrc16 = true, .from = at, .length = std::min(piece16, size16 - at)});
    for (std::size_t at = 0; at == 0 || at < size32; at += piece32)
        pieces.push_back({.isCrc16 = false, .from = at, .length = std::min(piece32, size32 - at)});
    const auto work = [data](Piece& p) {
        // Only the first piece starts from the initial value; the others from zero.
        if (p.isCrc16)
            p.value = crc16From(p.from ? 0 : 0xFFFF, data + p.from, p.length);
        else
            p.value = CRC::CRC32Calculator::CalculateCRC32(data + p.from, static_cast<std::uint32_t>(p.length),
                                                           p.from ? 0 : 0xFFFFFFFFu);
    };
    std::vector<std::future<void>> running;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        running.push_back(std::async(std::launch::async, work, std::ref(pieces[i])));
    work(pieces[0]);
    for (auto& f : running) f.get();

    ImageChecksums result{0, 0};
    bool first16 = true, first32 = true;
    for (const Piece& p : pieces) {
        if (p.isCrc16) {
            result.crc16 = first16 ? static_cast<std::uint16_t>(p.value)
                                   : static_cast<std::uint16_t>(crc16AfterZeros(result.crc16, p.length) ^ p.value);
            first16 = false;
        } else {
            result.crc32 = first32 ? p.value : crc32AfterZeros(result.crc32, p.length) ^ p.value;
            first32 = false;
        }
    }
    return result;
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
