/*
 * guestState.cpp --
 *
 *    The guest state setters of the host I/O services (see guestState.h).
 */
#include "qor/guestrpc/guestState.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/guestrpc/vmState.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/vmdbLink/vmVmdbCtx.h"

#include "log/log.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

// Indexed directly by GuestStateInt, so the entries must keep the enum's order:
// GUESTSTATE_DISPLAY_OFF is 1 and picks "qor/guestTools/displayOffCount". The setters and getters
// do not range-check the index.
const char *const kIntNodes[GUESTSTATE_INT_COUNT] = {
   "qor/guestTools/marlitState/state",
   "qor/guestTools/displayOffCount",
   "guest/caps/guestTempDirectoryVersion",
   "qor/guestTools/marlitState/errorCode",
   VMSTATE_TOOLS_VERSION,   // through VmState_SetToolsVersion and VmState_ReadToolsVersion
};

// Must keep the order of GuestStateText; both GuestState_SetText and GuestState_GetText look their
// path up here.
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
   // Branches off before the table lookup, so the tools version is written by the same module that
   // GuestState_GetInt reads it from.
   if (which == GUESTSTATE_TOOLS_VERSION) {
      return VmState_SetToolsVersion(value);
   }
   const char *path = kIntNodes[which];
   // A negative result means failure; zero and above count as success.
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
      // A null text is stored as an empty string, so a later read cannot tell the two apart.
      return Vmdb_Set(ctx, path, text != nullptr ? text : "");
   }) >= 0;
}

bool
GuestState_GetText(GuestStateText which, char *buffer, size_t size)
{
   const char *path = kTextNodes[which];
   // With size 0 there would be no room even for the terminating NUL.
   if (buffer == nullptr || size == 0) {
      return false;
   }
   // Starts as null so that the free below is harmless when the read yields no string.
   char *value = nullptr;
   bool ok = VmVmdb_WithCtx("GuestState_GetText", path, false, [&](VmdbCtx *ctx) {
      return Vmdb_GetAlloc(ctx, nullptr, path, &value);
   }) >= 0;
   if (ok) {
      // Cuts to size - 1 characters plus the NUL: "manual" into 4 bytes gives "man", still
      // reported as success. After a failed read the buffer is left untouched.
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
   // The length leaves out the NUL, 19 for the full command. True means queued, not that the guest
   // has refreshed; RefreshDone ignores the outcome.
   return GuestCmd_SendNoTimeout(GUESTRPC_LISTENER_SESSION, text, (uint32_t)strlen(text),
                                 RefreshDone, nullptr) != nullptr;
}
