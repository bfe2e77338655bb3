#pragma once
// One seed-key library binding: loaded by path, then asked for keys, with
// what was trusted for its run. Each flash session may hold its own.
#include <brisa/seedkey.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/LibraryTrust.h"

namespace brisa::vehicle {

class SeedKeyLibrary {
public:
    // A binding with a run trust of its own.
    SeedKeyLibrary() : trust_(&ownTrust_) {}
    // A binding judging by run (which outlives it).
    explicit SeedKeyLibrary(brisa::platform::RunTrust& run) : trust_(&run) {}
    SeedKeyLibrary(const SeedKeyLibrary&) = delete;
    SeedKeyLibrary& operator=(const SeedKeyLibrary&) = delete;

    // The libraries trusted for this binding's run, besides those installed or listed.
    brisa::platform::RunTrust& runTrust() const { return *trust_; }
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
    brisa::platform::RunTrust ownTrust_;
    brisa::platform::RunTrust* trust_;
    mutable std::mutex mutex_;
    GenerateKeyExFn AES_SEC_fun = nullptr;
    std::string loadProblem;
};

// The process's default binding, judging by brisa::platform::processRunTrust().
SeedKeyLibrary& defaultSeedKeyLibrary();

}  // namespace brisa::vehicle
