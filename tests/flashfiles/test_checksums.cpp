/*
 * Pins the two CRCs to fixed values, then holds the fast paths to a slower reference. The CRC-16
 * covers the whole input, while CalCrc32 drops a tail shorter than a 32-bit word and
 * CalculateCRC32 steps over the exact byte count from a running value. Bitwise loops check the
 * single-threaded code, and that code then serves as the reference for checksums(), which is run
 * with different thread counts.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "flashfiles/Checksums.h"

using ZelvoParserLib::CRCUtil;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Checksums, TableEntries) {
    // Entry i is the byte i after eight shift steps with 0xEDB88320; 0 stays 0 because no set bit
    // triggers the XOR.
    const auto& t = CRCUtil::CRC32_Lookup_Table_au32();
    EXPECT_EQ(t[0], 0x00000000u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[2], 0xEE0E612Cu);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Checksums, Crc16CheckValues) {
    EXPECT_EQ(CRCUtil::crc16(bytes("123456789")), 0x29B1);
    EXPECT_EQ(CRCUtil::crc16(bytes("abc")), 0x514A);
    EXPECT_EQ(CRCUtil::crc16({}), 0xFFFF);
}

// Size 3 holds no whole word, so the start value 0xFFFFFFFF comes back, and size 9 gives the same
// value as size 8.
TEST(Checksums, Crc32WholeWordsOnly) {
    struct Case { std::string_view data; std::uint32_t size; std::uint32_t crc; };
    for (const Case& c : {Case{"abc", 3, 0xFFFFFFFFu}, Case{"abcd", 4, 0x127D32EEu}, Case{"123456789", 9, 0x651F2550u},
                          Case{"123456789", 8, 0x651F2550u}, Case{"", 0, 0xFFFFFFFFu}}) {
        auto b = bytes(c.data);
        EXPECT_EQ(CRCUtil::CalCrc32(c.size, b.data()), c.crc) << c.data << " size " << c.size;
    }
}

TEST(Checksums, RunningValueStepIsJamcrc) {
    auto b = bytes("123456789");
    EXPECT_EQ(CRC::CRC32Calculator::CalculateCRC32(b.data(), 9, 0xFFFFFFFFu), 0x340BC6D9u);
    // Zero bytes leave the running value as it was, so an empty piece in a chain changes nothing.
    EXPECT_EQ(CRC::CRC32Calculator::CalculateCRC32(b.data(), 0, 0x12345678u), 0x12345678u);
}

TEST(Checksums, WideStepsAgreeWithTheBitwiseDefinition) {
    // Bit-at-a-time forms of both CRCs, checked over every length and offset
    // around the 8-byte steps.
    auto crc16Bitwise = [](const std::uint8_t* p, std::size_t n) {
        std::uint16_t c = 0xFFFF;
        for (std::size_t i = 0; i < n; ++i) {
            c = static_cast<std::uint16_t>(c ^ (p[i] << 8));
            for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        }
        return c;
    };
    auto crc32Bitwise = [](const std::uint8_t* p, std::size_t n, std::uint32_t c) {
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return c;
    };
    std::vector<std::uint8_t> data(90);
    // 37 is odd, so the 90 bytes all differ and a byte read from the wrong place shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n + offset <= data.size(); ++n) {
            const std::uint8_t* p = data.data() + offset;
            EXPECT_EQ(CRCUtil::crc16({p, n}), crc16Bitwise(p, n)) << offset << "/" << n;
            // Rounding n down to a multiple of 4 mirrors the dropped tail: 11 becomes 8.
            EXPECT_EQ(CRCUtil::CalCrc32(static_cast<std::uint32_t>(n), p), crc32Bitwise(p, n & ~std::size_t{3}, 0xFFFFFFFFu))
                << offset << "/" << n;
            EXPECT_EQ(CRC::CRC32Calculator::CalculateCRC32(p, static_cast<std::uint32_t>(n), 0x1234567u),
                      crc32Bitwise(p, n, 0x1234567u))
                << offset << "/" << n;
        }
    }
}

TEST(Checksums, PiecesOnThreadsJoinToTheWholeImageValues) {
    std::vector<std::uint8_t> data((5 << 20) + 13);
    std::uint32_t x = 0x9E3779B9u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    // Lengths with remainders 0, 1 and 3 modulo 4, among them an empty image and one of 3 bytes,
    // fewer than some of the thread counts.
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 20, (std::size_t{2} << 20) + 5,
                                (std::size_t{3} << 20) - 1, data.size()}) {
        const std::span<const std::uint8_t> image(data.data(), n);
        const CRCUtil::ImageChecksums whole{CRCUtil::crc16(image), CRCUtil::CalCrc32(static_cast<std::uint32_t>(n), data.data())};
        for (const unsigned threads : {1u, 2u, 3u, 8u, 16u}) {
            const CRCUtil::ImageChecksums sums = CRCUtil::checksums(image, threads);
            EXPECT_EQ(sums.crc16, whole.crc16) << n << " bytes, " << threads << " threads";
            EXPECT_EQ(sums.crc32, whole.crc32) << n << " bytes, " << threads << " threads";
        }
    }
}
