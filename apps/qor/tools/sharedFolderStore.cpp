/*
 * sharedFolderStore.cpp --
 *
 *    The VM process's shared-folder store (sharedFolderStore.h): folder
 *    reads over the machine's configuration in VMDB, changes as
 *    configuration requests watched for their status, and the sharing
 *    switch.
 *
 *    A change: openChange (a request element in an open transaction)
 *    --registerDone--> watched --submitSet / submitRemove: written and
 *    committed--> submitted --status "done" | "error" | "canceled"-->
 *    finished (completion run once; the request element and its context
 *    are dropped at the next openChange or at uninstall).
 */
#include "qor/tools/sharedFolderStore.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxFolderStore.h"
#include "qor/tools/sharedFolders.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "tamblor/ruxSharedFolder.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

// One change from StoreOpenChange until DropChange frees it. gChanges owns it, and callers hold
// only an id and tag, never a pointer. The flags only move forward: submitted must be true before
// OnRequestChange can set finished.
struct StoreChange {
   VmdbCtx *ctx = nullptr;    /* the request's context (a clone of the store's) */
   // Kept with a trailing slash, so a child name such as "status" can be appended directly.
   std::string request;       /* the request element, absolute */
   RuxFolderDoneFn done = nullptr;
   void *data = nullptr;
   // Also tells DropChange whether the transaction still has to be ended.
   bool submitted = false;
   bool finished = false;
   RuxError error = 0;
};

// Null except between install and uninstall. Folder reads go through it, while each change writes
// through its own context.
VmdbCtx *gCtx;
std::map<uint64_t, StoreChange *> gChanges;
// Ids are not reused after a change is dropped, so an old handle misses in gChanges instead of
// reaching a newer change.
uint64_t gNextChange = 1;
const uint64_t kChangeTag = 0x5f01d3f5ULL;

// "/vm/#1" and "/vm/#1/" give the same list path. A null or empty root gives SHAREDFOLDERS_PATH
// alone, without a leading slash.
std::string
ListPath(const char *root)
{
   std::string list = root != nullptr ? root : "";
   if (!list.empty() && list.back() != '/') {
      list += '/';
   }
   return list + SHAREDFOLDERS_PATH;
}

// Null for a null handle, a wrong tag or an id already dropped, so every caller has to test the
// result.
StoreChange *
ChangeOf(const RuxFolderChange *change)
{
   if (change == nullptr || change->second != kChangeTag) {
      return nullptr;
   }
   auto it = gChanges.find(change->first);
   return it != gChanges.end() ? it->second : nullptr;
}

// Leaves the entry in gChanges, so the caller must erase it or clear the map afterwards.
void
DropChange(StoreChange *c)
{
   if (c->ctx != nullptr) {
      // An unsubmitted change still has its transaction open, which is ended without commit before
      // the context goes away.
      if (!c->submitted) {
         Vmdb_EndTransaction(c->ctx, false);
      }
      Vmdb_FreeCtx(c->ctx);
   }
   // The change's own context is gone by now, so the request element is removed through the
   // store's. This is why gCtx must outlive the changes.
   if (gCtx != nullptr && !c->request.empty()) {
      (void)Vmdb_Unset(gCtx, c->request.c_str());
   }
   delete c;
}

/* Drops the finished changes (never from inside their own callback). */
void
DropFinished(void)
{
   // erase() hands back the next iterator, so only the branch that keeps an entry advances by
   // itself.
   for (auto it = gChanges.begin(); it != gChanges.end();) {
      if (it->second->finished) {
         DropChange(it->second);
         it = gChanges.erase(it);
      } else {
         ++it;
      }
   }
}

/* The folder's record from its entry (an absolute element path). */
bool
ReadEntry(const char *entry, RuxFolderRecord *folder)
{
   std::string base = entry;
   // The entry must not be empty, since back() on an empty string is undefined.
   if (base.back() != '/') {
      base += '/';
   }
   *folder = RuxFolderRecord{};
   bool enabled = false;
   bool readable = false;
   bool writable = false;
   // Reading stops at the first negative result. The record may then be partly filled, so callers
   // must not use it after false.
   if (Vmdb_Get(gCtx, (base + SHAREDFOLDERS_NAME).c_str(), folder->name, sizeof folder->name) <
          0 ||
       Vmdb_Get(gCtx, (base + SHAREDFOLDERS_HOST_PATH).c_str(), folder->hostPath,
                sizeof folder->hostPath) < 0 ||
       Vmdb_GetBool(gCtx, (base + SHAREDFOLDERS_ENABLED).c_str(), &enabled) < 0 ||
       Vmdb_GetBool(gCtx, (base + SHAREDFOLDERS_READ).c_str(), &readable) < 0 ||
       Vmdb_GetBool(gCtx, (base + SHAREDFOLDERS_WRITE).c_str(), &writable) < 0) {
      return false;
   }
   folder->flags = (enabled ? (uint32_t)RUX_SHAREDFOLDER_ENABLED : 0u) |
                   (readable ? (uint32_t)RUX_SHAREDFOLDER_READ_ACCESS : 0u) |
                   (writable ? (uint32_t)RUX_SHAREDFOLDER_WRITE_ACCESS : 0u);
   return true;
}

/* The request's watch: its status names how it ended. */
void
OnRequestChange(void *clientData, VmdbChange *)
{
   // The client data is the change's id, not its address, so an event for a change already dropped
   // finds nothing in the map.
   uint64_t id = (uint64_t)(uintptr_t)clientData;
   auto it = gChanges.find(id);
   if (it == gChanges.end() || !it->second->submitted || it->second->finished) {
      return;
   }
   StoreChange *c = it->second;
   char status[64] = "";
   if (Vmdb_Get(c->ctx, (c->request + "status").c_str(), status, sizeof status) < 0) {
      return;
   }
   if (strcasecmp(status, "done") == 0) {
      c->error = 0;
   } else if (strcasecmp(status, "error") == 0) {
      Log_Message("SharedFolders: the change request %s failed.\n", c->request.c_str());
      c->error = RUX_E_FAIL;
   } else if (strcasecmp(status, "canceled") == 0) {
      c->error = RUX_E_CANCELLED;
   } else {
      // Any other status, including an empty one, means the request is still pending, and the
      // watch goes on.
      return;
   }
   // Set before the completion runs, so that StoreOutcome already reports the end from inside it
   // and a nested event returns early. The completion must not open another change: DropFinished
   // would delete this one while its callback is running.
   c->finished = true;
   if (c->done != nullptr) {
      c->done(nullptr, c->data, c->error == 0 ? 0 : 1);
   }
}

RuxError
StoreCount(const char *root, uint32_t *count)
{
   int32_t n = 0;
   RuxError err = RuxSharedFolder_Count(gCtx, ListPath(root).c_str(), &n);
   *count = err == 0 ? (uint32_t)n : 0;
   return err;
}

RuxError
StoreGetAt(const char *root, uint32_t index, RuxFolderRecord *folder)
{
   // The list takes a signed index, and 2147483648 or more would turn negative in the cast below.
   if (index > INT32_MAX) {
      return RUX_E_INVALID_ARG;
   }
   char hostPath[RUX_SHAREDFOLDER_TEXT_SIZE];
   char name[RUX_SHAREDFOLDER_TEXT_SIZE];
   uint32_t flags = 0;
   std::string list = ListPath(root);
   // The position yields only a name to go on with. The entry is then found by that name and read
   // in full.
   RuxError err = RuxSharedFolder_GetNth(gCtx, list.c_str(), (int32_t)index, hostPath, name,
                                         &flags);
   if (err != 0) {
      return err;
   }
   char entry[VMDB_PATH_SIZE];
   if (!RuxSharedFolder_FindByName(gCtx, list.c_str(), name, entry) || !ReadEntry(entry, folder)) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return 0;
}

// A missing folder is not an error: the result is 0 with *exists false and *folder untouched.
RuxError
StoreLookup(const char *root, const char *name, bool *exists, RuxFolderRecord *folder)
{
   char entry[VMDB_PATH_SIZE];
   *exists = RuxSharedFolder_FindByName(gCtx, ListPath(root).c_str(), name, entry);
   if (*exists && !ReadEntry(entry, folder)) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return 0;
}

RuxError
StoreOpenChange(const char *root, RuxFolderChange *change)
{
   // A finished change is freed here and not in its callback, so its outcome stays readable until
   // the next change is opened.
   DropFinished();
   auto *c = new StoreChange;
   char request[VMDB_PATH_SIZE];
   RuxError err = RuxSharedFolder_BeginRequest(gCtx, root, &c->ctx, request);
   if (err != 0) {
      delete c;
      return err;
   }
   c->request = request;
   if (c->request.back() != '/') {
      c->request += '/';
   }
   uint64_t id = gNextChange++;
   gChanges[id] = c;
   change->first = id;
   change->second = kChangeTag;
   return 0;
}

// Call this before submitting. Only the watch set here marks a change finished; without it the
// change stays in gChanges until uninstall.
RuxError
StoreRegisterDone(const RuxFolderChange *change, RuxFolderDoneFn done, void *data)
{
   StoreChange *c = ChangeOf(change);
   if (c == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   c->done = done;
   c->data = data;
   // The id goes into the context before the watch is added, so the first event already carries
   // it.
   if (Vmdb_SetCtxParam(c->ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)change->first) < 0 ||
       Vmdb_AddPathCallback(c->ctx, c->request.c_str(), VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                            reinterpret_cast<void *>(
                               static_cast<VmVmdbPathFn>(OnRequestChange))) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return 0;
}

RuxError
StoreSubmitSet(const RuxFolderChange *change, const RuxFolderRecord *existing,
               const char *hostPath, const char *name, bool existed, bool writable)
{
   StoreChange *c = ChangeOf(change);
   if (c == nullptr || c->submitted) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Stays empty for a new folder; only a change to an existing one fills it.
   char entry[VMDB_PATH_SIZE] = "";
   if (existed) {
      /* A change rewrites the folder's own entry; the request commits it. */
      std::string list = c->request.substr(0, c->request.find("qor/cfgState/req/"));
      // The lookup uses the old name when there is one. Renaming "docs" to "papers" finds the
      // entry as "docs" and passes "papers" on to the request.
      if (!RuxSharedFolder_FindByName(gCtx, ListPath(list.c_str()).c_str(),
                                      existing != nullptr ? existing->name : name, entry)) {
         return RUX_LOG_ERROR_MSG(RUX_E_NOT_FOUND, "no shared folder \"%s\"", name);
      }
   }
   RuxError err = RuxSharedFolder_Add(c->ctx, c->request.c_str(), entry, hostPath, name, existed,
                                      writable);
   // After a failure the change still counts as open, so DropChange ends its transaction.
   c->submitted = err == 0;
   return err;
}

RuxError
StoreSubmitRemove(const RuxFolderChange *change, const RuxFolderRecord *folder)
{
   StoreChange *c = ChangeOf(change);
   if (c == nullptr || c->submitted || folder == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Cuts the machine's root out of the request path: "/vm/#1/qor/cfgState/req/#3/" gives
   // "/vm/#1/".
   std::string root = c->request.substr(0, c->request.find("qor/cfgState/req/"));
   char entry[VMDB_PATH_SIZE];
   if (!RuxSharedFolder_FindByName(gCtx, ListPath(root.c_str()).c_str(), folder->name, entry)) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no shared folder \"%s\"", folder->name);
   }
   RuxError err = RuxSharedFolder_Remove(c->ctx, c->request.c_str(), entry);
   c->submitted = err == 0;
   return err;
}

// The error is 0 while the change is pending too, so it means success only once *finished is true.
RuxError
StoreOutcome(const RuxFolderChange *change, RuxError *error, bool *finished)
{
   StoreChange *c = ChangeOf(change);
   if (c == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *error = c->error;
   *finished = c->finished;
   return 0;
}

bool
StoreSetSharing(const char *root, bool enabled)
{
   std::string path = std::string(root != nullptr ? root : "");
   if (!path.empty() && path.back() != '/') {
      path += '/';
   }
   path += RUX_SHAREDFOLDERS_ENABLED_PATH;
   VmdbError rc = Vmdb_SetBool(gCtx, path.c_str(), enabled);
   // When the configuration cannot be written, the running sharing state is left as it was.
   if (rc < 0) {
      Log_Warning("SharedFolders: sharing cannot be switched %s: %s (%d).\n",
                  enabled ? "on" : "off", Vmdb_GetErrorText(rc), rc);
      return false;
   }
   return SharedFolders_SetSharing(enabled);
}

// Filled by position, so the order must match the members of RuxFolderStoreOps. Uninstall
// recognises the store by this object's address.
const RuxFolderStoreOps kStore = {
   StoreCount,     StoreGetAt,        StoreLookup,  StoreOpenChange, StoreRegisterDone,
   StoreSubmitSet, StoreSubmitRemove, StoreOutcome, StoreSetSharing,
};

}  // namespace

bool
SharedFolderStore_Install(void)
{
   // Makes a repeated install start afresh, without changes or a context left from the one before.
   SharedFolderStore_Uninstall();
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &gCtx);
   if (rc < 0) {
      Log_Warning("SharedFolders: no VMDB context for the store: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
      gCtx = nullptr;
      return false;
   }
   /* Sharing starts as the machine's configuration leaves it. */
   bool disabled = false;
   // An unreadable "disabled" value leaves the flag false, so sharing then starts switched on.
   std::string root = VmVmdb_GetVmRoot() != nullptr ? VmVmdb_GetVmRoot() : "";
   (void)Vmdb_GetBool(gCtx, (root + RUX_SHAREDFOLDERS_DISABLED_PATH).c_str(), &disabled);
   (void)Vmdb_SetBool(gCtx, (root + RUX_SHAREDFOLDERS_ENABLED_PATH).c_str(), !disabled);
   if (disabled) {
      (void)SharedFolders_SetSharing(false);
   }
   // Registered last, because the operations use gCtx without checking it.
   RuxFolderStore_Set(&kStore);
   return true;
}

void
SharedFolderStore_Uninstall(void)
{
   // A different store registered in the meantime is left in place.
   if (RuxFolderStore_Get() == &kStore) {
      RuxFolderStore_Set(nullptr);
   }
   // Pending changes are dropped without running their completion. This has to come before gCtx is
   // freed, as DropChange uses it to remove the request elements.
   for (auto &entry : gChanges) {
      DropChange(entry.second);
   }
   gChanges.clear();
   if (gCtx != nullptr) {
      Vmdb_FreeCtx(gCtx);
      gCtx = nullptr;
   }
}
