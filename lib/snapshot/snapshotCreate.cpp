/*
 * snapshotCreate.cpp --
 *
 *    Taking a snapshot of a virtual machine that is not running: a new
 *    node under the current snapshot, the machine's configuration files
 *    saved into the new snapshot file (or the suspend file turned into
 *    it), and every persistent disk branched so that the snapshot keeps
 *    the disks as they are and the machine goes on in new child disks.
 *    Branching also serves revert and linked clones. A failure leaves the
 *    configuration and the database as they were: the record is written
 *    only at the end, and child disks a failed branch made are removed.
 */
#include "snapshot/snapshotInt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileVolume.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "platform/platFileOps.h"
#include "platform/platPath.h"

namespace {

// Highest UID that SnapshotAllocUID hands out; past it, taking a snapshot fails.
const uint32_t kMaxUID = 2147483645;
// How many names SnapshotBranchDisk tries when the chosen one turns out to be taken.
const int kNameAttempts = 5;

// A name that cannot be resolved counts as not found. full starts as null, so the free is right
// even if nothing was filled in.
bool
FoundInSearchPath(const SnapshotConfigInfo *info, const std::string &name)
{
   char *full = nullptr;
   bool found = SnapshotGetFullPath(info, name.c_str(), &full) && File_PathExists(full);
   free(full);
   return found;
}

/* ".pqss" or ".pqsn" at the end replaced by ".pqem". */
std::string
MemoryFileName(const std::string &state)
{
   // "vm-Snapshot3.pqsn" gives "vm-Snapshot3.pqem", while another ending is kept: "state.bin"
   // gives "state.bin.pqem". The length test keeps n - 5 from wrapping round on short names.
   size_t n = state.size();
   if (n >= 5 && (state.compare(n - 5, 5, ".pqss") == 0 || state.compare(n - 5, 5, ".pqsn") == 0)) {
      return state.substr(0, n - 5) + ".pqem";
   }
   return state + ".pqem";
}

// An empty string is not a number, so a disk name ending in "-cl" is not taken for a numbered
// clone. The cast is needed because isdigit is undefined for most negative char values.
bool
AllDigits(const std::string &s)
{
   if (s.empty()) {
      return false;
   }
   for (char c : s) {
      if (!isdigit((unsigned char)c)) {
         return false;
      }
   }
   return true;
}

// Gives the snapshot its own copy of the current disk names. It has to run before SnapshotBranch
// puts the new child names into currentState, so that the snapshot goes on naming the parents.
// auxFileName stays null from the zeroed allocation; SnapshotBranch refuses an auxiliary child
// where it is set.
SnapshotError
CopyCurrentDisks(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   const SnapshotTreeNode *cs = info->currentState;
   node->numDisks = cs->numDisks;
   node->disks = cs->numDisks == 0 ? nullptr
                                    : static_cast<SnapshotDiskInfo *>(MEM_CALLOC_OR_DIE(
                                         (size_t)cs->numDisks, sizeof(SnapshotDiskInfo)));
   for (int i = 0; i < cs->numDisks; i++) {
      node->disks[i].node = MEM_STRDUP_OR_DIE(cs->disks[i].node);
      node->disks[i].fileName = MEM_STRDUP_OR_DIE(cs->disks[i].fileName);
      node->disks[i].mode = cs->disks[i].mode;
   }
   return 0;
}

} // namespace

// SnapshotBranch skips independent disks, so they go on changing after the snapshot. Saved memory
// would later be resumed beside disk contents that do not match it.
SnapshotError
SnapshotAllowTakeWithState(SnapshotConfigInfo *info)
{
   const SnapshotTreeNode *cs = info->currentState;
   for (int i = 0; i < cs->numDisks; i++) {
      if (cs->disks[i].mode == SNAPSHOT_DISK_INDEPENDENT_PERSISTENT ||
          cs->disks[i].mode == SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT) {
         Log_Message("SNAPSHOT: %s: No stateful snapshot with independent disks (%s)\n",
                     "SnapshotAllowTakeWithState",
                     cs->disks[i].fileName != nullptr ? cs->disks[i].fileName : "");
         return SnapshotMakeError(SNAPSHOT_INDEPDISK);
      }
   }
   return 0;
}

SnapshotError
SnapshotCheckSpaceAndSnapshotNum(SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotCheckSpaceAndSnapshotNum";
   // Space is measured in the directory that takes the snapshot file. A directory that cannot be
   // worked out counts as 0 bytes free, which fails unless minFreeSpace is 0.
   char *dir = Snapshot_MakeFullPath(info->workingDir, info->vmDir, ".");
   uint64_t free = dir != nullptr ? File_GetFreeSpace(dir) : 0;
   // The local variable free hides the function, hence the std:: here.
   std::free(dir);
   if (free < info->minFreeSpace) {
      Log_Message("SNAPSHOT: %s: Available free space = %llu bytes is less than the minimum free "
                  "space required = %llu bytes\n",
                  fn, (unsigned long long)free, (unsigned long long)info->minFreeSpace);
      return SnapshotMakeError(SNAPSHOT_MINFREESPACE);
   }
   int count = SnapshotCountSnapshots(info->root->firstChild, false);
   // A negative maxSnapshots means no limit. With a limit of 3, a count of 2 lets a third snapshot
   // through and a count of 3 refuses the fourth.
   if (info->maxSnapshots >= 0 && count >= info->maxSnapshots) {
      Log_Message("SNAPSHOT: %s: Total snapshots = %d > Maximum permitted snapshots = %d\n", fn,
                  count, info->maxSnapshots);
      return SnapshotMakeError(SNAPSHOT_MAXSNAPSHOTS);
   }
   return 0;
}

// Runs before the tree or a file is changed, so a refusal needs no undoing. Disk modes matter for
// the types that keep memory; a powered-off machine with independent disks goes straight to the
// space and number check.
SnapshotError
SnapshotCreateCheck(int type, SnapshotConfigInfo *info)
{
   if (info->roaming) {
      Log_Message("SNAPSHOT: Cannot snapshot a roaming VM.\n");
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   SnapshotError err = 0;
   if (type == SNAPSHOT_TYPE_POWERED_ON || type == SNAPSHOT_TYPE_SUSPENDED) {
      err = SnapshotAllowTakeWithState(info);
   }
   return err != 0 ? err : SnapshotCheckSpaceAndSnapshotNum(info);
}

// Finds the first number above lastUID whose file names are free in the search path, so files
// already there are not written over. With lastUID 4 and a snapshot file for 5 present, the result
// is 6 and lastUID becomes 6.
SnapshotError
SnapshotAllocUID(SnapshotConfigInfo *info, int type, uint32_t *uid)
{
   // The test u > lastUID catches the wrap to 0: a lastUID of 4294967295 enters no iteration and
   // ends in SNAPSHOT_EXISTS.
   for (uint32_t u = info->lastUID + 1; u > info->lastUID && u <= kMaxUID; u++) {
      if (type == SNAPSHOT_TYPE_SCREENSHOT) {
         if (FoundInSearchPath(info, SnapshotFileName(info, "Screenshot", u, "png"))) {
            continue;
         }
      } else if (FoundInSearchPath(info, SnapshotFileName(info, "Snapshot", u, "pqsn")) ||
                 FoundInSearchPath(info, SnapshotFileName(info, "state", u, "pqlog"))) {
         // A snapshot's number also stands for a log file name, so either of the two files rules
         // it out.
         continue;
      }
      // Changed in memory; it lasts once SnapshotConfigInfoWrite has stored it.
      info->lastUID = u;
      *uid = u;
      return 0;
   }
   Log_Message("SNAPSHOT: %s: Couldn't get a non-clashing filename for checkpoint file.\n",
               "SnapshotAllocUID");
   return SnapshotMakeError(SNAPSHOT_EXISTS);
}

// The UID comes first because it is the step that can return an error, and the tree is still
// untouched then. The new node goes below the current snapshot, or below the root if there is
// none, and becomes current itself. It belongs to the tree, so *out must not be freed by the
// caller.
SnapshotError
SnapshotNewNode(SnapshotConfigInfo *info, const char *displayName, const char *description,
                int type, uint32_t clientFlags, SnapshotTreeNode **out)
{
   uint32_t uid = 0;
   SnapshotError err = SnapshotAllocUID(info, type, &uid);
   if (err != 0) {
      return err;
   }
   SnapshotTreeNode *parent = info->current != nullptr ? info->current : info->root;
   SnapshotTreeNode *node = SnapshotTree_AddChild(parent);
   CopyCurrentDisks(info, node);
   node->uid = uid;
   node->fileName = MEM_STRDUP_OR_DIE(SnapshotFileName(info, "Snapshot", uid, "pqsn").c_str());
   node->displayName = MEM_STRDUP_OR_DIE(displayName);
   node->description = MEM_STRDUP_OR_DIE(description);
   node->createTime = Hostinfo_GetTimeOfDayUs();
   node->type = type;
   node->clientFlags = clientFlags;
   info->current = node;
   *out = node;
   return 0;
}

// Produces the snapshot's file. A suspended machine's state file is moved to the new name;
// otherwise the machine's configuration data is dumped into a new file.
SnapshotError
SnapshotCreate(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   const char *fn = "SnapshotCreate";
   char *path = Snapshot_MakeFullPath(info->workingDir, info->vmDir, node->fileName);
   if (path == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeFileIOError(FILEIO_ERROR));
   }
   SnapshotError err = 0;
   if (node->type == SNAPSHOT_TYPE_SUSPENDED) {
      if (info->vmState == nullptr || !File_PathExists(info->vmState)) {
         Log_Message("SNAPSHOT: %s: No suspend file found while creating suspended snapshot.\n", fn);
         err = SnapshotMakeError(SNAPSHOT_INVAL);
      } else if (info->vmStateReadOnly) {
         // The flag is set below once a suspend file has become a snapshot's file. Moving that
         // file again would take it from the snapshot that owns it.
         err = SnapshotMakeError(SNAPSHOT_NOCHANGE);
      } else if (info->replayFile != nullptr && info->replayFile[0] != '\0') {
         Log_Message("SNAPSHOT: Snapshots are not allowed on VMs that are suspended while "
                     "recording or replaying.\n");
         err = SnapshotMakeError(SNAPSHOT_RRSUSPEND);
      } else if (!File_Move(info->vmState, path)) {
         Log_Message("SNAPSHOT: %s: Failed to rename suspend file '%s' to '%s'.\n", fn,
                     info->vmState, path);
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND);
      } else {
         std::string memFrom = MemoryFileName(info->vmState);
         std::string memTo = MemoryFileName(path);
         // A missing memory file is no error. If one exists and cannot be moved, the state file is
         // sent back to its old name so that the two stay together.
         if (File_PathExists(memFrom.c_str()) && !File_Move(memFrom.c_str(), memTo.c_str())) {
            Log_Message("SNAPSHOT: %s: Failed to rename MainMem file '%s' to '%s'.\n", fn,
                        memFrom.c_str(), memTo.c_str());
            File_Move(path, info->vmState);
            err = SnapshotMakeError(SNAPSHOT_NOPERM);
         } else {
            // The record now names the snapshot's own file as the suspend state, so it is marked
            // read-only both in the record and on disk.
            free(info->vmState);
            info->vmState = MEM_STRDUP_OR_DIE(path);
            info->vmStateReadOnly = true;
            PlatFileOps_SetAttributes(path, PLAT_FILE_ATTRIBUTE_READONLY);
         }
      }
   } else {
      SnapshotConfigData data;
      err = SnapshotConfigDataGet(info, &data);
      if (err == 0) {
         err = SnapshotDumperData(info, path, &data, true, false);
         SnapshotConfigDataFree(&data);
         if (err != 0) {
            // A dump that stopped part way would leave an incomplete file under a name that
            // SnapshotAllocUID then skips.
            File_Unlink(path);
         }
      }
   }
   free(path);
   return SnapshotLogFailure(fn, err);
}

/* Puts a moved suspend state back where it was, writable again. */
void
SnapshotUndoCreate(SnapshotConfigInfo *info, SnapshotTreeNode *node, const char *oldState)
{
   // There is something to undo just when a suspend file was moved; vmState equal to oldState
   // means that the rename did not happen.
   if (node->type != SNAPSHOT_TYPE_SUSPENDED || oldState == nullptr || info->vmState == nullptr ||
       strcmp(info->vmState, oldState) == 0) {
      return;
   }
   // The attribute is cleared while vmState still names the file, before the move.
   PlatFileOps_SetAttributes(info->vmState, 0);
   std::string memFrom = MemoryFileName(info->vmState);
   if (File_PathExists(memFrom.c_str())) {
      File_Move(memFrom.c_str(), MemoryFileName(oldState).c_str());
   }
   File_Move(info->vmState, oldState);
   free(info->vmState);
   info->vmState = MEM_STRDUP_OR_DIE(oldState);
   info->vmStateReadOnly = false;
}

// Returns the full path for a new child, or null when no name is free; the caller frees it. The
// name is tested, not reserved, so creating the disk may still find it taken. "disk-000002.pqdk"
// has the base "disk", and with numbers 1 and 2 in use the new name is "disk-000003.pqdk".
char *
SnapshotDiskName(uint32_t flags, const SnapshotDiskInfo *disk, SnapshotConfigInfo *info,
                 bool cloneNaming)
{
   char *dir = nullptr, *base = nullptr;
   File_SplitDirBase(disk->fileName, &dir, &base);
   std::string name = base;
   free(dir);
   free(base);
   std::string ext = "pqdk";
   size_t dot = name.rfind('.');
   if (dot != std::string::npos) {
      ext = name.substr(dot + 1);
      name = name.substr(0, dot);
   }
   // Drops the number of an earlier branch, or the suffixes would pile up as in
   // "disk-000001-000001". It takes exactly six digits: "disk-12" keeps its ending.
   size_t dash = name.rfind('-');
   if (dash != std::string::npos && name.size() - dash - 1 == 6 && AllDigits(name.substr(dash + 1))) {
      name = name.substr(0, dash);
   }
   bool overwrite = (flags & SNAPSHOT_BRANCH_OVERWRITE) != 0;
   std::string chosen;
   if (cloneNaming) {
      uint32_t number = 0;
      // "disk-cl2" is split into "disk" and 2, so the search starts at "disk-cl3"; a name without
      // such an ending starts at "disk-cl1".
      dash = name.rfind('-');
      if (dash != std::string::npos && name.compare(dash + 1, 2, "cl") == 0 &&
          AllDigits(name.substr(dash + 3))) {
         number = (uint32_t)strtoul(name.c_str() + dash + 3, nullptr, 10);
         name = name.substr(0, dash);
      }
      // n != 0 ends the search if the counter wraps round.
      for (uint32_t n = number + 1; n != 0 && chosen.empty(); n++) {
         std::string candidate = name + "-cl" + std::to_string(n) + "." + ext;
         char *inDir = File_PathJoinSep(info->vmDir, candidate.c_str());
         // With SNAPSHOT_BRANCH_OVERWRITE, a file of that name in vmDir does not rule the
         // candidate out.
         bool takeOver = overwrite && File_PathExists(inDir);
         free(inDir);
         if (takeOver || !FoundInSearchPath(info, candidate)) {
            chosen = candidate;
         }
      }
   } else {
      // The search starts from 1 each time, so the numbers of deleted disks are used again.
      for (int n = 1; n <= 999999 && chosen.empty(); n++) {
         char suffix[16];
         snprintf(suffix, sizeof suffix, "-%06d.", n);
         std::string candidate = name + suffix + ext;
         if (!FoundInSearchPath(info, candidate)) {
            chosen = candidate;
         }
      }
   }
   return chosen.empty() ? nullptr
                         : Snapshot_MakeFullPath(info->workingDir, info->vmDir, chosen.c_str());
}

void
SnapshotCryptoWanted(const SnapshotCloneOptions *opts, bool sourceData, bool sourceDescriptor,
                     bool *data, bool *descriptor)
{
   // As read here, 0 follows the source disk, 2 asks for the descriptor alone, 3 for data and
   // descriptor, and other values for neither. Without opts the value is 0, so the child of an
   // encrypted disk is encrypted in the same way.
   int crypto = opts != nullptr ? opts->cryptoProperty : 0;
   *data = crypto == 3 || (crypto == 0 && sourceData);
   *descriptor = crypto == 2 || crypto == 3 || (crypto == 0 && sourceDescriptor);
}

// The cipher comes from the user ring, and having no ring is reported as an empty key safe. The
// key safe's error is wrapped as a disk library error, like the other disk failures of
// SnapshotBranchDisk. *op is written on success alone.
SnapshotError
SnapshotDiskCryptParams(SnapshotConfigInfo *info, const char *fn, const char *disk,
                        DiskLibOpParams *op)
{
   const CryptoCipher *cipher = nullptr;
   KeySafeError e = info->ring != nullptr ? KeySafeUserRing_GetCipher(info->ring, &cipher)
                                          : KEYSAFE_ERROR_EMPTY;
   if (e != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("SNAPSHOT: %s: Failed to determine cipher type for %s: %s.\n", fn, disk,
                  KeySafeError_ToString(e));
      return SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_KEYLOCATOR, (uint32_t)e));
   }
   *op = DiskLibOpParams{true, cipher, info->dataKeys, nullptr};
   return 0;
}

// Meant for a disk that was just created: a failure unlinks the disk at path, so calling this on a
// disk already in use could lose its data. The caller then has just the name to drop.
SnapshotError
SnapshotEncryptDescriptor(SnapshotConfigInfo *info, const char *fn, const char *what,
                          const char *path)
{
   DiskLibHandle *h = nullptr;
   DiskLibError derr = DiskLib_Open(path, DISKLIB_FLAG_BUFFERED, info->allDataKeys, &h);
   if (!DiskLib_IsSuccess(derr)) {
      Log_Message("SNAPSHOT: %s: Failed to open %s disk for descriptor encryption '%s' : %s (%d)\n",
                  fn, what, path, DiskLib_ErrorText(derr), (int)derr);
   } else {
      derr = DiskLib_ReencryptDescriptor(h, info->dataKeys);
      // The first error is kept, but a failed close counts too, since the change may not have
      // reached the file.
      DiskLibError closeErr = DiskLib_Close(h);
      if (DiskLib_IsSuccess(derr)) {
         derr = closeErr;
      }
      /* A sealed descriptor the machine's keys cannot open again would lose the disk. */
      if (DiskLib_IsSuccess(derr)) {
         derr = DiskLib_Open(path, DISKLIB_FLAG_READ_ONLY, info->allDataKeys, &h);
         if (DiskLib_IsSuccess(derr)) {
            derr = DiskLib_Close(h);
         }
      }
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("SNAPSHOT: %s: Failed to encrypt descriptor on %s disk '%s' : %s (%d)\n", fn,
                     what, path, DiskLib_ErrorText(derr), (int)derr);
      }
   }
   if (DiskLib_IsSuccess(derr)) {
      return 0;
   }
   const SnapshotDiskOps *ops = SnapshotDisks();
   ops->unlink(ops->data, path, info->allDataKeys);
   return SnapshotMakeDiskLibError(derr);
}

// Creates a child of disk->fileName and stores its path in the entry as the last step. A failure
// before that leaves the entry as it was, which the undo in SnapshotBranch relies on.
SnapshotError
SnapshotBranchDisk(SnapshotDiskInfo *disk, uint32_t flags, bool linked,
                   const SnapshotCloneOptions *opts, bool auxiliary, SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotBranchDisk";
   (void)linked;
   const SnapshotDiskOps *ops = SnapshotDisks();
   const char *parent = disk->fileName;
   SnapshotDiskMeta meta = {};
   DiskLibError derr = ops->getMeta(ops->data, parent, false, info->allDataKeys, &meta);
   // Just the encryption flags are needed, so the strings go before the result is looked at. meta
   // starts zeroed, which keeps the frees valid if the call filled in nothing.
   free(meta.parentName);
   free(meta.deletable);
   if (!DiskLib_IsSuccess(derr)) {
      Log_Message("SNAPSHOT: %s Failed to open disk '%s' : %s (%d).\n", fn, parent,
                  DiskLib_ErrorText(derr), (int)derr);
      return SnapshotMakeDiskLibError(derr);
   }
   bool encryptData = false, encryptDescriptor = false;
   SnapshotCryptoWanted(opts, meta.dataEncrypted, meta.descriptorEncrypted, &encryptData,
                        &encryptDescriptor);
   DiskLibOpParams op = {};
   if (encryptData) {
      SnapshotError err = SnapshotDiskCryptParams(info, fn, parent, &op);
      if (err != 0) {
         return err;
      }
   }
   char *child = nullptr;
   // Another process may take the name between the choice and the creation. DISKLIBERR_EXISTS
   // therefore leads to a new choice, up to kNameAttempts in all, while other errors end the loop
   // at once.
   for (int attempt = 0; attempt < kNameAttempts; attempt++) {
      free(child);
      child = SnapshotDiskName(flags, disk, info, false);
      if (child == nullptr) {
         Log_Message("SNAPSHOT: %s: Failed to generate new non-clashing disk name.\n", fn);
         return SnapshotMakeFileIOError(FILEIO_ERROR);
      }
      /* The installed operations make plain children; an encrypted one needs the library. */
      derr = encryptData ? SnapshotCreateChildDisk(parent, child, info->allDataKeys, &op)
                         : ops->createChild(ops->data, parent, child, info->allDataKeys);
      if (DiskLib_IsSuccess(derr)) {
         break;
      }
      if (DiskLib_ErrorKind(derr) != DISKLIBERR_EXISTS) {
         Log_Message("SNAPSHOT: %s: Failed to create child disk '%s' : %s (%d)\n", fn, child,
                     DiskLib_ErrorText(derr), (int)derr);
         break;
      }
   }
   if (!DiskLib_IsSuccess(derr)) {
      free(child);
      return SnapshotMakeDiskLibError(derr);
   }
   if (encryptDescriptor) {
      SnapshotError err = SnapshotEncryptDescriptor(info, fn, "child", child);
      if (err != 0) {
         free(child);
         return err;
      }
   }
   // For a plain branch, parent points at the very string freed next, so it must not be used after
   // this. The entry takes over child.
   char **slot = auxiliary ? &disk->auxFileName : &disk->fileName;
   free(*slot);
   *slot = child;
   return 0;
}

// Branches the persistent disks of currentState or, for auxiliary, those of node. If the third of
// three disks fails in SnapshotBranchDisk, the first two children are unlinked and their entries
// get their old values back.
SnapshotError
SnapshotBranch(SnapshotConfigInfo *info, uint32_t flags, bool linked, bool auxiliary,
               SnapshotTreeNode *node, const SnapshotCloneOptions *opts)
{
   const char *fn = "SnapshotBranch";
   SnapshotTreeNode *target = auxiliary ? node : info->currentState;
   int count = info->currentState->numDisks;
   // Keeps i within target->disks, the array indexed below.
   if (target->numDisks < count) {
      count = target->numDisks;
   }
   /* The parents of the children made here, to undo them in disk order. */
   std::vector<std::string> oldNames((size_t)count);
   // Kept apart from oldNames, which is filled before the attempt. The entry of the disk that
   // failed still names the parent, so undoing it as well would unlink the parent.
   std::vector<bool> made((size_t)count, false);
   SnapshotError err = 0;
   for (int i = 0; i < count && err == 0; i++) {
      SnapshotDiskInfo *d = &target->disks[i];
      if (d->fileName == nullptr) {
         continue;
      }
      if (d->mode != SNAPSHOT_DISK_PERSISTENT) {
         // A plain branch passes over an independent disk and leaves the machine on it; a linked
         // clone is refused.
         if (linked) {
            Log_Message("SNAPSHOT: %s: No linked clone of VMs with independent disks\n", fn);
            return SnapshotMakeError(SNAPSHOT_INDEPDISK);
         }
         continue;
      }
      // Storing another child here would drop the recorded one from the entry.
      if (auxiliary && d->auxFileName != nullptr) {
         Log_Message("SNAPSHOT: %s: Auxiliary delta disk already exists.\n", fn);
         err = SnapshotMakeError(SNAPSHOT_INVAL);
         break;
      }
      oldNames[(size_t)i] = d->fileName;
      err = SnapshotBranchDisk(d, flags, linked, opts, auxiliary, info);
      if (err == 0) {
         made[(size_t)i] = true;
         if (linked) {
            // Sentinels are names without a directory, one for each child made for a linked clone.
            char *dir = nullptr, *base = nullptr;
            File_SplitDirBase(d->fileName, &dir, &base);
            SnapshotStringList_Prepend(&info->sentinels, base);
            free(dir);
            free(base);
         }
      } else if (SnapshotErrorKind(err) != SNAPSHOT_DISKLIB) {
         Log_Message("SNAPSHOT: %s failed for '%s' : %s (%d).\n", "SnapshotBranchDisk",
                     d->fileName, Snapshot_ErrorText(err), (int)SnapshotErrorKind(err));
      }
   }
   if (err != 0) {
      const SnapshotDiskOps *ops = SnapshotDisks();
      for (int i = 0; i < count; i++) {
         if (!made[(size_t)i]) {
            continue;
         }
         SnapshotDiskInfo *d = &target->disks[i];
         char **slot = auxiliary ? &d->auxFileName : &d->fileName;
         Log_Message("SNAPSHOT: %s: Unlinking '%s'.\n", fn, *slot);
         ops->unlink(ops->data, *slot, info->allDataKeys);
         free(*slot);
         *slot = auxiliary ? nullptr : MEM_STRDUP_OR_DIE(oldNames[(size_t)i].c_str());
      }
      Log_Message("SNAPSHOT: %s failed: %s (%d).\n", fn, Snapshot_ErrorText(err),
                  (int)SnapshotErrorKind(err));
   }
   return err;
}

// First the machine's disks move on to new children; then, if asked, the disks of node get a
// second child each, kept in auxFileName. node has to hold the disk names from before this call,
// so that both children have the snapshot's disk as their parent.
SnapshotError
SnapshotBranchCurrent(uint32_t *uid, SnapshotConfigInfo *info, SnapshotTreeNode *node,
                      bool auxiliary)
{
   SnapshotError err = SnapshotBranch(info, 0, false, false, node, nullptr);
   if (err == 0 && auxiliary) {
      err = SnapshotBranch(info, 0, false, true, node, nullptr);
   }
   if (err == 0 && uid != nullptr) {
      *uid = node->uid;
   }
   return err;
}

SnapshotError
Snapshot_Create(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                const char *displayName, const char *description, uint32_t clientFlags,
                bool auxiliaryDisks, uint32_t *uid)
{
   const char *fn = "Snapshot_Create";
   if (configPath == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   // A recorded suspend state decides the type; this call does not make a powered-on snapshot.
   int type = info->vmState != nullptr ? SNAPSHOT_TYPE_SUSPENDED : SNAPSHOT_TYPE_POWERED_OFF;
   err = SnapshotCreateCheck(type, info);
   SnapshotTreeNode *node = nullptr;
   if (err == 0) {
      // The order of the next steps matters: the node copies the disk names before the branch
      // replaces them in currentState, and the record is written after both the snapshot file and
      // the child disks exist.
      err = SnapshotNewNode(info, displayName, description, type, clientFlags, &node);
   }
   // SnapshotCreate frees the old vmState string when it moves the file, so the path is copied for
   // the undo.
   std::string oldState = info->vmState != nullptr ? info->vmState : "";
   if (err == 0) {
      err = SnapshotCreate(info, node);
   }
   // Tells a failure after SnapshotCreate from one inside it, where the function reverses its own
   // move.
   bool created = err == 0;
   if (err == 0) {
      err = SnapshotBranchCurrent(uid, info, node, auxiliaryDisks);
   }
   if (err == 0) {
      err = SnapshotConfigInfoWrite(info);
   }
   if (err != 0 && created) {
      /* The record is not written: a suspend state moved into the snapshot goes back. */
      SnapshotUndoCreate(info, node, oldState.empty() ? nullptr : oldState.c_str());
   }
   // This also gives up the write lock, so it comes after the undo.
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_SetInfo(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring, uint32_t uid,
                 const char *displayName, const char *description, uint32_t clientFlags,
                 int numTiers, const uint32_t *tiers)
{
   const char *fn = "Snapshot_SetInfo";
   // A null tiers is accepted when numTiers is 0 or negative, as nothing is read from it then.
   if (configPath == nullptr || uid == 0 || (numTiers > 0 && tiers == nullptr)) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   // SnapshotConfigInfoRead does not look up the disks, so a snapshot can be renamed even while
   // one of its disks is missing.
   SnapshotError err = SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                              SNAPSHOT_LOCK_WRITE, &info);
   SnapshotTreeNode *node = nullptr;
   if (err == 0) {
      node = SnapshotTree_FindByUID(info->root, uid);
      // The root is a node of the tree but no snapshot, so it is refused like an unknown UID.
      if (node == nullptr || node == info->root) {
         err = SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
      }
   }
   if (err == 0) {
      free(node->displayName);
      free(node->description);
      node->displayName = MEM_STRDUP_OR_DIE(displayName);
      node->description = MEM_STRDUP_OR_DIE(description);
      node->clientFlags = clientFlags;
      // A negative numTiers leaves the tiers alone, 0 clears them, and a positive one replaces
      // them. The extra element leaves a 0 at the end: 3 and 5 are stored as 3, 5, 0.
      if (numTiers >= 0) {
         free(node->tiers);
         node->tiers =
            static_cast<uint32_t *>(MEM_CALLOC_OR_DIE((size_t)numTiers + 1, sizeof(uint32_t)));
         for (int i = 0; i < numTiers; i++) {
            node->tiers[i] = tiers[i];
         }
      }
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// A null path counts as empty and gives ".pqem". The result comes from strdup and is the caller's
// to free.
char *
Snapshot_GetMemFileName(const char *statePath)
{
   return strdup(MemoryFileName(statePath != nullptr ? statePath : "").c_str());
}
