/*
 * platSemaphore.cpp --
 *
 *    Named semaphores: the table by root and name (see platSemaphore.h).
 */
#include "platform/platSemaphore.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/platError.h"
#include "platform/platRoot.h"

namespace {

struct NamedTable {
   std::mutex lock;
   std::map<std::string, PlatHandle> byName;   // the table's own handle of each
};

NamedTable &
Table(void)
{
   static NamedTable *table = new NamedTable;   // handles may be used from exit handlers
   return *table;
}

std::string
Key(const char *name)
{
   char *root = PlatRoot_Get();
   std::string key = root != nullptr ? root : "";
   free(root);
   key += '\n';
   key += name;
   return key;
}

}  // namespace

PlatHandle
PlatSemaphore_CreateNamed(const PlatSecurityDescriptor *security, int32_t initialCount,
                          int32_t maximumCount, const char *name)
{
   (void)security;
   if (name == nullptr || name[0] == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return 0;
   }
   if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   NamedTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   std::string key = Key(name);
   auto it = t.byName.find(key);
   if (it != t.byName.end()) {
      PlatHandle h = PlatHandle_Duplicate(it->second);
      if (h != 0) {
         PlatError_SetLast(ERROR_ALREADY_EXISTS);
      }
      return h;
   }
   PlatHandle own = PlatSemaphore_Create(initialCount, maximumCount);
   if (own == 0) {
      return 0;
   }
   PlatHandle h = PlatHandle_Duplicate(own);
   if (h == 0) {
      (void)PlatHandle_Close(own);
      return 0;
   }
   t.byName.emplace(key, own);
   PlatError_SetLast(ERROR_SUCCESS);
   return h;
}

PlatHandle
PlatSemaphore_OpenNamed(const char *name)
{
   if (name == nullptr || name[0] == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return 0;
   }
   NamedTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.byName.find(Key(name));
   if (it == t.byName.end()) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return 0;
   }
   return PlatHandle_Duplicate(it->second);
}
