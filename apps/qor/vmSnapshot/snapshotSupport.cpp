/*
 * snapshotSupport.cpp --
 *
 *    How the VM process prepares its snapshot support: at start the
 *    snapshot library (and with it the disk library) is started for a
 *    process whose settings live in its layered configuration; at every
 *    power-on the snapshot configuration is checked and kept, the
 *    "Snapshot" device is registered (its checkpoint hooks write the
 *    snapshot group into state files and keep suspend time out of the
 *    rolling tiers; its power-off hook undoes the power-on), the test loop
 *    and a roaming machine's background sync are scheduled, and the
 *    recording session's base is read. All of it runs on the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/stateSlots.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmSnapshot/vmSnapshotInt.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

#include <cstdlib>
#include <string>

namespace {

const int64_t kMicrosPerSecond = 1000000;

/* The path of the machine's configuration for one library call (freed by the holder). */
struct ConfigPath {
   char *path = Config_GetFileNameCopy();
   ~ConfigPath() { free(path); }
};

bool
ExplicitSettingSet(void)
{
   return !Config_IsDefault("%s", VMSNAP_SETTING_KEEP_STATE);
}

/* The machine's suspend state file ("" when it has none). */
std::string
SuspendState(void)
{
   char *state = Config_GetString("", "checkpoint.vmState");
   std::string s = state != nullptr ? state : "";
   free(state);
   return s;
}

/*
 * The explicit setting keeps the machine's suspend state: while it is
 * set, the state file is marked read-only in the snapshot configuration,
 * so that a resume leaves it in place. 0 when there is no state to mark.
 */
SnapshotError
MarkSuspendState(bool readOnly)
{
   std::string state = SuspendState();
   if (state.empty()) {
      return 0;
   }
   ConfigPath cfg;
   return Snapshot_SetVMState(cfg.path, nullptr, nullptr, state.c_str(), readOnly);
}

/* Saving into a file: the snapshot group, and the tiers told that a checkpoint began. */
int
SnapshotDeviceCheckpoint(CheckpointCtx *ctx, void *data)
{
   if (!Checkpoint_IsSaving(ctx) || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET ||
       ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2 || !Config_IsVersionAtLeast()) {
      return CHECKPOINT_DONE;
   }
   if (!RollingTier_CheckpointBegin(ctx->description)) {
      return CHECKPOINT_FAILED;
   }
   return SnapshotGroup_Checkpoint(ctx, data);
}

/* The resume and finish steps: the tiers told that the checkpoint ended. */
int
SnapshotDevicePhase(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_RESUMING || ctx->phase == CHECKPOINT_PHASE_FINISHING) {
      (void)RollingTier_CheckpointEnd(ctx->description);
   }
   return CHECKPOINT_DONE;
}

void
RoamingSyncDone(void *, SnapshotError err)
{
   Log_Message("SNAPSHOT: the roaming sync ended: %s\n",
               err == 0 ? "done" : Snapshot_ErrorText(err));
}

void
RoamingSyncStart(void *)
{
   RoamingSession_Sync(RoamingSyncDone, nullptr);
}

/* The VMDB link's power-off action. */
bool
SnapshotRunPowerOffAction(const char *action)
{
   return SnapshotPowerOff_Apply(action) == 0;
}

}  // namespace

bool
SnapshotSupport_Init(void)
{
   /* The link carries out a power-off action through the snapshot code from here on. */
   (void)VmVmdb_SetPowerOffAction(SnapshotRunPowerOffAction);
   if (!Snapshot_Init(true)) {
      Log_Warning("SNAPSHOT: the disk library did not start.\n");
   }
   return true;
}

void
SnapshotSupport_Exit(void)
{
   Snapshot_Exit();
}

bool
SnapshotSupport_PowerOn(void)
{
   ConfigPath cfg;
   if (!Config_GetBool(true, "%s", VMSNAP_SETTING_SKIP_CHECK) && !Main_IsManagedVM() &&
       Config_IsVersionAtLeast()) {
      SnapshotError err = Snapshot_PinConfig(cfg.path, nullptr, nullptr);
      if (err != 0) {
         Log_Warning("SNAPSHOT: the snapshot configuration of \"%s\" is not usable: %s\n",
                     cfg.path != nullptr ? cfg.path : "", Snapshot_ErrorText(err));
         return false;
      }
   }
   auto *desc = static_cast<DeviceDesc *>(MEM_CALLOC_OR_DIE(1, sizeof(DeviceDesc)));
   desc->name = VMSNAP_DEVICE_NAME;
   desc->remove = SnapshotDevice_PowerOff;
   desc->checkpoint.checkpoint = SnapshotDeviceCheckpoint;
   desc->checkpoint.phase = SnapshotDevicePhase;
   Device_Register(desc);
   if (ExplicitSettingSet()) {
      SnapshotError err = MarkSuspendState(Config_GetBool(false, "%s", VMSNAP_SETTING_KEEP_STATE));
      if (err != 0) {
         Panic("SNAPSHOT: the suspend state could not be kept: %s\n", Snapshot_ErrorText(err));
      }
   }
   if (Config_GetBool(false, "%s", VMSNAP_SETTING_TEST_LOOP)) {
      SnapshotTest_Next(VMSNAP_TEST_TAKE);
   }
   if (RoamingSession_IsOpen()) {
      int64_t delay = SnapshotClampDelaySeconds(
         Config_GetLong(VMSNAP_SYNC_DELAY_S, "%s", VMSNAP_SETTING_SYNC_DELAY));
      if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, RoamingSyncStart, nullptr,
                           POLL_REALTIME, (intptr_t)(delay * kMicrosPerSecond),
                           nullptr) != POLL_STATUS_OK) {
         Panic("NOT_IMPLEMENTED %s:%d (the roaming sync could not be scheduled)\n", __FILE__,
               __LINE__);
      }
   }
   return SessionSize_ReadBase(nullptr);
}

void
SnapshotDevice_PowerOff(DeviceDesc *desc)
{
   if (ExplicitSettingSet() && !SuspendState().empty()) {
      SnapshotError err = MarkSuspendState(false);
      if (err != 0) {
         Log_Warning("SNAPSHOT: the suspend state could not be released: %s\n",
                     Snapshot_ErrorText(err));
      }
   }
   Snapshot_UnpinConfig();
   Device_Free(desc);
}

int
Main_RevertToSnapshot(int32_t snapshotId)
{
   return SnapshotStart_Revert(snapshotId) == 0 ? 0 : -1;
}

bool
Main_CancelSnapshotOperation(const char *message)
{
   bool taking = Snapshot_IsTaking();
   bool syncing = RoamingSession_IsSyncing();
   bool consolidating = Snapshot_IsConsolidateRunning() || Main_IsConsolidating();
   if (!taking && !syncing && !consolidating) {
      return false;
   }
   Log_Message("QOR: the operation under way is cancelled:%s%s%s.\n", taking ? " a take" : "",
               syncing ? " a roaming sync" : "", consolidating ? " a consolidation" : "");
   if (message != nullptr) {
      Msg_Append(message);
   }
   bool cancelled = false;
   if (taking) {
      cancelled = Snapshot_CancelTake() || cancelled;
   }
   if (syncing) {
      cancelled = RoamingSession_CancelSync() || cancelled;
   }
   if (Snapshot_IsConsolidateRunning() || Main_IsConsolidating()) {
      cancelled = Snapshot_CancelConsolidate() || cancelled;
   }
   return cancelled;
}
