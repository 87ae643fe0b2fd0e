/*
 * vmdbCnx.cpp --
 *
 *    The connection operations that the commit path calls (see
 *    vmdbCnx.h). A connection carries traffic while it has a stream;
 *    references are only counted. A synchronous commit through a mount
 *    travels to the publisher as TUPLES and waits for its STATUS; the
 *    asynchronous form still answers VMDB_E_NOT_IMPLEMENTED.
 */
#include "vmdb/vmdbCnx.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdbcnx/vmdbPipe_Streams.h"

/* Bound on a blocking wait without progress. */
enum { VMDB_CNX_WAIT_MS = 180000 };

bool
VmdbCnxCarriesTraffic(const VmdbCnx *cnx)
{
   return cnx->stream != nullptr;
}

void
VmdbCnxAddRef(VmdbCnx *cnx)
{
   std::atomic_ref<int32_t>(cnx->refCount).fetch_add(1);
}

void
VmdbCnxRelease(VmdbCnx *cnx)
{
   std::atomic_ref<int32_t>(cnx->refCount).fetch_sub(1);
}

/*
 * Sends the changes (their paths moved from the mount to its remote path)
 * and reads sections until the publisher's STATUS arrives.
 */
static VmdbError
CnxCommitUpdates(VmdbCnx *cnx, VmdbDb *db, const char *mountPath, VmdbChange *changes)
{
   if (cnx->pendingCommits != nullptr) {
      return VMDB_E_ASYNC_PENDING;
   }
   std::string remote = VmdbCnxMapMount(db, cnx, mountPath, false);
   if (remote.empty()) {
      return VMDB_E_BAD_SUBSCRIPTION;
   }
   size_t mountLen = strlen(mountPath);
   std::vector<std::string> paths;
   std::vector<VmdbChange> moved;
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      const char *path = VmdbDbStr(db, c->pathOff);
      if (path == nullptr || strncmp(path, mountPath, mountLen) != 0) {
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
   for (size_t i = 0; i < moved.size(); i++) {
      moved[i].path = paths[i].c_str();
      moved[i].next = i + 1 < moved.size() ? &moved[i + 1] : nullptr;
   }
   VmdbCnxStream *s = cnx->stream;
   VmdbError rc = VmdbCnxSendChanges(cnx, remote.c_str(), moved.empty() ? nullptr : moved.data());
   if (rc >= 0) {
      rc = s->ops->flush(s, VMDB_CNX_WAIT_MS);
   }
   if (rc == VMDB_E_PIPE_WRITE) {
      Log_Message("%s: pipe lost, pumping recv before unmounting\n", "VmdbCnxCommitUpdates");
   }
   uint32_t kind = 0;
   while (rc >= 0 && kind != VMDB_SECTION_STATUS) {
      rc = s->ops->waitReadable(s, VMDB_CNX_WAIT_MS);
      if (rc == VMDB_E_TIMEOUT) {
         return VMDB_E_PIPE_BROKEN;
      }
      if (rc >= 0) {
         rc = VmdbCnxRecvSection(cnx, VMDB_SECTION_STATUS | VMDB_SECTION_SCHEMA |
                                         VMDB_SECTION_TUPLES | VMDB_SECTION_END,
                                 &kind);
      }
   }
   return rc;
}

VmdbError
VmdbCnxCommit(VmdbCnx *cnx, VmdbCtx *ctx, char *mountPath, VmdbChange *changes,
              VmdbCtxState *committer, bool async)
{
   if (cnx->stream == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   if (async) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   VmdbDb *db = Vmdb_GetDb(ctx != nullptr ? ctx : cnx->ctx);
   VmdbError rc = CnxCommitUpdates(cnx, db, mountPath, changes);
   if (rc >= 0) {
      /* The publisher took them; its own callbacks do not echo them back. */
      VmdbError applied = VmdbDbApplyUpdates(db, changes, committer);
      if (applied < 0) {
         rc = applied;
      }
   }
   return rc;
}

VmdbError
VmdbCnxHandshake(VmdbCnx *cnx)
{
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   bool subscriber = cnx->role == VMDB_CNX_SUBSCRIBER;
   VmdbError rc = subscriber ? VmdbCnxSendVersion(cnx) : VMDB_S_OK;
   if (rc >= 0 && subscriber) {
      rc = s->ops->flush(s, VMDB_CNX_WAIT_MS);
   }
   /* The subscriber ends with the publisher's STATUS, the publisher with the VERSION. */
   uint32_t last = subscriber ? VMDB_SECTION_STATUS : VMDB_SECTION_VERSION;
   uint32_t accepted = subscriber ? static_cast<uint32_t>(VMDB_ACCEPT_HANDSHAKE)
                                  : static_cast<uint32_t>(VMDB_SECTION_VERSION);
   uint32_t kind = 0;
   while (rc >= 0 && kind != last) {
      rc = s->ops->waitReadable(s, VMDB_CNX_WAIT_MS);
      if (rc >= 0) {
         rc = VmdbCnxRecvSection(cnx, accepted, &kind);
      }
   }
   if (!subscriber && kind == VMDB_SECTION_VERSION) {
      /* The answer goes out even when the versions differ. */
      VmdbError sent = s->ops->flush(s, VMDB_CNX_WAIT_MS);
      rc = rc < 0 ? rc : sent;
   }
   return rc == VMDB_E_TIMEOUT ? VMDB_E_PIPE_BROKEN : rc;
}
