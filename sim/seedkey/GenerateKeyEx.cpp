// libbrisa-demo-seedkey.so: the demo key algorithms of the virtual ECU behind
// the seed-key entry point the tool calls (see DemoKey.h for the algorithms).
#include <brisa/seedkey.h>

#include <cstdint>
#include <span>

#include "seedkey/DemoKey.h"

namespace {
constexpr std::int32_t kOk = BRISA_SEEDKEY_OK;
constexpr std::int32_t kNullArgument = 1;
constexpr std::int32_t kUnknownLevel = 2;
constexpr std::int32_t kBufferTooSmall = 3;
}  // namespace

extern "C" BRISA_SEEDKEY_EXPORT std::int32_t GenerateKeyEx(const std::uint8_t* seed, std::uint32_t seedSize,
                                                           const std::uint32_t level, const char* /*variant*/,
                                                           std::uint8_t* key, std::uint32_t maxKeySize,
                                                           std::uint32_t* keySize) {
    if (keySize == nullptr) return kNullArgument;
    *keySize = 0;
    if ((seedSize > 0 && seed == nullptr) || key == nullptr) return kNullArgument;
    if (level != 1 && level != 3) return kUnknownLevel;
    if (maxKeySize < seedSize) return kBufferTooSmall;
    std::span<const std::uint8_t> s(seed, seedSize);
    std::span<std::uint8_t> k(key, seedSize);
    if (level == 1) brisa::seedkey::demoKeyLevel1(s, k);
    else brisa::seedkey::xorKey(s, brisa::seedkey::maskFromEnvironment(), k);
    *keySize = seedSize;
    return kOk;
}
