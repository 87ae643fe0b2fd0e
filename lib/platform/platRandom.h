/*
 * platRandom.h --
 *
 *    The CryptoAPI random source (CryptAcquireContext, CryptGenRandom,
 *    CryptReleaseContext). Only verification contexts exist here: there
 *    are no key containers, so a context is good for nothing but random
 *    bytes, which come from the kernel's generator (getrandom). Failures
 *    return false with the CryptoAPI error (NTE_*) or the Windows error as
 *    the thread's last error.
 */
#pragma once

#include <cstdint>

typedef uintptr_t HCRYPTPROV;

/* Provider type and context flags. */
enum : uint32_t {
   PROV_RSA_FULL = 1,
   CRYPT_VERIFYCONTEXT = 0xF0000000u,
};

/* CryptoAPI errors. */
enum : uint32_t {
   NTE_BAD_UID = 0x80090001u,
   NTE_BAD_FLAGS = 0x80090009u,
   NTE_BAD_PROV_TYPE = 0x80090014u,
   NTE_BAD_KEYSET = 0x80090016u,
   NTE_BAD_KEYSET_PARAM = 0x8009001Fu,
};

/*
 * CryptAcquireContext: a verification context (container NULL, flags
 * CRYPT_VERIFYCONTEXT) of the full RSA provider; provider names the
 * provider or is NULL for the default one. A container gives
 * NTE_BAD_KEYSET_PARAM, other flags NTE_BAD_FLAGS, another type
 * NTE_BAD_PROV_TYPE.
 */
bool PlatRandom_AcquireContext(HCRYPTPROV *prov, const char *container, const char *provider,
                               uint32_t provType, uint32_t flags);

/*
 * CryptGenRandom: fills length bytes of buffer. A handle that is not a
 * live context gives NTE_BAD_UID.
 */
bool PlatRandom_GenRandom(HCRYPTPROV prov, uint32_t length, uint8_t *buffer);

/* CryptReleaseContext: flags must be 0 (NTE_BAD_FLAGS); a dead handle gives NTE_BAD_UID. */
bool PlatRandom_ReleaseContext(HCRYPTPROV prov, uint32_t flags);
