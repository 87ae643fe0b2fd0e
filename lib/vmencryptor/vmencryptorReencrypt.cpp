/*
 * vmencryptorReencrypt.cpp --
 *
 *    Re-encryption of a whole virtual machine (VMEncryptor_ReencryptVM,
 *    VMEncryptor_RekeyVM) in its three phases: prepare (VERVP: the
 *    configuration loaded and unlocked with a private copy of the caller's
 *    key ring), start (VERVS: the state built, then a new copy of every
 *    data file and disk written beside it; any failure or a cancel
 *    abandons every copy) and commit (VERVC: each copy moved over its file,
 *    then the configuration, with its new "dataFileKey" and "cryptoState",
 *    re-keyed and written last, in one write).
 */
#include "vmencryptor/vmencryptorInt.h"

#include <cstdlib>
#include <cstring>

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

bool
DataEncrypted(int state)
{
   return state == VMENCRYPTOR_STATE_ENCRYPTED || state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
}

struct DataFileRecord {
   std::string path;
   uint64_t size = 0;
   EncFileRekey *rekey = nullptr;
};

struct DiskRecord {
   std::string path;
   uint64_t size = 0;
   void *handle = nullptr;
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
   VMEncryptorKeys old;
   CryptoKey *newDataKey = nullptr;
   KeySafeUserRing *newDiskKeys = nullptr;
   std::vector<DataFileRecord> files;
   std::vector<DiskRecord> disks;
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
      CryptoKey_Release(newDataKey);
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

/* VEBVRS: keys, records and the progress total. */
VMEncryptorError
BuildState(ReencryptState *st, KeySafeUserRing *newAuthKeys)
{
   VMEncryptorError err = VMEncryptorReadDataKeys(st->dict.d, &st->old);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log_Message("VEBVRS: VEGDFK failed\n");
      return err;
   }
   if (DataEncrypted(st->newState)) {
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
      err = VMEncryptorMakeDiskKeys(st->old.ancestors, st->newDataKey, &st->newDiskKeys);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log_Message("VEBVRS: KSUR_AR failed\n");
         return err;
      }
   }
   /* The new key goes into the configuration now; it is written only at the commit. */
   if (st->newDataKey != nullptr) {
      char *text = nullptr;
      size_t length = 0;
      if (CryptoKey_Export(st->newDataKey, nullptr, &text, &length) != 0) {
         Log_Message("VEBVRS: VESDFK failed\n");
         return VMENCRYPTOR_CRYPTO;
      }
      Dictionary_SetStringF(st->dict.d, text, "dataFileKey");
      memset(text, 0, length);
      free(text);
   } else {
      Dictionary_UnsetF(st->dict.d, "dataFileKey");
   }

   SnapshotTree *tree = nullptr;
   SnapshotError serr = Snapshot_GetTree(st->path.c_str(), st->keyRing, st->keyCache, &tree);
   if (serr != 0) {
      Log_Message("VECSRA: Snapshot_GetTree failed.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   bool clones = false;
   int snapshots = 0;
   for (int i = 0; i < tree->numEntries; i++) {
      clones = clones || tree->entries[i].cloneList != nullptr;
      snapshots += tree->entries[i].type != SNAPSHOT_TYPE_SCREENSHOT;
   }
   Snapshot_FreeTree(tree);
   if (clones) {
      Log_Message("VECSRA: VM has linked clones, can't reencrypt.\n");
      return VMENCRYPTOR_LINKED_CLONES;
   }
   if (snapshots != 0) {
      /* Each snapshot's own files would need re-encrypting with the machine's. */
      Log_Message("VECSRA: VM has %d snapshots, which are not re-encrypted.\n", snapshots);
      return VMENCRYPTOR_SNAPSHOT;
   }

   std::vector<std::string> files;
   if (VMEncryptorListDataFiles(st->path.c_str(), st->dict.d, st->keyRing, st->keyCache,
                                &files) != 0) {
      Log_Message("VEBVRS: S_GSF failed\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   for (const std::string &f : files) {
      DataFileRecord r;
      r.path = f;
      int64_t size = File_GetSizeEx(f.c_str());
      r.size = size > 0 ? (uint64_t)size : 0;
      st->total += r.size;
      st->files.push_back(r);
   }
   std::vector<std::string> disks;
   if (VMEncryptorListDisks(st->path.c_str(), st->keyRing, st->keyCache, &disks) != 0) {
      Log_Message("VEBVRS: S_GCD failed.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   const VMEncryptorDiskOps *ops = VMEncryptorDisks();
   for (const std::string &d : disks) {
      DiskRecord r;
      r.path = d;
      if (!DiskLib_IsSuccess(ops->getSize(ops->data, d.c_str(), st->old.diskKeys, &r.size))) {
         Log_Message("VERDS: Error getting disk size, DiskLib_ReencryptStart progress will be "
                     "ignored for %s\n",
                     d.c_str());
         r.size = 0;
      }
      st->total += r.size;
      st->disks.push_back(r);
   }
   return VMENCRYPTOR_SUCCESS;
}

/* VERVS after the state is built. */
VMEncryptorError
Start(ReencryptState *st)
{
   for (DataFileRecord &f : st->files) {
      int ferr = EncFile_RekeyStart(f.path.c_str(), st->old.dataKey, st->newDataKey, &f.rekey);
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
      DiskLibError derr = ops->reencryptStart(ops->data, d.path.c_str(), st->old.diskKeys,
                                              st->newDiskKeys, &d.handle);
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

/* VERVC. */
VMEncryptorError
Commit(ReencryptState *st, bool rekeyConfig, KeySafeUserRing *newAuthKeys)
{
   st->committing = true;
   Report(st);
   for (DataFileRecord &f : st->files) {
      EncFileRekey *rekey = f.rekey;
      f.rekey = nullptr;
      if (EncFile_RekeyCommit(rekey) != 0) {
         Log_Message("VERDFC: EncFile_RekeyStart failed\n");
         Log_Message("VERVC: VERDFC of suspend file failed\n");
         return VMENCRYPTOR_FILEIO;
      }
   }
   for (DiskRecord &d : st->disks) {
      void *handle = d.handle;
      d.handle = nullptr;
      const VMEncryptorDiskOps *ops = VMEncryptorDisks();
      if (!DiskLib_IsSuccess(ops->reencryptCommit(ops->data, handle))) {
         Log_Message("VERDC: DiskLib_ReencryptCommit failed\n");
         Log_Message("VERVC: VERDC failed\n");
         return VMENCRYPTOR_DISKLIB;
      }
   }
   VMEncryptor_SetCryptoState(st->dict.d, st->newState);
   if (rekeyConfig &&
       !Dictionary_Rekey(st->dict.d, st->newState == VMENCRYPTOR_STATE_NONE ? nullptr : newAuthKeys)) {
      Log_Message("VERVC: Dictionary_Rekey of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   if (!Dictionary_Write(st->dict.d, st->path.c_str())) {
      Log_Message("VERVC: Dictionary_Write of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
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
   VMEncryptorError err = Prepare(&st, configPath, keyRing);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   st.oldState = VMEncryptor_GetCryptoState(st.dict.d);
   if (st.oldState == wantedState && !st.rekeyData) {
      Log_Message("VE_SVCS: VM already in desired state and no disk ops, nothing to do.\n");
      return VMENCRYPTOR_SUCCESS;
   }
   err = BuildState(&st, newAuthKeys);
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
   char *nvram = Dictionary_GetStringFmt(dict, "nvram", "nvram");
   if (nvram != nullptr && *nvram != '\0') {
      char *dir = nullptr;
      File_SplitDirBase(configPath, &dir, nullptr);
      char *full = File_IsFullPath(nvram) ? strdup(nvram) : File_PathJoinSep(dir, nvram);
      /* The NVRAM file and its backup copy. */
      for (const char *suffix : {"", ".sav"}) {
         std::string path = std::string(full == nullptr ? "" : full) + suffix;
         if (full != nullptr && File_PathExists(path.c_str())) {
            files->push_back(path);
         }
      }
      free(full);
      free(dir);
   }
   free(nvram);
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
   if (!Dictionary_IsEncrypted(dict.d)) {
      Log_Message("VE_RV: VM not encrypted, nothing to do\n");
      return VMENCRYPTOR_SUCCESS;
   }
   if (!Dictionary_Unlock(dict.d, keyRing, keyCache, 0)) {
      return VMENCRYPTOR_CANNOT_UNLOCK;
   }
   int state = VMEncryptor_GetCryptoState(dict.d);
   if (!DataEncrypted(state)) {
      Log_Message("VE_RV: VM data not encrypted, nothing to do\n");
      return VMENCRYPTOR_SUCCESS;
   }
   return Reencrypt(configPath, state, options | VMENCRYPTOR_OPT_REKEY_DATA, keyRing, keyCache,
                    nullptr, false, progress, data);
}
