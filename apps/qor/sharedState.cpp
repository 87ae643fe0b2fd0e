/*
 * sharedState.cpp --
 *
 *    The named records of the VM's shared state (see sharedState.h).
 */
#include "qor/sharedState.h"

#include "log/log.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace {

struct SharedRecord {
   std::unique_ptr<uint8_t[]> bytes;
   size_t size;
};
std::map<std::string, SharedRecord> gShared;

}  // namespace

void *
SharedState_Get(const char *name, size_t size)
{
   auto it = gShared.find(name);
   if (it == gShared.end()) {
      SharedRecord r{std::make_unique<uint8_t[]>(size), size};
      it = gShared.emplace(name, std::move(r)).first;
   } else if (it->second.size < size) {
      Log_Message("SharedState: \"%s\" is %zu bytes, not %zu.\n", name, it->second.size, size);
      return nullptr;
   }
   return it->second.bytes.get();
}
