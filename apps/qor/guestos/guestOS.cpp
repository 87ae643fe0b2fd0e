/*
 * guestOS.cpp --
 *
 *    The machine's guest OS and the per-guest-OS defaults of setting reads
 *    (contract in guestOS.h).
 */
#include "qor/guestos/guestOS.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "config/config.h"
#include "qor/guestos/guestOSDefaults.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestos/guestOSConsts.h"
#include "qor/guestos/toolsImageName.h"
#include "log/log.h"
#include "misc/guestOS.h"
#include "misc/mem.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "productState/productState.h"
#include "qor/qorRunState.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "vmdb/vmdb.h"

namespace {

/*
 * The table's entry for key that covers the machine's guest type: true with
 * its value, false when none does (or no guest type is known).
 */
bool
FindDefault(const VMMain *vm, const char *key, int32_t *value)
{
   int32_t id = vm != nullptr && vm->guestOS >= 0 ? vm->guestOS : GuestOS_GetConfigured();
   return GuestOSDefault_Find(guestOSDefaultTable, id, key, value);
}

/* The key's value; NULL when it has none or an empty one (no guest named). */
char *
GuestOSReadKey(const char *key)
{
   char *value = Config_GetStringOrNull(nullptr, "%s", key);
   if (value != nullptr && value[0] == '\0') {
      free(value);
      value = nullptr;
   }
   return value;
}

/*
 * The one copy of a data file path that every caller shares: each text is
 * kept for the life of the process, so a pointer handed out stays valid
 * (and unchanged) while another thread computes the path again, and equal
 * paths are one pointer. A process sees one or two such texts.
 */
const char *
GuestOSSharePath(std::string path)
{
   static std::mutex lock;
   static std::set<std::string> *paths = new std::set<std::string>;   // never freed
   std::lock_guard<std::mutex> hold(lock);
   return paths->insert(std::move(path)).first->c_str();
}

/* The guest's data file path in the VM's tree (nothing written, true, when the guest has none). */
bool
GuestOSPublishDataFilePath(void)
{
   const char *path = GuestOS_GetDataFilePath(nullptr);
   if (path == nullptr) {
      return true;
   }
   return VmVmdb_WithCtx("GuestOS_Init", GUESTOS_DATA_FILE_NODE, false, [&](VmdbCtx *ctx) {
             return Vmdb_Set(ctx, GUESTOS_DATA_FILE_NODE, path);
          }) >= 0;
}

/* The notice for the guests of GUESTOS_NOTICE_MASK, posted once: its setting goes off. */
void
GuestOS_OneTimeNotice(int32_t id)
{
   if (GuestOS_InGroup((uint32_t)id, GUESTOS_NOTICE_MASK) &&
       Config_GetBool(false, "%s", GUESTOS_NOTICE_SETTING)) {
      Msg_PostFmt(MSG_INFO, GUESTOS_MSG_NOTICE, ProductState_GetName());
      Config_SetBool(false, "%s", GUESTOS_NOTICE_SETTING);
      (void)Config_Save();
   }
}

}  // namespace

int32_t
GuestOS_GetConfigured(void)
{
   char *name = Config_GetStringOrNull(nullptr, "%s", GUESTOS_KEY);
   if (name == nullptr) {
      name = Config_GetStringOrNull(nullptr, "%s", GUESTOS_OLD_KEY);
   }
   int number = GuestOS_GetNumber(name);
   free(name);
   return number < 0 ? -1 : (int32_t)(GUESTOS_ID_BASE + (uint32_t)number);
}

const char *
GuestOS_GetDataFilePath(const char *baseDir)
{
   int32_t id = GuestOS_GetConfigured();
   const char *image = id < 0 ? nullptr
                              : ToolsImage_NameForGuest((int)(id - (int32_t)GUESTOS_ID_BASE),
                                                        nullptr);
   if (image == nullptr) {
      return nullptr;
   }
   /* The installation directory ends with its separator. */
   std::string base;
   if (baseDir != nullptr && baseDir[0] != '\0') {
      base = baseDir;
      if (base.back() != '/' && base.back() != '\\') {
         base += '/';
      }
   } else {
      char *install = W32Util_GetInstallPath();
      base = install != nullptr ? install : "";
      free(install);
   }
   if (base.empty()) {
      return nullptr;
   }
   return GuestOSSharePath(base + image);
}

int32_t
GuestOS_DefaultFor(const VMMain *vm, const char *key)
{
   int32_t value = 0;
   return FindDefault(vm, key, &value) ? value : 0;
}

int32_t
Config_GetLongGuestDefault(const VMMain *vm, const char *key, int32_t defaultValue)
{
   if (Config_IsDefault("%s", key)) {
      int32_t value = defaultValue;
      FindDefault(vm, key, &value);
      return value;
   }
   return Config_GetLong(defaultValue, "%s", key);
}

bool
Config_GetBoolGuestDefault(const VMMain *vm, const char *key, bool defaultValue)
{
   if (Config_IsDefault("%s", key)) {
      int32_t value = defaultValue ? 1 : 0;
      FindDefault(vm, key, &value);
      return value != 0;
   }
   return Config_GetBool(defaultValue, "%s", key);
}

bool
GuestOS_Init(VMMain *vm, const char *fallbackName)
{
   char *name = GuestOSReadKey(GUESTOS_KEY);
   if (name == nullptr) {
      name = GuestOSReadKey(GUESTOS_OLD_KEY);
      if (name == nullptr && fallbackName != nullptr) {
         Log_Message("GuestOS: no guest OS is configured; the machine runs as \"%s\".\n",
                     fallbackName);
         name = MEM_STRDUP_OR_DIE(fallbackName);
      } else if (name == nullptr) {
         Msg_PostFmt(MSG_ERROR, GUESTOS_MSG_NONE);
         return false;
      } else if (Msg_Hint(0, MSG_HINT_OKCANCEL, GUESTOS_MSG_MIGRATE, name) != 1) {
         Config_SetString(name, "%s", GUESTOS_KEY);
         free(name);
         name = Config_GetString(nullptr, "%s", GUESTOS_KEY);
         Config_SetString(GUESTOS_OLD_KEY_MIGRATED, "%s", GUESTOS_OLD_KEY);
         if (!Config_Save()) {
            Log_Warning("GuestOS: the migrated guest OS setting could not be saved.\n");
         }
      }
   }
   int number = name != nullptr ? GuestOS_GetNumber(name) : -1;
   int32_t id = number < 0 ? -1 : (int32_t)(GUESTOS_ID_BASE + (uint32_t)number);
   if (vm != nullptr) {
      vm->guestOS = id;
   }
   if (id < 0) {
      Msg_PostFmt(MSG_ERROR, GUESTOS_MSG_UNKNOWN, name != nullptr ? name : "");
      free(name);
      return false;
   }
   (void)GuestOSPublishDataFilePath();
   GuestOS_OneTimeNotice(id);
   free(name);
   return true;
}
