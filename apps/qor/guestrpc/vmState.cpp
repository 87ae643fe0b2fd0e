/*
 * vmState.cpp --
 *
 *    The VM state values of the VM's VMDB tree (contract in vmState.h).
 */
#include "qor/guestrpc/vmState.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/vmdbLink/vmVmdbCtx.h"

namespace {

struct NamedBool {
   const char *name;
   const char *node;
   bool alwaysTrue;   // read without VMDB
};
const NamedBool kNamedBools[] = {
   {GUESTRPC_LISTENER_SYSTEM, "guest/caps/hgfsServerDaemon", false},
   {GUESTRPC_LISTENER_SESSION, "guest/caps/hgfsServerUser", false},
   {"tools-upgrader", "guest/caps/hgfsServerUpgrader", true},
};

const NamedBool *
FindNamed(const char *name)
{
   for (const NamedBool &b : kNamedBools) {
      if (name != nullptr && strcmp(name, b.name) == 0) {
         return &b;
      }
   }
   Log_Message("VmState: no value is named \"%s\".\n", name != nullptr ? name : "");
   return nullptr;
}

template <typename Body>
bool
WithCtx(const char *op, const char *path, Body body)
{
   return VmVmdb_WithCtx(op, path, false, body) >= 0;
}

}  // namespace

bool
VmState_SetNamedBool(const char *name, bool value)
{
   const NamedBool *b = FindNamed(name);
   if (b == nullptr) {
      return false;
   }
   return WithCtx("VmState_SetNamedBool", b->node,
                  [&](VmdbCtx *ctx) { return Vmdb_SetBool(ctx, b->node, value); });
}

bool
VmState_GetNamedBool(const char *name)
{
   const NamedBool *b = FindNamed(name);
   if (b == nullptr) {
      return false;
   }
   if (b->alwaysTrue) {
      return true;
   }
   bool value = false;
   if (!WithCtx("VmState_GetNamedBool", b->node,
                [&](VmdbCtx *ctx) { return Vmdb_GetBool(ctx, b->node, &value); })) {
      return false;
   }
   return value;
}

bool
VmState_SetInstallState(int kind)
{
   Log_Message("VmState: the tools installation state becomes kind %d.\n", kind);
   const char *text;
   if (kind == 5) {
      return true;
   } else if (kind == 0) {
      text = VMSTATE_INSTALL_TEXT_NONE;
   } else if (kind == 12) {
      text = VMSTATE_INSTALL_TEXT_INITIATED;
   } else {
      Log_Message("VmState: installation state kind %d has no text of its own.\n", kind);
      text = VMSTATE_INSTALL_TEXT_OTHER;
   }
   return WithCtx("VmState_SetInstallState", VMSTATE_INSTALL_STATE,
                  [&](VmdbCtx *ctx) { return Vmdb_Set(ctx, VMSTATE_INSTALL_STATE, text); });
}

bool
VmState_UnsetInstallState(void)
{
   return WithCtx("VmState_UnsetInstallState", VMSTATE_INSTALL_STATE,
                  [](VmdbCtx *ctx) { return Vmdb_Unset(ctx, VMSTATE_INSTALL_STATE); });
}

bool
VmState_SetInstallFlag(bool value)
{
   return WithCtx("VmState_SetInstallFlag", VMSTATE_INSTALL_FLAG,
                  [&](VmdbCtx *ctx) { return Vmdb_SetBool(ctx, VMSTATE_INSTALL_FLAG, value); });
}

bool
VmState_GetInstallFlag(void)
{
   bool value = false;
   return WithCtx("VmState_GetInstallFlag", VMSTATE_INSTALL_FLAG,
                  [&](VmdbCtx *ctx) { return Vmdb_GetBool(ctx, VMSTATE_INSTALL_FLAG, &value); }) &&
          value;
}

bool
VmState_SetToolsVersion(int32_t version)
{
   return WithCtx("VmState_SetToolsVersion", VMSTATE_TOOLS_VERSION,
                  [&](VmdbCtx *ctx) { return Vmdb_SetInt(ctx, VMSTATE_TOOLS_VERSION, version); });
}

bool
VmState_ReadToolsVersion(int32_t *out)
{
   int32_t value = -1;
   if (!WithCtx("VmState_ReadToolsVersion", VMSTATE_TOOLS_VERSION,
                [&](VmdbCtx *ctx) { return Vmdb_GetInt(ctx, VMSTATE_TOOLS_VERSION, &value); })) {
      return false;
   }
   if (value == -1) {
      Log_Message("VmState: the guest tools version is not known yet.\n");
      return false;
   }
   *out = value;
   return true;
}

bool
VmState_SetDeviceRecord(int32_t a, int32_t b, const char *text)
{
   const char *value = text != nullptr ? text : "";
   size_t length = strlen(value);
   if (length > 254) {
      Log_Message("VmState: a device text of %zu characters is refused.\n", length);
      return false;
   }
   return VmVmdb_WithCtx("VmState_SetDeviceRecord", VMSTATE_DEVICE_RECORD, true, [&](VmdbCtx *ctx) {
             VmdbError rc = Vmdb_SetCurrentPath(ctx, VMSTATE_DEVICE_RECORD);
             if (rc >= 0) {
                rc = Vmdb_SetInt(ctx, "state", a);
             }
             if (rc >= 0) {
                rc = Vmdb_SetInt(ctx, "errorCode", b);
             }
             if (rc >= 0) {
                rc = Vmdb_SetInt(ctx, "errorMsgSize", (int32_t)length);
             }
             if (rc >= 0) {
                rc = Vmdb_Set(ctx, "errorMsg", value);
             }
             return rc;
          }) >= 0;
}

bool
VmState_FindDeviceEntry(const char *deviceName, char *path, size_t size)
{
   bool found = false;
   (void)VmVmdb_WithCtx("VmState_FindDeviceEntry", VMSTATE_DEVICE_ARRAY, false,
                       [&](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      VmdbError rc = Vmdb_GetNextSibling(ctx, VMSTATE_DEVICE_ARRAY, element);
      while (rc == VMDB_S_OK) {
         char node[VMDB_PATH_SIZE * 2];
         char name[64] = "";
         VmVmdb_ElementPath(node, sizeof node, element, VMSTATE_DEVICE_NAME);
         if (Vmdb_Get(ctx, node, name, sizeof name) >= 0 && strcasecmp(name, deviceName) == 0) {
            found = snprintf(path, size, "%s%s", element[0] == '/' ? "" : VmVmdb_GetVmRoot(),
                             element) < (int)size;
            return VMDB_S_OK;
         }
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
      return rc < 0 ? rc : (VmdbError)VMDB_S_OK;
   });
   return found;
}

bool
VmState_DeviceGuestControl(const char *deviceName)
{
   char element[VMDB_PATH_SIZE * 2];
   if (deviceName == nullptr || !VmState_FindDeviceEntry(deviceName, element, sizeof element)) {
      return false;
   }
   bool value = false;
   char node[VMDB_PATH_SIZE * 3];
   VmVmdb_ElementPath(node, sizeof node, element, VMSTATE_DEVICE_GUEST_CONTROL);
   return WithCtx("VmState_DeviceGuestControl", node,
                  [&](VmdbCtx *ctx) { return Vmdb_GetBool(ctx, node, &value); }) &&
          value;
}

namespace {

bool
SetInt(const char *op, const char *node, int32_t value)
{
   return WithCtx(op, node, [&](VmdbCtx *ctx) { return Vmdb_SetInt(ctx, node, value); });
}

int32_t
GetInt(const char *op, const char *node)
{
   int32_t value = -1;
   return WithCtx(op, node, [&](VmdbCtx *ctx) { return Vmdb_GetInt(ctx, node, &value); })
             ? value
             : -1;
}

bool
SetText(const char *op, const char *node, const char *text)
{
   return WithCtx(op, node,
                  [&](VmdbCtx *ctx) { return Vmdb_Set(ctx, node, text != nullptr ? text : ""); });
}

/* Reads node into buffer; logged unless quiet. */
bool
GetText(const char *op, const char *node, char *buffer, size_t size, bool quiet)
{
   if (buffer == nullptr || size == 0) {
      return false;
   }
   auto body = [&](VmdbCtx *ctx) { return Vmdb_Get(ctx, node, buffer, (int32_t)size); };
   if (quiet) {
      VmdbCtx *ctx = nullptr;
      if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
         return false;
      }
      bool ok = body(ctx) >= 0;
      Vmdb_FreeCtx(ctx);
      return ok;
   }
   return WithCtx(op, node, body);
}

}  // namespace

bool
VmState_SetLevelA(int32_t level)
{
   return SetInt("VmState_SetLevelA", VMSTATE_LEVEL_A, level);
}

int32_t
VmState_GetLevelA(void)
{
   return GetInt("VmState_GetLevelA", VMSTATE_LEVEL_A);
}

bool
VmState_SetLevelB(int32_t level)
{
   return SetInt("VmState_SetLevelB", VMSTATE_LEVEL_B, level);
}

int32_t
VmState_GetLevelB(void)
{
   return GetInt("VmState_GetLevelB", VMSTATE_LEVEL_B);
}

bool
VmState_SetIntC(int32_t value)
{
   return SetInt("VmState_SetIntC", VMSTATE_INT_C, value);
}

int32_t
VmState_GetIntC(void)
{
   return GetInt("VmState_GetIntC", VMSTATE_INT_C);
}

bool
VmState_SetBoolD(bool value)
{
   return WithCtx("VmState_SetBoolD", VMSTATE_BOOL_D,
                  [&](VmdbCtx *ctx) { return Vmdb_SetBool(ctx, VMSTATE_BOOL_D, value); });
}

bool
VmState_GetStringG(char *buffer, size_t size)
{
   return GetText("VmState_GetStringG", VMSTATE_STRING_G, buffer, size, true);
}

bool
VmState_SetStringH(const char *text)
{
   return SetText("VmState_SetStringH", VMSTATE_STRING_H, text);
}

bool
VmState_GetStringH(char *buffer, size_t size)
{
   return GetText("VmState_GetStringH", VMSTATE_STRING_H, buffer, size, false);
}

bool
VmState_SetIntI(int32_t value)
{
   return SetInt("VmState_SetIntI", VMSTATE_INT_I, value);
}

int32_t
VmState_GetIntI(void)
{
   return GetInt("VmState_GetIntI", VMSTATE_INT_I);
}

bool
VmState_SetStringL(const char *text)
{
   return SetText("VmState_SetStringL", VMSTATE_STRING_L, text);
}

bool
VmState_GetStringL(char *buffer, size_t size)
{
   return GetText("VmState_GetStringL", VMSTATE_STRING_L, buffer, size, false);
}

bool
VmState_UnsetDeviceText(void)
{
   return WithCtx("VmState_UnsetDeviceText", VMSTATE_DEVICE_TEXT,
                  [](VmdbCtx *ctx) { return Vmdb_Unset(ctx, VMSTATE_DEVICE_TEXT); });
}

bool
VmState_GetDeviceText(char *buffer, size_t size)
{
   if (buffer == nullptr || size == 0) {
      return false;
   }
   if (!GetText("VmState_GetDeviceText", VMSTATE_DEVICE_TEXT, buffer, size, false)) {
      buffer[0] = '\0';
      return false;
   }
   return true;
}

