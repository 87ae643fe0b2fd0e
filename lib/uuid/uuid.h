/*
 * uuid.h --
 *
 *    The host UUID, which identifies the physical machine, and random
 *    identifiers in the same text form.
 *
 *    Host format: the 16 bytes as lower-case hex pairs separated by blanks,
 *    with a "-" between the two halves ("00 11 22 33 44 55 66 77-88 99 aa
 *    bb cc dd ee ff", 47 characters). Canonical form: "8-4-4-4-12" hex
 *    digits.
 *
 *    The host UUID comes from the firmware's SMBIOS table, else from WMI,
 *    and is computed once per boot: the first process to compute it keeps
 *    it in the volatile registry value HKLM\<product key>\volatile\UUIDHost
 *    and later processes read it from there. When neither source has one,
 *    the machine GUID stands in for it (and is not cached as the host UUID).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Room for a host-format text and its NUL. */
enum { UUID_HOST_TEXT_SIZE = 48 };

/*
 * The host UUID text, in a process-wide buffer that stays valid; the
 * machine GUID (possibly "") when no host UUID can be had. Safe from any
 * thread.
 */
const char *Uuid_GetHostUuid(void);

/* A new copy of Uuid_GetHostUuid (free()); NULL when memory runs out. */
char *Uuid_GetHostUuidCopy(void);

/* The 16 bytes in host format as a new string (free()); NULL when memory runs out. */
char *Uuid_FormatHost(const uint8_t bytes[16]);

/*
 * The host-format text (see UUID_Parse) written in canonical form into
 * buf of size bytes (37 are needed). Returns buf, or NULL when the text
 * does not parse or buf is too small.
 */
char *UUID_FormatCanonical(const char *hostText, char *buf, size_t size);

/*
 * The machine GUID Windows keeps for cryptography (the registry value
 * HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid, else the machine's
 * installation id from the platform), read once into a process-wide
 * buffer; "" when there is none.
 */
const char *Hostinfo_GetMachineGuid(void);

/*
 * Fills the first 20 bytes of out with the SHA-1 digest of the host UUID
 * text, the time of day in microseconds (8 bytes, little-endian) and 16
 * cryptographically random bytes. Panics when length is below 20 or the
 * random source fails.
 */
void CreateRandomUnstylizedString(int32_t length, uint8_t *out);

/*
 * A new random identifier in host format (free()): 20 bytes of
 * CreateRandomUnstylizedString with the first set to 0x52, so the text
 * always begins "52 ". NULL when memory runs out.
 */
char *UUID_CreateRandom(void);

/*
 * The location UUID of path under scheme 0-3, in host format (free()):
 * the first 16 bytes of a SHA-1 digest. Scheme 0 digests the host UUID
 * and the path as given; scheme 3 (the current one) a version mark, the
 * host UUID and the path made absolute; schemes 1 and 2 are the older forms (the path alone, and the
 * path in lower case). NULL, with a log line, for another scheme or no
 * path.
 */
char *UUID_Create(const char *path, int scheme);
