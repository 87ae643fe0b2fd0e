/*
 * vmdbCnx.cpp --
 *
 *    The life of a connection (see vmdbCnx.h): creation with its record,
 *    the process's connection registry, references, the poll callbacks
 *    that drive an established connection, the pump, operations handed to
 *    the owner's poll loop, dropping, closing and disconnecting.
 *
 *    Locks: lockRun serialises all protocol work on one connection; lockOp
 *    admits one operation at a time; lockHandoff carries an operation from
 *    another database handle to the owner's poll loop and back. The
 *    database lock is never held while lockRun is taken.
 *
 *    States of a connection:
 *
 *       (none) --VmdbCnx_ConnectWithin--> built: "/db/connection/#N"
 *              set in an open transaction, CnxBuild made the record
 *       built --CnxStart--> registered: in the connection table and the
 *              registry, the transaction committed, poll callbacks and the
 *              record's path callbacks installed
 *       registered --(subscriber) VmdbCnxHandshakeWithin: VERSION out,
 *              STATUS in--> established
 *       registered --(publisher) stall timer armed, VmdbCnxProcess
 *              answers the peer's VERSION--> established
 *       built/registered --a failing step--> (none): the record unset,
 *              VmdbCnx_Disconnect or VmdbCnx_Release
 *       established --CnxReadReady / CnxWriteDone / CnxSignal, or
 *              VmdbDb_CopyContext (operation 3, on the owner's poll
 *              loop): VmdbCnxProcess--> established
 *       established --a protocol or pipe error, three stalled ticks
 *              (CnxStallTimer): VmdbCnxDrop--> dropped: no stream,
 *              "lastError" in the record; a publisher's record is unset,
 *              whose callback disconnects it
 *       any --VmdbCnx_Disconnect / the last VmdbCnx_Release: CnxClose
 *              (operation 2, on the owner's poll loop)--> closed: out of
 *              the registry, dropped, unmounted, record unset, CnxDestroy
 *       closed --the operation that ran the close ends (destroyWhenIdle)
 *              : CnxFree--> (none)
 */
#include "vmdb/vmdbCnx.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "string/str.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnxInt.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdb/vmdbRegistry.h"
#include "vmdb/wqpool.h"
#include "vmdb/vmdbCnxStream.h"

/* The write-stall check of a publisher: every 120 s; the third stalled tick drops it. */
enum { VMDB_CNX_STALL_PERIOD_US = 120000000, VMDB_CNX_STALL_TICKS = 3 };

// Reached only through CnxRegistry, whose result may be null; CnxLookup, CnxClose and CnxStart
// each test it before taking the registry's lock.
static VmdbRegistry *cnxRegistry;

static VmdbRegistry *
CnxRegistry(void)
{
   return VmdbRegistry_GetOnce(&cnxRegistry);
}

// Poll callbacks are given this integer key instead of the connection's address. A callback that
// fires late then finds nothing in the registry, where a stale pointer would lead into freed
// memory.
static void *
CnxKeyData(const VmdbCnx *cnx)
{
   return reinterpret_cast<void *>(static_cast<uintptr_t>(cnx->key));
}

// A lock failure ends the process, so callers have no error path to write and may take the
// exclusion as given once this returns.
static void
CnxLockOrDie(SyncMutex *mutex)
{
   if (!SyncMutex_Lock(mutex)) {
      Panic("VmdbCnx: cannot take a connection lock\n");
   }
}

static void
CnxUnlockOrDie(SyncMutex *mutex)
{
   if (!SyncMutex_Unlock(mutex)) {
      Panic("VmdbCnx: cannot release a connection lock\n");
   }
}

// Needs a context. CnxDestroy clears it, and that runs only in the close started by the last
// VmdbCnx_Release, so holding a reference is enough to make this call valid.
VmdbDb *
VmdbCnxDb(VmdbCnx *cnx)
{
   return cnx->ctx->db;
}

// The characters are copied under the database lock, so the result stays usable after the heap
// string is freed or replaced. A missing string comes back empty, which CnxUpdateUser and
// VmdbCnxDrop take to mean that there is no record to write to.
std::string
VmdbCnxString(VmdbCnx *cnx, VmdbOffset str)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   VmdbDbLock(db);
   const char *s = VmdbDbStr(db, str);
   std::string out = s != nullptr ? s : "";
   VmdbDbUnlock(db);
   return out;
}

// The stream is set once, in CnxBuild, and cleared by VmdbCnxDrop or CnxDestroy, so a null stream
// is the mark of a dropped connection.
bool
VmdbCnxCarriesTraffic(const VmdbCnx *cnx)
{
   return cnx->stream != nullptr;
}

// Also false when the stream is gone. A caller that goes on to use the stream after a false result
// must therefore test it for null separately, as CnxSignal does.
bool
VmdbCnxWriteArmed(VmdbCnx *cnx)
{
   VmdbCnxStream *s = cnx->stream;
   return s != nullptr && (s->ops->getState(s) & VMDBCNXSTREAM_WRITE_ARMED) != 0;
}

/*
 *----------------------------------------------------------------------
 * References and lookup
 *----------------------------------------------------------------------
 */

void
VmdbCnx_AddRef(VmdbCnx *cnx)
{
   std::atomic_ref<int32_t>(cnx->refCount).fetch_add(1);
}

static VmdbError CnxRunOp(VmdbCnx *cnx, VmdbDb *db, uint32_t kind, uintptr_t a0, uintptr_t a1,
                          uintptr_t a2);

// fetch_sub returns the count before the decrement: from 2 it returns 2 and nothing more happens,
// from 1 it returns 1 and the close runs here. The connection may be freed on return, so the
// caller must not touch it again and must have let go of lockRun, which the close takes.
void
VmdbCnx_Release(VmdbCnx *cnx, VmdbDb *db)
{
   if (std::atomic_ref<int32_t>(cnx->refCount).fetch_sub(1) <= 1) {
      CnxRunOp(cnx, db, VMDB_CNX_OP_CLOSE, 0, 0, 0);
   }
}

/*
 * The connection of a poll callback's key with a reference taken, or NULL
 * when it is gone or being closed (its count fell below 1).
 */
static VmdbCnx *
CnxLookup(void *data)
{
   VmdbRegistry *registry = CnxRegistry();
   if (registry == nullptr) {
      return nullptr;
   }
   // CnxClose removes the entry under this same lock before anything is freed, so a connection
   // found here stays in memory while its count is examined.
   VmdbRegistry_Lock(registry);
   auto *cnx = static_cast<VmdbCnx *>(
      VmdbRegistry_Find(registry, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))));
   if (cnx != nullptr) {
      // The count may be raised only from 1 or more, because at 0 the close is already under way
      // and a new reference could not stop it. A failed exchange reloads the seen value, so the
      // check below is repeated on every attempt.
      std::atomic_ref<int32_t> count(cnx->refCount);
      int32_t seen = count.load();
      do {
         if (seen < 1) {
            cnx = nullptr;
            break;
         }
      } while (!count.compare_exchange_weak(seen, seen + 1));
   }
   VmdbRegistry_Unlock(registry);
   return cnx;
}

/*
 *----------------------------------------------------------------------
 * Poll callbacks (data: the registry key)
 *----------------------------------------------------------------------
 */

static void CnxReadReady(void *data);
static void CnxWriteDone(void *data);

/* Read-ready and write-done: the stream's progress in that direction, then the pump. */
static void
CnxStreamCallback(void *data, int32_t direction)
{
   VmdbCnx *cnx = CnxLookup(data);
   if (cnx == nullptr) {
      return;
   }
   CnxLockOrDie(&cnx->lockRun);
   VmdbCnxStream *s = cnx->stream;
   if (s != nullptr) {
      // Any other error drops the connection without running the pump. A settled direction still
      // goes on to the pump, which arms again whatever is idle.
      VmdbError rc = s->ops->progress(s, direction);
      /* -43: the direction settled meanwhile (a blocking wait took the data). */
      if (rc < 0 && rc != VMDB_E_BAD_STATE) {
         VmdbCnxDrop(cnx, rc);
      } else {
         VmdbCnxProcess(cnx);
      }
   }
   CnxUnlockOrDie(&cnx->lockRun);
   // The reference from CnxLookup has kept the context set until now. Releasing it may run the
   // close and free the record together with lockRun, so the unlock has to come first.
   VmdbCnx_Release(cnx, VmdbCnxDb(cnx));
}

// Direction 1 is reading and 0 is writing, the same numbers CnxResync passes to the stream's
// progress call.
static void
CnxReadReady(void *data)
{
   CnxStreamCallback(data, 1);
}

static void
CnxWriteDone(void *data)
{
   CnxStreamCallback(data, 0);
}

/* The context has deliveries waiting: deliver them and start the write they produced. */
static void
CnxSignal(void *data)
{
   VmdbCnx *cnx = CnxLookup(data);
   if (cnx == nullptr) {
      return;
   }
   CnxLockOrDie(&cnx->lockRun);
   // While a write is in flight the deliveries are left waiting; CnxWriteDone runs the pump when
   // it ends, and the pump delivers them.
   if (!VmdbCnxWriteArmed(cnx)) {
      VmdbCnxDeliver(cnx);
   }
   // Read only after the delivery, because a failed publish in VmdbCnxCtxCallback drops the
   // connection and leaves no stream.
   VmdbCnxStream *s = cnx->stream;
   if (s != nullptr && (s->ops->getState(s) & VMDBCNXSTREAM_UNFLUSHED) &&
       !(s->ops->getState(s) & VMDBCNXSTREAM_WRITE_ARMED)) {
      VmdbError rc = s->ops->armWrite(s, CnxWriteDone, CnxKeyData(cnx));
      if (rc < 0) {
         VmdbCnxDrop(cnx, rc);
      }
   }
   CnxUnlockOrDie(&cnx->lockRun);
   VmdbCnx_Release(cnx, VmdbCnxDb(cnx));
}

/* A publisher whose write stays armed over three checks has a peer that stopped reading. */
static void
CnxStallTimer(void *data)
{
   VmdbCnx *cnx = CnxLookup(data);
   if (cnx == nullptr) {
      return;
   }
   CnxLockOrDie(&cnx->lockRun);
   // The order of the two tests matters: a tick counts only while a write is armed. Starting from
   // a count of 0, a write that gets stuck just before a tick is dropped after about 240 s, one
   // stuck just after a tick after about 360 s.
   if (VmdbCnxWriteArmed(cnx) && ++cnx->idleTicks >= VMDB_CNX_STALL_TICKS) {
      VmdbCnxDrop(cnx, VMDB_E_TIMEOUT);
   }
   CnxUnlockOrDie(&cnx->lockRun);
   VmdbCnx_Release(cnx, VmdbCnxDb(cnx));
}

/*
 *----------------------------------------------------------------------
 * The pump
 *----------------------------------------------------------------------
 */

void
VmdbCnxDeliver(VmdbCnx *cnx)
{
   // Firing the callbacks can lead back here: VmdbCnxCtxCallback drops the connection when
   // publishing fails, and VmdbCnxDrop delivers again. The nested call returns at once. The flag
   // is a plain field, so it relies on lockRun to keep other threads out.
   if (cnx->delivering) {
      return;
   }
   cnx->delivering = 1;
   Vmdb_FireCallbacks(cnx->ctx);
   cnx->delivering = 0;
}

// One round of the pump: take in sections while there are some, deliver the context's changes,
// send a subscriber's queue, then arm the write and the read. Writing what the round produced
// comes after receiving, so answers and changes leave together. The caller repeats the round while
// again is set.
static VmdbError
CnxProcessOnce(VmdbCnx *cnx, bool *again)
{
   *again = false;
   uint32_t accepted = cnx->role == VMDB_CNX_PUBLISHER ? static_cast<uint32_t>(VMDB_ACCEPT_PUBLISHER)
                                                       : static_cast<uint32_t>(VMDB_ACCEPT_SUBSCRIBER);
   for (;;) {
      // Fetched afresh on each turn, so that a drop during the previous section ends the pump with
      // an error instead of a call through a released stream.
      VmdbCnxStream *s = cnx->stream;
      if (s == nullptr) {
         return VMDB_E_PIPE_BROKEN;
      }
      uint32_t state = s->ops->getState(s);
      // Receiving stops while a write is armed, even with input waiting, since handling a section
      // may produce an answer. The finished write calls the pump again, which then takes up the
      // rest.
      if (!(state & VMDBPIPE_READABLE) || (state & VMDBCNXSTREAM_WRITE_ARMED)) {
         break;
      }
      uint32_t kind = 0;
      VmdbError rc = VmdbCnxRecvSection(cnx, accepted, &kind);
      if (rc < 0) {
         return rc;
      }
   }
   if (!VmdbCnxWriteArmed(cnx)) {
      VmdbCnxDeliver(cnx);
      // The delivery may have dropped the connection through a failed publish, and the steps below
      // use the stream without a test.
      if (cnx->stream == nullptr) {
         return VMDB_E_PIPE_BROKEN;
      }
   }
   // The armed state is asked again because the steps before may have changed it. With a write
   // still in flight the queue simply waits for a later round.
   if (cnx->role == VMDB_CNX_SUBSCRIBER && !VmdbCnxWriteArmed(cnx)) {
      VmdbError rc = VmdbCnxSendQueued(cnx);
      if (rc < 0) {
         return rc;
      }
   }
   VmdbCnxStream *s = cnx->stream;
   uint32_t state = s->ops->getState(s);
   // Both conditions are needed: nothing is armed without buffered output, and a write already in
   // flight is not armed a second time.
   if (!(state & VMDBCNXSTREAM_WRITE_ARMED) && (state & VMDBCNXSTREAM_UNFLUSHED)) {
      VmdbError rc = s->ops->armWrite(s, CnxWriteDone, CnxKeyData(cnx));
      if (rc < 0) {
         return rc;
      }
   }
   if (!(s->ops->getState(s) & VMDBCNXSTREAM_READ_ARMED)) {
      // A result of exactly 0 asks for another round, unless a write is armed, in which case
      // CnxWriteDone brings the pump back. A positive result leaves the continuation to
      // CnxReadReady.
      VmdbError rc = s->ops->armRead(s, CnxReadReady, CnxKeyData(cnx));
      if (rc < 0) {
         return rc;
      }
      *again = rc == 0 && !VmdbCnxWriteArmed(cnx);
   }
   return VMDB_S_OK;
}

// Must run under lockRun. A negative result means that the connection has already been dropped
// with that code, so callers need not drop it themselves.
VmdbError
VmdbCnxProcess(VmdbCnx *cnx)
{
   bool again = true;
   VmdbError rc = VMDB_S_OK;
   while (again && rc >= 0) {
      rc = CnxProcessOnce(cnx, &again);
   }
   if (rc < 0) {
      // The stream may already be null here, when the drop itself is what made the round fail. The
      // flush gets a wait of 0, so a peer that does not read cannot hold up the drop.
      VmdbCnxStream *s = cnx->stream;
      if (s != nullptr && (s->ops->getState(s) & VMDBCNXSTREAM_UNFLUSHED)) {
         /* An answer written before the failure (a refused VERSION, a STATUS) still goes out. */
         s->ops->flush(s, 0);
      }
      VmdbCnxDrop(cnx, rc);
   }
   return rc;
}

/*
 *----------------------------------------------------------------------
 * The context's callback
 *----------------------------------------------------------------------
 */

/* Keeps the record's "user" equal to the connection's user. */
static void
CnxUpdateUser(VmdbCnx *cnx)
{
   std::string user = VmdbCnxString(cnx, cnx->user);
   std::string record = VmdbCnxString(cnx, cnx->recordPath);
   if (user.empty() || record.empty()) {
      return;
   }
   VmdbCtx *ctx = cnx->ctx;
   // The old setting is saved and put back, not just cleared, because this can run inside code
   // that has already switched the bypass on.
   uintptr_t bypass = 0;
   Vmdb_GetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, &bypass);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   // A record that has been unset in the meantime is left alone, so a late delivery does not write
   // a lone "user" under a path that is gone.
   if (Vmdb_Exists(ctx, record.c_str()) == VMDB_S_OK) {
      bool changed = false;
      // Written only when it differs. Otherwise each delivered change would cause a further change
      // to the record.
      Vmdb_SetIfChanged(ctx, (record + "user").c_str(), user.c_str(), &changed);
   }
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
}

// One function serves two kinds of calls, told apart by the value. The path callbacks that
// CnxStart adds on the record and on "mountState/new" carry a null value and lead to a check of
// the record; any other value is a string handed on with the changes to be published to the peer.
void
VmdbCnxCtxCallback(void *clientData, void *value, VmdbChange *changes)
{
   auto *cnx = static_cast<VmdbCnx *>(clientData);
   if (value == nullptr) {
      VmdbCnxCheckRecord(cnx);
      return;
   }
   VmdbError rc = VmdbCnxPublishChanges(cnx, static_cast<const char *>(value), changes);
   if (rc < 0) {
      VmdbCnxDrop(cnx, rc);
      return;
   }
   CnxUpdateUser(cnx);
}

/*
 *----------------------------------------------------------------------
 * Dropping, closing, destroying
 *----------------------------------------------------------------------
 */

void
VmdbCnxDrop(VmdbCnx *cnx, VmdbError code)
{
   // Makes the drop happen once: the first call clears the stream, and later or nested calls end
   // here without touching the record again.
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return;
   }
   VmdbPoll *poll = cnx->poll;
   // Mirrors the condition under which CnxStart added the timer; a poll implementation without
   // addTimer never got one.
   if (cnx->role == VMDB_CNX_PUBLISHER && poll != nullptr && poll->ops->removeTimer != nullptr &&
       poll->ops->addTimer != nullptr) {
      poll->ops->removeTimer(poll, CnxStallTimer, CnxKeyData(cnx));
   }
   // Cleared before the release and the delivery below, so that callbacks run from them already
   // see a dropped connection and cannot use the stream.
   cnx->stream = nullptr;
   s->ops->release(s);
   // A plain close passes VMDB_S_OK and so skips both this delivery and "lastError". Only a real
   // failure, such as VMDB_E_TIMEOUT from the stall timer, leaves its code behind.
   if (code < 0) {
      VmdbCnxDeliver(cnx);
   }
   VmdbCtx *ctx = cnx->ctx;
   std::string record = VmdbCnxString(cnx, cnx->recordPath);
   uintptr_t bypass = 0;
   Vmdb_GetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, &bypass);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   // The error code and a publisher's unset are made in one transaction. A subscriber's record
   // stays in place, so its "lastError" can still be read until someone disconnects it.
   if (!record.empty() && Vmdb_BeginTransaction(ctx) >= 0) {
      if (Vmdb_Exists(ctx, record.c_str()) == VMDB_S_OK) {
         if (code < 0) {
            Vmdb_SetInt(ctx, (record + "lastError").c_str(), code);
         }
         if (cnx->role == VMDB_CNX_PUBLISHER) {
            /* Its record callback then closes the connection. */
            Vmdb_Unset(ctx, record.c_str());
         }
      }
      Vmdb_EndTransaction(ctx, true);
   }
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
}

/* Removes the connection's entries from the connection and mount tables. Lock held. */
static void
CnxLeaveTables(VmdbDb *db, VmdbCnx *cnx)
{
   VmdbOffset self = VmdbDbOff(db, cnx);
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&mounts); n != nullptr;) {
      // The successor is fetched first, because deleting the node would leave nothing to step on
      // from.
      VmdbHeapTreeNode *next = VmdbHeapTree_Next(&mounts, n);
      if (n->value == self) {
         VmdbHeapTree_Delete(&mounts, n);
      }
      n = next;
   }
   if (cnx->registered) {
      VmdbHeapTree table;
      VmdbDbCnxTable(db, &table);
      VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&table, VmdbDbStr(db, cnx->recordPath));
      // The value is compared as well as the path, so an entry that belongs to another connection
      // under the same path is not removed.
      if (entry != nullptr && entry->value == self) {
         VmdbHeapTree_Delete(&table, entry);
      }
      // VmdbCnx_Disconnect calls this before the close does. With the flag cleared, the second
      // call from CnxDestroy leaves the connection table alone.
      cnx->registered = 0;
   }
}

/* The mutexes and the record itself; the last step of a connection's life. */
static void
CnxFree(VmdbDb *db, VmdbCnx *cnx)
{
   // The mutexes lie inside the record, so they can be destroyed only after CnxRunOp has released
   // lockOp, the last one it holds.
   SyncMutex_Destroy(&cnx->lockRun);
   SyncMutex_Destroy(&cnx->lockHandoff);
   SyncMutex_Destroy(&cnx->lockOp);
   VmdbHeap_Free(&db->allocator, cnx);
}

/* Frees everything the connection holds; the record goes now or when the running operation ends. */
static void
CnxDestroy(VmdbCnx *cnx)
{
   VmdbCtx *ctx = cnx->ctx;
   VmdbDb *db = ctx->db;
   const VmdbAllocator *a = &db->allocator;

   // Waiting transactions are failed first, while the context and the strings they may need still
   // exist.
   int pending = VmdbCnxFailQueued(cnx, VMDB_E_PIPE_BROKEN);
   if (pending > 0) {
      Log_Warning("Destroyed VmdbCnx object with %d pending, async transactions.\n", pending);
   }
   if (cnx->stream != nullptr) {
      cnx->stream->ops->release(cnx->stream);
      cnx->stream = nullptr;
   }
   // CnxOpRunner receives the bare address of the connection, not a registry key. Its node has to
   // go before the record is freed, or a late signal would reach freed memory.
   if (cnx->opNode != 0) {
      WQPool_RemoveCallback(db, VmdbDbAt<WQPoolNode>(db, cnx->opNode));
      cnx->opNode = 0;
   }
   Vmdb_PollUnregister(ctx);

   // The tables and the heap strings change under one hold of the database lock, so nobody who
   // holds the lock can find an entry for a half-freed connection.
   VmdbDbLock(db);
   CnxLeaveTables(db, cnx);
   auto *local = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
   auto *remote = VmdbDbAt<VmdbOffset>(db, cnx->remotePaths);
   // Each path string is freed before the arrays that hold their offsets. A connection without
   // mounts has a count of 0 and skips the loop.
   for (uint32_t i = 0; i < cnx->mountCount; i++) {
      if (local != nullptr) {
         VmdbHeap_FreeOff(a, local[i]);
      }
      if (remote != nullptr) {
         VmdbHeap_FreeOff(a, remote[i]);
      }
   }
   VmdbHeap_FreeOff(a, cnx->localPaths);
   VmdbHeap_FreeOff(a, cnx->remotePaths);
   cnx->localPaths = cnx->remotePaths = 0;
   cnx->mountCount = 0;
   if (cnx->pendingSchema != 0) {
      VmdbHeapTree set;
      VmdbHeapTree_Attach(&set, a, VmdbDbAt<VmdbHeapTreeHeader>(db, cnx->pendingSchema));
      VmdbHeapTree_Destroy(&set);
      cnx->pendingSchema = 0;
   }
   for (VmdbOffset *str : {&cnx->recordPath, &cnx->user, &cnx->prefix, &cnx->mountStateBase}) {
      VmdbHeap_FreeOff(a, *str);
      *str = 0;
   }
   VmdbDbUnlock(db);

   if (cnx->poll != nullptr) {
      cnx->poll->ops->release(cnx->poll);
      cnx->poll = nullptr;
   }
   // Cleared so that others can tell the connection is finished; VmdbCnx_ConnectWithin tests this
   // after a failed start. The record itself cannot go yet, because CnxRunOp still holds lockOp,
   // and lockRun is held too, both inside it.
   cnx->ctx = nullptr;
   Vmdb_FreeCtx(ctx);
   cnx->destroyWhenIdle = 1;   /* freed by the operation that runs the close */
}

/* Operation 2. */
static VmdbError
CnxClose(VmdbCnx *cnx)
{
   // Leaving the registry comes first: from here on poll callbacks that fire find no connection
   // and return.
   VmdbRegistry *registry = CnxRegistry();
   if (registry != nullptr) {
      VmdbRegistry_Lock(registry);
      VmdbRegistry_Remove(registry, cnx->key);
      VmdbRegistry_Unlock(registry);
   }
   VmdbCnxDrop(cnx, VMDB_S_OK);

   std::vector<std::string> local;
   // The local paths are collected into a separate list before unmounting, since unmounting
   // changes the connection's own arrays.
   VmdbCnxMounts(cnx, &local, nullptr);
   if (!local.empty()) {
      VmdbCnxUnmount(cnx, local, true);
   }

   VmdbCtx *ctx = cnx->ctx;
   std::string record = VmdbCnxString(cnx, cnx->recordPath);
   std::string base = VmdbCnxString(cnx, cnx->mountStateBase);
   // The callbacks are removed before the record is unset below, so that this last unset does not
   // call back into a connection being closed.
   Vmdb_RemovePathCallback(ctx, record.c_str(), nullptr);
   Vmdb_RemovePathCallback(ctx, (base + "mountState/new").c_str(), nullptr);
   // The bypass is not restored, because CnxDestroy frees this context straight afterwards.
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   if (Vmdb_Exists(ctx, record.c_str()) == VMDB_S_OK) {
      Vmdb_Unset(ctx, record.c_str());
   }
   CnxDestroy(cnx);
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Operations
 *----------------------------------------------------------------------
 */

/*
 * One run of the pump outside the poll loop: the armed directions make
 * the progress their poll callbacks would make (what arrived is taken in,
 * a finished write settles), then the pump runs. lockRun is held.
 */
static VmdbError
CnxResync(VmdbCnx *cnx)
{
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   // The write goes first. The pump receives nothing while a write is armed, so a finished write
   // must settle before the input can be taken up in the same run.
   for (int32_t direction : {0, 1}) {
      uint32_t armed = direction == 0 ? VMDBCNXSTREAM_WRITE_ARMED : VMDBCNXSTREAM_READ_ARMED;
      if (s->ops->getState(s) & armed) {
         VmdbError rc = s->ops->progress(s, direction);
         if (rc < 0 && rc != VMDB_E_BAD_STATE) {
            VmdbCnxDrop(cnx, rc);
            return rc;
         }
      }
   }
   return VmdbCnxProcess(cnx);
}

// Runs what CnxRunOp stored, with lockRun held. The arguments are the caller's own pointers; they
// stay valid because CnxRunOp does not return until the operation has run, on whichever thread
// that is. The database is the owner's, not that of the handle that asked.
static VmdbError
CnxRunStored(VmdbCnx *cnx, VmdbDb *db)
{
   switch (cnx->opKind) {
   case VMDB_CNX_OP_COMMIT:
      return VmdbCnxCommitUpdates(cnx, db, reinterpret_cast<const char *>(cnx->opArgs[0]),
                                  reinterpret_cast<VmdbChange *>(cnx->opArgs[1]),
                                  reinterpret_cast<VmdbCtxState *>(cnx->opArgs[2]));
   case VMDB_CNX_OP_ASYNC_COMMIT:
      return VmdbCnxAsyncCommit(cnx, db, reinterpret_cast<char *>(cnx->opArgs[0]),
                                reinterpret_cast<VmdbChange *>(cnx->opArgs[1]),
                                reinterpret_cast<void *>(cnx->opArgs[2]));
   case VMDB_CNX_OP_CLOSE:
      return CnxClose(cnx);
   case VMDB_CNX_OP_RESYNC:
      return CnxResync(cnx);
   default:
      return VMDB_E_INVALID_ARG;
   }
}

/* The owner's poll loop runs an operation handed over from another database handle. */
static void
CnxOpRunner(void *data)
{
   auto *cnx = static_cast<VmdbCnx *>(data);
   if (cnx->opResult != -1 || cnx->opKind == VMDB_CNX_OP_NONE) {
      return;   /* a signal without a handed-over operation */
   }
   CnxLockOrDie(&cnx->lockRun);
   // Fetched before the operation runs, because a close clears the context it is read from.
   VmdbDb *db = VmdbCnxDb(cnx);
   cnx->opResult = CnxRunStored(cnx, db);
   // lockRun has to be released before lockHandoff. Once lockHandoff is free, the waiting CnxRunOp
   // continues and may free the record, and both mutexes with it.
   CnxUnlockOrDie(&cnx->lockRun);
   CnxUnlockOrDie(&cnx->lockHandoff);
}

static VmdbError
CnxRunOp(VmdbCnx *cnx, VmdbDb *db, uint32_t kind, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   // There is one slot for kind, arguments and result, so this lock is held from filling it until
   // the result has been read.
   CnxLockOrDie(&cnx->lockOp);
   cnx->opKind = kind;
   // Remembered now, since a close clears the context and the free below may still need a
   // database.
   VmdbDb *owner = cnx->ctx != nullptr ? cnx->ctx->db : db;
   VmdbError result;
   cnx->opArgs[0] = a0;
   cnx->opArgs[1] = a1;
   cnx->opArgs[2] = a2;
   // The operation runs directly for a null database, for the owner's own handle, or while no
   // callback node exists, as in a creation that failed early. With owner handle 3, a call from
   // handle 3 runs here, while one from handle 5 is handed over once the node is there.
   if (db == nullptr || db->handleId == static_cast<int32_t>(cnx->ownerHandle) ||
       cnx->opNode == 0) {
      CnxLockOrDie(&cnx->lockRun);
      result = CnxRunStored(cnx, owner);
      CnxUnlockOrDie(&cnx->lockRun);
   } else {
      // This mutex is used as a signal. It is taken here, the runner releases it from the owner's
      // side, and the second lock below blocks until then. It must therefore allow release by a
      // thread other than the one that took it, and must not let the holder take it twice.
      CnxLockOrDie(&cnx->lockHandoff);
      // -1 marks an operation that is handed over but not yet run; CnxOpRunner ignores signals
      // without it. It has to be set before the signal is sent.
      cnx->opResult = -1;
      if (WQPool_Signal(db, VmdbDbAt<WQPoolNode>(db, cnx->opNode)) < 0) {
         Panic("VmdbCnx: cannot hand an operation to the connection's owner\n");
      }
      /* The runner releases lockHandoff once the operation ran. */
      CnxLockOrDie(&cnx->lockHandoff);
      CnxUnlockOrDie(&cnx->lockHandoff);
      result = cnx->opResult;
   }
   cnx->opKind = VMDB_CNX_OP_NONE;
   // Read while lockOp is still held; the record is freed only after the unlock, as its mutexes
   // are part of it.
   bool destroy = cnx->destroyWhenIdle != 0;
   CnxUnlockOrDie(&cnx->lockOp);
   if (destroy) {
      CnxFree(db != nullptr ? db : owner, cnx);
      // A commit or resync during which the connection came to its end reports a broken pipe,
      // whatever the operation itself returned. For a close, the end is the expected result.
      if (kind != VMDB_CNX_OP_CLOSE) {
         result = VMDB_E_PIPE_BROKEN;
      }
   }
   return result;
}

VmdbError
VmdbCnx_Commit(VmdbCnx *cnx, VmdbCtx *ctx, char *mountPath, VmdbChange *changes, void *token,
               bool async)
{
   if (cnx->stream == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   // The database of the calling context decides in CnxRunOp whether the commit runs here or on
   // the owner's poll loop. Without a context the connection's own database is used.
   VmdbDb *db = ctx != nullptr ? ctx->db : VmdbCnxDb(cnx);
   if (async) {
      return CnxRunOp(cnx, db, VMDB_CNX_OP_ASYNC_COMMIT, reinterpret_cast<uintptr_t>(mountPath),
                      reinterpret_cast<uintptr_t>(changes), reinterpret_cast<uintptr_t>(token));
   }
   // The third argument differs by kind: the synchronous commit passes the context's state, the
   // asynchronous one the caller's token. CnxRunStored casts them back accordingly.
   return CnxRunOp(cnx, db, VMDB_CNX_OP_COMMIT, reinterpret_cast<uintptr_t>(mountPath),
                   reinterpret_cast<uintptr_t>(changes),
                   reinterpret_cast<uintptr_t>(ctx != nullptr ? ctx->state : nullptr));
}

/*
 *----------------------------------------------------------------------
 * Handshake
 *----------------------------------------------------------------------
 */

/*
 * The milliseconds a wait of the handshake may take: VMDB_CNX_WAIT_MS each
 * without a bound (boundMs < 0), else what is left of the bound (0 once
 * it has passed, so that the wait only looks).
 */
static int32_t
CnxHandshakeWaitMs(int32_t boundMs, int64_t deadlineUs)
{
   if (boundMs < 0) {
      return VMDB_CNX_WAIT_MS;
   }
   int64_t left = deadlineUs - PlatClock_MonotonicUs();
   // Rounded up, so that a remainder below one millisecond still waits: 400 us gives 1 ms and 2500
   // us gives 3 ms. Rounding down would turn 400 us into 0 and give up before the deadline.
   return left <= 0 ? 0 : static_cast<int32_t>((left + 999) / 1000);
}

VmdbError
VmdbCnxHandshakeWithin(VmdbCnx *cnx, int32_t boundMs)
{
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   // The bound covers the whole handshake, not each wait, which is why it becomes a point in time.
   // The product is formed in 64 bits; a bound of 3000000 ms is 3000000000 us, more than an
   // int32_t holds.
   int64_t deadlineUs = boundMs >= 0 ? PlatClock_MonotonicUs() + int64_t{boundMs} * 1000 : 0;
   bool subscriber = cnx->role == VMDB_CNX_SUBSCRIBER;
   VmdbError rc = subscriber ? VmdbCnxSendVersion(cnx) : VMDB_S_OK;
   if (rc >= 0 && subscriber) {
      rc = s->ops->flush(s, CnxHandshakeWaitMs(boundMs, deadlineUs));
   }
   /* The subscriber ends with the publisher's STATUS, the publisher with the VERSION. */
   uint32_t last = subscriber ? VMDB_SECTION_STATUS : VMDB_SECTION_VERSION;
   uint32_t accepted = subscriber ? static_cast<uint32_t>(VMDB_ACCEPT_HANDSHAKE)
                                  : static_cast<uint32_t>(VMDB_SECTION_VERSION);
   uint32_t kind = 0;
   // Other accepted sections may arrive before the closing one; they are handled and the loop goes
   // on. Any error, a timeout included, ends it.
   while (rc >= 0 && kind != last) {
      rc = s->ops->waitReadable(s, CnxHandshakeWaitMs(boundMs, deadlineUs));
      if (rc >= 0) {
         rc = VmdbCnxRecvSection(cnx, accepted, &kind);
      }
   }
   if (!subscriber && kind == VMDB_SECTION_VERSION) {
      /* The answer goes out even when the versions differ. */
      VmdbError sent = s->ops->flush(s, CnxHandshakeWaitMs(boundMs, deadlineUs));
      // A failure from the receiving side, such as a refused version, is kept in preference to the
      // result of the flush.
      rc = rc < 0 ? rc : sent;
   }
   return rc;
}

VmdbError
VmdbCnxHandshake(VmdbCnx *cnx)
{
   return VmdbCnxHandshakeWithin(cnx, -1);
}

/*
 *----------------------------------------------------------------------
 * Creation
 *----------------------------------------------------------------------
 */

/* The connection record with its strings, mutexes and empty sets; NULL (-7) on failure. */
static VmdbCnx *
CnxBuild(VmdbDb *db, int32_t role, VmdbCnxStream *stream, VmdbPoll *poll, uint32_t flags,
         VmdbCtx *ctx, const char *record)
{
   // The record starts zeroed, and an offset of 0 stands for "nothing there". The failure path
   // below relies on this when it frees strings that were never made.
   const VmdbAllocator *a = &db->allocator;
   auto *cnx = static_cast<VmdbCnx *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbCnx)));
   if (cnx == nullptr) {
      return nullptr;
   }
   cnx->ownerHandle = static_cast<uint32_t>(db->handleId);
   cnx->flags = flags;
   cnx->role = static_cast<uint32_t>(role);
   cnx->ctx = ctx;
   cnx->allocator = db->allocator;
   cnx->peerVersion[0] = cnx->peerVersion[1] = -1;

   // For the record "/db/connection/#3/" and a subscriber, the number is "3", the prefix "3_" and
   // the base "/db/connection/#3/type/sub/". The base is made by plain joining, so the record path
   // must end in a slash.
   const char *hash = strrchr(record, '#');
   std::string number = hash != nullptr ? std::string(hash + 1, strcspn(hash + 1, "/")) : "";
   std::string base = std::string(record) + (role == VMDB_CNX_PUBLISHER ? "type/pub/" : "type/sub/");
   VmdbDbLock(db);
   const char *user = VmdbDbStr(db, ctx->state->user);
   // Each duplication reports into okOne and ok gathers the results. After a failure the remaining
   // ones are still tried, and the common cleanup frees whatever was made.
   bool ok = true;
   bool okOne = true;
   cnx->recordPath = VmdbHeap_StrDupOff(a, record, &okOne);
   ok = ok && okOne;
   cnx->user = VmdbHeap_StrDupOff(a, user, &okOne);
   ok = ok && okOne;
   cnx->prefix = VmdbHeap_StrDupOff(a, (number + "_").c_str(), &okOne);
   ok = ok && okOne;
   cnx->mountStateBase = VmdbHeap_StrDupOff(a, base.c_str(), &okOne);
   ok = ok && okOne;
   VmdbHeapTree pending;
   if (ok && VmdbHeapTree_Init(&pending, a)) {
      cnx->pendingSchema = VmdbDbOff(db, pending.header);
   } else {
      ok = false;
   }
   const char *dbName = VmdbDbStr(db, db->header->name);
   VmdbDbUnlock(db);

   SyncMutex *mutexes[] = {&cnx->lockRun, &cnx->lockHandoff, &cnx->lockOp};
   int made = 0;
   // When an allocation above failed, the loop does not run and made stays 0, so that case shares
   // the cleanup with a failed mutex.
   for (int i = 0; ok && i < 3; i++) {
      char name[VMDB_PATH_SIZE + 64];
      if (dbName != nullptr) {
         // The lock's number, the handle id and the record's address keep the names of the three
         // mutexes apart from each other and from those of other connections. Without a database
         // name they are created unnamed.
         Str_FormatTrunc(name, sizeof name, "%s/cnxRPCMX%d-%d.%p", dbName, i + 1,
                         db->handleId, static_cast<void *>(cnx));
      }
      if (!SyncMutex_Init(mutexes[i], dbName != nullptr ? name : nullptr)) {
         break;
      }
      made++;
   }
   if (made < 3) {
      for (int i = 0; i < made; i++) {
         SyncMutex_Destroy(mutexes[i]);
      }
      VmdbDbLock(db);
      if (cnx->pendingSchema != 0) {
         VmdbHeapTree set;
         VmdbHeapTree_Attach(&set, a, VmdbDbAt<VmdbHeapTreeHeader>(db, cnx->pendingSchema));
         VmdbHeapTree_Destroy(&set);
      }
      for (VmdbOffset str : {cnx->recordPath, cnx->user, cnx->prefix, cnx->mountStateBase}) {
         VmdbHeap_FreeOff(a, str);
      }
      VmdbHeap_Free(a, cnx);
      VmdbDbUnlock(db);
      return nullptr;
   }
   // The references on stream and poll are taken last, when nothing can fail any more, so the
   // cleanup above has none to give back. The caller keeps its own.
   cnx->stream = stream->ops->addRef(stream);
   cnx->poll = poll->ops->addRef(poll);
   cnx->refCount = 1;   /* the connection table's */
   return cnx;
}

/* Steps 4-9 of the creation; lockRun is held from step 4 (*locked). */
static VmdbError
CnxStart(VmdbDb *db, VmdbCnx *cnx, int32_t handshakeMs, bool *locked, bool *committed)
{
   VmdbCtx *ctx = cnx->ctx;
   std::string recordPath = VmdbCnxString(cnx, cnx->recordPath);
   const char *record = recordPath.c_str();

   VmdbDbLock(db);
   VmdbHeapTree table;
   VmdbDbCnxTable(db, &table);
   bool entered = VmdbHeapTree_Insert(&table, record, VmdbDbOff(db, cnx)) != nullptr;
   // The flag also tells VmdbCnx_ConnectWithin how to undo a failure: through VmdbCnx_Disconnect
   // when the table holds the entry, or by a plain release when it does not.
   cnx->registered = entered ? 1 : 0;
   VmdbDbUnlock(db);
   if (!entered) {
      return VMDB_E_NO_MEMORY;
   }
   // Held until the creation is over, so poll callbacks installed below wait before they touch a
   // half-started connection. The caller unlocks it on success and failure alike.
   CnxLockOrDie(&cnx->lockRun);
   *locked = true;
   VmdbRegistry *registry = CnxRegistry();
   bool added = false;
   if (registry != nullptr) {
      VmdbRegistry_Lock(registry);
      // This fills in the key, so it must precede every registration below that passes CnxKeyData.
      added = VmdbRegistry_Add(registry, cnx, &cnx->key);
      VmdbRegistry_Unlock(registry);
   }
   if (!added) {
      return VMDB_E_NO_MEMORY;
   }

   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_FN, reinterpret_cast<uintptr_t>(VmdbCnxCtxCallback));
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_CTX, reinterpret_cast<uintptr_t>(cnx));
   VmdbError rc = Vmdb_EndTransaction(ctx, true);
   // Ends the bypass that VmdbCnx_ConnectWithin switched on to write the record. It is cleared
   // even when the commit failed.
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 0);
   if (rc < 0) {
      return rc;
   }
   *committed = true;

   WQPoolNode *node = nullptr;
   rc = WQPool_AddCallback(db, cnx->poll, CnxOpRunner, cnx, &node);
   if (rc < 0) {
      return rc;
   }
   // From here on CnxRunOp hands over operations that come from other database handles.
   cnx->opNode = VmdbDbOff(db, node);
   rc = VmdbCtxPollRegisterFn(ctx, cnx->poll, CnxSignal, CnxKeyData(cnx));
   if (rc < 0) {
      return rc;
   }

   std::string base = VmdbCnxString(cnx, cnx->mountStateBase);
   rc = Vmdb_AddPathCallback(ctx, record, VMDB_CB_SUBTREE | VMDB_CB_COLLECT, nullptr);
   if (rc >= 0) {
      rc = Vmdb_AddPathCallback(ctx, (base + "mountState/new").c_str(), 0, nullptr);
   }
   if (rc < 0) {
      return rc;
   }

   // A publisher does not wait for its peer: the VERSION is answered by the pump when it arrives.
   // Where the poll has no timers, the publisher runs without the stall check. A subscriber blocks
   // here, with lockRun held, until its handshake ends.
   if (cnx->role == VMDB_CNX_PUBLISHER) {
      VmdbPoll *poll = cnx->poll;
      if (poll->ops->addTimer != nullptr) {
         rc = poll->ops->addTimer(poll, CnxStallTimer, CnxKeyData(cnx), VMDB_CNX_STALL_PERIOD_US);
      }
   } else {
      rc = VmdbCnxHandshakeWithin(cnx, handshakeMs);
   }
   if (rc < 0) {
      return rc;
   }
   // The first run of the pump arms the read, without which CnxReadReady would not be called.
   return VmdbCnxProcess(cnx);
}

VmdbError
VmdbCnx_ConnectEx(VmdbDb *db, int32_t role, VmdbCnxStream *stream, VmdbPoll *poll,
                  const char *ctxPath, uint32_t flags, VmdbCtx *cloneFrom, char *recordPath)
{
   return VmdbCnx_ConnectWithin(db, role, stream, poll, ctxPath, flags, cloneFrom, recordPath,
                                -1);
}

VmdbError
VmdbCnx_ConnectWithin(VmdbDb *db, int32_t role, VmdbCnxStream *stream, VmdbPoll *poll,
                      const char *ctxPath, uint32_t flags, VmdbCtx *cloneFrom, char *recordPath,
                      int32_t handshakeMs)
{
   // Emptied first, so that the caller sees an empty path after any failure. The buffer must hold
   // VMDB_PATH_SIZE bytes.
   recordPath[0] = '\0';
   if (db == nullptr || stream == nullptr || poll == nullptr ||
       (role != VMDB_CNX_PUBLISHER && role != VMDB_CNX_SUBSCRIBER)) {
      VmdbLogFailure("VmdbCnx_ConnectEx", ctxPath, VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
   VmdbCtx *ctx = nullptr;
   // A cloned context brings its own user and path, so ctxPath is used only when there is nothing
   // to clone from.
   VmdbError rc = cloneFrom != nullptr
                     ? Vmdb_CloneCtx(cloneFrom, VMDB_CLONE_USER | VMDB_CLONE_PATH, &ctx)
                     : Vmdb_AllocCtx(db, &ctx);
   if (rc >= 0 && cloneFrom == nullptr && ctxPath != nullptr) {
      rc = Vmdb_SetCurrentPath(ctx, ctxPath);
   }
   char record[VMDB_PATH_SIZE] = "";
   bool inTxn = false;
   if (rc >= 0) {
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
      rc = Vmdb_BeginTransaction(ctx);
      inTxn = rc >= 0;
   }
   if (rc >= 0) {
      rc = Vmdb_NewArrayIndex(ctx, "/db/connection/#", record);
   }
   if (rc >= 0) {
      rc = Vmdb_GetAbsPath(ctx, record, record);
   }
   if (rc >= 0) {
      // With the record as current path, "type" below is written relative to it.
      rc = Vmdb_SetCurrentPath(ctx, record);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "type", role == VMDB_CNX_PUBLISHER ? "pub" : "sub");
   }
   VmdbCnx *cnx = nullptr;
   if (rc >= 0) {
      cnx = CnxBuild(db, role, stream, poll, flags, ctx, record);
      rc = cnx != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
   }
   // Until CnxBuild succeeds the context belongs to this function, which frees it here; afterwards
   // it belongs to the connection and CnxDestroy frees it. The transaction is rolled back only if
   // it was opened.
   if (cnx == nullptr) {
      if (ctx != nullptr) {
         if (inTxn) {
            Vmdb_EndTransaction(ctx, false);
         }
         Vmdb_FreeCtx(ctx);
      }
      VmdbLogFailure("VmdbCnx_ConnectEx", record, rc);
      return rc;
   }

   /* Held for the call, so that the record's callbacks cannot close it under our feet. */
   VmdbCnx_AddRef(cnx);
   bool locked = false;
   bool committed = false;
   rc = CnxStart(db, cnx, handshakeMs, &locked, &committed);
   // Before the commit, a rollback is enough to remove the record. After it, the record is visible
   // and has to be unset explicitly, with the bypass on again.
   if (rc < 0 && cnx->ctx != nullptr) {
      if (!committed) {
         Vmdb_EndTransaction(ctx, false);
      } else {
         Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
         if (Vmdb_Exists(ctx, record) == VMDB_S_OK) {
            Vmdb_Unset(ctx, record);
         }
         Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 0);
      }
   }
   // Must come before the releases below: the last one runs the close, which takes lockRun itself
   // and then frees it.
   if (locked) {
      CnxUnlockOrDie(&cnx->lockRun);
   }
   if (rc < 0) {
      // The count is 2 at this point when nothing else has taken or given back a reference. The
      // branch taken here gives up the table's reference and leaves 1, and the release after it
      // reaches 0 and closes the connection.
      if (cnx->registered) {
         VmdbCnx_Disconnect(db, record);
      } else {
         VmdbCnx_Release(cnx, db);   /* the table's reference, never entered */
      }
      VmdbCnx_Release(cnx, db);
      VmdbLogFailure("VmdbCnx_ConnectEx", record, rc);
      return rc;
   }
   Str_CopyBounded(recordPath, record, VMDB_PATH_SIZE);
   // Gives back only the reference held for this call; the table's keeps the connection alive
   // until it is disconnected.
   VmdbCnx_Release(cnx, db);
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Resynchronisation
 *----------------------------------------------------------------------
 */

VmdbError
VmdbDb_CopyContext(VmdbDb *db, const char *recordPath)
{
   if (db == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   if (recordPath == nullptr) {
      VmdbCtx *ctx = nullptr;
      VmdbError rc = Vmdb_AllocCtx(db, &ctx);
      if (rc < 0) {
         return rc;
      }
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
      std::vector<std::string> records;
      char element[VMDB_PATH_SIZE + 1];
      std::string at = "/db/connection/#";
      // The paths are gathered first and the context is freed before any connection is pumped, so
      // changes made by the pumping cannot disturb the walk.
      while ((rc = Vmdb_GetNextSibling(ctx, at.c_str(), element)) == VMDB_S_OK) {
         at = element;
         char abs[VMDB_PATH_SIZE + 1];
         if (Vmdb_GetAbsPath(ctx, element, abs) < 0) {
            continue;
         }
         std::string record = abs;
         // The connection table is searched by the exact string, and its keys end in a slash.
         if (record.back() != '/') {
            record += '/';
         }
         records.push_back(record);
      }
      Vmdb_FreeCtx(ctx);
      for (const std::string &r : records) {
         (void)VmdbDb_CopyContext(db, r.c_str());
      }
      // Running out of siblings is the normal end of the walk and counts as success. Results of
      // the single connections are ignored, so one broken connection does not stop the others.
      return rc < 0 && rc != VMDB_E_NOT_FOUND ? rc : VMDB_S_OK;
   }
   VmdbDbLock(db);
   VmdbHeapTree table;
   VmdbDbCnxTable(db, &table);
   VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&table, recordPath);
   VmdbCnx *cnx = entry != nullptr ? VmdbDbAt<VmdbCnx>(db, entry->value) : nullptr;
   bool live = cnx != nullptr && cnx->registered == 1 && cnx->stream != nullptr;
   if (live) {
      // Taken while the database lock is held. An entry leaves the table only under that lock, so
      // the table's own reference still stands and the count cannot have reached 0.
      VmdbCnx_AddRef(cnx);
   }
   VmdbDbUnlock(db);
   // An unknown path and a dropped connection both give VMDB_S_FALSE, which is not an error. Once
   // a live connection was found, the result is VMDB_S_OK even if the resync failed.
   if (!live) {
      return VMDB_S_FALSE;
   }
   (void)CnxRunOp(cnx, db, VMDB_CNX_OP_RESYNC, 0, 0, 0);
   VmdbCnx_Release(cnx, db);
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Disconnecting
 *----------------------------------------------------------------------
 */

VmdbError
VmdbCnx_Disconnect(VmdbDb *db, const char *recordPath)
{
   // A null path disconnects every entry of the table. The keys are copied under the lock first,
   // because each disconnect deletes its entry and would break a walk in progress.
   if (recordPath == nullptr) {
      std::vector<std::string> records;
      VmdbDbLock(db);
      VmdbHeapTree table;
      VmdbDbCnxTable(db, &table);
      for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&table); n != nullptr;
           n = VmdbHeapTree_Next(&table, n)) {
         records.push_back(VmdbHeapTree_Key(&table, n));
      }
      VmdbDbUnlock(db);
      for (const std::string &r : records) {
         VmdbCnx_Disconnect(db, r.c_str());
      }
      return VMDB_S_OK;
   }
   VmdbDbLock(db);
   VmdbHeapTree table;
   VmdbDbCnxTable(db, &table);
   VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&table, recordPath);
   VmdbCnx *cnx = entry != nullptr ? VmdbDbAt<VmdbCnx>(db, entry->value) : nullptr;
   if (cnx != nullptr) {
      // Finding and removing happen under one hold of the lock, so of two callers with the same
      // path only one finds the entry and gives up the table's reference.
      CnxLeaveTables(db, cnx);
   }
   VmdbDbUnlock(db);
   if (cnx != nullptr) {
      // Done after the database lock is released, since this may be the last reference and the
      // close takes lockRun. If others still hold references, the close waits for the last of
      // them. An unknown path does nothing and also returns VMDB_S_OK.
      VmdbCnx_Release(cnx, db);
   }
   return VMDB_S_OK;
}
