/*
 * platDataProtect.h --
 *
 *    The data-protection calls (CryptProtectData, CryptUnprotectData) of
 *    the built-in module "crypt32.dll": data sealed with AES-256-GCM under
 *    a 32-byte key: with CRYPTPROTECT_LOCAL_MACHINE the machine's
 *    "$PELQAR_ROOT/protect/machine.key", without it the effective user's
 *    "$PELQAR_ROOT/users/<user>/protect/user.key" (both mode 0600; the
 *    first caller that may create a key makes it). A protected blob is
 *
 *       "PQDP", scope (32-bit LE, 1 machine, 2 user), description length
 *       in bytes (32-bit LE), description (UTF-16LE with its terminator),
 *       12-byte nonce, ciphertext, 16-byte tag
 *
 *    with everything before the nonce and then the entropy as associated
 *    data. Unprotecting takes the key of the blob's own scope, so a user
 *    blob opens only for the user who sealed it under the same root. A
 *    caller that cannot read (or make) the key gets 5; a blob that does
 *    not open under the key, the entropy and its own description (another
 *    user's, another root's) gets 13. The output buffers are released
 *    with free().
 */
#pragma once

#include <cstdint>

/* DATA_BLOB. */
struct PlatDataBlob {
   uint32_t cbData;
   uint8_t *pbData;
};

enum : uint32_t {
   PLAT_CRYPTPROTECT_UI_FORBIDDEN = 0x1,
   PLAT_CRYPTPROTECT_LOCAL_MACHINE = 0x4,
};

/*
 * CryptProtectData: seals in (entropy may be NULL) under description
 * (UTF-16, may be NULL: empty) into *out. reserved and prompt must be NULL.
 */
bool PlatDataProtect_Protect(const PlatDataBlob *in, const char16_t *description,
                             const PlatDataBlob *entropy, void *reserved, void *prompt,
                             uint32_t flags, PlatDataBlob *out);

/*
 * CryptUnprotectData: opens a blob of PlatDataProtect_Protect into *out
 * and, when description is not NULL, hands out the stored description
 * as a new UTF-16 string (free()).
 */
bool PlatDataProtect_Unprotect(const PlatDataBlob *in, char16_t **description,
                               const PlatDataBlob *entropy, void *reserved, void *prompt,
                               uint32_t flags, PlatDataBlob *out);
