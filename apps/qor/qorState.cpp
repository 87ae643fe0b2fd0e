/*
 * qorState.cpp --
 *
 *    The state slots and the start-up companions (see qorState.h).
 */
#include "qor/qorState.h"

#include "config/config.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskUpgrade.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateFile.h"
#include "qor/state/stateSlots.h"
#include "qor/state/suspend.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmVmdb.h"
#include "user/msg.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

/* (redo log, the name it should take, why not). */
static const char MAIN_MSG_REDO_RENAME_FAILED[] =
   "@&!*@*@(qor.mode.redoRenameFailed)The redo log \"%s\" could not be renamed to \"%s\": %s.\n";

static int relaunchArgc;
static char **relaunchArgv;

bool
Main_IsSlot3Settled(void)
{
   if (Main_GetStateSlot(3) == MAIN_STATE_STEP_PENDING) {
      Main_SetStateSlot(3, MAIN_STATE_STEP_DONE);  /* no step here ever has to wait */
   }
   return true;
}

int
Main_GetRunPhase(void)
{
   int phase = Checkpoint_GetPhase(Main_GetVMMain());
   return phase == CHECKPOINT_PHASE_SAVING || phase == CHECKPOINT_PHASE_RESTORING ? phase : 0;
}

void
Main_RecordRelaunchArgs(int argc, char **argv)
{
   relaunchArgc = argc;
   relaunchArgv = argv;
}

char **
Main_GetRelaunchArgs(int *argc)
{
   *argc = relaunchArgc;
   return relaunchArgv;
}

bool
Main_RenameLegacyFiles(const char *configPath, bool ask)
{
   return Disk_RenameConfigFile(configPath, !ask);
}

bool
Main_CheckStartupFiles(const char *value)
{
   (void)value;
   return true;
}

bool
Main_ProbeSuspendedState(bool *flagged)
{
   char *path = nullptr;
   bool suspend = false, snapshot = false;
   bool found = StateFile_Find(&path, &suspend, &snapshot);
   free(path);
   *flagged = suspend;
   return found;
}

/*
 * The redo log of slot takes the name the machine gives a new one: in the
 * redo-log directory, after the disk's base name, with its own ".REDO"
 * suffix; "%s.redo" follows. False (logged, a message appended) when the
 * slot's files cannot be found or the rename fails; a slot without a redo
 * log, or with one already so named, is left alone.
 */
static bool
MainRenameSlotRedo(const char *slot, void *data)
{
   bool *changed = static_cast<bool *>(data);
   char *file = nullptr, *before = nullptr, *redo = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(slot, &file, &mode, &before)) {
      return false;
   }
   /* The search remembers what it finds in "%s.redo": that is saved too. */
   bool ok = Disk_FindRedoLog(slot, &redo);
   char *after = Config_GetString(nullptr, DISK_SLOT_REDO_FMT, slot);
   if ((before == nullptr) != (after == nullptr) ||
       (before != nullptr && strcmp(before, after) != 0)) {
      *changed = true;
   }
   free(before);
   free(after);
   if (!ok || redo == nullptr) {
      free(file);
      return ok;
   }
   std::string redoBase = DiskLibBaseNameOf(redo);
   std::string upper = redoBase;
   for (char &c : upper) {
      c = (char)toupper((unsigned char)c);
   }
   size_t at = upper.rfind(".REDO");
   char *dir = Disk_GetRedoLogDir();
   std::string target;
   if (at != std::string::npos && dir != nullptr) {
      target = std::string(dir) + "/" + DiskLibBaseNameOf(file) + redoBase.substr(at);
   }
   free(dir);
   if (target.empty() || target == redo) {
      Log_Message("QOR: %s: the redo log \"%s\" keeps its name.\n", slot, redo);
   } else if (File_PathExists(target.c_str())) {
      Log_Warning("QOR: %s: \"%s\" is in the way of the redo log \"%s\".\n", slot,
                  target.c_str(), redo);
      Msg_Append(MAIN_MSG_REDO_RENAME_FAILED, redo, target.c_str(), "the file exists");
      ok = false;
   } else {
      DiskLibError err = DiskLib_Rename(redo, target.c_str(), Config_GetKeyCache());
      if (DiskLib_IsSuccess(err)) {
         /* Renamed: the configuration follows whatever comes next. */
         Log_Message("QOR: %s: the redo log \"%s\" is now \"%s\".\n", slot, redo,
                     target.c_str());
         Config_SetString(target.c_str(), DISK_SLOT_REDO_FMT, slot);
         *changed = true;
         if (DiskLibDirectoryOf(redo) != DiskLibDirectoryOf(target)) {
            /* The parent's name is kept relative to the redo log's directory. */
            err = DiskLib_Reparent(target.c_str(), file, Config_GetKeyCache());
         }
      }
      if (!DiskLib_IsSuccess(err)) {
         Log_Warning("QOR: %s: renaming the redo log \"%s\" failed: %s\n", slot, redo,
                     DiskLib_ErrorText(err));
         Msg_Append(MAIN_MSG_REDO_RENAME_FAILED, redo, target.c_str(), DiskLib_ErrorText(err));
         ok = false;
      }
   }
   free(redo);
   free(file);
   return ok;
}

char *
Main_RenameRedoLogs(const char *configPath)
{
   if (configPath == nullptr || !Config_Load(configPath)) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.config.loadFailed)The configuration file \"%s\" "
                  "could not be loaded.", configPath != nullptr ? configPath : "");
      return nullptr;
   }
   bool changed = false;
   bool ok = Disk_ForEachConfigured(&changed, MainRenameSlotRedo, true, false);
   if (changed && !Config_Save()) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.writeFailed)The file \"%s\" could not be "
                  "written back.", configPath);
      ok = false;
   }
   if (!ok) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.redoRename)The redo logs of \"%s\" were not "
                  "all renamed.", configPath);
      return nullptr;
   }
   return strdup(configPath);
}

bool
Main_Suspend(bool quiet, bool variant)
{
   return variant ? Suspend_RequestForCompanion(Main_GetVMMain(), quiet)
                  : Suspend_Request(Main_GetVMMain(), quiet);
}

int
Main_RevertToSnapshot(int32_t snapshotId)
{
   return SnapshotStart_Revert(snapshotId) == 0 ? 0 : -1;
}

bool
Main_RunPowerOffAction(const char *action)
{
   return SnapshotPowerOff_Apply(action) == 0;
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
