/*
 * msgCatalogue.cpp --
 *
 *    The message catalogue behind the message layer: identifiers mapped to
 *    localized formats, names compared without case as dictionary names
 *    are.
 *
 *    Catalogue files are dictionary files ("<id> = \"<format>\"" lines,
 *    UTF-8 unless they name their encoding). This build has no dictionary
 *    reader yet, so MsgCatalogueLoad fails and messages keep their default
 *    texts, which is also what a missing catalogue gives; catalogues made
 *    in memory (MsgCatalogueCreate) work as loaded ones will.
 */
#include "user/msgInt.h"

#include "log/log.h"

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
};

MsgCatalogue *
MsgCatalogueLoad(const char *path)
{
   Log_Message("MsgCatalogueLoad: no dictionary reader for \"%s\"\n", path);
   return nullptr;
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
      return it != catalogue->entries.end() ? it->second.c_str() : nullptr;
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

void
MsgCatalogueDestroy(MsgCatalogue *catalogue)
{
   delete catalogue;
}
