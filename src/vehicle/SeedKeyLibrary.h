#pragma once
// One seed-key library binding: loaded by path, then asked for keys. Each
// flash session may hold its own; the free functions of VehicleInterface.h
// use defaultSeedKeyLibrary().
#include <brisa/seedkey.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace brisa::vehicle {

class SeedKeyLibrary {
public:
    // Loads a trusted library and resolves GenerateKeyEx. Not loaded
    // (untrusted, unreadable, no key function): the earlier key function
    // stays in use, and problem() says why.
    bool load(const std::string& path);
    std::string problem() const;
    bool available() const;
    // GenerateKeyEx's own status (0: the key is written); nothing (and no call)
    // when no key function is resolved.
    std::optional<std::int32_t> computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel, const char* variant,
                    std::uint8_t* key, std::uint32_t maxKeySize, std::uint32_t& actualKeySize) const;

private:
    using GenerateKeyExFn = BrisaGenerateKeyExFn;
    mutable std::mutex mutex_;
    GenerateKeyExFn AES_SEC_fun = nullptr;
    std::string loadProblem;
};

SeedKeyLibrary& defaultSeedKeyLibrary();

}  // namespace brisa::vehicle
