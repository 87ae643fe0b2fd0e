/*
 * dictionaryUtil.h --
 *
 *    Convenience layer over dictionaries: typed getters and setters whose
 *    entry name is a printf format (formatted into 1024 bytes, cut at a
 *    character boundary), an enumeration getter, file names derived from
 *    entries, iteration, prefix operations and the keys of encrypted
 *    dictionaries.
 *
 *    "Normal" getters do not see the plain entries of an unlocked
 *    encrypted dictionary (they answer the default); "Plain" getters see
 *    every entry and make a new default entry plain. String getters
 *    return a new copy (NULL stays NULL) that the caller frees.
 */
#pragma once

#include <cstdint>

#include "dict/dictionary.h"

/* ---- Printf-keyed accessors ---- */

void Dictionary_SetF(Dictionary *dict, const char *text, const char *fmt, ...);
void Dictionary_SetStringF(Dictionary *dict, const char *text, const char *fmt, ...);
void Dictionary_SetStringPlainF(Dictionary *dict, const char *text, const char *fmt, ...);
char *Dictionary_GetStringPlainF(Dictionary *dict, const char *defaultValue, const char *fmt,
                                 ...);
void Dictionary_SetBoolF(Dictionary *dict, bool value, const char *fmt, ...);
void Dictionary_SetBoolPlainF(Dictionary *dict, bool value, const char *fmt, ...);
bool Dictionary_GetBoolF(Dictionary *dict, bool defaultValue, const char *fmt, ...);
bool Dictionary_GetBoolPlainF(Dictionary *dict, bool defaultValue, const char *fmt, ...);
void Dictionary_SetLongF(Dictionary *dict, int32_t value, const char *fmt, ...);
void Dictionary_SetLongPlainF(Dictionary *dict, int32_t value, const char *fmt, ...);
int32_t Dictionary_GetLongF(Dictionary *dict, int32_t defaultValue, const char *fmt, ...);
int32_t Dictionary_GetLongPlainF(Dictionary *dict, int32_t defaultValue, const char *fmt, ...);
void Dictionary_SetInt64F(Dictionary *dict, int64_t value, const char *fmt, ...);
/*
 * A 64-bit value read with plain entries seen: an absent name becomes a
 * plain default entry holding the default; untyped text is converted
 * (the default answering text that is not a number).
 */
int64_t Dictionary_GetPlainInt64(Dictionary *dict, int64_t defaultValue, const char *fmt, ...);
/* Sets a plain 64-bit entry. */
void Dictionary_SetPlainInt64(Dictionary *dict, int64_t value, const char *fmt, ...);
int64_t Dictionary_GetInt64F(Dictionary *dict, int64_t defaultValue, const char *fmt, ...);
void Dictionary_UnsetF(Dictionary *dict, const char *fmt, ...);

/*
 * A copy of the allowed value (from the NULL-terminated list, compared
 * without case) that the entry holds; otherwise a copy of the default
 * (NULL without one), after posting why when the entry was not empty.
 */
char *Dictionary_GetEnumF(Dictionary *dict, const char *defaultValue, const char *const *allowed,
                          const char *fmt, ...);

/* ---- Utilities ---- */

/*
 * Names that hold secrets in every dictionary (a data file's key, an
 * annotation, any "*.key"): logs mask their values.
 */
bool Dictionary_IsSecretName(const char *name);

/*
 * The file named by the entry "name.suffix" (or "name" without suffix),
 * resolved against the directory of path; NULL when the entry is empty
 * or absent. The caller frees it.
 */
char *Dictionary_DeriveFileName(Dictionary *dict, const char *path, const char *name,
                                const char *suffix);

/* Called for each entry with its name, value text (see Dictionary_GetAsString) and index. */
typedef void (*DictionaryIterateFn)(const char *name, const char *value, int index, void *data);

/* Calls fn for every entry in entry order (default entries only when asked); the call count. */
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *data, bool includeDefaults);

/*
 * The entry's value as text, borrowed: the text itself for text entries,
 * else the entry's text cache, replaced on each call. NULL when absent or
 * hidden.
 */
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);

/* Removes the entries whose names begin with prefix (compared without case). */
void Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix);

/*
 * Gives every entry whose name begins with prefix (compared with case)
 * and whose type is DICT_ANY or type the value value points at.
 */
void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, int type,
                                 const void *value);

/* ---- Keys ---- */

/* Whether it holds a key safe or has visible "encryption.data" and "encryption.keySafe". */
bool Dictionary_IsEncrypted(Dictionary *dict);

/* Its key safe (borrowed) or NULL. */
KeySafe *Dictionary_GetKeySafe(Dictionary *dict);

/*
 * The target drops its keys and gets a copy of the source's key safe and
 * a new reference to its data key; false when either fails (the target
 * then holds neither).
 */
bool Dictionary_CopyKeys(Dictionary *target, Dictionary *source);

/* Dictionary_Clear that keeps the key safe and the data key. */
void Dictionary_ClearKeepKeys(Dictionary *dict);
