/*
 * viriConnect.cpp --
 *
 *    Joining a managed machine's VM process to the host's database: the
 *    pipe to the process carries a VMDB connection (the host subscribes,
 *    role 0) over which the process's subtrees are mounted under the
 *    machine's path: all of them, or without "mks" for a machine reached
 *    only through the broker. A failure ends the launch.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The VM process's subtrees mounted after "qor", in order. */
const char *const kMountList[] = {"mks", "msg", "led", "guest", "status", "mvm", nullptr};

}  // namespace

void
VIRIConnectAndMount(VIRIContext *ctx, VIRIManagedVM *vm, VmdbPipe *pipe)
{
   VmdbDb *db = Vmdb_GetDb(ctx->hostCtx);
   char record[VMDB_PATH_SIZE];
   VmdbError err = VmdbCnx_Connect(db, 0, pipe, ctx->poll,
                                   ctx->basePath != nullptr ? ctx->basePath : "/", record);
   pipe->ops->release(pipe);
   if (err < 0) {
      Log_Message("%s: connecting to the VM process failed: %s\n", vm->cfgPath,
                  Vmdb_GetErrorText(err));
   } else {
      bool withoutMks = (vm->vmFlags & VIRI_VM_FLAG_BROKER_ONLY) != 0 &&
                        (vm->vmFlags & VIRI_VM_FLAG_MKS) == 0;
      const char *const *names = withoutMks ? kMountList + 1 : kMountList;
      err = VIRI_MountVM(ctx, vm->path, record, names);
      if (err < 0) {
         /* A connection no entry took over goes (again when the mount already dropped it). */
         VmdbCnx_Disconnect(db, record);
         Vmdb_Unset(ctx->hostCtx, record);
      }
   }
   if (err < 0 && vm->path != nullptr) {
      std::string text = err == VMDB_E_MESSAGE && ctx->lastError != nullptr
                            ? std::string(ctx->lastError)
                            : std::string(Vmdb_GetErrorText(err));
      VIRILaunchFailed(ctx, vm->path, err, text.c_str());
   }
}
