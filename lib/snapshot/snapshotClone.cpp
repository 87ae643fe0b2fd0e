/*
 * snapshotClone.cpp --
 *
 *    Cloning a virtual machine that is not running, from its current
 *    state or from one of its snapshots, into a new configuration path.
 *    A full clone copies every disk into the new machine's directory; a
 *    linked clone gets new child disks over the source's disks and both
 *    machines record the dependency. The clone gets new identities, new
 *    data keys (or none), and its disks may change type.
 *
 *    The source stays locked (lock mode 1, or 2 when its clone list is to
 *    be written) and the new machine's files locked for writing for the
 *    whole clone. A failed clone leaves no new configuration, nvram or
 *    database file; the disk steps remove the disks they made.
 */
#include "snapshot/snapshotInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibClone.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "file/encFile.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platFileOps.h"

namespace {

/* A source disk is read with its whole chain, read-only. */
const uint32_t kSourceOpenFlags = DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY |
                                  DISKLIB_FLAG_LOCK | DISKLIB_FLAG_BUFFERED;

// Gives an owned string field a fresh copy of value. The old string is freed first, so value must
// not point into the field being replaced.
void
Replace(char **field, const char *value)
{
   free(*field);
   *field = MEM_STRDUP_OR_DIE(value);
}

// Adapter between the disk library's byte counts and SnapshotProgressReport; data must be the
// SnapshotProgress that SnapshotCloneDisk hands to DiskLib_Clone.
bool
ReportDiskProgress(void *data, uint64_t done, uint64_t total)
{
   return SnapshotProgressReport(static_cast<SnapshotProgress *>(data), done, total);
}

/* The new machine's file names, from its configuration path. */
struct CloneFiles {
   std::string dir;
   std::string cfg;
   // The bare name goes into the clone's configuration, while the joined path below it is what the
   // file operations use.
   std::string nvramName;
   std::string nvram;
   std::string db;
};

CloneFiles
NameCloneFiles(const char *cfgPath)
{
   char *dir = nullptr;
   char *base = SnapshotSplitConfigPath(cfgPath, &dir);
   CloneFiles f;
   f.dir = dir != nullptr && dir[0] != '\0' ? dir : ".";
   f.cfg = cfgPath;
   f.nvramName = std::string(base) + ".nvram";
   char *joined = File_PathJoinSep(f.dir.c_str(), f.nvramName.c_str());
   f.nvram = joined;
   free(joined);
   joined = File_PathJoinSep(f.dir.c_str(), (std::string(base) + ".pqsd").c_str());
   f.db = joined;
   free(joined);
   free(dir);
   free(base);
   return f;
}

/* Kind 8 for an existing file that may not be overwritten; other access errors by errno. */
SnapshotError
CheckAbsent(const char *fn, const std::string &path, bool overwrite)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      // A file that is not there is the good case; any other stat error means its absence is not
      // established, so the clone stops.
      return errno == ENOENT ? 0 : SnapshotErrnoToError(errno);
   }
   if (!overwrite) {
      Log_Message("SNAPSHOT: %s: won't overwrite existing file '%s'.\n", fn, path.c_str());
      return SnapshotMakeError(SNAPSHOT_EXISTS);
   }
   return 0;
}

/* "." followed by the source's search path, relative entries made absolute. */
std::string
CloneSearchPath(const SnapshotConfigInfo *src)
{
   // The clone's own directory comes first, so its files are found before the source's. With the
   // source in /vm/a, a path of "iso;/mnt/x;." becomes ".;/vm/a/iso;/mnt/x;/vm/a", and a source
   // without a search path gives ".;/vm/a". Left relative, the entries would be looked up from the
   // clone's directory instead.
   std::string path = ".";
   std::string from = src->fileSearchPath != nullptr ? src->fileSearchPath : ".";
   size_t start = 0;
   while (start <= from.size()) {
      size_t end = from.find(';', start);
      std::string entry = from.substr(start, end == std::string::npos ? std::string::npos
                                                                       : end - start);
      if (!entry.empty()) {
         if (File_IsFullPath(entry.c_str())) {
            path += ";" + entry;
         } else if (entry == ".") {
            path += std::string(";") + src->vmDir;
         } else {
            char *joined = File_PathJoinSep(src->vmDir, entry.c_str());
            path += std::string(";") + joined;
            free(joined);
         }
      }
      // The last entry has no semicolon after it. Empty entries, such as the one after a trailing
      // semicolon, were passed over above.
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
   return path;
}

/*
 * A clone that got new data keys from a plain configuration: its
 * configuration is put under a key safe for the caller's ring before it
 * is written, so that the new "dataFileKey" never reaches the disk in the
 * clear. A configuration already encrypted (the source's) keeps its key
 * safe; whoever converts the clone re-keys it afterwards.
 */
SnapshotError
SealCloneConfig(SnapshotConfigInfo *dst)
{
   Dictionary *dict = dst->cfg.dict;
   if (dict == nullptr || Dictionary_IsEncrypted(dict)) {
      return 0;
   }
   // Without a ring there is nothing to lock the new keys with, so the clone fails rather than
   // going on with an unencrypted configuration.
   if (dst->ring == nullptr || !Dictionary_Rekey(dict, dst->ring)) {
      Log_Message("SNAPSHOT: SnapshotClone: cannot encrypt the clone's configuration.\n");
      return SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   return 0;
}

/* The data key of a clone; property 1 drops the keys the clone would keep. */
SnapshotError
CloneKeys(SnapshotConfigInfo *src, SnapshotConfigInfo *dst, const SnapshotCloneOptions *opts)
{
   const char *fn = "SnapshotClone";
   int crypto = opts != nullptr ? opts->cryptoProperty : 0;
   if (src->dataKey == nullptr && crypto != 2 && crypto != 3) {
      return 0;
   }
   if (crypto == 1) {
      /*
       * The clone is written plain; the all-data-keys ring stays only to
       * read the source's disks while they are copied (it is never stored).
       */
      KeySafeUserRing_Destroy(dst->dataKeys);
      KeySafeUserRing_Destroy(dst->ancestorDataKeys);
      CryptoKey_Release(dst->dataKey);
      // Cleared because dst lives on after this: later steps test these fields, and the record is
      // written and freed at the end.
      dst->dataKeys = dst->ancestorDataKeys = nullptr;
      dst->dataKey = nullptr;
   } else {
      SnapshotError err = SnapshotConfigGenNewDataKeys(dst);
      if (err == 0) {
         err = SealCloneConfig(dst);
      }
      if (err != 0) {
         return err;
      }
   }
   EncFileRekey *rekey = nullptr;
   // The nvram file was copied as it stood, still under the source's key, and is now converted to
   // the clone's. Either key may be NULL for plain: an encrypted source with property 1 goes from
   // its key to none. The caller must already have pointed nvramFullPath at the clone's copy, or
   // the file named by the copied configuration would be re-keyed instead.
   int r = EncFile_RekeyStart(dst->nvramFullPath, src->dataKey, dst->dataKey, &rekey);
   // Not an error: SnapshotClone copies an nvram file only when the source has one.
   if (r == FILEIO_FILE_NOT_FOUND) {
      return 0;
   }
   if (r != 0) {
      Log_Message("SNAPSHOT: %s: EncFile_RekeyStart failed: Error %d.\n", fn, r);
      return SnapshotMakeError(SNAPSHOT_ENCFILE, (uint32_t)r);
   }
   r = EncFile_RekeyCommit(rekey);
   if (r != 0) {
      Log_Message("SNAPSHOT: %s: EncFile_RekeyCommit failed: Error %d.\n", fn, r);
      return SnapshotMakeError(SNAPSHOT_ENCFILE, (uint32_t)r);
   }
   return 0;
}

/* The appliance logo goes into the new directory under its bare name. */
void
CopyApplianceLogo(const SnapshotConfigInfo *src, SnapshotConfigInfo *dst, const CloneFiles &f)
{
   if (src->applianceLogo == nullptr || src->applianceLogo[0] == '\0') {
      return;
   }
   // A relative logo name is relative to the source machine's directory, not to the process's
   // current one.
   char *from = File_IsFullPath(src->applianceLogo)
                   ? MEM_STRDUP_OR_DIE(src->applianceLogo)
                   : File_PathJoinSep(src->vmDir, src->applianceLogo);
   char *dir = nullptr, *base = nullptr;
   File_SplitDirBase(src->applianceLogo, &dir, &base);
   char *to = File_PathJoinSep(f.dir.c_str(), base);
   if (File_Copy(from, to, false)) {
      Replace(&dst->applianceLogo, base);
   } else {
      // A logo that cannot be copied does not fail the clone; the name is emptied so the clone
      // does not refer to a file it lacks.
      Log_Warning("Copy of appliance logo image %s failed.", from);
      Replace(&dst->applianceLogo, "");
   }
   free(from);
   free(to);
   free(dir);
   free(base);
}

/* A new machine: no identity of the source's, no team or managed-template marks. */
void
ClearIdentity(SnapshotConfigInfo *dst, const SnapshotCloneOptions *opts)
{
   SnapshotConfigDict *cfg = &dst->cfg;
   // Emptied here in the dictionary, and once more below in the record's own uuidLocation field,
   // so that both agree when the record is written.
   for (const char *key : {"uuid.bios", "uuid.location", "vc.uuid"}) {
      SnapshotConfigSetString(cfg, "", nullptr, "%s", key);
   }
   Replace(&dst->uuidLocation, "");
   // CloneKeys dropped the keys from the record; their entries in the copied dictionary have to go
   // too, or the plain clone would still carry the source's key entries.
   if (opts != nullptr && opts->cryptoProperty == 1) {
      SnapshotConfigSetString(cfg, nullptr, nullptr, "dataFileKey");
      SnapshotConfigSetString(cfg, nullptr, nullptr, "ancestorDataFileKeys");
   }
   for (const char *key : {"inVMTeam", "policy.vm.managedVMTemplate"}) {
      // Written only where the mark is set, so a configuration without these entries does not gain
      // them.
      if (SnapshotConfigGetBool(cfg, false, "%s", key)) {
         SnapshotConfigSetBool(cfg, false, true, "%s", key);
      }
   }
   SnapshotConfigSetString(cfg, "", nullptr, "policy.vm.mvmtid");
}

/* The snapshot uid (the current state for uid 0), or NULL when no node has it. */
SnapshotTreeNode *
CloneSourceNode(SnapshotConfigInfo *info, uint32_t uid)
{
   if (uid == 0) {
      return info->currentState;
   }
   // The root is the anchor of the tree and not a snapshot, so a uid that leads to it counts as
   // unknown.
   SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uid);
   return node == info->root ? nullptr : node;
}

} // namespace

// Gives the record a new data key and keeps the old one usable. The old key moves to
// ancestorDataKeys, since parent disks may still be under it; dataKeys is rebuilt with the new key
// alone; allDataKeys keeps what it had and gains the new key, so one ring opens both old and new
// disks. A failure can leave the record without a data key, so the caller must then discard it
// unwritten, as SnapshotClone does.
SnapshotError
SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotConfigGenNewDataKeys";
   SnapshotError fail = SnapshotMakeError(SNAPSHOT_CRYPTO);
   int e = 0;
   if (info->dataKey != nullptr) {
      if (info->ancestorDataKeys == nullptr && (e = KeySafeUserRing_Create(&info->ancestorDataKeys)) != 0) {
         Log_Message("SNAPSHOT: %s: Failed to create new parent data keys: %s.\n", fn,
                     KeySafeError_ToString((KeySafeError)e));
         return fail;
      }
      // Added to the ancestor ring before the release below; in the other order the key could be
      // gone before the ring has it.
      if ((e = KeySafeUserRing_AddKey(info->ancestorDataKeys, info->dataKey)) != 0) {
         Log_Message("SNAPSHOT: %s: Failed to add key to parent data keys: %s.\n", fn,
                     KeySafeError_ToString((KeySafeError)e));
         return fail;
      }
      CryptoKey_Release(info->dataKey);
      info->dataKey = nullptr;
   }
   const CryptoCipher *cipher = nullptr;
   // The new key uses the cipher of the user ring that unlocks the configuration, so info->ring
   // has to be set before this call.
   if ((e = KeySafeUserRing_GetCipher(info->ring, &cipher)) != 0) {
      Log_Message("SNAPSHOT: %s: Failed to determine cipher type: %s.\n", fn, KeySafeError_ToString((KeySafeError)e));
      return fail;
   }
   KeySafeUserRing_Destroy(info->dataKeys);
   // Cleared at once, so a failure in the next steps does not leave the record pointing at the
   // destroyed ring.
   info->dataKeys = nullptr;
   // The order matters: the key must exist before it can be added, and the chain stops at the
   // first step that fails.
   if (CryptoKey_Generate(cipher, &info->dataKey) != 0 ||
       (e = KeySafeUserRing_Create(&info->dataKeys)) != 0 ||
       (e = KeySafeUserRing_AddKey(info->dataKeys, info->dataKey)) != 0) {
      Log_Message("SNAPSHOT: %s: Failed to generate new data key: %s.\n", fn, KeySafeError_ToString((KeySafeError)e));
      return fail;
   }
   if (info->allDataKeys == nullptr && (e = KeySafeUserRing_Create(&info->allDataKeys)) != 0) {
      Log_Message("SNAPSHOT: %s: Failed to create new all data keys: %s.\n", fn,
                  KeySafeError_ToString((KeySafeError)e));
      return fail;
   }
   if ((e = KeySafeUserRing_AddKey(info->allDataKeys, info->dataKey)) != 0) {
      Log_Message("SNAPSHOT: %s: Failed to add key to all data keys: %s.\n", fn,
                  KeySafeError_ToString((KeySafeError)e));
      return fail;
   }
   return 0;
}

// Starts from parameters that keep the source disk's layout and then bends them to opts->diskType.
// SnapshotCloneDisk and SnapshotGetSpaceNeededForDisk both come through here, so the space
// estimate is made for the same kind of disk that is later written.
SnapshotError
SnapshotCloneDiskParam(DiskLibHandle *disk, const char *newName,
                       const SnapshotCloneOptions *opts, DiskLibCreateParams *params)
{
   const char *fn = "SnapshotCloneDiskParam";
   DiskLibError derr =
      DiskLib_GetCreateParams(disk, DISKLIB_CREATE_PARAMS_SAME, newName, 0, 0, 0, nullptr, params);
   if (!DiskLib_IsSuccess(derr)) {
      return SnapshotMakeFileIOError(FILEIO_ERROR);
   }
   int type = opts != nullptr ? opts->diskType : SNAPSHOT_CLONE_DISK_KEEP;
   if (type == SNAPSHOT_CLONE_DISK_PREALLOCATED) {
      Log_Message("SNAPSHOT: %s: forcing \"%s\" to be cloned as a 2 GB preallocated disk.\n", fn,
                  newName);
      params->kind = DISKLIB_KIND_SPLIT_FLAT;
      params->compression = 0;
   }
   if (type == SNAPSHOT_CLONE_DISK_COMPRESSED) {
      Log_Message("SNAPSHOT: %s: forcing \"%s\" to be compressed.\n", fn, newName);
      params->compression = 1;
      // Compressed is sparse plus a flag, so the type falls through to the next test. A split flat
      // source with type 3 gets compression 1, then the split sparse kind and its extent size; a
      // source that is already split sparse only gets the compression.
      type = SNAPSHOT_CLONE_DISK_SPARSE;
   }
   if (type == SNAPSHOT_CLONE_DISK_SPARSE && params->kind != DISKLIB_KIND_SPLIT_SPARSE) {
      Log_Message("SNAPSHOT: %s: forcing \"%s\" to be cloned as a 2 GB sparse disk.\n", fn,
                  newName);
      params->kind = DISKLIB_KIND_SPLIT_SPARSE;
      params->extentSize = (uint64_t)DiskLib_Options()->twoGBSparseExtentSize;
   }
   // Compression goes with sparse kinds only, so it is cleared for the rest, including a kept flat
   // kind.
   if (!DiskLibKind_IsSparse(params->kind)) {
      params->compression = 0;
   }
   return 0;
}

// Copies one disk with its whole chain into a single new disk and, only when everything succeeded,
// renames *disk to the copy. SnapshotCloneDisks depends on that: after a failure fileName must
// still name the source.
SnapshotError
SnapshotCloneDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, SnapshotProgress *progress,
                  const SnapshotCloneOptions *opts)
{
   const char *fn = "SnapshotCloneDisk";
   DiskLibHandle *h = nullptr;
   // allDataKeys is used because the links of the chain may be under older keys than the clone's
   // new one.
   DiskLibError derr = DiskLib_Open(disk->fileName, kSourceOpenFlags, info->allDataKeys, &h);
   if (!DiskLib_IsSuccess(derr)) {
      Log_Message("SNAPSHOT: %s: Failed to open disk '%s': %s (%d).\n", fn, disk->fileName,
                  DiskLib_ErrorText(derr), (int)derr);
      return SnapshotMakeDiskLibError(derr);
   }
   SnapshotError err = 0;
   bool encryptData = false, encryptDescriptor = false;
   DiskLibInfo *diskInfo = nullptr;
   derr = DiskLib_GetInfo(h, &diskInfo);
   if (!DiskLib_IsSuccess(derr)) {
      Log_Message("SNAPSHOT: %s: Failed to get info for disk '%s' : %s (%d).\n", fn, disk->fileName,
                  DiskLib_ErrorText(derr), (int)derr);
      DiskLib_Close(h);
      return SnapshotMakeDiskLibError(derr);
   }
   // Asked before the info is freed: what the clone's encryption should be depends on the options
   // and on how the source disk is encrypted.
   SnapshotCryptoWanted(opts, diskInfo->dataEncrypted, diskInfo->descriptorEncrypted, &encryptData,
                        &encryptDescriptor);
   DiskLib_FreeInfo(diskInfo);
   char *name = SnapshotDiskName(0, disk, info, true);
   DiskLibCreateParams params = {};
   // Declared at this level because params keeps a pointer to it that must stay valid through
   // DiskLib_Clone.
   DiskLibOpParams op = {};
   if (name == nullptr) {
      err = SnapshotMakeFileIOError(FILEIO_ERROR);
   } else {
      err = SnapshotCloneDiskParam(h, name, opts, &params);
      if (err != 0) {
         Log_Message("SNAPSHOT: %s: Failed to get createParam for '%s': %s (%d).", fn, name,
                     Snapshot_ErrorText(err), (int)SnapshotErrorKind(err));
      }
   }
   if (err == 0 && encryptData) {
      err = SnapshotDiskCryptParams(info, fn, disk->fileName, &op);
      params.opParams = &op;
   }
   if (err == 0) {
      derr = DiskLib_Clone(h, &params, ReportDiskProgress, progress);
      if (!DiskLib_IsSuccess(derr)) {
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   DiskLib_Close(h);
   // The descriptor is encrypted as a separate step, on the finished new disk and after the source
   // has been closed.
   if (err == 0 && encryptDescriptor) {
      err = SnapshotEncryptDescriptor(info, fn, "clone", name);
   }
   if (err == 0) {
      Replace(&disk->fileName, name);
   } else {
      Log_Message("SNAPSHOT: %s failed: %s.\n", fn, Snapshot_ErrorText(err));
   }
   free(name);
   return err;
}

// Copies the disks of the current state one by one, counting each as one progress step. The first
// error ends the loop, and the copies finished before it are deleted again.
SnapshotError
SnapshotCloneDisks(SnapshotProgress *progress, SnapshotConfigInfo *info,
                   const SnapshotCloneOptions *opts)
{
   SnapshotTreeNode *cs = info->currentState;
   progress->totalSteps = cs->numDisks;
   std::vector<int> made;
   SnapshotError err = 0;
   for (int i = 0; i < cs->numDisks && err == 0; i++) {
      progress->step = i;
      // A slot without a file has nothing to copy, but it still counts in totalSteps.
      if (cs->disks[i].fileName == nullptr) {
         continue;
      }
      err = SnapshotCloneDisk(info, &cs->disks[i], progress, opts);
      if (err == 0) {
         // Only finished copies are noted. Their fileName now names the new disk, so the unlink
         // below removes the copy; noting a disk that was not renamed would delete the source's
         // own disk.
         made.push_back(i);
      }
   }
   if (err != 0) {
      const SnapshotDiskOps *ops = SnapshotDisks();
      for (auto i = made.rbegin(); i != made.rend(); ++i) {
         ops->unlink(ops->data, cs->disks[*i].fileName, info->allDataKeys);
      }
   }
   return SnapshotLogFailure("SnapshotCloneDisks", err);
}

SnapshotError
SnapshotGetSpaceNeededForDisk(SnapshotConfigInfo *info, const SnapshotDiskInfo *disk,
                              const SnapshotCloneOptions *opts, uint64_t *bytes)
{
   const char *fn = "SnapshotGetSpaceNeededForDisk";
   *bytes = 0;
   DiskLibHandle *h = nullptr;
   DiskLibError derr = DiskLib_Open(disk->fileName, kSourceOpenFlags, info->allDataKeys, &h);
   if (!DiskLib_IsSuccess(derr)) {
      Log_Message("SNAPSHOT: %s Failed to open disk '%s': %s (%d).\n", fn, disk->fileName,
                  DiskLib_ErrorText(derr), (int)derr);
      return SnapshotMakeDiskLibError(derr);
   }
   DiskLibCreateParams params = {};
   // The source's own name serves as the new name, because only a size is asked for here.
   SnapshotError err = SnapshotCloneDiskParam(h, disk->fileName, opts, &params);
   if (err == 0) {
      derr = DiskLib_GetSpaceForClone(h, &params, bytes);
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("SNAPSHOT: %s Failed to get clonedSize for '%s': %s (%d).", fn,
                     disk->fileName, DiskLib_ErrorText(derr), (int)derr);
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   DiskLib_Close(h);
   return err;
}

// Adds up the disks of the chosen node: two disks needing 3 GB and 5 GB and a slot without a file
// give 8 GB. After an error *bytes may hold the sum so far, so check the result before using it.
SnapshotError
SnapshotGetSpaceRequiredForClone(uint32_t uid, SnapshotConfigInfo *info,
                                 const SnapshotCloneOptions *opts, uint64_t *bytes)
{
   *bytes = 0;
   SnapshotTreeNode *node = CloneSourceNode(info, uid);
   if (node == nullptr) {
      return SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
   }
   for (int i = 0; i < node->numDisks; i++) {
      if (node->disks[i].fileName == nullptr) {
         continue;
      }
      uint64_t one = 0;
      SnapshotError err = SnapshotGetSpaceNeededForDisk(info, &node->disks[i], opts, &one);
      if (err != 0) {
         return err;
      }
      *bytes += one;
   }
   return 0;
}

// Public form of the sum above. The machine is read without a lock, so the figure holds for the
// moment of the call, and SnapshotClone works it out afresh.
SnapshotError
Snapshot_GetSpaceRequiredForClone(const char *configPath, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, uint32_t uid,
                                  const SnapshotCloneOptions *opts, uint64_t *bytes)
{
   const char *fn = "Snapshot_GetSpaceRequiredForClone";
   if (configPath == nullptr || bytes == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_NONE, &info);
   if (err == 0) {
      err = SnapshotGetSpaceRequiredForClone(uid, info, opts, bytes);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Runs in stages: check the target, copy or restore the configuration and nvram, read them back as
// dst, give dst its own keys, paths and identity, make the disks, and write dst last. For a linked
// clone with the record flag of a source that is no template, src must be held with the write lock
// and uid must name a snapshot; Snapshot_CloneWithFlags sees to both.
SnapshotError
SnapshotClone(int type, SnapshotConfigInfo *src, uint32_t uid, uint32_t flags,
              const char *newConfigPath, const char *displayName,
              const SnapshotCloneOptions *opts, SnapshotProgressFunc callback, void *data)
{
   const char *fn = "SnapshotClone";
   bool linked = type == SNAPSHOT_CLONE_LINKED;
   bool overwrite = (flags & SNAPSHOT_CLONE_OVERWRITE) != 0;
   if (overwrite && !linked) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   CloneFiles f = NameCloneFiles(newConfigPath);
   if (access(f.dir.c_str(), W_OK) != 0) {
      // Saved first, because logging may change errno.
      int e = errno;
      Log_Message("SNAPSHOT: SnapshotClone: can't write to directory '%s': %s\n", f.dir.c_str(),
                  strerror(e));
      return SnapshotLogFailure(fn, SnapshotErrnoToError(e));
   }
   std::vector<std::string> taken = {f.cfg, f.nvram, f.db};
   if (src->applianceViewEnabled && src->applianceLogo != nullptr && src->applianceLogo[0] != '\0') {
      /* The logo will be copied in under its own name. */
      char *dir = nullptr, *base = nullptr;
      File_SplitDirBase(src->applianceLogo, &dir, &base);
      char *logo = File_PathJoinSep(f.dir.c_str(), base);
      taken.push_back(logo);
      free(logo);
      free(dir);
      free(base);
   }
   // All targets are checked before any is removed, so an error on the last one leaves the earlier
   // files in place.
   for (const std::string &path : taken) {
      SnapshotError err = CheckAbsent(fn, path, overwrite);
      if (err != 0) {
         return SnapshotLogFailure(fn, err);
      }
   }
   if (overwrite) {
      for (const std::string &path : taken) {
         File_Unlink(path.c_str());
      }
   }

   SnapshotError err = 0;
   // A linked clone starts with new, empty child disks, so only a full clone is measured. The
   // caller can switch the check off.
   if (!linked && !(opts != nullptr && opts->skipSpaceCheck)) {
      uint64_t needed = 0;
      err = SnapshotGetSpaceRequiredForClone(uid, src, opts, &needed);
      uint64_t avail = err == 0 ? File_GetFreeSpace(f.dir.c_str()) : 0;
      // The largest value is how File_GetFreeSpace says it could not tell; taken as a size, it
      // would pass any need.
      if (err == 0 && avail == UINT64_MAX) {
         err = SnapshotMakeError(SNAPSHOT_NOTPATH);
      } else if (err == 0 && avail < needed) {
         Log_Message("SNAPSHOT: %s: %llu bytes needed, %llu free in '%s'.\n", fn,
                     (unsigned long long)needed, (unsigned long long)avail, f.dir.c_str());
         // The error carries the need in units of 65536 bytes, rounded up, so that large sizes fit
         // its 32-bit code: 100000 bytes give (100000 + 65535) >> 16 = 2.
         err = SnapshotMakeDiskLibError(
            DiskLib_MakeError(DISKLIBERR_NO_SPACE, (uint32_t)((needed + 0xFFFF) >> 16)));
      }
      if (err != 0) {
         return SnapshotLogFailure(fn, err);
      }
   }

   /* From here on a failure removes the new machine's files. */
   SnapshotTreeNode *node = nullptr;
   char *snapPath = nullptr;
   // The current state is cloned from the live files, and a source without an nvram file is
   // accepted. A snapshot is cloned from the configuration and nvram held in its snapshot file, so
   // the source's later changes to them do not reach the clone.
   if (uid == 0) {
      if (!File_Copy(src->cfgPath, f.cfg.c_str(), false)) {
         Log_Message("SNAPSHOT: %s: couldn't copy '%s' to '%s'.\n", fn, src->cfgPath, f.cfg.c_str());
         err = SnapshotMakeError(SNAPSHOT_NOPERM);
      } else if (src->nvramFullPath != nullptr && File_PathExists(src->nvramFullPath) &&
                 !File_Copy(src->nvramFullPath, f.nvram.c_str(), false)) {
         Log_Message("SNAPSHOT: %s: couldn't copy '%s' to '%s'.\n", fn, src->nvramFullPath,
                     f.nvram.c_str());
         err = SnapshotMakeError(SNAPSHOT_NOPERM);
      }
   } else {
      node = SnapshotTree_FindByUID(src->root, uid);
      if (node == nullptr || node == src->root) {
         Log_Message("SNAPSHOT: %s: Couldn't find snapshot with UID %d.\n", fn, (int)uid);
         err = SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
      } else if (node->fileName == nullptr || !SnapshotGetFullPath(src, node->fileName, &snapPath) ||
                 !File_PathExists(snapPath)) {
         Log_Message("SNAPSHOT: %s: Couldn't find snapshot file '%s'.\n", fn,
                     node->fileName != nullptr ? node->fileName : "");
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND);
      } else {
         err = SnapshotRestoreFiles(src, snapPath, f.cfg.c_str(), f.nvram.c_str(), nullptr);
      }
   }

   SnapshotConfigInfo *dst = nullptr;
   if (err == 0) {
      // Read back with the source's locator state and ring, since the copy is still encrypted the
      // way the source was. The write lock is held until dst is freed.
      err = SnapshotConfigInfoRead(f.cfg.c_str(), src->ctx, src->ring, false, SNAPSHOT_LOCK_WRITE,
                                   &dst);
   }
   if (err == 0) {
      // These must be set before CloneKeys, which re-keys whatever file nvramFullPath names.
      Replace(&dst->nvram, f.nvramName.c_str());
      Replace(&dst->nvramFullPath, f.nvram.c_str());
      err = CloneKeys(src, dst, opts);
   }
   if (err == 0) {
      Replace(&dst->workingDir, nullptr);
      // The clone's disk entries still name the source's files at this point, so the search path
      // has to reach the source's directories.
      std::string search = CloneSearchPath(src);
      Replace(&dst->fileSearchPath, search.c_str());
      Replace(&dst->searchPath, search.c_str());
      Replace(&dst->displayName, displayName);
      dst->templateVM = false;
      CopyApplianceLogo(src, dst, f);
      // Any clone-of entry copied from the source is dropped. A linked clone then names the
      // source, and a full clone names nobody; without the flag the copied list stays.
      if ((flags & SNAPSHOT_CLONE_RECORD) != 0) {
         SnapshotStringList_Free(dst->cloneOf);
         dst->cloneOf = nullptr;
         if (linked) {
            SnapshotStringList_Prepend(&dst->cloneOf, src->cfgPath);
         }
      }
      // The source's suspend state is not the clone's, so it is dropped. A snapshot that was not
      // taken powered off supplies the state instead: the clone uses the source's snapshot file
      // directly, and both the record and the file are marked read-only so that resuming the clone
      // does not alter the snapshot.
      Replace(&dst->vmState, nullptr);
      dst->vmStateReadOnly = false;
      if (node != nullptr && node->type != SNAPSHOT_TYPE_POWERED_OFF) {
         Replace(&dst->vmState, snapPath);
         dst->vmStateReadOnly = true;
         PlatFileOps_SetAttributes(snapPath, PLAT_FILE_ATTRIBUTE_READONLY);
      }
      // Makes the snapshot's disks those of dst's current state, which is what the linked and full
      // steps below work on. For uid 0 the copied configuration already lists the right disks.
      if (node != nullptr) {
         SnapshotTakeSnapshotDisks(dst->currentState, node);
      }
      /* Relative disk names are the source's files. */
      char *ownDir = dst->vmDir;
      dst->vmDir = src->vmDir;
      err = SnapshotConfigInfoExpand(dst, false);
      dst->vmDir = ownDir;
   }
   if (err == 0) {
      SnapshotCarryOverSettings(src, dst);
      // Comes after the carry-over, so the cleared identity has the last word over any setting
      // brought from the source.
      ClearIdentity(dst, opts);
      if (linked) {
         // Puts a new child disk over each source disk. Existing files may be replaced only if the
         // caller asked for overwriting.
         err = SnapshotBranch(dst, overwrite ? (uint32_t)SNAPSHOT_BRANCH_OVERWRITE : 0u, true, false,
                              dst->currentState, opts);
         // The snapshot remembers its clone, so the source's database is written here. A template
         // source is left unwritten. node is set because linked clones of uid 0 are refused by
         // Snapshot_CloneWithFlags.
         if (err == 0 && (flags & SNAPSHOT_CLONE_RECORD) != 0 && !src->templateVM) {
            SnapshotStringList_Prepend(&node->cloneList, f.cfg.c_str());
            err = SnapshotConfigInfoWrite(src);
         }
      } else {
         SnapshotProgress progress = {callback, data, 0, 0};
         err = SnapshotCloneDisks(&progress, dst, opts);
         if (err == 0) {
            // All disks now lie in the clone's own directory, so the source's directories leave
            // the search path. A linked clone keeps them, because it goes on using the source's
            // disks.
            Replace(&dst->fileSearchPath, ".");
            Replace(&dst->searchPath, ".");
         }
      }
   }
   if (err == 0) {
      // Written last, when the record names the new disks; written earlier, it would describe the
      // source's disks as the clone's.
      err = SnapshotConfigInfoWrite(dst);
   }
   // Freed before the files below are unlinked, so the locks on them are given up first.
   SnapshotConfigInfoFree(dst);
   free(snapPath);
   if (err != 0) {
      // Runs for a failure at any stage since the copying began, so some of these files may not
      // exist yet and the results of the unlinks are ignored.
      for (const std::string *path : {&f.nvram, &f.db, &f.cfg}) {
         File_Unlink(path->c_str());
      }
   }
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_CloneWithFlags(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                        uint32_t uid, int type, uint32_t flags, const char *newConfigPath,
                        const char *displayName, const SnapshotCloneOptions *opts,
                        SnapshotProgressFunc callback, void *data)
{
   const char *fn = "Snapshot_CloneWithFlags";
   bool linked = type == SNAPSHOT_CLONE_LINKED;
   // A linked clone needs a real snapshot: uid 0 leaves SnapshotClone without a node whose clone
   // list it can write. callback is required for linked clones too, though they never call it.
   if (configPath == nullptr || newConfigPath == nullptr || (linked && uid == 0) ||
       (type != SNAPSHOT_CLONE_FULL && !linked) || callback == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   bool noLock = opts != nullptr && opts->noLock;
   SnapshotConfigInfo *src = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(configPath, ctx, ring,
                                             noLock ? SNAPSHOT_LOCK_NONE : SNAPSHOT_LOCK_READ, &src);
   // Whether the write lock is needed depends on templateVM, which is known only after a first
   // read. The record is then dropped and read again under the stronger lock, so what gets written
   // back is based on what was read while holding it.
   if (err == 0 && linked && (flags & SNAPSHOT_CLONE_RECORD) != 0 && !src->templateVM) {
      /* Its snapshot's clone list will be written. */
      SnapshotConfigInfoFree(src);
      src = nullptr;
      err = SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &src);
   }
   // Property 1 makes CloneKeys throw away the ancestor keys, but a linked clone still has to read
   // the source's encrypted disks through its parents.
   if (err == 0 && linked && opts != nullptr && opts->cryptoProperty == 1) {
      Log_Message("SNAPSHOT: %s: Invalid crypto property for linked clone.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_INVAL);
   }
   // The disk type takes effect in SnapshotCloneDiskParam while a disk is copied, and a linked
   // clone copies none.
   if (err == 0 && linked && opts != nullptr && opts->diskType != SNAPSHOT_CLONE_DISK_KEEP) {
      Log_Message("SNAPSHOT: %s: Cannot change disk type for a linked clone.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_INVAL);
   }
   if (err == 0) {
      err = SnapshotClone(type, src, uid, flags, newConfigPath, displayName, opts, callback, data);
   }
   SnapshotConfigInfoFree(src);
   return SnapshotLogFailure(fn, err);
}

// Same as Snapshot_CloneWithFlags with only the record flag: existing target files are never
// replaced, and a linked clone is entered in both machines.
SnapshotError
Snapshot_CloneVM(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring, uint32_t uid,
                 int type, const char *newConfigPath, const char *displayName,
                 const SnapshotCloneOptions *opts, SnapshotProgressFunc callback, void *data)
{
   if (type != SNAPSHOT_CLONE_FULL && type != SNAPSHOT_CLONE_LINKED) {
      return SnapshotLogFailure("Snapshot_CloneVM", SnapshotMakeError(SNAPSHOT_INVAL));
   }
   return Snapshot_CloneWithFlags(configPath, ctx, ring, uid, type, SNAPSHOT_CLONE_RECORD,
                                  newConfigPath, displayName, opts, callback, data);
}
