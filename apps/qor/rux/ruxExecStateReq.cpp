/*
 * ruxExecStateReq.cpp --
 *
 *    The automation server's reports of the machine's execution: the
 *    execution state and its reason published at each state report of
 *    the core, the pauses carried out for the core and for clients, the
 *    start and stop of recording and replay sent to every client as
 *    events, and the opcodes that are never supported.
 */
#include <atomic>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/monitor/monitor.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxReplay.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/vmdbLink/vmVmdb.h"

namespace {

/* Record/replay state word bits. */
enum : uint32_t {
   WORD_RECORDING = 0x1,
   WORD_REPLAYING = 0x2,
};

// Counts the busy holds taken here: each increment goes with one Main_SetBusy(true). Clients see
// the machine as paused while it is above zero.
std::atomic<uint32_t> pauseCount{0};
// Selects what RuxServer_RequestPause does: 0 pauses through the core, 1 takes a busy hold, other
// values pause nothing.
int32_t replayEndBehavior = 0;
// The state last reported to clients; the next update is compared with it to find what started or
// stopped.
uint32_t recordReplayWord = 0;
RuxExecStateWaiterFn execStateWaiter = nullptr;

const char *
ReasonText(int32_t stopReason)
{
   switch (stopReason) {
   case 0:
      return RUX_EXECREASON_DEFAULT;
   case 1:
      return RUX_EXECREASON_SECOND;
   case 2:
      return RUX_EXECREASON_RESET;
   case 3:
      return RUX_EXECREASON_DISCONNECTED;
   case 4:
      return RUX_EXECREASON_HW_FAILURE;
   case 5:
      return RUX_EXECREASON_USER;
   default:
      // A reason outside 0 to 5 has no text, so the number is logged before NOT_IMPLEMENTED stops
      // here.
      Log_Warning("RuxServer: stop reason %d\n", stopReason);
      NOT_IMPLEMENTED();
   }
}

void
OnCorePauseDone(uint32_t id, bool paused)
{
   if (id != 0 && paused) {
      Log_Message("RuxServer: the core paused the machine (%u)\n", id);
   }
}

/* The deferred half of a recording start: the snapshot event, then event 12. */
void
SendRecordingStarted(void *data)
{
   // The queued copy belongs to this callback, which frees it once both events are sent.
   uint32_t *word = static_cast<uint32_t *>(data);
   RuxServer_SendSnapshotEvent(nullptr);
   RuxServer_SendValueEvent(RUX_EVENTTYPE_VM_START_RECORDING, *word, 0);
   free(word);
}

void
RuxServer_LogReplayEnd(void *, bool ok)
{
   Log_Message("RuxServer: the replay ended after an unpause (%s)\n", ok ? "done" : "failed");
}

}  // namespace

// The two directions are not symmetric: true adds one hold, false releases all of them. With a
// count of 2, one call with false runs the loop twice and sends a single event.
void
RuxServer_SetReplayBusy(bool pause)
{
   bool wasPaused = pauseCount.load() > 0;
   if (pause) {
      pauseCount++;
      Main_SetBusy(true);
   } else {
      VMMain *vm = Main_GetVMMain();
      if (vm != nullptr && (vm->replayFlags & MAIN_REPLAY_RESUME) != 0) {
         Monitor_EndReplay(RuxServer_LogReplayEnd, nullptr);
      }
      while (pauseCount.load() > 0) {
         Main_SetBusy(false);
         pauseCount--;
      }
   }
   bool paused = pauseCount.load() > 0;
   // An event goes out only when the count leaves or reaches zero; going from 1 to 2 tells clients
   // nothing.
   if (paused != wasPaused) {
      RuxServer_SendPauseEvent(nullptr, paused);
   }
}

// Kinds 3 and 7 publish the sync state, and 4, 5 and 8 the running state, with the default reason.
// Only the remaining kinds look up the machine's stop reason, taken as 0 when there is no machine.
bool
RuxServer_PublishExecState(int kind)
{
   const char *state;
   const char *reason = RUX_EXECREASON_DEFAULT;
   switch (kind) {
   case 3:
   case 7:
      state = RUX_EXECSTATE_SYNC;
      break;
   case 4:
   case 5:
   case 8:
      state = RUX_EXECSTATE_RUNNING;
      break;
   default: {
      state = RUX_EXECSTATE_NONE;
      VMMain *vm = Main_GetVMMain();
      reason = ReasonText(vm != nullptr ? vm->stopReason : 0);
      break;
   }
   }
   bool published = VmVmdb_PublishExecStatus(RUX_EXECSTATE_PATH_STATE, state,
                                             RUX_EXECSTATE_PATH_REASON, reason);
   if (execStateWaiter != nullptr) {
      Main_SetStateLock(true);
      RuxExecStateWaiterFn waiter = execStateWaiter;
      // Cleared before the call, so the waiter runs once and may register a new one from inside
      // without losing it.
      execStateWaiter = nullptr;
      // The record lives on this stack frame and is valid only during the waiter's call.
      RuxExecStateRecord record = {state};
      waiter(&record);
      record = {};
      Main_SetStateLock(false);
   }
   return published;
}

void
RuxServer_SetExecStateWaiter(RuxExecStateWaiterFn waiter)
{
   execStateWaiter = waiter;
}

// The configuration setting takes precedence over the replay-end behaviour. Only the busy branch
// raises pauseCount itself; the other two pauses go through the core.
void
RuxServer_RequestPause(void)
{
   bool wasPaused = pauseCount.load() > 0;
   if (Config_GetBool(false, "%s", RUX_SETTING_CORE_PAUSE)) {
      Main_Pause();
   } else if (replayEndBehavior == 0) {
      Main_PauseWithDone(OnCorePauseDone, RUX_PAUSE_REASON);
   } else if (replayEndBehavior == 1) {
      pauseCount++;
      Log_Message("RuxServer: %s entered\n", RUX_PAUSE_BUSY_NAME);
      Main_SetBusy(true);
   } else {
      Log_Message("RuxServer: replay end behaviour %d pauses nothing\n", replayEndBehavior);
   }
   bool paused = pauseCount.load() > 0;
   if (paused != wasPaused) {
      RuxServer_SendPauseEvent(nullptr, paused);
   }
}

// Sends one event for each bit that changed. Going from recording to replaying changes the word
// from 1 to 2, which sends the recording stop and then the playback start, both carrying 2.
void
RuxServer_UpdateRecordReplay(bool recording, bool replaying, uint32_t reason)
{
   uint32_t word = (recording ? (uint32_t)WORD_RECORDING : 0u) |
                   (replaying ? (uint32_t)WORD_REPLAYING : 0u);
   uint32_t old = recordReplayWord;
   if (word == old) {
      return;
   }
   if ((word & WORD_RECORDING) != 0 && (old & WORD_RECORDING) == 0) {
      // The event is sent later from the poll loop, when this call's locals are gone, so the word
      // is copied to the heap.
      uint32_t *copy = static_cast<uint32_t *>(malloc(sizeof *copy));
      if (copy != nullptr) {
         *copy = word;
         // Once queued, the copy belongs to the callback; if queueing fails it is still owned here
         // and must be freed.
         if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, SendRecordingStarted,
                              copy, POLL_REALTIME, 0, nullptr) != POLL_STATUS_OK) {
            Log_Warning("RuxServer: the recording-started event could not be queued\n");
            free(copy);
         }
      }
   }
   if ((word & WORD_RECORDING) == 0 && (old & WORD_RECORDING) != 0) {
      RuxServer_SendValueEvent(RUX_EVENTTYPE_VM_STOP_RECORDING, word, 0);
   }
   if ((word & WORD_REPLAYING) != 0 && (old & WORD_REPLAYING) == 0) {
      RuxServer_SendValueEvent(RUX_EVENTTYPE_VM_START_PLAYBACK, word, 0);
   }
   if ((word & WORD_REPLAYING) == 0 && (old & WORD_REPLAYING) != 0) {
      // Of the four changes, only the end of a replay passes the reason on.
      RuxServer_SendValueEvent(RUX_EVENTTYPE_VM_STOP_PLAYBACK, word, reason);
   }
   recordReplayWord = word;
}

uint32_t
RuxServer_GetPauseCount(void)
{
   return pauseCount.load();
}

int32_t
RuxServer_GetReplayEndBehavior(void)
{
   return replayEndBehavior;
}

void
RuxServer_SetReplayEndBehavior(int32_t value)
{
   replayEndBehavior = value;
}

// Resets only the variables of this file: it sends no event and does not call Main_SetBusy.
void
RuxServer_ResetExecState(void)
{
   pauseCount = 0;
   replayEndBehavior = 0;
   recordReplayWord = 0;
   execStateWaiter = nullptr;
}

RuxError
RuxServer_NotSupported(RuxServerRequest *request, const uint8_t *message)
{
   // Logged first, because the request is freed below.
   Log_Message("RuxServer: request %u: opcode %u is not supported\n", request->id,
               message != nullptr ? RuxServerMsg_GetU32(message, 23) : 0);
   RuxServer_SendReply(request->connection, request->message, 0, nullptr, RUX_E_NOT_SUPPORTED, 0,
                       0, 0);
   RuxServer_FreeRequest(request);
   // The reply has already carried the error and the request is gone, so the handler itself
   // reports success.
   return 0;
}
