/*
 * viriConnect.cpp --
 *
 *    Joining a managed machine's VM process to the host's database: the
 *    pipe to the process carries a VMDB connection (the host subscribes,
 *    role 0) whose record path the machine's entry keeps. Mounting the
 *    process's subtrees under the machine's path follows the connection.
 */
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmhostsvcs/viriInt.h"

void
VIRIConnectAndMount(VIRIContext *ctx, VIRIManagedVM *vm, VmdbPipe *pipe)
{
   char record[VMDB_PATH_SIZE];
   VmdbError err = VmdbCnx_Connect(Vmdb_GetDb(ctx->hostCtx), 0, pipe, ctx->poll,
                                   ctx->basePath != nullptr ? ctx->basePath : "/", record);
   pipe->ops->release(pipe);
   if (err < 0) {
      Log_Message("%s: connecting to the VM process failed: %s\n", vm->cfgPath,
                  Vmdb_GetErrorText(err));
      return;
   }
   free(vm->connectionPath);
   vm->connectionPath = strdup(record);
}
