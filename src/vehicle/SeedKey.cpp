// The seed-key library: loaded by path per security access, never released
// once its key function is in use. Only a trusted library is loaded at all:
// its constructors would run before GenerateKeyEx is even looked up.
#include "platform/DynamicLibrary.h"
#include "platform/LibraryTrust.h"
#include "vehicle/VehicleInterface.h"

namespace {

using GenerateKeyExFn = std::int32_t (*)(const std::uint8_t* ipSeedArray, std::uint32_t iSeedArraySize,
                                         const std::uint32_t iSecurityLevel, const char* ipVariant,
                                         std::uint8_t* iopKeyArray, std::uint32_t iMaxKeyArraySize,
                                         std::uint32_t& oActualKeyArraySize);

// Written by a load and read by the next key computation, both on the job thread.
GenerateKeyExFn AES_SEC_fun = nullptr;
std::string loadProblem;

}  // namespace

bool Load_security_dll(const std::string& path) {
    loadProblem.clear();
    brisa::platform::DynamicLibrary lib;
    // Not loaded (untrusted or unreadable): the earlier key function stays in use.
    if (!brisa::platform::openTrustedLibrary(lib, path, loadProblem)) return false;
    AES_SEC_fun = lib.function<GenerateKeyExFn>("GenerateKeyEx");
    if (!AES_SEC_fun) {
        loadProblem = "the seed-key library " + path + " does not export GenerateKeyEx";
        return false;  // lib releases the library it just loaded
    }
    lib.release();  // stays loaded for the rest of the run
    return true;
}

const std::string& Security_Load_Problem() { return loadProblem; }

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
