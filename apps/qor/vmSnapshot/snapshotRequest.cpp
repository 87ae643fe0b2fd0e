/*
 * snapshotRequest.cpp --
 *
 *    The small synchronous changes of the running machine's snapshot
 *    database (delete, the most-recently-used list, display information),
 *    the action the configuration asks for at power-off (keep, revert to
 *    the current snapshot, take a snapshot, or ask which), and the revert
 *    the process's main function asks for at start. Every change that
 *    succeeds tells automation clients to read the snapshot tree again.
 *    All of it runs on the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/checkpoint.h"
#include "qor/configCheck/configCheck.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/win32util_misc.h"
#include "platform/platClock.h"
#include "productState/productState.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* The automation server's event that the snapshot tree changed. */
enum { SNAPSHOT_TREE_CHANGED = 5 };

/* The product-state capability that forbids taking snapshots at power-off. */
const uint64_t kNoPowerOffSnapshotCapability = 0x2;

/* The machine's configuration path for one library call (freed by the holder). */
struct ConfigPath {
   char *path = Config_GetFileNameCopy();
   ~ConfigPath() { free(path); }
};

SnapshotError
AfterChange(SnapshotError err)
{
   if (err == 0) {
      RuxServer_NotifySnapshot(SNAPSHOT_TREE_CHANGED);
   }
   return err;
}

/* The configuration published and the clients told, after a library call that changed it. */
SnapshotError
LogAndPublish(const char *what, SnapshotError err)
{
   if (err != 0) {
      Log_Warning("SNAPSHOT: %s failed: %s\n", what, Snapshot_ErrorText(err));
      return err;
   }
   VmVmdb_PublishConfig();
   return AfterChange(err);
}

/* The name of a snapshot taken at power-off: the local date and time, else a fixed text. */
std::string
PowerOffSnapshotName(void)
{
   char *when = W32Util_FormatTime(PlatClock_WallUs() / 1000000, true, true);
   std::string name;
   if (when != nullptr) {
      name = when;
      free(when);
   } else {
      char *fallback = Msg_GetStringCopy(VMSNAP_MSG_POWEROFF_NAME);
      name = fallback;
      free(fallback);
   }
   return name;
}

SnapshotError
PowerOffTake(void)
{
   std::string name = PowerOffSnapshotName();
   char *description = Msg_GetStringCopy(VMSNAP_MSG_POWEROFF_DESCRIPTION);
   ConfigPath cfg;
   uint32_t uid = 0;
   SnapshotError err = Snapshot_Create(cfg.path, nullptr, nullptr, name.c_str(), description, 0,
                                       false, &uid);
   free(description);
   if (err == 0) {
      Log_Message("SNAPSHOT: snapshot %u \"%s\" taken at power-off.\n", uid, name.c_str());
   }
   return LogAndPublish("the power-off snapshot", err);
}

/*
 * The configuration written, the library's revert, the configuration
 * read again (the revert changed the file under us) and published.
 */
SnapshotError
RevertTo(uint32_t uid)
{
   Log_Message("SNAPSHOT: reverting to snapshot %u.\n", uid);
   if (!Config_Write()) {
      Log_Warning("SNAPSHOT: the configuration could not be written before the revert.\n");
   }
   ConfigPath cfg;
   int type = 0;
   SnapshotError err = Snapshot_Revert(cfg.path, nullptr, nullptr, uid, &type);
   if (err == 0 && cfg.path != nullptr) {
      (void)Config_LoadOrWarn(cfg.path);
   }
   return LogAndPublish("the revert", err);
}

/* The tree's current snapshot (*uid 0 when there is none); the library's error. */
SnapshotError
CurrentSnapshot(uint32_t *uid)
{
   ConfigPath cfg;
   SnapshotTree *tree = nullptr;
   SnapshotError err = Snapshot_GetTree(cfg.path, nullptr, nullptr, &tree);
   if (err != 0) {
      Log_Warning("SNAPSHOT: the snapshot tree cannot be read: %s\n", Snapshot_ErrorText(err));
      return err;
   }
   *uid = tree->current >= 0 ? tree->entries[tree->current].uid : 0;
   Snapshot_FreeTree(tree);
   return 0;
}

/* The answers of the asking action; the chosen one becomes the action word. */
const char *
AskPowerOffAction(bool takingAllowed, bool hasCurrent)
{
   const char *names[4] = {};
   const char *words[3] = {};
   int count = 0;
   names[count] = VMSNAP_MSG_POWEROFF_ANSWER_KEEP;
   words[count++] = VMSNAP_ACTION_KEEP;
   if (takingAllowed) {
      names[count] = VMSNAP_MSG_POWEROFF_ANSWER_TAKE;
      words[count++] = VMSNAP_ACTION_TAKE;
   }
   if (hasCurrent) {
      names[count] = VMSNAP_MSG_POWEROFF_ANSWER_REVERT;
      words[count++] = VMSNAP_ACTION_REVERT;
   }
   if (count == 1) {
      return words[0];
   }
   int answer = Msg_QuestionF(names, 0, VMSNAP_MSG_POWEROFF_QUESTION);
   return answer >= 0 && answer < count ? words[answer] : VMSNAP_ACTION_KEEP;
}

}  // namespace

SnapshotError
SnapshotRequest_Delete(const uint32_t *uids, int count, uint32_t flags)
{
   Checkpoint_NotifyModules(nullptr, 0);
   ConfigPath cfg;
   return AfterChange(Snapshot_Delete(cfg.path, nullptr, nullptr, uids, count,
                                      (flags & VMSNAP_DELETE_WITH_CHILDREN) != 0, true));
}

SnapshotError
SnapshotRequest_PushMRU(uint32_t uid, int count)
{
   ConfigPath cfg;
   return AfterChange(Snapshot_PushMRU(cfg.path, nullptr, nullptr, uid, count));
}

SnapshotError
SnapshotRequest_SetInfo(uint32_t uid, const char *displayName, const char *description,
                        uint32_t clientFlags, int numTiers, const uint32_t *tiers)
{
   ConfigPath cfg;
   return AfterChange(Snapshot_SetInfo(cfg.path, nullptr, nullptr, uid, displayName, description,
                                       clientFlags, numTiers, tiers));
}

SnapshotError
SnapshotPowerOff_Apply(const char *action)
{
   if (action == nullptr || strcmp(action, VMSNAP_ACTION_KEEP) == 0) {
      return 0;
   }
   uint32_t currentUid = 0;
   SnapshotError err = CurrentSnapshot(&currentUid);
   if (err != 0) {
      return err;
   }
   bool checkFlag = false;
   (void)VmVmdb_GetPowerOnCheckFlag(&checkFlag);
   bool takingAllowed = !checkFlag && !ProductState_IsCapable(kNoPowerOffSnapshotCapability);
   bool hasCurrent = currentUid != 0;

   if (strcmp(action, VMSNAP_ACTION_ASK) == 0) {
      action = AskPowerOffAction(takingAllowed, hasCurrent);
      Log_Message("SNAPSHOT: power-off action chosen: \"%s\".\n", action);
   }
   if (strcmp(action, VMSNAP_ACTION_TAKE) == 0) {
      return takingAllowed ? PowerOffTake() : 0;
   }
   size_t revertLength = strlen(VMSNAP_ACTION_REVERT);
   if (strncmp(action, VMSNAP_ACTION_REVERT, revertLength) == 0 && hasCurrent) {
      return RevertTo(currentUid);
   }
   return 0;
}

SnapshotError
SnapshotStart_Revert(int32_t uid)
{
   if (uid != -2) {
      return RevertTo((uint32_t)uid);
   }
   uint32_t currentUid = 0;
   SnapshotError err = CurrentSnapshot(&currentUid);
   if (err != 0 || currentUid == 0) {
      return err;
   }
   return RevertTo(currentUid);
}
