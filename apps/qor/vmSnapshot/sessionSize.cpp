/*
 * sessionSize.cpp --
 *
 *    Recording-session snapshots and the session's byte count.
 *
 *    While the machine records, the snapshots taken since the current one
 *    form the recording session; their recording references name the
 *    session base (the current snapshot's session when the base was last
 *    read). A session snapshot does not stop the machine: it is a
 *    screenshot node of the tree whose file the screenshot writer makes on
 *    its worker queue, the write's completion handed back to the main
 *    loop.
 *
 *    The session's bytes (its snapshots' files plus what the recorder
 *    reports) are counted only while the count is above 0: a take sets
 *    it to 0, and it counts again once it was computed afresh from the
 *    tree. Reaching "statelog.session.maxMB" ends the recording (not the
 *    machine) and cancels a running consolidation.
 *
 *    All of it runs on the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/monitor/monitor.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/screenshot.h"
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/state/startup.h"
#include "qor/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmSnapshot/vmSnapshotInt.h"

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int64_t kMegabyte = 1048576;

char *sessionBase;            /* owned; NULL when none */
int64_t sessionBytes;         /* counting while above 0 */
int64_t lastReportedSize;     /* the recorder's size at its last report */

/* One session snapshot's background write, from its queueing to its completion. */
struct SessionWrite {
   char *path;                /* owned */
   SnapshotMainPost *post;
   std::atomic<int> status;   /* set on the worker thread before the post is signalled */
   bool abandoned;            /* the creation was not committed: the file goes */
};

bool
RecordingOrReplaying(void)
{
   return Monitor_IsRecording() || Monitor_IsReplaying();
}

/* The directory of configPath ("." when it has none). */
std::string
DirectoryOf(const char *configPath)
{
   const char *slash = strrchr(configPath, '/');
   return slash == nullptr ? std::string(".") : std::string(configPath, slash - configPath);
}

/* The node's session: its recording reference's session, or that reference's file. */
const char *
NodeSession(const SnapshotTreeEntry *node)
{
   if (node->numVPlays <= 0 || node->vplays == nullptr) {
      return nullptr;
   }
   const SnapshotVPlay *v = &node->vplays[0];
   if (v->sessionName != nullptr && v->sessionName[0] != '\0') {
      return v->sessionName;
   }
   return v->fileName;
}

int64_t
SizeOrZero(const char *path)
{
   int64_t size = File_GetSizeByName(path);
   return size > 0 ? size : 0;
}

void
SessionRecordingEnded(void *, bool ok)
{
   Log_Message("SNAPSHOT: the recording ended at the session size limit (%s).\n",
               ok ? "done" : "not done");
}

/* The write's completion, on the main loop. */
void
SessionSnapshot_Written(void *data)
{
   auto *w = static_cast<SessionWrite *>(data);
   if (w->status != SCREENSHOT_OK || w->abandoned) {
      Log_Warning("SNAPSHOT: the session snapshot \"%s\" was not written (%d%s).\n", w->path,
                  w->status.load(), w->abandoned ? ", abandoned" : "");
      (void)File_DeletePath(w->path);
   } else {
      Log_Message("SNAPSHOT: the session snapshot \"%s\" is written.\n", w->path);
      CheckpointCtx *ctx = Checkpoint_GetCtx();
      if (!File_PathExists(w->path)) {
         Log_Message("SNAPSHOT: the session snapshot \"%s\" does not exist.\n", w->path);
      } else if ((ctx == nullptr || ctx->phase == CHECKPOINT_PHASE_IDLE) &&
                 Monitor_IsRecording() && !Main_CoreValueTest()) {
         int64_t size = File_GetSizeByName(w->path);
         if (size < 0) {
            Log_Message("SNAPSHOT: the size of \"%s\" cannot be read.\n", w->path);
         } else {
            SessionSize_Add(size);
         }
      }
   }
   free(w->path);
   delete w;
}

/* The screenshot writer's callback, on its worker thread: only the hand-over. */
void
SessionSnapshotWorkDone(int status, const ScreenshotResult *, int, void *data)
{
   auto *w = static_cast<SessionWrite *>(data);
   w->status = status;
   SnapshotPostSignal(w->post);
}

/* Queues the write of path; the record, NULL when nothing could be queued. */
SessionWrite *
SessionSnapshotQueueWrite(const char *path)
{
   auto *w = new SessionWrite{strdup(path), nullptr, {SCREENSHOT_WRITE_FAILED}, false};
   w->post = SnapshotPostArm(SessionSnapshot_Written, w);
   if (w->post != nullptr) {
      ScreenshotRequest request = {};
      request.flags = SCREENSHOT_ONE_IMAGE;
      request.options = Screenshot_DefaultOptions();
      request.fileName = w->path;
      request.callback = SessionSnapshotWorkDone;
      request.data = w;
      if (Screenshot_Request(&request) ||
          (Screenshot_InitQueue() && Screenshot_Request(&request))) {
         return w;
      }
      SnapshotPostDisarm(w->post);
   }
   Log_Warning("SNAPSHOT: the session snapshot \"%s\" could not be queued.\n", path);
   free(w->path);
   delete w;
   return nullptr;
}

}  // namespace

char *
SessionBase_Copy(void)
{
   return sessionBase != nullptr ? strdup(sessionBase) : nullptr;
}

void
SessionSize_Limit(int64_t *current, int64_t *limit)
{
   if (current != nullptr) {
      *current = sessionBytes;
   }
   if (limit != nullptr) {
      int64_t mb = (int64_t)Config_GetLong(0, "%s", VMSNAP_SETTING_SESSION_MAX_MB);
      *limit = mb > 0 ? mb * kMegabyte : 0;
   }
}

void
SessionSize_Add(int64_t bytes)
{
   if (sessionBytes > 0 && Monitor_IsRecording()) {
      sessionBytes += bytes;
   }
}

void
SessionSize_Reset(void)
{
   if (Monitor_IsRecording()) {
      Log_Message("SNAPSHOT: the session size is counted again after the take (was %lld).\n",
                  (long long)sessionBytes);
   }
   sessionBytes = 0;
}

void
SessionSize_Recompute(void)
{
   if (!Monitor_IsRecording()) {
      return;
   }
   int64_t size = SessionSize_OfSnapshots();
   if (size <= 0) {
      Log_Warning("SNAPSHOT: the session size came out as %lld; it stays %lld.\n",
                  (long long)size, (long long)sessionBytes);
      return;
   }
   sessionBytes = size;
}

bool
SessionSize_ReadBase(const char *configPath)
{
   if (!Config_IsVersionAtLeast()) {
      return true;
   }
   free(sessionBase);
   sessionBase = nullptr;
   char *own = configPath == nullptr ? Config_GetFileNameCopy() : nullptr;
   SnapshotTree *tree = nullptr;
   SnapshotError err = Snapshot_GetTree(configPath != nullptr ? configPath : own, nullptr,
                                        nullptr, &tree);
   free(own);
   if (err != 0) {
      Log_Warning("SNAPSHOT: the session base cannot be read: %s\n", Snapshot_ErrorText(err));
      /* The power-on fails here: the user is told why (with what the read appended). */
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(msg.snapshot.baseUnreadable)The machine's snapshot "
                             "database cannot be read: %s.\n",
                  Snapshot_ErrorText(err));
      return false;
   }
   if (tree->current >= 0 && tree->current < tree->numEntries) {
      const char *session = NodeSession(&tree->entries[tree->current]);
      sessionBase = session != nullptr ? strdup(session) : nullptr;
   }
   Snapshot_FreeTree(tree);
   return true;
}

int64_t
SessionSize_OfSnapshot(const char *vmDir, const SnapshotTreeEntry *node)
{
   if (node->fileName == nullptr) {
      return 0;
   }
   std::string path = node->fileName[0] == '/' ? std::string(node->fileName)
                                               : std::string(vmDir) + "/" + node->fileName;
   int64_t size = SizeOrZero(path.c_str());
   if (node->type == SNAPSHOT_TYPE_POWERED_OFF || node->type == SNAPSHOT_TYPE_POWERED_ON ||
       node->type == SNAPSHOT_TYPE_SUSPENDED) {
      size += (int64_t)Config_GetLong(0, "%s", GUESTMEM_SETTING_SIZE) * kMegabyte;
      char *mem = Snapshot_GetMemFileName(path.c_str());
      size += mem != nullptr ? SizeOrZero(mem) : 0;
      free(mem);
   }
   return size;
}

int64_t
SessionSize_OfSnapshots(void)
{
   MonitorReplayPosition pos = {};
   if (!Monitor_GetReplayPosition(&pos)) {
      return -1;
   }
   char *cfg = Config_GetFileNameCopy();
   SnapshotTree *tree = nullptr;
   SnapshotError err = cfg != nullptr ? Snapshot_GetTree(cfg, nullptr, nullptr, &tree)
                                      : SnapshotMakeError(SNAPSHOT_INVAL);
   if (err != 0) {
      free(cfg);
      return -1;
   }
   std::string dir = DirectoryOf(cfg);
   free(cfg);
   int64_t total = 0;
   for (int i = 0; sessionBase != nullptr && i < tree->numEntries; i++) {
      const char *session = NodeSession(&tree->entries[i]);
      if (session != nullptr && strcmp(session, sessionBase) == 0) {
         total += SessionSize_OfSnapshot(dir.c_str(), &tree->entries[i]);
      }
   }
   Snapshot_FreeTree(tree);
   return total;
}

void
SessionSize_RecorderGrew(int64_t size)
{
   if (Main_CoreValueTest()) {
      return;
   }
   if (sessionBytes > 0 && size > lastReportedSize) {
      sessionBytes += size - lastReportedSize;
   }
   lastReportedSize = size;
   SessionSize_Check();
}

void
SessionSize_Check(void)
{
   int64_t limit = 0;
   SessionSize_Limit(nullptr, &limit);
   if (limit <= 0 || sessionBytes < limit) {
      return;
   }
   (void)Snapshot_CancelConsolidateIfRunning();
   Log_Warning("SNAPSHOT: the recording session reached its limit of %lld MB; the recording "
               "ends.\n",
               (long long)(limit / kMegabyte));
   Monitor_EndRecording(SessionRecordingEnded, nullptr);
}

SnapshotError
SessionSnapshot_Take(const char *name, const char *description, SnapshotTakeDoneFn done,
                     void *data)
{
   char *cfg = Config_GetFileNameCopy();
   char *statePath = nullptr;
   SnapshotCreateContext *creation = nullptr;
   SnapshotError err = cfg == nullptr
                          ? SnapshotMakeError(SNAPSHOT_INVAL)
                          : Snapshot_CreateBegin(cfg, nullptr, nullptr, name, description,
                                                 SNAPSHOT_TYPE_SCREENSHOT, 0, &statePath,
                                                 &creation);
   free(cfg);
   if (err == 0 && RecordingOrReplaying()) {
      MonitorReplayPosition pos = {};
      err = Monitor_GetReplayPosition(&pos)
               ? Snapshot_CreateAddVPlay(creation, pos.elapsedTime, pos.branchCount, pos.eip,
                                         pos.ecx, false, false, sessionBase)
               : SnapshotMakeError(SNAPSHOT_CHECKPOINT);
      if (err != 0) {
         Log_Warning("SNAPSHOT: the session snapshot is not tied to the recording: %s\n",
                     Snapshot_ErrorText(err));
      }
   }
   SessionWrite *write = nullptr;
   if (err == 0) {
      write = SessionSnapshotQueueWrite(statePath);
      if (write == nullptr) {
         err = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
      }
   }
   uint32_t uid = 0;
   if (creation != nullptr) {
      SnapshotError end = Snapshot_CreateEnd(creation, err == 0, false, &uid);
      if (end != 0 && err == 0) {
         /* A commit that failed leaves the context: end it again without commit. */
         uint32_t unused = 0;
         (void)Snapshot_CreateEnd(creation, false, false, &unused);
         err = end;
         uid = 0;
      }
   }
   if (err != 0 && write != nullptr) {
      /* The file is written all the same; its completion removes it. */
      write->abandoned = true;
   }
   if (err == 0) {
      RuxServer_NotifySnapshot(5);
   } else {
      Msg_Reset(true);
   }
   Log_Message("SNAPSHOT: session snapshot \"%s\": %s, uid %u.\n", name != nullptr ? name : "",
               err == 0 ? "taken" : Snapshot_ErrorText(err), uid);
   if (done != nullptr) {
      done(data, err, uid);
   }
   free(statePath);
   return err;
}

bool
SessionSnapshot_Allowed(void)
{
   if ((Monitor_Get()->modeWord() & 0x1u) != 0 || !Monitor_IsRecording() ||
       !Config_GetBool(true, "%s", VMSNAP_SETTING_SESSION_PRESNAPSHOT)) {
      return true;
   }
   return SessionSnapshot_Take(VMSNAP_SESSION_SNAPSHOT_NAME, "", nullptr, nullptr) == 0;
}
