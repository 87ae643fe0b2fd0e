/*
 * snapshotConfigWrite.cpp --
 *
 *    The configuration record written back: its fields into the two
 *    dictionaries (every set a compare-and-set, so that a key equal to
 *    its default is never created), then each changed dictionary into
 *    its file through the descriptor that holds the file's lock.
 *
 *    A rewrite in place truncates before it writes, so a write that fails
 *    part way would leave a torn file. Both files' bytes are kept before
 *    either is rewritten; when a rewrite fails, every file already
 *    rewritten in this call is put back, so a failed write leaves both
 *    files as they were. A successful rewrite is synced.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "user/utilKiosk.h"

namespace {

void
WipeFree(char *s, size_t length)
{
   if (s != nullptr) {
      memset(s, 0, length);
      free(s);
   }
}

/* The bare name when the search path finds it as the same file, else the name as it is. */
std::string
StoredFileName(const SnapshotConfigInfo *info, const char *path)
{
   if (path == nullptr) {
      return std::string();
   }
   char *base = nullptr;
   File_SplitDirBase(path, nullptr, &base);
   std::string result = path;
   char *found = nullptr;
   if (base != nullptr && strcmp(base, path) != 0 &&
       SnapshotGetFullPath(info, base, &found) && File_IsSameFile(found, path)) {
      result = base;
   }
   free(found);
   free(base);
   return result;
}

void
SetFileName(SnapshotConfigInfo *info, SnapshotConfigDict *d, const char *path, const char *fmt,
            const std::string &prefix)
{
   std::string stored = StoredFileName(info, path);
   SnapshotConfigSetString(d, path == nullptr ? nullptr : stored.c_str(), nullptr, fmt,
                           prefix.c_str());
}

void
WriteVPlay(SnapshotConfigInfo *info, const SnapshotVPlay *v, const std::string &p)
{
   SnapshotConfigDict *db = &info->db;
   SetFileName(info, db, v->fileName, "%sfileName", p);
   SnapshotConfigSetString(db, v->sessionName, nullptr, "%ssessionName", p.c_str());
   SnapshotConfigSetInt64(db, v->elapsedTime, 0, "%selapsedTime", p.c_str());
   SnapshotConfigSetInt64(db, v->brCnt, 0, "%sbrCnt", p.c_str());
   SnapshotConfigSetInt64(db, v->eip, 0, "%seip", p.c_str());
   SnapshotConfigSetInt64(db, v->ecx, 0, "%secx", p.c_str());
}

void
WriteTime(SnapshotConfigDict *db, int64_t time, const std::string &p)
{
   SnapshotConfigSetInt(db, (int32_t)(uint32_t)((uint64_t)time >> 32), 0, "%screateTimeHigh",
                        p.c_str());
   SnapshotConfigSetInt(db, (int32_t)(uint32_t)(uint64_t)time, 0, "%screateTimeLow", p.c_str());
}

struct TreeWriter {
   SnapshotConfigInfo *info;
   int numSnapshots = 0;
   int numScreenshots = 0;
};

/* The fields snapshot and screenshot entries share; parentKey names the parent's uid. */
void
WriteEntryCommon(SnapshotConfigDict *db, const SnapshotTreeNode *node, const std::string &p,
                 const char *parentKey)
{
   const char *pc = p.c_str();
   SnapshotConfigSetInt(db, (int32_t)node->uid, 0, "%suid", pc);
   SnapshotConfigSetInt(db, node->parent != nullptr ? (int32_t)node->parent->uid : 0, 0, "%s%s",
                        pc, parentKey);
   SnapshotConfigSetString(db, node->fileName, nullptr, "%sfilename", pc);
   SnapshotConfigSetString(db, node->displayName, nullptr, "%sdisplayName", pc);
   SnapshotConfigSetString(db, node->description, nullptr, "%sdescription", pc);
   SnapshotConfigSetInt(db, (int32_t)node->clientFlags, 0, "%sclientFlags", pc);
   WriteTime(db, node->createTime, p);
}

void
WriteSnapshot(TreeWriter *w, const SnapshotTreeNode *node)
{
   SnapshotConfigInfo *info = w->info;
   SnapshotConfigDict *db = &info->db;
   std::string p = "snapshot" + std::to_string(w->numSnapshots++) + ".";
   const char *pc = p.c_str();
   WriteEntryCommon(db, node, p, "parent");
   SnapshotConfigSetInt(db, node->type, 0, "%stype", pc);
   SnapshotConfigSetStringList(db, node->cloneList, (p + "numClones").c_str(),
                               (p + "clone").c_str());
   SnapshotConfigSetInt(db, node->numDisks, 0, "%snumDisks", pc);
   for (int j = 0; j < node->numDisks; j++) {
      const SnapshotDiskInfo *d = &node->disks[j];
      std::string dp = p + "disk" + std::to_string(j) + ".";
      SetFileName(info, db, d->fileName, "%sfileName", dp);
      SnapshotConfigSetString(db, d->node, nullptr, "%snode", dp.c_str());
      SnapshotConfigSetInt(db, d->mode, 0, "%smode", dp.c_str());
      SetFileName(info, db, d->auxFileName, "%sfileName",
                  p + "auxDeltaDisk" + std::to_string(j) + ".");
   }
   SnapshotStringList *tiers = nullptr;
   SnapshotStringList **tail = &tiers;
   for (const uint32_t *t = node->tiers; t != nullptr && *t != 0; t++) {
      SnapshotStringList_Prepend(tail, std::to_string(*t).c_str());
      tail = &(*tail)->next;
   }
   SnapshotConfigSetStringList(db, tiers, (p + "numTiers").c_str(), (p + "tiers").c_str());
   SnapshotStringList_Free(tiers);
   SnapshotConfigSetInt(db, node->numVPlays, 0, "%snumVPlays", pc);
   for (int j = 0; j < node->numVPlays; j++) {
      WriteVPlay(info, &node->vplays[j], p + "vplay" + std::to_string(j) + ".");
   }
}

void
WriteScreenshot(TreeWriter *w, const SnapshotTreeNode *node)
{
   SnapshotConfigDict *db = &w->info->db;
   std::string p = "screenshot" + std::to_string(w->numScreenshots++) + ".";
   const char *pc = p.c_str();
   WriteEntryCommon(db, node, p, "snapshot");
   SnapshotConfigSetInt(db, node->numVPlays > 0 ? 1 : 0, 0, "%snumVPlays", pc);
   if (node->numVPlays > 0) {
      WriteVPlay(w->info, node->vplays, p + "vplay.");
   }
}

/* Depth first: each node, then its children; siblings in order. */
void
WriteNodes(TreeWriter *w, const SnapshotTreeNode *node)
{
   for (; node != nullptr; node = node->nextSibling) {
      if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
         WriteScreenshot(w, node);
      } else {
         WriteSnapshot(w, node);
      }
      WriteNodes(w, node->firstChild);
   }
}

void
WriteRollingTiers(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *cfg = &info->cfg;
   int n = 0;
   for (int i = 0; i < info->numRollingTiers; i++) {
      SnapshotRollingTier *t = &info->rollingTiers[i];
      if (t->uid == 0) {
         continue;
      }
      if (t->baseTier != 0) {
         for (int j = 0; j < info->numRollingTiers; j++) {
            SnapshotRollingTier *base = &info->rollingTiers[j];
            if (base->uid == t->baseTier && base->uid != 0) {
               int32_t interval = base->interval * t->baseTierInterval;
               if (interval != t->interval) {
                  Log_Message("SNAPSHOT: Changing tier %d's interval from %d to %d to match "
                              "baseTierInterval.\n",
                              (int)t->uid, t->interval, interval);
                  t->interval = interval;
               }
            }
         }
      }
      std::string p = "rollingTier" + std::to_string(n++) + ".";
      const char *pc = p.c_str();
      SnapshotConfigSetInt(cfg, (int32_t)t->uid, 0, "%suid", pc);
      SnapshotConfigSetInt(cfg, t->interval, 0, "%sinterval", pc);
      SnapshotConfigSetInt(cfg, t->timeSinceLast, 0, "%stimeSincelast", pc);
      SnapshotConfigSetInt(cfg, t->maximum, 0, "%smaximum", pc);
      SnapshotConfigSetInt(cfg, (int32_t)t->baseTier, 0, "%sbaseTier", pc);
      SnapshotConfigSetInt(cfg, t->baseTierInterval, 0, "%sbaseTierInterval", pc);
      SnapshotConfigSetInt(cfg, t->baseTierSnapshotCount, 0, "%sbaseTierSnapshotCount", pc);
      SnapshotConfigSetInt(cfg, (int32_t)t->clientFlags, 0, "%sclientFlags", pc);
      SnapshotConfigSetBool(cfg, t->recording, false, "%srecording", pc);
      SnapshotConfigSetBool(cfg, t->replaying, false, "%sreplaying", pc);
      SnapshotConfigSetBool(cfg, t->live, false, "%slive", pc);
      SnapshotConfigSetString(cfg, t->displayName, "", "%sdisplayName", pc);
      SnapshotConfigSetString(cfg, t->description, "", "%sdescription", pc);
   }
   SnapshotConfigSetInt(cfg, n, 0, "snapshot.numRollingTiers");
}

void
WriteKeys(SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotConfigInfoWriteToDict";
   SnapshotConfigDict *cfg = &info->cfg;
   if (info->dataKey != nullptr) {
      char *text = nullptr;
      size_t length = 0;
      if (CryptoKey_Export(info->dataKey, nullptr, &text, &length) == 0) {
         SnapshotConfigSetString(cfg, text, nullptr, "dataFileKey");
      } else {
         Log_Message("SNAPSHOT: %s: Snapshot config write of data key failed.\n", fn);
      }
      WipeFree(text, length);
   }
   if (info->ancestorDataKeys != nullptr) {
      char *text = nullptr;
      size_t length = 0;
      int e = KeySafeUserRing_Export(info->ancestorDataKeys, false, &text, &length);
      if (e == 0) {
         SnapshotConfigSetString(cfg, text, nullptr, "ancestorDataFileKeys");
      } else {
         Log_Message("SNAPSHOT: %s: Snapshot config write of parent data key ring failed: %s.\n",
                     fn, KeySafeError_ToString(e));
      }
      WipeFree(text, length);
   }
}

/* One file's rewrite: the bytes kept to put back, and whether it was rewritten. */
struct Rewrite {
   FileIODescriptor *fd;
   std::string oldBytes;
   bool rewritten = false;
};

void
PutBack(Rewrite *r, const char *path)
{
   bool ok = FileIO_RestoreWhole(r->fd, r->oldBytes);
   Log_Warning("SNAPSHOT: the rewrite of '%s' failed; %s.\n", path,
               ok ? "its previous contents were restored" : "restoring it failed too");
}

}  // namespace

SnapshotError
SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *cfg = &info->cfg;
   SnapshotConfigDict *db = &info->db;
   /* Without a configuration dictionary the setters write the layered configuration. */
   if (db->dict == nullptr || (cfg->dict == nullptr && !SnapshotNoConfigDictAllowed())) {
      return SnapshotLogFailure("SnapshotConfigInfoWriteToDict", SnapshotMakeError(SNAPSHOT_INVAL));
   }
   if (Util_CompareDottedVersion(info->cfgVersion, "8") < 0) {
      SnapshotConfigSetString(cfg, "8", "1", "config.version");
      free(info->cfgVersion);
      info->cfgVersion = strdup("8");
   }
   SnapshotConfigSetString(db, info->dbVersion, "1", "snapshot.version");
   SnapshotConfigSetInt(db, (int32_t)info->lastUID, 0, "snapshot.lastUID");
   SnapshotConfigSetString(cfg, info->workingDir, nullptr, "workingDir");
   SnapshotConfigSetInt(db, info->current != nullptr ? (int32_t)info->current->uid : 0, 0,
                        "snapshot.current");
   SnapshotConfigSetBool(cfg, info->vmStateReadOnly, false, "checkpoint.vmState.readOnly");
   SnapshotConfigSetBool(db, info->needConsolidate, false, "snapshot.needConsolidate");
   SnapshotConfigSetString(cfg, info->fileSearchPath, ".", "fileSearchPath");
   SnapshotConfigSetInt(cfg, info->maxSnapshots, -1, "snapshot.maxSnapshots");
   SnapshotConfigSetInt64(cfg, (int64_t)info->minFreeSpace, 0, "snapshot.minFreeSpace");
   SnapshotConfigSetBool(cfg, info->applianceViewEnabled, false, "applianceView.enabled");
   SnapshotConfigSetString(cfg, info->applianceLogo, "", "applianceView.coverPage.logo");
   SnapshotConfigSetString(cfg, info->applianceName, "", "applianceView.coverPage.name");
   SnapshotConfigSetString(cfg, info->applianceAuthor, "", "applianceView.coverPage.author");
   SnapshotConfigSetString(cfg, info->applianceVersion, "", "applianceView.coverPage.version");
   SnapshotConfigSetString(cfg, info->applianceText, "", "applianceView.coverPage.text");

   SnapshotConfigSetInt(db, info->mruCount, 4, "snapshot.mru.maxNum");
   for (int i = 0; i < info->mruCount; i++) {
      SnapshotConfigSetInt(db, (int32_t)info->mru[i], 0, "snapshot.mru%d.uid", i);
   }

   TreeWriter w;
   w.info = info;
   WriteNodes(&w, info->root->firstChild);
   SnapshotConfigSetInt(db, w.numSnapshots, 0, "snapshot.numSnapshots");
   SnapshotConfigSetInt(db, w.numScreenshots, 0, "screenshot.numScreenshots");

   /* A suspend state outside the search path (a clone's, in its source's directory) stays full. */
   SetFileName(info, cfg, info->vmState, "%s", "checkpoint.vmState");
   SnapshotConfigSetString(cfg, info->nvram, "nvram", "nvram");
   SnapshotConfigSetString(cfg, info->extendedConfig, nullptr, "extendedConfigFile");
   SnapshotConfigSetBool(cfg, info->templateVM, false, "templateVM");
   SnapshotConfigSetStringList(db, info->cloneOf, "numCloneOf", "cloneOf");
   if (SnapshotConfigGetInt(cfg, 0, "numCloneOf") > 0) {
      SnapshotConfigSetStringList(cfg, info->cloneOf, "numCloneOf", "cloneOf");
   }
   SnapshotConfigSetStringList(db, info->sentinels, "numSentinels", "sentinel");
   SnapshotConfigSetString(cfg, info->displayName, nullptr, "displayName");

   WriteKeys(info);

   const SnapshotTreeNode *cs = info->currentState;
   for (int i = 0; i < cs->numDisks; i++) {
      const SnapshotDiskInfo *d = &cs->disks[i];
      std::string dev = d->node != nullptr ? d->node : "";
      SetFileName(info, cfg, d->fileName, "%s.fileName", dev);
      SnapshotConfigSetString(cfg, d->baseUrl, nullptr, "%s.baseUrl", dev.c_str());
      SnapshotConfigSetString(cfg, d->rcFileName, nullptr, "%s.rcFileName", dev.c_str());
   }
   WriteRollingTiers(info);
   return 0;
}

SnapshotError
SnapshotConfigWrite(SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotConfigWrite";
   if (info->lockMode != SNAPSHOT_LOCK_WRITE) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   Rewrite cfg, db;
   cfg.fd = &info->cfgFd;
   db.fd = &info->dbFd;
   bool cfgDue = info->cfg.dict != nullptr && info->cfg.changed;
   bool dbDue = info->db.changed;
   if ((cfgDue && !FileIO_ReadWhole(cfg.fd, &cfg.oldBytes)) ||
       (dbDue && !FileIO_ReadWhole(db.fd, &db.oldBytes))) {
      Log_Message("SNAPSHOT: %s: Cannot read the files before rewriting them.\n", fn);
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR));
   }
   SnapshotError err = 0;
   if (cfgDue) {
      if (Dictionary_WriteToOpenFile(info->cfg.dict, cfg.fd) && FileIO_Sync(cfg.fd) == 0) {
         cfg.rewritten = true;
      } else {
         Log_Message("SNAPSHOT: %s: Dictionary failed to write config file '%s'.\n", fn,
                     info->cfgPath);
         PutBack(&cfg, info->cfgPath);
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
      }
   }
   if (err == 0 && dbDue) {
      if (Dictionary_Rekey(info->db.dict, info->dataKeys) &&
          Dictionary_WriteToOpenFile(info->db.dict, db.fd) && FileIO_Sync(db.fd) == 0) {
         db.rewritten = true;
      } else {
         Log_Message("SNAPSHOT: %s: Failed to write pqsd file '%s'.\n", fn, info->dbPath);
         PutBack(&db, info->dbPath);
         if (cfg.rewritten) {
            PutBack(&cfg, info->cfgPath);
         }
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
      }
   }
   if (err == 0) {
      info->cfg.changed = false;
      info->db.changed = false;
   }
   return SnapshotLogFailure(fn, err);
}

SnapshotError
SnapshotConfigInfoWrite(SnapshotConfigInfo *info)
{
   SnapshotError err = SnapshotConfigInfoWriteToDict(info);
   return err != 0 ? err : SnapshotConfigWrite(info);
}
