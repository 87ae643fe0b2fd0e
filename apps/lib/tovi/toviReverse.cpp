/*
 * toviReverse.cpp --
 *
 *    Reverse execution. A recording replays only forwards, so running
 *    backwards means: revert the replay to an earlier checkpoint, replay
 *    forwards to a stop position collecting the debug events on the way,
 *    and hand out the newest of them, the event "before" the client's
 *    position. The events stay in the continue cache for the following
 *    reverse continues until forward motion or a change of breakpoints
 *    flushes it.
 *
 *    Phases of one reverse execution (the thread "toviRevExecThread"):
 *
 *      TOVIReverseExec --(monitor taken, thread started)--> running
 *        phase 1, discovery (TOVIReverseDiscoveryPhase):
 *          caches still valid and not empty --> peek the newest event
 *          else, from the latest checkpoint strictly before the target
 *          backwards: revert (TOVIReverseRevert), gather events up to the
 *          stop packet, trim those at or after the target; none: the
 *          checkpoint becomes the target, try the one before it; none
 *          back to the first: the start-of-recording marker
 *          likelyToBreak TRUE, or the marker --> final phase to its position
 *          eventAvailable
 *        phase 2, final (TOVIReverseFinalPhase): revert to the latest
 *          checkpoint at or before the target with the stop there, wait
 *          for the stop packet: the guest is at the target
 *      --(thread ends; asynchronous: it releases the monitor; synchronous:
 *         the caller reaps it and releases the monitor)--> idle
 *
 *    The monitor "toviRevExecMonitor" (an event used as a binary
 *    semaphore, available when signalled) is held for the whole of a
 *    reverse execution and by the reverse-direction delivery
 *    (TOVIReverseGetNextEvent), which therefore never sees a half-filled
 *    cache. The caches and the list copies are used only by the holder.
 *
 *    A cancel request (the channel's flag) is honoured after each replay
 *    attempt and before the guest is continued: the execution ends with
 *    11, the replay is powered off (nobody tracks where it is) and the
 *    caches are flushed.
 */

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "lib/tovi/toviInt.h"
#include "log/log.h"
#include "sync/userlock.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"
#include "thread/vthread.h"

namespace {

constexpr uint32_t kMonitorRank = 0xfffe;
// Counts the first try as well, so a failing replay is retried four times.
constexpr int kReplayAttempts = 5;
// Size of the buffer that carries the guest info across a revert.
constexpr size_t kGuestInfoSize = 8192;
// Session names and checkpoint names are compared up to this length; a difference further on goes
// unnoticed.
constexpr size_t kNameCompareLength = 256;
// Snapshots of this type are left out of the checkpoints even when they are replayable.
constexpr int32_t kScreenshotSnapshotType = 3;
constexpr int32_t kRevertPowerOptions = 0x7200;

// State shared by the callers, the reverse thread and the delivery. The plain fields belong to the
// holder of the monitor; the atomic ones are also read without it, for example by
// TOVIReverseIsRunning().
struct ReverseState {
   bool initialized = false;
   TOVIEventCache continueCache;
   TOVIEventCache steppingCache;
   // The breakpoints and watchpoints for which the cached events were gathered.
   // TOVIReverseCheckCaches() compares them with the current lists to see whether the caches still
   // hold.
   TOVIBWPList breakpointCopy;
   TOVIBWPList watchpointCopy;
   // -1 when there is no thread to reap. After an asynchronous execution the id stays set until
   // the next ReapThread().
   std::atomic<int> threadId{-1};
   // From here to synchronous is the request: TOVIReverseExec() writes it before it creates the
   // thread, and the thread reads it.
   int phase = 0;
   bool stepping = false;
   TOVIPosition stop = kTOVIPositionUnset;
   bool synchronous = false;
   // Written by the thread and read by a synchronous caller after the thread has been reaped.
   int result = TOVI_FAILURE;
   std::atomic<bool> running{false};
   // Set by a discovery and cleared when an event is handed out, so one discovery releases one
   // event even if the cache holds more.
   std::atomic<bool> eventPending{false};
   // True while the client's eventDiscovered callback runs.
   std::atomic<bool> inDiscovery{false};
   // Makes TOVIReverseExec() act as if the thread could not be created.
   std::atomic<bool> failThreadCreation{false};
   UserEvent monitor;
};

// The state is allocated at first use and not freed, so it outlives the module's exit and static
// destruction, and a later init finds the same object.
ReverseState &
Reverse()
{
   static ReverseState *state = new ReverseState;
   return *state;
}

void
MonitorTake()
{
   UserEvent_Wait(&Reverse().monitor);
}

bool
MonitorTakeTimed(int timeoutMs)
{
   // A negative timeout waits without limit. Otherwise milliseconds become microseconds in 64
   // bits: 3,000,000 ms times 1000 would overflow an int.
   if (timeoutMs < 0) {
      MonitorTake();
      return true;
   }
   return UserEvent_TimedWait(&Reverse().monitor, int64_t(timeoutMs) * 1000);
}

// May be called by another thread than the one that took the monitor: an asynchronous execution is
// taken in TOVIReverseExec() and released by the reverse thread.
void
MonitorRelease()
{
   UserEvent_SignalOnce(&Reverse().monitor);
}

bool
CancelRequested()
{
   return TOVIChannelGet().cancelRequest.load();
}

TOVIEventCache &
CacheFor(bool stepping)
{
   return stepping ? Reverse().steppingCache : Reverse().continueCache;
}

// Empties the target first, so the two must be different lists. The copied entries carry address
// and length and keep their order.
void
TOVIBWPList_Copy(const TOVIBWPList &from, TOVIBWPList *to)
{
   TOVIBWPList_Free(to);
   for (const TOVIBWPEntry *e = from.head; e != nullptr; e = e->next) {
      TOVIBWPList_Append(to, e->address, e->length);
   }
}

// Each entry owns its name buffer and one reference to its snapshot; both are given back here. The
// cleared list can be passed again without effect.
void
FreeCheckpoints(std::vector<TOVICheckpoint> *list)
{
   for (TOVICheckpoint &c : *list) {
      if (c.name != nullptr) {
         Rux_FreeBuffer(c.name);
      }
      Rux_ReleaseHandle(c.snapshot);
   }
   list->clear();
}

/* Whether snapshot is a checkpoint of the recording whose session is session; fills cp. */
int
ReadCheckpoint(RuxHandle snapshot, const char *session, bool *isCheckpoint, TOVICheckpoint *cp,
               char **sessionOut)
{
   bool replayable = false;
   int32_t type = 0;
   *isCheckpoint = false;
   // The session and position properties are asked for in a second call, after the snapshot has
   // proved to be replayable.
   if (Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE, &replayable,
                         RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE, &type, RUX_PROPERTY_NONE) != RUX_OK) {
      Log_Warning("Problem getting base properties.\n");
      return TOVI_FAILURE;
   }
   // Not being a checkpoint is no error: the result is success with isCheckpoint false, and cp
   // stays as it was.
   if (!replayable || type == kScreenshotSnapshotType) {
      return TOVI_SUCCESS;
   }
   char *sessionName = nullptr;
   char *displayName = nullptr;
   int64_t branchCount = 0, eip = 0;
   if (Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_SESSION_NAME, &sessionName,
                         RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &displayName,
                         RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, &branchCount,
                         RUX_PROPERTY_TIMEMARKER_EIP, &eip, RUX_PROPERTY_NONE) != RUX_OK) {
      Log_Warning("Problem getting extended properties.\n");
      return TOVI_FAILURE;
   }
   // A null session accepts any, which the root needs because its session is not known yet. With a
   // session given, a snapshot without a session name doesn't match.
   bool same = session == nullptr ||
               (sessionName != nullptr && strncmp(sessionName, session, kNameCompareLength) == 0);
   if (!same) {
      Rux_FreeBuffer(sessionName);
      Rux_FreeBuffer(displayName);
      return TOVI_SUCCESS;
   }
   *isCheckpoint = true;
   // cp takes over the name buffer and the caller's handle without a new reference, so the caller
   // must not release the handle once isCheckpoint is true.
   cp->name = displayName;
   cp->position = {uint64_t(branchCount), uint64_t(eip)};
   cp->snapshot = snapshot;
   // The session name goes to the caller, who must free it, or is freed here.
   if (sessionOut != nullptr) {
      *sessionOut = sessionName;
   } else {
      Rux_FreeBuffer(sessionName);
   }
   return TOVI_SUCCESS;
}

/* ---- Revert ---- */

void
ReleaseList(RuxHandle list)
{
   Rux_ReleaseHandle(list);
}

// Uses up the request by clearing the flag. From here on the cancel travels upwards as the result
// alone, so callers must pass it on unchanged.
int
TOVIReverseCanceled(const char *where)
{
   Log_Message("Reversal canceled in %s.\n", where);
   TOVIChannelGet().cancelRequest = false;
   return TOVI_REVERSE_CANCELED;
}

// Replaces the running replay by one from checkpoint that is to stop at stop, and sets the guest
// going. It returns once the guest has been continued; the caller then waits for events with
// TOVIRemoteGetEvent().
int
TOVIReverseRevert(RuxHandle checkpoint, const TOVIPosition &stop, int phase, bool stepping)
{
   TOVIChannel &ch = TOVIChannelGet();
   char guestInfo[kGuestInfoSize];
   uint64_t pid = 0;
   // The guest info and the pid are read before TOVICommDestroy() and handed back after
   // TOVICommInit(), since the new connection has to be told them again.
   if (TOVIRemoteGetGuestInfo(guestInfo, sizeof guestInfo) != TOVI_SUCCESS) {
      Log_Message("Problem retrieving guest info.\n");
      Log_Warning("Problem getting persistent state.\n");
      return TOVI_FAILURE;
   }
   if (TOVIRemoteGetTargetPid(&pid) != TOVI_SUCCESS) {
      Log_Message("Problem retrieving the debugged process' pid.\n");
      Log_Warning("Problem getting persistent state.\n");
      return TOVI_FAILURE;
   }
   int result = TOVICommDestroy(true);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommDestroy() failed (%d).\n", result);
      return result;
   }
   RuxHandle list = RUX_INVALID_HANDLE;
   // The same property list serves every attempt, so each way out of the loop below has to release
   // it once.
   result = TOVIUtilGetCmdLnArgsPropList(&list);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   for (int attempt = 1;; attempt++) {
      // Each attempt makes its own job, whose handle is released as soon as the wait is over.
      RuxHandle job = RuxVM_BeginReplay(ch.vm, checkpoint, kRevertPowerOptions, list, nullptr,
                                        nullptr);
      RuxError err = RuxJob_Wait(job, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      // Tested before the outcome of the replay, so a cancel ends the loop after a success as well
      // as after a failure and doesn't lead to another attempt.
      if (CancelRequested()) {
         ReleaseList(list);
         return TOVIReverseCanceled("TOVIReverseRevert()");
      }
      if (err == RUX_OK) {
         break;
      }
      Log_Warning("RuxVM_BeginReplay() failed: %s.\n", Rux_GetErrorText(err, nullptr));
      if (attempt == kReplayAttempts) {
         ReleaseList(list);
         return TOVI_FAILURE;
      }
      Log_Warning("Retrying call to RuxVM_BeginReplay().\n");
   }
   ReleaseList(list);
   // Catches a request that came in after the test in the loop, before the connection is set up
   // again.
   if (CancelRequested()) {
      return TOVIReverseCanceled("TOVIReverseRevert()");
   }
   TOVIRemoteResetPosition();
   RuxError err = RUX_OK;
   result = TOVICommInit(&err);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommInit() failed (%d).\n", result);
      return result;
   }
   result = TOVICommQrcmdCommand("int-manual on", nullptr);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommQrcmdCommand(int-manual on) failed with %d.\n", result);
      return result;
   }
   // The phase and the stepping mode are set before the guest is continued, because the new
   // connection starts without this execution's settings.
   result = TOVIRemoteSetPhase(phase, stepping ? 1 : 0);
   if (result != TOVI_SUCCESS) {
      Log_Warning("Problem setting phase and/or stepping.\n");
      return result;
   }
   result = TOVIRemoteSetTargetPid(pid);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVIRemoteSetTargetPid() failed with %d.\n", result);
      return result;
   }
   // The branch count is decimal and the address hexadecimal without 0x: <1234, 0x7c801000>
   // becomes "stopat 1234:7c801000". The longest command has 7 + 20 + 1 + 16 = 44 characters, so
   // 64 are enough.
   char command[64];
   snprintf(command, sizeof command, "stopat %" PRIu64 ":%" PRIx64, stop.branchCount, stop.xip);
   result = TOVICommQrcmdCommand(command, nullptr);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommQrcmdCommand(stopat...) failed with %d.\n", result);
      return result;
   }
   Log_Message("StopAt point set (%" PRId64 ":%" PRIx64 ").\n", int64_t(stop.branchCount),
               stop.xip);
   // The breakpoints have to be in place before the guest runs, or discovery would pass the places
   // it is looking for.
   TOVIUtilInstallBWPs();
   result = TOVIRemoteSetGuestInfo(guestInfo);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVIRemoteSetGuestInfo() failed with %d.\n", result);
      return result;
   }
   // The last chance to cancel before the guest is continued.
   if (CancelRequested()) {
      return TOVIReverseCanceled("TOVIReverseRevert()");
   }
   result = TOVIRemoteContinue();
   if (result != TOVI_SUCCESS) {
      Log_Warning("Problem continuing.\n");
   }
   return result;
}

/*
 * Reports status(0, progress, 0), lists the recording's checkpoints and
 * finds the one to start from (the last at or before target, strictly
 * before with strict); -1 after the failure's message when there is
 * none, the list then freed.
 */
int
TOVIReverseStartCheckpoint(int progress, const TOVIPosition &target, bool strict,
                           const char *phaseName, std::vector<TOVICheckpoint> *list)
{
   TOVIChannel &ch = TOVIChannelGet();
   // The status callback is optional. The final phase reports a progress of 1, discovery reports
   // -1.
   if (ch.callbacks.status != nullptr) {
      ch.callbacks.status(0, progress, 0);
   }
   // A listing that fails leaves the list empty, so there is nothing to free on this path.
   if (TOVIRemoteListCheckpoints(TOVICoreGet().recording, list) != TOVI_SUCCESS) {
      Log_Warning("Unable to get list of checkpoints.\n");
      return -1;
   }
   // With checkpoints at branch counts 100 and 200 and the target at exactly 200, strict picks the
   // one at 100, otherwise the one at 200.
   int index = TOVIFindCheckpointIndex(list->data(), list->size(), target, strict);
   if (index < 0) {
      Log_Warning("Problem getting checkpoint at which to start %s phase.\n", phaseName);
      FreeCheckpoints(list);
   }
   return index;
}

/* ---- Final phase ---- */

int
TOVIReverseFinalPhase(const TOVIPosition &target)
{
   Log_Message("Performing a final phase to <%" PRIu64 ", 0x%" PRIx64 ">.\n", target.branchCount,
               target.xip);
   std::vector<TOVICheckpoint> list;
   // Not strict: a checkpoint exactly at the target is the shortest way there.
   int index = TOVIReverseStartCheckpoint(1, target, false, "final", &list);
   if (index < 0) {
      return TOVI_FAILURE;
   }
   int result = TOVIReverseRevert(list[size_t(index)].snapshot, target,
                                  TOVI_REVERSE_PHASE_FINAL, false);
   if (result != TOVI_SUCCESS) {
      Log_Warning("Problem reverting VM during final phase.\n");
   } else {
      // The revert returns while the guest is still replaying, so this wait, which has no time
      // limit, is what lets the phase end with the guest stopped. The zeroed entry gives the free
      // below defined arguments if the wait fails.
      TOVIEventCacheEntry stop{};
      result = TOVIRemoteGetEvent(-1, &stop);
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem getting event at end of final phase.\n");
      }
      TOVIFreeEventText(stop.event.text, stop.event.length);
   }
   // The snapshot handles must last until the revert is over, so the list is freed at the end on
   // both paths.
   FreeCheckpoints(&list);
   return result;
}

/* ---- Discovery ---- */

int
TOVIReverseNotifyDiscovered(TOVIRawEvent *event)
{
   TOVIChannel &ch = TOVIChannelGet();
   TOVICore &core = TOVICoreGet();
   // Without a callback the discovery simply goes on; state and lock are left alone.
   if (ch.callbacks.eventDiscovered == nullptr) {
      return TOVI_SUCCESS;
   }
   // The state and inDiscovery are set under the lock, which is then dropped for the callback.
   // Other threads can take it meanwhile and find the guest stopped.
   UserRecMutex_Lock(&core.lock);
   TOVIStateSet(TOVI_STATE_STOPPED);
   Reverse().inDiscovery = true;
   UserRecMutex_Unlock(&core.lock);
   ch.callbacks.eventDiscovered(event);
   UserRecMutex_Lock(&core.lock);
   Reverse().inDiscovery = false;
   int result = TOVI_SUCCESS;
   // The callback may have asked for a cancel or switched to live mode. Live mode has to be left
   // before the replay can go on, and the state returns to running on the last branch alone. The
   // cancel flag is not cleared here; the thread does that at its end.
   if (CancelRequested()) {
      Log_Warning("Reversal canceled while executing eventDiscovered() CB.\n");
      result = TOVI_REVERSE_CANCELED;
   } else if (core.state.load() == TOVI_STATE_LIVE && TOVILeaveGoLiveMode() != TOVI_SUCCESS) {
      Log_Warning("Failed to leave live mode while in discovery.\n");
      result = TOVI_FAILURE;
   } else {
      core.failingPage = 0;
      TOVIStateSet(TOVI_STATE_RUNNING);
   }
   UserRecMutex_Unlock(&core.lock);
   return result;
}

// Takes one event per turn: store it, tell the client, let the guest go on. The replay runs
// forwards, so events are pushed from oldest to newest. The loop ends with the stop packet, a
// failure or a cancel.
int
TOVIReverseGatherEvents(bool stepping)
{
   TOVIEventCache &cache = CacheFor(stepping);
   for (;;) {
      TOVIEventCacheEntry entry{};
      int result = TOVIRemoteGetEvent(-1, &entry);
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem getting next event during discovery.\n");
         return result;
      }
      // The stop packet marks the target and is not cached. An empty cache then gives
      // TOVI_NO_EVENT, which tells the caller to try an earlier checkpoint.
      if (entry.kind == TOVI_EVENT_KIND_STOP) {
         TOVIFreeEventText(entry.event.text, entry.event.length);
         return TOVIEventCache_IsEmpty(&cache) ? TOVI_NO_EVENT : TOVI_SUCCESS;
      }
      /* The callback sees its own copy: the cache keeps the text. */
      TOVIRawEvent copy{nullptr, entry.event.length};
      // malloc(0) may return null, which below means that there is no copy; asking for at least
      // one byte keeps an event with an empty text from being taken for that case.
      copy.text = static_cast<char *>(malloc(entry.event.length > 0 ? entry.event.length : 1));
      if (copy.text != nullptr) {
         memcpy(copy.text, entry.event.text, entry.event.length);
      }
      TOVIEventCache_Push(&cache, &entry);
      // If there is no memory for the copy, the event stays in the cache and the discovery
      // continues, but the client isn't told.
      if (copy.text != nullptr) {
         result = TOVIReverseNotifyDiscovered(&copy);
         TOVIFreeEventText(copy.text, copy.length);
      }
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem notifying client of event seen during discovery.\n");
         return result;
      }
      // The phase is set again before every continue, not just at the revert.
      result = TOVIRemoteSetPhase(TOVI_REVERSE_PHASE_DISCOVERY, stepping ? 1 : 0);
      if (result == TOVI_SUCCESS) {
         result = TOVIRemoteContinue();
      }
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem instructing qor to continue discovery.\n");
         return result;
      }
   }
}

int
TOVIReverseDiscoverFromCheckpoint(const TOVICheckpoint &checkpoint, const TOVIPosition &target,
                                  bool stepping)
{
   Log_Message("Performing discovery from <%" PRIu64 ", 0x%" PRIx64 "> to <%" PRIu64
               ", 0x%" PRIx64 ">.\n",
               checkpoint.position.branchCount, checkpoint.position.xip, target.branchCount,
               target.xip);
   int result = TOVIReverseRevert(checkpoint.snapshot, target, TOVI_REVERSE_PHASE_DISCOVERY,
                                  stepping);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVIReverseRevert() failed with %d.\n", result);
      return result;
   }
   // TOVI_NO_EVENT is not treated as a failure here; the message with the count is still written.
   result = TOVIReverseGatherEvents(stepping);
   if (result != TOVI_SUCCESS && result != TOVI_NO_EVENT) {
      Log_Warning("Problem gathering discovered events for stepping = %d.\n", stepping ? 1 : 0);
      return result;
   }
   TOVIEventCache &cache = CacheFor(stepping);
   // Events at or after the target are not "before" the client. With events at branch counts 100,
   // 150 and 200 and a target at 200, the first two remain. This can empty the cache, hence the
   // second test for emptiness.
   TOVIEventCache_TrimFrom(&cache, target);
   Log_Message("Checkpoint starting at <%" PRIu64 ", 0x%" PRIx64 "> has %d events.\n",
               checkpoint.position.branchCount, checkpoint.position.xip,
               int(TOVIEventCache_Count(&cache)));
   return TOVIEventCache_IsEmpty(&cache) ? TOVI_NO_EVENT : TOVI_SUCCESS;
}

int
TOVIReverseDiscoverPopulateCaches(const TOVIPosition &target, bool stepping)
{
   std::vector<TOVICheckpoint> list;
   // Strict, because a replay that starts at the target itself has nothing before it to discover.
   int index = TOVIReverseStartCheckpoint(-1, target, true, "discovery", &list);
   if (index < 0) {
      return TOVI_FAILURE;
   }
   // End of the stretch to search, moved back with each checkpoint tried.
   TOVIPosition to = target;
   int result = TOVI_NO_EVENT;
   // Walks back one stretch at a time. With checkpoints at 0, 100 and 200 and a target at 250 it
   // replays 200 to 250, then 100 to 200, then 0 to 100. It stops at the first stretch with an
   // event, which is the latest such stretch and so holds the newest event. A failure or a cancel
   // ends the loop too.
   for (int i = index; i >= 0 && result == TOVI_NO_EVENT; i--) {
      result = TOVIReverseDiscoverFromCheckpoint(list[size_t(i)], to, stepping);
      if (result != TOVI_SUCCESS && result != TOVI_NO_EVENT) {
         Log_Warning("Problem inspecting checkpoint for events.\n");
      }
      to = list[size_t(i)].position;
   }
   if (result == TOVI_NO_EVENT) {
      Log_Message("TOVIReverseDiscoverPopulateCaches(): No event found from start of "
                  "recording.\n");
      // The marker stands in the cache like an event, so that the caller finds something to go
      // back to. The list is sorted, so its front is the earliest checkpoint, and it can't be
      // empty here since an index was found.
      TOVIEventCacheEntry marker{};
      marker.kind = TOVI_EVENT_KIND_START;
      marker.position = list.front().position;
      TOVIEventCache_Push(&CacheFor(stepping), &marker);
      Log_Message("Added event to revert to start of recording.\n");
      result = TOVI_SUCCESS;
   }
   FreeCheckpoints(&list);
   return result;
}

/* Whether the lists of breakpoints and watchpoints equal their copies. */
bool
TOVIBWPList_Equal(const TOVIBWPList &a, const TOVIBWPList &b, bool matchLength)
{
   // The counts are compared first; after that it is enough to find each entry of one list in the
   // other. The order of the entries plays no part.
   if (TOVIBWPList_Count(&a) != TOVIBWPList_Count(&b)) {
      return false;
   }
   for (const TOVIBWPEntry *e = a.head; e != nullptr; e = e->next) {
      if (TOVIBWPList_Find(&b, e->address, e->length, matchLength) == nullptr) {
         return false;
      }
   }
   return true;
}

void
TOVIReverseCheckCaches()
{
   ReverseState &r = Reverse();
   TOVICore &core = TOVICoreGet();
   // The length counts for watchpoints but not for breakpoints, so a breakpoint whose length alone
   // differs doesn't cost the cached events.
   if (TOVIBWPList_Equal(core.breakpoints, r.breakpointCopy, false) &&
       TOVIBWPList_Equal(core.watchpoints, r.watchpointCopy, true)) {
      return;
   }
   Log_Message("Breakpoints/watchpoints have changed since last reverse exec. Invalidating the "
               "event caches.\n");
   // The copies are renewed along with the flush; otherwise the next execution would see the same
   // change and flush the new events as well.
   TOVIBWPList_Copy(core.breakpoints, &r.breakpointCopy);
   TOVIBWPList_Copy(core.watchpoints, &r.watchpointCopy);
   TOVIReverseFlushCaches();
}

int
TOVIReverseRequestDiscovery(const TOVIPosition &target, bool stepping)
{
   Log_Message("A discovery to <%" PRIu64 ", 0x%" PRIx64 "> has been requested.\n",
               target.branchCount, target.xip);
   TOVIReverseCheckCaches();
   // Events left from an earlier discovery answer the request without a replay. The check of the
   // breakpoints has to come first, as it may empty the cache.
   if (!TOVIEventCache_IsEmpty(&CacheFor(stepping))) {
      return TOVI_SUCCESS;
   }
   int result = TOVIReverseDiscoverPopulateCaches(target, stepping);
   if (result != TOVI_SUCCESS) {
      Log_Warning("Problem populating the event caches.\n");
   }
   return result;
}

/* The newest entry at <0, 0> gets the guest's position once the final phase placed it. */
void
TOVIReverseUpdateLogPosition(bool stepping)
{
   TOVIPosition guest{};
   // Without a position the entry stays as it is, and the reverse execution still counts as a
   // success.
   if (TOVIRemoteGetPosition(&guest) != TOVI_SUCCESS) {
      return;
   }
   TOVIEventCache &cache = CacheFor(stepping);
   TOVIEventCacheEntry entry{};
   // The newest entry is taken out, changed and pushed back, so it is the newest again and the
   // order of the cache is kept.
   if (TOVIEventCache_Pop(&cache, &entry) != TOVI_SUCCESS) {
      Log_Warning("Error while updating TOVI_LogPosition in event cache: cache pop failed.\n");
      return;
   }
   entry.position = guest;
   if (TOVIEventCache_Push(&cache, &entry) != TOVI_SUCCESS) {
      Log_Warning("Error while updating TOVI_LogPosition in event cache: cache push failed.\n");
   }
}

int
TOVIReverseDiscoveryPhase(const TOVIPosition &target, bool stepping)
{
   TOVIChannel &ch = TOVIChannelGet();
   int result = TOVIReverseRequestDiscovery(target, stepping);
   if (result != TOVI_SUCCESS) {
      Log_Warning("Problem performing the discovery phase.\n");
      return result;
   }
   // Peek leaves the event in the cache, where TOVIReverseGetNextEvent() will pop it. A successful
   // request guarantees an entry: an event or the start marker.
   TOVIEventCacheEntry newest{};
   TOVIEventCache_Peek(&CacheFor(stepping), &newest);
   // The start marker is no client event and has no text, so the client isn't asked about it and
   // the guest goes straight to the start.
   bool finalPhase = newest.kind == TOVI_EVENT_KIND_START;
   if (!finalPhase) {
      /* The callback sees its own copy: the cache keeps the text. */
      TOVIRawEvent copy{static_cast<char *>(malloc(newest.event.length + 1)), newest.event.length};
      if (copy.text != nullptr) {
         memcpy(copy.text, newest.event.text, newest.event.length);
         // Without a callback the answer counts as yes. On a no, the guest is not taken to the
         // event, which saves a second revert.
         finalPhase = ch.callbacks.likelyToBreak == nullptr || ch.callbacks.likelyToBreak(&copy);
         // The extra byte of the allocation keeps an empty text from asking for zero bytes; the
         // free is given the same size.
         TOVIFreeEventText(copy.text, copy.length + 1);
      }
   }
   if (finalPhase) {
      // Discovery has replayed past the event up to its stop, so a second revert is needed to
      // place the guest at the event.
      result = TOVIReverseFinalPhase(newest.position);
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem performing final phase prompted by likelyToBreak.\n");
         return result;
      }
      // This has to follow the final phase, because the position is read from the guest where that
      // phase stopped it.
      if (newest.position.branchCount == 0 && newest.position.xip == 0) {
         TOVIReverseUpdateLogPosition(stepping);
      }
   }
   // The thread still holds the monitor here, so a client that answers by calling
   // TOVIReverseGetNextEvent() from another thread waits until the execution is over. After a
   // failure or a cancel this call is not reached.
   if (ch.callbacks.eventAvailable != nullptr) {
      ch.callbacks.eventAvailable();
   }
   return TOVI_SUCCESS;
}

/* ---- The thread ---- */

void
TOVIReverseExecThread(void *)
{
   ReverseState &r = Reverse();
   // TOVIReverseExec() stores the id too, but this thread may run before its creator gets that
   // far, and TOVIReverseIsReverseThread() must work from the start.
   r.threadId = VThread_GetCurrentId();
   int result;
   if (r.phase == TOVI_REVERSE_PHASE_DISCOVERY) {
      // Can be set ahead of the events, because the delivery reads it under the monitor, which is
      // held until this execution ends.
      r.eventPending = true;
      result = TOVIReverseDiscoveryPhase(r.stop, r.stepping);
      if (result != TOVI_SUCCESS) {
         Log_Warning("The discovery phase failed.\n");
      }
   } else {
      // A request for the final phase alone moves the guest and releases no event.
      result = TOVIReverseFinalPhase(r.stop);
      if (result != TOVI_SUCCESS) {
         Log_Warning("The final phase failed.\n");
      }
   }
   if (result == TOVI_REVERSE_CANCELED) {
      Log_Message("Leaving early because reversal was canceled.\n");
      // The power-off is started and its job handle released without waiting for the job.
      Rux_ReleaseHandle(RuxVM_PowerOff(TOVIChannelGet().vm, 0, nullptr, nullptr));
      // A canceled discovery may have left some events of a stretch, which the next request would
      // take for a complete result.
      TOVIReverseFlushCaches();
   } else if (result != TOVI_SUCCESS) {
      Log_Message("TOVIReverseExecThread() failed: %d.\n", result);
   }
   r.result = result;
   // Drops a cancel that came too late to be honoured, so it can't end the next execution.
   TOVIChannelGet().cancelRequest = false;
   // running is cleared before the monitor is released. The other way round, the next execution
   // could take the monitor and set running, only to have it cleared here. For a synchronous
   // execution the caller does both, after it has read the result.
   if (!r.synchronous) {
      r.running = false;
      MonitorRelease();
   }
}

/* Waits for the thread's end and releases its entry; the id stays its own until then. */
void
ReapThread()
{
   ReverseState &r = Reverse();
   int id = r.threadId.load();
   // Makes a second call harmless, as the id is -1 after the first. The reverse thread must not
   // call this itself, since it would wait for its own end.
   if (id >= 0) {
      VThread_DestroyThread(id);
      r.threadId = -1;
   }
}

} // namespace

/* ---- Checkpoints ---- */

int
TOVIRemoteListCheckpoints(RuxHandle recording, std::vector<TOVICheckpoint> *out)
{
   out->clear();
   // The snapshot cache is brought up to date first, so that the walk below works on current
   // snapshots.
   RuxError err = Rux_SetProperties(TOVIChannelGet().vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE,
                                    static_cast<int32_t>(RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW),
                                    RUX_PROPERTY_NONE);
   if (err != RUX_OK) {
      Log_Warning("Rux_SetProperties() failed to update snapshot chaching: '%s'.\n",
                  Rux_GetErrorText(err, nullptr));
      return TOVI_FAILURE;
   }
   bool isCheckpoint = false;
   TOVICheckpoint root{};
   char *session = nullptr;
   // The root is read without a session to compare; the session it returns then decides which of
   // the other snapshots belong to the recording.
   if (ReadCheckpoint(recording, nullptr, &isCheckpoint, &root, &session) != TOVI_SUCCESS) {
      return TOVI_FAILURE;
   }
   if (!isCheckpoint) {
      Log_Warning("Root snapshot is not a valid checkpoint.\n");
      return TOVI_FAILURE;
   }
   // FreeCheckpoints() releases the handle of each entry, but this one belongs to the caller, so
   // the list gets a reference of its own.
   Rux_AddRefHandle(recording);
   out->push_back(root);
   int result = TOVI_SUCCESS;
   /* Breadth first: the list itself is the queue. */
   for (size_t member = 0; member < out->size() && result == TOVI_SUCCESS; member++) {
      // Copied out of the list, because the push_back() below may move the entries while the
      // children are still being read.
      RuxHandle parent = (*out)[member].snapshot;
      int count = 0;
      if (RuxSnapshot_GetNumChildren(parent, &count) != RUX_OK) {
         Log_Warning("Problem getting the number of children.\n");
         result = TOVI_FAILURE;
      }
      for (int i = 0; i < count && result == TOVI_SUCCESS; i++) {
         RuxHandle child = RUX_INVALID_HANDLE;
         if (RuxSnapshot_GetChild(parent, i, &child) != RUX_OK) {
            Log_Warning("Problem getting a handle for child %d.\n", i);
            result = TOVI_FAILURE;
            break;
         }
         TOVICheckpoint cp{};
         // The child's handle ends in one of two ways: the list takes it over with the entry, or
         // it is released here. Children of a snapshot that is no checkpoint are not visited,
         // since it doesn't enter the queue.
         if (ReadCheckpoint(child, session, &isCheckpoint, &cp, nullptr) != TOVI_SUCCESS) {
            Log_Warning("Problem determining if child %d is a checkpoint.\n", i);
            Rux_ReleaseHandle(child);
            result = TOVI_FAILURE;
         } else if (isCheckpoint) {
            out->push_back(cp);
         } else {
            Rux_ReleaseHandle(child);
         }
      }
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem getting child checkpoints for queue member %d.\n", int(member));
      }
   }
   Rux_FreeBuffer(session);
   // The caller gets the whole list or an empty one, not the part read before a failure.
   if (result != TOVI_SUCCESS) {
      FreeCheckpoints(out);
      return result;
   }
   // TOVIFindCheckpointIndex() and the start marker rely on this order. Checkpoints at equal
   // positions keep the order in which they were found.
   std::stable_sort(out->begin(), out->end(), [](const TOVICheckpoint &a, const TOVICheckpoint &b) {
      return TOVIPositionCompare(a.position, b.position) < 0;
   });
   Log_Message("For the root checkpoint with pos <%" PRIu64 ", 0x%" PRIx64
               ">, here are all of the checkpoints found:\n",
               root.position.branchCount, root.position.xip);
   for (size_t i = 0; i < out->size(); i++) {
      Log_Message("%d: <%" PRIu64 ", 0x%" PRIx64 "> '%s'\n", int(i), (*out)[i].position.branchCount,
                  (*out)[i].position.xip, (*out)[i].name != nullptr ? (*out)[i].name : "");
   }
   return TOVI_SUCCESS;
}

// To be called after a successful TOVIRemoteListCheckpoints(), whose entries own names and
// snapshot references that the vector's destructor would not give back.
void
TOVIRemoteFreeCheckpoints(std::vector<TOVICheckpoint> *list)
{
   FreeCheckpoints(list);
}

int
TOVIRemoteFindCheckpointByName(RuxHandle recording, const char *name, RuxHandle *snapshot)
{
   std::vector<TOVICheckpoint> list;
   if (TOVIRemoteListCheckpoints(recording, &list) != TOVI_SUCCESS) {
      Log_Warning("Unable to get list of checkpoints to search.\n");
      return TOVI_FAILURE;
   }
   // Points into the list, so it must not be used once the list is freed.
   const TOVICheckpoint *found = nullptr;
   int result = TOVI_SUCCESS;
   for (const TOVICheckpoint &c : list) {
      // A checkpoint without a name can't match.
      if (c.name == nullptr || strncmp(c.name, name, kNameCompareLength) != 0) {
         continue;
      }
      // The search goes on after the first match in order to notice a second one. An ambiguous
      // name is an error of its own, and the caller's handle isn't set.
      if (found != nullptr) {
         Log_Warning("Found second checkpoint with name '%s'!\n", name);
         result = TOVI_DUPLICATE_CHECKPOINT;
         break;
      }
      found = &c;
   }
   if (result == TOVI_SUCCESS && found == nullptr) {
      Log_Warning("Did not find checkpoint with name '%s'.\n", name);
      result = TOVI_NO_SUCH_CHECKPOINT;
   }
   if (result == TOVI_SUCCESS) {
      Log_Message("Found checkpoint with name '%s'.\n", name);
      // The list's reference ends with the list below, so the caller gets one more, which is the
      // caller's to release.
      Rux_AddRefHandle(found->snapshot);
      *snapshot = found->snapshot;
   }
   FreeCheckpoints(&list);
   return result;
}

// Expects the list in ascending order of position. Searching from the end makes the first match
// the latest one.
int
TOVIFindCheckpointIndex(const TOVICheckpoint *list, size_t count, const TOVIPosition &position,
                        bool strict)
{
   // The index is tested before it is lowered, so an unsigned i ends properly at 0 and an empty
   // list gives -1.
   for (size_t i = count; i-- > 0;) {
      int order = TOVIPositionCompare(list[i].position, position);
      if (order < 0 || (!strict && order == 0)) {
         return int(i);
      }
   }
   return -1;
}

/* ---- The calls of the core ---- */

bool
TOVIReverseIsRunning()
{
   // Reads the atomic flag without the monitor, so the caller isn't held up by a running
   // execution.
   return Reverse().running.load();
}

bool
TOVIReverseIsReverseThread()
{
   int id = Reverse().threadId.load();
   // The id alone is not enough, because it stays set after an asynchronous thread has ended;
   // running tells whether the thread is still at work.
   return id >= 0 && Reverse().running.load() && VThread_GetCurrentId() == id;
}

bool
TOVIReverseInDiscoveryCallback()
{
   return Reverse().inDiscovery.load();
}

// Doesn't take the monitor. The reverse thread calls this while the monitor is already held for
// it, so taking it here would block that thread for good.
void
TOVIReverseFlushCaches()
{
   TOVIEventCache_Flush(&Reverse().continueCache);
   TOVIEventCache_Flush(&Reverse().steppingCache);
}

bool
TOVIReverseInitModule()
{
   ReverseState &r = Reverse();
   // A repeated init must not reset the state, as an execution may be using it.
   if (r.initialized) {
      return true;
   }
   r.threadId = -1;
   r.phase = 0;
   r.stepping = false;
   r.synchronous = false;
   r.result = TOVI_FAILURE;
   TOVIEventCache_Reset(&r.continueCache);
   TOVIEventCache_Reset(&r.steppingCache);
   TOVIBWPList_Free(&r.breakpointCopy);
   TOVIBWPList_Free(&r.watchpointCopy);
   r.running = false;
   r.eventPending = false;
   r.inDiscovery = false;
   UserEvent_Init("toviRevExecMonitor", kMonitorRank, &r.monitor);
   // The monitor is available when signalled, so it needs this first signal; without it the first
   // MonitorTake() would wait forever.
   MonitorRelease();
   r.initialized = true;
   return true;
}

void
TOVIReverseExitModule()
{
   ReverseState &r = Reverse();
   if (!r.initialized) {
      return;
   }
   // Comes before everything is torn down, because an asynchronous thread uses the caches, the
   // lists and the monitor up to its end.
   ReapThread();
   TOVIEventCache_Destroy(&r.continueCache);
   TOVIEventCache_Destroy(&r.steppingCache);
   TOVIBWPList_Free(&r.breakpointCopy);
   TOVIBWPList_Free(&r.watchpointCopy);
   r.running = false;
   r.eventPending = false;
   r.inDiscovery = false;
   UserEvent_Destroy(&r.monitor);
   r.initialized = false;
}

// Starts one reverse execution on a thread of its own. A synchronous call returns the result of
// the execution; an asynchronous one returns success as soon as the thread exists, and the client
// hears of an event through its callbacks.
int
TOVIReverseExec(bool synchronous, int phase, bool stepping, const TOVIPosition &target)
{
   ReverseState &r = Reverse();
   // Waits without limit for an execution or a delivery in progress, so calls from several threads
   // run one after the other.
   MonitorTake();
   r.running = true;
   Log_Message("In TOVIReverseExec(phase = %d, stepping = %d, stopAtPos = <%" PRIu64 ", 0x%" PRIx64
               ">, synchronous = %d).\n",
               phase, stepping ? 1 : 0, target.branchCount, target.xip, synchronous ? 1 : 0);
   // An asynchronous thread can't reap itself, so its entry is left for the next execution or for
   // the module's exit.
   if (r.threadId.load() >= 0) {
      Log_Message("Reaping an old reverse exec thread.\n");
      ReapThread();
   }
   // The request has to be complete before the thread is created, since the thread reads it at
   // once.
   r.phase = phase;
   r.stepping = stepping;
   r.stop = target;
   r.synchronous = synchronous;
   r.result = TOVI_FAILURE;
   int id = r.failThreadCreation.load()
               ? -1
               : VThread_CreateThread(TOVIReverseExecThread, nullptr, -1, "toviRevExecThread");
   // No thread will run to release the monitor, so it is done here; otherwise the next reverse
   // execution would wait forever.
   if (id < 0) {
      Log_Warning("Unable to create reverse execution thread.\n");
      r.running = false;
      MonitorRelease();
      return TOVI_FAILURE;
   }
   r.threadId = id;
   if (!synchronous) {
      return TOVI_SUCCESS;
   }
   Log_Message("Waiting on reverse exec thread to finish ...\n");
   ReapThread();
   // Read while the monitor is still held, because the next execution overwrites the field as soon
   // as it gets the monitor.
   int result = r.result;
   r.running = false;
   MonitorRelease();
   return result;
}

// Hands out the newest event of the continue cache after a discovery. With several events cached,
// each further one needs another reverse execution, which finds the cache filled and does not have
// to gather events again.
int
TOVIReverseGetNextEvent(int timeoutMs, TOVIEventCacheEntry *entry)
{
   ReverseState &r = Reverse();
   // During a reverse execution the monitor is taken, so a limited wait ends here and the caller
   // may ask again.
   if (!MonitorTakeTimed(timeoutMs)) {
      return TOVI_TIMEOUT;
   }
   bool popped = false;
   // The pending flag is tested first, so without a new discovery the cache is not touched.
   if (r.eventPending.load() && TOVIEventCache_Pop(&r.continueCache, entry) == TOVI_SUCCESS) {
      r.eventPending = false;
      popped = true;
   }
   MonitorRelease();
   if (popped) {
      return TOVI_SUCCESS;
   }
   // An unlimited wait with nothing to deliver fails at once instead of blocking.
   if (timeoutMs < 0) {
      return TOVI_FAILURE;
   }
   // Sleeps after the monitor has been released, so a caller that polls doesn't spin and a reverse
   // execution can start in the meantime.
   usleep(useconds_t(timeoutMs) * 1000);
   return TOVI_TIMEOUT;
}

// The setting stays in force until it is changed by another call.
void
TOVIReverseSetThreadCreationFails(bool fail)
{
   Reverse().failThreadCreation = fail;
}
