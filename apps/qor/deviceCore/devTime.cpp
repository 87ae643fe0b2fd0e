/*
 * devTime.cpp --
 *
 *    Time, timers and rate counters of the device layer (contract in
 *    devTime.h). A timer is a record that the poll callback receives; the
 *    table of pending records belongs to the device thread.
 */
#include "qor/deviceCore/devTime.h"

#include <cstdio>
#include <map>
#include <utility>

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/poll/qorPoll.h"

namespace {

// Keeps one-shot timers in a map keyed by callback and context, and hands each record to the poll
// loop as the client data of TimerFire. A record leaves the map either by firing or by being
// cancelled, and whichever path removes it also deletes it. The rate counters and the replay stamp
// read the same clock but share no state with the timers.
struct TimerRec {
   TimerCallback callback;
   void *context;
   int64_t deadline;
};
std::map<std::pair<TimerCallback, void *>, TimerRec *> timers;
int64_t replayStamp = 0;

void
TimerFire(void *clientData)
{
   TimerRec *rec = static_cast<TimerRec *>(clientData);
   // The entry goes before the callback runs, so the callback can start the same pair again
   // without Timer_Start finding a record that is already deleted.
   timers.erase({rec->callback, rec->context});
   TimerCallback cb = rec->callback;
   void *ctx = rec->context;
   delete rec;
   cb(ctx);
}

}  // namespace

int64_t
Time_NowUs(void)
{
   return QorPoll_Now();
}

int64_t
Clock_NowUs(int)
{
   return QorPoll_Now();
}

bool
Timer_Start(TimerCallback callback, void *context, int64_t delayUs, int, UserRecMutex *ownerLock,
            int)
{
   // Cancelling first keeps one record per pair; merely overwriting the map entry below would
   // leave the old record registered with the poll loop.
   Timer_Cancel(callback, context, 0);
   if (delayUs < 0) {
      delayUs = 0;
   }
   TimerRec *rec = new TimerRec{callback, context, Time_NowUs() + delayUs};
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, TimerFire, rec, POLL_REALTIME,
                        (intptr_t)delayUs, ownerLock) != POLL_STATUS_OK) {
      Log_Warning("Timer: the poll loop refused a timer of %lld us.\n", (long long)delayUs);
      delete rec;
      return false;
   }
   timers[{callback, context}] = rec;
   return true;
}

bool
Timer_Cancel(TimerCallback callback, void *context, int)
{
   auto it = timers.find({callback, context});
   if (it == timers.end()) {
      return false;
   }
   TimerRec *rec = it->second;
   timers.erase(it);
   // The poll loop must drop the record before it is deleted, or TimerFire could receive a freed
   // pointer.
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, TimerFire, rec, POLL_REALTIME);
   delete rec;
   return true;
}

int64_t
Timer_TimeToNext(void)
{
   if (timers.empty()) {
      return -1;
   }
   int64_t earliest = INT64_MAX;
   for (const auto &t : timers) {
      earliest = std::min(earliest, t.second->deadline);
   }
   int64_t left = earliest - Time_NowUs();
   return left > 0 ? left : 0;
}

void
Timer_CancelAll(void)
{
   while (!timers.empty()) {
      // The key is copied because Timer_Cancel erases the entry it comes from.
      auto key = timers.begin()->first;
      Timer_Cancel(key.first, key.second, 0);
   }
}

void
RateCounter_Init(RateCounter *counter, const char *name, int64_t periodUs)
{
   *counter = RateCounter{};
   snprintf(counter->name, sizeof counter->name, "%s", name);
   counter->periodUs = periodUs > 0 ? periodUs : 1000000;
   counter->periodStart = Time_NowUs();
}

void
RateCounter_Add(RateCounter *counter)
{
   int64_t now = Time_NowUs();
   if (now - counter->periodStart >= counter->periodUs) {
      // With a period of 1000000 us and 5 events counted, a next event 1200000 us after the start
      // gives a rate of 5; from 2000000 us on a whole period went by without events, so the rate
      // is 0.
      counter->lastRate = now - counter->periodStart < 2 * counter->periodUs ? counter->count : 0;
      counter->count = 0;
      counter->periodStart = now;
   }
   counter->count++;
}

int64_t
ReplayStamp_Get(void)
{
   return ReplayLog_IsReplaying() ? replayStamp : Time_NowUs();
}

void
ReplayStamp_Apply(int64_t stamp)
{
   if (ReplayLog_IsReplaying()) {
      replayStamp = stamp;
   }
}
