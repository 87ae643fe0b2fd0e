/*
 * dictionaryUtil.cpp --
 *
 *    The convenience layer over dictionaries (dict/dictionaryUtil.h):
 *    printf-keyed getters and setters, the enumeration getter, derived
 *    file names, iteration, the text rendering of values, prefix
 *    operations, the keys of encrypted dictionaries, and the log of a
 *    dictionary's entries.
 */
#include "dict/dictionaryUtil.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictionaryInt.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/mem.h"
#include "string/str.h"
#include "user/msg.h"

namespace {

// Counts the terminating NUL, so a formatted name keeps at most 1023 bytes. Longer names are cut,
// and two that differ only past the cut address the same entry.
enum {
   DICT_NAME_SIZE = 1024,
};

/* A name formatted from a printf format, cut at a character boundary. */
struct DictName {
   char text[DICT_NAME_SIZE];

   void Format(const char *fmt, va_list args) { Str_FormatTruncV(text, sizeof text, fmt, args); }
};

// Declares n in the caller's scope and fills it from the arguments after fmt. It has to be a
// macro, because va_start works only inside the variadic function itself, with its last named
// parameter. It expands to a declaration and a statement, so it cannot be the unbraced body of an
// if.
#define DICT_FORMAT_NAME(n, fmt)        \
   DictName n;                          \
   do {                                 \
      va_list args_;                    \
      va_start(args_, fmt);             \
      (n).Format((fmt), args_);         \
      va_end(args_);                    \
   } while (0)

// Reads one value by type code. T must be the C type that the code stands for (bool for DICT_BOOL,
// int32_t for DICT_LONG, const char * for DICT_STRING), since the value passes through a void
// pointer and nothing checks the match.
template <typename T>
T
DictGet(Dictionary *dict, T defaultValue, int type, const char *name)
{
   // The result may point at the local defaultValue or at storage the next read reuses, so it is
   // dereferenced here and the pointer itself never leaves the function.
   return *static_cast<T *>(Dictionary_GetEntryValue(dict, &defaultValue, type, name));
}

// The string getters hand out a heap copy that the caller frees, because the dictionary's own text
// may not outlive a later read or change.
char *
DictGetStringCopy(Dictionary *dict, const char *defaultValue, int type, const char *name)
{
   return MEM_STRDUP_OR_DIE(DictGet<const char *>(dict, defaultValue, type, name));
}

/* The value text of Dictionary_Iterate and Dictionary_GetAsString. */
const char *
DictValueText(DictionaryEntry *e)
{
   return DictionaryEntryText(e);
}

// The test that Dictionary_UnsetPrefix hands to DictionaryRemove, with the prefix as data. It
// compares plain leading characters and knows no separators: "scsi0" matches "SCSI0:1.present" and
// "scsi01.present" alike. An empty prefix matches every entry.
bool
DictPrefixNoCase(const DictionaryEntry *entry, void *data)
{
   const char *prefix = static_cast<const char *>(data);
   return entry != nullptr && strncasecmp(entry->name, prefix, strlen(prefix)) == 0;
}

}  // namespace

/* An annotation may carry a password. */
bool
Dictionary_IsSecretName(const char *name)
{
   // The suffix test needs at least one character before ".key", so the bare name ".key" is not
   // secret. For "ethernet0.key", 13 bytes long, the comparison starts at offset 9; "monkey" fails
   // because its last four bytes are "nkey".
   size_t len = strlen(name);
   return strcasecmp(name, "dataFileKey") == 0 || strcasecmp(name, "annotation") == 0 ||
          (len >= 5 && strcasecmp(name + len - 4, ".key") == 0);
}

/*
 *----------------------------------------------------------------------
 * Printf-keyed accessors
 *----------------------------------------------------------------------
 */

void
Dictionary_SetF(Dictionary *dict, const char *text, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &text, DICT_ANY, n.text);
}

// Setters pass the address of the value, which for text means the address of the char pointer and
// not the text itself.
void
Dictionary_SetStringF(Dictionary *dict, const char *text, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &text, DICT_STRING, n.text);
}

void
Dictionary_SetStringPlainF(Dictionary *dict, const char *text, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &text, DICT_STRING | DICT_FLAG_PLAIN, n.text);
}

// DICT_FLAG_PLAIN lets the lookup see plain entries that are hidden from a getter without the
// flag, so this and the ordinary string read can answer differently for one name.
char *
Dictionary_GetStringPlainF(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGetStringCopy(dict, defaultValue, DICT_STRING | DICT_FLAG_PLAIN, n.text);
}

void
Dictionary_SetBoolF(Dictionary *dict, bool value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &value, DICT_BOOL, n.text);
}

void
Dictionary_SetBoolPlainF(Dictionary *dict, bool value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &value, DICT_BOOL | DICT_FLAG_PLAIN, n.text);
}

bool
Dictionary_GetBoolF(Dictionary *dict, bool defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGet<bool>(dict, defaultValue, DICT_BOOL, n.text);
}

bool
Dictionary_GetBoolPlainF(Dictionary *dict, bool defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGet<bool>(dict, defaultValue, DICT_BOOL | DICT_FLAG_PLAIN, n.text);
}

// DICT_LONG is 32 bits wide whatever the platform's long is; wider values go through the Int64
// accessors.
void
Dictionary_SetLongF(Dictionary *dict, int32_t value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &value, DICT_LONG, n.text);
}

void
Dictionary_SetLongPlainF(Dictionary *dict, int32_t value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &value, DICT_LONG | DICT_FLAG_PLAIN, n.text);
}

int32_t
Dictionary_GetLongF(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGet<int32_t>(dict, defaultValue, DICT_LONG, n.text);
}

int32_t
Dictionary_GetLongPlainF(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGet<int32_t>(dict, defaultValue, DICT_LONG | DICT_FLAG_PLAIN, n.text);
}

void
Dictionary_SetInt64F(Dictionary *dict, int64_t value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &value, DICT_INT64, n.text);
}

int64_t
Dictionary_GetInt64F(Dictionary *dict, int64_t defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGet<int64_t>(dict, defaultValue, DICT_INT64, n.text);
}

int64_t
Dictionary_GetPlainInt64(Dictionary *dict, int64_t defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   return DictGet<int64_t>(dict, defaultValue, DICT_INT64 | DICT_FLAG_PLAIN, n.text);
}

void
Dictionary_SetPlainInt64(Dictionary *dict, int64_t value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_SetEntry(dict, &value, DICT_INT64 | DICT_FLAG_PLAIN, n.text);
}

void
Dictionary_UnsetF(Dictionary *dict, const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   Dictionary_Unset(dict, n.text);
}

// Matches the value without case against a NULL-terminated list and returns a heap copy of the
// list's spelling, not the dictionary's: a stored "BRIDGED" with "bridged" allowed gives
// "bridged". Otherwise the default is returned as given, without being checked against the list.
char *
Dictionary_GetEnumF(Dictionary *dict, const char *defaultValue, const char *const *allowed,
                    const char *fmt, ...)
{
   DICT_FORMAT_NAME(n, fmt);
   const char *value = DictGet<const char *>(dict, defaultValue, DICT_STRING, n.text);
   if (value != nullptr) {
      for (const char *const *a = allowed; *a != nullptr; a++) {
         if (strcasecmp(value, *a) == 0) {
            return MEM_STRDUP_OR_DIE(*a);
         }
      }
      // An empty value counts as unset and falls back to the default without a message.
      if (*value != '\0') {
         if (defaultValue != nullptr) {
            Msg_PostFmt(MSG_ERROR,
                        "@&!*@*@(msg.dictionary.notEnum)Value \"%s\" for variable \"%s\" is "
                        "not a valid value. Using value \"%s\".\n",
                        value, n.text, defaultValue);
         } else {
            Msg_PostFmt(MSG_ERROR,
                        "@&!*@*@(msg.dictionary.notEnumAndNoDefault)Value \"%s\" for "
                        "variable \"%s\" is not a valid value.\n",
                        value, n.text);
         }
      }
   }
   return MEM_STRDUP_OR_DIE(defaultValue);
}

/*
 *----------------------------------------------------------------------
 * Utilities
 *----------------------------------------------------------------------
 */

char *
Dictionary_DeriveFileName(Dictionary *dict, const char *path, const char *name,
                          const char *suffix)
{
   char *entryName = suffix != nullptr ? Str_FormatAllocOrDie(nullptr, "%s.%s", name, suffix)
                                       : MEM_STRDUP_OR_DIE(name);
   const char *value = DictGet<const char *>(dict, nullptr, DICT_STRING, entryName);
   // The name can go before value is used: value points to the entry's text, not into the name.
   free(entryName);
   if (value == nullptr || *value == '\0') {
      return nullptr;
   }
   char *result = File_MakePathWithExtension(path, value, nullptr);
   if (result == nullptr || *result == '\0') {
      Log_Message("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
      free(result);
      return nullptr;
   }
   return result;
}

// The index passed to fn is the entry's place in the whole list, skipped defaults included, while
// the result counts only the calls. With three entries of which the second is a skipped default,
// fn gets 0 and 2 and the result is 2. The next pointer is read after fn returns, so fn must not
// remove the entry it is given.
int
Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *data, bool includeDefaults)
{
   int calls = 0;
   int index = 0;
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next, index++) {
      if (e->level == DICT_LEVEL_DEFAULT && !includeDefaults) {
         continue;
      }
      fn(e->name, DictValueText(e), index, data);
      calls++;
   }
   return calls;
}

const char *
Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryFind(dict, name);
   // DictionaryFind also returns plain entries that ordinary lookups must not see, hence the
   // second test.
   if (e == nullptr || DictionaryIsHidden(dict, e)) {
      return nullptr;
   }
   return DictValueText(e);
}

void
Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix)
{
   DictionaryRemove(dict, DictPrefixNoCase, const_cast<char *>(prefix));
}

// Changes existing entries only and creates none. Entries of another type are left alone, but
// untyped ones are taken along. The forced set marks an entry modified even if its value stays
// equal, and the program level makes a former default show up in Dictionary_Iterate and
// Dictionary_Log.
void
Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, int type, const void *value)
{
   size_t len = strlen(prefix);
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (strncmp(e->name, prefix, len) == 0 && (e->type == DICT_ANY || e->type == type)) {
         DictionarySetValue(e, value, type, DICT_LEVEL_PROGRAM, true);
      }
   }
}

/*
 *----------------------------------------------------------------------
 * Keys
 *----------------------------------------------------------------------
 */

bool
Dictionary_IsEncrypted(Dictionary *dict)
{
   // A key safe means the dictionary is unlocked. Without one, both entries must be present for it
   // to count as encrypted but still locked; either alone is not enough.
   return dict->keySafe != nullptr || (Dictionary_HasEntry(dict, "encryption.data") &&
                                       Dictionary_HasEntry(dict, "encryption.keySafe"));
}

KeySafe *
Dictionary_GetKeySafe(Dictionary *dict)
{
   // Still owned by the dictionary, and NULL while it is locked or not encrypted.
   return dict->keySafe;
}

bool
Dictionary_CopyKeys(Dictionary *target, Dictionary *source)
{
   // The target's old keys go first, so after any failure below it has none. Target and source
   // must be different dictionaries, or the keys to be copied would be freed here.
   DictionaryFreeKeys(target);
   if (source->keySafe == nullptr || source->dataKey == nullptr) {
      return false;
   }
   KeySafe *copy;
   if (KeySafe_Clone(source->keySafe, &copy) != KEYSAFE_ERROR_SUCCESS) {
      return false;
   }
   target->keySafe = copy;
   target->dataKey = CryptoKey_Clone(source->dataKey);
   return true;
}

// Detaches both keys so that the clear cannot free them, then puts the same objects back. A
// pointer obtained earlier from Dictionary_GetKeySafe therefore stays valid.
void
Dictionary_ClearKeepKeys(Dictionary *dict)
{
   KeySafe *keySafe = dict->keySafe;
   CryptoKey *dataKey = dict->dataKey;
   dict->keySafe = nullptr;
   dict->dataKey = nullptr;
   Dictionary_Clear(dict);
   dict->keySafe = keySafe;
   dict->dataKey = dataKey;
}

/*
 *----------------------------------------------------------------------
 * Logging
 *----------------------------------------------------------------------
 */

void
Dictionary_Log(Dictionary *dict)
{
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (e->level == DICT_LEVEL_DEFAULT) {
         continue;
      }
      /* Secret names are masked in every dictionary, encrypted or not. */
      if (Dictionary_IsSecretName(e->name)) {
         Log_Message("DICT %25s = <not printed>\n", e->name);
         continue;
      }
      // The type selects which member of value is read. The default case takes every remaining
      // type as text and prints a NULL text as empty.
      switch (e->type) {
      case DICT_BOOL:
         Log_Message("DICT %25s = %s\n", e->name, e->value.boolValue ? "TRUE" : "FALSE");
         break;
      case DICT_LONG:
      case DICT_TRISTATE:
         Log_Message("DICT %25s = %i\n", e->name, e->value.int32Value);
         break;
      case DICT_DOUBLE:
         Log_Message("DICT %25s = %g\n", e->name, e->value.doubleValue);
         break;
      case DICT_INT64:
         Log_Message("DICT %25s = %I64d\n", e->name, e->value.int64Value);
         break;
      default:
         Log_Message("DICT %25s = %s\n", e->name, e->value.text != nullptr ? e->value.text : "");
         break;
      }
   }
}
