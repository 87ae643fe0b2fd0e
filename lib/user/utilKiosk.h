/*
 * utilKiosk.h --
 *
 *    Process-level helpers of the kiosk player: whether the user is an
 *    administrator, dotted version comparison, and the escaped encoding
 *    of a list of strings in one text.
 */
#pragma once

#include <cstddef>

/*
 * 1 when the calling thread's user (the process's, as nothing
 * impersonates) is a member of the local Administrators group, 0 when
 * not, the negative number of the step that failed otherwise.
 */
int Util_IsUserAdmin(void);

/*
 * Compares two versions "a.b.c.d.e" part by part (missing parts are 0, a
 * text without a number counts as 1.0.0.0.0): -1, 0 or 1.
 */
int Util_CompareDottedVersion(const char *v1, const char *v2);

/*
 * The texts joined, each followed by a NUL, with NUL and '#' escaped as
 * '#' and two hex digits: one new text.
 */
char *Util_EncodeStringList(const char *const *list, size_t count);

/*
 * The list an encoded text holds: a new NULL-terminated array of new
 * texts (free each and the array) and their count in *count; NULL when
 * memory runs out.
 */
char **Util_DecodeStringList(const char *text, size_t *count);
