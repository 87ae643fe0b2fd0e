/*
 * vmdbCnxConnect.cpp --
 *
 *    Connections over a pipe stream (see vmdbCnxConnect.h).
 */
#include "vmdbcnx/vmdbCnxConnect.h"

#include "config/config.h"
#include "log/log.h"

int32_t
VmdbCnx_HandshakeBoundMs(void)
{
   int32_t ms = Config_GetLong(VMDB_CNX_HANDSHAKE_DEFAULT_MS, "%s", VMDB_CNX_SETTING_HANDSHAKE_MS);
   return ms > 0 ? ms : VMDB_CNX_HANDSHAKE_DEFAULT_MS;
}

VmdbError
VmdbCnx_Connect(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll, const char *ctxPath,
                char *recordPath)
{
   // Emptied first, so a caller that gets -7 below finds an empty string here and not leftover
   // bytes.
   recordPath[0] = '\0';
   VmdbCnxStream *stream = VmdbCnxStream_Alloc(pipe, poll);
   if (stream == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   // This reference spans the connect call and is dropped on success and failure alike; a
   // connection that outlives the call has to hold its own.
   stream->ops->addRef(stream);
   // Read once, so the warning below names the very bound the handshake ran with, even if the
   // setting changes meanwhile.
   int32_t boundMs = VmdbCnx_HandshakeBoundMs();
   VmdbError rc = VmdbCnx_ConnectWithin(db, role, stream, poll, ctxPath, 0, nullptr, recordPath,
                                        boundMs);
   stream->ops->release(stream);
   if (rc == VMDB_E_TIMEOUT) {
      Log_Warning("VmdbCnx_Connect: the peer did not complete the VMDB handshake within %d ms "
                  "(setting \"%s\"): %s\n",
                  boundMs, VMDB_CNX_SETTING_HANDSHAKE_MS, Vmdb_GetErrorText(rc));
   }
   return rc;
}

VmdbError
VmdbCnx_ConnectRoot(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll, char *recordPath)
{
   return VmdbCnx_Connect(db, role, pipe, poll, "/", recordPath);
}
