/*
 * vmdbCnxConnect.h --
 *
 *    Connecting a database over a pipe stream: the pipe and the poll
 *    object are wrapped in a connection stream for the call and handed to
 *    VmdbCnx_ConnectEx (vmdb/vmdbCnx.h) with flags 0 and a context of its
 *    own. The host services and the automation-API client connect as
 *    subscribers (role 0); the process that serves its tree as publisher
 *    (role 1).
 *
 *    A subscriber's handshake is bounded by the setting
 *    "vmdb.connect.handshakeTimeoutMs" (default 5000 ms): a peer that
 *    accepted the pipe but never speaks VMDB fails the call with -41
 *    ("The operation has timed out") in that time, logged with the bound.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbPipe_Streams.h"

#define VMDB_CNX_SETTING_HANDSHAKE_MS "vmdb.connect.handshakeTimeoutMs"
enum { VMDB_CNX_HANDSHAKE_DEFAULT_MS = 5000 };

/* The handshake's bound: the setting, its default when unset or not positive. */
int32_t VmdbCnx_HandshakeBoundMs(void);

/*
 * A connection of role over pipe, its context at ctxPath. recordPath
 * (VMDB_PATH_SIZE bytes) receives the record path. -7 when the stream
 * cannot be made, -41 when a subscriber's handshake did not end within
 * the bound, else the status of VmdbCnx_ConnectWithin.
 */
VmdbError VmdbCnx_Connect(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll,
                          const char *ctxPath, char *recordPath);
/* VmdbCnx_Connect with the context at the root. */
VmdbError VmdbCnx_ConnectRoot(VmdbDb *db, int32_t role, VmdbPipe *pipe, VmdbPoll *poll,
                              char *recordPath);
