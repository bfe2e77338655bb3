/*
 * Turns one environment variable into a mask byte and falls back to the default when it is unset,
 * empty or malformed.
 */
#include "engine/Settings.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Diagnostics.h"

namespace UDSClientAccess {

std::uint8_t seedKeyMask() {
    const char* env = std::getenv("BRISA_SEEDKEY_MASK");
    if (!env || !*env) return kDefaultSeedKeyMask;
    std::string_view text(env);
    // A bare "0x" keeps its prefix, so the 'x' then fails as a digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    unsigned value = 0;
    bool ok = !text.empty() && text.size() <= 2;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0) ok = false;
        // "5A" gives 5 * 16 + 10 = 90; overlong text may wrap the unsigned value, but ok is
        // already false.
        value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
    }
    if (!ok) {
        brisa::platform::diag(std::string("BRISA_SEEDKEY_MASK \"") + env + "\" is not one hex byte; using 5A");
        return kDefaultSeedKeyMask;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace UDSClientAccess
