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

/*
 * The service's replies, as read off its pipe (NUL-terminated):
 *  - to the exec request: 0 for "OK...", else 3 with the localized message in error;
 *  - to a thread notice: true for "OK"; otherwise false with a new message in *error;
 *  - to an open: true for "TOKEN <hex handle>", the file then coming with the pipe;
 *    otherwise false with a new message in *text (the service's error, a malformed
 *    token, an unknown reply).
 */
int Win32AuthLaunchReply(const char *reply, char *error, size_t errorSize);
bool Win32AuthThreadReply(const char *reply, char **error);
bool Win32AuthOpenReply(const char *reply, char **text);
