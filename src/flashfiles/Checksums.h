#pragma once
// Image checksums sent to the ECU's check routine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ZelvoParserLib {

class CRCUtil {
public:
    // Reflected CRC-32 table of polynomial 0xEDB88320.
    static const std::array<std::uint32_t, 256>& CRC32_Lookup_Table_au32();

    // CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final xor).
    static std::uint16_t crc16(std::span<const std::uint8_t> data);

    // CRC-32 over whole 4-byte words only, init 0xFFFFFFFF, no final inversion
    // (CRC-32/JAMCRC when Size_u32 is a multiple of 4). A trailing 1-3 bytes are left out.
    static std::uint32_t CalCrc32(std::uint32_t Size_u32, const std::uint8_t* buff_data);

    struct ImageChecksums {
        std::uint16_t crc16;
        std::uint32_t crc32;
        bool operator==(const ImageChecksums&) const = default;
    };
    // crc16 and CalCrc32 of the image, each cut into pieces that `threads`
    // threads (two at least: one a checksum) work on at once; the pieces'
    // values are joined.
    static ImageChecksums checksums(std::span<const std::uint8_t> image, unsigned threads);
};

}  // namespace ZelvoParserLib

namespace CRC {

class CRC32Calculator {
public:
    // The reflected table step with no conditioning: returns the running value
    // after Crc_Size_u32 more bytes.
    static std::uint32_t CalculateCRC32(const std::uint8_t* Crc_Data_pu8, std::uint32_t Crc_Size_u32,
                                        std::uint32_t Crc_Last_Crc32_u32);
};

}  // namespace CRC
