/*
 * platNetbios.cpp --
 *
 *    The NetBIOS stand-in of platNetbios.h.
 */
#include "platform/platNetbios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platHostFacts.h"
#include "platform/platRecorderInt.h"

namespace {

struct Address {
   uint8_t bytes[6];
};

std::vector<Address>
Adapters()
{
   std::vector<Address> list;
   std::string script;
   if (PlatRecorder_ReadScript("netbios", &script)) {
      std::istringstream lines(script);
      std::string line;
      while (std::getline(lines, line)) {
         Address a{};
         unsigned v[6];
         if (sscanf(line.c_str(), "%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) == 6) {
            for (int i = 0; i < 6; i++) {
               a.bytes[i] = (uint8_t)v[i];
            }
            list.push_back(a);
         }
      }
      return list;
   }
   PlatAdapterInfo records[16];
   int32_t n = PlatHostFacts_GetAdapters(records, 16);
   for (int32_t i = 0; i < n && i < 16; i++) {
      Address a{};
      memcpy(a.bytes, records[i].address, 6);
      list.push_back(a);
   }
   return list;
}

uint8_t
Answer(PlatNcb *ncb, uint8_t code)
{
   ncb->retcode = code;
   return code;
}

}  // namespace

uint8_t
PlatNetbios_Call(PlatNcb *ncb)
{
   char line[48];
   std::vector<Address> adapters = Adapters();
   size_t count = adapters.size() < (size_t)PLAT_MAX_LANA ? adapters.size() : (size_t)PLAT_MAX_LANA;
   switch (ncb->command) {
   case PLAT_NCBENUM:
      PlatRecorder_Append("netbios", "NCBENUM");
      if (ncb->buffer == nullptr || ncb->length < count + 1) {
         return Answer(ncb, PLAT_NRC_BUFLEN);
      }
      ncb->buffer[0] = (uint8_t)count;
      for (size_t i = 0; i < count; i++) {
         ncb->buffer[1 + i] = (uint8_t)i;
      }
      return Answer(ncb, PLAT_NRC_GOODRET);
   case PLAT_NCBRESET:
      snprintf(line, sizeof line, "NCBRESET lana=%u", ncb->lana);
      PlatRecorder_Append("netbios", line);
      return Answer(ncb, ncb->lana < count ? PLAT_NRC_GOODRET : PLAT_NRC_BRIDGE);
   case PLAT_NCBASTAT:
      snprintf(line, sizeof line, "NCBASTAT lana=%u", ncb->lana);
      PlatRecorder_Append("netbios", line);
      if (ncb->lana >= count) {
         return Answer(ncb, PLAT_NRC_BRIDGE);
      }
      if (ncb->buffer == nullptr || ncb->length < 6) {
         return Answer(ncb, PLAT_NRC_BUFLEN);
      }
      memset(ncb->buffer, 0, ncb->length);
      memcpy(ncb->buffer, adapters[ncb->lana].bytes, 6);
      return Answer(ncb, PLAT_NRC_GOODRET);
   default:
      return Answer(ncb, PLAT_NRC_ILLCMD);
   }
}
