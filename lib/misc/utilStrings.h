/*
 * utilStrings.h --
 *
 *    A list of strings carried as one text: each string followed by a NUL
 *    byte, the whole escaped so that every NUL byte and every '#' becomes
 *    '#' and two upper-case hexadecimal digits. Key locators and policy
 *    identifiers keep several texts in one field this way.
 */
#pragma once

#include <cstddef>

/* The combined text of count strings (a new string), or NULL on a NULL argument. */
char *Util_CombineStrings(const char *const *strings, size_t count);

/*
 * The strings of a combined text: a new NULL-ended array of new strings
 * (Util_FreeStringList) and their count. NULL when the text is not a
 * combined text (a bad escape, or bytes after the last NUL).
 */
char **Util_SplitStrings(const char *text, size_t *count);
void Util_FreeStringList(char **strings, size_t count);
