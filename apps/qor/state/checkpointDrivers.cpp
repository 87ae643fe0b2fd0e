/*
 * checkpointDrivers.cpp --
 *
 *    The save and restore drivers: every participant written into one
 *    checkpoint file and read back, the data version chosen for a save,
 *    the core group (what wrote the file, for which operation, with how
 *    much memory), group-name aliases of old files, and the life of the
 *    handle from the restore decision at power-on to its teardown.
 *
 *    A restore reads "cpu" first, then every other participant in table
 *    order; a participant whose group the file lacks is skipped. Every
 *    failure that ends a save or restore runs the abort functions.
 */
#include "qor/state/checkpoint.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/displayCaps.h"
#include "qor/state/guestMem.h"
#include "qor/state/migrate.h"
#include "qor/state/startup.h"
#include "qor/state/stateFile.h"
#include "qor/state/stateInt.h"
#include "qor/state/suspend.h"
#include "qor/stateNames.h"
#include "qor/stateSlots.h"
#include "qor/vmdbReqBase/vmdbReqBase.h"

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/guestOS.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The descriptor of the checkpoint's own participant. Checkpoint_Init fills it and registers it,
// and a non-null rt tells a later Checkpoint_Init that it is still linked. Its remove function is
// what frees the handle, so code that fails after the registration must leave the handle alone.
DeviceDesc coreDesc;
// Holds the value as the file gave it, or the configured size when the file recorded 0. The later
// choice of the larger of the two sizes does not change it. Checkpoint_RestoreAll uses it to
// estimate the progress total.
int32_t checkpointMemSizeMb;   /* the memory size recorded in the restored file */
// Carried from a restore to later saves: the core group writes this value back into each file it
// saves. Checkpoint_Init sets it to 0 when nothing is to be restored, and takes it from the
// configuration for an incoming migration.
int32_t savedSvgaMemSize;      /* the display memory size of the restored file */
// Pairs one Main_SetBusy(true) with one Main_SetBusy(false). Checkpoint_PowerOnRestore normally
// leaves the section; CheckpointCoreRemove does so when the power-on failed earlier. Whichever
// comes first clears the flag, so the section is not left twice.
bool restoreBusy;              /* Checkpoint_Init entered a busy section for the restore */

// Covers both incoming kinds and the outgoing one. Callers use it to choose other messages, to
// leave guest memory out of the progress total and to treat a failed restore as final, with no
// question about a state file.
bool
CheckpointIsMigrationKind(int kind)
{
   return kind == CHECKPOINT_KIND_MIGRATE_IN || kind == CHECKPOINT_KIND_MIGRATE_IN3 ||
          kind == CHECKPOINT_KIND_MIGRATE;
}

// These kinds change the file's layout in two ways: the groups are written in name order, and the
// core group has no product-kind item.
bool
CheckpointIsQuietSnapshotKind(int kind)
{
   return kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2;
}

int32_t
CheckpointGuestMemSizeMb(void)
{
   // Without the setting, 32 MB is assumed. The setting is read afresh on each call, so a size the
   // core group has just written to the configuration is seen by the callers that follow.
   return Config_GetLong(32, "%s", GUESTMEM_SETTING_SIZE);
}

/* Calls a participant's checkpoint function with its lock held. */
int
CheckpointCallModule(CheckpointCtx *ctx, DeviceNameEntry *e)
{
   // The entry must have a checkpoint function, which the callers check before they come here. The
   // lock is optional and is held for the whole call, so the participant's state cannot change
   // under that lock while it is written or read.
   if (e->lock != nullptr) {
      Device_Lock(e->lock);
   }
   int r = e->funcs.checkpoint(ctx, e->data);
   if (e->lock != nullptr) {
      Device_Unlock(e->lock);
   }
   return r;
}

// Serves the log line of the core group alone. A file without the product-kind item leaves the
// kind at 0, which is logged as not recognised.
const char *
CheckpointWriterKindName(int kind)
{
   switch (kind) {
   case 1:
      return "workstation";
   case 2:
      return "player";
   case 3:
      return "server";
   default:
      return "not recognised";
   }
}

// Moves one text item in the direction of the current operation. The buffer must hold
// CHECKPOINT_TEXT_SIZE bytes. On a restore it is emptied first, so an item the file lacks reads as
// an empty text, and the last byte is forced to zero so that text from a file is terminated before
// it is logged.
void
CheckpointText(CheckpointCtx *ctx, const char *name, char *text)
{
   if (!Checkpoint_IsSaving(ctx)) {
      text[0] = '\0';
   }
   if (Checkpoint_Block(ctx, name, -1, -1, text, CHECKPOINT_TEXT_SIZE, -1)) {
      text[CHECKPOINT_TEXT_SIZE - 1] = '\0';
   }
}

/* The core participant's checkpoint function. */
int
CheckpointCoreGroup(CheckpointCtx *ctx, void *data)
{
   (void)data;
   // One function serves both directions: each value is prepared for a save or zeroed for a
   // restore, passed through the same item call, and acted on afterwards only when restoring. The
   // order of the items is therefore the same both ways.
   bool saving = ctx->phase != CHECKPOINT_PHASE_RESTORING;
   bool sideways = Migrate_IsDestination();
   uint32_t memSize = saving ? (uint32_t)CheckpointGuestMemSizeMb() : 0;
   uint32_t svgaSize = saving ? (uint32_t)savedSvgaMemSize : 0;
   // The version goes first and comes back into the handle. Checkpoint_CheckVersion and the group
   // aliases depend on it, so on a restore the core group has to be read before either of them
   // runs.
   uint32_t version = (uint32_t)ctx->dataVersion;
   (void)Checkpoint_Item32(ctx, CHECKPOINT_ITEM_VERSION, -1, -1, &version);
   ctx->dataVersion = (int32_t)version;
   if (saving) {
      snprintf(ctx->writerProduct, sizeof ctx->writerProduct, "%s", ProductState_GetName());
      snprintf(ctx->writerVersion, sizeof ctx->writerVersion, "%s", ProductState_GetVersion());
      snprintf(ctx->writerBuild, sizeof ctx->writerBuild, "%s %s", ProductState_GetBuildString(),
               CHECKPOINT_BUILD_TEXT);
      // CheckpointWriterKindName logs 2 as "player".
      ctx->writerProductKind = 2;
   } else {
      ctx->writerProductKind = 0;
   }
   CheckpointText(ctx, CHECKPOINT_ITEM_PRODUCT, ctx->writerProduct);
   CheckpointText(ctx, CHECKPOINT_ITEM_PRODUCT_VERSION, ctx->writerVersion);
   CheckpointText(ctx, CHECKPOINT_ITEM_BUILD, ctx->writerBuild);
   // Quiet snapshots neither write nor look for this item, so on a restore of such a kind the
   // product kind stays at the 0 set above.
   if (!CheckpointIsQuietSnapshotKind(ctx->kind)) {
      uint32_t kind = (uint32_t)ctx->writerProductKind;
      (void)Checkpoint_Item32(ctx, CHECKPOINT_ITEM_PRODUCT_KIND, -1, -1, &kind);
      ctx->writerProductKind = (int32_t)kind;
   }
   Log_Message("Checkpoint: written by \"%s\" \"%s\" \"%s\", product kind %d (%s).\n",
               ctx->writerProduct, ctx->writerVersion, ctx->writerBuild, ctx->writerProductKind,
               CheckpointWriterKindName(ctx->writerProductKind));
   // A lazy restore leaves the kind item alone. Otherwise the kind stored when the file was
   // written would replace CHECKPOINT_KIND_LAZY_RESTORE, which CheckpointChooseSnapshotState has
   // just set.
   if (ctx->vm == nullptr || !ctx->vm->lazyRestore) {
      uint32_t kind = (uint32_t)ctx->kind;
      // The file's own kind replaces the one chosen at power-on, with one exception: a file
      // written by a suspend but restored as a snapshot keeps the chosen kind, since the handle
      // does not treat it as a suspend state.
      if (Checkpoint_Item32(ctx, CHECKPOINT_ITEM_KIND, -1, -1, &kind) && !saving &&
          !(kind == CHECKPOINT_KIND_SUSPEND && !ctx->fromStateFile)) {
         ctx->kind = (int32_t)kind;
      }
   }
   (void)Checkpoint_Item32(ctx, CHECKPOINT_ITEM_MEMSIZE, -1, -1, &memSize);
   // The machine has to run with the memory the file was saved with. With 2048 in the file and
   // 4096 configured, the setting becomes 2048. With the maximum option on, max(2048, 4096) is
   // 4096, which equals the setting, so nothing is written. checkpointMemSizeMb is 2048 in both
   // cases.
   if (!saving) {
      int32_t setting = CheckpointGuestMemSizeMb();
      int32_t mb = memSize == 0 ? setting : (int32_t)memSize;
      checkpointMemSizeMb = mb;
      if (Config_GetBool(false, "%s", CHECKPOINT_SETTING_MEMSIZE_MAX)) {
         mb = std::max(mb, setting);
      }
      // The destination of a migration keeps its own configuration: a difference in memory size is
      // only logged, and the display size that Checkpoint_Init took from the settings is not
      // overwritten below.
      if (!sideways) {
         if (mb != setting) {
            Config_SetLong(mb, "%s", GUESTMEM_SETTING_SIZE);
         }
      } else if (mb != setting) {
         Log_Warning("Checkpoint: the saved memory size %d MB differs from the setting %d MB.\n",
                     mb, setting);
      }
   }
   (void)Checkpoint_Item32(ctx, CHECKPOINT_ITEM_SVGA_MEMSIZE, -1, -1, &svgaSize);
   if (!saving) {
      if (!sideways) {
         savedSvgaMemSize = (int32_t)svgaSize;
      }
      // Either item is enough to refuse the file. The 0 makes the restore of the core group fail,
      // so Checkpoint_Init goes on to Checkpoint_RestoreFailed before any other participant has
      // been read.
      if (Checkpoint_ItemExists(ctx, CHECKPOINT_ITEM_UNSUPPORTED1, -1, -1) ||
          Checkpoint_ItemExists(ctx, CHECKPOINT_ITEM_UNSUPPORTED2, -1, -1)) {
         Log_Message("Checkpoint: the core group holds data this program does not support.\n");
         Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_UNSUPPORTED);
         return 0;
      }
   }
   return 1;
}

/* One participant's group: begin, the checkpoint function, end. */
int
CheckpointSaveOne(CheckpointCtx *ctx, DeviceNameEntry *e, bool timed)
{
   ctx->currentModule = e;
   if (!Dumper_BeginGroup(ctx->dumper, e->name)) {
      Log_Message("Checkpoint: the group %s could not begin.\n", e->name);
      return 0;
   }
   // The time is taken around the participant's own function, so it includes the wait for its lock
   // but not the opening and closing of the group.
   uint64_t start = Hostinfo_SystemTimerUs();
   int r = CheckpointCallModule(ctx, e);
   if (timed) {
      Log_Message("Checkpoint: %s saved in %llu us.\n", e->name,
                  (unsigned long long)(Hostinfo_SystemTimerUs() - start));
   }
   // The participant's own code is passed up unchanged, so Checkpoint_SaveAll can return it. The
   // group is left open here; the caller ends or abandons the whole file.
   if (r <= 0) {
      Log_Message("Checkpoint: %s failed to save (%d).\n", e->name, r);
      return r;
   }
   // A deferred participant has more to write after this call. It is counted here but reported as
   // 1 below, so the save goes on to the next participant, and the count later decides whether the
   // file is closed or kept open.
   if (r == CHECKPOINT_DEFERRED) {
      ctx->deferredCount++;
      ctx->deferredFlag = 1;
   }
   if (!Dumper_EndGroup(ctx->dumper)) {
      Log_Message("Checkpoint: the group %s could not end.\n", e->name);
      return 0;
   }
   // Catches a write error that the participant did not report itself. The separate code lets
   // callers tell a failing file from a failing participant.
   if (Dumper_HasError(ctx->dumper)) {
      Log_Message("Checkpoint: the dumper failed after %s.\n", e->name);
      return CHECKPOINT_DUMPER_FAILED;
   }
   return 1;
}

/* The participants of a save in the order they are written. */
std::vector<DeviceNameEntry *>
CheckpointSaveOrder(const CheckpointCtx *ctx)
{
   std::vector<DeviceNameEntry *> order;
   // A core dump takes just the entries marked core; other kinds take every entry that has a
   // checkpoint function. Entries without one are left out here, so the save loop can call the
   // function unchecked.
   for (int i = 0; i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      if (e->funcs.checkpoint != nullptr &&
          (ctx->kind != CHECKPOINT_KIND_CORE_DUMP || e->core)) {
         order.push_back(e);
      }
   }
   // Name order makes the file's layout independent of the order in which devices were registered.
   // The comparison is by bytes, so upper-case names come before lower-case ones. Only the
   // pointers are sorted; the participant table keeps its order.
   if (CheckpointIsQuietSnapshotKind(ctx->kind)) {
      std::sort(order.begin(), order.end(), [](const DeviceNameEntry *a, const DeviceNameEntry *b) {
         return strcmp(a->name, b->name) < 0;
      });
   }
   return order;
}

/* A renaming of a participant for the time of one restore. */
struct CheckpointAlias {
   // The name the participant has in this program, which CheckpointUndoAliases gives back.
   std::string current;
   // The group name found in the file, which the participant bears while the restore runs.
   std::string old;
};

// Renames the table entry instead of the group, so that the ordinary lookup by entry name finds
// the old group. The old names are tried in order and the first hit ends the search, so a
// participant gets one alias at most.
void
CheckpointAliasIfPresent(CheckpointCtx *ctx, std::vector<CheckpointAlias> *aliases,
                         const std::string &current, const std::vector<std::string> &olds)
{
   if (DeviceName_Find(current.c_str()) == nullptr) {
      return;
   }
   for (const std::string &old : olds) {
      // The second test keeps names unique: if another participant already has the old name, the
      // group belongs to that one and the rename is not made.
      if (Dumper_FindGroup(ctx->dumper, old.c_str()) != nullptr &&
          DeviceName_Find(old.c_str()) == nullptr) {
         DeviceName_Rename(current.c_str(), old.c_str());
         aliases->push_back({current, old});
         Log_Message("Checkpoint: %s is read from the group %s.\n", current.c_str(), old.c_str());
         return;
      }
   }
}

// The data version chooses the renames: version 6 gets both sets, version 7 only the first,
// versions 5 and below only the adapters, and 8 or later none. The returned list must go to
// CheckpointUndoAliases, or the participants keep their old names and later lookups by the current
// name fail.
std::vector<CheckpointAlias>
CheckpointApplyAliases(CheckpointCtx *ctx)
{
   std::vector<CheckpointAlias> aliases;
   int v = ctx->dataVersion;
   if (v == 6 || v == 7) {
      CheckpointAliasIfPresent(ctx, &aliases, CHECKPOINT_ALIAS_V7_NAME, {CHECKPOINT_ALIAS_V7_OLD});
   }
   if (v <= 6) {
      // Each of the ten adapter numbers has two possible old names, and the first form wins when
      // the file has both. Numbers without a registered participant are passed over inside the
      // helper.
      for (int n = 0; n < 10; n++) {
         char current[32], old1[32], old2[32];
         snprintf(current, sizeof current, CHECKPOINT_ADAPTER_FMT, n);
         snprintf(old1, sizeof old1, CHECKPOINT_ADAPTER_OLD1_FMT, n);
         snprintf(old2, sizeof old2, CHECKPOINT_ADAPTER_OLD2_FMT, n);
         CheckpointAliasIfPresent(ctx, &aliases, current, {old1, old2});
      }
   }
   return aliases;
}

void
CheckpointUndoAliases(CheckpointCtx *ctx, const std::vector<CheckpointAlias> &aliases)
{
   for (const CheckpointAlias &a : aliases) {
      DeviceName_Rename(a.old.c_str(), a.current.c_str());
   }
   /* Files of version 4 and older knew one more participant by another name. */
   if (ctx->dataVersion <= 4 && DeviceName_Find(CHECKPOINT_ALIAS_V4_OLD) != nullptr) {
      DeviceName_Rename(CHECKPOINT_ALIAS_V4_OLD, CHECKPOINT_ALIAS_V4_NAME);
   }
}

/* Restores one participant's group when the file has it; 1 when it has not. */
int
CheckpointRestoreOne(CheckpointCtx *ctx, DeviceNameEntry *e)
{
   Log_Message("Checkpoint: restoring %s.\n", e->name);
   // A missing group is no failure: the participant keeps the state it was started with, and the
   // restore goes on. Checkpoint_RestoreAll therefore checks for the cpu group itself before it
   // comes here.
   if (Dumper_FindGroup(ctx->dumper, e->name) == nullptr) {
      Log_Message("Checkpoint: the file has no group %s.\n", e->name);
      return 1;
   }
   if (!Dumper_BeginRestoreGroup(ctx->dumper, e->name)) {
      return 0;
   }
   int r = CheckpointCallModule(ctx, e);
   // The group is ended whether or not the participant succeeded, so that the dumper is not left
   // inside a group when the file is closed after a failure.
   Dumper_EndRestoreGroup(ctx->dumper, e->name);
   // Unlike the save side, the deferred code itself is returned. Checkpoint_RestoreAll accepts it
   // by turning it into 1 for the cpu and by testing r < 1 for the others.
   if (r == CHECKPOINT_DEFERRED) {
      ctx->deferredCount++;
      ctx->deferredFlag = 1;
   }
   return r;
}

// A cancelled restore gets no error message. For a migration the message leaves out the path, as
// there is no local file to name.
void
CheckpointPostRestoreFailure(CheckpointCtx *ctx, int result)
{
   if (result == CHECKPOINT_CANCELLED) {
      return;
   }
   if (CheckpointIsMigrationKind(ctx->kind)) {
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_RESTORE_FAILED_MIGRATE);
   } else {
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_RESTORE_FAILED,
                  ctx->restorePath != nullptr ? ctx->restorePath : "");
   }
}

// Releases the memory of the dumper only. A file still open must have been ended or abandoned
// before. A null dumper is accepted, and the cleared pointer makes a second call harmless.
void
CheckpointFreeDumper(CheckpointCtx *ctx)
{
   free(ctx->dumper);
   ctx->dumper = nullptr;
}

/* The state file named by the configuration, a full path or NULL (listed: *listed). */
char *
CheckpointSuspendStatePath(bool *listed)
{
   // The caller frees the result. A name without a leading slash is relative to the
   // configuration's directory: "a.state" with the directory "/vm" gives "/vm/a.state", while
   // "/tmp/a.state" is returned as it stands.
   char *name = Config_GetString("", "%s", CHECKPOINT_SETTING_VMSTATE);
   *listed = name != nullptr && name[0] != '\0';
   if (!*listed) {
      free(name);
      return nullptr;
   }
   if (name[0] == '/') {
      return name;
   }
   char *dir = Config_GetDirCopy();
   std::string full = std::string(dir != nullptr ? dir : ".") + "/" + name;
   free(dir);
   free(name);
   return MEM_STRDUP_OR_DIE(full.c_str());
}

/* Removes the restored state files and forgets them in the configuration. */
void
CheckpointRemoveStateFiles(CheckpointCtx *ctx)
{
   (void)StateFile_RemoveFiles(ctx->restorePath, true);
   // The configuration must forget the file as well: a state that is listed but cannot be found
   // makes CheckpointDecideRestore fail the next power-on.
   StateFile_SetConfigState(nullptr);
}

/* A snapshot's state found at power-on: kind 2, or 6 when it is to be restored lazily. */
void
CheckpointChooseSnapshotState(CheckpointCtx *ctx, char *path)
{
   // The handle takes over the path, which the caller must not free. With fromStateFile at 0, the
   // teardown and the failure handling leave the snapshot's file in place, since a snapshot can be
   // restored again.
   ctx->restorePath = path;
   ctx->fromStateFile = 0;
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   ctx->dumper = Checkpoint_CreateDumper(nullptr, nullptr);
   bool lazy = Config_GetBool(false, "%s", CHECKPOINT_SETTING_LAZY);
   if (ctx->vm != nullptr) {
      ctx->vm->lazyRestore = lazy;
   }
   if (!lazy) {
      ctx->kind = CHECKPOINT_KIND_SNAPSHOT_RESTORE;
      return;
   }
   /* A lazy restore is asked for one power-on only. */
   ctx->kind = CHECKPOINT_KIND_LAZY_RESTORE;
   // The request is removed and saved before the restore runs, so it does not come back at the
   // next power-on even when this restore fails.
   Config_Unset("%s", CHECKPOINT_SETTING_LAZY);
   if (!Config_Save()) {
      Log_Message("Checkpoint: the configuration could not be saved.\n");
   }
   Log_Message("Checkpoint: the snapshot state %s is restored lazily.\n", path);
}

/*
 * Chooses what power-on restores: the snapshot code's own state (kind 12),
 * an incoming migration (3 or 7), the machine's suspend state (1) or a
 * snapshot's state (2 or 6); false when a listed state is missing.
 */
bool
CheckpointDecideRestore(CheckpointCtx *ctx)
{
   /* Each power-on decides afresh whether its restore is lazy. */
   if (ctx->vm != nullptr) {
      ctx->vm->lazyRestore = false;
   }
   // The order of the tests is the order of priority. The cycling branch does not return: it goes
   // on to the search below, where the state file is found like any other suspend state. It also
   // comes before the noRestore test, which would otherwise suppress the resume.
   if (Suspend_IsCycling()) {
      /* The in-process cycle resumes from the state file it just wrote. */
      Suspend_OnPowerOnRestore();
   } else if (Suspend_GetSnapshotState() == SUSPEND_SNAPSHOT_STATE_RESTORE) {
      DumperOpenFunc open = nullptr;
      void *data = nullptr;
      const char *source = Suspend_GetSnapshotStateSource(&open, &data);
      ctx->restorePath = MEM_STRDUP_OR_DIE(source != nullptr ? source : "");
      ctx->fromStateFile = 0;
      ctx->phase = CHECKPOINT_PHASE_RESTORING;
      ctx->kind = CHECKPOINT_KIND_SPECIAL_RESTORE;
      ctx->dumper = Checkpoint_CreateDumper(open, data);
      // Tested before the search for state files, so the machine starts fresh even when a suspend
      // state exists. The handle is still created, and saves remain possible.
      return true;
   } else if (ctx->vm != nullptr && ctx->vm->noRestore) {
      ctx->phase = CHECKPOINT_PHASE_IDLE;
      return true;
   }
   if (Migrate_IsDestination()) {
      // No path is set for an incoming migration, so restorePath stays null and the drivers pass
      // an empty path to the dumper.
      ctx->fromStateFile = 1;
      ctx->phase = CHECKPOINT_PHASE_RESTORING;
      if (Migrate_TypeIs3()) {
         Log_Warning("Checkpoint: an incoming migration of type 3.\n");
         ctx->kind = CHECKPOINT_KIND_MIGRATE_IN3;
      } else {
         ctx->kind = CHECKPOINT_KIND_MIGRATE_IN;
      }
      ctx->dumper = Checkpoint_CreateDumper(nullptr, nullptr);
      return true;
   }
   bool listed = false;
   // This path is not what gets restored. The two searches below decide that; the listed name is
   // kept to report a state that is named in the configuration but that neither search finds.
   char *path = CheckpointSuspendStatePath(&listed);
   char *found = nullptr;
   if (StateFile_FindSuspend(&found)) {
      free(path);
      // The handle takes over the found path. A suspend state wins over a snapshot's state because
      // it is searched for first.
      ctx->restorePath = found;
      ctx->fromStateFile = 1;
      ctx->phase = CHECKPOINT_PHASE_RESTORING;
      ctx->kind = CHECKPOINT_KIND_SUSPEND;
      ctx->dumper = Checkpoint_CreateDumper(nullptr, nullptr);
      return true;
   }
   char *snapshot = nullptr;
   if (StateFile_FindSnapshotState(&snapshot)) {
      free(path);
      CheckpointChooseSnapshotState(ctx, snapshot);
      return true;
   }
   // Going on would start the machine fresh and silently drop the state the user expects, so the
   // power-on is refused instead. When listed is true the path is never null.
   if (listed) {
      if (Config_GetBool(false, "%s", STATE_SETTING_VMSTATE_RO)) {
         Log_Warning("Checkpoint: the snapshot state %s is listed but missing.\n", path);
      } else {
         Log_Message("Checkpoint: the state file %s is listed but missing.\n", path);
      }
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_STATE_MISSING, path);
      free(path);
      return false;
   }
   free(path);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   return true;
}

// The one place that frees a registered handle. State files are dealt with while the handle still
// has its path, then all pointers to it are cleared, and the run-state slot is set last from what
// is left on disk.
void
CheckpointCoreRemove(DeviceDesc *desc)
{
   /* A power-on that failed before its restore leaves the restore's busy section. */
   if (restoreBusy) {
      restoreBusy = false;
      if (Main_GetVMMain() != nullptr) {
         Main_SetBusy(false);
      }
   }
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   // Without a handle there are no files, slots or steps to settle, just the descriptor.
   if (ctx == nullptr) {
      Device_Cleanup(desc);
      return;
   }
   // A state file that was resumed is used up and is removed here. The kind tells whether it was:
   // Checkpoint_RestoreSucceeded resets the kind, so one still at CHECKPOINT_KIND_SUSPEND means
   // that the state was not resumed, or that a new suspend was made, and the file must stay.
   if (ctx->fromStateFile && ctx->kind != CHECKPOINT_KIND_SUSPEND &&
       ctx->kind != CHECKPOINT_KIND_RECORDING_SUSPEND && ctx->kind != CHECKPOINT_KIND_CORE_DUMP &&
       !Config_GetBool(false, "%s", CHECKPOINT_SETTING_KEEP_STATE) && ctx->restorePath != nullptr &&
       File_PathExists(ctx->restorePath)) {
      CheckpointRemoveStateFiles(ctx);
   }
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   // The record may already point to another handle, so it is cleared only when it still points to
   // this one.
   if (ctx->vm != nullptr && ctx->vm->checkpoint == ctx) {
      ctx->vm->checkpoint = nullptr;
   }
   if (ctx->dumper != nullptr) {
      (void)Dumper_Abandon(ctx->dumper);
   }
   CheckpointFreeDumper(ctx);
   free(ctx->savePath);
   free(ctx->restorePath);
   free(ctx->description);
   free(ctx);
   Checkpoint_SetCtx(nullptr);
   char *state = nullptr;
   // Asked after the removal above, so a state that has just been used up does not count as a
   // suspend. A state written by the in-process cycle does not count either, because the machine
   // is about to resume from it.
   bool suspended = StateFile_FindSuspend(&state) && !Suspend_IsCycling();
   free(state);
   // A machine that was handed over is reported as such even when a suspend state is found.
   if (Main_GetStateSlot(2) == MAIN_STATE_SLOT2_HANDED_OVER) {
      Main_SetStateSlot(1, MAIN_STATE_HANDED_OVER);
   } else if (suspended) {
      Main_SetStateSlot(1, MAIN_STATE_SUSPENDED_FLAGGED);
   } else {
      Main_SetStateSlot(1, MAIN_STATE_NO_SUSPEND);
   }
   // A step that was requested but not yet delivered would otherwise reach Checkpoint_Step after
   // the handle has been freed.
   Main_ClearCheckpointStep();
   DeviceName_Remove(CHECKPOINT_CORE_GROUP);
   Device_Cleanup(desc);
}

/* The start of the repeated-checkpoint test, a while after the power-on. */
void
CheckpointRepeatStart(void *data)
{
   (void)data;
   Checkpoint_RepeatTest();
}

}  // namespace

DumperState *
Checkpoint_CreateDumper(DumperOpenFunc open, void *data)
{
   // With an open function the data belongs to that function and is passed on as it is. Without
   // one, the configuration's key takes its place, so data is ignored.
   return open != nullptr ? Dumper_Create(open, data) : Dumper_Create(nullptr, Config_GetCryptoKey());
}

int32_t
Checkpoint_GetSavedDisplayMemSize(void)
{
   return savedSvgaMemSize;
}

int32_t
Checkpoint_GetRestoredMemSizeMb(void)
{
   return checkpointMemSizeMb;
}

// Tests run from the highest requirement down and the first match wins, so a quiet snapshot of a
// machine with four processors gets 10, not 8. Every result lies between 7 and 12, the range that
// Checkpoint_CheckVersion accepts without a question.
int
Checkpoint_SelectVersion(CheckpointCtx *ctx)
{
   if (HostFeature_IsHeld() || DisplayCaps_NeedsVersion12()) {
      return 12;
   }
   uint32_t recordReplay = 0;  /* the execution-mode word's record and replay bits */
   bool recordOrReplay = (recordReplay & 6) != 0;
   int k = ctx->kind;
   if (((k == CHECKPOINT_KIND_SUSPEND || k == CHECKPOINT_KIND_CORE_DUMP) && recordOrReplay &&
        !Main_CoreValueTest()) ||
       k == CHECKPOINT_KIND_SNAPSHOT_QUIET || k == CHECKPOINT_KIND_SNAPSHOT_QUIET2 ||
       k == CHECKPOINT_KIND_RECORDING_SNAPSHOT || k == CHECKPOINT_KIND_RECORDING_SUSPEND ||
       k == CHECKPOINT_KIND_MIGRATE || k == CHECKPOINT_KIND_SPECIAL_RESTORE2) {
      return 10;
   }
   if (DisplayRom_IsRegistered()) {
      return 9;
   }
   char *guest = Config_GetString("", "guestOS");
   int number = GuestOS_GetNumber(guest);
   free(guest);
   bool version8 = (number >= 0 && GuestOS_InGroupS(GUESTOS_ID_BASE + (uint32_t)number)) ||
                   (ctx->vm != nullptr && ctx->vm->numVCpus > 1) ||
                   Config_GetBool(false, "%s", CHECKPOINT_SETTING_VERSION8);
   // One present adapter of the given type is enough, and the loop ends as soon as version 8 is
   // settled. Adapters that are not present are skipped even if their type is configured.
   for (int n = 0; n < 10 && !version8; n++) {
      if (!Config_GetBool(false, "ethernet%d.present", n)) {
         continue;
      }
      char *dev = Config_GetString("", "ethernet%d.virtualDev", n);
      version8 = dev != nullptr && strcmp(dev, CHECKPOINT_ADAPTER_VALUE) == 0;
      free(dev);
   }
   return version8 ? 8 : 7;
}

int
Checkpoint_SaveAll(CheckpointCtx *ctx, DumperOpenFunc open, bool quiet)
{
   bool coreOnly = ctx->kind == CHECKPOINT_KIND_CORE_DUMP;
   uint32_t expected =
      (uint32_t)(coreOnly ? DeviceName_CountCore() : DeviceName_CountWithCheckpoint());
   // Chosen before any group is written, because the core group stores ctx->dataVersion in the
   // file.
   ctx->dataVersion = Checkpoint_SelectVersion(ctx);
   // A dumper left from an earlier operation may still have its file open, so it is abandoned
   // before its memory is released.
   if (ctx->dumper != nullptr) {
      (void)Dumper_Abandon(ctx->dumper);
      CheckpointFreeDumper(ctx);
   }
   ctx->dumper = Checkpoint_CreateDumper(open, open != nullptr ? ctx->openData : nullptr);
   if (quiet) {
      ctx->quiet = 1;
   }
   std::vector<DeviceNameEntry *> order = CheckpointSaveOrder(ctx);
   // The progress total is guest memory in bytes plus the sizes declared with the participants'
   // locks. For 1024 MB the shift by 20 gives 1,073,741,824 bytes; the cast to 64 bits comes first
   // so that 4096 MB and more do not overflow.
   uint64_t total = (uint64_t)CheckpointGuestMemSizeMb() << 20;
   for (int i = 0; i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      total += e->lock != nullptr ? e->lock->checkpointSize : 0;
   }
   ctx->bytesTotal = total;
   ctx->bytesDone = 0;
   ctx->lastPercent = -1;
   int level = Config_GetLong(0, "%s", CHECKPOINT_SETTING_COMPRESS_LEVEL);
   // Compression can be on with level 0, when only the second setting asks for it.
   bool compress = level > 0 || Config_IsDevicePresent(CHECKPOINT_SETTING_COMPRESS_DEVICE);
   int result = 1;
   if (!Dumper_BeginSave(ctx->dumper, expected, ctx->savePath != nullptr ? ctx->savePath : "",
                         compress, level)) {
      Log_Message("Checkpoint: the file %s could not be opened for writing.\n",
                  ctx->savePath != nullptr ? ctx->savePath : "");
      result = 0;
   } else {
      bool timed = Config_GetBool(false, "%s", CHECKPOINT_SETTING_TIMING);
      Checkpoint_ProgressStart(ctx);
      for (DeviceNameEntry *e : order) {
         result = CheckpointSaveOne(ctx, e, timed);
         if (result != 1) {
            break;
         }
         // Main-class callbacks get a turn between two groups, so the main loop is not held for
         // the whole save. They may run while the file is half written; the handle's phase is what
         // makes Checkpoint_BeginRestore refuse to start then.
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
      ctx->currentModule = nullptr;
      Checkpoint_ProgressEnd(ctx);
      ctx->bytesTotal = ctx->bytesDone = 0;
      ctx->lastPercent = -1;
      // With deferred participants the file is closed only in part, since their data is still to
      // come. A failed save goes through Dumper_EndSave too, but its answer is then ignored so
      // that the first failure remains the result.
      bool closed = result == 1 && ctx->deferredCount > 0
                       ? Dumper_PartialSave(ctx->dumper, expected)
                       : Dumper_EndSave(ctx->dumper, expected);
      if (!closed && result == 1) {
         const char *why = Dumper_GetErrorText(ctx->dumper);
         Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_SAVE_CLOSE_FAILED, why != nullptr ? why : "");
         result = 0;
      }
   }
   // All failures meet here, including a file that could not be opened. The participants are told
   // to abort, a file still open is abandoned, and the deferred count is cleared so that the test
   // below frees the dumper.
   if (result != 1) {
      Checkpoint_AbortModules(ctx);
      if (ctx->dumper != nullptr && Dumper_GetFile(ctx->dumper) != nullptr) {
         (void)Dumper_Abandon(ctx->dumper);
      }
      ctx->deferredCount = 0;
      ctx->deferredFlag = 0;
   }
   // After a save with deferred participants the dumper must outlive this call, because they still
   // write through it.
   if (ctx->deferredCount == 0) {
      CheckpointFreeDumper(ctx);
   }
   // Quiet applies to one save only: the flag is cleared so that the next save can show its
   // messages again.
   if (ctx->quiet) {
      Msg_Reset(true);
      ctx->quiet = 0;
   }
   return result;
}

int
Checkpoint_RestoreAll(CheckpointCtx *ctx)
{
   const char *path = ctx->restorePath != nullptr ? ctx->restorePath : "";
   Log_Message("Checkpoint: restoring from %s.\n", path);
   if (ctx->dumper == nullptr) {
      ctx->dumper = Checkpoint_CreateDumper(nullptr, nullptr);
   }
   int result = 1;
   // The dumper may be the one with which the core group was read; the file is opened anew here
   // for the full pass.
   DumperResult opened = Dumper_BeginRestore(ctx->dumper, path, ctx->fromStateFile != 0);
   if (!Dumper_IsSuccess(opened)) {
      Log_Message("Checkpoint: %s could not be opened: %s.\n", path, Dumper_ErrorText(opened));
      // A failure to open an incoming migration is logged but not shown, as there is no file name
      // that would help the user.
      if (!CheckpointIsMigrationKind(ctx->kind)) {
         Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_OPEN_FAILED, path);
      }
      CheckpointFreeDumper(ctx);
      Checkpoint_AbortModules(ctx);
      return 0;
   }
   uint64_t total = 0;
   for (int i = 0; i < DeviceName_Count(); i++) {
      DumperGroup *g = Dumper_FindGroup(ctx->dumper, DeviceName_At(i)->name);
      total += g != nullptr ? DumperGroup_GetSize(g) : 0;
   }
   bool skipMemory = CheckpointIsMigrationKind(ctx->kind) ||
                     ctx->kind == CHECKPOINT_KIND_SPECIAL_RESTORE ||
                     ctx->kind == CHECKPOINT_KIND_SPECIAL_RESTORE2;
   // The memory group is opened just to see whether it holds the size item, and is closed again
   // before the real restore. Without that item the size is estimated: with 4096 MB configured and
   // 2048 MB recorded, the smaller value adds 2,147,483,648 bytes to the total.
   if (!skipMemory && Dumper_FindGroup(ctx->dumper, CHECKPOINT_GROUP_MEMORY) != nullptr &&
       Dumper_BeginRestoreGroup(ctx->dumper, CHECKPOINT_GROUP_MEMORY)) {
      bool hasSize = Dumper_SeekItem(ctx->dumper, CHECKPOINT_ITEM_MEMORY_SIZE, 0, 0);
      Dumper_EndRestoreGroup(ctx->dumper, CHECKPOINT_GROUP_MEMORY);
      if (!hasSize) {
         int32_t mb = std::min(CheckpointGuestMemSizeMb(),
                               checkpointMemSizeMb > 0 ? checkpointMemSizeMb : INT32_MAX);
         total += (uint64_t)mb << 20;
      }
   }
   ctx->bytesTotal = total;
   ctx->bytesDone = 0;
   ctx->lastPercent = -1;

   DeviceNameEntry *cpu = DeviceName_Find(CHECKPOINT_GROUP_CPU);
   // The cpu group is the one that must be present. A file without it cannot continue the machine,
   // while other missing groups are tolerated by CheckpointRestoreOne.
   if (cpu == nullptr || cpu->funcs.checkpoint == nullptr ||
       Dumper_FindGroup(ctx->dumper, CHECKPOINT_GROUP_CPU) == nullptr) {
      Log_Message("Checkpoint: no cpu group to restore.\n");
      result = 0;
   } else {
      result = CheckpointRestoreOne(ctx, cpu);
      if (result == CHECKPOINT_DEFERRED) {
         result = 1;
      }
   }
   if (result == 1) {
      // Applied before the walk, as every lookup below goes by the entry's name, and undone after
      // it on success and failure alike.
      std::vector<CheckpointAlias> aliases = CheckpointApplyAliases(ctx);
      Checkpoint_ProgressStart(ctx);
      /* The table may be renamed meanwhile: walk the entries by their place. */
      for (int i = 0; i < DeviceName_Count() && result == 1; i++) {
         DeviceNameEntry *e = DeviceName_At(i);
         // The cpu has just been restored, and for a local file at power-on Checkpoint_Init has
         // already read the core group. Restoring either again here would call its function twice.
         if (e->funcs.checkpoint == nullptr || strcmp(e->name, CHECKPOINT_CORE_GROUP) == 0 ||
             strcmp(e->name, CHECKPOINT_GROUP_CPU) == 0) {
            continue;
         }
         int r = CheckpointRestoreOne(ctx, e);
         // Values above 1, such as the deferred code, count as success and leave result at 1, so
         // the loop goes on.
         if (r < 1) {
            if (r == CHECKPOINT_CANCELLED) {
               Log_Message("Checkpoint: the restore of %s was cancelled.\n", e->name);
            } else {
               Log_Message("Checkpoint: %s failed to restore (%d).\n", e->name, r);
            }
            result = r;
         } else if (Dumper_HasError(ctx->dumper)) {
            Log_Message("Checkpoint: the dumper failed after %s.\n", e->name);
            result = CHECKPOINT_DUMPER_FAILED;
         }
      }
      Checkpoint_ProgressEnd(ctx);
      ctx->bytesTotal = ctx->bytesDone = 0;
      ctx->lastPercent = -1;
      CheckpointUndoAliases(ctx, aliases);
   }
   if (result != 1) {
      CheckpointPostRestoreFailure(ctx, result);
   }
   // A resumed state file must not be resumed a second time, as the machine's disks change once it
   // runs. The flag is set only after a full success, so a failed restore can be tried again, and
   // never for a snapshot.
   bool invalidate = result == 1 && ctx->fromStateFile &&
                     !Config_GetBool(false, "%s", CHECKPOINT_SETTING_KEEP_STATE);
   // The file is closed after a failure too. A failure to close turns a success into 0 but does
   // not replace an earlier, more telling code.
   if (!Dumper_EndRestore(ctx->dumper, invalidate)) {
      const char *why = Dumper_GetErrorText(ctx->dumper);
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_RESTORE_CLOSE_FAILED, why != nullptr ? why : "");
      if (result == 1) {
         result = 0;
      }
   }
   if (result != 1) {
      Checkpoint_AbortModules(ctx);
   }
   if (ctx->deferredCount == 0) {
      CheckpointFreeDumper(ctx);
   }
   return result;
}

// Opens the file, reads one group and closes it again. In contrast to the full restore, a group
// that the file lacks is a failure (0). The dumper stays on the handle, so Checkpoint_RestoreAll
// can use it after Checkpoint_Init has read the core group this way.
int
Checkpoint_RestoreGroup(CheckpointCtx *ctx, const char *name)
{
   DeviceNameEntry *e = DeviceName_Find(name);
   if (e == nullptr || e->funcs.checkpoint == nullptr) {
      Log_Warning("Checkpoint: no participant %s to restore.\n", name);
      return 0;
   }
   if (ctx->dumper == nullptr) {
      ctx->dumper = Checkpoint_CreateDumper(nullptr, nullptr);
   }
   const char *path = ctx->restorePath != nullptr ? ctx->restorePath : "";
   // The last argument is false whatever the handle says, and so is the one at the end: reading a
   // single group must leave the file usable for the full restore that may follow.
   if (!Dumper_IsSuccess(Dumper_BeginRestore(ctx->dumper, path, false))) {
      Log_Message("Checkpoint: %s could not be opened.\n", path);
      return 0;
   }
   int r = 0;
   if (Dumper_BeginRestoreGroup(ctx->dumper, name)) {
      r = CheckpointCallModule(ctx, e);
      Dumper_EndRestoreGroup(ctx->dumper, name);
   }
   if (!Dumper_EndRestore(ctx->dumper, false) && r == 1) {
      r = 0;
   }
   return r;
}

bool
Checkpoint_RestoreCoreGroup(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx == nullptr) {
      return false;
   }
   int r = Checkpoint_RestoreGroup(ctx, CHECKPOINT_CORE_GROUP);
   if (r == 1) {
      return true;
   }
   // Outcome 1 means that the state was discarded, so the machine can start fresh; that counts as
   // success here.
   return Checkpoint_RestoreFailed(r, ctx) == 1;
}

bool
Checkpoint_DumpCpuAndMemory(VMMain *vm)
{
   CheckpointCtx *ctx = vm != nullptr ? vm->checkpoint : Checkpoint_GetCtx();
   if (ctx == nullptr) {
      return false;
   }
   // Participants are notified before the kind and phase change, and the whole dump then runs
   // within this call, without the requested steps of an ordinary save.
   Checkpoint_NotifyModules(nullptr, 0);
   ctx->kind = CHECKPOINT_KIND_CORE_DUMP;
   free(ctx->savePath);
   char *dir = Config_GetDirCopy();
   std::string path = std::string(dir != nullptr ? dir : ".") + "/" + CHECKPOINT_CORE_DUMP_FILE;
   free(dir);
   ctx->savePath = MEM_STRDUP_OR_DIE(path.c_str());
   free(ctx->description);
   ctx->description = MEM_STRDUP_OR_DIE(CHECKPOINT_CORE_DUMP_TEXT);
   // The result is returned directly, so the completion of an earlier operation must not remain on
   // the handle.
   ctx->completion = nullptr;
   ctx->completionData = nullptr;
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   int r = Checkpoint_SaveAll(ctx, nullptr, true);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   ctx->kind = CHECKPOINT_KIND_NONE;
   return r == 1;
}

bool
Checkpoint_CheckVersion(CheckpointCtx *ctx)
{
   int v = ctx->dataVersion;
   const char *path = ctx->restorePath != nullptr ? ctx->restorePath : "";
   // The normal range passes without a question. A version 6 file goes on to the question below if
   // the old-versions setting is on, and to the refusal at the end if it is off.
   if (v >= 7 && v <= 12) {
      return true;
   }
   if (v <= ctx->knownVersion && Config_GetBool(false, "%s", CHECKPOINT_SETTING_OLD_VERSIONS)) {
      int answer;
      if (ctx->fromStateFile) {
         // The answer is the button's index: 0 cancels, 1 discards the state, 2 restores. After a
         // discard the restore is still refused, since nothing is left to read.
         static const char *const three[] = {CHECKPOINT_BUTTON_CANCEL, CHECKPOINT_BUTTON_DISCARD,
                                             CHECKPOINT_BUTTON_RESTORE, nullptr};
         answer = Msg_QuestionF(three, 0, CHECKPOINT_MSG_OLD_VERSION_STATE, path);
         if (answer == 1) {
            CheckpointRemoveStateFiles(ctx);
            return false;
         }
         if (answer != 0 && answer != 2) {
            NOT_IMPLEMENTED();
         }
         // Brings the three-button answer into line with the two-button one, where 1 means
         // restore, so that one test serves both.
         answer = answer == 2 ? 1 : 0;
      } else {
         static const char *const two[] = {CHECKPOINT_BUTTON_CANCEL, CHECKPOINT_BUTTON_RESTORE,
                                           nullptr};
         answer = Msg_QuestionF(two, 0, CHECKPOINT_MSG_OLD_VERSION, path);
         if (answer != 0 && answer != 1) {
            NOT_IMPLEMENTED();
         }
      }
      if (answer == 1) {
         Log_Message("Checkpoint: restoring data version %d (this program knows %d).\n", v,
                     ctx->knownVersion);
         return true;
      }
      return false;
   }
   // A snapshot's file is only reported, never offered for removal; a suspend state may be kept or
   // discarded. Both ways the answer is false, and this restore does not happen.
   if (!ctx->fromStateFile) {
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_NEW_VERSION, path);
      return false;
   }
   static const char *const keep[] = {CHECKPOINT_BUTTON_KEEP, CHECKPOINT_BUTTON_DISCARD, nullptr};
   int answer = Msg_QuestionF(keep, 0, CHECKPOINT_MSG_NEW_VERSION_STATE, path);
   if (answer == 1) {
      CheckpointRemoveStateFiles(ctx);
   } else if (answer != 0) {
      NOT_IMPLEMENTED_BUG(23129);
   }
   return false;
}

// Returns what the power-on can do next: 0 when the restore failed for good, 1 when the state was
// discarded and the machine can start fresh, 2 when the state was kept for another try. The handle
// is idle with no dumper in every case.
int
Checkpoint_RestoreFailed(int result, CheckpointCtx *ctx)
{
   int outcome;
   if (CheckpointIsMigrationKind(ctx->kind)) {
      Log_Message("Checkpoint: the incoming migration failed (%d).\n", result);
      outcome = 0;
   } else if (!ctx->fromStateFile) {
      outcome = 0;
   } else if (result == CHECKPOINT_CANCELLED) {
      outcome = 2;
   } else if (result == -1) {
      Msg_PostFmt(MSG_WARNING, CHECKPOINT_MSG_DISCARDED);
      CheckpointRemoveStateFiles(ctx);
      Checkpoint_ForgetState();
      RuxServer_NotifySnapshot(0);
      outcome = 1;
   } else {
      static const char *const buttons[] = {CHECKPOINT_BUTTON_KEEP, CHECKPOINT_BUTTON_DISCARD,
                                            nullptr};
      int answer = Msg_QuestionF(buttons, 0,
                                 result == CHECKPOINT_DUMPER_FAILED ? CHECKPOINT_MSG_DISCARD_ASK_IO
                                                                    : CHECKPOINT_MSG_DISCARD_ASK);
      // Discarding also clears the configuration's reference. Keeping touches neither the files
      // nor the configuration.
      if (answer != 0) {
         CheckpointRemoveStateFiles(ctx);
         Checkpoint_ForgetState();
         outcome = 1;
      } else {
         outcome = 2;
      }
   }
   if (ctx->dumper != nullptr) {
      (void)Dumper_Abandon(ctx->dumper);
   }
   CheckpointFreeDumper(ctx);
   // Without this, the teardown would see a state file with a kind other than suspend and remove
   // it, even when the user has just chosen to keep it.
   ctx->fromStateFile = 0;
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   ctx->kind = CHECKPOINT_KIND_NONE;
   return outcome;
}

void
Checkpoint_RestoreSucceeded(CheckpointCtx *ctx)
{
   // The kind is reset but fromStateFile stays set. That pair is what lets CheckpointCoreRemove
   // delete the resumed state file at teardown.
   ctx->kind = CHECKPOINT_KIND_NONE;
   if (Config_GetBool(true, "%s",
                      ctx->fromStateFile ? CHECKPOINT_SETTING_RESUME_STATE
                                         : CHECKPOINT_SETTING_RESUME_SNAPSHOT)) {
      // Sent before the state is forgotten, and controlled by separate settings for state files
      // and snapshots, both on by default.
      CheckpointSendResumeNotice();
   }
   Checkpoint_ForgetState();
}

void
Checkpoint_ForgetState(void)
{
   // The two branches are the two ways a configuration can name what to restore. Both end in one
   // save of the configuration, without which the same state would be named again at the next
   // power-on.
   if (Config_IsVersionAtLeast()) {
      /* The configuration names the checkpoint itself: forget it there. */
      StateFile_SetConfigState(nullptr);
      RuxServer_NotifySnapshot(5);
   } else {
      if (!Config_IsDefault("%s", CHECKPOINT_SETTING_RESTORE_FROM)) {
         Config_Unset("%s", CHECKPOINT_SETTING_RESTORE_FROM);
      }
      Config_Unset("%s", CHECKPOINT_SETTING_CPT_CONFIG);
      Checkpoint_ClearVmdbRestore();
   }
   if (!Config_Save()) {
      Log_Message("Checkpoint: the configuration could not be saved.\n");
   }
   VmdbReq_PublishCfgExtra();
}

bool
Checkpoint_Init(void)
{
   /*
    * A set-up again while the last one's core group is still on the device
    * list ends that one first, as its removal would: clearing the linked
    * descriptor would leave the list pointing into it and its context lost.
    */
   if (coreDesc.rt != nullptr) {
      Device_Unlink(&coreDesc);
   }
   Checkpoint_ClearModules();
   char *action = Config_GetString("", "%s", CHECKPOINT_SETTING_UNDO_ACTION);
   // These undo actions have to change the machine's files at power-off, so they are refused up
   // front when the configuration cannot be written.
   bool forbidden = action != nullptr && (strcmp(action, "autoRevert") == 0 ||
                                          strcmp(action, "autoCommit") == 0 ||
                                          strcmp(action, "prompt") == 0);
   if (forbidden && !Config_IsFileWritable()) {
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_READONLY_UNDO, action);
      free(action);
      return false;
   }
   free(action);
   CheckpointCtx *ctx = static_cast<CheckpointCtx *>(MEM_CALLOC_OR_DIE(1, sizeof *ctx));
   ctx->vm = Main_GetVMMain();
   ctx->knownVersion = CHECKPOINT_KNOWN_VERSION;
   ctx->dataVersion = CHECKPOINT_KNOWN_VERSION;
   ctx->progressEnabled = Config_GetBool(true, "%s", CHECKPOINT_SETTING_PROGRESS);
   ctx->lastPercent = -1;
   // The handle is not yet published or registered at this point, so it can be freed here
   // directly. After Device_Register this would leave coreDesc and the global pointer on freed
   // memory.
   if (!CheckpointDecideRestore(ctx)) {
      free(ctx->restorePath);
      free(ctx->dumper);
      free(ctx);
      return false;
   }
   // Published before the registration and before the core group is read, because the
   // participant's functions and the teardown reach the handle through Checkpoint_GetCtx.
   Checkpoint_SetCtx(ctx);
   memset(&coreDesc, 0, sizeof coreDesc);
   coreDesc.name = CHECKPOINT_CORE_GROUP;
   coreDesc.checkpoint.checkpoint = CheckpointCoreGroup;
   coreDesc.remove = CheckpointCoreRemove;
   Device_Register(&coreDesc);
   if (ctx->vm != nullptr) {
      ctx->vm->checkpoint = ctx;
   }
   if (ctx->phase == CHECKPOINT_PHASE_RESTORING) {
      // A migration's data arrives later, so there is no core group to read yet, and the display
      // memory size comes from the configuration.
      if (Migrate_IsDestination()) {
         savedSvgaMemSize = Config_GetLong(0, "%s", CHECKPOINT_SETTING_SVGA_MEMSIZE);
         Log_Message("Checkpoint: incoming state, %d MB of memory.\n", CheckpointGuestMemSizeMb());
      } else if (Checkpoint_RestoreGroup(ctx, CHECKPOINT_CORE_GROUP) == 1) {
         Log_Message("Checkpoint: restoring %s, %d MB of memory.\n", ctx->restorePath,
                     CheckpointGuestMemSizeMb());
      } else if (Checkpoint_RestoreFailed(0, ctx) != 1) {
         // The handle stays allocated: it is registered by now and the core participant's remove
         // function frees it.
         return false;
      }
      // Also reached when the state was discarded and the phase is idle again.
      // Checkpoint_PowerOnRestore then restores nothing but still leaves the busy section.
      if (ctx->vm != nullptr) {
         Main_SetBusy(true);
         restoreBusy = true;
      }
   } else {
      savedSvgaMemSize = 0;
   }
   Main_SetStateSlot(1, MAIN_STATE_NO_SUSPEND);
   return true;
}

bool
Checkpoint_PowerOnRestore(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   bool ok = true;
   if (ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_RESTORING) {
      // Checked before any device state is read. The version was put into the handle by the core
      // group in Checkpoint_Init.
      if (!Checkpoint_CheckVersion(ctx)) {
         (void)Checkpoint_RestoreFailed(0, ctx);
         ok = false;
      } else {
         int r = Checkpoint_RestoreAll(ctx);
         if (r < 1) {
            (void)Checkpoint_RestoreFailed(r, ctx);
            ok = false;
         } else {
            // The phase goes idle before the success handling, which sends the resume notice and
            // rewrites the configuration.
            ctx->phase = CHECKPOINT_PHASE_IDLE;
            Checkpoint_RestoreSucceeded(ctx);
         }
      }
   }
   // Outside the phase test on purpose: the section must be left after a success, a failure and a
   // discarded state alike.
   if (restoreBusy) {
      restoreBusy = false;
      Main_SetBusy(false);
   }
   if (ok && Config_GetBool(false, "%s", CHECKPOINT_SETTING_REPEAT_TEST)) {
      // The delay is in seconds and the poll call takes microseconds: 5 gives 5,000,000, and a
      // negative setting gives 0. The cast comes before the multiplication so that large settings
      // do not overflow 32 bits.
      int32_t seconds = Config_GetLong(1, "%s", CHECKPOINT_SETTING_REPEAT_DELAY);
      if (Poll_AddEventCallback(CheckpointRepeatStart, nullptr, false,
                                (int64_t)std::max(seconds, 0) * 1000000, nullptr) != 0) {
         Panic("Checkpoint: the repeated test could not be scheduled.\n");
      }
   }
   return ok;
}

bool
Checkpoint_BeginRestore(const char *name, const char *path, DumperOpenFunc open, uint32_t flags,
                        CheckpointCompletionFn completion, void *data)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx == nullptr || ctx->phase != CHECKPOINT_PHASE_IDLE || path == nullptr) {
      Log_Message("Checkpoint: no restore of %s now.\n", path != nullptr ? path : "(none)");
      return false;
   }
   // The old path is freed before the new one is copied, so path must not be the handle's own
   // restorePath.
   free(ctx->restorePath);
   ctx->restorePath = MEM_STRDUP_OR_DIE(path);
   ctx->fromStateFile = (flags & CHECKPOINT_RESTORE_FROM_STATE_FILE) != 0;
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   if (ctx->dumper != nullptr) {
      (void)Dumper_Abandon(ctx->dumper);
      CheckpointFreeDumper(ctx);
   }
   // The open function's data is taken from ctx->openData, not from the data argument, which goes
   // to the completion alone. A caller that passes open has to set openData first.
   ctx->dumper = Checkpoint_CreateDumper(open, open != nullptr ? ctx->openData : nullptr);
   int result = name != nullptr ? Checkpoint_RestoreGroup(ctx, name) : Checkpoint_RestoreAll(ctx);
   if (ctx->deferredCount == 0) {
      CheckpointFreeDumper(ctx);
   }
   // Idle before the completion is called, so the completion can itself begin another operation.
   // Code after that call must not rely on the handle's state.
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   if (completion != nullptr) {
      completion(data, result);
   }
   return true;
}
