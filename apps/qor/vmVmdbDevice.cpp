/*
 * vmVmdbDevice.cpp --
 *
 *    The connectable devices of the VM process mirrored in its VMDB tree:
 *    one element of "qor/remDev/#" per registered device with its name
 *    ("key"), its connection state ("connectState/val", the words a client
 *    writes into a connection-state request) and the status of its last
 *    connect ("status"). Names compare without regard to case.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "misc/panic.h"
#include "misc/textUtil.h"
#include "qor/vmVmdb.h"

namespace {

const char kDevices[] = "qor/remDev/#";
/* A device name with this prefix is published with its first letter a lower-case 'e'. */
const char kRenamedPrefix[] = "Ethernet";

/* "<element>/<rel>" for an element path as VMDB hands it out (with or without its '/'). */
void
ElementPath(char *out, size_t size, const char *element, const char *rel)
{
   snprintf(out, size, "%s%s%s", element, TextUtil_EndsWith(element, "/") ? "" : "/", rel);
}

void
LogFailure(const char *op, const char *name, VmdbError rc)
{
   Log_Message("VMDB: %s(\"%s\") failed: %s (%d).\n", op, name, Vmdb_GetErrorText(rc), rc);
}

/* A per-call context and the named device's element in it: 0 found, 1 not listed. */
VmdbError
OpenDevice(const char *name, VmdbCtx **ctx, char *element)
{
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, ctx);
   return rc < 0 ? rc : VmVmdb_FindDevice(name, *ctx, element);
}

/* Runs op on the element of the named device in a per-call context. */
template <typename Op>
VmdbError
WithDevice(const char *opName, const char *name, Op op)
{
   VmdbCtx *ctx = nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = OpenDevice(name, &ctx, element);
   if (rc == VMDB_S_FALSE) {
      Log_Message("VMDB: %s: the device \"%s\" is not listed.\n", opName, name);
      rc = VMDB_E_FAIL;
   } else if (rc >= 0) {
      rc = op(ctx, element);
   }
   if (rc < 0) {
      LogFailure(opName, name, rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc;
}

}  // namespace

VmdbError
VmVmdb_FindDevice(const char *name, VmdbCtx *ctx, char *element)
{
   VmdbError rc = Vmdb_GetNextSibling(ctx, kDevices, element);
   while (rc == VMDB_S_OK) {
      char path[VMDB_PATH_SIZE * 2];
      char key[VMDB_PATH_SIZE] = "";
      ElementPath(path, sizeof path, element, "key");
      rc = Vmdb_Get(ctx, path, key, sizeof key);
      if (rc < 0) {
         return rc;
      }
      char published[VMDB_PATH_SIZE];
      VmVmdb_DeviceName(name, published, sizeof published);
      if (strcasecmp(key, published) == 0) {
         return VMDB_S_OK;
      }
      rc = Vmdb_GetNextSibling(ctx, element, element);
   }
   return rc;
}

void
VmVmdb_DeviceName(const char *name, char *out, size_t size)
{
   snprintf(out, size, "%s", name);
   if (strncmp(name, kRenamedPrefix, sizeof kRenamedPrefix - 1) == 0 && out[0] != '\0') {
      out[0] = 'e';
   }
}

VmdbError
VmVmdb_AddDevice(const char *name)
{
   VmdbCtx *ctx = nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = OpenDevice(name, &ctx, element);
   if (rc == VMDB_S_OK) {
      Log_Message("VMDB: the device \"%s\" is listed already.\n", name);
   } else if (rc == VMDB_S_FALSE) {
      rc = Vmdb_NewArrayIndex(ctx, kDevices, element);
      if (rc >= 0) {
         char path[VMDB_PATH_SIZE * 2];
         char published[VMDB_PATH_SIZE];
         VmVmdb_DeviceName(name, published, sizeof published);
         ElementPath(path, sizeof path, element, "key");
         rc = Vmdb_Set(ctx, path, published);
      }
   }
   if (rc < 0) {
      LogFailure("VmVmdb_AddDevice", name, rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc < 0 ? rc : VMDB_S_OK;
}

VmdbError
VmVmdb_RemoveDevice(const char *name)
{
   return WithDevice("VmVmdb_RemoveDevice", name,
                     [](VmdbCtx *ctx, const char *element) { return Vmdb_Unset(ctx, element); });
}

VmdbError
VmVmdb_SetDeviceConnected(const char *name, bool connected)
{
   return WithDevice("VmVmdb_SetDeviceConnected", name,
                     [connected](VmdbCtx *ctx, const char *element) {
                        char path[VMDB_PATH_SIZE * 2];
                        ElementPath(path, sizeof path, element, "connectState/val");
                        return Vmdb_Set(ctx, path, connected ? "connected" : "disconnected");
                     });
}

VmdbError
VmVmdb_SetDeviceConnectResult(const char *name, int result)
{
   const char *word = result == 200   ? "present"
                      : result == 201 ? "recoverableError"
                      : result == 202 || result == 203 ? "unrecoverableError"
                                                       : nullptr;
   if (word == nullptr) {
      Panic("VmVmdb_SetDeviceConnectResult: connect result %d\n", result);
   }
   return WithDevice("VmVmdb_SetDeviceConnectResult", name,
                     [word](VmdbCtx *ctx, const char *element) {
                        char path[VMDB_PATH_SIZE * 2];
                        ElementPath(path, sizeof path, element, "status");
                        return Vmdb_Set(ctx, path, word);
                     });
}
