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

#include <fcntl.h>
#include <unistd.h>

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

/*
 * Moves from over to in one rename (File_Move never replaces a file: over
 * one it copies, writing the old text over in place, which a power cut
 * can leave cut short), a copy only across file systems; and commits the
 * move to disk before the caller goes on to delete what the old file
 * named. Kind 10 when the move fails.
 */
SnapshotError
MoveOver(const char *from, const char *to)
{
   if (File_MoveIntoPlace(to, from) || File_Move(from, to)) {
      std::string dir = to;
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || fsync(fd) != 0) {
         Log_Message("SNAPSHOT: %s: Failed to commit the rename of '%s' to disk: %s\n",
                     "Snapshot_Revert", to, strerror(errno));
      }
      if (fd >= 0) {
         close(fd);
      }
      return 0;
   }
   Log_Message("SNAPSHOT: %s: Failed to rename '%s' to '%s'.\n", "Snapshot_Revert", from, to);
   return SnapshotMakeError(SNAPSHOT_NOPERM);
}

} // namespace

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
   err = SnapshotExtract(uid, info, tmpCfg, tmpNvram, tmpExtended, &extendedTarget, type);
   if (err == 0 && info->nvramFullPath != nullptr) {
      if (File_PathExists(tmpNvram.c_str())) {
         err = MoveOver(tmpNvram.c_str(), info->nvramFullPath);
      } else if (File_Unlink(info->nvramFullPath) != 0 && File_PathExists(info->nvramFullPath)) {
         err = SnapshotMakeError(SNAPSHOT_NOPERM);
      }
   }
   if (err == 0) {
      if (File_PathExists(tmpExtended.c_str())) {
         if (!extendedTarget.empty()) {
            err = MoveOver(tmpExtended.c_str(), extendedTarget.c_str());
         }
      } else if (info->extendedConfigFullPath != nullptr &&
                 File_PathExists(info->extendedConfigFullPath)) {
         Log_Message("SNAPSHOT: SnapshotRevert: Failed to restore '%s'.\n",
                     info->extendedConfigFullPath);
      }
   }
   if (err == 0) {
      err = MoveOver(tmpCfg.c_str(), info->cfgPath);
   }
   if (err != 0) {
      DeleteTemporaries(tmpCfg, tmpNvram, tmpExtended);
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
