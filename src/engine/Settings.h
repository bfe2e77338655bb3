#pragma once
// Settings a job reads from the environment.
#include <cstdint>

namespace UDSClientAccess {

// Fallback security key mask: BRISA_SEEDKEY_MASK ("5A" or "0x5A"), default 0x5A.
// An unusable value gives a diagnostic line and the default.
std::uint8_t seedKeyMask();
inline constexpr std::uint8_t kDefaultSeedKeyMask = 0x5A;

}  // namespace UDSClientAccess
