/*
 * devStatusVmdb.cpp --
 *
 *    The device status entries published under the VM's "led" subtree
 *    (devStatusVmdb.h).
 */
#include "qor/deviceCore/devStatusVmdb.h"

#include <string>

#include "log/log.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

namespace {

const char *const kTypes[] = {"generic", "floppy", "disk", "cdrom",  "scsi", "serial",
                              "parallel", "nic",   "usb",  "sound", "ssl"};
const char *const kStates[] = {"off", "on", "disconnected"};

std::string
EntryPath(uint32_t id)
{
   char index[32];
   Vmdb_FormatIndex(index, sizeof index, id);
   return std::string(VmVmdb_GetVmRoot()) + "led/dev/#" + index + "/";
}

/* A context on the VM's tree, or NULL while there is none. */
VmdbCtx *
Ctx(void)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return nullptr;
   }
   return ctx;
}

void
Report(const char *what, uint32_t id, VmdbError rc)
{
   if (rc < 0) {
      Log_Message("LED: %s of entry %u: %s (%d).\n", what, id, Vmdb_GetErrorText(rc), rc);
   }
}

}  // namespace

void
DevStatus_Publish(uint32_t id, const char *text, int kind)
{
   VmdbCtx *ctx = Ctx();
   if (ctx == nullptr) {
      return;
   }
   std::string e = EntryPath(id);
   const char *type = kind >= 0 && kind < (int)(sizeof kTypes / sizeof kTypes[0]) ? kTypes[kind]
                                                                                  : kTypes[0];
   VmdbError rc = Vmdb_Set(ctx, (e + "key").c_str(), text != nullptr ? text : "");
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, (e + "type").c_str(), type);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, (e + "state").c_str(), kStates[0]);
   }
   Report("publishing", id, rc);
   Vmdb_FreeCtx(ctx);
}

void
DevStatus_Unpublish(uint32_t id)
{
   VmdbCtx *ctx = Ctx();
   if (ctx == nullptr) {
      return;
   }
   Report("withdrawing", id, Vmdb_Unset(ctx, EntryPath(id).c_str()));
   Vmdb_FreeCtx(ctx);
}

void
DevStatus_PublishState(uint32_t id, int state)
{
   VmdbCtx *ctx = Ctx();
   if (ctx == nullptr || state < 0 || state > 2) {
      Vmdb_FreeCtx(ctx);
      return;
   }
   Report("the state", id, Vmdb_Set(ctx, (EntryPath(id) + "state").c_str(), kStates[state]));
   Vmdb_FreeCtx(ctx);
}
