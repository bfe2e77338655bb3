#pragma once
// What the fake seed-key library saw in its last GenerateKeyEx call.
#include <cstdint>

struct FakeSeedKeyCall {
    const std::uint8_t* seed;
    std::uint32_t seedSize;
    std::uint32_t level;
    const char* variant;
    std::uint8_t* key;
    std::uint32_t maxKeySize;
    std::uint32_t* actualKeySize;
};
