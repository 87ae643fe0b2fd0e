/*
 * vmState.cpp --
 *
 *    The VM state values of the VM's VMDB tree (contract in vmState.h).
 */
#include "qor/hostio/vmState.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/hostio/guestState.h"
#include "qor/hostio/hostioConsts.h"
#include "qor/vmVmdbInt.h"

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
   return VmVmdbWithCtx(op, path, false, body) >= 0;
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
VmState_PublishDataFilePath(void)
{
   const char *path = GuestOS_GetDataFilePath(nullptr);
   if (path == nullptr) {
      return true;
   }
   return WithCtx("VmState_PublishDataFilePath", VMSTATE_DATA_FILE_PATH,
                  [&](VmdbCtx *ctx) { return Vmdb_Set(ctx, VMSTATE_DATA_FILE_PATH, path); });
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
   return VmVmdbWithCtx("VmState_SetDeviceRecord", VMSTATE_DEVICE_RECORD, true, [&](VmdbCtx *ctx) {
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
   (void)VmVmdbWithCtx("VmState_FindDeviceEntry", VMSTATE_DEVICE_ARRAY, false,
                       [&](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      VmdbError rc = Vmdb_GetNextSibling(ctx, VMSTATE_DEVICE_ARRAY, element);
      while (rc == VMDB_S_OK) {
         char node[VMDB_PATH_SIZE * 2];
         char name[64] = "";
         VmVmdbElementPath(node, sizeof node, element, VMSTATE_DEVICE_NAME);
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
   VmVmdbElementPath(node, sizeof node, element, VMSTATE_DEVICE_GUEST_CONTROL);
   return WithCtx("VmState_DeviceGuestControl", node,
                  [&](VmdbCtx *ctx) { return Vmdb_GetBool(ctx, node, &value); }) &&
          value;
}
