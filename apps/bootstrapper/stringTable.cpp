/*
 * stringTable.cpp --
 *
 *    The string table's entries and their look-up by language.
 */
#include "bootstrapper/stringTable.h"

#include <iterator>

namespace {

struct Entry {
   uint32_t id;
   uint16_t language;
   const char16_t *text;
};

const Entry kEntries[] = {
#include "bootstrapper/stringTable.inc"
};

/* Languages whose entries are the English ones except where listed. */
bool
HasTable(uint16_t primary)
{
   return primary == 7 || primary == 12 || primary == 16 || primary == 17;
}

const char16_t *
Find(uint32_t id, uint16_t language)
{
   for (const Entry &e : kEntries) {
      if (e.id == id && e.language == language) {
         return e.text;
      }
   }
   return nullptr;
}

const char16_t *
Lookup(uint32_t id, uint16_t language)
{
   if (language == 1033) {
      return Find(id, 1033);
   }
   uint16_t primary = language & 0x3FF;
   if (!HasTable(primary)) {
      return nullptr;
   }
   const char16_t *text = Find(id, primary);
   return text != nullptr ? text : Find(id, 1033);
}

}  // namespace

void
LoadLocalizedString(CString &out, const void *instance, uint32_t id, uint16_t language)
{
   (void)instance;
   out.clear();
   const char16_t *text = Lookup(id, language);
   if (text == nullptr || *text == 0) {
      text = Lookup(id, 1033);
   }
   if (text != nullptr) {
      out = text;
   }
}
