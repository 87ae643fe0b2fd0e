/*
 * vmdbCnxConnect.h --
 *
 *    Connecting a database over a pipe stream: the pipe and the poll
 *    object are wrapped in a connection stream for the call and handed to
 *    VmdbCnx_ConnectEx (vmdb/vmdbCnx.h) with flags 0 and a context of its
 *    own. The host services and the automation-API client connect as
 *    subscribers (role 0); the process that serves its tree as publisher
 *    (role 1).
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbPipe_Streams.h"

/*
 * A connection of role over pipe, its context at ctxPath. recordPath
 * (VMDB_PATH_SIZE bytes) receives the record path. -7 when the stream
 * cannot be made, else the status of VmdbCnx_ConnectEx.
 */
VmdbError VmdbCnx_Connect(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll,
                          const char *ctxPath, char *recordPath);
/* VmdbCnx_Connect with the context at the root. */
VmdbError VmdbCnx_ConnectRoot(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll,
                              char *recordPath);
