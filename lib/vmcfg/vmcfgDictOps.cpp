/*
 * vmcfgDictOps.cpp --
 *
 *    The dictionary operations table over a plain or unlocked encrypted
 *    dictionary, and the version and suffix helpers of the translation
 *    steps. Each slot hands its key to the dictionary through "%s", so a
 *    key holding '%' is never read as a format.
 */
#include "vmcfg/vmcfgDictOps.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dict/dictionaryUtil.h"
#include "unicode/unicode.h"

// The dictionary's answer goes back unchanged, so the caller owns and frees the string. With a
// null defaultValue an absent key answers null, which callers have to expect.
static char *
OpsGetString(Dictionary *d, const char *defaultValue, const char *key)
{
   return Dictionary_GetStringFmt(d, defaultValue, "%s", key);
}

// The slots named Default go to the dictionary's Plain functions and their namesakes to the
// ordinary ones; keep that pairing when adding a slot.
static char *
OpsGetStringDefault(Dictionary *d, const char *defaultValue, const char *key)
{
   return Dictionary_GetStringPlainF(d, defaultValue, "%s", key);
}

// The value comes before the key, as in the other setters. Both are plain character pointers here,
// so a call with the two swapped still compiles.
static void
OpsSetString(Dictionary *d, const char *value, const char *key)
{
   Dictionary_SetStringF(d, value, "%s", key);
}

static void
OpsSetStringDefault(Dictionary *d, const char *value, const char *key)
{
   Dictionary_SetStringPlainF(d, value, "%s", key);
}

// The allowed list ends with a null pointer, and the answer takes the list's spelling: with
// softPowerOn listed, a stored SOFTPOWERON comes back as softPowerOn.
static char *
OpsGetChoice(Dictionary *d, const char *defaultValue, const char *const *allowed,
             const char *key)
{
   return Dictionary_GetEnumF(d, defaultValue, allowed, "%s", key);
}

static int32_t
OpsGetLong(Dictionary *d, int32_t defaultValue, const char *key)
{
   return Dictionary_GetLongF(d, defaultValue, "%s", key);
}

static void
OpsSetLong(Dictionary *d, int32_t value, const char *key)
{
   Dictionary_SetLongF(d, value, "%s", key);
}

static int64_t
OpsGetInt64(Dictionary *d, int64_t defaultValue, const char *key)
{
   return Dictionary_GetInt64F(d, defaultValue, "%s", key);
}

static void
OpsSetInt64(Dictionary *d, int64_t value, const char *key)
{
   Dictionary_SetInt64F(d, value, "%s", key);
}

static bool
OpsGetBool(Dictionary *d, bool defaultValue, const char *key)
{
   return Dictionary_GetBoolF(d, defaultValue, "%s", key);
}

static bool
OpsGetBoolDefault(Dictionary *d, bool defaultValue, const char *key)
{
   return Dictionary_GetBoolPlainF(d, defaultValue, "%s", key);
}

static void
OpsSetBool(Dictionary *d, bool value, const char *key)
{
   Dictionary_SetBoolF(d, value, "%s", key);
}

static void
OpsSetBoolDefault(Dictionary *d, bool value, const char *key)
{
   Dictionary_SetBoolPlainF(d, value, "%s", key);
}

static int
OpsSetExtraString(Dictionary *d, const char *value, const char *key)
{
   // The comparison ends with the shorter string, so the nine characters of userExtra fail against
   // the ten of the prefix, while userExtra. alone passes. Other keys are dropped and still answer
   // 0.
   if (key != nullptr &&
       strncasecmp(key, VMCFG_EXTRA_KEY_PREFIX, VMCFG_EXTRA_KEY_PREFIX_LEN) == 0) {
      Dictionary_SetF(d, value, "%s", key);
   }
   return 0;
}

static bool
OpsIsUnset(Dictionary *d, const char *key)
{
   // This call takes the key itself, not a format, so no "%s" stands before it.
   return Dictionary_IsEntryDefault(d, key);
}

static void
OpsUnset(Dictionary *d, const char *key)
{
   Dictionary_UnsetF(d, "%s", key);
}

static void
OpsUnsetPrefix(Dictionary *d, const char *prefix)
{
   Dictionary_UnsetPrefix(d, prefix);
}

static int
OpsIterate(Dictionary *d, VmCfgDictIterateFn fn, void *data, bool includeDefaults)
{
   return Dictionary_Iterate(d, fn, data, includeDefaults);
}

void
VmdbVmCfgUtil_InitDictOps(VmCfgDictOps *ops, Dictionary *dictionary)
{
   // Clearing first means that a slot without an assignment below is null rather than an
   // indeterminate pointer.
   memset(ops, 0, sizeof *ops);
   ops->dictionary = dictionary;
   ops->getString = OpsGetString;
   ops->getStringDefault = OpsGetStringDefault;
   ops->setString = OpsSetString;
   ops->setStringDefault = OpsSetStringDefault;
   ops->getChoice = OpsGetChoice;
   ops->getLong = OpsGetLong;
   ops->setLong = OpsSetLong;
   ops->getInt64 = OpsGetInt64;
   ops->setInt64 = OpsSetInt64;
   ops->getBool = OpsGetBool;
   ops->getBoolDefault = OpsGetBoolDefault;
   ops->setBool = OpsSetBool;
   ops->setBoolDefault = OpsSetBoolDefault;
   ops->setExtraString = OpsSetExtraString;
   ops->isUnset = OpsIsUnset;
   ops->unset = OpsUnset;
   ops->unsetPrefix = OpsUnsetPrefix;
   ops->iterate = OpsIterate;
}

bool
VmCfg_IsConfigVersion8(uint32_t configVersion)
{
   return configVersion >= 8;
}

bool
VmCfg_StrEndsWithIgnoreCase(const char *text, const char *suffix)
{
   if (text == nullptr || suffix == nullptr ||
       !Unicode_IsBufferValid(text, -1, STRING_ENCODING_UTF8) ||
       !Unicode_IsBufferValid(suffix, -1, STRING_ENCODING_UTF8)) {
      return false;   /* a stray continuation byte would start inside a character */
   }
   /* Fold both first: folding may change a character's byte length. */
   char *t = Unicode_FoldCase(text);
   char *s = Unicode_FoldCase(suffix);
   bool ends = false;
   if (t != nullptr && s != nullptr) {
      size_t tl = strlen(t);
      size_t sl = strlen(s);
      // Checked before the subtraction, which is unsigned and would wrap for a longer suffix. For
      // a.pqdk and .PQDK the folded lengths are 6 and 5, so the comparison starts at offset 1.
      if (sl <= tl) {
         unsigned char first = (unsigned char)t[tl - sl];
         // UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, the middle of a
         // character. An empty suffix skips this test and matches, as zero bytes compare equal.
         bool onBoundary = sl == 0 || (first & 0xC0) != 0x80;
         ends = onBoundary && memcmp(t + tl - sl, s, sl) == 0;
      }
   }
   free(t);
   free(s);
   return ends;
}
