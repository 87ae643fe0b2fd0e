/*
 * snapshotTake.cpp --
 *
 *    The running machine's snapshot take and the clone made from one.
 *
 *    A take (SnapshotTakeOp) stops the machine through the checkpoint
 *    layer, creates the snapshot, writes the machine state into the
 *    snapshot's state file when asked, resumes the machine and only then
 *    calls its completion, exactly once. Its steps (op->step), each
 *    entered from the checkpoint layer's completion SnapshotTakeStep:
 *
 *       Snapshot_BeginTake --refused--> SnapshotTakeFinish (completion)
 *       Snapshot_BeginTake --Checkpoint_BeginSave--> 0 stopping
 *       0 --stopped, with memory: SnapshotTakePrepareState,
 *           Checkpoint_BeginSaveToFile--> 1 writing
 *       0 --stopped, no memory: Snapshot_Create--> (step-1 body)
 *       1 --written: Snapshot_CreateEnd, tiers, publication-->
 *           stop after: Main_RequestStop, slot 1 = 1874, SnapshotTakeFinish
 *           else: Checkpoint_Finish--> 2 resuming
 *       2 --resumed--> SnapshotTakeFinish(stored result)
 *       any failure --SnapshotTakeFail--> resume pending: Checkpoint_Finish
 *           --> 2 (then SnapshotTakeFinish with the stored error);
 *           else SnapshotTakeFinish at once
 *
 *    Resume pending is cleared before every Checkpoint_Finish, so a
 *    resume that fails comes back here once, requests one stop of the
 *    machine and finishes with kind 13. A machine that could not be
 *    stopped gets its checkpoint handle back (Checkpoint_Finish) before
 *    the finish, unless the checkpoint layer refused the begin outright.
 *
 *    While a take with memory writes its state, the participant
 *    "Snapshot" puts the configuration text into the state file, so that
 *    the library can clone from the snapshot.
 *
 *    The clone (SnapshotCloneOp) takes a snapshot with memory state and
 *    makes one linked clone from it per destination, in order, stopping
 *    at the first failure.
 *
 *    All of it runs on the main thread; nothing here is locked.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateFile.h"
#include "qor/stateSlots.h"
#include "qor/state/suspend.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "productState/productState.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum { TAKE_STEP_STOPPING = 0, TAKE_STEP_WRITING = 1, TAKE_STEP_RESUMING = 2 };

/* The snapshot code's busy word for the suspend check while a take runs. */
enum { TAKE_BUSY_WORD = 1 };

/* Checkpoint kinds a take writes: a plain snapshot, a recording machine's, a clone's. */
enum { TAKE_KIND_SNAPSHOT = 2, TAKE_KIND_CLONE = 6, TAKE_KIND_RECORDING = 8 };

struct SnapshotTakeOp {
   char *statePath;             /* owned; set by the begin of the creation */
   char *extraPath;             /* owned; the failed state file of a recording take */
   SnapshotCreateContext *creation;
   uint32_t uid;
   SnapshotError result;
   int32_t step;
   bool stopAfter;
   bool withMemory;
   bool finishFlag;
   bool resumePending;
   char *name;                  /* owned */
   char *description;           /* owned */
   SnapshotTakeDoneFn done;
   void *doneData;
   uint64_t startTime;
   uint64_t stoppedTime;
   uint64_t writtenTime;
   uint32_t callerValue;
   bool timing;
   bool sessionBase;
   bool quietWrite;
   bool reportFailedState;
};

struct SnapshotCloneOp {
   bool markClones;
   int count;
   char **paths;
   char **names;
   SnapshotCloneDoneFn done;
   void *doneData;
};

SnapshotTakeOp *takeRunning;      /* the take past its refusals, until its completion */
SnapshotTakeOp *takeInProgress;   /* the take whose memory state is being written */
SnapshotTakeOp *takeBeginning;    /* the take inside its Checkpoint_BeginSave call */
int takesRunning;

char *
CopyOrNull(const char *s)
{
   return s != nullptr ? MEM_STRDUP_OR_DIE(s) : nullptr;
}

CheckpointCtx *
TakeCtx(void)
{
   return Checkpoint_GetCtx();
}

int
TakeKind(void)
{
   CheckpointCtx *ctx = TakeCtx();
   return ctx != nullptr ? ctx->kind : CHECKPOINT_KIND_NONE;
}

void
TakeSetKind(int kind)
{
   if (CheckpointCtx *ctx = TakeCtx()) {
      ctx->kind = kind;
   }
}

bool
IsRecordingKind(int kind)
{
   return kind == CHECKPOINT_KIND_RECORDING_SNAPSHOT || kind == CHECKPOINT_KIND_RECORDING_SUSPEND ||
          kind == CHECKPOINT_KIND_MIGRATE || kind == CHECKPOINT_KIND_SPECIAL_RESTORE2;
}

bool
RecordingOrReplaying(void)
{
   return Monitor_IsRecording() || Monitor_IsReplaying();
}

void SnapshotTakeStep(void *data, int status);

/* The whole file at path; false when it cannot be read. */
bool
ReadFileBytes(const std::string &path, std::string *bytes)
{
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return false;
   }
   char buf[4096];
   for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
      bytes->append(buf, n);
   }
   fclose(f);
   return true;
}

/* A file named by a setting, relative to the configuration's directory. */
std::string
MachineFile(const char *setting, const char *defaultName)
{
   char *name = Config_GetString(defaultName, "%s", setting);
   std::string n = name != nullptr ? name : "";
   free(name);
   if (n.empty() || n[0] == '/') {
      return n;
   }
   char *cfg = Config_GetFileNameCopy();
   std::string dir = cfg != nullptr ? cfg : "";
   free(cfg);
   size_t slash = dir.rfind('/');
   return slash == std::string::npos ? n : dir.substr(0, slash + 1) + n;
}

bool
GroupBlock(CheckpointCtx *ctx, const char *name, std::string bytes, size_t room)
{
   bytes.append(room, '\0');
   return Checkpoint_Block(ctx, name, -1, -1, bytes.data(), bytes.size(), -1);
}

/*
 * The snapshot group of a take's state file: the configuration as it was
 * when the machine stopped, so that the snapshot can be cloned and
 * reverted to like one taken of a stopped machine. The texts are followed
 * by room of zero bytes, as the library writes them.
 */
int
SnapshotGroupCheckpoint(CheckpointCtx *ctx, void *data)
{
   return SnapshotGroup_Checkpoint(ctx, data);
}

/*
 * The take adds the group when no participant of that name writes it
 * (the "Snapshot" device of a powered-on machine does), and removes only
 * what it added.
 */
bool groupAddedByTake;

void
SnapshotGroupAdd(void)
{
   static const CheckpointFuncs funcs = {SnapshotGroupCheckpoint, nullptr, nullptr, nullptr, 0};
   if (DeviceName_Find(VMSNAP_CONFIG_GROUP) == nullptr) {
      DeviceName_Add(VMSNAP_CONFIG_GROUP, &funcs, nullptr, nullptr);
      groupAddedByTake = true;
   }
}

void
SnapshotGroupRemove(void)
{
   if (groupAddedByTake) {
      DeviceName_Remove(VMSNAP_CONFIG_GROUP);
      groupAddedByTake = false;
   }
}

void
SnapshotTakeFinish(SnapshotTakeOp *op, SnapshotError err)
{
   Log_Message("SNAPSHOT: take of \"%s\" ends, uid %u.\n", op->name, op->uid);
   if (op->timing) {
      uint64_t now = Hostinfo_SystemTimerUs();
      Log_Message("SNAPSHOT: %llu us after the state was written, %llu us in all.\n",
                  (unsigned long long)(op->writtenTime != 0 ? now - op->writtenTime : 0),
                  (unsigned long long)(now - op->startTime));
   }
   if (err != 0 && op->uid == 0 && op->statePath != nullptr) {
      Checkpoint_NotifyModules(nullptr, 0);
      char *mem = Snapshot_GetMemFileName(op->statePath);
      (void)File_DeletePath(op->statePath);
      (void)File_DeletePath(mem);
      free(mem);
      if (op->extraPath != nullptr) {
         (void)File_DeletePath(op->extraPath);
      }
   }
   if (takeRunning == op) {
      takeRunning = nullptr;
   }
   if (takeInProgress == op) {
      takeInProgress = nullptr;
      SnapshotGroupRemove();
   }
   if (CheckpointCtx *ctx = TakeCtx(); ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_IDLE) {
      /* A refused or finished take leaves no kind behind for the next checkpoint. */
      ctx->kind = CHECKPOINT_KIND_NONE;
   }
   if (err == 0) {
      if (op->sessionBase) {
         (void)SessionSize_ReadBase(nullptr);
      }
      if (Monitor_IsRecording() && !Main_CoreValueTest()) {
         SessionSize_Recompute();
      }
   } else if (op->statePath == nullptr) {
      Msg_Append(VMSNAP_MSG_FAILED, Snapshot_ErrorText(err));
   } else if (Msg_HasPending()) {
      Msg_Append(VMSNAP_MSG_FAILED_STATE, op->statePath);
   } else {
      Msg_Append(VMSNAP_MSG_FAILED_STATE_TEXT, op->statePath, Snapshot_ErrorText(err));
   }
   if (--takesRunning == 0) {
      Suspend_SetSnapshotState(0);
   }
   op->done(op->doneData, err, op->uid);
   free(op->statePath);
   free(op->extraPath);
   free(op->name);
   free(op->description);
   free(op);
}

void
RecordingEnded(void *, bool ok)
{
   Log_Message("SNAPSHOT: the recording was ended after a failed take (%s).\n",
               ok ? "done" : "not done");
}

/* The snapshot being created, if any, is ended unmade (its state file noted when asked). */
void
SnapshotTakeDropCreation(SnapshotTakeOp *op)
{
   if (op->creation != nullptr) {
      if (op->reportFailedState) {
         free(op->extraPath);
         op->extraPath = nullptr;
         (void)SnapshotGetStateFile(Snapshot_CreateGetUID(op->creation), nullptr, &op->extraPath);
      }
      uint32_t unused = 0;
      (void)Snapshot_CreateEnd(op->creation, false, false, &unused);
      op->creation = nullptr;
   }
}

void
SnapshotTakeFail(SnapshotTakeOp *op, SnapshotError err)
{
   op->result = err;
   Log_Warning("SNAPSHOT: take of \"%s\" failed at step %d: %s\n", op->name, op->step,
               Snapshot_ErrorText(err));
   SnapshotTakeDropCreation(op);
   if (Monitor_IsRecording()) {
      Monitor_EndRecording(RecordingEnded, nullptr);
   }
   if (!op->resumePending && op->step == TAKE_STEP_STOPPING && takeBeginning != op) {
      /*
       * The machine could not be stopped, but the save was begun for this
       * take: give the checkpoint handle back (the machine runs on), or
       * every later checkpoint would be refused.
       */
      Checkpoint_Finish(nullptr, nullptr);
   }
   if (op->resumePending) {
      op->resumePending = false;
      op->step = TAKE_STEP_RESUMING;
      Checkpoint_Finish(SnapshotTakeStep, op);
      return;
   }
   if (op->step == TAKE_STEP_RESUMING) {
      Main_RequestStop();
   }
   SnapshotTakeFinish(op, op->result);
}

/* The recording step of a recording checkpoint's take. */
SnapshotError
SnapshotTakeTieToRecording(SnapshotTakeOp *op)
{
   bool recording = Monitor_IsRecording();
   bool replaying = Monitor_IsReplaying();
   MonitorReplayPosition pos = {};
   if ((recording || replaying) && !Monitor_GetReplayPosition(&pos)) {
      return SnapshotMakeError(SNAPSHOT_CHECKPOINT);
   }
   char *base = recording || replaying ? StateFile_GetBaseName() : nullptr;
   SnapshotError err = Snapshot_CreateAddVPlay(op->creation, pos.elapsedTime, pos.branchCount,
                                               pos.eip, pos.ecx, !replaying,
                                               !recording && !replaying, base);
   free(base);
   if (err != 0) {
      return err;
   }
   Monitor_NoteCreatingUid(Snapshot_CreateGetUID(op->creation));
   op->reportFailedState = !replaying;
   return 0;
}

SnapshotError
SnapshotTakePrepareState(SnapshotTakeOp *op)
{
   int kind = TakeKind();
   if (IsRecordingKind(kind) && RecordingOrReplaying() && !SessionSnapshot_Allowed()) {
      return SnapshotMakeError(SNAPSHOT_CHECKPOINT);
   }
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = Snapshot_CreateBegin(cfg, nullptr, nullptr, op->name, op->description,
                                            SNAPSHOT_TYPE_POWERED_ON, op->callerValue,
                                            &op->statePath, &op->creation);
   free(cfg);
   if (err != 0) {
      return err;
   }
   takeInProgress = op;
   SnapshotGroupAdd();
   int code = 0;
   if (!StateFile_CheckSpace(op->statePath, true, &code)) {
      if (code == STATE_SPACE_SHORT) {
         Log_Message("SNAPSHOT: not enough space for \"%s\".\n", op->statePath);
         return SnapshotMakeError(SNAPSHOT_NOSPACE);
      }
      return SnapshotMakeError(SNAPSHOT_CHECKPOINT);
   }
   if (IsRecordingKind(kind)) {
      return SnapshotTakeTieToRecording(op);
   }
   return 0;
}

/* The step-1 body: the snapshot exists, the machine goes on or stops. */
void
SnapshotTakeWritten(SnapshotTakeOp *op)
{
   if (op->timing) {
      op->writtenTime = Hostinfo_SystemTimerUs();
      Log_Message("SNAPSHOT: the state took %llu us.\n",
                  (unsigned long long)(op->writtenTime - op->stoppedTime));
   }
   if (op->withMemory) {
      SnapshotError err = Snapshot_CreateEnd(op->creation, true, op->finishFlag, &op->uid);
      if (err != 0) {
         SnapshotTakeFail(op, err);
         return;
      }
      RuxServer_NotifySnapshot(5);
      op->creation = nullptr;
   }
   if (op->sessionBase) {
      SnapshotError err = RollingTier_RestartRecordingTiers(op->uid);
      if (err != 0) {
         SnapshotTakeFail(op, err);
         return;
      }
   }
   SnapshotPublishChange(true);
   if (op->stopAfter) {
      Main_RequestStop();
      Main_SetStateSlot(1, VMSNAP_STATE_STOPPED_AFTER_TAKE);
      SnapshotTakeFinish(op, 0);
      return;
   }
   op->resumePending = false;
   op->step = TAKE_STEP_RESUMING;
   Checkpoint_Finish(SnapshotTakeStep, op);
}

void
SnapshotTakeStep(void *data, int status)
{
   auto *op = static_cast<SnapshotTakeOp *>(data);
   if (status != CHECKPOINT_DONE) {
      SnapshotTakeFail(op, SnapshotMakeError(SNAPSHOT_CHECKPOINT));
      return;
   }
   switch (op->step) {
   case TAKE_STEP_RESUMING:
      SnapshotTakeFinish(op, op->result);
      return;
   case TAKE_STEP_STOPPING: {
      op->resumePending = true;
      op->step = TAKE_STEP_WRITING;
      if (op->timing) {
         op->stoppedTime = Hostinfo_SystemTimerUs();
         Log_Message("SNAPSHOT: stopping took %llu us.\n",
                     (unsigned long long)(op->stoppedTime - op->startTime));
      }
      if (op->withMemory) {
         SnapshotError err = SnapshotTakePrepareState(op);
         if (err != 0) {
            SnapshotTakeFail(op, err);
            return;
         }
         Checkpoint_BeginSaveToFile(op->statePath, op->name, nullptr, op->quietWrite,
                                    SnapshotTakeStep, op);
         return;
      }
      char *cfg = Config_GetFileNameCopy();
      SnapshotError err = Snapshot_Create(cfg, nullptr, nullptr, op->name, op->description, 0,
                                          false, &op->uid);
      free(cfg);
      if (err != 0) {
         SnapshotTakeFail(op, err);
         return;
      }
      SnapshotTakeWritten(op);
      return;
   }
   default:
      SnapshotTakeWritten(op);
      return;
   }
}

/* ---- clone ---- */

SnapshotError
SnapshotCloneOne(uint32_t uid, const char *displayName, const char *path, bool markClones)
{
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = Snapshot_CloneVM(cfg, nullptr, nullptr, uid, SNAPSHOT_CLONE_LINKED, path,
                                        displayName, nullptr,
                                        [](void *, int) { return Main_GoesOnRunning(); }, nullptr);
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: clone into \"%s\" failed: %s\n", path, Snapshot_ErrorText(err));
      return err;
   }
   RuxServer_NotifySnapshot(5);
   Dictionary *dict = Dictionary_Create();
   bool ok = Dictionary_Load(dict, path, 0);
   if (ok) {
      bool yes = true;
      Dictionary_SetEntry(dict, &yes, DICT_BOOL, VMSNAP_CLONE_ENTRY_CLONED);
      if (markClones) {
         Dictionary_SetEntry(dict, &yes, DICT_BOOL, VMSNAP_CLONE_ENTRY_MARKED);
      }
      ok = Dictionary_Write(dict, path);
   }
   Dictionary_Destroy(dict);
   return ok ? 0 : SnapshotMakeError(SNAPSHOT_DICTIONARY);
}

void
SnapshotCloneAfterTake(void *data, SnapshotError err, uint32_t uid)
{
   auto *clone = static_cast<SnapshotCloneOp *>(data);
   if (err != 0) {
      Log_Warning("SNAPSHOT: the snapshot to clone from failed: %s\n", Snapshot_ErrorText(err));
   } else {
      Log_Message("SNAPSHOT: cloning from snapshot %u.\n", uid);
      for (int i = 0; i < clone->count; i++) {
         err = SnapshotCloneOne(uid, clone->names[i], clone->paths[i], clone->markClones);
         if (err != 0) {
            Log_Warning("SNAPSHOT: clone %d failed: %s\n", i, Snapshot_ErrorText(err));
            break;
         }
      }
   }
   clone->done(clone->doneData, err, uid, clone->count, clone->paths, clone->names);
   free(clone);
}

}  // namespace

void
Snapshot_BeginTake(const char *name, const char *description, uint32_t flags,
                   uint32_t callerValue, SnapshotTakeDoneFn done, void *data)
{
   Log_Message("SNAPSHOT: take of \"%s\" requested, flags 0x%x.\n", name != nullptr ? name : "",
               flags);
   auto *op = static_cast<SnapshotTakeOp *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotTakeOp)));
   op->stopAfter = (flags & VMSNAP_TAKE_STOP_AFTER) != 0;
   op->withMemory = (flags & VMSNAP_TAKE_MEMORY) != 0;
   op->sessionBase = (flags & VMSNAP_TAKE_SESSION_BASE) != 0;
   op->quietWrite = (flags & VMSNAP_TAKE_QUIET_WRITE) != 0;
   op->finishFlag = (flags & VMSNAP_TAKE_FINISH_FLAG) != 0;
   op->name = CopyOrNull(name != nullptr ? name : "");
   op->description = CopyOrNull(description != nullptr ? description : "");
   op->callerValue = callerValue;
   op->done = done;
   op->doneData = data;
   takesRunning++;
   Suspend_SetSnapshotState(TAKE_BUSY_WORD);

   char *cfg = Config_GetFileNameCopy();
   bool haveConfig = cfg != nullptr && File_PathExists(cfg);
   if (!haveConfig) {
      Log_Warning("SNAPSHOT: the configuration file \"%s\" is missing: %s\n",
                  cfg != nullptr ? cfg : "", strerror(errno));
      Msg_PostFmt(MSG_ERROR, VMSNAP_MSG_NO_CONFIG, ProductState_GetName());
      free(cfg);
      SnapshotTakeFinish(op, SnapshotMakeError(SNAPSHOT_NOTFOUND));
      return;
   }
   free(cfg);
   (void)Snapshot_CancelConsolidateIfRunning();
   if (takesRunning > 1) {
      Msg_Append(VMSNAP_MSG_BUSY);
      SnapshotTakeFinish(op, SnapshotMakeError(SNAPSHOT_CHECKPOINT));
      return;
   }
   if (Main_CoreValueTest()) {
      Msg_Append(VMSNAP_MSG_RECORD_REPLAY);
      SnapshotTakeFinish(op, SnapshotMakeError(SNAPSHOT_INVAL));
      return;
   }
   op->step = TAKE_STEP_STOPPING;
   if (Config_GetBool(false, "%s", VMSNAP_SETTING_TIMING)) {
      op->timing = true;
      op->startTime = Hostinfo_SystemTimerUs();
   }
   if (TakeKind() == CHECKPOINT_KIND_NONE) {
      bool recordingKind = !Main_CoreValueTest() && op->withMemory &&
                           (op->sessionBase || RecordingOrReplaying());
      TakeSetKind(recordingKind ? TAKE_KIND_RECORDING : TAKE_KIND_SNAPSHOT);
   }
   (void)Snapshot_CancelConsolidateIfRunning();
   takeRunning = op;
   takeBeginning = op;
   Checkpoint_BeginSave(false, SnapshotTakeStep, op);
   takeBeginning = nullptr;
   SessionSize_Reset();
}

bool
Snapshot_IsTaking(void)
{
   return takesRunning > 0;
}

bool
Snapshot_CancelTake(void)
{
   SnapshotTakeOp *op = takeRunning;
   if (op == nullptr) {
      return false;
   }
   Log_Warning("SNAPSHOT: the take of \"%s\" is cancelled at step %d.\n", op->name, op->step);
   CheckpointCtx *ctx = TakeCtx();
   if (ctx != nullptr && ctx->completionData == op) {
      /*
       * The checkpoint layer still owes this take a step: the handle is
       * given back without a completion, so nothing reaches the take
       * freed below.
       */
      ctx->completion = nullptr;
      ctx->completionData = nullptr;
      Checkpoint_Finish(nullptr, nullptr);
   }
   op->resumePending = false;
   SnapshotTakeDropCreation(op);
   SnapshotTakeFinish(op, SnapshotMakeError(SNAPSHOT_DISKLIB, VMSNAP_DISKLIB_CANCELLED));
   return true;
}

void
SnapshotPublishChange(bool notifyRecorder)
{
   VmVmdb_PublishConfig();
   if (!Main_CoreValueTest() && Monitor_IsRecording() && notifyRecorder) {
      Monitor_PostRecorderEvent(6);
   }
}

bool
SnapshotGetStateFile(uint32_t uid, char **fileName, char **fullPath)
{
   std::string path;
   if (takeInProgress != nullptr && takeInProgress->creation != nullptr &&
       Snapshot_CreateGetUID(takeInProgress->creation) == uid &&
       takeInProgress->statePath != nullptr) {
      path = takeInProgress->statePath;
   } else {
      char *cfg = Config_GetFileNameCopy();
      SnapshotTree *tree = nullptr;
      SnapshotError err = Snapshot_GetTree(cfg, nullptr, nullptr, &tree);
      if (err == 0) {
         for (int i = 0; i < tree->numEntries; i++) {
            const SnapshotTreeEntry &e = tree->entries[i];
            if (e.uid == uid && e.fileName != nullptr && e.fileName[0] != '\0') {
               if (e.fileName[0] == '/') {
                  path = e.fileName;
               } else {
                  std::string dir = cfg;
                  size_t slash = dir.rfind('/');
                  path = (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) +
                         "/" + e.fileName;
               }
               break;
            }
         }
      }
      Snapshot_FreeTree(tree);
      free(cfg);
   }
   if (path.empty()) {
      return false;
   }
   if (fileName != nullptr) {
      size_t slash = path.rfind('/');
      *fileName = MEM_STRDUP_OR_DIE(slash == std::string::npos ? path.c_str()
                                                              : path.c_str() + slash + 1);
   }
   if (fullPath != nullptr) {
      *fullPath = MEM_STRDUP_OR_DIE(path.c_str());
   }
   return true;
}

void
Snapshot_BeginClone(int count, char **paths, char **names, bool markClones,
                    SnapshotCloneDoneFn done, void *data)
{
   if (count <= 0) {
      done(data, SnapshotMakeError(SNAPSHOT_INVAL), 0, count, paths, names);
      return;
   }
   auto *clone = static_cast<SnapshotCloneOp *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotCloneOp)));
   clone->markClones = markClones;
   clone->count = count;
   clone->paths = paths;
   clone->names = names;
   clone->done = done;
   clone->doneData = data;
   TakeSetKind(TAKE_KIND_CLONE);
   Snapshot_BeginTake(VMSNAP_CLONE_NAME, VMSNAP_CLONE_DESCRIPTION, VMSNAP_TAKE_MEMORY, 0,
                      SnapshotCloneAfterTake, clone);
}

int
SnapshotGroup_Checkpoint(CheckpointCtx *ctx, void *)
{
   if (!Checkpoint_IsSaving(ctx)) {
      return CHECKPOINT_DONE;
   }
   char *cfg = Config_GetFileNameCopy();
   std::string cfgPath = cfg != nullptr ? cfg : "";
   free(cfg);
   std::string text;
   if (cfgPath.empty() || !ReadFileBytes(cfgPath, &text) ||
       !GroupBlock(ctx, VMSNAP_CONFIG_BLOCK, text, VMSNAP_CONFIG_TEXT_ROOM)) {
      return CHECKPOINT_FAILED;
   }
   /* The store and the extended configuration go in when the machine has them. */
   std::string store;
   std::string storePath = MachineFile("nvram", "nvram");
   if (!storePath.empty() && ReadFileBytes(storePath, &store) &&
       !GroupBlock(ctx, VMSNAP_STORE_BLOCK, store, 0)) {
      return CHECKPOINT_FAILED;
   }
   std::string extended;
   std::string extendedPath = MachineFile("extendedConfigFile", "");
   if (!extendedPath.empty() && ReadFileBytes(extendedPath, &extended) &&
       !GroupBlock(ctx, VMSNAP_EXTENDED_BLOCK, extended, VMSNAP_CONFIG_TEXT_ROOM)) {
      return CHECKPOINT_FAILED;
   }
   return CHECKPOINT_DONE;
}
