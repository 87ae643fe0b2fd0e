/*
 * guestState.cpp --
 *
 *    The guest state setters of the host I/O services (see guestState.h)
 *    and the configured guest operating system.
 */
#include "qor/guestrpc/guestState.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/guestos/guestOSConsts.h"
#include "qor/guestrpc/vmState.h"

#include "qor/guestos/guestOSGroups.h"
#include "qor/guestos/toolsImageName.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/vmVmdbCtx.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/guestOS.h"
#include "user/w32util.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

const char *const kIntNodes[GUESTSTATE_INT_COUNT] = {
   "qor/guestTools/marlitState/state",
   "qor/guestTools/displayOffCount",
   "guest/caps/guestTempDirectoryVersion",
   "qor/guestTools/marlitState/errorCode",
   VMSTATE_TOOLS_VERSION,   // through VmState_SetToolsVersion and VmState_ReadToolsVersion
};

const char *const kTextNodes[GUESTSTATE_TEXT_COUNT] = {
   "qor/guestTools/marlitState/errorMsg",
   "qor/guestTools/currentStatus/guestTempDirectory",
   "qor/guestTools/upgradePolicy",
};

const char *const kBoolNodes[GUESTSTATE_BOOL_COUNT] = {
   "qor/guestTools/displayOffEvent",
   "guest/guestInfo/toolsManifestInfo/onInstallEvent",
};

/* The completion of a refresh: nothing to keep. */
void
RefreshDone(void *, uint16_t, int, const char *, size_t)
{
}

}  // namespace

bool
GuestState_SetInt(GuestStateInt which, int32_t value)
{
   if (which == GUESTSTATE_TOOLS_VERSION) {
      return VmState_SetToolsVersion(value);
   }
   const char *path = kIntNodes[which];
   return VmVmdb_WithCtx("GuestState_SetInt", path, false, [&](VmdbCtx *ctx) {
      return Vmdb_SetInt(ctx, path, value);
   }) >= 0;
}

bool
GuestState_GetInt(GuestStateInt which, int32_t *value)
{
   if (which == GUESTSTATE_TOOLS_VERSION) {
      return VmState_ReadToolsVersion(value);
   }
   const char *path = kIntNodes[which];
   return VmVmdb_WithCtx("GuestState_GetInt", path, false, [&](VmdbCtx *ctx) {
      return Vmdb_GetInt(ctx, path, value);
   }) >= 0;
}

bool
GuestState_SetText(GuestStateText which, const char *text)
{
   const char *path = kTextNodes[which];
   return VmVmdb_WithCtx("GuestState_SetText", path, false, [&](VmdbCtx *ctx) {
      return Vmdb_Set(ctx, path, text != nullptr ? text : "");
   }) >= 0;
}

bool
GuestState_GetText(GuestStateText which, char *buffer, size_t size)
{
   const char *path = kTextNodes[which];
   if (buffer == nullptr || size == 0) {
      return false;
   }
   char *value = nullptr;
   bool ok = VmVmdb_WithCtx("GuestState_GetText", path, false, [&](VmdbCtx *ctx) {
      return Vmdb_GetAlloc(ctx, nullptr, path, &value);
   }) >= 0;
   if (ok) {
      snprintf(buffer, size, "%s", value != nullptr ? value : "");
   }
   free(value);
   return ok;
}

bool
GuestState_SetBool(GuestStateBool which, bool value)
{
   const char *path = kBoolNodes[which];
   return VmVmdb_WithCtx("GuestState_SetBool", path, false, [&](VmdbCtx *ctx) {
      return Vmdb_SetBool(ctx, path, value);
   }) >= 0;
}

bool
GuestState_SetListenerFlag(const char *listener, bool value)
{
   return VmState_SetNamedBool(listener, value);
}

bool
GuestState_GetListenerFlag(const char *listener, bool *value)
{
   *value = VmState_GetNamedBool(listener);
   return true;
}

bool
GuestState_Refresh(bool flag)
{
   const char *text = flag ? GUESTSTATE_REFRESH_FULL : GUESTSTATE_REFRESH_QUICK;
   return GuestCmd_SendNoTimeout(GUESTRPC_LISTENER_SESSION, text, (uint32_t)strlen(text),
                                 RefreshDone, nullptr) != nullptr;
}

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

namespace {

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

}  // namespace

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
