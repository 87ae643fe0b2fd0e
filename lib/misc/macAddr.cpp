/*
 * macAddr.cpp --
 *
 *    The parse of an Ethernet address text (macAddr.h), shared by the VM
 *    process and the policy layer so that an address the one writes is
 *    one the other accepts.
 */
#include "misc/macAddr.h"

#include <cctype>
#include <cstdlib>

bool
MacAddr_Parse(const char *text, uint8_t mac[6])
{
   const char *p = text;
   if (p == nullptr) {
      return false;
   }
   for (int i = 0; i < 6; i++) {
      if (i > 0) {
         if (*p != ':' && *p != '-') {
            return false;
         }
         p++;
      }
      if (!isxdigit((unsigned char)*p)) {
         return false;
      }
      char *end = nullptr;
      unsigned long v = strtoul(p, &end, 16);
      if (end == p || end - p > 2 || v > 255) {
         return false;
      }
      mac[i] = (uint8_t)v;
      p = end;
   }
   return *p == '\0';
}
