/*
 * vmdbCnxInt.h --
 *
 *    What the files of the connection code share (vmdbCnx.cpp: life,
 *    poll callbacks, the pump, operations, dropping and closing;
 *    vmdbCnxCommit.cpp: commits through a mount; vmdbCnxMount.cpp: mount
 *    requests, subscriptions and the mount state in the record).
 *
 *    Unless stated, a function runs with the connection's lockRun held
 *    and without the database lock.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vmdb/vmdbCnx.h"

struct VmdbCtxState;

/* Operation kinds (opKind). */
enum {
   VMDB_CNX_OP_NONE = 0,
   VMDB_CNX_OP_COMMIT = 1,
   VMDB_CNX_OP_CLOSE = 2,
   VMDB_CNX_OP_RESYNC = 3,   /* one run of the pump (VmdbDb_CopyContext) */
   VMDB_CNX_OP_ASYNC_COMMIT = 4,
};

/* A queued asynchronous commit (process memory), in pendingCommits' circular list. */
struct VmdbCnxQueuedCommit {
   VmdbCnxQueuedCommit *prev;
   VmdbCnxQueuedCommit *next;
   VmdbOffset path;      /* the mount path, a heap string the connection owns */
   VmdbOffset changes;   /* heap change list with its own strings */
   void *token;
};

/* The connection's database handle (the owner's). */
VmdbDb *VmdbCnxDb(VmdbCnx *cnx);
/* A heap string of the connection as std::string ("" for none); takes the database lock. */
std::string VmdbCnxString(VmdbCnx *cnx, VmdbOffset str);

/* Whether the stream has a write armed (false without stream). */
bool VmdbCnxWriteArmed(VmdbCnx *cnx);

/*
 * The pump: reads the sections that are readable while no write is
 * armed, delivers the context's callbacks, sends the next queued
 * asynchronous commit, arms the write and the read. A failure drops the
 * connection and is returned.
 */
VmdbError VmdbCnxProcess(VmdbCnx *cnx);
/* Delivers the context's pending callbacks unless a delivery is running already. */
void VmdbCnxDeliver(VmdbCnx *cnx);
/* Drops the connection with code (nothing when dropped already). */
void VmdbCnxDrop(VmdbCnx *cnx, VmdbError code);

/*
 * The context's callback: with a published path as value the changes go
 * to the peer; without value (the record's own registrations) the record
 * and its mount requests are examined.
 */
void VmdbCnxCtxCallback(void *clientData, void *value, VmdbChange *changes);

/*
 *----------------------------------------------------------------------
 * Commits (vmdbCnxCommit.cpp)
 *----------------------------------------------------------------------
 */

/* Operation 1: the synchronous commit; committer is the committing context's state. */
VmdbError VmdbCnxCommitUpdates(VmdbCnx *cnx, VmdbDb *db, const char *mountPath,
                               VmdbChange *changes, VmdbCtxState *committer);
/* Operation 4: queues an asynchronous commit and sends it when nothing is in flight. */
VmdbError VmdbCnxAsyncCommit(VmdbCnx *cnx, VmdbDb *db, char *mountPath, VmdbChange *changes,
                             void *token);
/* Sends the oldest queued commit when none is in flight (subscriber): 0 or the send's failure. */
VmdbError VmdbCnxSendQueued(VmdbCnx *cnx);
/* Completes the oldest queued commit with the publisher's status (STATUS received). */
VmdbError VmdbCnxCompleteQueued(VmdbCnx *cnx, VmdbError status);
/*
 * Completes every queued commit with code (its changes reported to the
 * callbacks waiting for their completion) and frees them; the number of
 * commits there were.
 */
int VmdbCnxFailQueued(VmdbCnx *cnx, VmdbError code);

/*
 *----------------------------------------------------------------------
 * Mounts (vmdbCnxMount.cpp)
 *----------------------------------------------------------------------
 */

/* Closes a connection whose record is gone, or serves the mount request in it. */
VmdbError VmdbCnxCheckRecord(VmdbCnx *cnx);
/*
 * A subscriber mounts each local path (first) for its remote path
 * (second): -8 when one overlaps a mount, else the subscription's status.
 */
VmdbError VmdbCnxSubscribe(VmdbCnx *cnx,
                           const std::vector<std::pair<std::string, std::string>> &mounts);
/* Unmounts the local paths (unsetting them when unset); publishers also stop publishing them. */
VmdbError VmdbCnxUnmount(VmdbCnx *cnx, const std::vector<std::string> &localPaths, bool unset);
/* The mounted (or published) local paths and, for a subscriber, their remote paths. */
void VmdbCnxMounts(VmdbCnx *cnx, std::vector<std::string> *local, std::vector<std::string> *remote);
/* Rewrites "mountState/val/path" of the record from the connection's mounts. */
void VmdbCnxUpdateMountStateVal(VmdbCnx *cnx);
