/*
 * brisa/seedkey.h: the entry point of a Brisa seed-key library.
 *
 * Security access (UDS service 27) asks the ECU for a seed and sends back the
 * key that a seed-key library computes from it. Such a library is a shared
 * object (ELF, built for the same machine and word size as Brisa) that
 * exports one C function, GenerateKeyEx, declared below. Include this header
 * where the function is defined, so the compiler checks its signature:
 *
 *     #include <brisa/seedkey.h>
 *     BRISA_SEEDKEY_EXPORT int32_t GenerateKeyEx(const uint8_t *seed, ...)
 *
 *     cc -shared -fPIC -o libmykeys.so mykeys.c
 *
 * Brisa loads a library only when it is trusted (installed in its seed-key
 * folder, named with brisa-flash --seedkey or Browse, or listed with
 * brisa-flash --trust), and only when it needs no library outside the
 * system's library folders: a library with a RUNPATH or RPATH of its own
 * (such as $ORIGIN) is refused, so link helpers of your own into it
 * statically. Its constructors run when it is loaded.
 */
#ifndef BRISA_SEEDKEY_H
#define BRISA_SEEDKEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the definition as exported even when built with -fvisibility=hidden. */
#define BRISA_SEEDKEY_EXPORT __attribute__((visibility("default")))

/* The status that means "the key is written"; any other value is the
 * library's own error code. */
#define BRISA_SEEDKEY_OK 0

/*
 * Computes the key for one seed. Called on the job's thread, once per
 * security access, after a positive seed answer; several flash jobs of one
 * process (brisa-station, the window's station page) may call it at the same
 * time from different threads, so keep no unguarded state between calls.
 *
 * ipSeedArray          the seed: the ECU's answer from its third byte on
 *                      (67 01 11 22 33 44 gives the 4 bytes 11 22 33 44)
 * iSeedArraySize       the number of seed bytes, 0 to 98
 * iSecurityLevel       the requestSeed sub-function of the service: 1 for
 *                      SecurityLevel "ONE" (requests 27 01 / 27 02), 3 for
 *                      "THREE" (27 03 / 27 04); 1 for any other level text
 * ipVariant            always NULL today; reserved for a variant text
 * iopKeyArray          where to write the key
 * iMaxKeyArraySize     the room at iopKeyArray: 98 bytes
 * oActualKeyArraySize  where to store the length of the key written
 *
 * Returns BRISA_SEEDKEY_OK (0) when the key is written. The key is sent as
 * long as the seed (iSeedArraySize bytes from iopKeyArray), whatever length
 * is stored in oActualKeyArraySize. Any other status stops the service with
 * "seed-key library returned N" (N the status in decimal) and sends no key,
 * so the ECU's attempt counter is not used up; the job then runs its fail
 * procedure.
 *
 * Libraries written against the earlier C++ declaration, with
 * "uint32_t &oActualKeyArraySize", are called the same way: a reference is
 * passed as a pointer.
 */
BRISA_SEEDKEY_EXPORT int32_t GenerateKeyEx(const uint8_t *ipSeedArray, uint32_t iSeedArraySize,
                                           const uint32_t iSecurityLevel, const char *ipVariant,
                                           uint8_t *iopKeyArray, uint32_t iMaxKeyArraySize,
                                           uint32_t *oActualKeyArraySize);

/* The type of GenerateKeyEx, for dlsym. */
typedef int32_t (*BrisaGenerateKeyExFn)(const uint8_t *ipSeedArray, uint32_t iSeedArraySize,
                                        const uint32_t iSecurityLevel, const char *ipVariant, uint8_t *iopKeyArray,
                                        uint32_t iMaxKeyArraySize, uint32_t *oActualKeyArraySize);

#ifdef __cplusplus
}
#endif

#endif /* BRISA_SEEDKEY_H */
