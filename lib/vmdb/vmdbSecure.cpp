/*
 * vmdbSecure.cpp --
 *
 *    The VMDB security policy (see vmdbSecure.h): the policy object and
 *    its five operations, sub-policies built from the rules in the
 *    database, the prefix map, and the access check.
 *
 *    Life of a policy:
 *
 *       VmdbSecPolicy_Create --> count 0, its own context at the base path
 *            (bypassing the policy; the database reference the context
 *            took is given back, so the database can own the policy)
 *       attach / release --> count +1 / -1; at 0 destroyed (the context
 *            is freed after taking that reference again)
 *
 *    Cached verdicts: a context caches (subject group, sub-policy index),
 *    a value node (object group, sub-policy index). An index is valid
 *    while it lies in [baseIndex, baseIndex + slot count) and names a
 *    sub-policy; a group number while it lies in the sub-policy's
 *    [baseGroup, baseGroup + groupCount). A new mapping raises baseIndex
 *    by the slot count, a rebuilt sub-policy starts its numbers after the
 *    old ones, and both start at 1, so neither stale nor zeroed caches
 *    are ever taken for valid.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "log/log.h"
#include "misc/panic.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSecureInt.h"

/*
 *----------------------------------------------------------------------
 * Reading the rules
 *----------------------------------------------------------------------
 */

namespace {

/* The value of an absolute path through ctx ("" for none); *err gets a negative status. */
std::string
SecRead(VmdbCtx *ctx, const std::string &path, VmdbError *err)
{
   char *copy = nullptr;
   VmdbError status = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &copy);
   if (status < 0) {
      *err = status;
      return "";
   }
   std::string value = copy != nullptr ? copy : "";
   free(copy);
   return value;
}

/* The absolute paths of the existing elements of an array pattern ("/p/entries/#/"). */
std::vector<std::string>
SecElements(VmdbCtx *ctx, const std::string &pattern, VmdbError *err)
{
   std::vector<std::string> elements;
   char current[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, current);
   std::string at = pattern;
   for (;;) {
      char rel[VMDB_PATH_SIZE];
      char abs[VMDB_PATH_SIZE];
      VmdbError status = Vmdb_GetNextSibling(ctx, at.c_str(), rel);
      if (status < 0) {
         *err = status;
      }
      if (status != VMDB_S_OK || Vmdb_MakeAbsPath(current, rel, abs) < 0) {
         return elements;
      }
      elements.push_back(abs);
      at = abs;
   }
}

/* Whether a is a more specific path pattern than b (more specific first). */
bool
SecMoreSpecific(const std::string &a, const std::string &b)
{
   size_t i = 0;
   while (i < a.size() && i < b.size() && a[i] == b[i]) {
      i++;
   }
   if (i > 0 && a[i - 1] == '#' && i < a.size() && i < b.size() &&
       (a[i] == '/') != (b[i] == '/')) {
      return b[i] == '/';   /* a concrete element before the wildcard "#/" */
   }
   if (a.size() != b.size()) {
      return a.size() > b.size();
   }
   return a < b;
}

/* A stable insertion sort: the order above is not transitive in general. */
void
SecSortPaths(std::vector<VmdbSecEntry> *entries)
{
   for (size_t i = 1; i < entries->size(); i++) {
      for (size_t j = i; j > 0 && SecMoreSpecific((*entries)[j].pattern,
                                                  (*entries)[j - 1].pattern); j--) {
         std::swap((*entries)[j], (*entries)[j - 1]);
      }
   }
}

/* One pass over the relations: fn(subject, object, kind) for each object element. */
template <typename Fn>
VmdbError
SecForEachRelation(VmdbCtx *ctx, const std::string &path, Fn fn)
{
   VmdbError err = VMDB_S_OK;
   for (const std::string &r : SecElements(ctx, path + "relations/#/", &err)) {
      std::string subject = SecRead(ctx, r + "group/", &err);
      for (const std::string &o : SecElements(ctx, r + "objects/#/", &err)) {
         fn(subject, SecRead(ctx, o + "group/", &err), SecRead(ctx, o + "kind/", &err));
      }
   }
   return err;
}

/* Builds a sub-policy's lists, groups and matrix from the rules below its path. */
VmdbError
SecSubPolicyBuild(VmdbCtx *ctx, VmdbSecSubPolicy *sp)
{
   VmdbError err = VMDB_S_OK;
   sp->users.clear();
   sp->paths.clear();
   sp->groups.clear();
   for (const std::string &e : SecElements(ctx, sp->path + "entries/#/", &err)) {
      VmdbSecEntry entry = {SecRead(ctx, e + "pattern/", &err), SecRead(ctx, e + "group/", &err)};
      if (entry.pattern.empty() || entry.group.empty()) {
         continue;
      }
      sp->groups[entry.group] = 0;
      (entry.pattern[0] == '/' ? sp->paths : sp->users).push_back(entry);
   }
   SecSortPaths(&sp->paths);
   VmdbError relErr = SecForEachRelation(ctx, sp->path,
                                         [&](const std::string &s, const std::string &o,
                                             const std::string &) {
                                            if (!s.empty()) {
                                               sp->groups[s] = 0;
                                            }
                                            if (!o.empty()) {
                                               sp->groups[o] = 0;
                                            }
                                         });
   if (err == VMDB_S_OK) {
      err = relErr;
   }
   if (err < 0) {
      return err;
   }
   uint32_t number = 0;
   for (auto &g : sp->groups) {
      g.second = number++;
   }
   uint32_t count = number + 1;
   sp->groupCount = count;
   sp->rights.assign((size_t)count * count, 1);
   for (uint32_t g = 0; g < count; g++) {
      sp->rights[(size_t)g * count + g] = 2;
   }
   return SecForEachRelation(ctx, sp->path,
                             [&](const std::string &s, const std::string &o,
                                 const std::string &kind) {
                                if (s.empty() || o.empty()) {
                                   return;
                                }
                                uint8_t rights = kind == VMDB_SEC_KIND_READ    ? 1
                                                 : kind == VMDB_SEC_KIND_WRITE ? 2
                                                                               : 0;
                                sp->rights[(size_t)sp->groups[s] * count + sp->groups[o]] =
                                   rights;
                             });
}

/* The local group of a text: the first entry that matches it, else the default group. */
uint32_t
SecGroupOf(const VmdbSecSubPolicy *sp, const char *text, bool user)
{
   const std::vector<VmdbSecEntry> &list = user ? sp->users : sp->paths;
   if (text != nullptr) {
      for (const VmdbSecEntry &e : list) {
         if (!VmdbSecPatternMismatch(e.pattern.c_str(), text, user)) {
            return sp->groups.at(e.group);
         }
      }
   }
   return sp->groupCount - 1;
}

VmdbSecSubPolicy *
SecSlot(VmdbSecPolicyRec *rec, uintptr_t index)
{
   if (index < rec->baseIndex || index - rec->baseIndex >= rec->slots.size()) {
      return nullptr;
   }
   return rec->slots[index - rec->baseIndex];
}

bool
SecGroupValid(const VmdbSecSubPolicy *sp, uintptr_t group)
{
   return group >= sp->baseGroup && group - sp->baseGroup < sp->groupCount;
}

VmdbSecSubPolicy *
SecFindSubPolicy(VmdbSecPolicyRec *rec, const std::string &path, size_t *slot)
{
   for (size_t i = 0; i < rec->slots.size(); i++) {
      if (rec->slots[i] != nullptr && rec->slots[i]->path == path) {
         *slot = i;
         return rec->slots[i];
      }
   }
   return nullptr;
}

/* The mapped path and the sub-policy index of a path: -2 when no mapping covers it. */
VmdbError
SecMapPath(VmdbSecPolicyRec *rec, const char *path, std::string *mapped, uintptr_t *index)
{
   const std::pair<const std::string, VmdbSecMapping> *best = nullptr;
   for (const auto &m : rec->prefixMap) {
      if (strncmp(path, m.first.c_str(), m.first.size()) == 0 &&
          (best == nullptr || m.first.size() > best->first.size())) {
         best = &m;   /* the longest prefix decides */
      }
   }
   if (best == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   *mapped = best->second.replacement + (path + best->first.size());
   if (mapped->size() > VMDB_PATH_MAX_LEN + 1) {
      return VMDB_E_BAD_PATH;
   }
   *index = rec->baseIndex + best->second.subPolicy;
   return VMDB_S_OK;
}

const char *
SecOpWord(int32_t op)
{
   return op == VMDB_OP_READ ? "read" : op == VMDB_OP_SET ? "set" : "unset";
}

VmdbError
SecCheckAccess(VmdbSecPolicy *policy, const char *user, const char *path, int32_t op,
               const char *, uintptr_t *ctxCache, uintptr_t *nodeCache)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   VmdbSecPolicyLock(policy, 1);
   VmdbSecSubPolicy *sp = nodeCache != nullptr ? SecSlot(rec, nodeCache[1]) : nullptr;
   uintptr_t index = 0;
   uint32_t object;
   VmdbError err = VMDB_S_OK;
   if (sp != nullptr && SecGroupValid(sp, nodeCache[0])) {
      index = nodeCache[1];
      object = (uint32_t)(nodeCache[0] - sp->baseGroup);
   } else {
      std::string mapped;
      err = SecMapPath(rec, path, &mapped, &index);
      sp = err == VMDB_S_OK ? SecSlot(rec, index) : nullptr;
      if (err == VMDB_S_OK && sp == nullptr) {
         err = VMDB_E_NOT_FOUND;
      }
      object = sp != nullptr ? SecGroupOf(sp, mapped.c_str(), false) : 0;
   }
   if (err == VMDB_S_OK) {
      uint32_t subject;
      if (ctxCache != nullptr && ctxCache[1] == index && SecGroupValid(sp, ctxCache[0])) {
         subject = (uint32_t)(ctxCache[0] - sp->baseGroup);
      } else {
         subject = SecGroupOf(sp, user, true);
      }
      uint8_t rights = sp->rights[(size_t)subject * sp->groupCount + object];
      if (rights > 2) {
         NOT_REACHED();
      }
      if (ctxCache != nullptr) {
         ctxCache[0] = sp->baseGroup + subject;
         ctxCache[1] = index;
      }
      if (nodeCache != nullptr) {
         nodeCache[0] = sp->baseGroup + object;
         nodeCache[1] = index;
      }
      bool allowed = op == VMDB_OP_READ ? rights >= 1 : rights == 2;
      err = allowed ? VMDB_S_OK : VMDB_E_ACCESS_DENIED;
   }
   VmdbSecPolicyLock(policy, 0);
   if (err < 0) {
      Log_Message("VmdbSecPolicyCheckAccess: %s refused for user %s on %s (%s)\n", SecOpWord(op),
                  user != nullptr ? user : "<none>", path, Vmdb_GetErrorText(err));
   }
   return err;
}

/* The subtree callback of the policy's context: a sub-policy's rules changed. */
void
SecSubPolicyChanged(void *clientData, void *value, VmdbChange *)
{
   auto *policy = static_cast<VmdbSecPolicy *>(clientData);
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   auto *sp = static_cast<VmdbSecSubPolicy *>(value);
   VmdbSecPolicyLock(policy, 1);
   VmdbSecSubPolicy copy;
   copy.path = sp->path;
   copy.flag = sp->flag;
   copy.baseGroup = sp->baseGroup + sp->groupCount;   /* every old number becomes stale */
   VmdbError err = SecSubPolicyBuild(rec->ctx, &copy);
   if (err < 0) {
      Log_Message("VmdbSecSubPolicyChanged: keeping the rules of %s (%s)\n", sp->path.c_str(),
                  Vmdb_GetErrorText(err));
   } else {
      *sp = std::move(copy);
   }
   VmdbSecPolicyLock(policy, 0);
}

void
SecAttach(VmdbSecPolicy *policy)
{
   std::atomic_ref<int32_t>(VmdbSecRec(policy)->refCount).fetch_add(1);
}

void
SecDestroy(VmdbSecPolicyRec *rec)
{
   if (rec->ctx != nullptr) {
      Vmdb_AddDbRef(rec->db);   /* the reference the context gave back at creation */
      Vmdb_FreeCtx(rec->ctx);
   }
   for (VmdbSecSubPolicy *sp : rec->slots) {
      delete sp;
   }
   VmdbSecUsersClear(rec);
   SyncRecMutex_Destroy(&rec->lock);
   VmdbAllocator a = rec->allocator;
   rec->~VmdbSecPolicyRec();
   VmdbHeap_Free(&a, rec);
}

void
SecRelease(VmdbSecPolicy *policy)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   if (std::atomic_ref<int32_t>(rec->refCount).fetch_sub(1) == 1) {
      SecDestroy(rec);
   }
}

/* Declares a directory path unless it is declared. */
VmdbError
SecDeclare(VmdbDb *db, const std::string &path, uint32_t type)
{
   VmdbSchemaNode node = {};
   node.flags = VMDB_PERM_READ;
   node.type = type;
   VmdbError err = Vmdb_AddSchemaNode(db, path.c_str(), &node);
   return err < 0 ? err : VMDB_S_OK;
}

/* The schema of a sub-policy's rules below path. */
VmdbError
SecDeclareRules(VmdbDb *db, const std::string &path)
{
   const struct {
      const char *name;
      uint32_t type;
   } nodes[] = {
      {"", VMDB_TYPE_DIRECTORY},
      {"entries/", VMDB_TYPE_DIRECTORY},
      {"entries/#/", VMDB_TYPE_DIRECTORY},
      {"entries/#/pattern/", VMDB_TYPE_STRING},
      {"entries/#/group/", VMDB_TYPE_STRING},
      {"relations/", VMDB_TYPE_DIRECTORY},
      {"relations/#/", VMDB_TYPE_DIRECTORY},
      {"relations/#/group/", VMDB_TYPE_STRING},
      {"relations/#/objects/", VMDB_TYPE_DIRECTORY},
      {"relations/#/objects/#/", VMDB_TYPE_DIRECTORY},
      {"relations/#/objects/#/group/", VMDB_TYPE_STRING},
      {"relations/#/objects/#/kind/", VMDB_TYPE_STRING},
   };
   for (const auto &n : nodes) {
      VmdbError err = SecDeclare(db, path + n.name, n.type);
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * Interface
 *----------------------------------------------------------------------
 */

bool
VmdbSecPolicyLock(VmdbSecPolicy *policy, int take)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   return take ? SyncRecMutex_Lock(&rec->lock) : SyncRecMutex_Unlock(&rec->lock);
}

bool
VmdbSecPatternMismatch(const char *pattern, const char *text, bool whole)
{
   const char *p = pattern;
   const char *t = text;
   while (*p != '\0') {
      if (p[0] == '#' && p[1] == '/' && *t == '#') {
         /* One array element of the text stands for the wildcard. */
         while (*t != '\0' && *t != '/') {
            t++;
         }
         p++;
         continue;
      }
      if (*p != *t) {
         return true;
      }
      p++;
      t++;
   }
   return whole && *t != '\0';
}

VmdbSecPolicy *
VmdbSecPolicy_Create(VmdbDb *db, const char *basePath)
{
   char base[VMDB_PATH_SIZE];
   if (db == nullptr || basePath == nullptr || Vmdb_MakeAbsPath("/", basePath, base) < 0) {
      return nullptr;
   }
   void *memory = VmdbHeap_Alloc(&db->allocator, sizeof(VmdbSecPolicyRec));
   if (memory == nullptr) {
      return nullptr;
   }
   auto *rec = new (memory) VmdbSecPolicyRec();
   rec->allocator = db->allocator;
   rec->db = db;
   if (!SyncRecMutex_Init(&rec->lock, nullptr)) {
      rec->~VmdbSecPolicyRec();
      VmdbHeap_Free(&db->allocator, memory);
      return nullptr;
   }
   VmdbCtx *ctx = nullptr;
   bool ok = Vmdb_AllocCtx(db, &ctx) == VMDB_S_OK &&
             (VmdbDbSchemaHasPath(db, base) || SecDeclare(db, base, VMDB_TYPE_DIRECTORY) == 0) &&
             Vmdb_SetCurrentPath(ctx, base) == VMDB_S_OK;
   if (!ok) {
      Vmdb_FreeCtx(ctx);
      SyncRecMutex_Destroy(&rec->lock);
      rec->~VmdbSecPolicyRec();
      VmdbHeap_Free(&db->allocator, memory);
      return nullptr;
   }
   /* Its own reads are not judged by its own rules. */
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)SecSubPolicyChanged);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&rec->ops);
   rec->ctx = ctx;
   /* The database owns the policy: the context must not keep the database alive. */
   Vmdb_ReleaseDb(db);

   rec->ops.attach = SecAttach;
   rec->ops.release = SecRelease;
   rec->ops.lock = VmdbSecPolicyLock;
   rec->ops.checkAccess = SecCheckAccess;
   rec->ops.checkChanges = nullptr;
   return &rec->ops;
}

VmdbError
VmdbSecPolicy_AddSubPolicy(VmdbSecPolicy *policy, const char *path)
{
   if (policy == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   char abs[VMDB_PATH_SIZE];
   VmdbError err = path != nullptr ? Vmdb_MakeAbsPath("/", path, abs) : VMDB_E_BAD_PATH;
   if (err < 0) {
      return err;
   }
   VmdbSecPolicyLock(policy, 1);
   size_t slot;
   if (SecFindSubPolicy(rec, abs, &slot) != nullptr) {
      VmdbSecPolicyLock(policy, 0);
      return VMDB_S_OK;
   }
   auto *sp = new (std::nothrow) VmdbSecSubPolicy();
   err = sp == nullptr ? VMDB_E_NO_MEMORY : SecDeclareRules(rec->db, abs);
   if (err == VMDB_S_OK) {
      sp->path = abs;
      err = Vmdb_AddPathCallback(rec->ctx, abs, VMDB_CB_SUBTREE, sp);
      if (err == VMDB_S_OK) {
         err = SecSubPolicyBuild(rec->ctx, sp);
         if (err < 0) {
            Vmdb_RemovePathCallback(rec->ctx, abs, sp);
         }
      }
   }
   if (err == VMDB_S_OK) {
      auto free = std::find(rec->slots.begin(), rec->slots.end(), nullptr);
      if (free != rec->slots.end()) {
         *free = sp;
      } else {
         rec->slots.push_back(sp);
      }
   } else {
      delete sp;
   }
   VmdbSecPolicyLock(policy, 0);
   if (err < 0) {
      VmdbLogFailure("VmdbSecPolicy_AddSubPolicy", abs, err);
   }
   return err;
}

VmdbError
VmdbSecPolicy_AddMapping(VmdbSecPolicy *policy, const char *subPolicyPath, const char *prefix,
                         const char *replacement)
{
   if (policy == nullptr || prefix == nullptr || replacement == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   char abs[VMDB_PATH_SIZE];
   if (subPolicyPath == nullptr || Vmdb_MakeAbsPath("/", subPolicyPath, abs) < 0) {
      return VMDB_E_NOT_FOUND;
   }
   VmdbSecPolicyLock(policy, 1);
   size_t slot;
   VmdbError err = VMDB_E_NOT_FOUND;
   if (SecFindSubPolicy(rec, abs, &slot) != nullptr) {
      rec->prefixMap[prefix] = VmdbSecMapping{replacement, (uint32_t)slot};
      rec->baseIndex += (uint32_t)rec->slots.size();   /* every cached verdict is stale */
      err = VMDB_S_OK;
   }
   VmdbSecPolicyLock(policy, 0);
   if (err < 0) {
      VmdbLogFailure("VmdbSecPolicy_AddMapping", abs, err);
   }
   return err;
}

VmdbError
VmdbSecPolicy_PollRegister(VmdbSecPolicy *policy, VmdbPoll *poll)
{
   if (policy == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   return Vmdb_PollRegister(VmdbSecRec(policy)->ctx, poll);
}
