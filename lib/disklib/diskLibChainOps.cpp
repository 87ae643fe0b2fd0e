/*
 * diskLibChainOps.cpp --
 *
 *    Chain operations: combine (the space check, then the chain's combine
 *    waited for), reparent, rename (new names by kind, checked before
 *    anything moves, rolled back on failure), unlink (guarded by the
 *    "deletable" key; only regular files are deleted) and the listing of
 *    a disk's extent files; the replacement of a disk by its grown or
 *    migrated copy.
 *
 *    A rename and a replacement move several files one after another: a
 *    journal (diskLibJournal.h) written before the first move lets the
 *    next open finish or undo one that a dead process left half done.
 */
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibDrive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskChain.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibJournal.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLink.h"
#include "disklib/diskPlugin.h"
#include "disklib/usageFile.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint32_t UNLINK_LOCK_WAIT_MS = 2500;

/* A file a descriptor names: a full path as it is, else beside the descriptor. */
std::string
FileBeside(const std::string &name, const std::string &dir)
{
   if (name.compare(0, dir.size() + 1, dir + "\\") == 0) {
      return dir + "/" + name.substr(dir.size() + 1);   /* as the extents report it */
   }
   if (name.empty() || name[0] == '/' || DiskLibIsRemotePath(name.c_str())) {
      return name;
   }
   return dir + "/" + name;
}

/* An open disk of one link (the parents are not followed). */
struct OneLink {
   DiskLibHandle *handle = nullptr;
   DiskChainInfo *info = nullptr;

   DiskLibError Open(const char *path, uint32_t flags, const KeySafeUserRing *keys)
   {
      DiskLibError err = DiskLib_Open(path, flags, keys, &handle);
      if (!DiskLib_IsSuccess(err)) {
         handle = nullptr;
         return err;
      }
      err = DiskChain_Ops.GetInfo(DiskLib_ChainOf(handle), &info);
      if (DiskLib_IsSuccess(err) && info->linkCount != 1) {
         err = DISKLIBERR_FAILED;
      }
      return err;
   }
   DiskLink *Link() { return DiskLib_ChainOf(handle)->head->link; }
   DiskLibError Close()
   {
      DiskLibError err = DISKLIBERR_SUCCESS;
      if (info != nullptr) {
         DiskChain_Ops.FreeInfo(info);
         info = nullptr;
      }
      if (handle != nullptr) {
         err = DiskLib_Close(handle);
         handle = nullptr;
      }
      return err;
   }
   ~OneLink() { Close(); }
};

/* The full path of each extent file of link 0 (zero extents have none). */
std::vector<std::string>
ExtentFiles(const DiskLinkInfo *link)
{
   std::vector<std::string> files;
   std::string dir = DiskLibDirectoryOf(link->descriptorPath);
   for (uint32_t i = 0; i < link->extentCount; i++) {
      const DiskExtentInfo *e = link->extents[i];
      if (e->fileName == nullptr || e->fileName[0] == '\0' ||
          e->extentType == DISKEXTENT_ZERO || DiskLib_IsPhysicalDrivePath(e->fileName)) {
         continue;   /* no file, or a drive: never one of the disk's own files */
      }
      std::string file = FileBeside(e->fileName, dir);
      if (std::find(files.begin(), files.end(), file) == files.end()) {
         files.push_back(file);
      }
   }
   return files;
}

/* Deletes a regular file; a missing one counts as deleted, anything else is refused. */
DiskLibError
DeleteRegularFile(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? DISKLIBERR_SUCCESS : DiskLib_MakeErrorFromSystem((uint32_t)errno);
   }
   if (!S_ISREG(st.st_mode)) {
      Log_Message("DISKLIB-UNLINK: \"%s\" is not a regular file; it is kept\n", path.c_str());
      return DISKLIBERR_SUCCESS;
   }
   if (File_Unlink(path.c_str()) != 0 && errno != ENOENT) {
      DiskLibError err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
      Log_Message("DISKLIB-UNLINK: cannot delete \"%s\": %s\n", path.c_str(),
                  DiskLib_ErrorText(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

/* The file name inside an extent's argument replaced (the rest of the argument kept). */
std::string
ReplaceQuotedName(const char *argument, const std::string &newName)
{
   std::string arg = argument != nullptr ? argument : "";
   size_t first = arg.find('"');
   size_t last = arg.rfind('"');
   if (first == std::string::npos || last == first) {
      return "\"" + newName + "\"";
   }
   return arg.substr(0, first) + "\"" + newName + "\"" + arg.substr(last + 1);
}

/* How a rename moves the files of a disk of a kind. */
enum RenameForm {
   RENAME_REFUSED,          /* custom disks, and kinds whose files this host does not lay out */
   RENAME_EMBEDDED,         /* one file holding its descriptor, which names the file */
   RENAME_NAMED_FILES,      /* the descriptor and the extent files its text names */
   RENAME_HEADERS,          /* numbered files whose headers describe the disk (kind 4) */
   RENAME_DESCRIPTOR_ONLY,  /* the descriptor; its extents (devices, shared files) stay */
};

RenameForm
RenameFormOf(uint32_t kind)
{
   switch (kind) {
   case DISKLIB_KIND_MONOLITHIC_SPARSE:
   case DISKLIB_KIND_STREAM_OPTIMIZED:
      return RENAME_EMBEDDED;
   case DISKLIB_KIND_MONOLITHIC_FLAT:
   case DISKLIB_KIND_SPLIT_SPARSE:
   case DISKLIB_KIND_SPLIT_FLAT:
   case DISKLIB_KIND_PARTITIONED_DEVICE:   /* its table file; the drive stays */
   case 11: case 12: case 16: case 17: case 18:
      return RENAME_NAMED_FILES;
   case DISKLIB_KIND_LEGACY_SPLIT_SPARSE:
      return RENAME_HEADERS;
   case 5: case 6: case DISKLIB_KIND_FULL_DEVICE: case 13: case 14: case 15: case 19:
      return RENAME_DESCRIPTOR_ONLY;
   default:
      return RENAME_REFUSED;
   }
}

/* Where extent file index of a disk of the kind moves for the new descriptor name. */
std::string
MovedName(uint32_t kind, uint32_t index, const std::string &newPath)
{
   switch (kind) {
   case DISKLIB_KIND_LEGACY_SPLIT_SPARSE: {
      char *name = DiskLib_MakeNumberedFileName(newPath.c_str(), index);
      std::string moved = name;
      free(name);
      return moved;
   }
   case DISKLIB_KIND_MONOLITHIC_FLAT: return DiskLibDerivedName(newPath, -1, "flat");
   case DISKLIB_KIND_SPLIT_SPARSE: return DiskLibDerivedName(newPath, (int32_t)index, "s");
   case DISKLIB_KIND_SPLIT_FLAT: return DiskLibDerivedName(newPath, (int32_t)index, "f");
   case DISKLIB_KIND_PARTITIONED_DEVICE: return DiskLibDerivedName(newPath, -1, "pt");
   case 11: case 12: case 16: case 17: case 18: {
      char *name = DiskLib_MakeExtentFileName(kind, newPath.c_str(), index);
      std::string moved = name;
      free(name);
      return moved;
   }
   default: return newPath;
   }
}

/* A file and the name the descriptor gives it instead. */
using NewName = std::pair<std::string, std::string>;

/*
 * Sets the name of every extent of link 0 whose file (resolved beside the
 * descriptor) is one of names' files to its new name, and the tracking
 * and usage files' (NULL: kept); writes the descriptor. Extents of other
 * files (a drive) keep their names.
 */
DiskLibError
WriteNames(DiskLink *link, const std::vector<NewName> &names, const char *trackingFile,
           const char *usageFile)
{
   DiskDescriptor *desc = link->descriptor;
   std::string dir = DiskLibDirectoryOf(desc->path);
   for (uint32_t i = 0; i < desc->extentCount; i++) {
      if (desc->extents[i].kind == DISKDESC_EXTENT_ZERO || desc->extents[i].fileName == nullptr) {
         continue;
      }
      std::string old = desc->extents[i].fileName;
      size_t first = old.find('"');
      size_t last = old.rfind('"');
      std::string file = first != std::string::npos && last != first
                            ? FileBeside(old.substr(first + 1, last - first - 1), dir)
                            : std::string();
      auto to = std::find_if(names.begin(), names.end(),
                             [&](const NewName &n) { return n.first == file; });
      if (to == names.end()) {
         continue;
      }
      std::string arg = ReplaceQuotedName(desc->extents[i].fileName, to->second);
      free(desc->extents[i].fileName);
      desc->extents[i].fileName = MEM_STRDUP_OR_DIE(arg.c_str());
      desc->extents[i].publicLength = arg.size();
   }
   if (trackingFile != nullptr) {
      free(desc->changeTrackFile);
      desc->changeTrackFile = MEM_STRDUP_OR_DIE(trackingFile);
   }
   if (usageFile != nullptr) {
      free(desc->extraFile);
      desc->extraFile = MEM_STRDUP_OR_DIE(usageFile);
   }
   desc->dirty = true;
   return DiskDescriptor_Write(desc);
}

/* Moves the pairs in order; on failure moves back those already moved. */
DiskLibError
MoveFiles(const std::vector<std::pair<std::string, std::string>> &moves)
{
   for (size_t i = 0; i < moves.size(); i++) {
      if (i > 0) {
         DiskLibStep("rename-moved");
      }
      if (rename(moves[i].first.c_str(), moves[i].second.c_str()) != 0) {
         DiskLibError err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
         Log_Message("DISKLIB-RENAME: moving \"%s\" to \"%s\" failed: %s\n",
                     moves[i].first.c_str(), moves[i].second.c_str(), DiskLib_ErrorText(err));
         while (i-- > 0) {
            if (rename(moves[i].second.c_str(), moves[i].first.c_str()) != 0) {
               Log_Message("DISKLIB-RENAME: moving \"%s\" back failed: %s\n",
                           moves[i].second.c_str(), strerror(errno));
            }
         }
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Moves back, last first, every file of moves that is at its new name and not at its old one. */
void
MoveBack(const std::vector<std::pair<std::string, std::string>> &moves)
{
   for (size_t i = moves.size(); i-- > 0;) {
      const std::string &from = moves[i].first;
      const std::string &to = moves[i].second;
      if (!File_PathExists(from.c_str()) && File_PathExists(to.c_str()) &&
          rename(to.c_str(), from.c_str()) != 0) {
         Log_Message("DISKLIB-RENAME: moving \"%s\" back failed: %s\n", to.c_str(),
                     strerror(errno));
      }
   }
}

/* What a rename moves and writes, as its journal keeps it. */
struct RenamePlan {
   std::vector<std::pair<std::string, std::string>> moves;
   std::vector<NewName> oldNames;   /* the names the old descriptor gives its files */
   std::string oldTracking;         /* the tracking file's name in the old descriptor */
   std::string oldUsage;            /* the usage file's name in the old descriptor */
   bool restoreText = false;        /* the descriptor text was (or will be) rewritten */
};

std::string
RenameJournalText(const RenamePlan &plan)
{
   std::string t = "rename\n";
   t += std::string("restore\t") + (plan.restoreText ? "1" : "0") + "\n";
   t += "tracking\t" + plan.oldTracking + "\n";
   t += "usage\t" + plan.oldUsage + "\n";
   for (const auto &m : plan.moves) {
      t += "move\t" + m.first + "\t" + m.second + "\n";
   }
   for (const NewName &n : plan.oldNames) {
      t += "name\t" + n.first + "\t" + n.second + "\n";
   }
   return t + "end\n";
}

/* A journal's plan; false for one cut off while it was written (nothing moved then). */
bool
ParseRenameJournal(const std::string &text, RenamePlan *plan)
{
   std::string operation;
   std::vector<std::vector<std::string>> lines = DiskLibJournal_Lines(text, &operation);
   if (operation != "rename" || lines.empty() || lines.back() != std::vector<std::string>{"end"}) {
      return false;
   }
   for (const auto &f : lines) {
      if (f[0] == "restore" && f.size() == 2) {
         plan->restoreText = f[1] == "1";
      } else if (f[0] == "tracking" && f.size() == 2) {
         plan->oldTracking = f[1];
      } else if (f[0] == "usage" && f.size() == 2) {
         plan->oldUsage = f[1];
      } else if (f[0] == "move" && f.size() == 3) {
         plan->moves.push_back({f[1], f[2]});
      } else if (f[0] == "name" && f.size() == 3) {
         plan->oldNames.push_back({f[1], f[2]});
      }
   }
   return true;
}

/* Puts the files of a rename back at their old names and the old descriptor text back. */
DiskLibError
UndoRename(const char *oldPath, const KeySafeUserRing *keys, const RenamePlan &plan)
{
   MoveBack(plan.moves);
   if (!plan.restoreText) {
      return DISKLIBERR_SUCCESS;
   }
   OneLink again;
   DiskLibError err = again.Open(oldPath, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_LENIENT, keys);
   if (DiskLib_IsSuccess(err)) {
      err = WriteNames(again.Link(), plan.oldNames,
                       plan.oldTracking.empty() ? nullptr : plan.oldTracking.c_str(),
                       plan.oldUsage.empty() ? nullptr : plan.oldUsage.c_str());
   }
   DiskLibError closeErr = again.Close();
   err = DiskLib_IsSuccess(err) ? closeErr : err;
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-RENAME: the descriptor of \"%s\" was not restored: %s\n", oldPath,
                  DiskLib_ErrorText(err));
   }
   return err;
}

/*
 * Finishes the rename of the disk at path that a dead process left: when
 * every file reached its new name the rename stands, else every file
 * goes back and so does the old descriptor text.
 */
DiskLibError
RecoverRename(const std::string &path, const KeySafeUserRing *keys)
{
   DiskLibJournal journal;
   std::string text;
   if (!DiskLibJournalClaim(DiskLibJournal_RenamePath(path), &text, &journal)) {
      return DISKLIBERR_SUCCESS;
   }
   RenamePlan plan;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (ParseRenameJournal(text, &plan)) {
      bool done = std::all_of(plan.moves.begin(), plan.moves.end(), [](const auto &m) {
         return !File_PathExists(m.first.c_str()) && File_PathExists(m.second.c_str());
      });
      Log_Message("DISKLIB-RENAME: the rename of \"%s\" was cut off; it is %s\n", path.c_str(),
                  done ? "complete" : "undone");
      if (!done) {
         err = UndoRename(path.c_str(), keys, plan);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLibJournal_End(&journal);
   } else {
      close(journal.fd);   /* left for the next attempt */
   }
   return err;
}

struct StoredResult {
   DiskLibError result = DISKLIBERR_PENDING;
   bool done = false;
};

void
StoreResult(void *data, DiskLibError result)
{
   StoredResult *s = static_cast<StoredResult *>(data);
   s->result = result;
   s->done = true;
}

}  // namespace

uint64_t
DiskLibSmallestGrain(uint32_t last, uint32_t first, const DiskChainInfo *info)
{
   uint64_t smallest = 0;
   for (uint32_t i = first; i <= last && i < info->linkCount; i++) {
      const DiskLinkInfo *l = info->links[i];
      for (uint32_t e = 0; e < l->extentCount; e++) {
         uint64_t g = l->extents[e]->grainSize;
         if (g != 0 && (smallest == 0 || g < smallest)) {
            smallest = g;
         }
      }
   }
   return smallest;
}

namespace {

uint64_t
MarginSectors(void)
{
   return (uint64_t)std::max<int64_t>(0, DiskLib_Options()->createSpaceSafetyMargin);
}

uint64_t
CountBits(const std::vector<uint8_t> &map)
{
   uint64_t n = 0;
   for (uint8_t b : map) {
      n += (uint64_t)__builtin_popcount(b);
   }
   return n;
}

/*
 * The grains of size grain that links first .. first + count - 1 hold
 * (one bit each) and the metadata sectors the chain reports with them.
 */
DiskLibError
AllocationMap(DiskChain *chain, uint32_t first, uint32_t count, uint64_t grain,
              std::vector<uint8_t> *map, uint64_t *metadata)
{
   uint64_t grains = (chain->capacity + grain - 1) / grain;
   map->assign((size_t)((grains + 7) / 8), 0);
   uint64_t m = 0;
   DiskLibError err = DiskChain_Ops.GetAllocationMap(chain, first, count, grain, map->data(), &m);
   if (metadata != nullptr) {
      *metadata = m;
   }
   return err;
}

}  // namespace

DiskLibError
DiskLibSpaceForCombine(DiskLibHandle *handle, uint32_t first, uint32_t count, bool towardsChild,
                       uint64_t *bytes)
{
   if (!DiskLib_IsOpenHandle(handle) || bytes == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskLib_ChainOf(handle);
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (towardsChild && DiskLibKind_IsClusterFs(info->links[0]->kind)) {
      Log_Message("DISKLIB-COMBINE: these disks are not combined into the child\n");
      DiskChain_Ops.FreeInfo(info);
      return DISKLIBERR_FAILED;
   }
   if (count == 0) {
      count = first < info->linkCount ? info->linkCount - first : 0;
   }
   if (count == 0 || first >= info->linkCount || count > info->linkCount - first) {
      Log_Message("DISKLIB-COMBINE: %u links from %u of a chain of %u\n", count, first,
                  info->linkCount);
      DiskChain_Ops.FreeInfo(info);
      return DISKLIBERR_FAILED;
   }
   uint32_t last = first + count - 1;
   uint32_t receiving = towardsChild ? first : last;
   const DiskLinkInfo *target = info->links[receiving];
   uint64_t needed = 0;
   if (DiskLibKind_IsSparse(target->kind) && !DiskLibKind_IsClusterFs(target->kind)) {
      if (!towardsChild || DiskLibKind_IsSparse(info->links[last]->kind)) {
         /* The grains the merged links hold that the receiving link lacks. */
         uint64_t grain = DiskLibSmallestGrain(last, first, info);
         uint32_t mergedFirst = towardsChild ? first + 1 : first;
         std::vector<uint8_t> merged, held;
         if (grain != 0) {
            err = AllocationMap(chain, mergedFirst, count - 1, grain, &merged, nullptr);
            if (DiskLib_IsSuccess(err)) {
               err = AllocationMap(chain, receiving, 1, grain, &held, nullptr);
            }
         }
         if (grain != 0 && DiskLib_IsSuccess(err)) {
            uint64_t grains = 0;
            for (size_t i = 0; i < merged.size(); i++) {
               grains += (uint64_t)__builtin_popcount(merged[i] & (uint8_t)~held[i]);
            }
            needed = (grains * grain + MarginSectors()) * SECTOR;
         } else {
            /* No map: at most what the merged links hold. */
            err = DISKLIBERR_SUCCESS;
            for (uint32_t i = first; i <= last; i++) {
               needed += i != receiving ? info->links[i]->totalBytes : 0;
            }
            needed += MarginSectors() * SECTOR;
         }
      } else {
         uint64_t from = info->links[last]->totalBytes;
         needed = from > target->totalBytes ? from - target->totalBytes : 0;
      }
   }
   DiskChain_Ops.FreeInfo(info);
   *bytes = needed;
   return DISKLIBERR_SUCCESS;
}

namespace {

/* What a synchronous combine, defragment or shrink waits for. */
struct Bracket {
   DiskLibHandle *handle;
   bool restoreTwo;             /* modes 0 and 2, else 0 only */
   StoredResult *stored;
};

/* Puts the extents back to normal before the result is stored. */
void
BracketDone(void *data, DiskLibError result)
{
   Bracket *b = static_cast<Bracket *>(data);
   DiskLibError modeErr = DiskLib_Ioctl(b->handle, 0);
   if (b->restoreTwo) {
      DiskLib_Ioctl(b->handle, 2);
   }
   if (DiskLib_IsSuccess(result) && !DiskLib_IsSuccess(modeErr)) {
      result = modeErr;
   }
   StoreResult(b->stored, result);
}

/* Waits for a stored result that an answer of 3 promised. */
DiskLibError
WaitStored(DiskLibHandle *handle, DiskLibError answer, const StoredResult &stored)
{
   if (DiskLib_ErrorKind(answer) != DISKLIBERR_PENDING && !DiskLib_IsSuccess(answer)) {
      return answer;
   }
   DiskLibError syncErr = DiskLib_Sync(handle);
   return stored.done ? stored.result : syncErr;
}

/*
 * The tracker hand-over of a combine: the receiving link's tracker, which
 * takes a copy of the disk's tracker when the combine succeeds, before
 * the next completion (the bracket's or the caller's) hears the result.
 */
struct TrackerNode {
   ChangeTracker *receiving;
   ChangeTracker *disk;
   DiskLibDoneFunc next;
   void *nextData;
};

void
TrackerNodeDone(void *data, DiskLibError result)
{
   TrackerNode *n = static_cast<TrackerNode *>(data);
   uint32_t code = ChangeTracker_Replace(n->receiving, n->disk, DiskLib_IsSuccess(result));
   if (code != CTK_OK) {
      Log_Message("DISKLIB-COMBINE: the receiving link's tracking file was not replaced: %s\n",
                  ChangeTracker_ErrorText(code));
      if (DiskLib_IsSuccess(result)) {
         result = DiskLib_MakeErrorFromTracker(code);
      }
   }
   DiskLibDoneFunc next = n->next;
   void *nextData = n->nextData;
   delete n;
   next(nextData, result);
}

/*
 * Readies the receiving link's tracker: *node (or NULL when there is
 * nothing to hand over) wraps done/doneData. Kind 60 for a tracker failure.
 */
DiskLibError
SetUpTrackerHandover(DiskLibHandle *handle, uint32_t receiving, DiskLibDoneFunc done,
                     void *doneData, TrackerNode **node)
{
   *node = nullptr;
   ChangeTracker *disk = DiskLib_TrackerOf(handle);
   if (disk == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskChain *chain = DiskLib_ChainOf(handle);
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   const DiskLinkInfo *link = info->links[receiving];
   std::string path = link->descriptorPath != nullptr ? link->descriptorPath : "";
   bool named = link->changeTrackingFile != nullptr && link->changeTrackingFile[0] != '\0';
   const DiskLibKindInfo *kind = DiskLib_KindInfo(link->kind);
   bool create = kind != nullptr && kind->tracking;
   DiskChain_Ops.FreeInfo(info);
   ChangeTracker *tracker = nullptr;
   uint32_t code = ChangeTracker_ForNewDisk(disk, path.c_str(), create, named, &tracker);
   if (code != CTK_OK) {
      Log_Message("DISKLIB-COMBINE: \"%s\": no tracker for the receiving link: %s\n",
                  path.c_str(), ChangeTracker_ErrorText(code));
      return DiskLib_MakeErrorFromTracker(code);
   }
   if (tracker != nullptr) {
      if (!named) {
         err = DiskChain_Ops.SetChangeTrackingFile(chain, receiving, ChangeTracker_Path(tracker));
      }
      if (!DiskLib_IsSuccess(err)) {
         ChangeTracker_Delete(tracker);
         return err;
      }
      *node = new TrackerNode{tracker, disk, done, doneData};
   } else if (named) {
      err = DiskChain_Ops.SetChangeTrackingFile(chain, receiving, nullptr);
   }
   return err;
}

}  // namespace

DiskLibError
DiskLibCombineInt(DiskLibHandle *handle, uint32_t first, uint32_t count,
                  DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc completion,
                  void *completionData, DiskLibCombineStepFn auxiliary, void *auxiliaryValue,
                  bool towardsChild)
{
   bool async = auxiliary != nullptr && completion != nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t needed = 0;
   if (!DiskLib_IsOpenHandle(handle) || count < 2) {
      Log_Message("DISKLIB-COMBINE: a combine needs an open disk and two links or more\n");
      err = DISKLIBERR_FAILED;
   }
   if (DiskLib_IsSuccess(err)) {
      err = DiskLibSpaceForCombine(handle, first, count, towardsChild, &needed);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-COMBINE: no space estimate: %s\n", DiskLib_ErrorText(err));
      }
   }
   DiskChain *chain = DiskLib_IsSuccess(err) ? DiskLib_ChainOf(handle) : nullptr;
   if (DiskLib_IsSuccess(err)) {
      DiskChainNode *node = DiskChain_NodeAt(chain, towardsChild ? first : first + count - 1);
      std::string dir = DiskLibDirectoryOf(node->link->descriptor->path);
      uint64_t free = File_GetFreeSpace(dir.c_str());
      if (free == UINT64_MAX) {
         Log_Message("DISKLIB-COMBINE: the free space of \"%s\" is unknown\n", dir.c_str());
         err = DISKLIBERR_FAILED;
      } else {
         Log_Message("DISKLIB-COMBINE: into the %s, %u links from %u: %" PRIu64 " MB needed, %"
                     PRIu64 " MB free\n", towardsChild ? "child" : "parent", count, first,
                     needed >> 20, free >> 20);
         if (free < needed) {
            err = DiskLib_MakeError(DISKLIBERR_NO_SPACE, (uint32_t)((needed + 0xFFFF) >> 16));
         }
      }
   }
   StoredResult stored;
   Bracket bracket = {handle, true, &stored};
   if (DiskLib_IsSuccess(err) && !async) {
      err = DiskLib_Ioctl(handle, 1);
      if (DiskLib_IsSuccess(err)) {
         DiskLib_Ioctl(handle, 3);
      }
   }
   DiskLibDoneFunc done = async ? completion : BracketDone;
   void *doneData = async ? completionData : &bracket;
   TrackerNode *trackerNode = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = SetUpTrackerHandover(handle, towardsChild ? first : first + count - 1, done,
                                 doneData, &trackerNode);
      if (trackerNode != nullptr) {
         done = TrackerNodeDone;
         doneData = trackerNode;
      }
      if (!async && !DiskLib_IsSuccess(err)) {
         DiskLib_Ioctl(handle, 0);
         DiskLib_Ioctl(handle, 2);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      uint32_t options = towardsChild ? (uint32_t)DISKCHAIN_COMBINE_INTO_FIRST : 0u;
      err = DiskChain_Combine(chain, first, count, progress, progressData, done, doneData,
                              async ? auxiliary : nullptr, async ? auxiliaryValue : nullptr,
                              options);
      if (!DiskLib_IsSuccess(err) && DiskLib_ErrorKind(err) != DISKLIBERR_PENDING) {
         if (trackerNode != nullptr) {
            /* The combine did not start: its completion never comes. */
            ChangeTracker_Replace(trackerNode->receiving, trackerNode->disk, false);
            delete trackerNode;
         }
         if (!async) {
            DiskLib_Ioctl(handle, 0);
            DiskLib_Ioctl(handle, 2);
         }
      }
   }
   if (!async && (DiskLib_IsSuccess(err) || DiskLib_ErrorKind(err) == DISKLIBERR_PENDING)) {
      err = WaitStored(handle, err, stored);
   }
   if (!DiskLib_IsSuccess(err) && DiskLib_ErrorKind(err) != DISKLIBERR_PENDING) {
      Log_Message("DISKLIB-COMBINE: failed: %s\n", DiskLib_ErrorText(err));
      if (async) {
         completion(completionData, err);
         return DISKLIBERR_PENDING;
      }
   }
   return async ? DISKLIBERR_PENDING : err;
}

DiskLibError
DiskLib_CombineEx(DiskLibHandle *handle, uint32_t first, uint32_t count,
                  DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc completion,
                  void *completionData, DiskLibCombineStepFn auxiliary, void *auxiliaryValue)
{
   return DiskLibCombineInt(handle, first, count, progress, progressData, completion,
                            completionData, auxiliary, auxiliaryValue, false);
}

DiskLibError
DiskLib_Combine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                DiskLibProgressFunc progress, void *progressData)
{
   return DiskLibCombineInt(handle, first, count, progress, progressData, nullptr, nullptr,
                            nullptr, nullptr, false);
}

DiskLibError
DiskLib_GetSpaceForClone(DiskLibHandle *handle, const DiskLibCreateParams *params,
                         uint64_t *bytes)
{
   if (!DiskLib_IsOpenHandle(handle) || bytes == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskLib_ChainOf(handle);
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   uint32_t baseKind = info->links[info->linkCount - 1]->kind;
   uint32_t targetKind = params != nullptr ? params->kind : baseKind;
   *bytes = chain->capacity * SECTOR;
   if (DiskLibKind_IsSparse(baseKind) && DiskLibKind_IsSparse(targetKind) &&
       !DiskLibKind_IsClusterFs(targetKind)) {
      uint64_t grain = DiskLibSmallestGrain(info->linkCount - 1, 0, info);
      std::vector<uint8_t> map;
      uint64_t metadata = 0;
      if (grain != 0) {
         err = AllocationMap(chain, 0, info->linkCount, grain, &map, &metadata);
         if (DiskLib_IsSuccess(err)) {
            *bytes = (CountBits(map) * grain + MarginSectors() + metadata) * SECTOR;
         }
      }
   }
   DiskChain_Ops.FreeInfo(info);
   return err;
}

DiskLibError
DiskLib_Defragment(DiskLibHandle *handle, DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = DiskLib_Ioctl(handle, 1);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   Log_Message("DISKLIB: defragmenting \"%s\"\n",
               DiskLib_ChainOf(handle)->head->link->descriptor->path);
   StoredResult stored;
   Bracket bracket = {handle, false, &stored};
   err = DiskChain_Ops.Defragment(DiskLib_ChainOf(handle), progress, progressData, BracketDone,
                                  &bracket);
   if (DiskLib_ErrorKind(err) == DISKLIBERR_PENDING) {
      return WaitStored(handle, err, stored);
   }
   DiskLib_Ioctl(handle, 0);
   return err;
}

DiskLibError
DiskLib_Shrink(DiskLibHandle *handle, DiskLibProgressFunc progress, void *progressData,
               DiskLibDoneFunc completion, void *completionData, uint32_t option)
{
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = DiskLib_Ioctl(handle, 1);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   bool async = completion != nullptr;
   Log_Message("DISKLIB: shrinking \"%s\"%s\n",
               DiskLib_ChainOf(handle)->head->link->descriptor->path,
               async ? " asynchronously" : "");
   DiskLib_Ioctl(handle, 3);
   /* The result reaches the caller's function (or this call) after modes 0 and 2. */
   struct AsyncBracket {
      DiskLibHandle *handle;
      DiskLibDoneFunc fn;
      void *data;
   };
   StoredResult stored;
   Bracket bracket = {handle, true, &stored};
   AsyncBracket *outer = nullptr;
   DiskLibDoneFunc fn = BracketDone;
   void *fnData = &bracket;
   if (async) {
      outer = new AsyncBracket{handle, completion, completionData};
      fn = [](void *data, DiskLibError result) {
         AsyncBracket *a = static_cast<AsyncBracket *>(data);
         DiskLibError modeErr = DiskLib_Ioctl(a->handle, 0);
         DiskLib_Ioctl(a->handle, 2);
         if (DiskLib_IsSuccess(result) && !DiskLib_IsSuccess(modeErr)) {
            result = modeErr;
         }
         DiskLibDoneFunc callerFn = a->fn;
         void *callerData = a->data;
         delete a;
         callerFn(callerData, result);
      };
      fnData = outer;
   }
   err = DiskChain_Ops.Shrink(DiskLib_ChainOf(handle), progress, progressData, fn, fnData,
                              option);
   if (DiskLib_ErrorKind(err) != DISKLIBERR_PENDING) {
      /* The function was not called: nothing restored the modes yet. */
      delete outer;
      DiskLib_Ioctl(handle, 0);
      DiskLib_Ioctl(handle, 2);
      return err;
   }
   return async ? err : WaitStored(handle, err, stored);
}

DiskLibError
DiskLib_Reparent(const char *childPath, const char *newParentPath, const KeySafeUserRing *keys)
{
   if (childPath == nullptr || newParentPath == nullptr) {
      return DISKLIBERR_FAILED;
   }
   std::string hint;
   if (DiskLibIsRemotePath(newParentPath) || DiskLibDirectoryOf(newParentPath) != DiskLibDirectoryOf(childPath)) {
      char *full = DiskLibIsRemotePath(newParentPath) ? nullptr : realpath(newParentPath, nullptr);
      hint = full != nullptr ? full : newParentPath;
      free(full);
   } else {
      hint = DiskLibBaseNameOf(newParentPath);
   }
   OneLink disk;
   DiskLibError err = disk.Open(childPath, DISKLIB_FLAG_INFO_ONLY, keys);
   if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *top = disk.info->links[0];
      free(top->parentHint);
      top->parentHint = MEM_STRDUP_OR_DIE(hint.c_str());
      err = DiskChain_Ops.SetInfo(DiskLib_ChainOf(disk.handle), disk.info);
   }
   DiskLibError closeErr = disk.Close();
   if (DiskLib_IsSuccess(err)) {
      err = closeErr;
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-REPARENT: \"%s\": %s\n", childPath, DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
DiskLib_Rename(const char *oldPath, const char *newPath, const KeySafeUserRing *keys)
{
   if (oldPath == nullptr || newPath == nullptr) {
      return DISKLIBERR_FAILED;
   }
   if (File_PathExists(newPath)) {
      Log_Message("DISKLIB-RENAME: \"%s\" exists\n", newPath);
      return DISKLIBERR_EXISTS;
   }
   OneLink disk;
   DiskLibError err = disk.Open(oldPath, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_LOCK, keys);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-RENAME: \"%s\": %s\n", oldPath, DiskLib_ErrorText(err));
      return err;
   }
   const DiskLinkInfo *top = disk.info->links[0];
   uint32_t kind = top->kind;
   std::vector<std::pair<std::string, std::string>> moves;
   std::vector<NewName> oldNames, newNames;
   RenameForm form = RenameFormOf(kind);
   if (form == RENAME_REFUSED) {
      Log_Message("DISKLIB-RENAME: disks of kind %u are not renamed here\n", kind);
      return DISKLIBERR_FAILED;
   }
   bool embedded = form == RENAME_EMBEDDED || form == RENAME_HEADERS;
   std::string dir = DiskLibDirectoryOf(oldPath);
   std::vector<std::string> extentFiles =
      form == RENAME_DESCRIPTOR_ONLY ? std::vector<std::string>() : ExtentFiles(top);
   for (uint32_t i = 0; i < extentFiles.size(); i++) {
      const std::string &file = extentFiles[i];
      std::string to = MovedName(kind, i, newPath);
      moves.push_back({file, to});
      oldNames.push_back({to, DiskLibBaseNameOf(file)});
      newNames.push_back({file, DiskLibDirectoryOf(to) == DiskLibDirectoryOf(newPath)
                                   ? DiskLibBaseNameOf(to)
                                   : to});
   }
   if (!embedded) {
      moves.push_back({oldPath, newPath});
   }
   std::string oldTracking, newTracking;
   if (top->changeTrackingFile != nullptr && top->changeTrackingFile[0] != '\0') {
      oldTracking = FileBeside(top->changeTrackingFile, dir);
      char *t = ChangeTracker_FileName(newPath);
      newTracking = t;
      free(t);
      if (File_PathExists(oldTracking.c_str())) {
         moves.push_back({oldTracking, newTracking});
      }
   }
   /* The usage file follows the descriptor under the name a new disk there would give it. */
   std::string newUsage;
   if (top->usageFileName != nullptr && top->usageFileName[0] != '\0') {
      std::string oldUsage = FileBeside(top->usageFileName, dir);
      if (File_PathExists(oldUsage.c_str())) {
         newUsage = UsageFile_NameFor(newPath);
         moves.push_back({oldUsage, newUsage});
      }
   }
   for (const auto &m : moves) {
      if (File_PathExists(m.second.c_str())) {
         Log_Message("DISKLIB-RENAME: \"%s\" exists\n", m.second.c_str());
         return DISKLIBERR_EXISTS;
      }
   }
   DiskLink *link = disk.Link();
   /* Disks without a text of file names keep their descriptor as it is. */
   bool rewrite = form == RENAME_EMBEDDED || form == RENAME_NAMED_FILES;
   RenamePlan plan;
   plan.moves = moves;
   plan.oldNames = rewrite ? oldNames : std::vector<NewName>();
   plan.oldTracking = top->changeTrackingFile != nullptr ? top->changeTrackingFile : "";
   plan.oldUsage = !newUsage.empty() ? top->usageFileName : "";
   plan.restoreText = rewrite || !newTracking.empty() || !newUsage.empty();
   bool writable = DiskLibJournal_Writable(plan.oldTracking);
   for (const auto &m : moves) {
      writable = writable && DiskLibJournal_Writable(m.first) && DiskLibJournal_Writable(m.second);
   }
   if (!writable) {
      Log_Message("DISKLIB-RENAME: \"%s\": a file name holds a tab or a line end\n", oldPath);
      return DISKLIBERR_FAILED;
   }
   /* From here a dead process's rename is finished or undone by the next open. */
   DiskLibJournal journal;
   err = DiskLibJournal_Begin(DiskLibJournal_RenamePath(oldPath), RenameJournalText(plan),
                              &journal);
   if (DiskLib_IsSuccess(err) && plan.restoreText) {
      err = WriteNames(link, rewrite ? newNames : std::vector<NewName>(),
                       newTracking.empty() ? nullptr : DiskLibBaseNameOf(newTracking).c_str(),
                       newUsage.empty() ? nullptr : DiskLibBaseNameOf(newUsage).c_str());
   }
   DiskLibError closeErr = disk.Close();
   if (DiskLib_IsSuccess(err)) {
      err = closeErr;
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLibStep("rename-rewritten");
      err = MoveFiles(moves);
   }
   if (!DiskLib_IsSuccess(err) && journal.fd >= 0) {
      /* The files are back at their old names: so is the descriptor text. */
      UndoRename(oldPath, keys, plan);
      Log_Message("DISKLIB-RENAME: \"%s\": %s\n", oldPath, DiskLib_ErrorText(err));
   }
   DiskLibJournal_End(&journal);
   return err;
}

DiskLibError
DiskLib_Unlink(const char *path, const KeySafeUserRing *keys)
{
   if (path == nullptr) {
      return DISKLIBERR_FAILED;
   }
   OneLink disk;
   DiskLibError err = disk.Open(path, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_LENIENT, keys);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-UNLINK: \"%s\": %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   char *deletable = nullptr;
   err = DiskChain_Ops.GetMetadata(DiskLib_ChainOf(disk.handle), DISKLIB_DELETABLE_KEY,
                                   &deletable, false);
   if (DiskLib_IsSuccess(err) && deletable != nullptr) {
      if (strcmp(deletable, "false") == 0) {
         err = DISKLIBERR_NOT_DELETABLE;
      } else if (strcmp(deletable, "true") != 0) {
         err = DISKLIBERR_INVALID_VALUE;
      }
   }
   free(deletable);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-UNLINK: \"%s\" is not deleted: %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   const DiskLinkInfo *top = disk.info->links[0];
   std::vector<std::string> files;
   const DiskLibKindInfo *kind = DiskLib_KindInfo(top->kind);
   /*
    * A disk of a drive's partitions owns its partition-table file (its
    * extents other than the drive), though the kind owns no extent files.
    */
   if (kind != nullptr && (kind->ownsFiles || top->kind == DISKLIB_KIND_PARTITIONED_DEVICE)) {
      files = ExtentFiles(top);
   }
   std::string dir = DiskLibDirectoryOf(path);
   if (top->changeTrackingFile != nullptr && top->changeTrackingFile[0] != '\0') {
      files.push_back(FileBeside(top->changeTrackingFile, dir));
   }
   if (top->usageFileName != nullptr && top->usageFileName[0] != '\0') {
      files.push_back(FileBeside(top->usageFileName, dir));
   }
   disk.Close();
   /* The descriptor's lock keeps other processes from opening the disk meanwhile. */
   void *lock = nullptr;
   DiskPluginBinding *plugin = DiskLibIsRemotePath(path) ? nullptr : DiskPlugin_Lookup(path);
   if (plugin != nullptr) {
      DiskPlugin_Release(plugin);
   } else if (!DiskLibIsRemotePath(path)) {
      int lockErr = 0;
      lock = FileLock_Lock(path, false, UNLINK_LOCK_WAIT_MS, &lockErr);
      if (lock == nullptr && lockErr != ENOSPC) {
         Log_Message("DISKLIB-UNLINK: \"%s\" cannot be locked (%d)\n", path, lockErr);
         return DiskLib_MakeErrorFromFileIO(FILEIO_LOCK_FAILED);
      }
   }
   for (const std::string &f : files) {
      err = DeleteRegularFile(f);
      if (!DiskLib_IsSuccess(err)) {
         break;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = DeleteRegularFile(path);
   }
   if (lock != nullptr) {
      FileLock_Unlock(path, lock);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-UNLINK: \"%s\": %s\n", path, DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
DiskLib_EnumerateChainFiles(const char *path, const KeySafeUserRing *keys, DiskLibFileFn fn,
                            void *data)
{
   if (path == nullptr || fn == nullptr) {
      return DISKLIBERR_FAILED;
   }
   OneLink disk;
   DiskLibError err = disk.Open(path, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY, keys);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: cannot list the files of \"%s\": %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   std::vector<std::string> files = ExtentFiles(disk.info->links[0]);
   disk.Close();
   for (size_t i = 0; i < files.size(); i++) {
      fn(data, files[i].c_str(), (uint32_t)files.size(), (uint32_t)i);
   }
   return DISKLIBERR_SUCCESS;
}

namespace {

/* A one-file disk whose descriptor lives in its file (kinds 2 and 22). */
bool
IsOneFileKind(uint32_t kind)
{
   return kind == DISKLIB_KIND_MONOLITHIC_SPARSE || kind == DISKLIB_KIND_STREAM_OPTIMIZED;
}

/* Deletes a file that may be missing; false (logged) for any other failure. */
bool
DeleteIfThere(const std::string &path)
{
   if (File_Unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log_Message("DISKLIB-REPLACE: cannot delete \"%s\": %s\n", path.c_str(), strerror(errno));
      return false;
   }
   return true;
}

/* Deletes the old disk a replacement moved aside (force: whatever its "deletable" key says). */
void
DeleteAside(const char *asidePath, const KeySafeUserRing *keys, bool force)
{
   DiskLibError removeErr = DISKLIBERR_SUCCESS;
   if (force) {
      OneLink aside;
      removeErr = aside.Open(asidePath, DISKLIB_FLAG_LENIENT, keys);
      if (DiskLib_IsSuccess(removeErr)) {
         removeErr = DiskChain_Ops.SetMetadata(DiskLib_ChainOf(aside.handle),
                                               DISKLIB_DELETABLE_KEY, "true", false);
      }
   }
   if (DiskLib_IsSuccess(removeErr)) {
      removeErr = DiskLib_Unlink(asidePath, keys);
   }
   if (!DiskLib_IsSuccess(removeErr)) {
      Log_Message("DISKLIB-REPLACE: the old disk \"%s\" was not deleted: %s\n", asidePath,
                  DiskLib_ErrorText(removeErr));
   }
}

/*
 * Finishes the replacement of the disk at path that a dead process left
 * (the renames it was in first): with the new disk at path the old one
 * aside is deleted; with none at path the old one goes back.
 */
DiskLibError
RecoverReplace(const char *path, const KeySafeUserRing *keys)
{
   DiskLibJournal journal;
   std::string text;
   if (!DiskLibJournalClaim(DiskLibJournal_ReplacePath(path), &text, &journal)) {
      return DISKLIBERR_SUCCESS;
   }
   std::string operation, newPath, aside;
   bool force = false;
   std::vector<std::vector<std::string>> lines = DiskLibJournal_Lines(text, &operation);
   bool whole = operation == "replace" && !lines.empty() &&
                lines.back() == std::vector<std::string>{"end"};
   for (const auto &f : lines) {
      if (f.size() == 2 && f[0] == "new") {
         newPath = f[1];
      } else if (f.size() == 2 && f[0] == "aside") {
         aside = f[1];
      } else if (f.size() == 2 && f[0] == "force") {
         force = f[1] == "1";
      }
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (whole && !aside.empty() && !newPath.empty()) {
      /* The renames it was in the middle of come first: each is done or undone whole. */
      err = RecoverRename(path, keys);
      if (DiskLib_IsSuccess(err)) {
         err = RecoverRename(newPath, keys);
      }
      if (DiskLib_IsSuccess(err)) {
         err = RecoverRename(aside, keys);
      }
      if (DiskLib_IsSuccess(err) && File_PathExists(aside.c_str())) {
         if (File_PathExists(path)) {
            Log_Message("DISKLIB-REPLACE: \"%s\" took its new disk's place; the old one goes\n",
                        path);
            DeleteAside(aside.c_str(), keys, force);
         } else {
            Log_Message("DISKLIB-REPLACE: \"%s\" was cut off while moved aside: it goes back\n",
                        path);
            err = DiskLib_Rename(aside.c_str(), path, keys);
         }
      }
      if (DiskLib_IsSuccess(err) && File_PathExists(newPath.c_str())) {
         /* The copy never took the disk's place, and nobody is left to commit it. */
         DiskLibError removeErr = DiskLibRemoveLeftover(newPath.c_str(), keys);
         if (!DiskLib_IsSuccess(removeErr)) {
            Log_Message("DISKLIB-REPLACE: the copy \"%s\" stays: %s\n", newPath.c_str(),
                        DiskLib_ErrorText(removeErr));
         }
      }
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLibJournal_End(&journal);
   } else {
      Log_Message("DISKLIB-REPLACE: \"%s\" is not whole again yet: %s\n", path,
                  DiskLib_ErrorText(err));
      close(journal.fd);
   }
   return err;
}

/*
 * Two one-file disks in one directory: the new disk's descriptor is made
 * to name the old disk's file and tracking file, its tracking file is
 * moved over the old one's, and then its file over the old disk's file
 * in one step. Until that step the old disk is whole at path; after it,
 * the new one.
 */
DiskLibError
ReplaceOneFileDisk(const char *path, const char *newPath, const KeySafeUserRing *newKeys,
                   const std::string &oldTracking)
{
   OneLink disk;
   DiskLibError err = disk.Open(newPath, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_LOCK, newKeys);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   std::string dir = DiskLibDirectoryOf(newPath);
   const DiskLinkInfo *top = disk.info->links[0];
   std::string newTracking, finalTracking;
   if (top->changeTrackingFile != nullptr && top->changeTrackingFile[0] != '\0') {
      newTracking = FileBeside(top->changeTrackingFile, dir);
      char *t = ChangeTracker_FileName(path);
      finalTracking = t;
      free(t);
   }
   std::string ownName = DiskLibBaseNameOf(newPath);
   std::string ownTracking = newTracking.empty() ? "" : DiskLibBaseNameOf(newTracking);
   err = WriteNames(disk.Link(), {{dir + "/" + ownName, DiskLibBaseNameOf(path)}},
                    finalTracking.empty() ? nullptr : DiskLibBaseNameOf(finalTracking).c_str(),
                    nullptr);
   DiskLibError closeErr = disk.Close();
   err = DiskLib_IsSuccess(err) ? closeErr : err;
   bool moved = DiskLib_IsSuccess(err);
   if (moved && !newTracking.empty() && File_PathExists(newTracking.c_str()) &&
       !File_MoveIntoPlace(finalTracking.c_str(), newTracking.c_str())) {
      err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
   }
   if (DiskLib_IsSuccess(err) && !File_MoveIntoPlace(path, newPath)) {
      err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
   }
   if (DiskLib_IsSuccess(err)) {
      if (!oldTracking.empty() && finalTracking.empty()) {
         DeleteIfThere(oldTracking);   /* the old disk's tracker has no disk now */
      }
      return DISKLIBERR_SUCCESS;
   }
   Log_Message("DISKLIB-REPLACE: \"%s\" was not moved over \"%s\": %s\n", newPath, path,
               DiskLib_ErrorText(err));
   if (moved) {
      /* The new disk names its own files again. */
      if (!newTracking.empty() && !File_PathExists(newTracking.c_str()) &&
          File_PathExists(finalTracking.c_str())) {
         rename(finalTracking.c_str(), newTracking.c_str());
      }
      OneLink again;
      if (DiskLib_IsSuccess(again.Open(newPath, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_LENIENT,
                                       newKeys))) {
         WriteNames(again.Link(), {{dir + "/" + DiskLibBaseNameOf(path), ownName}},
                    ownTracking.empty() ? nullptr : ownTracking.c_str(), nullptr);
      }
   }
   return err;
}

}  // namespace

DiskLibError
DiskLibRemoveLeftover(const char *path, const KeySafeUserRing *keys)
{
   if (path == nullptr || !File_PathExists(path)) {
      return DISKLIBERR_SUCCESS;
   }
   {
      OneLink disk;
      if (DiskLib_IsSuccess(disk.Open(path, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_LENIENT, keys))) {
         const DiskLinkInfo *top = disk.info->links[0];
         std::vector<std::string> files = ExtentFiles(top);
         if (IsOneFileKind(top->kind) && (files.size() != 1 ||
                                          DiskLibBaseNameOf(files[0]) != DiskLibBaseNameOf(path))) {
            /* Cut off while it took another disk's place: it names that disk's files. */
            disk.Close();
            Log_Message("DISKLIB-REPLACE: \"%s\" names another disk's file; only it goes\n",
                        path);
            char *t = ChangeTracker_FileName(path);
            std::string tracking = t;
            free(t);
            DeleteIfThere(tracking);
            return DeleteIfThere(path) ? DISKLIBERR_SUCCESS
                                       : DiskLib_MakeErrorFromSystem((uint32_t)errno);
         }
      }
   }
   return DiskLib_Unlink(path, keys);
}

DiskLibError
DiskLibReplaceDisk(const char *path, const KeySafeUserRing *keys, const char *newPath,
                   const KeySafeUserRing *newKeys, const char *asidePath, bool force)
{
   uint32_t oldKind = 0, newKind = 0;
   std::string oldTracking;
   {
      OneLink disk;
      DiskLibError err = disk.Open(path, DISKLIB_FLAG_INFO_ONLY, keys);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      oldKind = disk.info->links[0]->kind;
      const char *t = disk.info->links[0]->changeTrackingFile;
      if (t != nullptr && t[0] != '\0') {
         oldTracking = FileBeside(t, DiskLibDirectoryOf(path));
      }
      OneLink copy;
      err = copy.Open(newPath, DISKLIB_FLAG_INFO_ONLY, newKeys);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      newKind = copy.info->links[0]->kind;
   }
   if (IsOneFileKind(oldKind) && IsOneFileKind(newKind) &&
       DiskLibDirectoryOf(path) == DiskLibDirectoryOf(newPath)) {
      return ReplaceOneFileDisk(path, newPath, newKeys, oldTracking);
   }
   if (!DiskLibJournal_Writable(newPath) || !DiskLibJournal_Writable(asidePath)) {
      Log_Message("DISKLIB-REPLACE: \"%s\": a file name holds a tab or a line end\n", newPath);
      return DISKLIBERR_FAILED;
   }
   /*
    * The old disk moves aside first, then the new one in, then the old
    * one goes. A process that dies on the way leaves the journal: the
    * next open of path puts the old disk back, or, once the new one is
    * in place, finishes deleting the old one.
    */
   DiskLibJournal journal;
   DiskLibError err = DiskLibJournal_Begin(
      DiskLibJournal_ReplacePath(path),
      std::string("replace\nnew\t") + newPath + "\naside\t" + asidePath + "\nforce\t" +
         (force ? "1" : "0") + "\nend\n",
      &journal);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   err = DiskLib_Rename(path, asidePath, keys);
   if (!DiskLib_IsSuccess(err)) {
      DiskLibJournal_End(&journal);
      return err;
   }
   DiskLibStep("replace-aside");
   err = DiskLib_Rename(newPath, path, newKeys);
   if (!DiskLib_IsSuccess(err)) {
      DiskLibError back = DiskLib_Rename(asidePath, path, keys);
      if (!DiskLib_IsSuccess(back)) {
         Log_Message("DISKLIB-REPLACE: the old disk stays at \"%s\": %s\n", asidePath,
                     DiskLib_ErrorText(back));
         close(journal.fd);   /* the next open of path tries again */
         return err;
      }
      DiskLibJournal_End(&journal);
      return err;
   }
   DiskLibStep("replace-in");
   DeleteAside(asidePath, keys, force);
   DiskLibJournal_End(&journal);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLibJournal_Recover(const char *path, const KeySafeUserRing *keys)
{
   /* The opens a recovery makes find the journals it holds: they recover nothing again. */
   static thread_local bool recovering = false;
   if (path == nullptr || DiskLibIsRemotePath(path) || recovering) {
      return DISKLIBERR_SUCCESS;
   }
   recovering = true;
   DiskLibError err = RecoverRename(path, keys);
   if (DiskLib_IsSuccess(err)) {
      err = RecoverReplace(path, keys);
   }
   recovering = false;
   return err;
}

DiskLibError
DiskLibRestoreAside(const char *path, const char *asidePath, const KeySafeUserRing *keys)
{
   DiskLibError err = DiskLibJournal_Recover(path, keys);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (File_PathExists(path) || !File_PathExists(asidePath)) {
      return DISKLIBERR_SUCCESS;
   }
   Log_Message("DISKLIB-REPLACE: \"%s\" was cut off while moved aside: it goes back\n", path);
   return DiskLib_Rename(asidePath, path, keys);
}
