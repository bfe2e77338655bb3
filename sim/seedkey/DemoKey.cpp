/*
 * Fills the caller's key buffer byte by byte, stopping at the shorter of the two spans, and turns
 * the environment's mask text into the byte xorKey takes.
 */
#include "seedkey/DemoKey.h"

#include <cstdlib>

namespace brisa::seedkey {

void demoKeyLevel1(std::span<const std::uint8_t> seed, std::span<std::uint8_t> key) {
    const std::size_t n = seed.size();
    for (std::size_t i = 0; i < n && i < key.size(); ++i) {
        const auto x = static_cast<std::uint8_t>(seed[i] ^ 0xA5);
        const auto rot = static_cast<std::uint8_t>((x << 3) | (x >> 5));
        // The index wraps, so the last byte mixes in seed[0]: seed 00 01 gives key 2E 42.
        // Computing in place would break this, as key[0] is already written by then.
        key[i] = static_cast<std::uint8_t>(rot + seed[(i + 1) % n] + 0x1D * i);
    }
}

void xorKey(std::span<const std::uint8_t> seed, std::uint8_t mask, std::span<std::uint8_t> key) {
    for (std::size_t i = 0; i < seed.size() && i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed[i] ^ mask);
}

std::optional<std::uint8_t> parseMask(std::string_view text) {
    // A bare "0x" keeps its prefix and then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // At most two digits, so v stays within 0xFF and the final cast loses nothing.
    if (text.empty() || text.size() > 2) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<std::uint8_t>(v);
}

std::uint8_t maskFromEnvironment() {
    const char* env = std::getenv("BRISA_SEEDKEY_MASK");
    if (!env) return kDefaultMask;
    return parseMask(env).value_or(kDefaultMask);
}

}  // namespace brisa::seedkey
