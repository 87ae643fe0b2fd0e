/*
 * vmUuid.cpp --
 *
 *    Reads and parses the machine's UUID setting (see vmUuid.h).
 */
#include "qor/hostio/vmUuid.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/config.h"

namespace {

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   c = (char)tolower((unsigned char)c);
   return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

bool
VmUuid_Parse(const char *text, uint8_t out[16])
{
   int count = 0;
   const char *p = text;
   while (*p != '\0') {
      if (*p == ' ' || *p == '-') {
         p++;
         continue;
      }
      int hi = HexValue(p[0]);
      int lo = hi < 0 ? -1 : HexValue(p[1]);
      if (lo < 0 || count == 16) {
         return false;
      }
      out[count++] = (uint8_t)(hi * 16 + lo);
      p += 2;
   }
   return count == 16;
}

bool
VmUuid_Get(uint8_t out[16])
{
   static const char *const kSettings[] = {"uuid.bios", "uuid.location"};
   for (const char *name : kSettings) {
      char *text = Config_GetStringOrNull(nullptr, "%s", name);
      if (text != nullptr) {
         bool ok = VmUuid_Parse(text, out);
         free(text);
         return ok;
      }
   }
   return false;
}
