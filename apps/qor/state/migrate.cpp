/*
 * migrate.cpp --
 *
 *    The live-migration record, its failure and clean-up, the progress,
 *    the destination's wait and the source's retries (see migrate.h).
 */
#include "qor/state/migrate.h"

#include "qor/state/migrateTransport.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateInt.h"
#include "qor/statusText.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct MigrateRecord {
   int32_t state = 0;
   uint32_t type = 0;
   uint64_t id = 0;
   uint32_t machineId = 0;
   int32_t failure = 0;
   uint32_t lastPass = 0;
   int32_t retries = 0;
   int32_t wait = 0;
   bool waiting = false;
   bool cleanupDeferred = false;
   bool cleanupPending = false;
   bool savedSetting = false;
   int statusText = 0;
};

MigrateRecord rec;

uint64_t
RealNow(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void
RealSleep(uint64_t us)
{
   struct timespec ts = {(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000};
   nanosleep(&ts, nullptr);
}

MigrateClockFn clockNow = RealNow;
MigrateSleepFn clockSleep = RealSleep;

const char *
DirectionText(int direction)
{
   return direction == 1 ? "to" : direction == 2 ? "from" : "none";
}

/* The state words of the machine tree (the source's and the destination's one-of values). */
const char *const kStateTexts[] = {
   "none", "ready", "ready",   "precopy", "checkpt", "none",
   "init", "init",  "waiting", "precopy", "checkpt", "none",
};

/* One value under the status node of direction (1 "to", 2 "from"). */
void
PublishStatus(int direction, const char *name, const char *value)
{
   if (direction == 0) {
      return;
   }
   /* The status node holds one child: the direction's. */
   char path[128];
   snprintf(path, sizeof path, "%s%s/%s", MIGRATE_VMDB_STATUS, DirectionText(direction), name);
   if (StateVmdbSet("The migration status", MIGRATE_VMDB_STATUS, DirectionText(direction),
                    false)) {
      (void)StateVmdbSet("The migration status", path, value, false);
   }
}

void
PublishStatusInt(int direction, const char *name, int64_t value)
{
   char text[32];
   snprintf(text, sizeof text, "%lld", (long long)value);
   PublishStatus(direction, name, text);
}

void
PublishState(void)
{
   PublishStatus(Migrate_Direction(), "state", Migrate_StateText(rec.state));
}

/* The failure under "lastStatus/": direction, migration id, machine, failure and text. */
void
MigratePublishFailure(int direction, const char *text)
{
   char value[32];
   const char *names[] = {"type",   "uuid",           "id", "status",
                          "status/error/errCode", "status/error/errMsg"};
   std::string values[6];
   values[0] = DirectionText(direction);
   snprintf(value, sizeof value, "%016llx", (unsigned long long)rec.id);
   values[1] = value;
   values[2] = std::to_string(rec.machineId);
   values[3] = "error";
   values[4] = std::to_string(rec.failure);
   values[5] = text;
   for (int i = 0; i < 6; i++) {
      std::string path = std::string(MIGRATE_VMDB_LAST) + names[i];
      (void)StateVmdbSet("The migration failure", path.c_str(), values[i].c_str(), false);
   }
}

/* The migration's status text shows percent (added when there is none yet). */
void
ShowStatus(int percent)
{
   const char *fmt = Migrate_IsSource() ? MIGRATE_STATUS_TO : MIGRATE_STATUS_FROM;
   if (rec.statusText == 0) {
      rec.statusText = StatusText_Add(fmt, rec.machineId, (uint32_t)rec.id, percent);
   } else {
      StatusText_Update(rec.statusText, fmt, rec.machineId, (uint32_t)rec.id, percent);
   }
}

void
RemoveStatus(void)
{
   if (rec.statusText != 0) {
      StatusText_Remove(rec.statusText);
      rec.statusText = 0;
   }
}

/* The completion of the source's resume: a warning by the checkpoint's kind, then the teardown. */
void
SourceResumed(void *data, int result)
{
   int kind = (int)(intptr_t)data;
   if (kind >= CHECKPOINT_KIND_SUSPEND && kind <= CHECKPOINT_KIND_MIGRATE_IN) {
      Log_Warning("MIGRATE: the source machine resumes after its checkpoint of kind %d (%d).\n",
                  kind, result);
   } else {
      Log_Warning("MIGRATE: the source machine resumes (%d).\n", result);
   }
   Migrate_Teardown();
}

/* The progress record's 20 bytes compared for change. */
bool
SameRecord(const MigrateProgress &a, const MigrateProgress &b)
{
   return a.type == b.type && a.pass == b.pass && a.done == b.done &&
          a.counters[0] == b.counters[0];
}

}  // namespace

void
Migrate_SetClock(MigrateClockFn now, MigrateSleepFn sleep)
{
   clockNow = now != nullptr ? now : RealNow;
   clockSleep = sleep != nullptr ? sleep : RealSleep;
}

void
Migrate_Begin(int32_t state, uint32_t type, uint64_t id, uint32_t machineId)
{
   int32_t failure = rec.failure;
   rec = MigrateRecord();
   rec.failure = failure;
   rec.type = type;
   rec.id = id;
   rec.machineId = machineId;
   if (state >= 1 && state <= MIGRATE_SOURCE_FINAL) {
      rec.savedSetting = Config_GetBool(false, "%s", MIGRATE_SETTING_SAVED);
   }
   Migrate_ChangeState(state);
   if (Migrate_IsActive()) {
      ShowStatus(0);
   }
}

const char *
Migrate_StateText(int32_t state)
{
   return state >= 0 && state <= MIGRATE_DEST_FINAL ? kStateTexts[state] : "unknown";
}

int
Migrate_GetStatusText(void)
{
   return rec.statusText;
}

bool
Migrate_IsActive(void)
{
   return rec.state >= 1 && rec.state <= MIGRATE_DEST_FINAL;
}

bool
Migrate_IsSource(void)
{
   return rec.state >= 1 && rec.state <= MIGRATE_SOURCE_FINAL;
}

bool
Migrate_IsDestination(void)
{
   return rec.state >= MIGRATE_DEST_FIRST && rec.state <= MIGRATE_DEST_FINAL;
}

int
Migrate_Direction(void)
{
   return Migrate_IsSource() ? 1 : Migrate_IsDestination() ? 2 : 0;
}

bool
Migrate_DestinationInState7(void)
{
   return rec.state == MIGRATE_DEST_STATE7;
}

int
Migrate_GetType(void)
{
   return Migrate_IsActive() ? (int)rec.type : 0;
}

bool
Migrate_TypeIs3(void)
{
   return rec.type == 3;
}

bool
Migrate_HasFailed(void)
{
   return rec.failure != 0;
}

int32_t
Migrate_GetFailure(void)
{
   return rec.failure;
}

void
Migrate_DeferCleanup(void)
{
   rec.cleanupDeferred = true;
}

int32_t
Migrate_GetState(void)
{
   return rec.state;
}

uint64_t
Migrate_GetId(void)
{
   return rec.id;
}

void
Migrate_SetState(int state, int type, bool failed)
{
   rec.state = state;
   rec.type = (uint32_t)type;
   rec.failure = failed ? (rec.failure != 0 ? rec.failure : MIGRATE_FAIL_TRANSPORT) : 0;
}

void
Migrate_ChangeState(int32_t state)
{
   if (state < 0 || state > MIGRATE_DEST_FINAL) {
      Panic("MIGRATE: impossible state %d.\n", state);
   }
   Log_Message("MIGRATE: state %d -> %d.\n", rec.state, state);
   bool crosses = (rec.state != 0 && state != 0) &&
                  ((rec.state < MIGRATE_DEST_FIRST) != (state < MIGRATE_DEST_FIRST));
   if ((rec.state != 0 && state != 0 && state < rec.state) || crosses) {
      Log_Warning("MIGRATE: unexpected change from state %d to %d.\n", rec.state, state);
   }
   rec.state = state;
}

void
Migrate_Reset(void)
{
   RemoveStatus();
   rec = MigrateRecord();
}

int
Migrate_ProgressPercent(const MigrateProgress *r)
{
   switch (r->type) {
   case 2:
      return 0;
   case 3:
      if (r->pass != 0) {
         return (int)std::min<uint32_t>(60 + r->pass, 80);
      }
      return r->total == 0 ? 0 : (int)std::min<uint64_t>(r->done * 60 / r->total, 60);
   case 5:
      return (int)std::min<uint64_t>(80 + r->done * 20 / 4194304, 90);
   case 6:
      return 95;
   case 7:
      return 98;
   default:
      Log_Warning("MIGRATE: progress of an unknown type %u.\n", r->type);
      return 0;
   }
}

void
Migrate_PublishProgress(int percent)
{
   PublishStatusInt(Migrate_Direction(), "percentDone", percent);
   if (Migrate_IsActive()) {
      Log_Message("MIGRATE: %s machine %u, id %u: %d%%.\n", DirectionText(Migrate_Direction()),
                  rec.machineId, (uint32_t)rec.id, percent);
      ShowStatus(percent);
   }
}

void
Migrate_Fail(int kind, int code, const char *fmt, ...)
{
   char text[MIGRATE_TEXT_SIZE];
   if (fmt != nullptr) {
      va_list args;
      va_start(args, fmt);
      vsnprintf(text, sizeof text, fmt, args);
      va_end(args);
   } else {
      snprintf(text, sizeof text, "migration failure of kind %d (code %d)", kind, code);
   }
   if (rec.state == 0) {
      Log_Warning(rec.failure == 0 ? "MIGRATE: a failure without a migration: %s\n"
                                   : "MIGRATE: a further failure after the migration: %s\n",
                  text);
      return;
   }
   bool source = Migrate_IsSource();
   int direction = Migrate_Direction();
   int final = source ? MIGRATE_SOURCE_FINAL : MIGRATE_DEST_FINAL;
   Log_Message("MIGRATE: the migration %s ends in state %d.\n", DirectionText(direction), final);
   Migrate_ChangeState(final);
   (void)Poll_RemoveEventCallback(Migrate_SourceTimer, nullptr, false);
   if (source) {
      Config_SetBool(rec.savedSetting, "%s", MIGRATE_SETTING_SAVED);
      MigrateTransport_RestoreSaved();
      Log_Message("MIGRATE: the source's files are released.\n");
      if (!Config_Save()) {
         Log_Warning("MIGRATE: the configuration could not be saved.\n");
      }
   }
   rec.failure = kind == MIGRATE_FAIL_TRANSPORT || kind == MIGRATE_FAIL_MEMORY
                    ? code + MIGRATE_FAIL_CODE_BASE
                    : kind;
   Log_Warning("MIGRATE: failed (%d): %s\n", rec.failure, text);
   MigratePublishFailure(direction, text);
   Monitor_MigrationEnded();
   if (source) {
      if (rec.cleanupDeferred) {
         rec.cleanupPending = true;
      } else {
         Migrate_Cleanup();
      }
   } else if (!rec.cleanupPending) {
      Migrate_Cleanup();
   }
   RemoveStatus();
}

void
Migrate_Cleanup(void)
{
   Log_Message("MIGRATE: clean-up.\n");
   MigrateTransport_Release();
   RemoveStatus();
   Log_Message("MIGRATE: state %d -> 0.\n", rec.state);
   int direction = Migrate_Direction();
   int32_t failure = rec.failure;
   rec = MigrateRecord();
   rec.failure = failure;
   PublishStatus(direction, "state", Migrate_StateText(MIGRATE_NONE));
}

void
Migrate_Teardown(void)
{
   PublishStatusInt(Migrate_Direction(), "id", -1);
   if (rec.cleanupPending) {
      Migrate_Cleanup();
   }
   rec.cleanupPending = false;
   if (rec.state != 0 && rec.state != MIGRATE_SOURCE_FINAL && rec.state != MIGRATE_DEST_FINAL) {
      if (Migrate_IsDestination()) {
         Migrate_Fail(MIGRATE_FAIL_DEST_EARLY, 0, "the destination ended early");
      } else {
         Migrate_Fail(MIGRATE_FAIL_SOURCE_EARLY, 0, "the source ended early");
         Migrate_Cleanup();
      }
   }
}

bool
Migrate_AbortEarly(void)
{
   if (rec.state == 1 || rec.state == 2) {
      Migrate_Fail(MIGRATE_FAIL_DEST_EARLY, 0, "aborted early");
      return true;
   }
   return rec.state == 0;
}

static bool
MigrateUnfinishedCheck(void)
{
   if (rec.state != 0 && rec.state != MIGRATE_SOURCE_FINAL && rec.state != MIGRATE_DEST_FINAL) {
      Migrate_Fail(MIGRATE_FAIL_UNFINISHED, 0, "the migration was unfinished");
      Msg_PostFmt(MSG_ERROR, MIGRATE_MSG_UNFINISHED);
      return false;
   }
   return true;
}

bool
Migrate_PowerOffCheck(void)
{
   return MigrateUnfinishedCheck();
}

bool
Migrate_CheckpointCheck(void)
{
   return MigrateUnfinishedCheck();
}

bool
Migrate_CheckpointAllowed(int phase)
{
   return phase == CHECKPOINT_PHASE_SAVING ? !MigrateTransport_SaveBusy()
                                           : !MigrateTransport_RestoreBusy();
}

bool
Migrate_WaitForTransfer(void)
{
   Migrate_ChangeState(MIGRATE_DEST_WAITING);
   PublishState();
   ShowStatus(0);
   uint64_t start = clockNow();
   uint64_t deadline =
      start + (uint64_t)Config_GetLong(120, "%s", MIGRATE_SETTING_TRANSFER_TIMEOUT) * 1000000u;
   uint64_t progressUs =
      (uint64_t)Config_GetLong(120, "%s", MIGRATE_SETTING_PROGRESS_TIMEOUT) * 1000000u;
   MigrateProgress last = {};
   bool haveLast = false;
   bool finished = false;
   do {
      MigrateProgress r;
      int err = MigrateTransport_ReadProgress(&finished, &r);
      if (err < 0) {
         Migrate_Fail(MIGRATE_FAIL_TRANSPORT, -err, "%s", MigrateTransport_ErrorText());
         return false;
      }
      if (finished) {
         if (rec.state != MIGRATE_DEST_TRANSFER) {
            Migrate_ChangeState(MIGRATE_DEST_TRANSFER);
            PublishState();
         }
         break;
      }
      if (r.type == 3 && r.pass != rec.lastPass) {
         rec.lastPass = r.pass;
      }
      int percent = Migrate_ProgressPercent(&r);
      if (!haveLast || !SameRecord(r, last)) {
         deadline = clockNow() + progressUs;
         last = r;
         haveLast = true;
      }
      if (percent > 0 && rec.state != MIGRATE_DEST_TRANSFER) {
         Migrate_ChangeState(MIGRATE_DEST_TRANSFER);
         PublishState();
      }
      Migrate_PublishProgress(percent);
      if (Poll_IsInitialized()) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
      if (r.type == 2 && VmVmdb_CountEntries(nullptr) == 0) {
         Log_Message("MIGRATE: no client is connected.\n");
         Migrate_Fail(MIGRATE_FAIL_TIMEOUT, 0, "no client is connected");
         Msg_PostFmt(MSG_ERROR, MIGRATE_MSG_NO_CLIENT);
         return false;
      }
      clockSleep(10000);
   } while (clockNow() < deadline);
   Log_Message("MIGRATE: waited %llu s.\n", (unsigned long long)((clockNow() - start) / 1000000u));
   if (!finished) {
      bool moved = rec.type != 1 || last.counters[0] != 0 || last.counters[1] != 0 ||
                   last.counters[2] != 0;
      if (moved) {
         Log_Warning("MIGRATE: the transfer stopped: counters %u %u %u.\n", last.counters[0],
                     last.counters[1], last.counters[2]);
         Log_Warning("MIGRATE: last progress type %u, pass %u.\n", last.type, last.pass);
      }
      const char *msg = moved ? MIGRATE_MSG_TIMEOUT : MIGRATE_MSG_TIMEOUT_START;
      Migrate_Fail(MIGRATE_FAIL_TIMEOUT, 0, "the transfer timed out");
      Msg_PostFmt(MSG_ERROR, msg);
      return false;
   }
   Migrate_ChangeState(MIGRATE_DEST_COMPLETE);
   PublishState();
   return true;
}

bool
Migrate_StartDestination(void)
{
   if (!MigrateTransport_Incoming()) {
      return false;
   }
   PublishStatusInt(Migrate_Direction(), "id", rec.machineId);
   if (!Migrate_IsDestination()) {
      return true;
   }
   int err = MigrateTransport_PendingError();
   if (err != 0) {
      Migrate_Fail(MIGRATE_FAIL_TRANSPORT, -err, "%s", MigrateTransport_ErrorText());
      Msg_PostFmt(MSG_ERROR, MIGRATE_MSG_FAILED, MigrateTransport_ErrorText());
      return false;
   }
   if (!Migrate_WaitForTransfer() || !Checkpoint_RestoreCoreGroup()) {
      return false;
   }
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx != nullptr && ctx->kind == CHECKPOINT_KIND_MIGRATE_IN3 &&
       !Monitor_AcceptsArrivedState()) {
      Migrate_Fail(MIGRATE_FAIL_REFUSED, 0, "the monitor refused the arrived state");
      Msg_PostFmt(MSG_ERROR, MIGRATE_MSG_REFUSED);
      return false;
   }
   if (!Main_GoesOnRunning()) {
      Log_Message("MIGRATE: the process does not go on running the arrived machine.\n");
      Migrate_Fail(MIGRATE_FAIL_REFUSED, 0, "the arrived machine may not run");
      return false;
   }
   if (!Main_GoesOnRunning()) {
      Migrate_Fail(MIGRATE_FAIL_REFUSED, 0, "the arrived machine may not run");
      return false;
   }
   Migrate_SnapshotAfterArrival();
   rec.cleanupPending = true;
   return true;
}

void
Migrate_SnapshotAfterArrival(void)
{
   uint32_t mode = Monitor_Get()->modeWord();
   if ((mode & (MONITOR_MODE_RECORDING | MONITOR_MODE_REPLAYING)) == 0 ||
       !Config_GetBool(false, "%s", MIGRATE_SETTING_ARRIVAL_SNAPSHOT)) {
      return;
   }
   char *cfg = Config_GetFileNameCopy();
   uint32_t uid = 0;
   SnapshotError err = Snapshot_Create(cfg, Config_GetKeyRing(), Config_GetKeyCache(),
                                       MIGRATE_SNAPSHOT_NAME, "", 0, false, &uid);
   free(cfg);
   if (SnapshotErrorKind(err) != SNAPSHOT_SUCCESS) {
      /* The machine runs on without it; nothing changed to publish. */
      Log_Warning("MIGRATE: the snapshot of the arrived machine failed: %s\n",
                  Snapshot_ErrorText(err));
      return;
   }
   Log_Message("MIGRATE: the arrived machine's snapshot is %u.\n", uid);
   VmVmdb_PublishConfig();
   RuxServer_NotifySnapshot(5);
}

void
Migrate_SourceTimer(void *data)
{
   (void)data;
   if (Main_GoesOnRunning() && Main_GoesOnRunning()) {
      CheckpointCtx *ctx = Checkpoint_GetCtx();
      int kind = ctx != nullptr ? ctx->kind : CHECKPOINT_KIND_NONE;
      Checkpoint_Finish(SourceResumed, (void *)(intptr_t)kind);
      return;
   }
   int32_t max = Config_GetLong(3, "%s", MIGRATE_SETTING_RETRIES);
   if (rec.retries < max) {
      int32_t wait = Config_GetLong(120, "%s", MIGRATE_SETTING_RETRY_WAIT);
      if (rec.waiting) {
         if (rec.wait == 1) {
            wait = 5;
         } else if (rec.wait == 5) {
            rec.waiting = false;
         } else {
            NOT_REACHED();
         }
      } else {
         rec.retries++;
      }
      rec.wait = wait;
      if (Poll_AddEventCallback(Migrate_SourceTimer, nullptr, false, (int64_t)wait * 1000000,
                                nullptr) != 0) {
         Log_Warning("MIGRATE: the retry timer could not be set.\n");
      }
      return;
   }
   Log_Warning("MIGRATE: the source gives up after %d retries.\n", rec.retries);
   if (rec.state == 0 || rec.state == MIGRATE_SOURCE_FINAL || rec.state == MIGRATE_DEST_FINAL) {
      Log_Message("MIGRATE: the migration is over; the machine stops.\n");
      if (Monitor_Get()->isRunning()) {
         Monitor_MigrationEnded();
      }
      Main_RequestStop();
      (void)Poll_RemoveEventCallback(Migrate_SourceTimer, nullptr, false);
   } else {
      Migrate_Fail(MIGRATE_FAIL_TIMEOUT, 0, "the source's retries are exhausted");
      Msg_PostFmt(MSG_ERROR, MIGRATE_MSG_FAILED, "the retries are exhausted");
   }
}
