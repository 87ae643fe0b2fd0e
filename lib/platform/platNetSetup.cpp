/*
 * platNetSetup.cpp --
 *
 *    The domain-join recorder of platNetSetup.h.
 */
#include "platform/platNetSetup.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/platRecorderInt.h"

uint32_t
PlatNetSetup_JoinDomain(const char16_t *server, const char16_t *domain, const char16_t *ou,
                        const char16_t *account, const char16_t *password, uint32_t options)
{
   (void)server;
   std::string who = PlatRecorder_Utf8(account);
   char opts[16];
   snprintf(opts, sizeof opts, "0x%x", options);
   PlatRecorder_Append("netsetup", "NetJoinDomain\t" + PlatRecorder_Utf8(domain) + "\t" + PlatRecorder_Utf8(ou) + "\t" + who +
                                      "\t" + (password != nullptr ? "password" : "nopassword") +
                                      "\t" + opts);
   std::string script;
   if (PlatRecorder_ReadScript("netsetup", &script)) {
      std::istringstream lines(script);
      std::string line;
      while (std::getline(lines, line)) {
         size_t eq = line.rfind('=');
         if (eq != std::string::npos && line.compare(0, eq, who) == 0 && eq == who.size()) {
            return (uint32_t)strtoul(line.c_str() + eq + 1, nullptr, 10);
         }
      }
   }
   return 0;
}
