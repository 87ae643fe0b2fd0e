/*
 * vmcfgDictOps.h --
 *
 *    The one table of dictionary operations through which every
 *    configuration translation step reaches a configuration dictionary,
 *    and the small helpers those steps share.
 *
 *    The table does not own its dictionary: whoever created the
 *    dictionary destroys it after the last use of the table. Every slot
 *    takes the dictionary back as its first argument and uses its key
 *    verbatim (never as a format). Strings returned by the getters are
 *    new copies that the caller frees with free().
 */
#pragma once

#include <cstdint>

#include "dict/dictionary.h"

/*
 * Raw configuration entries written back from VMDB reach the dictionary
 * only when their key begins with this prefix (compared without case over
 * its ten characters).
 */
#define VMCFG_EXTRA_KEY_PREFIX "userExtra."
enum { VMCFG_EXTRA_KEY_PREFIX_LEN = 10 };

typedef void (*VmCfgDictIterateFn)(const char *key, const char *value, int index, void *data);

/*
 * Filled by VmdbVmCfgUtil_InitDictOps over a dictionary (vmcfgDictOps.cpp),
 * which the file code (vmcfgFile.cpp) and the VM process's configuration
 * requests call.
 */
struct VmCfgDictOps {
   Dictionary *dictionary;
   char *(*getString)(Dictionary *d, const char *defaultValue, const char *key);
   char *(*getStringDefault)(Dictionary *d, const char *defaultValue, const char *key);
   void (*setString)(Dictionary *d, const char *value, const char *key);
   void (*setStringDefault)(Dictionary *d, const char *value, const char *key);
   char *(*getChoice)(Dictionary *d, const char *defaultValue, const char *const *allowed,
                      const char *key);
   int32_t (*getLong)(Dictionary *d, int32_t defaultValue, const char *key);
   void (*setLong)(Dictionary *d, int32_t value, const char *key);
   int64_t (*getInt64)(Dictionary *d, int64_t defaultValue, const char *key);
   void (*setInt64)(Dictionary *d, int64_t value, const char *key);
   bool (*getBool)(Dictionary *d, bool defaultValue, const char *key);
   bool (*getBoolDefault)(Dictionary *d, bool defaultValue, const char *key);
   void (*setBool)(Dictionary *d, bool value, const char *key);
   void (*setBoolDefault)(Dictionary *d, bool value, const char *key);
   /* Sets an untyped entry, only for keys with VMCFG_EXTRA_KEY_PREFIX; 0 either way. */
   int (*setExtraString)(Dictionary *d, const char *value, const char *key);
   /* True when the key is absent or holds only an entry a read created. */
   bool (*isUnset)(Dictionary *d, const char *key);
   void (*unset)(Dictionary *d, const char *key);
   void (*unsetPrefix)(Dictionary *d, const char *prefix);
   /* Visits the entries in order (read defaults only when asked); the count visited. */
   int (*iterate)(Dictionary *d, VmCfgDictIterateFn fn, void *data, bool includeDefaults);
};

/* Clears the table and fills it with the operations over dictionary. */
void VmdbVmCfgUtil_InitDictOps(VmCfgDictOps *ops, Dictionary *dictionary);

/* True for configuration version 8 or later: the newer key spellings apply. */
bool VmCfg_IsConfigVersion8(uint32_t configVersion);

/*
 * True when text ends with suffix, compared without case as Unicode;
 * false when the suffix is longer or would start inside a UTF-8 sequence.
 */
bool VmCfg_StrEndsWithIgnoreCase(const char *text, const char *suffix);
