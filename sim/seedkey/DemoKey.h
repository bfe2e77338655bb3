#pragma once
// The demo seed-key algorithms of the virtual ECU. The simulator and
// libbrisa-demo-seedkey.so both compute keys here, so they cannot drift apart.
//
// Level 1 (security access 01/02), for a seed s of n bytes, key k of n bytes:
//     k[i] = rotl8(s[i] ^ 0xA5, 3) + s[(i + 1) % n] + 0x1D * i      (mod 256)
// Level 3 (security access 03/04):
//     k[i] = s[i] ^ mask, mask from BRISA_SEEDKEY_MASK (one hex byte, "5A" or
//     "0x5A"), default 0x5A: the tool's built-in fallback key.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brisa::seedkey {

inline constexpr std::uint8_t kDefaultMask = 0x5A;

// key.size() must equal seed.size().
void demoKeyLevel1(std::span<const std::uint8_t> seed, std::span<std::uint8_t> key);
void xorKey(std::span<const std::uint8_t> seed, std::uint8_t mask, std::span<std::uint8_t> key);

// One byte in hex, with or without 0x; nothing for anything else.
std::optional<std::uint8_t> parseMask(std::string_view text);
// BRISA_SEEDKEY_MASK when it parses, else kDefaultMask.
std::uint8_t maskFromEnvironment();

}  // namespace brisa::seedkey
