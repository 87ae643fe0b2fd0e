/*
 * rollingTier.cpp --
 *
 *    The rolling snapshot tiers of the running machine: the in-memory
 *    list of the tiers stored in the snapshot database, the one-second
 *    timer that fires the tiers due (one snapshot for all of them, child
 *    tiers counting their base tier's firings), the trims after each tier
 *    snapshot and the consolidation they leave pending, the store at
 *    power-off and the checkpoint hooks that keep suspend time out of the
 *    live tiers' intervals.
 *
 *    The timer keeps itself alive: each tick arms the next one, except
 *    while a tier snapshot or a consolidation it started is in flight;
 *    their completions arm it again. All of it runs on the main thread.
 *    "Now" comes from VmSnapshot_Now, which tests replace. While the
 *    machine neither records nor replays, tiers wait for the minimum gap
 *    after the tiers' last snapshot (or their load) before they fire.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/deviceRegistry/deviceServices.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/checkpoint.h"
#include "qor/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const int64_t kSecond = 1000000;
// Stands for "no due time" in RollingTier_NextTimes, where it also lets the first real due time
// win the minimum comparison.
const int64_t kNever = INT64_MAX;

struct RollingTier {
   uint32_t id;
   int64_t interval;            /* microseconds */
   uint32_t clientFlags;
   char *displayName;           /* owned */
   char *description;           /* owned */
   int32_t maximum;
   uint32_t baseTier;           /* 0: a top tier */
   // How many firings of the base tier make this tier fire once; its own interval is not consulted
   // for that.
   int32_t baseTierInterval;
   // Base firings counted since this tier last fired. It is written out at power-off, so a
   // half-finished count goes on after the next load.
   int32_t baseTierSnapshotCount;
   // The three mode flags are independent: a tier may be active in several modes, and ActiveInMode
   // matches them against what the machine does now.
   bool recording;
   bool replaying;
   bool live;
   int64_t lastTime;            /* microseconds, whole seconds */
   RollingTier *next;
};

struct TierState {
   RollingTier *tiers = nullptr;
   int count = 0;
   // Snapshots that trims have removed since the last successful consolidation, not a number of
   // consolidations: one successful run clears the whole count.
   int pendingConsolidate = 0;
   int64_t minimumGap = 0;
   int64_t sessionInterval = 0;
   // 0 after a load, so with session snapshots enabled the first tick of a recording machine finds
   // one due at once instead of waiting an interval.
   int64_t lastSessionTime = 0;
   // Set by the first failed take and cleared by the next good one: three failures and then a
   // success post one failure message and one recovery message.
   bool failureShown = false;
   // 0 while no suspend is being timed; RollingTier_CheckpointEnd shifts the tiers only when it
   // finds a start time here.
   int64_t checkpointBegan = 0;
   int64_t activityTime = 0;    /* when the tiers last took a snapshot (or were loaded) */
};

TierState ts;

int64_t
DefaultClock(void)
{
   return Hostinfo_GetTimeOfDayUs();
}

int64_t (*clockFn)(void) = DefaultClock;

int64_t
WholeSeconds(int64_t us)
{
   // Drops the part below a second: 300400000 becomes 300000000.
   return us - us % kSecond;
}

char *
Copy(const char *s)
{
   return MEM_STRDUP_OR_DIE(s != nullptr ? s : "");
}

bool
ActiveInMode(const RollingTier *t)
{
   bool recording = Monitor_IsRecording();
   bool replaying = Monitor_IsReplaying();
   // The live flag counts only when the machine neither records nor replays, so a tier with live
   // alone stays quiet during a recording.
   return (recording && t->recording) || (replaying && t->replaying) ||
          (!recording && !replaying && t->live);
}

void
FreeTier(RollingTier *t)
{
   free(t->displayName);
   free(t->description);
   free(t);
}

// Overwrites the settings of t from r but leaves id and lastTime alone, so an edited tier keeps
// its place in its interval. The old strings are freed before the new ones are copied, so r must
// not point at the strings of t.
void
FillTier(RollingTier *t, const SnapshotRollingTier &r)
{
   // Widened before the multiplication: an hour is already 3600000000 microseconds, more than 32
   // bits signed can hold.
   t->interval = (int64_t)r.interval * kSecond;
   t->maximum = r.maximum;
   t->clientFlags = r.clientFlags;
   // A count of another tier's firings means nothing for the new base, so it starts over; with the
   // base unchanged the progress is kept.
   if (t->baseTier != r.baseTier) {
      t->baseTierSnapshotCount = 0;
   }
   t->baseTier = r.baseTier;
   t->baseTierInterval = r.baseTierInterval;
   t->recording = r.recording;
   t->replaying = r.replaying;
   t->live = r.live;
   free(t->displayName);
   free(t->description);
   t->displayName = Copy(r.displayName);
   t->description = Copy(r.description);
}

RollingTier *
PushTier(const SnapshotRollingTier &r, int64_t lastTime)
{
   // The zeroed memory matters: FillTier frees both string pointers before it sets them, which is
   // harmless only because they start as null.
   auto *t = static_cast<RollingTier *>(MEM_CALLOC_OR_DIE(1, sizeof(RollingTier)));
   t->id = r.uid;
   t->baseTier = r.baseTier;
   FillTier(t, r);
   t->baseTierSnapshotCount = r.baseTierSnapshotCount;
   t->lastTime = lastTime;
   // New tiers go to the front, so walks meet the newest first and the oldest last.
   // RollingTier_Tick relies on this order for the name of a shared snapshot.
   t->next = ts.tiers;
   ts.tiers = t;
   ts.count++;
   return t;
}

void
EmptyTierList(uint32_t id)
{
   char *cfg = Config_GetFileNameCopy();
   // A failure is only logged; DropTier still frees the tier, so the in-memory list does not
   // depend on the database call.
   SnapshotError err = Snapshot_RemoveRollingTierRefs(cfg, nullptr, nullptr, id);
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: tier %u: its snapshot list could not be emptied: %s\n", id,
                  Snapshot_ErrorText(err));
   }
}

/* Unlinks and frees tier id (its library list emptied first when asked). */
void
DropTier(uint32_t id, bool emptyList)
{
   // Walks the links rather than the nodes, so removing the head needs no special case. An unknown
   // id changes nothing.
   for (RollingTier **p = &ts.tiers; *p != nullptr; p = &(*p)->next) {
      if ((*p)->id == id) {
         RollingTier *t = *p;
         *p = t->next;
         if (emptyList) {
            EmptyTierList(id);
         }
         FreeTier(t);
         ts.count--;
         return;
      }
   }
}

RollingTier *
FindTier(uint32_t id)
{
   for (RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
      if (t->id == id) {
         return t;
      }
   }
   return nullptr;
}

/* Trims tier id; the removed snapshots wait for a consolidation. False on failure. */
bool
TrimTier(uint32_t id)
{
   char *cfg = Config_GetFileNameCopy();
   int removed = 0;
   SnapshotError err = Snapshot_TrimRollingTier(cfg, nullptr, nullptr, id, true, &removed);
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: tier %u could not be trimmed: %s\n", id, Snapshot_ErrorText(err));
      return false;
   }
   // Added, not assigned: one snapshot may join several tiers, and each of their trims can remove
   // some before the next tick consolidates.
   ts.pendingConsolidate += removed;
   return true;
}

bool
MachineMayRun(void)
{
   VMMain *vm = Main_GetVMMain();
   // With no machine object yet the state counts as powering on, so the timer may be armed that
   // early.
   int state = vm != nullptr ? vm->runState : MAIN_RUN_POWERING_ON;
   return state == MAIN_RUN_POWERING_ON || state == MAIN_RUN_RUNNING;
}

int
TierCheckpointPhase(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   return ctx != nullptr ? ctx->phase : CHECKPOINT_PHASE_IDLE;
}

void TierTimer(void *data);

void
RollingTier_TakeDone(void *data, SnapshotError err, uint32_t uid)
{
   // The ids RollingTier_Tick found due, base tiers before their children. This callback owns the
   // vector and deletes it on success and failure alike.
   auto *due = static_cast<std::vector<uint32_t> *>(data);
   bool recordReplay = Monitor_IsRecording() || Monitor_IsReplaying();
   if (err != 0) {
      Msg_Reset(false);
      if (!ts.failureShown) {
         Msg_PostFmt(MSG_INFO, recordReplay ? VMSNAP_MSG_TIER_FAILED_RECORDING : VMSNAP_MSG_TIER_FAILED,
                     Snapshot_ErrorMsg(err));
         ts.failureShown = true;
      }
      Log_Warning("SNAPSHOT: the tier snapshot %u failed: %s (%u)\n", uid, Snapshot_ErrorText(err),
                  SnapshotErrorCode(err));
   } else {
      if (ts.failureShown) {
         Msg_PostFmt(MSG_INFO, recordReplay ? VMSNAP_MSG_TIER_AGAIN_RECORDING : VMSNAP_MSG_TIER_AGAIN);
         ts.failureShown = false;
      }
      // Moved by a successful take only, so a failed one does not restart the minimum gap. The
      // lastTime values were already advanced by the tick, so the failed tiers still wait for
      // their next interval.
      ts.activityTime = clockFn();
      char *cfg = Config_GetFileNameCopy();
      // The first failure to join or trim ends the loop; tiers later in the list do not get this
      // snapshot, while those before it keep it.
      for (uint32_t id : *due) {
         SnapshotError e = Snapshot_AddToRollingTier(cfg, nullptr, nullptr, uid, id);
         if (e != 0) {
            Log_Warning("SNAPSHOT: snapshot %u could not join tier %u: %s\n", uid, id,
                        Snapshot_ErrorText(e));
            break;
         }
         Log_Message("SNAPSHOT: snapshot %u joins tier %u.\n", uid, id);
         if (!TrimTier(id)) {
            break;
         }
         RuxServer_NotifySnapshot(5);
      }
      free(cfg);
   }
   delete due;
   // The tick that began the take returned without arming, so this call is what keeps the timer
   // going, after a failure too.
   RollingTier_ArmTimer();
}

void
TierConsolidateDone(void *, SnapshotError err)
{
   if (err != 0) {
      Log_Warning("SNAPSHOT: the consolidation after a tier trim failed: %s\n",
                  Snapshot_ErrorText(err));
   } else {
      // On failure the count stays above 0, and the next tick outside the prepare phase begins the
      // consolidation again before any tier can fire.
      ts.pendingConsolidate = 0;
   }
   RollingTier_ArmTimer();
}

void
SessionSnapshotDone(void *, SnapshotError err, uint32_t)
{
   if (err != 0) {
      Log_Warning("SNAPSHOT: the recording-session snapshot failed: %s\n",
                  Snapshot_ErrorText(err));
   }
   // SessionSnapshot_Take calls this before it returns, so the next tick is already armed when
   // RollingTier_Tick gets control back.
   RollingTier_ArmTimer();
}

void
TierTimer(void *data)
{
   (void)data;
   RollingTier_Tick();
}

}  // namespace

int64_t
VmSnapshot_Now(void)
{
   return clockFn();
}

// Returns the clock that was in use so that a test can put it back; null selects the system clock
// again.
int64_t (*VmSnapshot_SetClock(int64_t (*now)(void)))(void)
{
   int64_t (*previous)(void) = clockFn;
   clockFn = now != nullptr ? now : DefaultClock;
   return previous;
}

void
RollingTier_ArmTimer(void)
{
   // Ends the chain of ticks once the machine is neither powering on nor running; RollingTier_Load
   // can start it again.
   if (!MachineMayRun()) {
      return;
   }
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, TierTimer, nullptr,
                        POLL_REALTIME, kSecond, nullptr) != POLL_STATUS_OK) {
      Panic("SNAPSHOT: the rolling-tier timer could not be armed.\n");
   }
}

// Starts at most one piece of work per tick, in this order: a pending consolidation, the due
// tiers, a session snapshot. Each of these paths returns without arming the timer, because the
// completion does that; arming here as well would leave two timers running side by side.
void
RollingTier_Tick(void)
{
   int64_t now = clockFn();
   // While a checkpoint prepares, neither a consolidation nor a tier snapshot starts. The session
   // snapshot further down has no such condition.
   if (TierCheckpointPhase() != CHECKPOINT_PHASE_PREPARE) {
      if (ts.pendingConsolidate > 0) {
         Snapshot_BeginConsolidate(nullptr, nullptr, TierConsolidateDone, nullptr);
         return;
      }
      bool recordReplay = Monitor_IsRecording() || Monitor_IsReplaying();
      if (ts.tiers != nullptr && TierCheckpointPhase() == CHECKPOINT_PHASE_IDLE &&
          (recordReplay || now - ts.activityTime >= ts.minimumGap)) {
         auto *due = new std::vector<uint32_t>();
         uint32_t bits = 0;
         const char *name = "";
         const char *description = "";
         for (RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
            // The comparison is strict: a 60 s tier last fired at second 1000 is not yet due at
            // exactly 1060, only after it.
            if (t->baseTier == 0 && ActiveInMode(t) && t->lastTime + t->interval < now) {
               bits |= t->clientFlags;
               // Each due top tier overwrites the name, so the last one walked, the oldest added,
               // names the shared snapshot. Child tiers add their flags but never the name.
               name = t->displayName;
               description = t->description;
               due->push_back(t->id);
               t->lastTime = WholeSeconds(now);
            }
         }
         // The vector grows while it is walked, so a child that fires is visited too and its own
         // children count that firing in the same tick. Indexing is needed because push_back may
         // move the storage. The walk ends because a tier has a single base and so is added at
         // most once.
         for (size_t i = 0; i < due->size(); i++) {
            uint32_t id = (*due)[i];
            for (RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
               // The increment comes last in the condition, so a child inactive in the current
               // mode does not count the firing. With a base interval of 3 the count goes 1, 2, 3,
               // fires and returns to 0; with 0 or 1 the child fires every time.
               if (t->baseTier == id && ActiveInMode(t) &&
                   ++t->baseTierSnapshotCount >= t->baseTierInterval) {
                  t->baseTierSnapshotCount = 0;
                  bits |= t->clientFlags;
                  due->push_back(t->id);
                  t->lastTime = WholeSeconds(now);
               }
            }
         }
         if (!due->empty()) {
            // From here the vector belongs to RollingTier_TakeDone.
            Snapshot_BeginTake(name, description, VMSNAP_TAKE_MEMORY | VMSNAP_TAKE_QUIET_WRITE,
                               bits, RollingTier_TakeDone, due);
            return;
         }
         delete due;
      }
   }
   if (ts.sessionInterval > 0 && Monitor_IsRecording() &&
       ts.lastSessionTime + ts.sessionInterval < now) {
      // Set before the take, so a failed session snapshot is tried again after a full interval,
      // not at the next tick.
      ts.lastSessionTime = now;
      SessionSnapshot_Take("", "", SessionSnapshotDone, nullptr);
      return;
   }
   RollingTier_ArmTimer();
}

// Replaces the in-memory list with the database's. If the list cannot be read, no tiers remain,
// yet the timer is still armed because session snapshots depend on it too.
SnapshotError
RollingTier_Load(void)
{
   ts.sessionInterval = (int64_t)Config_GetLong(15, "%s", VMSNAP_SETTING_SESSION_INTERVAL) * kSecond;
   ts.minimumGap = (int64_t)Config_GetLong(120, "%s", VMSNAP_SETTING_TIER_MIN_GAP) * kSecond;
   ts.lastSessionTime = 0;
   RollingTier_Free();
   ts.pendingConsolidate = 0;
   int64_t now = clockFn();
   ts.activityTime = now;
   char *cfg = Config_GetFileNameCopy();
   SnapshotRollingTier *records = nullptr;
   int count = 0;
   SnapshotError err = Snapshot_ListRollingTiers(cfg, nullptr, nullptr, &records, &count);
   free(cfg);
   if (err == 0) {
      for (int i = 0; i < count; i++) {
         // The database keeps an age, not a moment, so time spent powered off does not count: a
         // tier stored 50 s after its last firing is again 50 s old at load, however long the
         // machine was off.
         PushTier(records[i], now - (int64_t)records[i].timeSinceLast * kSecond);
      }
      Snapshot_FreeRollingTiers(records, count);
   }
   if (MachineMayRun()) {
      RollingTier_ArmTimer();
   }
   return err;
}

// Never stops the power-on: a failed load is logged and the result is still true. The early return
// also leaves the timer unarmed.
bool
RollingTier_PowerOn(void)
{
   if (Main_CoreValueTest() || Main_IsManagedVM()) {
      return true;
   }
   SnapshotError err = RollingTier_Load();
   if (err != 0) {
      Log_Warning("SNAPSHOT: the rolling tiers could not be loaded: %s\n", Snapshot_ErrorText(err));
   }
   return true;
}

// The database comes first because it assigns the id; if it refuses, the in-memory list is
// unchanged. id may be null when the caller does not need it.
SnapshotError
RollingTier_Add(const char *displayName, const char *description, int32_t interval,
                uint32_t baseTier, int32_t baseTierInterval, int32_t maximum,
                uint32_t clientFlags, bool recording, bool replaying, bool live, uint32_t *id)
{
   char *cfg = Config_GetFileNameCopy();
   uint32_t uid = 0;
   SnapshotError err = Snapshot_AddRollingTier(cfg, nullptr, nullptr, displayName, description,
                                               interval, baseTier, baseTierInterval, maximum,
                                               clientFlags, recording, replaying, live, &uid);
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: adding the rolling tier \"%s\" failed: %s\n",
                  displayName != nullptr ? displayName : "", Snapshot_ErrorText(err));
      return err;
   }
   SnapshotRollingTier r = {};
   r.uid = uid;
   r.interval = interval;
   r.maximum = maximum;
   r.baseTier = baseTier;
   r.baseTierInterval = baseTierInterval;
   r.recording = recording;
   r.replaying = replaying;
   r.live = live;
   r.clientFlags = clientFlags;
   // The record only borrows the caller's strings, and PushTier makes its own copies, so the
   // const_cast leads to no write and a null becomes an empty string.
   r.displayName = const_cast<char *>(displayName);
   r.description = const_cast<char *>(description);
   // Counts as fired just now, so a new top tier waits a full interval before its first snapshot.
   PushTier(r, WholeSeconds(clockFn()));
   if (id != nullptr) {
      *id = uid;
   }
   VmVmdb_PublishConfig();
   return 0;
}

SnapshotError
RollingTier_Remove(uint32_t id)
{
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = Snapshot_RemoveRollingTier(cfg, nullptr, nullptr, id);
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: removing the rolling tier %u failed: %s\n", id,
                  Snapshot_ErrorText(err));
      return err;
   }
   DropTier(id, true);
   VmVmdb_PublishConfig();
   return 0;
}

// Reads the database and leaves ts.tiers out of it. On success the caller releases the records
// with Snapshot_FreeRollingTiers, as RollingTier_Load does.
SnapshotError
RollingTier_List(SnapshotRollingTier **records, int *count)
{
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = Snapshot_ListRollingTiers(cfg, nullptr, nullptr, records, count);
   free(cfg);
   return err;
}

// Makes the in-memory list match records: tiers missing from them are dropped, known ones updated
// in place, new ones added. A count of 0 drops every tier.
void
RollingTier_Sync(int count, const SnapshotRollingTier *records)
{
   // The ids are collected first because DropTier frees the node, which would cut the ground from
   // under a walk still standing on it.
   std::vector<uint32_t> gone;
   for (RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
      bool found = false;
      for (int i = 0; i < count && !found; i++) {
         found = records[i].uid == t->id;
      }
      if (!found) {
         gone.push_back(t->id);
      }
   }
   for (uint32_t id : gone) {
      DropTier(id, true);
   }
   for (int i = 0; i < count; i++) {
      if (RollingTier *t = FindTier(records[i].uid)) {
         // The new maximum may be lower than the old one, so the tier is trimmed right after the
         // update instead of at its next firing.
         FillTier(t, records[i]);
         (void)TrimTier(t->id);
      } else {
         // Unlike a load, this ignores the record's timeSinceLast and starts the interval now.
         PushTier(records[i], WholeSeconds(clockFn()));
      }
   }
}

// Gives the earliest lastTime plus interval for each mode the machine is in, and kNever for the
// others. The minimum gap is not added, so a time may already have passed when the timer is still
// waiting.
void
RollingTier_NextTimes(RollingTierTimes *times)
{
   int64_t now = clockFn();
   bool recording = Monitor_IsRecording();
   bool replaying = Monitor_IsReplaying();
   times->now = WholeSeconds(now);
   times->live = times->recording = times->replaying = times->session = kNever;
   for (const RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
      int64_t due = t->lastTime + t->interval;
      if (!recording && !replaying && t->live && due < times->live) {
         times->live = due;
      }
      if (recording && t->recording && due < times->recording) {
         times->recording = due;
      }
      if (replaying && t->replaying && due < times->replaying) {
         times->replaying = due;
      }
   }
   if (recording && ts.sessionInterval > 0) {
      times->session = ts.lastSessionTime + ts.sessionInterval;
   }
}

// Ends the tiers' life in memory: what the database needs is copied out, then the list is freed
// even if the write fails afterwards.
void
RollingTier_Store(void)
{
   std::vector<uint32_t> ids;
   std::vector<int32_t> since, counts;
   int64_t now = clockFn();
   for (const RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
      ids.push_back(t->id);
      // Ages are cut to whole seconds: 50.9 s is stored as 50.
      since.push_back((int32_t)((now - t->lastTime) / kSecond));
      counts.push_back(t->baseTierSnapshotCount);
   }
   // Must follow the walk above, which reads the nodes freed here.
   RollingTier_Free();
   if (ids.empty()) {
      return;
   }
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = Snapshot_UpdateRollingTierTimes(cfg, nullptr, nullptr, ids.data(),
                                                       since.data(), counts.data(),
                                                       (int)ids.size());
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: the rolling tiers could not be stored: %s\n", Snapshot_ErrorText(err));
   }
}

// Leaves the timer and the pending consolidations as they are; a tick on the empty list simply
// finds no tier due.
void
RollingTier_Free(void)
{
   while (ts.tiers != nullptr) {
      RollingTier *t = ts.tiers;
      ts.tiers = t->next;
      FreeTier(t);
   }
   ts.count = 0;
}

int
RollingTier_Count(void)
{
   return ts.count;
}

int
RollingTier_PendingConsolidations(void)
{
   return ts.pendingConsolidate;
}

// Leaves *lastTime untouched when the tier is unknown.
bool
RollingTier_GetLastTime(uint32_t id, int64_t *lastTime)
{
   const RollingTier *t = FindTier(id);
   if (t == nullptr) {
      return false;
   }
   *lastTime = t->lastTime;
   return true;
}

bool
RollingTier_CheckpointBegin(const char *description)
{
   (void)description;
   /* The configuration goes into a take's state file through its own participant. */
   bool ok = true;
   if ((Monitor_Get()->modeWord() & 0x1) != 0) {
      ts.checkpointBegan = clockFn();
   }
   return ok;
}

bool
RollingTier_CheckpointEnd(const char *description)
{
   (void)description;
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_RESUMING && Monitor_IsRecording() &&
       !Main_CoreValueTest()) {
      // SessionSize_Add ignores new bytes while the count is 0, as a take leaves it, so counting
      // resumes only once the size has been computed from the tree.
      SessionSize_Recompute();
   }
   if ((Monitor_Get()->modeWord() & MONITOR_MODE_REPOST_AT_FINISH) != 0 && ts.checkpointBegan != 0) {
      // A suspend of 300.4 s moves the times by 300 s. Tiers without the live flag keep theirs.
      int64_t shift = WholeSeconds(clockFn() - ts.checkpointBegan);
      for (RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
         if (t->live) {
            t->lastTime += shift;
         }
      }
      // Cleared so that one begin shifts the tiers once, even if another end follows without a new
      // begin.
      ts.checkpointBegan = 0;
   }
   return true;
}

// Makes snapshot uid the sole member of each recording tier and restarts its interval. It stops at
// the first error and returns it; tiers handled before that stay restarted.
SnapshotError
RollingTier_RestartRecordingTiers(uint32_t uid)
{
   char *cfg = Config_GetFileNameCopy();
   SnapshotError result = 0;
   for (RollingTier *t = ts.tiers; t != nullptr; t = t->next) {
      if (!t->recording) {
         continue;
      }
      SnapshotError err = Snapshot_RemoveRollingTierRefs(cfg, nullptr, nullptr, t->id);
      if (err != 0) {
         Log_Warning("SNAPSHOT: tier %u could not be emptied: %s\n", t->id, Snapshot_ErrorText(err));
         result = err;
         break;
      }
      err = Snapshot_AddToRollingTier(cfg, nullptr, nullptr, uid, t->id);
      if (err != 0) {
         Log_Warning("SNAPSHOT: snapshot %u could not join tier %u: %s\n", uid, t->id,
                     Snapshot_ErrorText(err));
         result = err;
         break;
      }
      // Reached only when both library calls succeeded, so a tier that failed keeps its old time.
      t->lastTime = WholeSeconds(clockFn());
   }
   free(cfg);
   return result;
}
