/*
 * gbeRate.cpp --
 *
 *    Interrupt delay and rate control of the adapter: the global settings,
 *    the delay timer armed by an IMS write (and restarted for its remaining
 *    time after a checkpoint), the table of functions active for rate
 *    control with its poll callback (the pending-transmit mask the monitor
 *    sets) and periodic estimator, and the reaction to checkpoint phases.
 */
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "sync/userlock.h"

// Gbe_ReadSettings replaces this as a whole; Gbe_OnRunState later overwrites the rate fields when
// recording or replaying.
GbeSettings gbeSettings;
GbeRateRecord *gbeRate;

namespace {

// Indexed by the function's global number; a null slot means not active. activeCount is the number
// of filled slots, and the poll callbacks are installed while it is above zero.
GbeFunction *active[GBE_MAX_FUNCTIONS];
int activeCount;
// Remembers that the periodic callback was really added. The settings that decide this can change
// before removal, so RemoveCallbacks relies on this flag and does not test them again.
bool tickOn;

PollClassSet
DeviceClasses()
{
   PollClassSet set = {};
   for (int c = 0; c < POLL_DEVICE_CLASSES; c++) {
      set.bits[0] |= 1u << c;
   }
   return set;
}

bool
RecordingOrReplaying()
{
   return ReplayLog_IsRecording() || ReplayLog_IsReplaying();
}

// Leaves *out untouched when the setting is negative.
bool
ReadCount(const char *name, int32_t def, uint32_t *out)
{
   int32_t v = Config_GetLong(def, "%s", name);
   if (v < 0) {
      Log_Warning("GBE: the setting \"%s\" may not be negative (%d).\n", name, v);
      return false;
   }
   *out = (uint32_t)v;
   return true;
}

void
AddCallbacks()
{
   Poll_AddCallback(DeviceClasses(), 3, Gbe_PollPending, nullptr, POLL_MAIN_LOOP, 0, nullptr);
   // With both factors at 1 or below, a high rate would change nothing, so the estimator is not
   // installed. The default ratePeriod of 2 passes 20000 as the period.
   if (gbeSettings.txFactor > 1 || gbeSettings.rxCoalesce > 1) {
      tickOn = Poll_AddCallback(DeviceClasses(), POLL_FLAG_PERIODIC, Gbe_RateTick, nullptr,
                                POLL_REALTIME, (intptr_t)gbeSettings.ratePeriod * 10000,
                                nullptr) == POLL_STATUS_OK;
   }
}

void
RemoveCallbacks()
{
   Poll_RemoveCallback(DeviceClasses(), 3, Gbe_PollPending, nullptr, POLL_MAIN_LOOP);
   if (tickOn) {
      tickOn = false;
      Poll_RemoveCallback(DeviceClasses(), POLL_FLAG_PERIODIC, Gbe_RateTick, nullptr,
                          POLL_REALTIME);
   }
}

// A device without a lock runs these sections unlocked.
void
LockUnit(GbeFunction *f, bool lock)
{
   if (f->device->lock != nullptr) {
      lock ? UserRecMutex_Lock(f->device->lock) : UserRecMutex_Unlock(f->device->lock);
   }
}

/* The delay is over: the line may rise again. */
void
DelayDone(GbeFunction *f)
{
   STATS_MARK(STATS_SET_GBE_TIMER);
   f->shared->delayArmed = 0;
   f->shared->delayCleared = 0;
   f->shared->armedTime = 0;
   Gbe_UpdateInterrupt(f);
}

void
StartTimer(GbeFunction *f, int64_t delayUs)
{
   Timer_Start(Gbe_DelayExpired, f, delayUs, 0, f->device->lock, 1);
}

}  // namespace

// The values are gathered in a local copy and stored together, so a negative count leaves
// gbeSettings as it was. The && chain stops at the first bad count, and just that one is logged.
bool
Gbe_ReadSettings(void)
{
   GbeSettings s{};
   s.noRateControl = Config_GetBool(false, "gbe.noRateControl");
   if (s.noRateControl) {
      Log_Message("GBE: interrupt-rate control is off.\n");
   }
   s.rxMode = Config_GetBool(false, "gbe.rxMode");
   s.noMonitorNotify = Config_GetBool(false, "gbe.noMonitorNotify");
   bool ok = ReadCount("gbe.coalesceUs", 1000, &s.coalesceUs) &&
             ReadCount("gbe.txThreshold", 80, &s.txThreshold) &&
             ReadCount("gbe.txFactor", 2, &s.txFactor) &&
             ReadCount("gbe.rxThreshold", 40, &s.rxThreshold) &&
             ReadCount("gbe.rxCoalesce", 2, &s.rxCoalesce) &&
             ReadCount("gbe.batch", 32, &s.batch) && ReadCount("gbe.ratePeriod", 2, &s.ratePeriod);
   if (!ok) {
      return false;
   }
   gbeSettings = s;
   return true;
}

// Runs on a guest write to IMS. A delay already under way is not restarted, so repeated writes
// cannot prolong it. When replaying, no timer is started, because the end of the delay arrives
// through Gbe_DelayEvent.
void
Gbe_ArmDelayTimer(GbeFunction *f, uint32_t value)
{
   GbeShared *s = f->shared;
   if (s->delayArmed == 0) {
      s->delayArmed = 1;
      s->armedTime = (uint64_t)Time_NowUs();
      if (!ReplayLog_IsReplaying()) {
         StartTimer(f, s->intrDelay);
      }
   }
   s->ims |= value;
   Gbe_UpdateInterrupt(f);
}

void
Gbe_DelayExpired(void *function)
{
   GbeFunction *f = static_cast<GbeFunction *>(function);
   // While recording, the end of the delay must go through the log: the event is posted here and
   // Gbe_DelayEvent calls DelayDone. Without an event, the delay ends at once.
   if (ReplayLog_IsRecording() && f->delayEvent != nullptr) {
      ReplayEvent_Post(f->delayEvent, 0, 0);
      return;
   }
   DelayDone(f);
}

/* The replay event of the delay timer (recording and replaying). */
void
Gbe_DelayEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   GbeFunction *f = static_cast<GbeFunction *>(context);
   LockUnit(f, true);
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Log(token, 0, 0, 1);
   }
   DelayDone(f);
   LockUnit(f, false);
}

void
Gbe_RestartDelayTimer(GbeFunction *f)
{
   GbeShared *s = f->shared;
   if (s->delayArmed == 0 || ReplayLog_IsReplaying()) {
      return;
   }
   // With intrDelay 500 and 200 microseconds elapsed, 300 remain; after 1000 elapsed the result is
   // negative and becomes 0. A clock that went backwards counts as no time elapsed, giving the
   // full delay.
   int64_t elapsed = Time_NowUs() - (int64_t)s->armedTime;
   if (elapsed < 0) {
      elapsed = 0;
   }
   int64_t remaining = (int64_t)s->intrDelay - elapsed;
   StartTimer(f, remaining < 0 ? 0 : remaining);
}

// Does nothing if the slot is taken, if recording or replaying, or if the back end does not report
// bit 0 of its coalescing ability. The first active function installs the callbacks shared by all.
void
Gbe_ActivateRate(GbeFunction *f)
{
   if (active[f->global] != nullptr || RecordingOrReplaying() ||
       (NetBackend_CanCoalesce(f->net) & 1) == 0) {
      return;
   }
   active[f->global] = f;
   if (++activeCount == 1) {
      AddCallbacks();
   }
}

// Harmless for a function that is not active, so activeCount stays in step with the filled slots.
void
Gbe_DeactivateRate(GbeFunction *f)
{
   if (active[f->global] != f) {
      return;
   }
   active[f->global] = nullptr;
   if (--activeCount == 0) {
      RemoveCallbacks();
   }
}

void
Gbe_PollPending(void *)
{
   if (gbeRate == nullptr) {
      return;
   }
   // The exchange takes and clears the whole mask in one atomic step, so a bit set by the monitor
   // afterwards is kept for the next poll. Bits of inactive functions are dropped.
   uint32_t mask = gbeRate->pendingMask.exchange(0);
   for (uint32_t i = 0; i < GBE_MAX_FUNCTIONS && mask != 0; i++) {
      if ((mask & (1u << i)) == 0) {
         continue;
      }
      mask &= ~(1u << i);
      GbeFunction *f = active[i];
      if (f == nullptr) {
         continue;
      }
      LockUnit(f, true);
      // Kicks counted in the shared area move to the rate state, where Gbe_RateTick uses them;
      // TdtWrite does the same move.
      f->rate.kicks += f->shared->kickCount;
      f->shared->kickCount = 0;
      if (f->txEnabled) {
         Gbe_KickTransmit(f);
      }
      LockUnit(f, false);
   }
}

void
Gbe_RateTick(void *)
{
   for (GbeFunction *f : active) {
      if (f == nullptr) {
         continue;
      }
      LockUnit(f, true);
      GbeRateState &r = f->rate;
      // Each tick halves the old rate and adds the new count, so a steady count settles near twice
      // its value. At 50 kicks per tick the rate goes 50, 75, about 87, passing the default
      // threshold of 80 on the third tick.
      r.txRate = r.txRate / 2 + r.kicks;
      r.kicks = 0;
      for (int i = 0; i < 4; i++) {
         r.averages[i] = r.averages[i] / 2 + r.counters[i];
         r.counters[i] = 0;
      }
      bool txHigh = r.txRate > gbeSettings.txThreshold;
      if (txHigh != r.txHigh) {
         r.txHigh = txHigh;
         f->shared->txFactor = txHigh ? gbeSettings.txFactor : 1;
      }
      r.rxRate = r.rxRate / 2 + r.rxCount;
      r.rxCount = 0;
      r.rxAverage2 = r.rxAverage2 / 2 + r.rxCounter2;
      r.rxCounter2 = 0;
      bool rxHigh = r.rxRate > gbeSettings.rxThreshold;
      if (rxHigh != r.rxHigh) {
         r.rxHigh = rxHigh;
         if (rxHigh) {
            // 0xFFFF is the mark Gbe_OnRunState sets in phase 1; it must survive ticks until phase
            // 6 replaces it.
            if (r.rxCoalesce != 0xFFFF) {
               r.rxCoalesce = gbeSettings.rxCoalesce;
            }
            r.rxMode = gbeSettings.rxMode ? 1 : 0;
         } else {
            r.rxMode = 0;
            if (r.rxCoalesce != 0xFFFF) {
               r.rxCoalesce = 1;
            }
         }
      }
      if (!gbeSettings.noMonitorNotify && gbeRate != nullptr) {
         if (!r.txHigh && !r.rxHigh) {
            // Clearing the flag once both directions are quiet lets the next busy period send a
            // message again; while it is 1, none is sent.
            gbeRate->notified = 0;
         } else if (gbeRate->notified == 0) {
            gbeRate->notified = 1;
            uint8_t body[GBE_MSG_BODY] = {};
            MonChannel_Send(f->channel, GBE_MSG_RATE_MODE, body, sizeof body, 0);
         }
      }
      LockUnit(f, false);
   }
}

// Phase 1 stops rate control and the delay timer, phases 5 and 6 restart the timer, and phase 6
// also reconnects and reactivates. A null context counts as phase 0, which is passed to the back
// ends and otherwise ignored.
int
Gbe_OnRunState(CheckpointCtx *ctx, void *device)
{
   GbeDevice *d = static_cast<GbeDevice *>(device);
   int32_t phase = ctx != nullptr ? ctx->phase : 0;
   for (uint32_t i = 0; i < d->functionCount; i++) {
      NetBackend_StateChange(d->functions[i].net, phase);
   }
   bool logged = RecordingOrReplaying();
   for (uint32_t i = 0; i < d->functionCount; i++) {
      GbeFunction *f = &d->functions[i];
      if (phase == 1) {
         f->rate.rxCoalesce = 0xFFFF;
         if (!gbeSettings.noRateControl) {
            Gbe_DeactivateRate(f);
         }
         // The timer goes but delayArmed and armedTime stay, since Gbe_RestartDelayTimer needs
         // them to work out the remaining time.
         if (f->shared->delayArmed != 0 && !ReplayLog_IsReplaying()) {
            Timer_Cancel(Gbe_DelayExpired, f, 0);
         }
         continue;
      }
      if (phase != 5 && phase != 6) {
         continue;
      }
      if (logged) {
         if (i == 0) {
            Log_Message("GBE: %s: recording or replaying: no interrupt-rate control.\n",
                        d->name);
         }
         // Thresholds out of practical reach and factors of 1 keep the adapter in its unthrottled
         // mode while recording or replaying.
         gbeSettings.txThreshold = gbeSettings.rxThreshold = 0x7FFFFFF;
         gbeSettings.txFactor = gbeSettings.rxCoalesce = gbeSettings.batch = 1;
         gbeSettings.ratePeriod = 10000;
         f->rate.txHigh = false;
         f->shared->txFactor = 1;
      }
      if (phase == 6) {
         const MonitorOps *mon = Monitor_Get();
         uint32_t mode = mon != nullptr && mon->modeWord != nullptr ? mon->modeWord() : 0;
         if (NetBackend_IsConnected(f->net) && (mode & 8) != 0) {
            Log_Message("GBE: %s: reconnecting function %u.\n", d->name, f->number);
            Gbe_Connect(f, false, d->connectBlock);
            Gbe_Connect(f, true, d->connectBlock);
         }
         // Replaces the 0xFFFF mark before activation, so that the ticks can adjust the value
         // again.
         f->rate.rxCoalesce = f->rate.rxHigh ? gbeSettings.rxCoalesce : 1;
         if (f->connected && !gbeSettings.noRateControl) {
            Gbe_ActivateRate(f);
         }
      }
      Gbe_RestartDelayTimer(f);
   }
   return 1;
}
