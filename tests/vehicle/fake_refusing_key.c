/* A seed-key library in C, written against the public header: it writes a
 * key and still returns status 7, as a library does that refuses the seed. */
#include <brisa/seedkey.h>

BRISA_SEEDKEY_EXPORT int32_t GenerateKeyEx(const uint8_t *ipSeedArray, uint32_t iSeedArraySize,
                                           const uint32_t iSecurityLevel, const char *ipVariant,
                                           uint8_t *iopKeyArray, uint32_t iMaxKeyArraySize,
                                           uint32_t *oActualKeyArraySize) {
    uint32_t i;
    (void)iSecurityLevel;
    (void)ipVariant;
    for (i = 0; i < iSeedArraySize && i < iMaxKeyArraySize; ++i) iopKeyArray[i] = (uint8_t)~ipSeedArray[i];
    *oActualKeyArraySize = i;
    return 7;
}
