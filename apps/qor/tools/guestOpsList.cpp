/*
 * guestOpsList.cpp --
 *
 *    The item list of a guest operation's file transfer (see
 *    guestOpsList.h).
 */
#include "qor/tools/guestOpsList.h"

#include <cstring>

namespace {

uint32_t
Word(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The NUL-terminated, non-empty text at offset of the list's text area; false when there is none. */
bool
TextAt(const uint8_t *list, size_t length, size_t textStart, uint32_t offset, std::string *out)
{
   if (offset < textStart || offset >= length) {
      return false;
   }
   const void *end = memchr(list + offset, '\0', length - offset);
   if (end == nullptr || end == list + offset) {
      return false;
   }
   out->assign(reinterpret_cast<const char *>(list + offset),
               static_cast<const uint8_t *>(end) - (list + offset));
   return true;
}

}  // namespace

bool
GuestOps_DecodeList(const uint8_t *list, size_t length, uint32_t count,
                    std::vector<GuestOpsItem> *items)
{
   items->clear();
   if (list == nullptr || (uint64_t)count * GUESTOPS_ITEM_BYTES > length) {
      return false;
   }
   size_t textStart = (size_t)count * GUESTOPS_ITEM_BYTES;
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *record = list + (size_t)i * GUESTOPS_ITEM_BYTES;
      GuestOpsItem item;
      item.flags = Word(record + 8);
      if (item.flags != 0 || !TextAt(list, length, textStart, Word(record), &item.hostPath) ||
          !TextAt(list, length, textStart, Word(record + 4), &item.guestName)) {
         items->clear();
         return false;
      }
      items->push_back(std::move(item));
   }
   return true;
}
