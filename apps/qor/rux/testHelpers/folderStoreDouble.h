/*
 * folderStoreDouble.h --
 *
 *    Test support: a shared-folder store that keeps folders per VM root
 *    path in memory. Changes stay open until the test finishes them
 *    (FinishAll), which applies each change and runs its completion once;
 *    what the store was asked is recorded. Header-only.
 */
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qor/rux/ruxFolderStore.h"

namespace ruxtest {

// Keeps folder lists and sharing flags per root in one global state, which the functions behind
// the operations table read and write. A change is opened first, then gets its completion and a
// submitted set or remove, all found through the handle. Submitting only records the request; the
// folder list stays as it was until FolderFinishAll applies it. Outcomes can be asked for at any
// time and show finished as false until then.
struct FolderChangeRec {
   std::string root;
   RuxFolderDoneFn done = nullptr;
   void *data = nullptr;
   bool submitted = false;
   bool remove = false;
   RuxFolderRecord folder{};
   bool finished = false;
   RuxError error = 0;
};

struct FolderStoreState {
   std::map<std::string, std::vector<RuxFolderRecord>> folders;
   std::map<std::string, bool> sharing;
   std::vector<FolderChangeRec> changes;
   bool refuseSharing = false;
   RuxError finishError = 0;
};

// Being inline, this is one object for all translation units that include the header; it keeps its
// contents until a test resets it.
inline FolderStoreState gFolders;

inline RuxFolderRecord
MakeFolder(const std::string &name, const std::string &hostPath, uint32_t flags)
{
   // Zeroed first, so fields not set below are 0; snprintf cuts an overlong name or path to fit
   // and still terminates it.
   RuxFolderRecord f{};
   snprintf(f.name, sizeof f.name, "%s", name.c_str());
   snprintf(f.hostPath, sizeof f.hostPath, "%s", hostPath.c_str());
   f.flags = flags;
   return f;
}

inline RuxError
FolderCount(const char *root, uint32_t *count)
{
   *count = (uint32_t)gFolders.folders[root].size();
   return 0;
}

inline RuxError
FolderGetAt(const char *root, uint32_t index, RuxFolderRecord *folder)
{
   auto &list = gFolders.folders[root];
   if (index >= list.size()) {
      return RUX_E_INVALID_ARG;
   }
   *folder = list[index];
   return 0;
}

inline RuxError
FolderLookup(const char *root, const char *name, bool *exists, RuxFolderRecord *folder)
{
   *exists = false;
   // Indexing by root creates an empty list for an unknown root, so the lookup then reports no
   // folder and leaves *folder untouched.
   for (const RuxFolderRecord &f : gFolders.folders[root]) {
      if (strcmp(f.name, name) == 0) {
         *exists = true;
         *folder = f;
      }
   }
   return 0;
}

inline RuxError
FolderOpenChange(const char *root, RuxFolderChange *change)
{
   gFolders.changes.emplace_back();
   gFolders.changes.back().root = root;
   // The handle is the 1-based position: the first change gets 1 and sits at index 0, which leaves
   // 0 to mean no change.
   change->first = gFolders.changes.size();
   change->second = 0x5ca1ab1e;
   return 0;
}

// The pointer goes into the vector, so it holds only until another change is opened. Only the
// handle's first half is checked.
inline FolderChangeRec *
FolderChangeOf(const RuxFolderChange *change)
{
   if (change->first == 0 || change->first > gFolders.changes.size()) {
      return nullptr;
   }
   return &gFolders.changes[change->first - 1];
}

inline RuxError
FolderRegisterDone(const RuxFolderChange *change, RuxFolderDoneFn done, void *data)
{
   FolderChangeRec *c = FolderChangeOf(change);
   c->done = done;
   c->data = data;
   return 0;
}

inline RuxError
FolderSubmitSet(const RuxFolderChange *change, const RuxFolderRecord *, const char *hostPath,
                const char *name, bool, bool writable)
{
   FolderChangeRec *c = FolderChangeOf(change);
   c->submitted = true;
   c->folder = MakeFolder(name, hostPath,
                          RUX_SHAREDFOLDER_ENABLED | RUX_SHAREDFOLDER_READ_ACCESS |
                             (writable ? (uint32_t)RUX_SHAREDFOLDER_WRITE_ACCESS : 0u));
   return 0;
}

inline RuxError
FolderSubmitRemove(const RuxFolderChange *change, const RuxFolderRecord *folder)
{
   FolderChangeRec *c = FolderChangeOf(change);
   c->submitted = true;
   c->remove = true;
   c->folder = *folder;
   return 0;
}

inline RuxError
FolderOutcome(const RuxFolderChange *change, RuxError *error, bool *finished)
{
   FolderChangeRec *c = FolderChangeOf(change);
   *error = c->error;
   *finished = c->finished;
   return 0;
}

inline bool
FolderSetSharing(const char *root, bool enabled)
{
   // A refusal leaves the recorded sharing flag unchanged.
   if (gFolders.refuseSharing) {
      return false;
   }
   gFolders.sharing[root] = enabled;
   return true;
}

const RuxFolderStoreOps kFolderStoreDouble = {
   FolderCount,       FolderGetAt,        FolderLookup,  FolderOpenChange, FolderRegisterDone,
   FolderSubmitSet,   FolderSubmitRemove, FolderOutcome, FolderSetSharing,
};

/* Applies every submitted, open change and runs its completion (once). */
inline void
FolderFinishAll(void)
{
   // The size is read again on each pass, so a change that a completion opens and submits is
   // finished in this same call.
   for (size_t i = 0; i < gFolders.changes.size(); i++) {
      FolderChangeRec &c = gFolders.changes[i];
      if (!c.submitted || c.finished) {
         continue;
      }
      auto &list = gFolders.folders[c.root];
      // A set also drops the old entry of that name, so the replacement moves to the end of the
      // list; removing an absent name changes nothing.
      for (auto it = list.begin(); it != list.end(); ++it) {
         if (strcmp(it->name, c.folder.name) == 0) {
            list.erase(it);
            break;
         }
      }
      if (!c.remove) {
         list.push_back(c.folder);
      }
      // Both fields are set before the completion runs, so it can already read them through
      // FolderOutcome; its own last argument is 0 even when finishError is not.
      c.finished = true;
      c.error = gFolders.finishError;
      if (c.done != nullptr) {
         gFolders.changes[i].done(nullptr, c.data, 0);
      }
   }
}

}  // namespace ruxtest
