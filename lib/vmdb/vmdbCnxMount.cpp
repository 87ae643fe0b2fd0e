/*
 * vmdbCnxMount.cpp --
 *
 *    Mounts of a connection: the mount requests clients write into the
 *    connection record, a subscriber's subscription to the publisher's
 *    paths, unmounting, and the record's list of current mounts
 *    ("mountState/val/path/#N/").
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "string/str.h"
#include "vmdb/vmdbCnxInt.h"
#include "vmdb/vmdbHeapTree.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdb/vmdbCnxStream.h"

void
VmdbCnxMounts(VmdbCnx *cnx, std::vector<std::string> *local, std::vector<std::string> *remote)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   VmdbDbLock(db);
   auto *l = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
   auto *r = VmdbDbAt<VmdbOffset>(db, cnx->remotePaths);
   for (uint32_t i = 0; i < cnx->mountCount; i++) {
      const char *lp = l != nullptr ? VmdbDbStr(db, l[i]) : nullptr;
      const char *rp = r != nullptr ? VmdbDbStr(db, r[i]) : nullptr;
      local->push_back(lp != nullptr ? lp : "");
      if (remote != nullptr) {
         remote->push_back(rp != nullptr ? rp : "");
      }
   }
   VmdbDbUnlock(db);
}

VmdbError
VmdbCnxUnmount(VmdbCnx *cnx, const std::vector<std::string> &localPaths, bool unset)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   VmdbDbLock(db);
   VmdbHeapTree *set = VmdbHeapTree_Alloc();
   bool ok = set != nullptr;
   for (size_t i = 0; ok && i < localPaths.size(); i++) {
      ok = VmdbHeapTree_Insert(set, localPaths[i].c_str(), 0) != nullptr;
   }
   VmdbDbUnlock(db);
   VmdbError rc = ok ? VmdbDbDropCnxPaths(cnx, set, unset) : VMDB_E_NO_MEMORY;
   if (set != nullptr) {
      VmdbHeapTree_Destroy(set);
   }
   return rc;
}

/*
 *----------------------------------------------------------------------
 * Mount state
 *----------------------------------------------------------------------
 */

void
VmdbCnxUpdateMountStateVal(VmdbCnx *cnx)
{
   std::string record = cnx->ctx != nullptr ? VmdbCnxString(cnx, cnx->recordPath) : "";
   if (record.empty()) {
      return;   /* a connection without record keeps no mount state */
   }
   std::vector<std::string> local;
   std::vector<std::string> remote;
   VmdbCnxMounts(cnx, &local, &remote);
   std::string list = VmdbCnxString(cnx, cnx->mountStateBase) + "mountState/val/path/";
   bool subscriber = cnx->role == VMDB_CNX_SUBSCRIBER;

   VmdbCtx *ctx = nullptr;
   VmdbError rc = Vmdb_CloneCtx(cnx->ctx, VMDB_CLONE_USER | VMDB_CLONE_PATH, &ctx);
   if (rc >= 0) {
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
      rc = Vmdb_BeginTransaction(ctx);
   }
   bool exists = rc >= 0 && Vmdb_Exists(ctx, record.c_str()) == VMDB_S_OK;
   if (exists) {
      rc = Vmdb_Unset(ctx, list.c_str());
   }
   for (size_t i = 0; exists && rc >= 0 && i < local.size(); i++) {
      char element[32];
      Str_FormatTrunc(element, sizeof element, "#%zx/", i + 1);
      std::string base = list + element;
      rc = Vmdb_Set(ctx, (base + "local").c_str(), local[i].c_str());
      if (rc >= 0 && subscriber) {
         rc = Vmdb_Set(ctx, (base + "remote").c_str(), remote[i].c_str());
      }
   }
   if (ctx != nullptr) {
      if (rc >= 0) {
         rc = Vmdb_EndTransaction(ctx, true);
      } else {
         Vmdb_EndTransaction(ctx, false);
      }
      Vmdb_FreeCtx(ctx);
   }
   if (rc < 0 && rc != VMDB_E_DISTRIBUTED_COMMIT) {
      Log_Warning("VmdbCnxUpdateMountStateVal failed: %s\n", Vmdb_GetErrorText(rc));
   }
}

/*
 *----------------------------------------------------------------------
 * Subscribing
 *----------------------------------------------------------------------
 */

/* Whether path overlaps a mount of the mount table (either lies at or below the other). */
static bool
CnxOverlapsMount(VmdbDb *db, const std::string &path)
{
   VmdbDbLock(db);
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   bool overlaps = false;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&mounts); n != nullptr && !overlaps;
        n = VmdbHeapTree_Next(&mounts, n)) {
      const char *key = VmdbHeapTree_Key(&mounts, n);
      overlaps = VmdbPathStartsWith(path.c_str(), key) || VmdbPathStartsWith(key, path.c_str());
   }
   VmdbDbUnlock(db);
   return overlaps;
}

/* Enters the mounts in the mount table and the connection's arrays; -7 undoes what it did. */
static VmdbError
CnxEnterMounts(VmdbCnx *cnx, const std::vector<std::pair<std::string, std::string>> &mounts)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   const VmdbAllocator *a = &db->allocator;
   VmdbDbLock(db);
   VmdbHeapTree table;
   VmdbDbMountTable(db, &table);
   uint32_t count = cnx->mountCount;
   uint32_t grown = count + static_cast<uint32_t>(mounts.size());
   void *local = VmdbHeap_Realloc(a, VmdbDbAt<void>(db, cnx->localPaths), grown * sizeof(VmdbOffset));
   if (local != nullptr) {
      cnx->localPaths = VmdbDbOff(db, local);
   }
   void *remote = local != nullptr ? VmdbHeap_Realloc(a, VmdbDbAt<void>(db, cnx->remotePaths),
                                                      grown * sizeof(VmdbOffset))
                                   : nullptr;
   if (remote != nullptr) {
      cnx->remotePaths = VmdbDbOff(db, remote);
   }
   bool ok = local != nullptr && remote != nullptr;
   size_t entered = 0;
   for (; ok && entered < mounts.size(); entered++) {
      bool okLocal = true;
      bool okRemote = true;
      VmdbOffset l = VmdbHeap_StrDupOff(a, mounts[entered].first.c_str(), &okLocal);
      VmdbOffset r = VmdbHeap_StrDupOff(a, mounts[entered].second.c_str(), &okRemote);
      ok = okLocal && okRemote &&
           VmdbHeapTree_InsertPath(&table, mounts[entered].first.c_str(), VmdbDbOff(db, cnx)) !=
              nullptr;
      if (!ok) {
         VmdbHeap_FreeOff(a, l);
         VmdbHeap_FreeOff(a, r);
         break;
      }
      static_cast<VmdbOffset *>(local)[cnx->mountCount] = l;
      static_cast<VmdbOffset *>(remote)[cnx->mountCount] = r;
      cnx->mountCount++;
   }
   VmdbDbUnlock(db);
   if (ok) {
      return VMDB_S_OK;
   }
   std::vector<std::string> undo;
   for (size_t i = 0; i < entered; i++) {
      undo.push_back(mounts[i].first);
   }
   if (!undo.empty()) {
      VmdbCnxUnmount(cnx, undo, false);
   }
   return VMDB_E_NO_MEMORY;
}

VmdbError
VmdbCnxSubscribe(VmdbCnx *cnx, const std::vector<std::pair<std::string, std::string>> &mounts)
{
   VmdbDb *db = VmdbCnxDb(cnx);
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   for (const auto &m : mounts) {
      if (CnxOverlapsMount(db, m.first)) {
         return VMDB_E_ALREADY_SUBSCRIBED;
      }
   }
   VmdbError rc = VMDB_S_OK;
   for (size_t i = 0; rc >= 0 && i < mounts.size(); i++) {
      /* The mount starts empty: whatever was here is not the publisher's. */
      rc = Vmdb_Unset(cnx->ctx, mounts[i].first.c_str());
   }
   if (rc < 0) {
      return rc;
   }
   /*
    * Nor are the versions the unset leaves behind: a write through the
    * mount to a path the publisher never had must expect none.
    */
   VmdbDbLock(db);
   for (const auto &m : mounts) {
      VmdbDbApplyUpdate(db, VMDB_OP_UNSET, m.first.c_str(), 0, nullptr);
   }
   VmdbDbUnlock(db);
   rc = CnxEnterMounts(cnx, mounts);
   if (rc < 0) {
      return rc;
   }
   std::vector<const char *> remote;
   for (const auto &m : mounts) {
      remote.push_back(m.second.c_str());
   }
   rc = VmdbCnxSendSubscribe(cnx, remote.data(), remote.size());
   if (rc >= 0) {
      rc = s->ops->flush(s, VMDB_CNX_WAIT_MS);
   }
   uint32_t kind = 0;
   while (rc >= 0 && kind != VMDB_SECTION_PUBLISH) {
      s = cnx->stream;
      rc = s != nullptr ? s->ops->waitReadable(s, VMDB_CNX_WAIT_MS) : VMDB_E_PIPE_BROKEN;
      if (rc >= 0) {
         rc = VmdbCnxRecvSection(cnx, VMDB_ACCEPT_SUBSCRIBING, &kind);
      }
   }
   if (rc >= 0) {
      rc = VmdbCnxProcess(cnx);
   }
   if (rc < 0) {
      std::vector<std::string> local;
      for (const auto &m : mounts) {
         local.push_back(m.first);
      }
      VmdbCnxUnmount(cnx, local, true);
   }
   return rc;
}

/*
 *----------------------------------------------------------------------
 * Mount requests
 *----------------------------------------------------------------------
 */

/* One request entry's path as an absolute path, "" when it has none. */
static std::string
CnxRequestPath(VmdbCtx *ctx, const std::string &path)
{
   char value[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   if (Vmdb_Get(ctx, path.c_str(), value, sizeof value) < 0 || value[0] == '\0' ||
       Vmdb_MakeAbsPath("/", value, abs) < 0) {
      return "";
   }
   return abs;
}

/* Serves the request that "mountState/new" points at; security checks are on. */
static VmdbError
CnxMountRequests(VmdbCnx *cnx, const std::string &base)
{
   VmdbCtx *ctx = cnx->ctx;
   bool subscriber = cnx->role == VMDB_CNX_SUBSCRIBER;
   char list[VMDB_PATH_SIZE];
   VmdbError rc = VmdbCtxJoinAndResolve(ctx, (base + "mountState/new/val/path/").c_str(), list);
   std::vector<std::string> elements;
   if (rc >= 0) {
      VmdbCtxLock(ctx);
      rc = VmdbCtxChildren(ctx, list, 0, &elements);
      VmdbCtxUnlock(ctx);
   }
   if (rc < 0) {
      return rc;
   }

   std::vector<std::string> local;
   std::vector<std::string> remote;
   VmdbCnxMounts(cnx, &local, &remote);
   auto mountedAt = [&](const std::string &path) -> int {
      for (size_t i = 0; i < local.size(); i++) {
         if (local[i] == path) {
            return static_cast<int>(i);
         }
      }
      return -1;
   };

   std::vector<std::pair<std::string, std::string>> mountSet;
   std::vector<std::string> unsetSet;
   std::vector<std::string> keepSet;
   for (const std::string &e : elements) {
      std::string l = CnxRequestPath(ctx, e + "local");
      if (l.empty()) {
         continue;
      }
      std::string r = subscriber ? CnxRequestPath(ctx, e + "remote") : "";
      bool present = true;
      bool doUnset = true;
      Vmdb_GetBool(ctx, (e + "present").c_str(), &present);
      if (subscriber) {
         Vmdb_GetBool(ctx, (e + "doUnset").c_str(), &doUnset);
      }
      bool mounted = mountedAt(l) >= 0;
      if (present) {
         if (!mounted) {
            mountSet.emplace_back(l, r);
         }
      } else if (mounted) {
         (doUnset ? unsetSet : keepSet).push_back(l);
      }
   }

   if (!mountSet.empty()) {
      if (!subscriber) {
         rc = VMDB_E_INVALID_ARG;
      } else {
         for (const auto &m : mountSet) {
            if (m.second.empty()) {
               rc = VMDB_E_INVALID_ARG;   /* nothing to mount from */
            }
         }
         if (rc >= 0) {
            rc = VmdbCnxSubscribe(cnx, mountSet);
         }
      }
   }
   if (!unsetSet.empty() || !keepSet.empty()) {
      /* The peer hears of both sets by the paths it knows them by. */
      auto peerPaths = [&](const std::vector<std::string> &set) {
         std::vector<std::string> out;
         for (const std::string &p : set) {
            out.push_back(subscriber ? remote[static_cast<size_t>(mountedAt(p))] : p);
         }
         return out;
      };
      std::vector<std::string> unsetPeer = peerPaths(unsetSet);
      std::vector<std::string> keepPeer = peerPaths(keepSet);
      if (cnx->stream != nullptr) {
         std::vector<const char *> u;
         std::vector<const char *> k;
         for (const std::string &p : unsetPeer) {
            u.push_back(p.c_str());
         }
         for (const std::string &p : keepPeer) {
            k.push_back(p.c_str());
         }
         VmdbError sent = VmdbCnxSendEnd(cnx, u.data(), u.size(), k.data(), k.size());
         rc = rc < 0 ? rc : sent;
      }
      VmdbError dropped = unsetSet.empty() ? VMDB_S_OK : VmdbCnxUnmount(cnx, unsetSet, true);
      rc = rc < 0 ? rc : dropped;
      dropped = keepSet.empty() ? VMDB_S_OK : VmdbCnxUnmount(cnx, keepSet, false);
      rc = rc < 0 ? rc : dropped;
   }
   return rc;
}

VmdbError
VmdbCnxCheckRecord(VmdbCnx *cnx)
{
   VmdbCtx *ctx = cnx->ctx;
   std::string record = VmdbCnxString(cnx, cnx->recordPath);
   std::string base = VmdbCnxString(cnx, cnx->mountStateBase);
   uintptr_t bypass = 0;
   Vmdb_GetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, &bypass);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   if (Vmdb_Exists(ctx, record.c_str()) != VMDB_S_OK) {
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
      VmdbCnx_Disconnect(VmdbCnxDb(cnx), record.c_str());
      return VMDB_S_OK;
   }
   std::string request = base + "mountState/new";
   if (Vmdb_Exists(ctx, request.c_str()) != VMDB_S_OK) {
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
      return VMDB_S_OK;
   }

   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 0);
   VmdbError rc = CnxMountRequests(cnx, base);

   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   VmdbError written = Vmdb_BeginTransaction(ctx);
   if (written >= 0) {
      if (rc >= 0) {
         written = Vmdb_Set(ctx, (request + "/status").c_str(), "done");
      } else {
         written = Vmdb_Set(ctx, (request + "/status").c_str(), "error");
         if (written >= 0) {
            written = Vmdb_SetInt(ctx, (request + "/status/error").c_str(), rc);
         }
      }
      if (written >= 0) {
         written = Vmdb_Unset(ctx, request.c_str());
      }
      VmdbCnxUpdateMountStateVal(cnx);
      if (written >= 0) {
         written = Vmdb_EndTransaction(ctx, true);
      } else {
         Vmdb_EndTransaction(ctx, false);
      }
   }
   if (written < 0) {
      Log_Warning("VmdbCnxCheckRecord: cannot report the mount request of %s: %s\n",
                  record.c_str(), Vmdb_GetErrorText(written));
   }
   VmdbCnxStream *s = cnx->stream;
   if (rc < 0 && (s == nullptr || (s->ops->getState(s) & VMDBPIPE_BROKEN))) {
      VmdbCnxDrop(cnx, rc);
   }
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
   return rc;
}
