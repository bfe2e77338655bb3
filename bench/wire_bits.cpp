// brisa-bench-wire-bits: the bit times of the TransferData phase in a candump
// -l log, for bench/flash_vbus_timing.sh. The phase runs from the tester's
// first frame of the first 36 request to the ECU's last 76 answer; every frame
// in between counts, the ECU's flow controls and response-pending answers too.
//
//   brisa-bench-wire-bits [REQUEST_ID ANSWER_ID] < LOG
//   prints: frames wire_bits unstuffed_bits
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "isotp/CanFrame.h"

using brisa::isotp::CanFrame;

namespace {

// "(1734681600.123456) vbus0 7E0#0210030000000000"
bool parse(const std::string& line, CanFrame& f) {
    const auto sp = line.rfind(' ');
    const auto hash = line.find('#', sp == std::string::npos ? 0 : sp);
    if (sp == std::string::npos || hash == std::string::npos) return false;
    const std::string id = line.substr(sp + 1, hash - sp - 1);
    const std::string data = line.substr(hash + 1);
    f = {};
    f.id = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
    if (id.size() > 3) f.id |= brisa::isotp::kExtendedIdFlag;
    if (data.size() % 2 || data.size() > 16) return false;
    f.len = static_cast<std::uint8_t>(data.size() / 2);
    for (std::size_t i = 0; i < f.len; ++i)
        f.data[i] = static_cast<std::uint8_t>(std::strtoul(data.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t req = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16)) : 0x7E0;
    const std::uint32_t ans = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16)) : 0x7E8;
    std::vector<CanFrame> frames;
    std::size_t first = 0, last = 0;
    bool started = false, ended = false;
    std::string line;
    CanFrame f;
    while (std::getline(std::cin, line)) {
        if (!parse(line, f)) continue;
        const std::uint8_t pci = f.len ? f.data[0] >> 4 : 0xF;
        const bool first36 = f.id == req && ((pci == 1 && f.len > 2 && f.data[2] == 0x36) ||
                                             (pci == 0 && f.len > 1 && f.data[1] == 0x36));
        if (!started && first36) {
            started = true;
            first = frames.size();
        }
        if (started && f.id == ans && pci == 0 && f.len > 1 && f.data[1] == 0x76) {
            ended = true;
            last = frames.size();
        }
        frames.push_back(f);
    }
    if (!ended) {
        std::fprintf(stderr, "brisa-bench-wire-bits: no TransferData in the log\n");
        return 1;
    }
    std::uint64_t wire = 0, unstuffed = 0;
    for (std::size_t i = first; i <= last; ++i) {
        wire += brisa::isotp::frameBits(frames[i]);
        unstuffed += brisa::isotp::unstuffedFrameBits(frames[i]);
    }
    std::printf("%zu %llu %llu\n", last - first + 1, static_cast<unsigned long long>(wire),
                static_cast<unsigned long long>(unstuffed));
    return 0;
}
