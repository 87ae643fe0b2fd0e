/*
 * uuidInt.h --
 *
 *    Declarations shared by the files of the uuid module and its tests.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Searches the SMBIOS structures (length bytes) for the system UUID (the
 * last type-1 structure whose UUID is set) and writes it in host format
 * into out (UUID_HOST_TEXT_SIZE bytes). Never reads outside the length
 * bytes, whatever the structures' own lengths say: a structure that runs
 * past them ends the walk. Logs the first success and the first failure
 * of the process.
 */
bool UuidFindSmbiosUuid(const uint8_t *structures, size_t length, char *out);

/*
 * The same for a raw SMBIOS table as the firmware call hands it out
 * (bytes of it were read): the structures from offset 8 up to 8 + the
 * header's table length, but never past the bytes read.
 */
bool UuidFindSmbiosUuidInRawTable(const uint8_t *raw, size_t bytes, char *out);

/*
 * Parses canonical GUID text (at least 36 characters, "%lx-%hx-%hx" and
 * from offset 18 "-%2x%2x-%2x%2x%2x%2x%2x%2x"): the first three groups are
 * stored as little-endian 32-, 16- and 16-bit values, the last eight bytes
 * in their written order.
 */
bool UuidParseCanonical(const char *text, uint8_t out[16]);

/* SHA-1 of length bytes (the module's own: the crypto library is not below it). */
void UuidSha1(const void *data, size_t length, uint8_t digest[20]);

/* Forgets every process cache and log-once flag (tests: a new process). */
void UuidResetProcessState(void);
