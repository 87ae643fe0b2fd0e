/*
 * snapshotVMTake.cpp --
 *
 *    The VM process's snapshot operations on the record as a whole: the
 *    pinned record, the two-step take with its screenshot nodes and
 *    recording references, the suspend-state setting, the disks of the
 *    current state, and the export of the record as two texts. See
 *    snapshotVM.h.
 */
#include "snapshot/snapshotVM.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "snapshot/snapshotInt.h"

// Carries a take from Snapshot_CreateBegin to Snapshot_CreateEnd. Begin reads the record under a
// write lock and adds the new node to it in memory; the caller then writes the checkpoint file and
// may attach a recording with Snapshot_CreateAddVPlay. End either branches the disks and writes
// the record or drops the take, and releases the context through FreeContext.
struct SnapshotCreateContext {
   SnapshotConfigInfo *info;
   // Stays null until the checks in Snapshot_CreateBegin have passed and the node exists; a commit
   // hands it to SnapshotBranchCurrent unless it is a screenshot.
   SnapshotTreeNode *node;
};

namespace {

// The record held by Snapshot_PinConfig, or null. SnapshotConfigInfoFree leaves the record found
// here alone, so the pointer has to be cleared before that record can be released.
SnapshotConfigInfo *gPinned = nullptr;

/* "<base>-Screenshot<uid>.png": a child of the current snapshot without disks of its own. */
SnapshotError
SnapshotNewScreenshotNode(SnapshotConfigInfo *info, const char *displayName,
                          const char *description, uint32_t clientFlags, SnapshotTreeNode **out)
{
   uint32_t uid = 0;
   // The uid is needed first because the file name is built from it: uid 1 of a machine with base
   // name "vm" gives vm-Screenshot1.png. A failure returns before the tree is touched.
   SnapshotError err = SnapshotAllocUID(info, SNAPSHOT_TYPE_SCREENSHOT, &uid);
   if (err != 0) {
      return err;
   }
   // Without a current snapshot the node hangs off the root. info->current is not moved, so a
   // further screenshot becomes a sibling of this one and not its child.
   SnapshotTreeNode *parent = info->current != nullptr ? info->current : info->root;
   SnapshotTreeNode *node = SnapshotTree_AddChild(parent);
   node->uid = uid;
   node->fileName = MEM_STRDUP_OR_DIE(SnapshotFileName(info, "Screenshot", uid, "png").c_str());
   node->displayName = MEM_STRDUP_OR_DIE(displayName);
   node->description = MEM_STRDUP_OR_DIE(description);
   node->createTime = Hostinfo_GetTimeOfDayUs();
   node->clientFlags = clientFlags;
   node->type = SNAPSHOT_TYPE_SCREENSHOT;
   *out = node;
   return 0;
}

/*
 * Frees the context and its record. A take that wrote nothing leaves no
 * empty database behind (the locked read makes one when there is none).
 */
void
FreeContext(SnapshotCreateContext *context, bool written)
{
   SnapshotConfigInfo *info = context->info;
   // The path is copied out because the record that holds it is freed next. It stays empty, and no
   // file is deleted, when the take was written, when there is no record, or when the database was
   // there before the read.
   std::string created =
      !written && info != nullptr && info->dbCreated && info->dbPath != nullptr ? info->dbPath : "";
   SnapshotConfigInfoFree(info);
   free(context);
   if (!created.empty()) {
      File_DeletePath(created.c_str());
   }
}

/* The one recording reference of node: its file (full path) and session. */
SnapshotError
VPlayFiles(SnapshotConfigInfo *info, SnapshotTreeNode *node, uint32_t uid, char **fullPath,
           char **sessionName)
{
   // A null node, which is what a lookup of an unknown uid yields, is answered like a node without
   // a recording: SNAPSHOT_INVAL, not SNAPSHOT_UNKNOWNUID.
   if (node == nullptr || node->numVPlays != 1) {
      Log_Message("SNAPSHOT: Snapshot %u has no recording.\n", uid);
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   const SnapshotVPlay *v = &node->vplays[0];
   // The record's own lookup is tried first; if it does not resolve the name, the path is built
   // from the working and machine directories. When that fails too, the return comes before a
   // session name is allocated.
   if (!SnapshotGetFullPath(info, v->fileName, fullPath)) {
      *fullPath = Snapshot_MakeFullPath(info->workingDir, info->vmDir, v->fileName);
      if (*fullPath == nullptr) {
         return SnapshotMakeError(SNAPSHOT_NOTFOUND);
      }
   }
   *sessionName = MEM_STRDUP_OR_DIE(v->sessionName);
   return 0;
}

// Callback for Config_IterateEffective, with the receiving dictionary in data. Dictionary_SetEntry
// takes the address of the value, hence &value.
void
AddEntry(const char *name, const char *value, int, void *data)
{
   Dictionary_SetEntry(static_cast<Dictionary *>(data), &value, DICT_ANY, name);
}

/* A new dictionary holding the machine's configuration as the record reads it. */
Dictionary *
CopyConfiguration(SnapshotConfigInfo *info)
{
   Dictionary *dict = Dictionary_Create();
   // A record without a dictionary reads the layered configuration, so its effective settings are
   // gathered entry by entry through AddEntry.
   if (info->cfg.dict == nullptr) {
      Config_IterateEffective(AddEntry, dict, false);
      return dict;
   }
   char *text = nullptr;
   size_t length = 0;
   // The copy goes through text: the dictionary is written to a buffer and loaded into the new
   // one. If either half fails, the partial copy is destroyed and the caller gets null.
   if (!Dictionary_WriteToBuffer(info->cfg.dict, false, &text, &length) ||
       !Dictionary_LoadFromBuffer(dict, text, 0, false)) {
      Dictionary_Destroy(dict);
      dict = nullptr;
   }
   free(text);
   return dict;
}

}  // namespace

// Reads the record for the operations below. For a null path *info is still set, so that callers
// can pass a defined pointer on to SnapshotFinishOp whatever the outcome.
SnapshotError
SnapshotReadRecord(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                   int lockMode, SnapshotConfigInfo **info)
{
   if (configPath == nullptr) {
      *info = nullptr;
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   return SnapshotConfigInfoGet(configPath, ctx, ring, lockMode, info);
}

// Common end of the one-call operations: writes the record if asked and if nothing failed so far,
// frees it in either case, and logs and returns the first error. The write has to come before the
// free, and info must not be used after this call.
SnapshotError
SnapshotFinishOp(const char *fn, SnapshotConfigInfo *info, SnapshotError err, bool write)
{
   if (err == 0 && write) {
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotConfigInfo *
SnapshotPinnedConfig(void)
{
   return gPinned;
}

// Reads the record under a write lock and keeps it until Snapshot_UnpinConfig. It does not end in
// SnapshotFinishOp, since the record has to outlive the call.
SnapshotError
Snapshot_PinConfig(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring)
{
   if (!SnapshotNoConfigDictAllowed() || configPath == nullptr) {
      return SnapshotLogFailure("Snapshot_PinConfig", SnapshotMakeError(SNAPSHOT_INVAL));
   }
   // An earlier pin is let go before the new read, so if that read fails nothing is pinned, not
   // even the old record.
   Snapshot_UnpinConfig();
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      gPinned = info;
   }
   return SnapshotLogFailure("Snapshot_PinConfig", err);
}

void
Snapshot_UnpinConfig(void)
{
   // The order matters: while gPinned still names the record, SnapshotConfigInfoFree would leave
   // it alone.
   SnapshotConfigInfo *info = gPinned;
   gPinned = nullptr;
   SnapshotConfigInfoFree(info);
}

void
Snapshot_Exit(void)
{
   DiskLib_Exit();
}

// First step of a take: builds the node in memory and tells the caller, in *checkpointPath, where
// to write the checkpoint. No disk is branched and SnapshotConfigInfoWrite is not called until
// Snapshot_CreateEnd. On success the caller frees the path and owes the context a
// Snapshot_CreateEnd; on failure after the argument checks both outputs are null.
SnapshotError
Snapshot_CreateBegin(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                     const char *displayName, const char *description, int type,
                     uint32_t clientFlags, char **checkpointPath, SnapshotCreateContext **context)
{
   const char *fn = "Snapshot_CreateBegin";
   if (!SnapshotNoConfigDictAllowed() || configPath == nullptr || checkpointPath == nullptr ||
       context == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *checkpointPath = nullptr;
   *context = nullptr;
   SnapshotCreateContext *c =
      static_cast<SnapshotCreateContext *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotCreateContext)));
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &c->info);
   if (err == 0) {
      // The check runs before a node is made, so a machine that is refused, such as a roaming one,
      // gets no uid or node.
      err = SnapshotCreateCheck(type, c->info);
   }
   if (err == 0) {
      err = type == SNAPSHOT_TYPE_SCREENSHOT
               ? SnapshotNewScreenshotNode(c->info, displayName, description, clientFlags,
                                           &c->node)
               : SnapshotNewNode(c->info, displayName, description, type, clientFlags, &c->node);
   }
   if (err == 0) {
      *checkpointPath = Snapshot_MakeFullPath(c->info->workingDir, c->info->vmDir,
                                              c->node->fileName);
      if (*checkpointPath == nullptr) {
         err = SnapshotMakeFileIOError(FILEIO_ERROR);
      }
   }
   if (err != 0) {
      // Passing false makes FreeContext delete a database that the locked read has just created,
      // so a refused take leaves the directory as it was.
      FreeContext(c, false);
      return SnapshotLogFailure(fn, err);
   }
   *context = c;
   return 0;
}

// Returns 0 without a context or node. That cannot be mistaken for a snapshot, as
// Snapshot_GetDisks rejects uid 0 as well.
uint32_t
Snapshot_CreateGetUID(const SnapshotCreateContext *context)
{
   return context != nullptr && context->node != nullptr ? context->node->uid : 0;
}

// Attaches the single recording reference a node may have. It goes into the record in memory, and
// the recording file itself is not created here; the reference reaches the database with the
// commit.
SnapshotError
Snapshot_CreateAddVPlay(SnapshotCreateContext *context, int64_t elapsedTime, int64_t branchCount,
                        int64_t eip, int64_t ecx, bool newFile, bool sessionFromFile,
                        const char *sessionName)
{
   const char *fn = "Snapshot_CreateAddVPlay";
   if (!SnapshotNoConfigDictAllowed() || context == nullptr || context->node == nullptr ||
       context->node->numVPlays != 0) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = context->info;
   SnapshotTreeNode *node = context->node;
   std::string file;
   if (newFile) {
      file = SnapshotFileName(info, "state", node->uid, "pqlog");
      char *full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, file.c_str());
      // A name that cannot be resolved counts as taken, so both cases end in SNAPSHOT_EXISTS. The
      // node has not been changed yet, so the caller can try again with the machine's own replay
      // file.
      bool exists = full == nullptr || File_PathExists(full);
      free(full);
      if (exists) {
         return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_EXISTS));
      }
   } else {
      file = info->replayFile != nullptr ? info->replayFile : "";
   }
   node->vplays = static_cast<SnapshotVPlay *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotVPlay)));
   node->numVPlays = 1;
   SnapshotVPlay *v = node->vplays;
   v->fileName = MEM_STRDUP_OR_DIE(file.c_str());
   // With sessionFromFile the session takes the bare file name, for example vm-state1.pqlog for
   // uid 1, and sessionName is ignored. Otherwise a null name is stored as "".
   v->sessionName = MEM_STRDUP_OR_DIE(
       sessionFromFile ? file.c_str() : (sessionName != nullptr ? sessionName : ""));
   v->elapsedTime = elapsedTime;
   v->brCnt = branchCount;
   v->eip = eip;
   v->ecx = ecx;
   return 0;
}

// Second step of a take. With commit the disks are branched and the record is written; without it
// the node vanishes with the record. After a return of 0 the context has been freed and must not
// be used again.
SnapshotError
Snapshot_CreateEnd(SnapshotCreateContext *context, bool commit, bool option, uint32_t *uid)
{
   const char *fn = "Snapshot_CreateEnd";
   if (context == nullptr || context->info == nullptr || !SnapshotNoConfigDictAllowed()) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   if (commit) {
      SnapshotError err = 0;
      // A screenshot has no disks, so the machine keeps running on its present ones.
      // SnapshotBranchCurrent is not called, which is why the uid is filled in here.
      if (context->node->type == SNAPSHOT_TYPE_SCREENSHOT) {
         if (uid != nullptr) {
            *uid = context->node->uid;
         }
      } else {
         err = SnapshotBranchCurrent(uid, context->info, context->node, option);
      }
      if (err == 0) {
         err = SnapshotConfigInfoWrite(context->info);
      }
      if (err != 0) {
         return SnapshotLogFailure(fn, err);
      }
   }
   // commit doubles as the written flag: once the record is written, a database created by this
   // take has to stay.
   FreeContext(context, commit);
   return 0;
}

SnapshotError
Snapshot_GetVPlayFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                       uint32_t uid, char **fullPath, char **sessionName)
{
   const char *fn = "Snapshot_GetVPlayFiles";
   if (configPath == nullptr || fullPath == nullptr || sessionName == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *fullPath = nullptr;
   *sessionName = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_READ, &info);
   if (err == 0) {
      err = VPlayFiles(info, SnapshotTree_FindByUID(info->root, uid), uid, fullPath, sessionName);
   }
   return SnapshotFinishOp(fn, info, err, false);
}

// Like Snapshot_GetVPlayFiles, but answers from the record in the context, so it sees a recording
// that has not been committed.
SnapshotError
Snapshot_CreateGetVPlayFiles(SnapshotCreateContext *context, uint32_t uid, char **fullPath,
                             char **sessionName)
{
   if (context == nullptr || context->info == nullptr || fullPath == nullptr ||
       sessionName == nullptr) {
      return SnapshotLogFailure("Snapshot_CreateGetVPlayFiles", SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *fullPath = nullptr;
   *sessionName = nullptr;
   SnapshotTreeNode *node = uid == context->node->uid
                               ? context->node
                               : SnapshotTree_FindByUID(context->info->root, uid);
   return SnapshotLogFailure("Snapshot_CreateGetVPlayFiles",
                             VPlayFiles(context->info, node, uid, fullPath, sessionName));
}

SnapshotError
Snapshot_SetVMState(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                    const char *fileName, bool readOnly)
{
   const char *fn = "Snapshot_SetVMState";
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                              SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      err = SnapshotConfigInfoExpandVM(info);
   }
   if (err == 0) {
      // The record owns the string, so the old one is freed before the copy takes its place;
      // SnapshotFinishOp then writes the record.
      free(info->vmState);
      info->vmState = MEM_STRDUP_OR_DIE(fileName);
      info->vmStateReadOnly = readOnly;
   }
   return SnapshotFinishOp(fn, info, err, true);
}

SnapshotError
Snapshot_DeleteCurrentDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                            bool walkUp)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      SnapshotDeleteDisks(walkUp, info->currentState, info);
   }
   return SnapshotFinishOp("Snapshot_DeleteCurrentDisks", info, err, true);
}

// Branches the disks of the current state without adding a snapshot node. A failed branch leaves
// the record unwritten.
SnapshotError
Snapshot_BranchDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      err = SnapshotBranch(info, 0, false, false, info->currentState, nullptr);
   }
   return SnapshotFinishOp("Snapshot_BranchDisks", info, err, true);
}

// Exports the record by pointing it at two fresh dictionaries, letting the normal writer fill
// them, and turning each into text. On success the caller frees both texts.
SnapshotError
Snapshot_GetBuffers(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                    char **dbText, size_t *dbLength, char **configText, size_t *configLength)
{
   const char *fn = "Snapshot_GetBuffers";
   if (dbText == nullptr || dbLength == nullptr || configText == nullptr ||
       configLength == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *dbText = nullptr;
   *configText = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_READ, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   /* Both dictionaries are fresh: the files and the layered configuration stay as they are. */
   Dictionary *cfg = CopyConfiguration(info);
   Dictionary *oldDb = info->db.dict, *oldCfg = info->cfg.dict;
   info->db.dict = Dictionary_Create();
   info->cfg.dict = cfg;
   // This has to stop before the writer runs: a null cfg.dict is what CopyConfiguration takes to
   // mean the layered configuration, not an export.
   if (cfg == nullptr) {
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   } else {
      err = SnapshotConfigInfoWriteToDict(info);
   }
   if (err == 0) {
      /* Where the texts came from, as the reader of buffers looks for it. */
      const char *keys[][2] = {{"vmPath", info->vmDir},
                               {"pqsdFileName", info->dbPath},
                               {"cfgFilename", info->cfgPath},
                               {"vmName", info->baseName}};
      for (auto &k : keys) {
         Dictionary_SetEntry(cfg, &k[1], DICT_STRING, k[0]);
      }
      if (!Dictionary_WriteToBuffer(info->db.dict, false, dbText, dbLength) ||
          !Dictionary_WriteToBuffer(cfg, false, configText, configLength)) {
         // The first text may exist when the second fails, so it is dropped and the caller does
         // not get half an export.
         free(*dbText);
         *dbText = nullptr;
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
      }
   }
   // The temporary dictionaries are destroyed and the originals put back before SnapshotFinishOp,
   // so that the record is freed with the dictionaries it was read with. The false passed there
   // keeps the record from being written.
   Dictionary_Destroy(info->db.dict);
   Dictionary_Destroy(info->cfg.dict);
   info->db.dict = oldDb;
   info->cfg.dict = oldCfg;
   return SnapshotFinishOp(fn, info, err, false);
}
