/*
 * vmencryptorReencrypt.cpp --
 *
 *    Re-encryption of a whole virtual machine (VMEncryptor_ReencryptVM,
 *    VMEncryptor_RekeyVM) in its three phases: prepare (VERVP: the
 *    configuration loaded and unlocked with a private copy of the caller's
 *    key ring), start (VERVS: the state built, then a new copy of every
 *    data file and disk of the machine and of each snapshot written beside
 *    it; any failure or a cancel abandons every copy) and commit (VERVC:
 *    each copy of the current state moved over its file, then the
 *    configuration, with its new "dataFileKey" and "cryptoState", re-keyed
 *    and written in one write; then VERSC: the snapshots' copies, the
 *    snapshot database under the new data key and each snapshot's stored
 *    configuration).
 *
 *    Migration of a machine of the older managed layout (VMEncryptor_MigrateVM)
 *    runs the same phases over what that layout has: its data files are
 *    under the key "ancillaryFiles.key" and each disk under its device's
 *    "<device>.key"; it has no snapshots, and the snapshot library does not
 *    read its configuration, so its files are listed from the configuration
 *    itself. The commit drops those keys for one "dataFileKey" and does the
 *    same to the backup configuration ("qor.sav"), which then still opens
 *    the machine's files.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/encFile.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "snapshot/snapshot.h"

namespace {

/* A file or disk of the machine's own (snapshot -1) or of snapshot record number snapshot. */
struct DataFileRecord {
   std::string path;
   uint64_t size = 0;
   EncFileRekey *rekey = nullptr;
   int snapshot = -1;
};

struct DiskRecord {
   std::string path;
   uint64_t size = 0;
   void *handle = nullptr;
   int snapshot = -1;
   KeySafeUserRing *oldKeys = nullptr;   /* borrowed; NULL: the machine's disk keys */
};

/* A snapshot's configuration as it is stored again at the commit. */
struct SnapshotRecord {
   uint32_t uid = 0;
   std::string text;
};

/* VMEncryptorReencryptState: what start builds and commit or abort consumes. */
struct ReencryptState {
   VMEncryptorDict dict;
   std::string path;
   KeyLocatorState *keyRing = nullptr;
   KeySafeUserRing *keyCache = nullptr;      /* the caller's */
   int oldState = 0;
   int newState = 0;
   bool rekeyData = false;
   int diskOp = VMENCRYPTOR_DISK_OP_NONE;
   VMEncryptorKeys old;
   CryptoKey *fileKey = nullptr;             /* older layout: the data files' key (owned) */
   std::vector<KeySafeUserRing *> deviceKeys;   /* older layout: the disks' keys (owned) */
   std::vector<std::string> legacyKeyNames;     /* older layout: entries the commit drops */
   CryptoKey *newDataKey = nullptr;
   KeySafeUserRing *newDiskKeys = nullptr;
   std::vector<DataFileRecord> files;
   std::vector<DiskRecord> disks;
   std::vector<SnapshotRecord> snapshots;
   std::string dbPath;
   VMEncryptorDict db;      /* the snapshot database, unlocked; written when dbLoaded */
   bool dbLoaded = false;
   uint64_t total = 0;
   uint64_t done = 0;
   VMEncryptorProgressFunc progress = nullptr;
   void *progressData = nullptr;
   bool committing = false;

   ~ReencryptState()
   {
      /* Whatever was started and not committed is abandoned: the files stay as they were. */
      for (DataFileRecord &f : files) {
         EncFile_RekeyAbort(f.rekey);
      }
      for (DiskRecord &d : disks) {
         if (d.handle != nullptr) {
            const VMEncryptorDiskOps *ops = VMEncryptorDisks();
            ops->reencryptAbort(ops->data, d.handle);
         }
      }
      for (SnapshotRecord &r : snapshots) {
         std::fill(r.text.begin(), r.text.end(), '\0');
      }
      CryptoKey_Release(newDataKey);
      CryptoKey_Release(fileKey);
      for (KeySafeUserRing *r : deviceKeys) {
         KeySafeUserRing_Destroy(r);
      }
      KeySafeUserRing_Destroy(newDiskKeys);
      KeyLocator_FreeState(keyRing);
   }
};

/* The callback's answer; false means cancel (never while committing). */
bool
Report(ReencryptState *st)
{
   if (st->progress == nullptr) {
      return true;
   }
   int percent = st->total == 0 ? 100 : (int)(st->done * 100 / st->total);
   bool go = st->progress(st->progressData, percent > 100 ? 100 : percent, st->committing);
   return go || st->committing;
}

/* VERVP. */
VMEncryptorError
Prepare(ReencryptState *st, const char *configPath, KeyLocatorState *keyRing)
{
   if (!KeyLocator_AllocState(nullptr, nullptr, &st->keyRing)) {
      Log_Message("VERVP: KL_AS failed\n");
      return VMENCRYPTOR_CRYPTO;
   }
   KeyLocator_EnableCache(st->keyRing);
   if (keyRing != nullptr && KeyLocator_CopyCache(keyRing, st->keyRing) != 0) {
      Log_Message("VERVP: KL_EKC failed\n");
      return VMENCRYPTOR_CRYPTO;
   }
   st->path = configPath;
   if (!Dictionary_Load(st->dict.d, configPath, 0)) {
      Log_Message("VERVP: Dictionary_Load failed, path \"%s\"\n", configPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   if (!Dictionary_Unlock(st->dict.d, st->keyRing, st->keyCache, 0)) {
      Log_Message("VERVP: Dictionary_Unlock failed, path \"%s\"\n", configPath);
      return VMENCRYPTOR_CANNOT_UNLOCK;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* "dataFileKey" set to key's exported form, or removed when there is no key. */
VMEncryptorError
StoreDataKey(Dictionary *dict, CryptoKey *key)
{
   if (key == nullptr) {
      Dictionary_UnsetF(dict, "dataFileKey");
      return VMENCRYPTOR_SUCCESS;
   }
   char *text = nullptr;
   size_t length = 0;
   if (CryptoKey_Export(key, nullptr, &text, &length) != 0) {
      Log_Message("VEBVRS: VESDFK failed\n");
      return VMENCRYPTOR_CRYPTO;
   }
   Dictionary_SetStringF(dict, text, "dataFileKey");
   memset(text, 0, length);
   free(text);
   return VMENCRYPTOR_SUCCESS;
}

/* What a snapshot holds: its file and its disks (full paths). */
struct SnapshotFiles {
   uint32_t uid = 0;
   std::string file;
   std::vector<std::string> disks;
};

/* A path of the snapshot tree, relative to the machine's directory unless full. */
std::string
InMachineDir(const std::string &configPath, const char *name)
{
   if (File_IsFullPath(name)) {
      return name;
   }
   char *dir = nullptr;
   File_SplitDirBase(configPath.c_str(), &dir, nullptr);
   char *joined = File_PathJoinSep(dir, name);
   std::string path = joined;
   free(joined);
   free(dir);
   return path;
}

/* VECSRA's walk of the tree: refused for linked clones; screenshots carry no state. */
VMEncryptorError
ListSnapshots(ReencryptState *st, std::vector<SnapshotFiles> *out)
{
   SnapshotTree *tree = nullptr;
   SnapshotError serr = Snapshot_GetTree(st->path.c_str(), st->keyRing, st->keyCache, &tree);
   if (serr != 0) {
      Log_Message("VECSRA: Snapshot_GetTree failed.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   bool clones = false;
   for (int i = 0; i < tree->numEntries; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      clones = clones || e.cloneList != nullptr;
      if (e.type == SNAPSHOT_TYPE_SCREENSHOT || e.fileName == nullptr) {
         continue;
      }
      SnapshotFiles f;
      f.uid = e.uid;
      f.file = InMachineDir(st->path, e.fileName);
      for (SnapshotStringList *d = e.diskFiles; d != nullptr; d = d->next) {
         f.disks.push_back(InMachineDir(st->path, d->str));
      }
      out->push_back(std::move(f));
   }
   Snapshot_FreeTree(tree);
   if (clones) {
      Log_Message("VECSRA: VM has linked clones, can't reencrypt.\n");
      return VMENCRYPTOR_LINKED_CLONES;
   }
   return VMENCRYPTOR_SUCCESS;
}

void
AddDataFile(ReencryptState *st, const std::string &path, int snapshot)
{
   DataFileRecord r;
   r.path = path;
   r.snapshot = snapshot;
   int64_t size = File_GetSizeEx(path.c_str());
   r.size = size > 0 ? (uint64_t)size : 0;
   st->total += r.size;
   st->files.push_back(r);
}

/* Disks shared by several states (a snapshot's disk is the parent of the next) go once. */
void
AddDisks(ReencryptState *st, const std::vector<std::string> &paths, int snapshot,
         std::set<std::string> *seen, KeySafeUserRing *oldKeys = nullptr)
{
   const VMEncryptorDiskOps *ops = VMEncryptorDisks();
   for (const std::string &d : paths) {
      char *full = File_FullPath(d.c_str());
      std::string key = full != nullptr ? full : d;
      free(full);
      if (!seen->insert(key).second) {
         continue;
      }
      DiskRecord r;
      r.path = d;
      r.snapshot = snapshot;
      r.oldKeys = oldKeys;
      if (!DiskLib_IsSuccess(ops->getSize(ops->data, d.c_str(),
                                          oldKeys != nullptr ? oldKeys : st->old.diskKeys,
                                          &r.size))) {
         Log_Message("VERDS: Error getting disk size, DiskLib_ReencryptStart progress will be "
                     "ignored for %s\n",
                     d.c_str());
         r.size = 0;
      }
      st->total += r.size;
      st->disks.push_back(r);
   }
}

/*
 * The configuration snapshot uid stores, as it is written back at the
 * commit: the new data key and state, re-keyed as the machine's is.
 */
VMEncryptorError
PrepareSnapshotConfig(ReencryptState *st, uint32_t uid, KeySafeUserRing *newAuthKeys,
                      bool rekeyConfig, std::string *out)
{
   char *text = nullptr;
   if (Snapshot_GetConfig(st->path.c_str(), st->keyRing, st->keyCache, uid, &text) != 0) {
      Log_Message("VECSRA: Snapshot_GetConfig failed.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   VMEncryptorDict cfg;
   bool loaded = Dictionary_LoadFromBuffer(cfg.d, text, 0, false);
   memset(text, 0, strlen(text));
   free(text);
   if (!loaded || (Dictionary_IsEncrypted(cfg.d) &&
                   !Dictionary_Unlock(cfg.d, st->keyRing, st->keyCache, 0))) {
      Log_Message("VECSRA: Dictionary_LoadFromBuffer failed.\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   VMEncryptorError err = StoreDataKey(cfg.d, st->newDataKey);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   VMEncryptor_SetCryptoState(cfg.d, st->newState);
   if (rekeyConfig &&
       !Dictionary_Rekey(cfg.d, st->newState == VMENCRYPTOR_STATE_NONE ? nullptr : newAuthKeys)) {
      Log_Message("VECSRA: Dictionary_Rekey failed.\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   char *buffer = nullptr;
   size_t length = 0;
   if (!Dictionary_WriteToBuffer(cfg.d, Dictionary_IsEncrypted(cfg.d), &buffer, &length)) {
      Log_Message("VECSRA: Dictionary_WriteToBuffer failed.\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   out->assign(buffer, length);
   memset(buffer, 0, length);
   free(buffer);
   return VMENCRYPTOR_SUCCESS;
}

/* The snapshot database is locked with the data key: loaded now, re-keyed at the commit. */
VMEncryptorError
LoadSnapshotDatabase(ReencryptState *st)
{
   size_t n = st->path.size();
   st->dbPath = (n > 4 && st->path[n - 4] == '.' ? st->path.substr(0, n - 4) : st->path) + ".pqsd";
   if (File_GetSizeEx(st->dbPath.c_str()) <= 0) {
      return VMENCRYPTOR_SUCCESS;
   }
   if (!Dictionary_LoadAndUnlock(st->db.d, st->dbPath.c_str(), nullptr, st->old.diskKeys, 0)) {
      Log_Message("VECSRA: the snapshot database \"%s\" does not open.\n", st->dbPath.c_str());
      return VMENCRYPTOR_DICTIONARY;
   }
   st->dbLoaded = true;
   return VMENCRYPTOR_SUCCESS;
}

/* The new data key and the ring the disks are sealed for (none for state none). */
VMEncryptorError
MakeNewKeys(ReencryptState *st, KeySafeUserRing *newAuthKeys)
{
   /*
    * Every state but none has a data key: encrypted data is under it, and
    * so are the NVRAM file, the suspend and snapshot files, the snapshot
    * database and the disks' descriptors of an obfuscated machine, whose
    * disk data alone stays in the clear.
    */
   bool keyed = st->newState != VMENCRYPTOR_STATE_NONE &&
                (newAuthKeys != nullptr || st->old.dataKey != nullptr);
   if (!keyed) {
      return VMENCRYPTOR_SUCCESS;
   }
   if (st->old.dataKey == nullptr || st->rekeyData) {
      const CryptoCipher *cipher = nullptr;
      if (newAuthKeys != nullptr ? KeySafeUserRing_GetCipher(newAuthKeys, &cipher) != 0
                                 : (cipher = CryptoKey_GetCipher(st->old.dataKey)) == nullptr) {
         Log_Message("VEBVRS: couldn't determine cipher\n");
         return VMENCRYPTOR_KEYSAFE;
      }
      if (CryptoKey_Generate(cipher, &st->newDataKey) != 0) {
         Log_Message("VEBVRS: VE_CDFK failed\n");
         return VMENCRYPTOR_CRYPTO;
      }
   } else {
      st->newDataKey = CryptoKey_Clone(st->old.dataKey);
   }
   VMEncryptorError err =
      VMEncryptorMakeDiskKeys(st->old.ancestors, st->newDataKey, &st->newDiskKeys);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log_Message("VEBVRS: KSUR_AR failed\n");
   }
   return err;
}

/* VEBVRS: keys, records and the progress total. */
VMEncryptorError
BuildState(ReencryptState *st, KeySafeUserRing *newAuthKeys, bool rekeyConfig)
{
   VMEncryptorError err = VMEncryptorReadDataKeys(st->dict.d, &st->old);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log_Message("VEBVRS: VEGDFK failed\n");
      return err;
   }
   err = MakeNewKeys(st, newAuthKeys);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   /* The new key goes into the configuration now; it is written only at the commit. */
   err = StoreDataKey(st->dict.d, st->newDataKey);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }

   std::vector<SnapshotFiles> snapshotFiles;
   err = ListSnapshots(st, &snapshotFiles);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   std::vector<std::string> files;
   if (VMEncryptorListDataFiles(st->path.c_str(), st->dict.d, st->keyRing, st->keyCache,
                                &files) != 0) {
      Log_Message("VEBVRS: S_GSF failed\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   for (const std::string &f : files) {
      AddDataFile(st, f, -1);
   }
   std::vector<std::string> disks;
   if (VMEncryptorListDisks(st->path.c_str(), st->keyRing, st->keyCache, &disks) != 0) {
      Log_Message("VEBVRS: S_GCD failed.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   std::set<std::string> seen;
   AddDisks(st, disks, -1, &seen);
   /* Each snapshot's files and the disks no newer state already holds. */
   for (const SnapshotFiles &f : snapshotFiles) {
      int index = (int)st->snapshots.size();
      SnapshotRecord r;
      r.uid = f.uid;
      err = PrepareSnapshotConfig(st, f.uid, newAuthKeys, rekeyConfig, &r.text);
      if (err != VMENCRYPTOR_SUCCESS) {
         return err;
      }
      st->snapshots.push_back(std::move(r));
      AddDataFile(st, f.file, index);
      AddDisks(st, f.disks, index, &seen);
   }
   return LoadSnapshotDatabase(st);
}

/* VERVS after the state is built. */
VMEncryptorError
Start(ReencryptState *st)
{
   for (DataFileRecord &f : st->files) {
      CryptoKey *oldKey = st->fileKey != nullptr ? st->fileKey : st->old.dataKey;
      int ferr = EncFile_RekeyStart(f.path.c_str(), oldKey, st->newDataKey, &f.rekey);
      if (ferr != 0) {
         Log_Message("VERAFS: EF_RS failed\n");
         Log_Message("VERVS: VERDFS of suspend file failed\n");
         return VMENCRYPTOR_FILEIO;
      }
      st->done += f.size;
      if (!Report(st)) {
         Log_Message("VERAFS: Cancelled\n");
         return VMENCRYPTOR_CANCELLED;
      }
   }
   for (DiskRecord &d : st->disks) {
      const VMEncryptorDiskOps *ops = VMEncryptorDisks();
      DiskLibError derr = ops->reencryptStart(ops->data, d.path.c_str(),
                                              d.oldKeys != nullptr ? d.oldKeys : st->old.diskKeys,
                                              st->newDiskKeys,
                                              VMEncryptor_IsEncryptedState(st->newState),
                                              st->diskOp, &d.handle);
      if (DiskLib_ErrorKind(derr) == 33) {
         Log_Message("VERDS: DiskLib_ReencryptStart cancelled\n");
         return VMENCRYPTOR_CANCELLED;
      }
      if (DiskLib_ErrorKind(derr) == 13) {
         Log_Message("VERDS: DiskLib_ReencryptStart not enough space\n");
         return VMENCRYPTOR_NO_SPACE;
      }
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("VERDS: DiskLib_ReencryptStart failed\n");
         Log_Message("VERVS: VERDS failed\n");
         return VMENCRYPTOR_DISKLIB;
      }
      st->done += d.size;
      if (!Report(st)) {
         Log_Message("VERDS: DiskLib_ReencryptStart cancelled\n");
         return VMENCRYPTOR_CANCELLED;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

/* The file and disk copies of one state (snapshot -1: the machine's own) put in place. */
VMEncryptorError
CommitCopies(ReencryptState *st, int snapshot)
{
   for (DataFileRecord &f : st->files) {
      if (f.snapshot != snapshot) {
         continue;
      }
      EncFileRekey *rekey = f.rekey;
      f.rekey = nullptr;
      if (EncFile_RekeyCommit(rekey) != 0) {
         Log_Message("VERDFC: EncFile_RekeyStart failed\n");
         Log_Message(snapshot < 0 ? "VERVC: VERDFC of suspend file failed\n"
                                  : "VERSC: VERDFC failed\n");
         return VMENCRYPTOR_FILEIO;
      }
   }
   const VMEncryptorDiskOps *ops = VMEncryptorDisks();
   for (DiskRecord &d : st->disks) {
      if (d.snapshot != snapshot) {
         continue;
      }
      void *handle = d.handle;
      d.handle = nullptr;
      if (!DiskLib_IsSuccess(ops->reencryptCommit(ops->data, handle))) {
         Log_Message("VERDC: DiskLib_ReencryptCommit failed\n");
         Log_Message(snapshot < 0 ? "VERVC: VERDC failed\n" : "VERSC: VERDC failed\n");
         return VMENCRYPTOR_DISKLIB;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

/*
 * VERSC, after the configuration is written: each snapshot's copies, the
 * snapshot database under the new data key, then each snapshot's own
 * configuration (read through the new configuration, with keys that open it).
 */
VMEncryptorError
CommitSnapshots(ReencryptState *st, KeySafeUserRing *configKeys)
{
   for (size_t i = 0; i < st->snapshots.size(); i++) {
      VMEncryptorError err = CommitCopies(st, (int)i);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log_Message("VERVC: VERSC failed\n");
         return err;
      }
   }
   if (st->dbLoaded) {
      VMEncryptorRing ring;
      VMEncryptorError err = VMEncryptorMakeDiskKeys(nullptr, st->newDataKey, &ring.r);
      if (err != VMENCRYPTOR_SUCCESS) {
         return err;
      }
      if (!Dictionary_Rekey(st->db.d, ring.r)) {
         Log_Message("VERSC: Dictionary_Rekey of pqsd failed\n");
         return VMENCRYPTOR_DICTIONARY;
      }
      if (!Dictionary_Write(st->db.d, st->dbPath.c_str())) {
         Log_Message("VERSC: Dictionary_Write of pqsd failed\n");
         return VMENCRYPTOR_DICTIONARY;
      }
   }
   for (const SnapshotRecord &r : st->snapshots) {
      if (Snapshot_SetConfig(st->path.c_str(), st->keyRing, configKeys, r.uid, r.text.c_str()) !=
          0) {
         Log_Message("VERSC: Snapshot_SetConfig failed.\n");
         return VMENCRYPTOR_SNAPSHOT;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

/* VERVC. */
VMEncryptorError
Commit(ReencryptState *st, bool rekeyConfig, KeySafeUserRing *newAuthKeys)
{
   st->committing = true;
   Report(st);
   VMEncryptorError err = CommitCopies(st, -1);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   VMEncryptor_SetCryptoState(st->dict.d, st->newState);
   KeySafeUserRing *configKeys = st->keyCache;
   if (rekeyConfig) {
      configKeys = st->newState == VMENCRYPTOR_STATE_NONE ? nullptr : newAuthKeys;
      if (!Dictionary_Rekey(st->dict.d, configKeys)) {
         Log_Message("VERVC: Dictionary_Rekey of config failed\n");
         return VMENCRYPTOR_DICTIONARY;
      }
   }
   if (!Dictionary_Write(st->dict.d, st->path.c_str())) {
      Log_Message("VERVC: Dictionary_Write of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return CommitSnapshots(st, configKeys);
}

/* The NVRAM file and its backup copy, those that exist (full paths). */
void
ListNvramFiles(const char *configPath, Dictionary *dict, std::vector<std::string> *files)
{
   char *nvram = Dictionary_GetStringFmt(dict, "nvram", "nvram");
   if (nvram != nullptr && *nvram != '\0') {
      std::string full = InMachineDir(configPath, nvram);
      for (const char *suffix : {"", ".sav"}) {
         std::string path = full + suffix;
         if (File_PathExists(path.c_str())) {
            files->push_back(path);
         }
      }
   }
   free(nvram);
}

/* ---- The older managed layout ---- */

/* The key an older-layout entry holds in exported form (NULL when there is none). */
VMEncryptorError
ImportLegacyKey(ReencryptState *st, const std::string &name, CryptoKey **key)
{
   *key = nullptr;
   char *text = Dictionary_GetStringFmt(st->dict.d, nullptr, "%s", name.c_str());
   if (text == nullptr || *text == '\0') {
      free(text);
      return VMENCRYPTOR_SUCCESS;
   }
   CryptoError cerr = CryptoKey_Import(text, strlen(text), nullptr, key);
   memset(text, 0, strlen(text));
   free(text);
   if (cerr != 0) {
      Log_Message("VE_MV: the key \"%s\" does not import\n", name.c_str());
      return VMENCRYPTOR_CRYPTO;
   }
   st->legacyKeyNames.push_back(name);
   return VMENCRYPTOR_SUCCESS;
}

bool
IsDiskName(const char *name)
{
   size_t n = name != nullptr ? strlen(name) : 0;
   return n >= 6 && strcasecmp(name + n - 5, ".pqdk") == 0;
}

/* The devices whose "<device>.fileName" names a disk and that are present. */
std::vector<std::string>
LegacyDiskDevices(Dictionary *dict)
{
   struct Walk {
      Dictionary *dict;
      std::vector<std::string> devices;
   } walk = {dict, {}};
   Dictionary_Iterate(
      dict,
      [](const char *name, const char *value, int, void *data) {
         Walk *w = static_cast<Walk *>(data);
         const char suffix[] = ".fileName";
         size_t n = strlen(name);
         if (n <= sizeof suffix - 1 || strcmp(name + n - (sizeof suffix - 1), suffix) != 0 ||
             !IsDiskName(value)) {
            return;
         }
         std::string device(name, n - (sizeof suffix - 1));
         if (Dictionary_GetBoolF(w->dict, false, "%s.present", device.c_str())) {
            w->devices.push_back(device);
         }
      },
      &walk, false);
   return walk.devices;
}

/*
 * VEBVRS for the older layout: the new keys as for any machine, the data
 * files under "ancillaryFiles.key", and each disk (with its redo log,
 * when it has one) under its device's key. A key an entry does not hold
 * is the machine's current one, so that a migration cut off after its
 * commit runs again over files it already moved.
 */
VMEncryptorError
BuildLegacyState(ReencryptState *st, KeySafeUserRing *newAuthKeys)
{
   VMEncryptorError err = VMEncryptorReadDataKeys(st->dict.d, &st->old);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log_Message("VEBVRS: VEGDFK failed\n");
      return err;
   }
   err = MakeNewKeys(st, newAuthKeys);
   if (err == VMENCRYPTOR_SUCCESS) {
      err = StoreDataKey(st->dict.d, st->newDataKey);
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      err = ImportLegacyKey(st, "ancillaryFiles.key", &st->fileKey);
   }
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   std::vector<std::string> files;
   ListNvramFiles(st->path.c_str(), st->dict.d, &files);
   char *suspend = Dictionary_GetStringFmt(st->dict.d, nullptr, "checkpoint.vmState");
   if (suspend != nullptr && *suspend != '\0') {
      std::string path = InMachineDir(st->path, suspend);
      if (File_PathExists(path.c_str())) {
         files.push_back(path);
      }
   }
   free(suspend);
   for (const std::string &f : files) {
      AddDataFile(st, f, -1);
   }
   std::set<std::string> seen;
   for (const std::string &device : LegacyDiskDevices(st->dict.d)) {
      CryptoKey *key = nullptr;
      err = ImportLegacyKey(st, device + ".key", &key);
      KeySafeUserRing *ring = nullptr;
      if (err == VMENCRYPTOR_SUCCESS && key != nullptr) {
         err = VMEncryptorMakeDiskKeys(nullptr, key, &ring);
         CryptoKey_Release(key);
      }
      if (err != VMENCRYPTOR_SUCCESS) {
         return err;
      }
      if (ring != nullptr) {
         st->deviceKeys.push_back(ring);
      }
      std::vector<std::string> paths;
      for (const char *entry : {"fileName", "redo"}) {
         char *name = Dictionary_GetStringFmt(st->dict.d, nullptr, "%s.%s", device.c_str(), entry);
         if (name != nullptr && *name != '\0') {
            std::string path = InMachineDir(st->path, name);
            if (File_PathExists(path.c_str())) {
               paths.push_back(path);
            }
         }
         free(name);
      }
      AddDisks(st, paths, -1, &seen, ring);
   }
   return VMENCRYPTOR_SUCCESS;
}

/* The older layout's key entries replaced by the new data key and state, as in the configuration. */
VMEncryptorError
ConvertLegacyConfig(ReencryptState *st, Dictionary *dict, KeySafeUserRing *configKeys)
{
   for (const std::string &name : st->legacyKeyNames) {
      Dictionary_UnsetF(dict, "%s", name.c_str());
   }
   VMEncryptorError err = StoreDataKey(dict, st->newDataKey);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   VMEncryptor_SetCryptoState(dict, st->newState);
   if (!Dictionary_Rekey(dict, configKeys)) {
      Log_Message("VERVC: Dictionary_Rekey of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* The backup configuration of the older layout: the extension replaced by "qor.sav". */
std::string
BackupConfigPath(const std::string &path)
{
   size_t slash = path.rfind('/');
   size_t dot = path.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return path + ".qor.sav";
   }
   return path.substr(0, dot + 1) + "qor.sav";
}

/* VERVC for the older layout: the copies, the configuration, then its backup. */
VMEncryptorError
CommitLegacy(ReencryptState *st, KeySafeUserRing *newAuthKeys)
{
   st->committing = true;
   Report(st);
   VMEncryptorError err = CommitCopies(st, -1);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   KeySafeUserRing *configKeys = st->newState == VMENCRYPTOR_STATE_NONE ? nullptr : newAuthKeys;
   err = ConvertLegacyConfig(st, st->dict.d, configKeys);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   if (!Dictionary_Write(st->dict.d, st->path.c_str())) {
      Log_Message("VERVC: Dictionary_Write of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   std::string backup = BackupConfigPath(st->path);
   if (!File_PathExists(backup.c_str())) {
      return VMENCRYPTOR_SUCCESS;
   }
   VMEncryptorDict saved;
   if (!Dictionary_Load(saved.d, backup.c_str(), 0) ||
       !Dictionary_Unlock(saved.d, st->keyRing, st->keyCache, 0)) {
      Log_Message("VE_MV: the backup configuration \"%s\" does not open\n", backup.c_str());
      return VMENCRYPTOR_DICTIONARY;
   }
   err = ConvertLegacyConfig(st, saved.d, configKeys);
   if (err == VMENCRYPTOR_SUCCESS && !Dictionary_Write(saved.d, backup.c_str())) {
      Log_Message("VE_MV: Dictionary_Write of \"%s\" failed\n", backup.c_str());
      err = VMENCRYPTOR_DICTIONARY;
   }
   return err;
}

/* ReencryptVM with newAuthKeys NULL and !rekeyConfig: the configuration keeps its key safe. */
VMEncryptorError
Reencrypt(const char *configPath, int wantedState, uint32_t options, KeyLocatorState *keyRing,
          KeySafeUserRing *keyCache, KeySafeUserRing *newAuthKeys, bool rekeyConfig,
          VMEncryptorProgressFunc progress, void *data)
{
   ReencryptState st;
   st.keyCache = keyCache;
   st.progress = progress;
   st.progressData = data;
   st.newState = wantedState;
   st.rekeyData = (options & VMENCRYPTOR_OPT_REKEY_DATA) != 0;
   st.diskOp = (int)((options & VMENCRYPTOR_OPT_DISK_OP_MASK) >> 8);
   VMEncryptorError err = Prepare(&st, configPath, keyRing);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   st.oldState = VMEncryptor_GetCryptoState(st.dict.d);
   if (st.oldState == wantedState && !st.rekeyData && st.diskOp == VMENCRYPTOR_DISK_OP_NONE) {
      Log_Message("VE_SVCS: VM already in desired state and no disk ops, nothing to do.\n");
      return VMENCRYPTOR_SUCCESS;
   }
   err = BuildState(&st, newAuthKeys, rekeyConfig);
   if (err == VMENCRYPTOR_SUCCESS) {
      err = Start(&st);
   }
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;   /* the state's release abandons every started copy */
   }
   return Commit(&st, rekeyConfig, newAuthKeys);
}

}  // namespace

VMEncryptorKeys::~VMEncryptorKeys()
{
   CryptoKey_Release(dataKey);
   KeySafeUserRing_Destroy(ancestors);
   KeySafeUserRing_Destroy(diskKeys);
}

VMEncryptorError
VMEncryptorMakeDiskKeys(KeySafeUserRing *ancestors, CryptoKey *key, KeySafeUserRing **ring)
{
   *ring = nullptr;
   if (ancestors == nullptr && key == nullptr) {
      return VMENCRYPTOR_SUCCESS;
   }
   KeySafeError kerr = ancestors != nullptr ? KeySafeUserRing_Clone(ancestors, ring)
                                            : KeySafeUserRing_Create(ring);
   if (kerr == 0 && key != nullptr) {
      kerr = KeySafeUserRing_AddKey(*ring, key);
   }
   if (kerr != 0) {
      KeySafeUserRing_Destroy(*ring);
      *ring = nullptr;
      return VMENCRYPTOR_KEYSAFE;
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError
VMEncryptorReadDataKeys(Dictionary *dict, VMEncryptorKeys *keys)
{
   char *text = Dictionary_GetStringFmt(dict, nullptr, "dataFileKey");
   if (text != nullptr && *text != '\0') {
      CryptoError cerr = CryptoKey_Import(text, strlen(text), nullptr, &keys->dataKey);
      memset(text, 0, strlen(text));
      if (cerr != 0) {
         free(text);
         return VMENCRYPTOR_CRYPTO;
      }
   }
   free(text);
   char *ancestors = Dictionary_GetStringFmt(dict, nullptr, "ancestorDataFileKeys");
   if (ancestors != nullptr && *ancestors != '\0' &&
       KeySafeUserRing_Import(ancestors, strlen(ancestors), &keys->ancestors) != 0) {
      free(ancestors);
      Log_Message("VEBVRS: VEGADFR failed\n");
      return VMENCRYPTOR_KEYSAFE;
   }
   free(ancestors);
   return VMEncryptorMakeDiskKeys(keys->ancestors, keys->dataKey, &keys->diskKeys);
}

int
VMEncryptorListDataFiles(const char *configPath, Dictionary *dict, KeyLocatorState *keyRing,
                         KeySafeUserRing *keyCache, std::vector<std::string> *files)
{
   ListNvramFiles(configPath, dict, files);
   SnapshotStringList *suspend = nullptr;
   SnapshotError err = Snapshot_GetSuspendFiles(configPath, keyRing, keyCache, &suspend);
   for (SnapshotStringList *s = suspend; s != nullptr; s = s->next) {
      files->push_back(s->str);
   }
   SnapshotStringList_Free(suspend);
   return err == 0 ? 0 : -1;
}

int
VMEncryptorListDisks(const char *configPath, KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
                     std::vector<std::string> *disks)
{
   SnapshotStringList *devices = nullptr;
   SnapshotStringList *paths = nullptr;
   int count = 0;
   SnapshotError err =
      Snapshot_GetCurrentDisks(configPath, keyRing, keyCache, &devices, &paths, &count);
   for (SnapshotStringList *p = paths; p != nullptr; p = p->next) {
      disks->insert(disks->begin(), p->str);
   }
   SnapshotStringList_Free(devices);
   SnapshotStringList_Free(paths);
   return err == 0 ? 0 : -1;
}

VMEncryptorError
VMEncryptor_ReencryptVM(const char *configPath, int wantedState, uint32_t options,
                        KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
                        KeySafeUserRing *newAuthKeys, VMEncryptorProgressFunc progress, void *data)
{
   if (configPath == nullptr || wantedState < 0 || wantedState > 3 ||
       (wantedState != VMENCRYPTOR_STATE_NONE && newAuthKeys == nullptr)) {
      Log_Message("VERVP: Bad parameter\n");
      return VMENCRYPTOR_BAD_PARAM;
   }
   return Reencrypt(configPath, wantedState, options, keyRing, keyCache, newAuthKeys, true,
                    progress, data);
}

VMEncryptorError
VMEncryptor_RekeyVM(const char *configPath, uint32_t options, KeyLocatorState *keyRing,
                    KeySafeUserRing *keyCache, VMEncryptorProgressFunc progress, void *data)
{
   if (configPath == nullptr) {
      return VMENCRYPTOR_BAD_PARAM;
   }
   VMEncryptorDict dict;
   if (!Dictionary_Load(dict.d, configPath, 0)) {
      return VMENCRYPTOR_DICTIONARY;
   }
   /* Data that is not encrypted gets no new keys; its disks still change format when asked. */
   bool diskWork = (options & VMENCRYPTOR_OPT_DISK_OP_MASK) != 0;
   if (!Dictionary_IsEncrypted(dict.d)) {
      if (!diskWork) {
         Log_Message("VE_RV: VM not encrypted, nothing to do\n");
         return VMENCRYPTOR_SUCCESS;
      }
      return Reencrypt(configPath, VMEncryptor_GetCryptoState(dict.d),
                       options & ~(uint32_t)VMENCRYPTOR_OPT_REKEY_DATA, keyRing, keyCache, nullptr,
                       false, progress, data);
   }
   if (!Dictionary_Unlock(dict.d, keyRing, keyCache, 0)) {
      return VMENCRYPTOR_CANNOT_UNLOCK;
   }
   int state = VMEncryptor_GetCryptoState(dict.d);
   if (!VMEncryptor_IsEncryptedState(state)) {
      if (!diskWork) {
         Log_Message("VE_RV: VM data not encrypted, nothing to do\n");
         return VMENCRYPTOR_SUCCESS;
      }
      return Reencrypt(configPath, state, options & ~(uint32_t)VMENCRYPTOR_OPT_REKEY_DATA, keyRing,
                       keyCache, nullptr, false, progress, data);
   }
   return Reencrypt(configPath, state, options | VMENCRYPTOR_OPT_REKEY_DATA, keyRing, keyCache,
                    nullptr, false, progress, data);
}

VMEncryptorError
VMEncryptor_MigrateVM(const char *configPath, int wantedState, KeyLocatorState *keyRing,
                      KeySafeUserRing *keyCache, VMEncryptorProgressFunc progress, void *data)
{
   if (configPath == nullptr || wantedState < 0 || wantedState > 3 ||
       (wantedState != VMENCRYPTOR_STATE_NONE && keyCache == nullptr)) {
      Log_Message("VE_MV: Bad parameter\n");
      return VMENCRYPTOR_BAD_PARAM;
   }
   ReencryptState st;
   st.keyCache = keyCache;
   st.progress = progress;
   st.progressData = data;
   st.newState = wantedState;
   st.rekeyData = true;   /* the older layout's keys do not survive the migration */
   VMEncryptorError err = Prepare(&st, configPath, keyRing);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   if (VMEncryptorConfigVersion(st.dict.d) >= VMENCRYPTOR_CURRENT_CONFIG_VERSION) {
      Log_Message("VE_MV: Called on non Jexa 1 VM!\n");
      return VMENCRYPTOR_BAD_PARAM;
   }
   st.oldState = VMEncryptor_GetCryptoState(st.dict.d);
   err = BuildLegacyState(&st, keyCache);
   if (err == VMENCRYPTOR_SUCCESS) {
      err = Start(&st);
   }
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;   /* the state's release abandons every started copy */
   }
   return CommitLegacy(&st, keyCache);
}

int
VMEncryptorConfigVersion(Dictionary *dict)
{
   char *text = Dictionary_GetStringFmt(dict, "1", "config.version");
   int version = text != nullptr ? atoi(text) : 1;
   free(text);
   return version;
}
