/*
 * vmdbCnx.h --
 *
 *    A connection between two VMDB databases (publisher or subscriber) as
 *    the database sees it. The record lives in the database heap (it is
 *    allocated with the database's allocator) and the database's mount and
 *    connection tables refer to it by offset. Only the layout is defined
 *    here so far, for the database operations that read it (mount names,
 *    schema announcements, dropping withdrawn paths); creating, running
 *    and closing connections belongs to the connection code.
 *
 *    Heap strings and string arrays are offsets; stream, poll, ctx and
 *    pendingCommits are process-local objects and stay real pointers.
 *
 *    The commit path (vmdbCtxTxn.cpp) also calls the few connection
 *    operations declared at the end (vmdbCnx.cpp). A synchronous commit
 *    through a mount goes to the publisher as TUPLES and waits for its
 *    STATUS (vmdbProtocol.h); an asynchronous one is not carried yet
 *    (VMDB_E_NOT_IMPLEMENTED).
 */
#pragma once

#include <cstdint>

#include "sync/syncMutex.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbHeap.h"

enum { VMDB_CNX_SUBSCRIBER = 0, VMDB_CNX_PUBLISHER = 1 };

/* Connection flags. */
enum { VMDB_CNX_TOLERATE_UNKNOWN = 0x1 };

struct VmdbCnxStream;
struct VmdbPoll;

struct VmdbCnx {
   uint32_t key;                  /* key in the process's connection registry */
   uint32_t ownerHandle;          /* id of the database handle that created it */
   SyncMutex lockRun;
   VmdbOffset recordPath;         /* for example "/db/connection/#1/" */
   VmdbOffset pendingSchema;      /* publisher: path-aware heap tree of schema paths to send */
   VmdbOffset user;
   uint32_t flags;
   uint32_t registered;
   uint32_t role;                 /* VMDB_CNX_* */
   SyncMutex lockHandoff;
   SyncMutex lockOp;
   VmdbOffset opNode;
   uint32_t opKind;
   uintptr_t opArgs[3];
   int32_t opResult;
   int32_t refCount;              /* atomic */
   uint8_t destroyWhenIdle;
   VmdbOffset prefix;
   VmdbOffset mountStateBase;
   VmdbCnxStream *stream;
   VmdbPoll *poll;
   VmdbOffset remotePaths;        /* subscriber: array of string offsets, parallel to localPaths */
   VmdbOffset localPaths;         /* array of string offsets: mounted or published paths */
   uint32_t mountCount;
   VmdbCtx *ctx;
   int32_t idleTicks;
   VmdbAllocator allocator;
   int32_t peerVersion[2];
   void *pendingCommits;
   uint8_t commitInFlight;
   uint8_t delivering;
};

struct VmdbCtxState;

/* Whether the connection still carries traffic (a commit for one that does not fails with -14). */
bool VmdbCnxCarriesTraffic(const VmdbCnx *cnx);
/* Takes and drops a reference on the connection (atomic). */
void VmdbCnxAddRef(VmdbCnx *cnx);
void VmdbCnxRelease(VmdbCnx *cnx);
/*
 * Commits a change list over the connection whose mount (mountPath, a heap
 * copy) covers every change; called without the database lock. On success
 * an asynchronous commit leaves the changes and mountPath to the
 * connection until the peer answers; on failure the connection keeps
 * nothing and the caller frees both. -52 means the mount is gone, -56
 * that asynchronous commits are queued; with the publisher's status 0
 * the changes are applied here too.
 */
VmdbError VmdbCnxCommit(VmdbCnx *cnx, VmdbCtx *ctx, char *mountPath, VmdbChange *changes,
                        VmdbCtxState *committer, bool async);

/*
 * Runs the handshake on the connection's stream: a subscriber sends its
 * VERSION and waits for the publisher's VERSION and STATUS; a publisher
 * waits for the VERSION and answers it. 0, -28 for differing or
 * unreadable numbers (the publisher has sent its answer), -14 when a wait
 * went 180 s without progress, or the stream's failure.
 */
VmdbError VmdbCnxHandshake(VmdbCnx *cnx);
