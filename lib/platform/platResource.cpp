/*
 * platResource.cpp --
 *
 *    The process's resource table (see platResource.h): resources keyed
 *    by type and name, strings keyed by identifier, under one lock.
 */
#include "platform/platResource.h"

#include "platform/platError.h"
#include "platform/platPath.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* An identifier as "#<number>", a text lower-cased: one key form for both. */
std::string
PlatResourceKey(const char *nameOrId)
{
   if (PlatResource_IsId(nameOrId)) {
      return "#" + std::to_string(reinterpret_cast<uintptr_t>(nameOrId));
   }
   std::string key = "$";
   for (const char *p = nameOrId; *p != '\0'; p++) {
      key += (char)tolower((unsigned char)*p);
   }
   return key;
}

struct PlatResourceEntry {
   std::vector<uint8_t> bytes;
   PlatResource resource;
};

struct PlatResourceTable {
   std::mutex lock;
   /* type key -> name key -> entry; entries are never removed, only replaced. */
   std::map<std::string, std::map<std::string, PlatResourceEntry *>> resources;
   std::map<uint32_t, std::u16string> strings;
   std::vector<PlatResourceEntry *> retired;  /* replaced or removed, kept for their holders */
   /* A module's own string table (NULL: it has none), looked up once per load. */
   std::map<PlatModule, const PlatResourceModuleString *> moduleTables;
};

PlatResourceTable &
PlatResourceGetTable(void)
{
   static PlatResourceTable *table = new PlatResourceTable();
   return *table;
}

}  // namespace

void
PlatResource_Add(const char *type, const char *name, const void *data, size_t size)
{
   PlatResourceEntry *entry = new PlatResourceEntry();
   const uint8_t *bytes = static_cast<const uint8_t *>(data);
   entry->bytes.assign(bytes, bytes + size);
   entry->resource = PlatResource{entry->bytes.data(), size};
   PlatResourceTable &table = PlatResourceGetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   /* A replaced entry is kept: callers may still hold its bytes. */
   PlatResourceEntry *&slot = table.resources[PlatResourceKey(type)][PlatResourceKey(name)];
   if (slot != nullptr) {
      table.retired.push_back(slot);
   }
   slot = entry;
}

void
PlatResource_Remove(const char *type, const char *name)
{
   PlatResourceTable &table = PlatResourceGetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   auto byType = table.resources.find(PlatResourceKey(type));
   if (byType == table.resources.end()) {
      return;
   }
   auto byName = byType->second.find(PlatResourceKey(name));
   if (byName != byType->second.end()) {
      table.retired.push_back(byName->second);
      byType->second.erase(byName);
   }
}

void
PlatResource_AddString(uint32_t id, const char *text)
{
   size_t units = PlatPath_Utf16Length(text);
   std::u16string wide(units + 1, u'\0');
   PlatPath_Utf8ToUtf16(text, strlen(text), wide.data(), wide.size());
   wide.resize(units);
   PlatResourceTable &table = PlatResourceGetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   table.strings[id] = wide;
}

const PlatResource *
PlatResource_Find(PlatModule module, const char *name, const char *type)
{
   (void)module;
   PlatResourceTable &table = PlatResourceGetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   auto byType = table.resources.find(PlatResourceKey(type));
   if (byType == table.resources.end()) {
      PlatError_SetLast(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return nullptr;
   }
   auto byName = byType->second.find(PlatResourceKey(name));
   if (byName == byType->second.end()) {
      PlatError_SetLast(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
   }
   return &byName->second->resource;
}

namespace {

/* Copies text into buffer (size units with the terminator, cut to fit); 0 with 1815 for none. */
int
PlatResourceCopyString(const std::u16string *text, char16_t *buffer, int size)
{
   if (text == nullptr || text->empty()) {
      buffer[0] = u'\0';
      PlatError_SetLast(PLATRESOURCE_ERROR_NO_STRING);
      return 0;
   }
   size_t n = text->size() < (size_t)size - 1 ? text->size() : (size_t)size - 1;
   text->copy(buffer, n);
   buffer[n] = u'\0';
   return (int)n;
}

}  // namespace

void
PlatResource_ForgetModule(PlatModule module)
{
   PlatResourceTable &table = PlatResourceGetTable();
   std::lock_guard<std::mutex> guard(table.lock);
   table.moduleTables.erase(module);
}

PlatIcon
PlatResource_LoadIcon(PlatModule module, const char *name)
{
   if (module == nullptr) {
      uintptr_t id = reinterpret_cast<uintptr_t>(name);
      if (PlatResource_IsId(name) && id >= IDI_APPLICATION && id <= IDI_SHIELD) {
         return 0x7F000000u | id;   /* a handle of its own per system icon */
      }
      PlatError_SetLast(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
   }
   const PlatResource *found = PlatResource_Find(module, name, PlatResource_Id(PLAT_RT_GROUP_ICON));
   return found != nullptr ? reinterpret_cast<PlatIcon>(found) : 0;
}

int
PlatResource_LoadString(PlatModule module, uint32_t id, char16_t *buffer, int size)
{
   if (buffer == nullptr || size <= 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   /* A library with a table of its own answers from it alone. */
   PlatResourceTable &table = PlatResourceGetTable();
   const PlatResourceModuleString *own = nullptr;
   if (module != nullptr) {
      std::unique_lock<std::mutex> guard(table.lock);
      auto known = table.moduleTables.find(module);
      if (known != table.moduleTables.end()) {
         own = known->second;
      } else {
         guard.unlock();   /* the loader's lookup runs without the table's lock */
         uint32_t error = PlatError_GetLast();
         own = static_cast<const PlatResourceModuleString *>(
            PlatDynLib_GetProc(module, PLATRESOURCE_MODULE_STRINGS));
         PlatError_SetLast(error);
         guard.lock();
         table.moduleTables[module] = own;
      }
   }
   if (own != nullptr) {
      for (; own->id != 0; own++) {
         if (own->id == id && own->text != nullptr) {
            size_t units = PlatPath_Utf16Length(own->text);
            std::u16string wide(units + 1, u'\0');
            PlatPath_Utf8ToUtf16(own->text, strlen(own->text), wide.data(), wide.size());
            wide.resize(units);
            return PlatResourceCopyString(&wide, buffer, size);
         }
      }
      return PlatResourceCopyString(nullptr, buffer, size);
   }
   std::lock_guard<std::mutex> guard(table.lock);
   auto it = table.strings.find(id);
   return PlatResourceCopyString(it == table.strings.end() ? nullptr : &it->second, buffer, size);
}
