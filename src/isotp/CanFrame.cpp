#include "isotp/CanFrame.h"

namespace brisa::isotp {

Record encodeRecord(const CanFrame& frame) {
    Record r{};
    for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(frame.id >> (8 * i));
    const std::uint8_t len = frame.len > 8 ? 8 : frame.len;
    r[4] = len;
    for (std::uint8_t i = 0; i < len; ++i) r[8 + i] = frame.data[i];
    return r;
}

std::optional<CanFrame> decodeRecord(std::span<const std::uint8_t, kRecordSize> record) {
    if (record[4] > 8) return std::nullopt;
    CanFrame f;
    for (int i = 0; i < 4; ++i) f.id |= static_cast<std::uint32_t>(record[i]) << (8 * i);
    f.len = record[4];
    for (std::uint8_t i = 0; i < f.len; ++i) f.data[i] = record[8 + i];
    return f;
}

std::uint32_t frameBits(const CanFrame& frame) {
    const std::uint32_t header = (frame.id & kExtendedIdFlag) ? 67 : 47;
    return header + 8u * (frame.len > 8 ? 8u : frame.len);
}

std::chrono::nanoseconds frameDuration(const CanFrame& frame, std::uint32_t bitrate) {
    if (bitrate == 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds{static_cast<std::int64_t>(frameBits(frame)) * 1'000'000'000LL / bitrate};
}

}  // namespace brisa::isotp
