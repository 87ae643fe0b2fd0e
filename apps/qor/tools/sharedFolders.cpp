/*
 * sharedFolders.cpp --
 *
 *    The shared folder table: loading it from VMDB, rebuilding it on every
 *    change of the folders' subtree, and its queries (see sharedFolders.h).
 */
#include "qor/tools/sharedFolders.h"

#include "qor/guestos/guestOSGroups.h"
#include "qor/guestos/guestOS.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "user/util.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t kMaxChildName = 255;

// Queries hand out pointers into this table, so a folder or text obtained from one holds only
// until the next rebuild, SharedFolders_Exit or SharedFolders_Init.
SharedFolderTable gTable;
bool gSharing = true;
// NULL before SharedFolders_Init and after a failed rebuild; Load then fails at once and leaves
// the table empty.
VmdbCtx *gCtx;
SharedFoldersChangeFn gChangeFn;
std::string gSettings;
bool gHaveSettings;

/* The value at path into *out; false when it has none or cannot be read. */
bool
ReadValue(const std::string &path, std::string *out)
{
   char *value = nullptr;
   VmdbError rc = Vmdb_GetAlloc(gCtx, nullptr, path.c_str(), &value);
   if (rc < 0 || value == nullptr) {
      free(value);
      return false;
   }
   out->assign(value);
   free(value);
   return true;
}

// Only the exact text "1" counts as set; a missing or unreadable value, or any other text, reads
// as false.
bool
ReadFlag(const std::string &path)
{
   std::string value;
   return ReadValue(path, &value) && value == "1";
}

/* Reads the folder element at base ("<subtree>#N/"); false when it has no share name. */
bool
ReadFolder(const std::string &base, SharedFolder *f)
{
   if (!ReadValue(base + SHAREDFOLDERS_NAME, &f->name)) {
      return false;
   }
   // ReadValue leaves its output alone on failure, so a folder without a host path is still
   // accepted, with an empty one. Only the share name is mandatory.
   std::string host;
   (void)ReadValue(base + SHAREDFOLDERS_HOST_PATH, &host);
   char *expanded = Util_ExpandString(host.c_str());
   f->hostPath = expanded != nullptr ? expanded : host;
   free(expanded);
   (void)ReadValue(base + SHAREDFOLDERS_TAGS, &f->tags);
   f->readAllowed = ReadFlag(base + SHAREDFOLDERS_READ);
   f->writeAllowed = ReadFlag(base + SHAREDFOLDERS_WRITE);
   f->flags = (ReadFlag(base + SHAREDFOLDERS_FLAG0) ? 1u : 0u) |
              (ReadFlag(base + SHAREDFOLDERS_FLAG1) ? 2u : 0u);
   return true;
}

void
DropContext(void)
{
   gTable.clear();
   if (gCtx != nullptr) {
      Vmdb_FreeCtx(gCtx);
      gCtx = nullptr;
   }
}

/* Rebuilds the table from VMDB; on failure empties it and drops the context. */
bool
Load(void)
{
   // Emptied first, so that every early return below leaves no stale folder behind.
   gTable.clear();
   if (gCtx == nullptr) {
      return false;
   }
   if (!gSharing) {
      return true;   /* sharing is off: no folder is shared */
   }
   char child[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetFirstChild(gCtx, SHAREDFOLDERS_PATH, child);
   const size_t prefix = strlen(SHAREDFOLDERS_PATH);
   SharedFolderTable loaded;
   // A negative status is an error and is handled after the loop; any other status but VMDB_S_OK
   // is the normal end of the walk.
   while (rc == VMDB_S_OK) {
      std::string path = child;
      std::string name = path.size() > prefix ? path.substr(prefix) : "";
      // The name is what follows the subtree prefix, such as "#0/"; the array's pattern is just
      // "#/" and so is told apart from a real element by its second character.
      if (name.size() > kMaxChildName) {
         Log_Warning("SharedFolders: an element name of %zu bytes is skipped.\n", name.size());
      } else if (name.compare(0, strlen(SHAREDFOLDERS_MARKER), SHAREDFOLDERS_MARKER) != 0 &&
                 ReadFlag(path + SHAREDFOLDERS_ENABLED)) {
         SharedFolder f{};
         // One enabled folder without a share name fails the whole rebuild, not just its own
         // entry. A disabled folder is never read this far.
         if (!ReadFolder(path, &f)) {
            Log_Warning("SharedFolders: the folder %s has no share name.\n", path.c_str());
            DropContext();
            return false;
         }
         loaded.push_back(std::move(f));
      }
      // The walk continues from path, a copy, because child is overwritten with the next element.
      rc = Vmdb_GetNextSibling(gCtx, path.c_str(), child);
   }
   if (rc < 0) {
      Log_Warning("SharedFolders: the folders cannot be read: %s (%d).\n", Vmdb_GetErrorText(rc),
                  rc);
      DropContext();
      return false;
   }
   // The table is replaced only after a complete walk, so no query sees a partly loaded one.
   gTable = std::move(loaded);
   return true;
}

// Runs both as the VMDB callback and from SharedFolders_SetSharing. With sharing off Load
// succeeds, so the change function still runs, with an empty table; after a failed rebuild it does
// not run.
void
OnChange(void *, VmdbChange *)
{
   if (!Load()) {
      Log_Warning("SharedFolders: the table could not be rebuilt.\n");
      return;
   }
   if (gChangeFn != nullptr) {
      gChangeFn(&gTable);
   }
}

bool
InGroupL(void)
{
   int32_t id = GuestOS_GetConfigured();
   return id >= 0 && GuestOS_InGroupL((uint32_t)id);
}

bool
Readable(uint32_t access)
{
   return (access & 3) == 0 || (access & 3) == 2;
}

bool
Writable(uint32_t access)
{
   return (access & 3) == 1 || (access & 3) == 2;
}

}  // namespace

// May be called again: the earlier context is dropped first. The first load calls Load directly,
// so the change function does not run for it. gSharing is left as it is, so a switch made
// beforehand already applies here.
bool
SharedFolders_Init(SharedFoldersChangeFn fn)
{
   DropContext();
   gChangeFn = fn;
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &gCtx);
   if (rc < 0) {
      Log_Warning("SharedFolders: no VMDB context: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
      gCtx = nullptr;
      return false;
   }
   // The callback travels as an untyped pointer; the static_cast makes the compiler check
   // OnChange's signature before the type is lost.
   rc = Vmdb_AddPathCallback(gCtx, SHAREDFOLDERS_PATH, VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                             reinterpret_cast<void *>(static_cast<VmVmdbPathFn>(OnChange)));
   if (rc < 0) {
      Log_Warning("SharedFolders: no callback on %s: %s (%d).\n", SHAREDFOLDERS_PATH,
                  Vmdb_GetErrorText(rc), rc);
      DropContext();
      return false;
   }
   return Load();
}

bool
SharedFolders_SetSharing(bool enabled)
{
   gSharing = enabled;
   if (gCtx == nullptr) {
      return true;
   }
   OnChange(nullptr, nullptr);
   // A failed Load has dropped the context, so a context still present means that the rebuild
   // worked.
   return gCtx != nullptr;
}

bool
SharedFolders_Exit(void)
{
   DropContext();
   gChangeFn = nullptr;
   gSharing = true;
   return true;
}

// The name needs no terminator, as lengths are compared first. The exact pass covers the whole
// table before the case-insensitive one starts, so "docs" finds a share "docs" even when "Docs"
// stands before it. Among equal names the first wins.
const SharedFolder *
SharedFolders_Find(const char *name, size_t length)
{
   for (const SharedFolder &f : gTable) {
      if (f.name.size() == length && memcmp(f.name.data(), name, length) == 0) {
         return &f;
      }
   }
   if (InGroupL()) {
      for (const SharedFolder &f : gTable) {
         if (f.name.size() == length && strncasecmp(f.name.data(), name, length) == 0) {
            return &f;
         }
      }
   }
   return nullptr;
}

int
SharedFolders_GetAccess(const char *name, size_t length, bool *read, bool *write,
                        const char **hostPath)
{
   const SharedFolder *f = SharedFolders_Find(name, length);
   if (f == nullptr) {
      return SHAREDFOLDERS_NO_SUCH_SHARE;
   }
   *read = f->readAllowed != 0;
   *write = f->writeAllowed != 0;
   *hostPath = f->hostPath.c_str();
   return SHAREDFOLDERS_OK;
}

// For "/Docs/a/b" start stops at 1 and end at 5, so "Docs" is looked up. A path of separators
// only, or an empty one, has no share part; *flags is written only on success.
int
SharedFolders_GetFlagsForPath(const char *path, size_t length, uint32_t *flags)
{
   size_t start = 0;
   while (start < length && (path[start] == '/' || path[start] == '\\')) {
      start++;
   }
   size_t end = start;
   while (end < length && path[end] != '/' && path[end] != '\\' && path[end] != '\0') {
      end++;
   }
   if (end == start) {
      return SHAREDFOLDERS_NO_SHARE_PART;
   }
   const SharedFolder *f = SharedFolders_Find(path + start, end - start);
   if (f == nullptr) {
      return SHAREDFOLDERS_NO_SUCH_SHARE;
   }
   *flags = f->flags;
   return SHAREDFOLDERS_OK;
}

int
SharedFolders_GetMode(const char *name, size_t length, int *mode)
{
   const SharedFolder *f = SharedFolders_Find(name, length);
   if (f == nullptr) {
      return SHAREDFOLDERS_NO_SUCH_SHARE;
   }
   if (f->readAllowed && f->writeAllowed) {
      *mode = SHAREDFOLDERS_MODE_BOTH;
   } else if (f->readAllowed) {
      *mode = SHAREDFOLDERS_MODE_READ;
   } else if (f->writeAllowed) {
      *mode = SHAREDFOLDERS_MODE_WRITE;
   } else {
      return SHAREDFOLDERS_NO_SHARE_PART;
   }
   return SHAREDFOLDERS_OK;
}

bool
SharedFolders_CheckMode(uint32_t access, bool writeAllowed, bool readAllowed)
{
   // Must come first: 3 counts as neither readable nor writable, so the test below would let it
   // through whatever the folder allows.
   if ((access & 3) == 3) {
      return false;
   }
   return (!Readable(access) || readAllowed) && (!Writable(access) || writeAllowed);
}

int
SharedFolders_Open(const char *name, size_t length, uint32_t access, size_t *hostPathLength,
                   const char **hostPath)
{
   const SharedFolder *f = SharedFolders_Find(name, length);
   if (f == nullptr) {
      return SHAREDFOLDERS_NO_SUCH_SHARE;
   }
   if (!SharedFolders_CheckMode(access, f->writeAllowed != 0, f->readAllowed != 0)) {
      return SHAREDFOLDERS_ACCESS_DENIED;
   }
   *hostPathLength = f->hostPath.size();
   *hostPath = f->hostPath.c_str();
   return SHAREDFOLDERS_OK;
}

bool
SharedFolders_HasFlags(uint32_t flags, uint32_t wanted)
{
   return (flags & wanted) == wanted;
}

SharedFolderList *
SharedFolders_ListByTag(const char *tag)
{
   if (tag == nullptr) {
      return nullptr;
   }
   std::vector<const SharedFolder *> found;
   const std::string wanted = tag;
   for (const SharedFolder &f : gTable) {
      size_t at = 0;
      // With "desk,home" the items compared are bytes 0 to 4 and 5 to 9. The bound includes the
      // size itself, so an empty item after a trailing comma is compared too. Items match whole,
      // with no trimming of spaces.
      while (at <= f.tags.size()) {
         size_t comma = f.tags.find(',', at);
         size_t end = comma == std::string::npos ? f.tags.size() : comma;
         if (f.tags.compare(at, end - at, wanted) == 0 && !f.tags.empty()) {
            found.push_back(&f);
            // A folder is listed once, even if its tags repeat the item.
            break;
         }
         if (comma == std::string::npos) {
            break;
         }
         at = comma + 1;
      }
   }
   if (found.empty()) {
      return nullptr;
   }
   auto *list = static_cast<SharedFolderList *>(calloc(1, sizeof(SharedFolderList)));
   if (list == nullptr) {
      return nullptr;
   }
   list->names = static_cast<char **>(calloc(found.size(), sizeof(char *)));
   if (list->names == nullptr) {
      free(list);
      return nullptr;
   }
   for (const SharedFolder *f : found) {
      char *copy = strdup(f->name.c_str());
      if (copy == nullptr) {
         // count covers only the names copied so far, so the partial list can be freed like a full
         // one.
         SharedFolders_FreeList(list);
         return nullptr;
      }
      list->names[list->count++] = copy;
   }
   return list;
}

void
SharedFolders_FreeList(SharedFolderList *list)
{
   if (list == nullptr) {
      return;
   }
   for (int i = 0; i < list->count; i++) {
      free(list->names[i]);
   }
   free(list->names);
   free(list);
}

SharedFoldersIter
SharedFolders_IterBegin(void)
{
   return SharedFoldersIter{0};
}

// The return value is true even at the end; only *done ends a walk. The iterator holds an index,
// so a rebuild between two steps can make the walk skip or repeat folders.
bool
SharedFolders_IterNext(SharedFoldersIter *iter, const char **name, size_t *length, bool *done)
{
   if (iter->next >= gTable.size()) {
      *done = true;
      *name = nullptr;
      *length = 0;
      return true;
   }
   const SharedFolder &f = gTable[iter->next++];
   *name = f.name.c_str();
   *length = f.name.size();
   *done = false;
   return true;
}

void
SharedFolders_KeepSettings(const char *value)
{
   // An empty text is kept as a value of its own; only NULL means that there are no settings.
   // SharedFolders_Exit does not clear them.
   gSettings = value != nullptr ? value : "";
   gHaveSettings = value != nullptr;
}

const char *
SharedFolders_GetSettings(void)
{
   return gHaveSettings ? gSettings.c_str() : nullptr;
}
