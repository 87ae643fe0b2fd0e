/*
 * vmdbCnxRecv.cpp --
 *
 *    The parts of the connection protocol that act on the database: a
 *    received TUPLES section committed with the connection as its origin,
 *    SCHEMA declared under a mount, END withdrawing paths, and the values
 *    of a published path sent as TUPLES (see vmdbProtocol.h).
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbCnxInt.h"
#include "vmdb/vmdbHeapTree.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbProtocol.h"

std::string
VmdbCnxMapMount(VmdbDb *db, VmdbCnx *cnx, const char *path, bool remoteToLocal)
{
   std::string found;
   VmdbDbLock(db);
   auto *l = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
   auto *r = VmdbDbAt<VmdbOffset>(db, cnx->remotePaths);
   for (uint32_t i = 0; r != nullptr && l != nullptr && i < cnx->mountCount; i++) {
      const char *from = VmdbDbStr(db, remoteToLocal ? r[i] : l[i]);
      if (from != nullptr && strcmp(from, path) == 0) {
         found = VmdbDbStr(db, remoteToLocal ? l[i] : r[i]);
         break;
      }
   }
   VmdbDbUnlock(db);
   return found;
}

namespace {

struct Tuple {
   int32_t op;
   std::string path;
   uint64_t version;
   std::string value;
   bool hasValue;
};

VmdbError
KeepTuple(void *data, int32_t op, const char *path, uint64_t version, const char *value)
{
   static_cast<std::vector<Tuple> *>(data)->push_back(
      {op, path, version, value != nullptr ? value : "", value != nullptr});
   return VMDB_S_OK;
}

VmdbError
DropTuple(void *, int32_t, const char *, uint64_t, const char *)
{
   return VMDB_S_OK;
}

/* Whether "##" occurs in path, so that it may name a local element. */
bool
MayNameLocalElement(const char *path)
{
   for (const char *p = strchr(path, '#'); p != nullptr; p = strchr(p + 1, '#')) {
      if (p[1] == '#') {
         return true;
      }
   }
   return false;
}

/*
 * Names a peer's local elements after this connection: every component
 * "##N" becomes "##<prefix>N" (the prefix ends with '_'). False when the
 * result would not fit, and for a "##" path on a connection without
 * prefix: an element without the prefix would pass for one of this
 * process's own.
 */
bool
InsertPrefix(const std::string &prefix, std::string *path)
{
   if (prefix.empty()) {
      return path->find("/##") == std::string::npos;
   }
   if (!MayNameLocalElement(path->c_str())) {
      return path->size() <= VMDB_PATH_MAX_LEN;   /* no local element to rename */
   }
   std::string out;
   size_t start = 0;
   while (start < path->size()) {
      size_t slash = path->find('/', start);
      size_t end = slash == std::string::npos ? path->size() : slash + 1;
      if (path->compare(start, 2, "##") == 0) {
         out += "##" + prefix;
         out.append(*path, start + 2, end - start - 2);
      } else {
         out.append(*path, start, end - start);
      }
      start = end;
   }
   if (out.size() > VMDB_PATH_MAX_LEN) {
      return false;
   }
   *path = out;
   return true;
}

/*
 * The heap change list of the tuples, in the order a commit needs: unsets
 * of plain paths, unsets of array elements, then the rest, each group in
 * arrival order. The lock is held.
 */
VmdbError
BuildChanges(VmdbDb *db, const std::vector<Tuple> &tuples, VmdbChange **out)
{
   const VmdbAllocator *a = &db->allocator;
   std::vector<VmdbChange *> groups[3];
   bool ok = true;
   for (const Tuple &t : tuples) {
      auto *c = static_cast<VmdbChange *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbChange)));
      if (c == nullptr) {
         ok = false;
         break;
      }
      c->op = t.op;
      c->version = t.version;
      bool okPath = true;
      bool okValue = true;
      c->pathOff = VmdbHeap_StrDupOff(a, t.path.c_str(), &okPath);
      if (t.hasValue) {
         c->valueOff = VmdbHeap_StrDupOff(a, t.value.c_str(), &okValue);
      }
      int group = t.op != VMDB_OP_UNSET ? 2 : Vmdb_IsArrayElement(t.path.c_str()) ? 1 : 0;
      groups[group].push_back(c);
      ok = okPath && okValue;
      if (!ok) {
         break;
      }
   }
   VmdbChange *first = VmdbDbLinkChanges(db, groups, 3);
   if (!ok) {
      VmdbDbFreeChanges(db, first, true);
      return VMDB_E_NO_MEMORY;
   }
   *out = first;
   return VMDB_S_OK;
}

/* The local path mounted for a remote path (subscriber), "" when none. */
std::string
LocalForRemote(VmdbDb *db, VmdbCnx *cnx, const std::string &remote)
{
   return VmdbCnxMapMount(db, cnx, remote.c_str(), true);
}

}  // namespace

VmdbError
VmdbCnxRecvTuples(VmdbCnx *cnx, const char *sectionPath)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDb *db = Vmdb_GetDb(cnx->ctx);
   std::string section = sectionPath != nullptr ? sectionPath : "";
   if (section.empty() || section.back() != '/') {
      section += '/';
   }
   bool subscriber = cnx->role == VMDB_CNX_SUBSCRIBER;
   std::string local = section;
   if (subscriber) {
      local = LocalForRemote(db, cnx, section);
      if (local.empty()) {
         Log_Message("VmdbCnxRecvTuples got invalid remote path %s\n", section.c_str());
         return VmdbCnxReadTupleEntries(cnx, section.c_str(), DropTuple, nullptr);
      }
   }
   std::vector<Tuple> tuples;
   VmdbError rc = VmdbCnxReadTupleEntries(cnx, section.c_str(), KeepTuple, &tuples);
   if (rc < 0) {
      return rc;
   }

   std::string prefix;
   if (!subscriber) {
      VmdbDbLock(db);
      const char *p = VmdbDbStr(db, cnx->prefix);
      prefix = p != nullptr ? p : "";
      VmdbDbUnlock(db);
   }
   /* Each tuple's path below the local path, in place; those that cannot be named go. */
   size_t keptCount = 0;
   for (Tuple &t : tuples) {
      t.path.replace(0, section.size(), local);
      if (t.path.size() <= VMDB_PATH_MAX_LEN && (subscriber || InsertPrefix(prefix, &t.path))) {
         if (&tuples[keptCount] != &t) {
            tuples[keptCount] = std::move(t);
         }
         keptCount++;
      }
   }
   tuples.erase(tuples.begin() + static_cast<std::ptrdiff_t>(keptCount), tuples.end());
   const std::vector<Tuple> &kept = tuples;

   VmdbChange *changes = nullptr;
   VmdbDbLock(db);
   rc = BuildChanges(db, kept, &changes);
   VmdbDbUnlock(db);
   if (rc >= 0 && changes != nullptr) {
      /* The connection's own callbacks must not see these, or they would echo back. */
      uintptr_t ignoreOwn = 0;
      Vmdb_GetCtxParam(cnx->ctx, VMDB_CTXPARAM_IGNORE_OWN, &ignoreOwn);
      Vmdb_SetCtxParam(cnx->ctx, VMDB_CTXPARAM_IGNORE_OWN, 1);
      bool applied = false;
      rc = VmdbDbCommit(db, changes, cnx->ctx, cnx, false, &applied);
      Vmdb_SetCtxParam(cnx->ctx, VMDB_CTXPARAM_IGNORE_OWN, ignoreOwn);
      VmdbDbLock(db);
      VmdbDbFreeChanges(db, changes, true);
      VmdbDbUnlock(db);
   }
   if (rc < 0 && rc != VMDB_E_ACCESS_DENIED) {
      Log_Message("VmdbCnxRecvTuples failed: (%d) %s\n", rc, Vmdb_GetErrorText(rc));
   } else if (rc == VMDB_E_ACCESS_DENIED && subscriber) {
      /*
       * A refusal is no failure of the connection, but a subscriber answers
       * nobody: without this line the publisher's values would vanish unseen.
       */
      Log_Message("VmdbCnxRecvTuples dropped the tuples of %s at %s: (%d) %s\n", section.c_str(),
                  local.c_str(), rc, Vmdb_GetErrorText(rc));
   }
   if (!subscriber) {
      /*
       * The peer's commit failing (stale, refused, undeclared) is its
       * answer, not this connection's failure: once the STATUS is on its
       * way the connection goes on, else every stale commit of a
       * subscriber would cut it off.
       */
      return VmdbCnxSendStatus(cnx, rc);
   }
   return rc == VMDB_E_ACCESS_DENIED ? VMDB_S_OK : rc;
}

namespace {

struct EndPaths {
   VmdbDb *db;
   VmdbCnx *cnx;
   VmdbHeapTree *drop;
};

VmdbError
KeepEndPath(void *data, const char *path)
{
   auto *e = static_cast<EndPaths *>(data);
   std::string local = path;
   if (e->cnx->role == VMDB_CNX_SUBSCRIBER) {
      local = LocalForRemote(e->db, e->cnx, path);
      if (local.empty()) {
         return VMDB_S_OK;   /* not (or no longer) mounted */
      }
   }
   return VmdbHeapTree_Insert(e->drop, local.c_str(), 0) != nullptr ? VMDB_S_OK
                                                                     : VMDB_E_NO_MEMORY;
}

}  // namespace

VmdbError
VmdbCnxRecvEnd(VmdbCnx *cnx)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   EndPaths e = {Vmdb_GetDb(cnx->ctx), cnx, VmdbHeapTree_Alloc()};
   if (e.drop == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbError rc = VmdbCnxReadPathList(cnx, KeepEndPath, &e);
   bool dropped = rc >= 0 && VmdbHeapTree_Count(e.drop) > 0;
   if (dropped) {
      rc = VmdbDbDropCnxPaths(cnx, e.drop, true);
   }
   VmdbHeapTree_Destroy(e.drop);
   if (dropped) {
      VmdbCnxUpdateMountStateVal(cnx);
   }
   return rc;
}

namespace {

struct SchemaTarget {
   VmdbDb *db;
   std::string remote;
   std::string base;
   bool checkOnly;
};

VmdbError
DeclareEntry(void *data, const char *path, const VmdbSchemaNode *node)
{
   auto *t = static_cast<SchemaTarget *>(data);
   std::string local = t->base + (path + t->remote.size());
   VmdbError rc;
   if (local.size() > VMDB_PATH_MAX_LEN) {
      rc = VMDB_E_BAD_PATH;
   } else if (t->checkOnly) {
      rc = Vmdb_CheckSchemaNode(t->db, local.c_str(), node);
      if (rc == VMDB_E_NOT_FOUND) {
         rc = VMDB_S_OK;   /* nothing declared here to disagree with */
      }
   } else {
      rc = Vmdb_AddSchemaNode(t->db, local.c_str(), node);
   }
   if (rc < 0) {
      Log_Warning("VmdbCnxRecvSchema failed for '%s': (%d) %s\n", local.c_str(), rc,
                  Vmdb_GetErrorText(rc));
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

}  // namespace

VmdbError
VmdbCnxRecvSchema(VmdbCnx *cnx, const char *sectionPath)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   SchemaTarget t = {Vmdb_GetDb(cnx->ctx), sectionPath != nullptr ? sectionPath : "", "",
                     (cnx->flags & VMDB_CNX_TOLERATE_UNKNOWN) != 0};
   /* A publisher has no remote paths: SCHEMA never names one of its mounts. */
   std::string local = cnx->role == VMDB_CNX_SUBSCRIBER && !t.remote.empty() &&
                             t.remote.back() == '/'
                          ? LocalForRemote(t.db, cnx, t.remote)
                          : "";
   char base[VMDB_PATH_SIZE];
   if (local.empty() || Vmdb_GetSchemaPath(local.c_str(), base) < 0) {
      Log_Warning("VmdbCnxRecvSchema failed for '%s': (%d) %s\n", t.remote.c_str(),
                  VMDB_E_BAD_PATH, Vmdb_GetErrorText(VMDB_E_BAD_PATH));
      return VMDB_E_BAD_PATH;
   }
   t.base = base;
   return VmdbCnxReadSchemaEntries(cnx, t.remote.c_str(), DeclareEntry, &t);
}

namespace {

/*
 * How a value path travels to this connection's peer: "##" elements are
 * the peer's only when named with this connection's prefix, and travel
 * without it. False for a path that must not travel.
 */
bool
PathForPeer(const std::string &prefix, std::string *path)
{
   if (!MayNameLocalElement(path->c_str())) {
      return true;   /* no local element: the path travels as it is */
   }
   std::string own = "##" + prefix;
   std::string out;
   size_t start = 0;
   while (start < path->size()) {
      size_t slash = path->find('/', start);
      size_t end = slash == std::string::npos ? path->size() : slash + 1;
      if (path->compare(start, 2, "##") == 0) {
         if (prefix.empty() || path->compare(start, own.size(), own) != 0) {
            return false;
         }
         out += "##";
         out.append(*path, start + own.size(), end - start - own.size());
      } else {
         out.append(*path, start, end - start);
      }
      start = end;
   }
   *path = out;
   return true;
}

/* Whether the database's security policy checks the reads of the connection's context. */
bool
PolicyChecksPeer(VmdbCnx *cnx, VmdbDb *db)
{
   return db->policy != nullptr && !(cnx->ctx->state->policyBypass & 1u);
}

/*
 * Whether the database's security policy lets the connection's context
 * read path (with the node's cache words, or none). Lock held.
 */
bool
PolicyAllowsPeer(VmdbCnx *cnx, VmdbDb *db, const char *path, const char *value,
                 uintptr_t *nodeCache)
{
   if (!PolicyChecksPeer(cnx, db)) {
      return true;
   }
   VmdbSecPolicy *policy = db->policy;
   VmdbCtxState *state = cnx->ctx->state;
   uintptr_t noCache[2] = {0, 0};
   return policy->checkAccess(policy, VmdbDbStr(db, state->user), path, VMDB_OP_READ, value,
                              state->policyCache, nodeCache != nullptr ? nodeCache : noCache) >= 0;
}

struct ValueWalk {
   VmdbDb *db;
   VmdbCnx *cnx;
   std::string prefix;
   std::vector<Tuple> tuples;
};

int
CollectValue(void *data, const char *, const char *key, const void *record)
{
   auto *w = static_cast<ValueWalk *>(data);
   auto *node = const_cast<VmdbValueNode *>(static_cast<const VmdbValueNode *>(record));
   std::string path = key;
   VmdbSchemaRecord *schema = VmdbDbFindSchema(w->db, key);
   if (schema == nullptr || !(schema->flags & VMDB_PERM_READ) || !PathForPeer(w->prefix, &path)) {
      return 0;
   }
   const char *value = node->present ? VmdbDbStr(w->db, node->value) : nullptr;
   if (!PolicyAllowsPeer(w->cnx, w->db, key, value, node->policyWords)) {
      return 0;
   }
   w->tuples.push_back({node->present ? VMDB_OP_SET : VMDB_OP_UNSET, path, node->version,
                        value != nullptr ? value : "", value != nullptr});
   return 0;
}

}  // namespace

VmdbError
VmdbCnxSendTuples(VmdbCnx *cnx, const char *const *paths, size_t count)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   ValueWalk w = {Vmdb_GetDb(cnx->ctx), cnx, "", {}};
   VmdbDbLock(w.db);
   const char *p = VmdbDbStr(w.db, cnx->prefix);
   w.prefix = p != nullptr ? p : "";
   VmdbDbUnlock(w.db);
   VmdbError rc = VMDB_S_OK;
   for (size_t i = 0; i < count && rc >= 0; i++) {
      w.tuples.clear();
      rc = Vmdb_WalkDb(w.db, paths[i], VMDB_WALK_VALUES, CollectValue, &w);
      std::vector<VmdbChange> changes(w.tuples.size());
      for (size_t k = 0; k < w.tuples.size(); k++) {
         const Tuple &t = w.tuples[k];
         changes[k].op = t.op;
         changes[k].path = t.path.c_str();
         changes[k].value = t.hasValue ? t.value.c_str() : nullptr;
         changes[k].version = t.version;
         changes[k].next = k + 1 < w.tuples.size() ? &changes[k + 1] : nullptr;
      }
      if (rc >= 0) {
         rc = VmdbCnxSendChanges(cnx, paths[i], changes.empty() ? nullptr : changes.data());
      }
   }
   return rc;
}

namespace {

/* A schema node copied out of the heap, for sending after the walk. */
struct SchemaCopy {
   std::string path;
   uint32_t flags;
   uint32_t type;
   std::string text[4];   /* default, target, link source, link root */
   bool has[4];
   std::vector<std::string> oneOf;
};

struct SchemaWalk {
   VmdbDb *db;
   size_t baseLen;
   std::string section;
   std::vector<SchemaCopy> nodes;
};

int
CollectSchema(void *data, const char *, const char *key, const void *record)
{
   auto *w = static_cast<SchemaWalk *>(data);
   auto *rec = static_cast<const VmdbSchemaRecord *>(record);
   SchemaCopy c;
   c.path = w->section + (key + w->baseLen);
   c.flags = rec->flags;
   c.type = rec->type;
   VmdbOffset from[] = {rec->defaultValue, rec->target, rec->linkSource, rec->linkRoot};
   for (int i = 0; i < 4; i++) {
      const char *t = VmdbDbStr(w->db, from[i]);
      c.has[i] = t != nullptr;
      c.text[i] = t != nullptr ? t : "";
   }
   auto *list = VmdbDbAt<VmdbOffset>(w->db, rec->oneOf);
   for (uint32_t i = 0; list != nullptr && i < rec->oneOfCount; i++) {
      const char *v = VmdbDbStr(w->db, list[i]);
      c.oneOf.push_back(v != nullptr ? v : "");
   }
   w->nodes.push_back(std::move(c));
   return 0;
}

}  // namespace

VmdbError
VmdbCnxSendSchema(VmdbCnx *cnx, const char *const *paths, size_t count)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDb *db = Vmdb_GetDb(cnx->ctx);
   VmdbError rc = VMDB_S_OK;
   for (size_t i = 0; i < count && rc >= 0; i++) {
      char schemaPath[VMDB_PATH_SIZE];
      rc = Vmdb_GetSchemaPath(paths[i], schemaPath);
      if (rc < 0) {
         break;
      }
      SchemaWalk w = {db, strlen(schemaPath), paths[i], {}};
      rc = Vmdb_WalkDb(db, schemaPath, VMDB_WALK_SCHEMA, CollectSchema, &w);
      if (rc < 0) {
         break;
      }
      std::vector<const char *> nodePaths;
      std::vector<VmdbSchemaNode> nodes(w.nodes.size());
      std::vector<std::vector<const char *>> oneOf(w.nodes.size());
      for (size_t k = 0; k < w.nodes.size(); k++) {
         const SchemaCopy &c = w.nodes[k];
         nodePaths.push_back(c.path.c_str());
         VmdbSchemaNode &n = nodes[k];
         n.flags = c.flags;
         n.type = c.type;
         const char **slots[] = {&n.defaultValue, &n.target, &n.linkSource, &n.linkRoot};
         for (int t = 0; t < 4; t++) {
            *slots[t] = c.has[t] ? c.text[t].c_str() : nullptr;
         }
         for (const std::string &v : c.oneOf) {
            oneOf[k].push_back(v.c_str());
         }
         n.oneOf = oneOf[k].data();
         n.oneOfCount = static_cast<uint32_t>(oneOf[k].size());
      }
      rc = VmdbCnxSendSchemaEntries(cnx, paths[i], nodePaths.data(), nodes.data(), nodes.size());
   }
   return rc;
}

namespace {

VmdbError
KeepPath(void *data, const char *path)
{
   static_cast<std::vector<std::string> *>(data)->push_back(path);
   return VMDB_S_OK;
}

/* Adds the paths the connection does not publish yet; *added gets them. Lock held. */
VmdbError
AddLocalPaths(VmdbDb *db, VmdbCnx *cnx, const std::vector<std::string> &paths,
              std::vector<std::string> *added)
{
   for (const std::string &p : paths) {
      auto *local = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
      bool known = false;
      for (uint32_t i = 0; i < cnx->mountCount && !known; i++) {
         known = p == VmdbDbStr(db, local[i]);
      }
      if (known) {
         continue;
      }
      bool ok = true;
      VmdbOffset copy = VmdbHeap_StrDupOff(&db->allocator, p.c_str(), &ok);
      void *grown = ok ? VmdbHeap_Realloc(&db->allocator, local,
                                          (cnx->mountCount + 1) * sizeof(VmdbOffset))
                       : nullptr;
      if (grown == nullptr) {
         VmdbHeap_FreeOff(&db->allocator, copy);
         return VMDB_E_NO_MEMORY;
      }
      static_cast<VmdbOffset *>(grown)[cnx->mountCount++] = copy;
      cnx->localPaths = VmdbDbOff(db, grown);
      added->push_back(p);
   }
   return VMDB_S_OK;
}

/*
 * Registers the change callback of a published path; its value is the
 * path's string in localPaths, which the connection's context callback
 * receives and dropping the path removes again.
 */
VmdbError
WatchPublished(VmdbDb *db, VmdbCnx *cnx, const std::string &path)
{
   const char *value = nullptr;
   VmdbDbLock(db);
   auto *local = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
   for (uint32_t i = 0; i < cnx->mountCount && value == nullptr; i++) {
      if (path == VmdbDbStr(db, local[i])) {
         value = VmdbDbStr(db, local[i]);
      }
   }
   VmdbDbUnlock(db);
   if (value == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   return Vmdb_AddPathCallback(cnx->ctx, value,
                               VMDB_CB_SUBTREE | VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE,
                               const_cast<char *>(value));
}

}  // namespace

VmdbError
VmdbCnxRecvSubscribe(VmdbCnx *cnx)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDb *db = Vmdb_GetDb(cnx->ctx);
   std::vector<std::string> paths;
   std::vector<std::string> added;
   VmdbError rc = VmdbCnxReadPathList(cnx, KeepPath, &paths);
   if (rc < 0) {
      return rc;   /* the section itself is broken: nothing to answer */
   }
   for (const std::string &p : paths) {
      if (!Vmdb_PathIsConcrete(p.c_str())) {
         rc = VMDB_E_BAD_PATH;
      } else if (!VmdbDbSchemaHasPath(db, p.c_str())) {
         rc = VMDB_E_NOT_FOUND;
      }
      if (rc < 0) {
         break;
      }
   }
   if (rc >= 0) {
      VmdbDbLock(db);
      rc = AddLocalPaths(db, cnx, paths, &added);
      VmdbDbUnlock(db);
   }
   for (size_t i = 0; rc >= 0 && i < added.size(); i++) {
      rc = WatchPublished(db, cnx, added[i]);
   }
   std::vector<const char *> list;
   for (const std::string &p : paths) {
      list.push_back(p.c_str());
   }
   if (rc >= 0) {
      rc = VmdbCnxSendSchema(cnx, list.data(), list.size());
   }
   if (rc >= 0) {
      rc = VmdbCnxSendTuples(cnx, list.data(), list.size());
   }
   if (rc >= 0) {
      rc = VmdbCnxSendPublish(cnx);
      if (rc >= 0) {
         VmdbCnxUpdateMountStateVal(cnx);
      }
      return rc;
   }
   if (cnx->stream != nullptr) {
      VmdbCnxSendStatus(cnx, rc);
   }
   if (!added.empty()) {
      VmdbHeapTree *drop = VmdbHeapTree_Alloc();
      for (const std::string &p : added) {
         if (drop != nullptr) {
            VmdbHeapTree_Insert(drop, p.c_str(), 0);
         }
      }
      if (drop != nullptr) {
         VmdbDbDropCnxPaths(cnx, drop, true);
         VmdbHeapTree_Destroy(drop);
      }
   }
   Log_Warning("VmdbCnxRecvSubscribe failed: (%d) %s\n", rc, Vmdb_GetErrorText(rc));
   return rc;
}

VmdbError
VmdbCnxPublishChanges(VmdbCnx *cnx, const char *path, const VmdbChange *changes)
{
   if (cnx->stream == nullptr || cnx->ctx == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDb *db = Vmdb_GetDb(cnx->ctx);
   /* Schema declared under a published path since the last changes goes first. */
   std::vector<std::string> schemaPaths;
   std::string prefix;
   VmdbDbLock(db);
   if (cnx->pendingSchema != 0) {
      VmdbHeapTree pending;
      VmdbHeapTree_Attach(&pending, &db->allocator,
                          VmdbDbAt<VmdbHeapTreeHeader>(db, cnx->pendingSchema));
      for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&pending); n != nullptr;
           n = VmdbHeapTree_Next(&pending, n)) {
         schemaPaths.push_back(VmdbHeapTree_Key(&pending, n));
      }
      VmdbHeapTree_Clear(&pending);
   }
   const char *p = VmdbDbStr(db, cnx->prefix);
   prefix = p != nullptr ? p : "";
   /* The kept changes keep their own paths unless the peer names them otherwise. */
   std::vector<std::pair<size_t, std::string>> renamed;
   std::vector<VmdbChange> kept;
   size_t count = 0;
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      count++;
   }
   kept.reserve(count);
   bool policyChecks = PolicyChecksPeer(cnx, db);
   std::string peerPath;
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->skip) {
         continue;
      }
      VmdbSchemaRecord *schema = VmdbDbFindSchema(db, c->path);
      if (schema == nullptr || !(schema->flags & VMDB_PERM_READ)) {
         continue;
      }
      bool own = c->path != nullptr && !MayNameLocalElement(c->path);
      if (!own) {
         peerPath = c->path != nullptr ? c->path : "";
         if (!PathForPeer(prefix, &peerPath)) {
            continue;
         }
      }
      if (policyChecks) {
         VmdbValueNode *node = VmdbDbFindValue(db, c->path);
         if (!PolicyAllowsPeer(cnx, db, c->path, c->value,
                               node != nullptr ? node->policyWords : nullptr)) {
            continue;
         }
      }
      if (!own) {
         renamed.emplace_back(kept.size(), peerPath);
      }
      kept.push_back(*c);
   }
   VmdbDbUnlock(db);
   for (auto &[index, name] : renamed) {
      kept[index].path = name.c_str();
   }
   for (size_t i = 0; i < kept.size(); i++) {
      kept[i].next = i + 1 < kept.size() ? &kept[i + 1] : nullptr;
   }
   std::vector<const char *> list;
   for (const std::string &sp : schemaPaths) {
      list.push_back(sp.c_str());
   }
   VmdbError rc = VmdbCnxSendSchema(cnx, list.data(), list.size());
   if (rc >= 0) {
      std::string section = path;
      rc = PathForPeer(prefix, &section)
              ? VmdbCnxSendChanges(cnx, section.c_str(), kept.empty() ? nullptr : kept.data())
              : VMDB_S_OK;
   }
   return rc;
}
