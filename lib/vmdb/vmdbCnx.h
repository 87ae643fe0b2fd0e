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
struct VmdbDb;

/*
 *----------------------------------------------------------------------
 * Connections
 *----------------------------------------------------------------------
 *
 * A connection runs one side (publisher or subscriber) of the protocol of
 * vmdbProtocol.h over a connection stream and is driven by callbacks of
 * its poll object. Its record is an element of "/db/connection/#": "type"
 * ("sub" or "pub"), "user", "lastError" and, below
 * "type/<sub|pub>/mountState/", the current mounts ("val/path/#N/local",
 * "remote") and mount requests: a client writes a request element under
 * "req/#", with "val/path/#N/" entries ("local", "remote", "present",
 * "doUnset"), points "new" at it, and reads the outcome from
 * "new/status" ("done", or "error" with "error" holding the code) once
 * "new" is gone. Unsetting the record closes the connection.
 */

/* Bound on a blocking wait of a connection without progress. */
enum { VMDB_CNX_WAIT_MS = 180000 };

/*
 * Creates a connection on db over stream (a reference is taken on the
 * stream and the poll object) and, for a subscriber, runs the handshake.
 * Its context is a clone of cloneFrom (all parts) or a new one at ctxPath.
 * recordPath (VMDB_PATH_SIZE bytes) receives the record path, for example
 * "/db/connection/#1/". On failure nothing of the connection remains.
 */
VmdbError VmdbCnx_ConnectEx(VmdbDb *db, int32_t role, VmdbCnxStream *stream, VmdbPoll *poll,
                            const char *ctxPath, uint32_t flags, VmdbCtx *cloneFrom,
                            char *recordPath);
/*
 * VmdbCnx_ConnectEx whose subscriber handshake, when handshakeMs is not
 * negative, ends within handshakeMs in all (the flush and every wait
 * share the bound), so that a peer that accepted but never speaks fails
 * the call with -41 in that time. A negative bound is VmdbCnx_ConnectEx.
 */
VmdbError VmdbCnx_ConnectWithin(VmdbDb *db, int32_t role, VmdbCnxStream *stream, VmdbPoll *poll,
                                const char *ctxPath, uint32_t flags, VmdbCtx *cloneFrom,
                                char *recordPath, int32_t handshakeMs);
/*
 * Removes the connection of recordPath from the database's tables and
 * drops their reference (the last one closes it); 0 also when there is
 * none. NULL does this for every connection of the database.
 */
VmdbError VmdbCnx_Disconnect(VmdbDb *db, const char *recordPath);

/* Takes one reference (atomic). */
void VmdbCnx_AddRef(VmdbCnx *cnx);
/* Drops one reference through the database handle db; the last one closes the connection. */
void VmdbCnx_Release(VmdbCnx *cnx, VmdbDb *db);

/*
 * Commits a change list over the connection whose mount (mountPath, a heap
 * copy) covers every change; called by the database's commit without the
 * database lock, ctx being the committing context (its handle decides
 * whether the connection's owner thread must run the commit). A
 * synchronous commit waits for the publisher's STATUS and applies the
 * changes here when it is not negative. An asynchronous one is queued
 * (token: the completion token of its changes) and answers 0; from then
 * on the changes and mountPath belong to the connection, which completes
 * them when the STATUS arrives or when it closes. On failure the
 * connection keeps nothing. -52 the mount is gone, -56 asynchronous
 * commits are queued (synchronous only), -14 the connection is dropped.
 */
VmdbError VmdbCnx_Commit(VmdbCnx *cnx, VmdbCtx *ctx, char *mountPath, VmdbChange *changes,
                         void *token, bool async);

/* Whether the connection still carries traffic (a commit for one that does not fails with -14). */
bool VmdbCnxCarriesTraffic(const VmdbCnx *cnx);

/*
 * Runs the handshake on the connection's stream: a subscriber sends its
 * VERSION and waits for the publisher's VERSION and STATUS; a publisher
 * waits for the VERSION and answers it. 0, -28 for differing or
 * unreadable numbers (the publisher has sent its answer), -41 when a wait
 * went 180 s without progress, or the stream's failure.
 */
VmdbError VmdbCnxHandshake(VmdbCnx *cnx);
/* The handshake ended within boundMs in all (-41 after it); a negative bound is the one above. */
VmdbError VmdbCnxHandshakeWithin(VmdbCnx *cnx, int32_t boundMs);
