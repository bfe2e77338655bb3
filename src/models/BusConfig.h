#pragma once
// The bus a job talks on, as one value: read from the project once and
// handed whole to the session, the channel and the link, so no layer below
// the project reader parses a bit-rate or identifier text again.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brisa {

enum class FrameFormat {
    Classic,          // CAN 2.0, at most 8 data bytes
    Fd,               // CAN FD without bit-rate switch
    FdBitRateSwitch,  // CAN FD, data phase at dataBitRate
};

enum class IdWidth { Standard11, Extended29 };

// ISO 15765-2 addressing formats.
enum class CanAddressing { Normal, Extended, Mixed, NormalFixed };

struct BusConfig {
    std::uint32_t bitRate = 500000;            // arbitration phase, bit/s
    std::optional<std::uint32_t> dataBitRate;  // CAN FD data phase; unset for classic CAN
    FrameFormat format = FrameFormat::Classic;
    IdWidth idWidth = IdWidth::Standard11;
    CanAddressing addressing = CanAddressing::Normal;
    std::uint32_t physicalId = 0;    // tester -> ECU
    std::uint32_t responseId = 0;    // ECU -> tester
    std::uint32_t functionalId = 0;  // tester -> all
    std::optional<std::uint8_t> padding = std::uint8_t{0x00};  // unset: frames as short as their content
    std::uint8_t txDataLength = 8;  // CAN_DL of a full frame: 8 classic, up to 64 on FD
    std::size_t maxMessageSize = 4095;  // ISO-TP message limit, service id included

    bool operator==(const BusConfig&) const = default;
};

}  // namespace brisa
