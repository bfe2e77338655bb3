// A seed-key library for the tests: GenerateKeyEx records its arguments and
// writes seed[i] ^ level as the key; fake_seedkey_last() shows the last call.
#include <cstdint>

#include "FakeSeedKey.h"

namespace {
FakeSeedKeyCall last{};
int calls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t GenerateKeyEx(
    const std::uint8_t* ipSeedArray, std::uint32_t iSeedArraySize, const std::uint32_t iSecurityLevel,
    const char* ipVariant, std::uint8_t* iopKeyArray, std::uint32_t iMaxKeyArraySize,
    std::uint32_t& oActualKeyArraySize) {
    ++calls;
    last = {ipSeedArray, iSeedArraySize, iSecurityLevel, ipVariant, iopKeyArray, iMaxKeyArraySize, &oActualKeyArraySize};
    std::uint32_t n = iSeedArraySize < iMaxKeyArraySize ? iSeedArraySize : iMaxKeyArraySize;
    for (std::uint32_t i = 0; i < n; ++i) iopKeyArray[i] = static_cast<std::uint8_t>(ipSeedArray[i] ^ iSecurityLevel);
    oActualKeyArraySize = n;
    return 0x55;  // a library status the caller must not pass on
}

extern "C" __attribute__((visibility("default"))) const FakeSeedKeyCall* fake_seedkey_last() { return &last; }
extern "C" __attribute__((visibility("default"))) int fake_seedkey_calls() { return calls; }
