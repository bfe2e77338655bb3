#pragma once
// Classic CAN frames and their 16-byte record on the virtual bus.
//
// Record layout (as Linux SocketCAN's struct can_frame): bytes 0-3 the
// identifier, little-endian, bit 31 set for a 29-bit identifier; byte 4 the
// data length 0-8; bytes 5-7 zero; bytes 8-15 the data, unused bytes zero.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brisa::isotp {

inline constexpr std::uint32_t kExtendedIdFlag = 0x80000000u;
inline constexpr std::uint32_t kRemoteFlag = 0x40000000u;  // CAN_RTR_FLAG
inline constexpr std::size_t kRecordSize = 16;

struct CanFrame {
    std::uint32_t id = 0;  // kExtendedIdFlag marks a 29-bit identifier
    std::uint8_t len = 0;
    std::array<std::uint8_t, 8> data{};

    bool operator==(const CanFrame&) const = default;
};

using Record = std::array<std::uint8_t, kRecordSize>;

Record encodeRecord(const CanFrame& frame);
// Nothing when the length byte exceeds 8.
std::optional<CanFrame> decodeRecord(std::span<const std::uint8_t, kRecordSize> record);

// Bit times the frame takes on the wire: SOF to CRC with its stuff bits,
// then CRC delimiter, ACK slot and delimiter, EOF and intermission. A frame
// with kRemoteFlag carries no data bits whatever its length.
std::uint32_t frameBits(const CanFrame& frame);
// The same frame without stuff bits: 47 + 8n for an 11-bit identifier, 67 + 8n
// for a 29-bit one.
std::uint32_t unstuffedFrameBits(const CanFrame& frame);
// frameBits at the bit rate; 0 when the bit rate is 0.
std::chrono::nanoseconds frameDuration(const CanFrame& frame, std::uint32_t bitrate);

}  // namespace brisa::isotp
