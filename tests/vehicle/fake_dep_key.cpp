// A seed-key library that needs another library (fake_dep) for its key.
#include <cstdint>

extern "C" int fake_dep_value();

extern "C" __attribute__((visibility("default"))) std::int32_t GenerateKeyEx(const std::uint8_t* seed,
                                                                             std::uint32_t seedSize, std::uint32_t,
                                                                             const char*, std::uint8_t* key,
                                                                             std::uint32_t maxKeySize,
                                                                             std::uint32_t* keySize) {
    std::uint32_t n = seedSize < maxKeySize ? seedSize : maxKeySize;
    for (std::uint32_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(seed[i] ^ fake_dep_value());
    *keySize = n;
    return 0;
}
