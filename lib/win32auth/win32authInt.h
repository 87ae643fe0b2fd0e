/*
 * win32authInt.h --
 *
 *    What the files of the authorization service's client share.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* A new formatted string (dies when memory runs out). */
char *Win32AuthFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Copies text into a caller's buffer (NULL or size 0: nothing), cut to fit. */
void Win32AuthCopyError(char *error, size_t errorSize, const char *text);

/* The text after a reply's first six characters: empty for a reply that short. */
const char *Win32AuthReplyText(const char *reply);

/* The account store's entropy value (WIN32AUTH_ACCOUNT_ENTROPY_BYTES bytes, built once). */
const uint8_t *Win32AuthAccountEntropy(void);
