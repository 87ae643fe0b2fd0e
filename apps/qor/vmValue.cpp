/*
 * vmValue.cpp --
 *
 *    Named run-time values of the VM (contract in vmValue.h).
 */
#include "qor/vmValue.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "log/log.h"

namespace {

std::mutex valueLock;
/* A name set at run time; an empty optional is a value set to none. */
std::map<std::string, std::optional<std::string>> values;

}  // namespace

char *
VmValue_Get(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   {
      std::lock_guard<std::mutex> hold(valueLock);
      auto it = values.find(name);
      if (it != values.end()) {
         return it->second ? strdup(it->second->c_str()) : nullptr;
      }
   }
   return Config_GetString(nullptr, "%s", name);
}

void
VmValue_Refresh(const char *name)
{
   if (name == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> hold(valueLock);
   values.erase(name);
}

void
VmValue_Set(const char *name, const char *text)
{
   if (name == nullptr) {
      return;
   }
   char *old = VmValue_Get(name);
   {
      std::lock_guard<std::mutex> hold(valueLock);
      values[name] = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
   }
   Log_Message("VM value %s: \"%s\" -> \"%s\".\n", name, old != nullptr ? old : "",
               text != nullptr ? text : "");
   free(old);
}

void
VmValue_ResetAll(void)
{
   std::lock_guard<std::mutex> hold(valueLock);
   values.clear();
}
