/*
 * snapshotRevert.cpp --
 *
 *    Reverting a machine that is not running to one of its snapshots:
 *    the configuration, nvram and extended configuration stored in the
 *    snapshot file are written under temporary names beside the
 *    machine's files, the temporary configuration names new child disks
 *    of the snapshot's disks, and only then are the temporaries moved
 *    over the machine's files. The disks and suspend state of the state
 *    being left go afterwards, and the snapshot becomes the current one.
 */
#include "snapshot/snapshotInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "dict/dictionary.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platFileOps.h"
#include "platform/platPath.h"

namespace {

/* Settings of the host and of the user interface that a machine keeps across a revert. */
struct StringKey {
   const char *name;
   const char *def;
};
struct BoolKey {
   const char *name;
   bool def;
};
struct IntKey {
   const char *name;
   int32_t def;
};
const StringKey kStringKeys[] = {
   {"uuid.location", nullptr},
   {"gui.lastPoweredViewMode", nullptr},
   {"tools.upgrade.policy", nullptr},
};
const BoolKey kBoolKeys[] = {
   {"gui.fullScreenAtPowerOn", false},
   {"tools.syncTime", false},
   {"msg.autoAnswer", false},
};
const IntKey kIntKeys[] = {
   {"gui.viewModeAtPowerOn", 0},
};
const char *const kTierKeys[] = {
   "uid", "interval", "timeSincelast", "maximum", "baseTier", "baseTierInterval",
   "baseTierSnapshotCount", "clientFlags", "recording", "replaying", "live", "displayName",
   "description",
};

/* Whether path may be written: it is absent or writable. */
bool
CanWrite(const std::string &path)
{
   return !File_PathExists(path.c_str()) || access(path.c_str(), W_OK) == 0;
}

void
DeleteTemporaries(const std::string &cfg, const std::string &nvram, const std::string &extended)
{
   for (const std::string *p : {&cfg, &nvram, &extended}) {
      File_Unlink(p->c_str());
   }
}

/* Kind 10 when from cannot be moved over to (File_MoveOver). */
SnapshotError
MoveOver(const char *from, const char *to)
{
   if (File_MoveOver(from, to)) {
      return 0;
   }
   Log_Message("SNAPSHOT: %s: Failed to rename '%s' to '%s'.\n", "Snapshot_Revert", from, to);
   return SnapshotMakeError(SNAPSHOT_NOPERM);
}

/*
 * The database as it stands once the revert to node is done, beside the
 * machine's: "<base>.tmpRevertDb.pqsd". The configuration's move is the
 * revert's commit; until it, this file means nothing, after it, it is
 * the machine's database (SnapshotFinishRevert).
 */
std::string
PendingDbPath(const char *vmDir, const char *baseName)
{
   return std::string(vmDir) + "/" + baseName + ".tmpRevertDb.pqsd";
}

SnapshotError
WritePendingDb(SnapshotConfigInfo *info, SnapshotTreeNode *node, const std::string &path)
{
   const char *fn = "Snapshot_Revert";
   /* The temporary configuration's name first: no cut keeps this file without it. */
   if (!File_SyncDirectoryOf(path.c_str())) {
      Log_Message("SNAPSHOT: %s: Failed to commit the files of '%s' to disk: %s\n", fn,
                  info->vmDir, strerror(errno));
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
   }
   SnapshotTreeNode *was = info->current;
   info->current = node;
   SnapshotError err = SnapshotConfigInfoWriteToDict(info);
   info->current = was;
   if (err != 0) {
      return err;
   }
   /* Dictionary_Write: a new file, synced, renamed into place, its directory synced. */
   if (!Dictionary_Rekey(info->db.dict, info->dataKeys) ||
       !Dictionary_Write(info->db.dict, path.c_str())) {
      Log_Message("SNAPSHOT: %s: Failed to write pqsd file '%s'.\n", fn, path.c_str());
      File_Unlink(path.c_str());
      return SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   return 0;
}

/* Moves from over to when from is there; false when it stays. */
bool
MoveIfThere(const std::string &from, const char *to)
{
   if (to == nullptr || !File_PathExists(from.c_str())) {
      return false;
   }
   if (File_MoveOver(from.c_str(), to)) {
      return true;
   }
   Log_Message("SNAPSHOT: %s: Failed to rename '%s' to '%s'.\n", "SnapshotFinishRevert",
               from.c_str(), to);
   return false;
}

} // namespace

bool
SnapshotFinishRevert(const char *vmDir, const char *baseName, const char *nvramPath,
                     const char *extendedPath, const char *dbPath)
{
   std::string base = std::string(vmDir) + "/" + baseName;
   std::string pending = PendingDbPath(vmDir, baseName);
   if (!File_PathExists(pending.c_str()) || File_PathExists((base + ".tmpRevert").c_str())) {
      return false;
   }
   Log_Message("SNAPSHOT: %s: Finishing the revert of '%s'.\n", "SnapshotFinishRevert",
               base.c_str());
   MoveIfThere(base + ".tmpRevert.nvram", nvramPath);
   MoveIfThere(base + ".tmpRevert.qorf", extendedPath);
   /* The database last: while it waits, so does the rest. */
   return MoveIfThere(pending, dbPath);
}

void
SnapshotCarryOverSettings(SnapshotConfigInfo *oldInfo, SnapshotConfigInfo *newInfo)
{
   SnapshotConfigDict *from = &oldInfo->cfg;
   SnapshotConfigDict *to = &newInfo->cfg;
   for (const StringKey &k : kStringKeys) {
      char *v = SnapshotConfigGetString(from, k.def, "%s", k.name);
      SnapshotConfigSetString(to, v, k.def, "%s", k.name);
      free(v);
   }
   for (const BoolKey &k : kBoolKeys) {
      SnapshotConfigSetBool(to, SnapshotConfigGetBool(from, k.def, "%s", k.name), k.def, "%s",
                            k.name);
   }
   for (const IntKey &k : kIntKeys) {
      SnapshotConfigSetInt(to, SnapshotConfigGetInt(from, k.def, "%s", k.name), k.def, "%s", k.name);
   }
   int32_t tiers = SnapshotConfigGetInt(from, 0, "snapshot.numRollingTiers");
   SnapshotConfigSetInt(to, tiers, 0, "snapshot.numRollingTiers");
   for (int32_t i = 0; i < tiers; i++) {
      for (const char *key : kTierKeys) {
         char *v = SnapshotConfigGetString(from, nullptr, "rollingTier%d.%s", i, key);
         SnapshotConfigSetString(to, v, nullptr, "rollingTier%d.%s", i, key);
         free(v);
      }
   }
   SnapshotConfigWrite(newInfo);
}

void
SnapshotDeleteCurrentState(SnapshotConfigInfo *info)
{
   SnapshotDeleteDisks(true, info->currentState, info);
   if (info->vmState != nullptr && !info->vmStateReadOnly && File_PathExists(info->vmState)) {
      std::string state = info->vmState;
      size_t dot = state.rfind('.');
      std::string memory = (dot == std::string::npos ? state : state.substr(0, dot)) + ".pqem";
      SnapshotDeleteFile(state.c_str(), info);
      SnapshotDeleteFile(memory.c_str(), info);
   }
}

SnapshotError
SnapshotRestoreFiles(SnapshotConfigInfo *info, const char *snapPath, const char *cfgPath,
                     const char *nvramPath, const char *extendedPath)
{
   SnapshotConfigData data;
   SnapshotError err = SnapshotDumperData(info, snapPath, &data, false, false);
   if (err == 0) {
      err = SnapshotSetFileData(info, nvramPath, false, data.nvram, data.nvramLength);
   }
   if (err == 0 && extendedPath != nullptr) {
      err = SnapshotSetFileData(info, extendedPath, true,
                                reinterpret_cast<const uint8_t *>(data.extendedText),
                                data.extendedLength);
   }
   if (err == 0) {
      err = SnapshotSetDictData(info, cfgPath, data.cfgText, data.cfgLength);
   }
   if (err == 0 && data.cfgLength == SNAPSHOT_ABSENT) {
      err = SnapshotMakeError(SNAPSHOT_CONFIG);
   }
   SnapshotConfigDataFree(&data);
   return err;
}

void
SnapshotTakeSnapshotDisks(SnapshotTreeNode *cs, const SnapshotTreeNode *node)
{
   for (int i = 0; i < cs->numDisks; i++) {
      for (int j = 0; j < node->numDisks; j++) {
         if (cs->disks[i].node != nullptr && node->disks[j].node != nullptr &&
             strcmp(cs->disks[i].node, node->disks[j].node) == 0) {
            free(cs->disks[i].fileName);
            cs->disks[i].fileName = MEM_STRDUP_OR_DIE(node->disks[j].fileName);
         }
      }
   }
}

SnapshotError
SnapshotExtract(uint32_t uid, SnapshotConfigInfo *info, const std::string &tmpCfg,
                const std::string &tmpNvram, const std::string &tmpExtended,
                std::string *extendedTarget, int *type)
{
   const char *fn = "SnapshotExtract";
   if (access(info->vmDir, W_OK) != 0) {
      Log_Message("SNAPSHOT: %s: can't write to directory '%s': %s\n", fn, info->vmDir,
                  strerror(errno));
      return SnapshotLogFailure(fn, SnapshotErrnoToError(errno));
   }
   for (const std::string *p : {&tmpCfg, &tmpNvram, &tmpExtended}) {
      if (!CanWrite(*p)) {
         Log_Message("SNAPSHOT: %s: can't write to file '%s': %s\n", fn, p->c_str(), strerror(errno));
         return SnapshotLogFailure(fn, SnapshotErrnoToError(errno));
      }
   }
   SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uid);
   if (node == nullptr || node == info->root) {
      Log_Message("SNAPSHOT: %s: Couldn't find snapshot with UID %d.\n", fn, (int)uid);
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   }
   char *snapPath = nullptr;
   if (node->fileName == nullptr || !SnapshotGetFullPath(info, node->fileName, &snapPath) ||
       !File_PathExists(snapPath)) {
      Log_Message("SNAPSHOT: SnapshotExtract: Couldn't find snapshot file '%s'.\n",
                  node->fileName != nullptr ? node->fileName : "");
      free(snapPath);
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_NOTFOUND));
   }
   SnapshotError err = SnapshotRestoreFiles(info, snapPath, tmpCfg.c_str(), tmpNvram.c_str(),
                                            tmpExtended.c_str());
   SnapshotConfigInfo *fresh = nullptr;
   if (err == 0) {
      err = SnapshotConfigInfoRead(tmpCfg.c_str(), info->ctx, info->ring, false, SNAPSHOT_LOCK_WRITE,
                                   &fresh);
   }
   std::string tmpDb = fresh != nullptr ? fresh->dbPath : "";
   if (err == 0) {
      free(fresh->fileSearchPath);
      fresh->fileSearchPath = MEM_STRDUP_OR_DIE(info->fileSearchPath);
      free(fresh->searchPath);
      fresh->searchPath = MEM_STRDUP_OR_DIE(info->searchPath);
      free(fresh->workingDir);
      fresh->workingDir = MEM_STRDUP_OR_DIE(info->workingDir);
      fresh->templateVM = info->templateVM;
      free(fresh->displayName);
      fresh->displayName = MEM_STRDUP_OR_DIE(info->displayName);
      if (fresh->extendedConfig != nullptr) {
         char *joined = File_PathJoinSep(info->vmDir, fresh->extendedConfig);
         *extendedTarget = joined;
         free(joined);
      }
      SnapshotTakeSnapshotDisks(fresh->currentState, node);
      err = SnapshotConfigInfoExpand(fresh, false);
   }
   if (err == 0) {
      free(fresh->vmState);
      fresh->vmState = nullptr;
      fresh->vmStateReadOnly = false;
      if (node->type != SNAPSHOT_TYPE_POWERED_OFF) {
         fresh->vmState = MEM_STRDUP_OR_DIE(snapPath);
         fresh->vmStateReadOnly = true;
         PlatFileOps_SetAttributes(snapPath, PLAT_FILE_ATTRIBUTE_READONLY);
      }
      err = SnapshotBranch(fresh, 0, false, false, fresh->currentState, nullptr);
   }
   if (err == 0) {
      err = SnapshotConfigInfoWrite(fresh);
   }
   if (err == 0) {
      SnapshotCarryOverSettings(info, fresh);
      *type = node->type;
   }
   SnapshotConfigInfoFree(fresh);
   if (!tmpDb.empty()) {
      File_Unlink(tmpDb.c_str());
   }
   free(snapPath);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_Revert(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring, uint32_t uid,
                int *type)
{
   const char *fn = "Snapshot_Revert";
   Log_Message("SNAPSHOT: %s: '%s' : %d\n", fn, configPath != nullptr ? configPath : "", (int)uid);
   if (configPath == nullptr || uid == 0 || type == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(configPath, ctx, ring, false, false, SNAPSHOT_LOCK_WRITE, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   std::string base = std::string(info->vmDir) + "/" + info->baseName;
   std::string tmpCfg = base + ".tmpRevert";
   std::string tmpNvram = base + ".tmpRevert.nvram";
   std::string tmpExtended = base + ".tmpRevert.qorf";
   std::string extendedTarget;
   std::string pendingDb = PendingDbPath(info->vmDir, info->baseName);
   /* One left by a revert cut short before its commit must never be taken for this one's. */
   if (File_Unlink(pendingDb.c_str()) == 0) {
      File_SyncDirectoryOf(pendingDb.c_str());
   }
   err = SnapshotExtract(uid, info, tmpCfg, tmpNvram, tmpExtended, &extendedTarget, type);
   if (err == 0) {
      err = WritePendingDb(info, SnapshotTree_FindByUID(info->root, uid), pendingDb);
   }
   /*
    * The configuration's move commits the revert; the nvram, extended
    * configuration and database follow it, and an open that finds them
    * still waiting moves them (SnapshotFinishRevert).
    */
   if (err == 0) {
      err = MoveOver(tmpCfg.c_str(), info->cfgPath);
   }
   if (err != 0) {
      File_Unlink(pendingDb.c_str());
      File_SyncDirectoryOf(pendingDb.c_str());
      DeleteTemporaries(tmpCfg, tmpNvram, tmpExtended);
      SnapshotConfigInfoFree(info);
      return SnapshotLogFailure(fn, err);
   }
   bool hadNvram = File_PathExists(tmpNvram.c_str());
   bool hadExtended = File_PathExists(tmpExtended.c_str());
   SnapshotFinishRevert(info->vmDir, info->baseName, info->nvramFullPath,
                        extendedTarget.empty() ? nullptr : extendedTarget.c_str(), info->dbPath);
   if (!hadNvram && info->nvramFullPath != nullptr && File_Unlink(info->nvramFullPath) != 0 &&
       File_PathExists(info->nvramFullPath)) {
      err = SnapshotMakeError(SNAPSHOT_NOPERM);
   }
   if (!hadExtended && info->extendedConfigFullPath != nullptr &&
       File_PathExists(info->extendedConfigFullPath)) {
      Log_Message("SNAPSHOT: SnapshotRevert: Failed to restore '%s'.\n",
                  info->extendedConfigFullPath);
   }
   if (File_PathExists(pendingDb.c_str()) ||
       (info->nvramFullPath != nullptr && File_PathExists(tmpNvram.c_str())) ||
       (!extendedTarget.empty() && File_PathExists(tmpExtended.c_str()))) {
      err = SnapshotMakeError(SNAPSHOT_NOPERM);
   }
   if (err != 0) {
      SnapshotConfigInfoFree(info);
      return SnapshotLogFailure(fn, err);
   }
   SnapshotDeleteCurrentState(info);
   SnapshotConfigInfoFree(info);
   info = nullptr;
   err = SnapshotConfigInfoGetEx(configPath, ctx, ring, false, true, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uid);
      info->current = node != nullptr ? node : info->current;
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}
