/*
 * vmdbCnxCommit.cpp --
 *
 *    Commits of a subscriber's clients under a mounted path, carried to
 *    the publisher as TUPLES (see vmdbCnx.h). A synchronous commit waits
 *    for the publisher's STATUS on the spot; asynchronous ones queue up,
 *    one in flight at a time, and are completed by the STATUS answers as
 *    the pump reads them. Versions of queued commits are predicted, so a
 *    second commit of a path does not go stale behind the first.
 */
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCnxInt.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdb/vmdbCnxStream.h"

/*
 * Sends the changes (a heap list below mountPath) as one TUPLES section
 * whose paths lie below the mount's remote path: -52 when the mount is
 * gone.
 */
static VmdbError
CnxSendMounted(VmdbCnx *cnx, VmdbDb *db, const char *mountPath, VmdbChange *changes)
{
   std::string remote = VmdbCnxMapMount(db, cnx, mountPath, false);
   if (remote.empty()) {
      return VMDB_E_BAD_SUBSCRIPTION;
   }
   size_t mountLen = strlen(mountPath);
   /* The changes are the caller's until the commit ends: their strings stay put. */
   std::vector<std::string> paths;
   std::vector<VmdbChange> moved;
   VmdbDbLock(db);
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      const char *path = VmdbDbStr(db, c->pathOff);
      if (path == nullptr || strncmp(path, mountPath, mountLen) != 0) {
         VmdbDbUnlock(db);
         return VMDB_E_BAD_SUBSCRIPTION;
      }
      paths.push_back(remote + (path + mountLen));
      VmdbChange m = {};
      m.op = c->op;
      m.skip = c->skip;
      m.value = VmdbDbStr(db, c->valueOff);
      m.version = c->version;
      moved.push_back(m);
   }
   VmdbDbUnlock(db);
   for (size_t i = 0; i < moved.size(); i++) {
      moved[i].path = paths[i].c_str();
      moved[i].next = i + 1 < moved.size() ? &moved[i + 1] : nullptr;
   }
   return VmdbCnxSendChanges(cnx, remote.c_str(), moved.empty() ? nullptr : moved.data());
}

/*
 *----------------------------------------------------------------------
 * Synchronous commits
 *----------------------------------------------------------------------
 */

VmdbError
VmdbCnxCommitUpdates(VmdbCnx *cnx, VmdbDb *db, const char *mountPath, VmdbChange *changes,
                     VmdbCtxState *committer)
{
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   if (cnx->pendingCommits != nullptr) {
      return VMDB_E_ASYNC_PENDING;
   }
   VmdbError rc = CnxSendMounted(cnx, db, mountPath, changes);
   if (rc == VMDB_E_BAD_SUBSCRIPTION) {
      return rc;   /* the connection stays up */
   }
   if (rc >= 0) {
      rc = s->ops->flush(s, VMDB_CNX_WAIT_MS);
   }
   uint32_t kind = 0;
   while (rc >= 0 && kind != VMDB_SECTION_STATUS) {
      rc = s->ops->waitReadable(s, VMDB_CNX_WAIT_MS);
      if (rc == VMDB_E_TIMEOUT) {
         VmdbCnxDrop(cnx, VMDB_E_PIPE_BROKEN);
         return VMDB_E_PIPE_BROKEN;
      }
      if (rc >= 0) {
         rc = VmdbCnxRecvSection(cnx, VMDB_ACCEPT_SUBSCRIBER, &kind);
      }
      if (cnx->stream == nullptr && kind != VMDB_SECTION_STATUS) {
         rc = rc < 0 ? rc : VMDB_E_PIPE_BROKEN;   /* dropped while reading */
      }
   }
   if (kind == VMDB_SECTION_STATUS) {
      /* rc is the publisher's answer, not a failure of this side. */
      if (rc >= 0) {
         VmdbError applied = VmdbDbApplyUpdates(db, changes, committer);
         if (applied < 0) {
            rc = applied;
         }
      }
      /*
       * The answer stands even when the pump then finds the peer gone (it
       * drops the connection): the changes were committed on both sides.
       */
      if (cnx->stream != nullptr) {
         VmdbCnxProcess(cnx);
      }
      return rc;
   }
   if (rc == VMDB_E_PIPE_WRITE) {
      Log_Message("%s: pipe lost, pumping recv before unmounting\n", "VmdbCnxCommitUpdates");
      if (cnx->stream != nullptr) {
         VmdbCnxProcess(cnx);
      }
   }
   if (rc != VMDB_E_BAD_SUBSCRIPTION) {
      VmdbCnxDrop(cnx, rc);
   }
   return rc;
}

/*
 *----------------------------------------------------------------------
 * Asynchronous commits
 *----------------------------------------------------------------------
 */

static VmdbCnxQueuedCommit *
CnxOldest(VmdbCnx *cnx)
{
   return static_cast<VmdbCnxQueuedCommit *>(cnx->pendingCommits);
}

static void
CnxQueueAppend(VmdbCnx *cnx, VmdbCnxQueuedCommit *node)
{
   VmdbCnxQueuedCommit *head = CnxOldest(cnx);
   if (head == nullptr) {
      node->prev = node->next = node;
      cnx->pendingCommits = node;
      return;
   }
   node->prev = head->prev;
   node->next = head;
   head->prev->next = node;
   head->prev = node;
}

static void
CnxQueueRemove(VmdbCnx *cnx, VmdbCnxQueuedCommit *node)
{
   if (node->next == node) {
      cnx->pendingCommits = nullptr;
   } else {
      node->prev->next = node->next;
      node->next->prev = node->prev;
      if (cnx->pendingCommits == node) {
         cnx->pendingCommits = node->next;
      }
   }
   node->prev = node->next = nullptr;
}

/*
 * Gives each change the version it will have once the commits before it
 * went through: its path's version plus one, or, when a queued commit
 * changes the same path, that change's version plus one (the newest
 * counts). Changes read before written keep the version of the read.
 */
static void
CnxPredictVersions(VmdbCnx *cnx, VmdbDb *db, VmdbChange *changes)
{
   VmdbDbLock(db);
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      if ((c->op != VMDB_OP_SET && c->op != VMDB_OP_UNSET) || c->readBeforeWrite) {
         continue;
      }
      VmdbValueNode *node = VmdbDbFindValue(db, VmdbDbStr(db, c->pathOff));
      if (node != nullptr) {
         c->version = node->version + 1;
      }
   }
   VmdbCnxQueuedCommit *head = CnxOldest(cnx);
   for (VmdbCnxQueuedCommit *q = head; q != nullptr; q = q->next == head ? nullptr : q->next) {
      for (auto *d = VmdbDbAt<VmdbChange>(db, q->changes); d != nullptr;
           d = VmdbDbAt<VmdbChange>(db, d->nextOff)) {
         if (d->op != VMDB_OP_SET && d->op != VMDB_OP_UNSET) {
            continue;
         }
         const char *queued = VmdbDbStr(db, d->pathOff);
         for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
            if ((c->op == VMDB_OP_SET || c->op == VMDB_OP_UNSET) && !c->readBeforeWrite &&
                strcmp(VmdbDbStr(db, c->pathOff), queued) == 0) {
               c->version = d->version + 1;
            }
         }
      }
   }
   VmdbDbUnlock(db);
}

/* Sends the TUPLES of a queued commit and marks it in flight; the pump arms the write. */
static VmdbError
CnxSendQueuedCommit(VmdbCnx *cnx, VmdbCnxQueuedCommit *q)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   VmdbError rc = CnxSendMounted(cnx, db, VmdbDbStr(db, q->path),
                                 VmdbDbAt<VmdbChange>(db, q->changes));
   if (rc >= 0) {
      cnx->commitInFlight = 1;
   }
   return rc;
}

/* Frees a queued commit with its mount path and changes. */
static void
CnxFreeQueued(VmdbDb *db, VmdbCnxQueuedCommit *q)
{
   VmdbDbLock(db);
   VmdbDbFreeChanges(db, VmdbDbAt<VmdbChange>(db, q->changes), true);
   VmdbHeap_FreeOff(&db->allocator, q->path);
   VmdbDbUnlock(db);
   delete q;
}

VmdbError
VmdbCnxAsyncCommit(VmdbCnx *cnx, VmdbDb *db, char *mountPath, VmdbChange *changes, void *token)
{
   if (cnx->stream == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   if (VmdbCnxMapMount(db, cnx, mountPath, false).empty()) {
      return VMDB_E_BAD_SUBSCRIPTION;
   }
   CnxPredictVersions(cnx, db, changes);
   auto *q = new (std::nothrow) VmdbCnxQueuedCommit();
   if (q == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   q->path = VmdbDbOff(db, mountPath);
   q->changes = VmdbDbOff(db, changes);
   q->token = token;
   bool first = cnx->pendingCommits == nullptr;
   CnxQueueAppend(cnx, q);
   if (!first || VmdbCnxWriteArmed(cnx)) {
      return VMDB_S_OK;   /* the pump sends it once the answers before it arrived */
   }
   VmdbError rc = CnxSendQueuedCommit(cnx, q);
   if (rc >= 0) {
      rc = VmdbCnxProcess(cnx);   /* arms the write, and the read for the answer */
      if (rc < 0) {
         /* The pump dropped the connection; the caller keeps the changes. */
         if (q->next != nullptr) {
            CnxQueueRemove(cnx, q);
            delete q;
         }
         cnx->commitInFlight = 0;
         return rc;
      }
      return VMDB_S_OK;
   }
   CnxQueueRemove(cnx, q);
   delete q;
   cnx->commitInFlight = 0;
   if (rc != VMDB_E_BAD_SUBSCRIPTION) {
      VmdbCnxDrop(cnx, rc);
   }
   return rc;
}

VmdbError
VmdbCnxSendQueued(VmdbCnx *cnx)
{
   VmdbCnxQueuedCommit *q = CnxOldest(cnx);
   if (q == nullptr || cnx->commitInFlight) {
      return VMDB_S_OK;
   }
   return CnxSendQueuedCommit(cnx, q);
}

/* The log block of a failed asynchronous commit that nobody waits for. */
static void
CnxLogUnhandled(VmdbDb *db, VmdbChange *changes, VmdbError status)
{
   std::string rule(60, '-');
   Log_Message("%s\n", rule.c_str());
   Log_Message("Bug 68812: Unhandled async transaction failure. %d %s\n", status,
               Vmdb_GetErrorText(status));
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      Log_Message("%s action:%u, testAndSet:%u, seq:%u\n", VmdbDbStr(db, c->pathOff),
                  static_cast<unsigned>(c->op), static_cast<unsigned>(c->readBeforeWrite),
                  static_cast<unsigned>(c->version));
   }
   Log_Message("\n");
   Log_Message("BUG FILING INSTRUCTIONS:\n");
   Log_Message("Please submit the UI and QOR log files.  Backtraces and core\n");
   Log_Message("dumps are not necessary.\n");
   Log_Message("%s\n", rule.c_str());
}

/*
 * Whether a commit that failed with status was lost without harm: when
 * the connection ends, the mounted tree goes with it, so a commit that
 * only removed nodes of it (a finished request taken away as its peer
 * powers off and exits) has nothing left to remove.
 */
static bool
CnxRemovalOfGoneTree(VmdbDb *db, VmdbChange *changes, VmdbError status)
{
   if (status != VMDB_E_PIPE_BROKEN) {
      return false;
   }
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      if (c->op != VMDB_OP_UNSET) {
         return false;
      }
   }
   return true;
}

/* Applies (status >= 0) or fails a queued commit that has left the queue, then frees it. */
static VmdbError
CnxFinishQueued(VmdbCnx *cnx, VmdbCnxQueuedCommit *q, VmdbError status)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   auto *changes = VmdbDbAt<VmdbChange>(db, q->changes);
   VmdbError rc = VMDB_S_OK;
   if (status >= 0) {
      rc = VmdbDbApplyUpdates(db, changes, nullptr);
   } else {
      VmdbDbLock(db);
      for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
         c->status = status;
      }
      if (changes != nullptr && changes->token == nullptr &&
          !CnxRemovalOfGoneTree(db, changes, status)) {
         CnxLogUnhandled(db, changes, status);
      }
      rc = VmdbDbNotify(db, changes, nullptr);
      VmdbDbUnlock(db);
   }
   CnxFreeQueued(db, q);
   return rc;
}

VmdbError
VmdbCnxCompleteQueued(VmdbCnx *cnx, VmdbError status)
{
   VmdbCnxQueuedCommit *q = CnxOldest(cnx);
   if (q == nullptr) {
      return status;
   }
   CnxQueueRemove(cnx, q);
   cnx->commitInFlight = 0;
   VmdbError rc = CnxFinishQueued(cnx, q, status);
   if (rc < 0) {
      Log_Warning("Vmdb error %d sending asynchronous update in VmdbCnxRecvStatus\n", rc);
   }
   return VMDB_S_OK;
}

int
VmdbCnxFailQueued(VmdbCnx *cnx, VmdbError code)
{
   int count = 0;
   while (VmdbCnxQueuedCommit *q = CnxOldest(cnx)) {
      CnxQueueRemove(cnx, q);
      CnxFinishQueued(cnx, q, code);
      count++;
   }
   cnx->commitInFlight = 0;
   return count;
}
