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

namespace {

// The bits from SOF to the last data bit, most significant first, and the
// CRC-15 of ISO 11898-1 over them.
class BitStream {
public:
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            const bool bit = (value >> i) & 1u;
            bits_[n_++] = bit;
            const bool feedback = bit != (((crc_ >> 14) & 1u) != 0);
            crc_ = static_cast<std::uint16_t>((crc_ << 1) & 0x7FFF);
            if (feedback) crc_ ^= 0x4599;
        }
    }
    // Stuff bits from SOF to the end of the CRC sequence: one after every
    // five equal bits, and that stuff bit starts the next run.
    std::uint32_t stuffBits() {
        const std::uint16_t crc = crc_;
        put(crc, 15);
        std::uint32_t stuffed = 0;
        bool last = bits_[0];
        int run = 0;
        for (int i = 0; i < n_; ++i) {
            if (bits_[i] == last) {
                ++run;
            } else {
                last = bits_[i];
                run = 1;
            }
            if (run == 5) {
                ++stuffed;
                last = !last;
                run = 1;
            }
        }
        return stuffed;
    }
    int size() const { return n_; }

private:
    std::array<bool, 160> bits_{};
    int n_ = 0;
    std::uint16_t crc_ = 0;
};

}  // namespace

std::uint32_t frameBits(const CanFrame& frame) {
    const bool remote = (frame.id & kRemoteFlag) != 0;
    const std::uint32_t len = frame.len > 8 ? 8u : frame.len;
    BitStream s;
    s.put(0, 1);  // SOF
    if (frame.id & kExtendedIdFlag) {
        const std::uint32_t id = frame.id & 0x1FFFFFFF;
        s.put(id >> 18, 11);
        s.put(0b11, 2);  // SRR, IDE
        s.put(id & 0x3FFFF, 18);
        s.put(remote ? 1 : 0, 1);
        s.put(0, 2);  // r1, r0
    } else {
        s.put(frame.id & 0x7FF, 11);
        s.put(remote ? 1 : 0, 1);
        s.put(0, 2);  // IDE, r0
    }
    s.put(len, 4);
    if (!remote)
        for (std::uint32_t i = 0; i < len; ++i) s.put(frame.data[i], 8);
    const std::uint32_t stuff = s.stuffBits();
    // CRC delimiter, ACK slot, ACK delimiter, EOF, intermission.
    return static_cast<std::uint32_t>(s.size()) + stuff + 1 + 1 + 1 + 7 + 3;
}

std::uint32_t unstuffedFrameBits(const CanFrame& frame) {
    const std::uint32_t header = (frame.id & kExtendedIdFlag) ? 67 : 47;
    return header + 8u * (frame.len > 8 ? 8u : frame.len);
}

std::chrono::nanoseconds frameDuration(const CanFrame& frame, std::uint32_t bitrate) {
    if (bitrate == 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds{static_cast<std::int64_t>(frameBits(frame)) * 1'000'000'000LL / bitrate};
}

}  // namespace brisa::isotp
