/*
 * pathHelper.cpp --
 *
 *    Path and text helpers of the VM process's publishers (contracts in
 *    pathHelper.h).
 */
#include "qor/pathHelper.h"

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "misc/mem.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char *
PathHelperCopy(const std::string &s)
{
   return MEM_STRDUP_OR_DIE(s.c_str());
}

}  // namespace

// For "a\b.c\disk.vmdk" the last dot follows the last backslash, giving "a\b.c\disk" and "vmdk".
// For "a\b.c\disk" the dot belongs to a directory, so the whole path is the base. A trailing dot
// gives an empty extension, not NULL, and a NULL path is split like an empty one.
void
PathHelper_SplitName(const char *path, char **base, char **extension)
{
   std::string copy(path == nullptr ? "" : path);
   size_t slash = copy.rfind('\\');
   size_t dot = copy.rfind('.');
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      *base = PathHelperCopy(copy.substr(0, dot));
      *extension = PathHelperCopy(copy.substr(dot + 1));
   } else {
      *base = PathHelperCopy(copy);
      *extension = nullptr;
   }
}

char *
PathHelper_Join(const char *base, const char *extension, const char *directory)
{
   if (base == nullptr) {
      return nullptr;
   }
   std::string s;
   if (directory != nullptr) {
      s.append(directory).append("\\");
   }
   s.append(base);
   if (extension != nullptr) {
      s.append(".").append(extension);
   }
   return PathHelperCopy(s);
}

// Neither text nor find may be NULL. An empty find matches at the start, so the replacement is put
// in front. A NULL replacement removes the match.
char *
TextHelper_ReplaceFirst(const char *text, const char *find, const char *replacement)
{
   const char *hit = strstr(text, find);
   if (hit == nullptr) {
      return nullptr;
   }
   std::string s(text, static_cast<size_t>(hit - text));
   s.append(replacement == nullptr ? "" : replacement).append(hit + strlen(find));
   return PathHelperCopy(s);
}

char *
TextHelper_Concat3(const char *a, const char *b, const char *c)
{
   std::string s;
   for (const char *part : {a, b, c}) {
      if (part != nullptr) {
         s.append(part);
      }
   }
   return PathHelperCopy(s);
}

char *
DictHelper_GetIfSet(Dictionary *dict, const char *name)
{
   // The check for a default entry comes before the value is read, so a caller can tell a value
   // that was really set from one that merely has a default.
   if (!Dictionary_HasEntry(dict, name) || Dictionary_IsEntryDefault(dict, name)) {
      return nullptr;
   }
   const char *value = Dictionary_GetAsString(dict, name);
   return value == nullptr ? nullptr : MEM_STRDUP_OR_DIE(value);
}
