// The seed-key library: loaded by path per security access, never released
// once its key function is in use. Only a trusted library is loaded at all:
// its constructors would run before GenerateKeyEx is even looked up.
#include "platform/DynamicLibrary.h"
#include "platform/LibraryTrust.h"
#include "vehicle/SeedKeyLibrary.h"

namespace brisa::vehicle {

bool SeedKeyLibrary::load(const std::string& path) {
    std::string problem;
    brisa::platform::DynamicLibrary lib;
    // Not loaded (untrusted or unreadable): the earlier key function stays in use.
    if (!brisa::platform::openTrustedLibrary(lib, path, *trust_, problem)) {
        std::lock_guard lock(mutex_);
        loadProblem = problem;
        return false;
    }
    const auto fn = lib.function<GenerateKeyExFn>("GenerateKeyEx");
    std::lock_guard lock(mutex_);
    if (!fn) {
        AES_SEC_fun = nullptr;
        loadProblem = "the seed-key library " + path + " does not export GenerateKeyEx";
        return false;  // lib releases the library it just loaded
    }
    AES_SEC_fun = fn;
    loadProblem.clear();
    lib.release();  // stays loaded for the rest of the run
    return true;
}

std::string SeedKeyLibrary::problem() const {
    std::lock_guard lock(mutex_);
    return loadProblem;
}

bool SeedKeyLibrary::available() const {
    std::lock_guard lock(mutex_);
    return AES_SEC_fun != nullptr;
}

std::optional<std::int32_t> SeedKeyLibrary::computeKey(const std::uint8_t* seed, std::uint32_t seedSize,
                                                       std::uint32_t securityLevel, const char* variant,
                                                       std::uint8_t* key, std::uint32_t maxKeySize,
                                                       std::uint32_t& actualKeySize) const {
    GenerateKeyExFn fn = nullptr;
    {
        std::lock_guard lock(mutex_);
        fn = AES_SEC_fun;
    }
    if (!fn) return std::nullopt;
    return fn(seed, seedSize, securityLevel, variant, key, maxKeySize, &actualKeySize);
}

SeedKeyLibrary& defaultSeedKeyLibrary() {
    static SeedKeyLibrary library(brisa::platform::processRunTrust());
    return library;
}

}  // namespace brisa::vehicle
