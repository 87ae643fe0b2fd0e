/*
 * msgCatalogue.cpp --
 *
 *    The message catalogue behind the message layer: identifiers mapped to
 *    localized formats, names compared without case as dictionary names
 *    are.
 *
 *    Catalogue files are dictionary files ("<id> = \"<format>\"" lines,
 *    UTF-8 unless they name their encoding). A loaded catalogue keeps its
 *    dictionary and answers from it; entries set in memory
 *    (MsgCatalogueSet) come first.
 */
#include "user/msgInt.h"

#include "dict/dictionary.h"
#include "log/log.h"
#include "unicode/unicode.h"

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <strings.h>

namespace {
struct MsgNoCaseLess {
   bool operator()(const std::string &a, const std::string &b) const
   {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
   }
};
} // namespace

struct MsgCatalogue {
   std::map<std::string, std::string, MsgNoCaseLess> entries;
   Dictionary *dict = nullptr;
};

MsgCatalogue *
MsgCatalogueLoad(const char *path)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return nullptr;
   }
   if (!Dictionary_LoadWithDefaultEncoding(dict, path, 0, STRING_ENCODING_UTF8)) {
      Log_Message("MsgCatalogueLoad: cannot load \"%s\"\n", path);
      Dictionary_Destroy(dict);
      return nullptr;
   }
   MsgCatalogue *catalogue = new (std::nothrow) MsgCatalogue;
   if (catalogue == nullptr) {
      Dictionary_Destroy(dict);
      return nullptr;
   }
   catalogue->dict = dict;
   return catalogue;
}

MsgCatalogue *
MsgCatalogueCreate(void)
{
   return new (std::nothrow) MsgCatalogue;
}

void
MsgCatalogueSet(MsgCatalogue *catalogue, const char *id, const char *text)
{
   try {
      catalogue->entries[id] = text;
   } catch (const std::bad_alloc &) {
      /* The entry is simply missing: its message keeps its default text. */
   }
}

const char *
MsgCatalogueLookup(MsgCatalogue *catalogue, const char *id)
{
   try {
      auto it = catalogue->entries.find(id);
      if (it != catalogue->entries.end()) {
         return it->second.c_str();
      }
      if (catalogue->dict == nullptr || !Dictionary_HasEntry(catalogue->dict, id)) {
         return nullptr;
      }
      const char *none = nullptr;
      char **value = (char **)Dictionary_GetEntryValue(catalogue->dict, &none, DICT_STRING, id);
      return value != nullptr ? *value : nullptr;
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

void
MsgCatalogueDestroy(MsgCatalogue *catalogue)
{
   if (catalogue != nullptr) {
      Dictionary_Destroy(catalogue->dict);
   }
   delete catalogue;
}
