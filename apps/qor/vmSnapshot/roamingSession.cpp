/*
 * roamingSession.cpp --
 *
 *    The session of a roaming machine, seen from the VM process: a
 *    roaming machine runs from its cache copy, and what it changes forms a
 *    session that the snapshot library keeps over the master copy. The
 *    session opens at power-on (the cache copy shadowed in full), is
 *    checked while the machine runs, may be partly committed in the
 *    background, and at power-off is committed, partly committed,
 *    discarded or kept, as a forced choice, the end-action setting or the
 *    user's answer says.
 *
 *       none --RoamingSession_Open (the cache copy runs)--> open
 *       open --RoamingSession_Validate fails--> open, kept at the end
 *       open --RoamingSession_Close (end action)--> none
 *
 *    A failed validation ends the machine and forces the end action that
 *    keeps the session, so nothing is merged from a session that the
 *    master no longer lists. All of it runs on the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/deviceRegistry/deviceServices.h"
#include "qor/qorRunState.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshotRoaming.h"
#include "snapshot/snapshotRoamingSpace.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct RoamingSessionState {
   RoamingVMInfo *session;     /* owned from open to close; NULL: not roaming */
   int32_t forcedEndAction;    /* 0: none */
   bool validationEnabled = true;
   void (*syncDone)(void *data, SnapshotError err);
   void *syncData;
   bool syncing;               /* from RoamingSession_Sync until its report */
};
RoamingSessionState rs;

/* The first layer of the configuration takes the settings that keep the uuid question away. */
const int kSettingsLayer = 1;

void
PostSnapshotError(SnapshotError err)
{
   Msg_PostFmt(MSG_ERROR, VMSNAP_MSG_ROAMING_FAILED, Snapshot_ErrorMsg(err));
}

bool
ShuttingDown(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr && vm->runState == MAIN_RUN_QUIT;
}

bool
LogPercent(void *, int percent)
{
   Log_Message("ROAMING: consolidated %d%%.\n", percent);
   return true;
}

void
SyncConsolidated(void *, SnapshotError err)
{
   if (!rs.syncing) {
      return;   /* cancelled: its done has been told */
   }
   rs.syncing = false;
   if (err == 0 && rs.session != nullptr) {
      err = Snapshot_SessionCommitPartial(rs.session, false, RoamingVMCommitProgress, nullptr);
   }
   if (err == 0) {
      Log_Message("ROAMING: the background sync is done.\n");
   } else {
      Log_Warning("ROAMING: the background sync failed: %s\n", Snapshot_ErrorText(err));
   }
   if (rs.syncDone != nullptr) {
      auto done = rs.syncDone;
      rs.syncDone = nullptr;
      done(rs.syncData, err);
   }
}

/* The end action the user chooses; 0 once the session is gone. */
int32_t
AskEndAction(void)
{
   static const char *const first[] = {VMSNAP_MSG_ROAMING_ANSWER_KEEP,
                                       VMSNAP_MSG_ROAMING_ANSWER_COMMIT,
                                       VMSNAP_MSG_ROAMING_ANSWER_DISCARD, nullptr};
   static const char *const second[] = {VMSNAP_MSG_ROAMING_ANSWER_DISCARD_SURE,
                                        VMSNAP_MSG_ROAMING_ANSWER_BACK, nullptr};
   while (rs.session != nullptr) {
      switch (Msg_QuestionF(first, 0, VMSNAP_MSG_ROAMING_QUESTION)) {
      case 0:
         return VMSNAP_ROAMING_KEEP;
      case 1:
         return VMSNAP_ROAMING_COMMIT;
      default:
         if (Msg_QuestionF(second, 1, VMSNAP_MSG_ROAMING_DISCARD_QUESTION) == 0) {
            return VMSNAP_ROAMING_DISCARD;
         }
      }
   }
   return VMSNAP_ROAMING_NONE;
}

}  // namespace

void
RoamingSession_ClearUuidQuestion(void)
{
   int previous = Config_SetCurrentLayer(kSettingsLayer);
   Config_SetBool(false, "%s", VMSNAP_SETTING_UUID_QUESTION);
   Config_SetString("keep", "uuid.action");
   Config_SetBool(true, "%s", VMSNAP_SETTING_UUID_ROAMING);
   Config_SetCurrentLayer(previous);
}

bool
RoamingSession_Open(void)
{
   if (rs.session != nullptr) {
      return true;
   }
   if (Main_IsManagedVM()) {
      rs.forcedEndAction = VMSNAP_ROAMING_KEEP;
   }
   char *config = Config_GetFileNameCopy();
   if (config == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d (a roaming session without a configuration file)\n", __FILE__,
            __LINE__);
   }
   RoamingVMInfo *session = nullptr;
   SnapshotError err = Snapshot_InitRoamingVMCache(config, true, &session);
   if (err != 0) {
      Log_Message("ROAMING: the cache of \"%s\" cannot be set up: %s\n", config,
                  Snapshot_ErrorText(err));
   } else if (session != nullptr) {
      char *cache = Snapshot_GetRoamingVMCachePath(session);
      if (cache != nullptr && strcmp(cache, config) == 0) {
         rs.session = session;
         RoamingSession_ClearUuidQuestion();
         err = Snapshot_UnlockRoamingVM(session, nullptr, nullptr);
         if (err == 0) {
            err = Snapshot_SessionShadow(session, 4, nullptr, nullptr);
         }
         if (err != 0) {
            Log_Message("ROAMING: the session cannot be shadowed: %s\n", Snapshot_ErrorText(err));
         }
         if (!Config_Save()) {
            Log_Message("ROAMING: the configuration could not be saved.\n");
         }
      } else {
         Log_Message("ROAMING: \"%s\" is not the cache copy \"%s\".\n", config,
                     cache != nullptr ? cache : "");
         Snapshot_FreeRoamingVMInfo(session);
         err = SnapshotMakeError(SNAPSHOT_NOTPATH);
      }
      free(cache);
   }
   free(config);
   if (err != 0) {
      PostSnapshotError(err);
      return false;
   }
   return true;
}

bool
RoamingSession_IsOpen(void)
{
   return rs.session != nullptr;
}

void
RoamingSession_ForceEndAction(int32_t action)
{
   rs.forcedEndAction = action;
}

bool
RoamingSession_Validate(void)
{
   if (rs.session == nullptr || !rs.validationEnabled) {
      return rs.validationEnabled;
   }
   SnapshotError err = Snapshot_ValidateRoamingVMSessions(rs.session);
   if (err == 0) {
      return true;
   }
   PostSnapshotError(err);
   if (SnapshotErrorKind(err) == SNAPSHOT_SESSIONLOST) {
      Main_RequestStop();
   } else if (!Main_RequestStopEx(1, false, 0)) {
      /* No user interface takes the stop: the machine must end all the same. */
      Main_RequestStop();
   }
   rs.forcedEndAction = VMSNAP_ROAMING_KEEP;
   rs.validationEnabled = false;
   return false;
}

int32_t
RoamingSession_EndAction(void)
{
   if (rs.forcedEndAction != VMSNAP_ROAMING_NONE) {
      return rs.forcedEndAction;
   }
   char *word = Config_GetString("query", "%s", VMSNAP_SETTING_ROAMING_END);
   std::string action = word != nullptr ? word : "";
   free(word);
   if (action == "commit") {
      return VMSNAP_ROAMING_COMMIT;
   }
   if (action == "discard") {
      return VMSNAP_ROAMING_DISCARD;
   }
   if (action == VMSNAP_ROAMING_END_KEEP) {
      return VMSNAP_ROAMING_KEEP;
   }
   if (action != "query") {
      Log_Warning("ROAMING: unknown end action \"%s\"; the session is kept.\n", action.c_str());
      return VMSNAP_ROAMING_KEEP;
   }
   if (rs.session == nullptr || ShuttingDown()) {
      return VMSNAP_ROAMING_NONE;
   }
   return AskEndAction();
}

void
RoamingSession_Close(void)
{
   if (rs.session == nullptr) {
      return;
   }
   int32_t action = RoamingSession_EndAction();
   Log_Message("ROAMING: end action %d.\n", action);
   if (action == VMSNAP_ROAMING_COMMIT || action == VMSNAP_ROAMING_COMMIT_PART) {
      Msg_Progress(-1, false, VMSNAP_MSG_ROAMING_COMMITTING);
      SnapshotError err = Snapshot_UnlockRoamingVM(rs.session, nullptr, nullptr);
      if (err == 0) {
         err = action == VMSNAP_ROAMING_COMMIT
                  ? Snapshot_SessionCommit(rs.session, RoamingVMCommitProgress, nullptr)
                  : Snapshot_SessionCommitPartial(rs.session, true, RoamingVMCommitProgress,
                                                  nullptr);
      }
      if (!Config_Save()) {
         Log_Message("ROAMING: the configuration could not be saved.\n");
      }
      Msg_Progress(101, false, VMSNAP_MSG_ROAMING_COMMITTING);
      if (err != 0) {
         Log_Warning("ROAMING: the commit failed: %s\n", Snapshot_ErrorText(err));
         PostSnapshotError(err);
      }
   } else if (action == VMSNAP_ROAMING_DISCARD) {
      SnapshotError err = Snapshot_SessionDiscard(rs.session);
      if (err != 0) {
         Log_Warning("ROAMING: the discard failed: %s\n", Snapshot_ErrorText(err));
      }
      if (!Config_Save()) {
         Log_Message("ROAMING: the configuration could not be saved.\n");
      }
   }
   Snapshot_FreeRoamingVMInfo(rs.session);
   rs = RoamingSessionState();
}

void
RoamingSession_Sync(void (*done)(void *data, SnapshotError err), void *data)
{
   rs.syncDone = done;
   rs.syncData = data;
   rs.syncing = true;
   Snapshot_BeginConsolidate(LogPercent, nullptr, SyncConsolidated, nullptr);
}

bool
RoamingSession_IsSyncing(void)
{
   return rs.syncing;
}

bool
RoamingSession_CancelSync(void)
{
   if (!rs.syncing) {
      return false;
   }
   Log_Message("ROAMING: the background sync is cancelled.\n");
   if (Snapshot_IsConsolidateRunning()) {
      /* Its end reports through SyncConsolidated, which commits nothing after an error. */
      (void)Snapshot_CancelConsolidate();
   }
   if (rs.syncing) {
      /* The consolidation ends later: the sync is over now, and commits nothing then. */
      SyncConsolidated(nullptr, SnapshotMakeError(SNAPSHOT_DISKLIB, VMSNAP_DISKLIB_CANCELLED));
   }
   return true;
}
