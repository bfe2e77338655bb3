// vbus_timing: downloads an image to the simulator through libbrisa-vpassthru
// and prints how long the TransferData phase took against the time the
// frames need on a bus of the channel's bit rate. Used by bench/vbus_timing.sh;
// run with BRISA_VBUS (the simulator) and BRISA_VBUS_TIMING=real.
//
//   vbus_timing [--size BYTES] [--bitrate N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "isotp/CanFrame.h"
#include "seedkey/DemoKey.h"
#include "vehicle/J2534.h"

extern "C" {
long PassThruOpen(void*, unsigned long*);
long PassThruClose(unsigned long);
long PassThruConnect(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long*);
long PassThruDisconnect(unsigned long);
long PassThruReadMsgs(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
long PassThruWriteMsgs(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
long PassThruStartMsgFilter(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*, unsigned long*);
long PassThruIoctl(unsigned long, unsigned long, void*, void*);
long PassThruGetLastError(char*);
}

namespace {

using Bytes = std::vector<std::uint8_t>;
unsigned long channel = 0;
PASSTHRU_MSG msg{};

PASSTHRU_MSG make(std::uint32_t id, const Bytes& payload) {
    PASSTHRU_MSG m{};
    m.ProtocolID = j2534::ISO15765;
    m.TxFlags = j2534::ISO15765_FRAME_PAD;
    for (int i = 0; i < 4; ++i) m.Data[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    std::memcpy(m.Data + 4, payload.data(), payload.size());
    m.DataSize = payload.size() + 4;
    return m;
}

std::optional<Bytes> request(const Bytes& payload) {
    PassThruIoctl(channel, j2534::CLEAR_RX_BUFFER, nullptr, nullptr);
    PASSTHRU_MSG m = make(0x7E0, payload);
    unsigned long n = 1;
    if (PassThruWriteMsgs(channel, &m, &n, 0) != 0) return std::nullopt;
    for (;;) {
        n = 1;
        if (PassThruReadMsgs(channel, &msg, &n, 5000) != 0) return std::nullopt;
        if (msg.DataSize == 4) continue;  // first-frame indication
        Bytes a(msg.Data + 4, msg.Data + msg.DataSize);
        if (a.size() == 3 && a[0] == 0x7F && a[2] == 0x78) continue;
        return a;
    }
}

bool expect(const char* what, const std::optional<Bytes>& a, std::uint8_t positive) {
    if (a && !a->empty() && (*a)[0] == positive) return true;
    std::fprintf(stderr, "vbus_timing: %s failed\n", what);
    return false;
}

// Wire bit times of one ISO-TP message on id, frames padded with 00 as the
// channel and the simulator's default configuration pad them.
std::uint64_t messageBits(std::uint32_t id, const Bytes& m) {
    auto bits = [id](std::initializer_list<std::uint8_t> head, const std::uint8_t* data, std::size_t n) {
        brisa::isotp::CanFrame f{id, 8, {}};
        std::size_t i = 0;
        for (auto b : head) f.data[i++] = b;
        for (std::size_t k = 0; k < n; ++k) f.data[i++] = data[k];
        return std::uint64_t{brisa::isotp::frameBits(f)};
    };
    if (m.size() <= 7) return bits({static_cast<std::uint8_t>(m.size())}, m.data(), m.size());
    std::uint64_t total = bits({static_cast<std::uint8_t>(0x10 | (m.size() >> 8)), static_cast<std::uint8_t>(m.size())},
                               m.data(), 6);
    std::uint8_t sn = 1;
    for (std::size_t off = 6; off < m.size(); off += 7, ++sn)
        total += bits({static_cast<std::uint8_t>(0x20 | (sn & 0x0F))}, m.data() + off, std::min<std::size_t>(7, m.size() - off));
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = 64 * 1024;
    unsigned long bitrate = 500000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--size") size = std::strtoul(argv[i + 1], nullptr, 0);
        else if (std::string(argv[i]) == "--bitrate") bitrate = std::strtoul(argv[i + 1], nullptr, 0);
    }
    unsigned long device = 0;
    char err[80] = {};
    if (PassThruOpen(nullptr, &device) != 0 || PassThruConnect(device, j2534::ISO15765, 0, bitrate, &channel) != 0) {
        PassThruGetLastError(err);
        std::fprintf(stderr, "vbus_timing: %s\n", err);
        return 1;
    }
    PASSTHRU_MSG mask = make(0xFFFFFFFF, {}), pattern = make(0x7E8, {}), fc = make(0x7E0, {});
    unsigned long filter = 0;
    PassThruStartMsgFilter(channel, j2534::FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter);

    if (!expect("default session", request({0x10, 0x01}), 0x50) ||
        !expect("extended session", request({0x10, 0x03}), 0x50) ||
        !expect("programming session", request({0x10, 0x02}), 0x50))
        return 1;
    auto seed = request({0x27, 0x01});
    if (!expect("seed", seed, 0x67)) return 1;
    Bytes key(seed->size() - 2);
    brisa::seedkey::demoKeyLevel1(Bytes(seed->begin() + 2, seed->end()), key);
    Bytes sendKey{0x27, 0x02};
    sendKey.insert(sendKey.end(), key.begin(), key.end());
    if (!expect("key", request(sendKey), 0x67)) return 1;
    const Bytes range{0x00, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    Bytes erase{0x31, 0x01, 0xFF, 0x00};
    erase.insert(erase.end(), range.begin(), range.end());
    if (!expect("erase", request(erase), 0x71)) return 1;
    Bytes download{0x34, 0x00, 0x44};
    download.insert(download.end(), range.begin(), range.end());
    auto answer = request(download);
    if (!expect("request download", answer, 0x74)) return 1;
    const std::size_t payload = static_cast<std::size_t>(((*answer)[2] << 8) | (*answer)[3]) - 2;

    std::uint64_t bits = 0;
    std::uint8_t counter = 1;
    Bytes block;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off < size; off += payload, ++counter) {
        const std::size_t n = std::min(payload, size - off);
        block.assign({0x36, counter});
        for (std::size_t i = 0; i < n; ++i) block.push_back(static_cast<std::uint8_t>(off + i));
        if (!expect("transfer data", request(block), 0x76)) return 1;
        // Request frames, the ECU's flow control and its answer.
        bits += messageBits(0x7E0, block) + messageBits(0x7E8, {0x76, counter});
        if (block.size() > 7) bits += brisa::isotp::frameBits({0x7E8, 8, {0x30, 0x00, 0x00}});
    }
    const double measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!expect("transfer exit", request({0x37}), 0x77)) return 1;
    const double limit = static_cast<double>(bits) / static_cast<double>(bitrate);
    std::printf("TransferData of %zu bytes at %lu bit/s: measured %.3f s, bus-limited %.3f s (%llu bit times), "
                "ratio %.3f\n",
                size, bitrate, measured, limit, static_cast<unsigned long long>(bits), measured / limit);
    PassThruDisconnect(channel);
    PassThruClose(device);
    return 0;
}
