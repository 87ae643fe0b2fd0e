/*
 * guestOpsListFixture.h --
 *
 *    Test support: a guest operation's item list (guestOpsList.h) built
 *    the way the user interface writes it, the records and then their
 *    texts. Header-only.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qor/tools/guestOpsList.h"

/* Each item's (host path, guest name), every record with flags. */
inline std::string
GuestOpsTest_ItemList(const std::vector<std::pair<std::string, std::string>> &items,
                      uint32_t flags = 0)
{
   std::string records, texts;
   size_t at = items.size() * GUESTOPS_ITEM_BYTES;
   auto word = [&](uint32_t v) {
      for (int i = 0; i < 4; i++) {
         records.push_back((char)(v >> (8 * i)));
      }
   };
   for (const auto &[host, guest] : items) {
      word((uint32_t)(at + texts.size()));
      texts += host + '\0';
      word((uint32_t)(at + texts.size()));
      texts += guest + '\0';
      word(flags);
   }
   return records + texts;
}
