/*
 * vmdbCnxConnect.cpp --
 *
 *    Connections over a pipe stream (see vmdbCnxConnect.h).
 */
#include "vmdbcnx/vmdbCnxConnect.h"

VmdbError
VmdbCnx_Connect(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll, const char *ctxPath,
                char *recordPath)
{
   recordPath[0] = '\0';
   VmdbCnxStream *stream = VmdbCnxStream_Alloc(pipe, poll);
   if (stream == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   stream->ops->addRef(stream);
   VmdbError rc = VmdbCnx_ConnectEx(db, role, stream, poll, ctxPath, 0, nullptr, recordPath);
   stream->ops->release(stream);
   return rc;
}

VmdbError
VmdbCnx_ConnectRoot(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll, char *recordPath)
{
   return VmdbCnx_Connect(db, role, pipe, poll, "/", recordPath);
}
