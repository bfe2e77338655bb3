// The seed-key library: loaded by path per security access, never released
// once its key function is in use.
#include "platform/DynamicLibrary.h"
#include "vehicle/VehicleInterface.h"

namespace {

using GenerateKeyExFn = std::int32_t (*)(const std::uint8_t* ipSeedArray, std::uint32_t iSeedArraySize,
                                         const std::uint32_t iSecurityLevel, const char* ipVariant,
                                         std::uint8_t* iopKeyArray, std::uint32_t iMaxKeyArraySize,
                                         std::uint32_t& oActualKeyArraySize);

// Written by a load and read by the next key computation, both on the job thread.
GenerateKeyExFn AES_SEC_fun = nullptr;

}  // namespace

bool Load_security_dll(const std::string& path) {
    brisa::platform::DynamicLibrary lib;
    if (!lib.open(path)) return false;  // the earlier key function stays in use
    AES_SEC_fun = lib.function<GenerateKeyExFn>("GenerateKeyEx");
    if (!AES_SEC_fun) return false;  // lib releases the library it just loaded
    lib.release();                   // stays loaded for the rest of the run
    return true;
}

bool Security_Function_Available() { return AES_SEC_fun != nullptr; }

bool AES_SEC_FUNCTION(const std::uint8_t* ipSeedArray, std::uint32_t iSeedArraySize, const std::uint32_t iSecurityLevel,
                      const char* ipVariant, std::uint8_t* iopKeyArray, std::uint32_t iMaxKeyArraySize,
                      std::uint32_t& oActualKeyArraySize) {
    if (!AES_SEC_fun) return false;
    // The library's status is not passed on; the caller takes the key as long as the seed.
    AES_SEC_fun(ipSeedArray, iSeedArraySize, iSecurityLevel, ipVariant, iopKeyArray, iMaxKeyArraySize,
                oActualKeyArraySize);
    return true;
}
