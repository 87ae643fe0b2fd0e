/*
 * ruxOpStats.cpp --
 *
 *    Progress estimates and duration statistics of the operation engine:
 *    the per-opcode table (completions, ticks, measured time), the
 *    estimate set up at submission, the one-shot timer that raises the
 *    percent of estimated operations' jobs (never beyond 95), and the
 *    statistics recorded at completion. The table itself is not locked:
 *    set-up and statistics run in the submitting and finishing threads.
 */
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxClientConsts.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOpInt.h"

namespace {

// tickMs plays two parts: it is the period of the estimate timer and the divisor that turns a
// default duration into ticks, so an estimate holds only while both use the same value.
struct RuxOpSettings {
   bool logDurations = false;
   bool measure = true;
   bool estimate = true;
   int32_t tickMs = RUX_ESTIMATE_DEFAULT_TICK_MS;
};

RuxOpSettings ruxOpSettings;
RuxOpStats ruxOpStats[RUX_OPCODE_COUNT];
// True from the moment a caller takes on arming until a tick finds nothing to estimate, the engine
// is gone, the poll loop cannot take the callback or shutdown disarms it. It goes through exchange
// so that two threads arming at once add one callback.
std::atomic<bool> ruxTimerArmed{false};
std::atomic<RuxOpClockFn> ruxClock{nullptr};

struct InitialEstimate {
   int32_t opcode;
   int64_t defaultMs;
};
// Default durations in milliseconds, used until an opcode has completions of its own. Opcodes not
// listed get no estimate, though their completions and times are still recorded.
const InitialEstimate ruxInitialEstimates[] = {
   {14, 1000}, {15, 1000}, {16, 1000}, {24, 10000}, {29, 10000},
   {30, 10000}, {39, 100000}, {40, 30000}, {102, 5000},
};

// Expects ruxTimerArmed to be true already. It clears the flag when the callback could not be
// added, since a flag left true would keep RuxOpArmEstimateTimer from ever trying again.
void
RuxOpArmTimerNow(void)
{
   if (!Poll_IsInitialized()) {
      ruxTimerArmed = false;
      return;
   }
   // The callback fires once, so RuxOp_EstimateTick adds it anew for as long as there is work. The
   // delay is in microseconds, and tickMs is widened before the multiplication because a large
   // period would overflow 32 bits.
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_REMOVE_AT_POWEROFF,
                        RuxOp_EstimateTick, nullptr, POLL_REALTIME,
                        (intptr_t)ruxOpSettings.tickMs * 1000, nullptr) != 0) {
      ruxTimerArmed = false;
   }
}

}  // namespace

uint64_t
RuxOp_NowUs(void)
{
   RuxOpClockFn clock = ruxClock.load();
   return clock != nullptr ? clock() : (uint64_t)PlatClock_MonotonicUs();
}

void
RuxOp_SetClock(RuxOpClockFn clock)
{
   ruxClock.store(clock);
}

void
RuxOpStatsInit(void)
{
   RuxOpSettings s;
   s.logDurations = RuxClient_GetSettingBool(RUX_SETTING_LOG_DURATIONS, false);
   // Logging needs a measured time, so turning it on also turns measuring on.
   s.measure = RuxClient_GetSettingBool(RUX_SETTING_MEASURE_DURATIONS, true) || s.logDurations;
   s.estimate = RuxClient_GetSettingBool(RUX_SETTING_ESTIMATES, true);
   if (s.estimate) {
      s.tickMs = RuxClient_GetSettingInt(RUX_SETTING_TICK_PERIOD, RUX_ESTIMATE_DEFAULT_TICK_MS);
      // Zero would make RuxOp_StartEstimate divide by zero, so periods below 1 ms fall back to the
      // default.
      if (s.tickMs < 1) {
         s.tickMs = RUX_ESTIMATE_DEFAULT_TICK_MS;
      }
   }
   Log_Message("RuxOp: progress estimates %s, tick %d ms\n", s.estimate ? "on" : "off",
               s.tickMs);
   ruxOpSettings = s;
   // Statistics start afresh with each engine; averages learned under an earlier one are dropped.
   memset(ruxOpStats, 0, sizeof ruxOpStats);
   for (const InitialEstimate &e : ruxInitialEstimates) {
      ruxOpStats[e.opcode].estimate = true;
      ruxOpStats[e.opcode].defaultDurationMs = e.defaultMs;
   }
   ruxTimerArmed = false;
}

const RuxOpStats *
RuxOp_GetStats(int32_t opcode)
{
   return opcode >= 0 && opcode < RUX_OPCODE_COUNT ? &ruxOpStats[opcode] : nullptr;
}

bool
RuxOp_EstimateTimerArmed(void)
{
   return ruxTimerArmed;
}

void
RuxOpArmEstimateTimer(void)
{
   if (!ruxTimerArmed.exchange(true)) {
      RuxOpArmTimerNow();
   }
}

void
RuxOpDisarmEstimateTimer(void)
{
   // The arguments repeat those of the add, which is how the poll loop finds the callback.
   if (ruxTimerArmed.exchange(false) && Poll_IsInitialized()) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_REMOVE_AT_POWEROFF,
                          RuxOp_EstimateTick, nullptr, POLL_REALTIME);
   }
}

void
RuxOp_StartEstimate(RuxOp *op)
{
   if (RuxOpGetEngine() == nullptr || op->opcode < 0 || op->opcode >= RUX_OPCODE_COUNT) {
      return;
   }
   if (ruxOpSettings.measure) {
      // Taken at submission, so the recorded duration includes the time spent in the pending
      // queue.
      op->startTimeUs = RuxOp_NowUs();
   }
   const RuxOpStats &entry = ruxOpStats[op->opcode];
   if (!ruxOpSettings.estimate || !entry.estimate) {
      return;
   }
   op->flags |= RUX_OPFLAG_ESTIMATING;
   // Once the opcode has completions their average is used, otherwise the default. Opcode 39 with
   // a tick of 1000 ms gives 100000 / 1000 = 100, plus one: 101 expected ticks. The added one also
   // keeps the divisor below from being zero when the default is shorter than a tick.
   int64_t base = entry.completions > 0 ? entry.averageTicks
                                        : entry.defaultDurationMs / ruxOpSettings.tickMs;
   op->expectedTicks = base + 1;
   op->ticksElapsed = 0;
   op->percentPerTick = (float)RUX_ESTIMATE_PERCENT_SCALE / (float)op->expectedTicks;
   if (op->percentPerTick < RUX_ESTIMATE_PERCENT_BOUND) {
      op->percentPerTick = RUX_ESTIMATE_PERCENT_MINIMUM;
   }
}

void
RuxOp_RecordDuration(RuxOp *op)
{
   if (RuxOpGetEngine() == nullptr || op->opcode < 0 || op->opcode >= RUX_OPCODE_COUNT) {
      return;
   }
   RuxOpStats &entry = ruxOpStats[op->opcode];
   if (ruxOpSettings.measure) {
      int64_t elapsedMs = (int64_t)(RuxOp_NowUs() - op->startTimeUs) / 1000;
      entry.totalMs += elapsedMs;
      if (entry.totalMs < 0) {
         entry.totalMs = 0;
      }
      if (ruxOpSettings.logDurations) {
         Log_Message("RuxOp: %s (cookie %llu) took %lld ms\n", RuxMsg_GetOpcodeName(op->opcode),
                     (unsigned long long)op->cookie, (long long)elapsedMs);
      }
   }
   entry.completions++;
   // Ticks count towards the average only for operations that were estimated from the start. With
   // tick counts of 300 and then 100 the average becomes 400 / 2 = 200.
   if (ruxOpSettings.estimate && (op->flags & RUX_OPFLAG_ESTIMATING) != 0) {
      if (op->ticksElapsed > op->expectedTicks) {
         Log_Message("RuxOp: %s used %lld ticks, %lld expected\n",
                     RuxMsg_GetOpcodeName(op->opcode), (long long)op->ticksElapsed,
                     (long long)op->expectedTicks);
      }
      if (entry.completions > 0) {
         int64_t sum = entry.tickSum + op->ticksElapsed;
         if (sum < 0) {
            entry.completions = 0;
            entry.tickSum = 0;
         } else {
            entry.tickSum = sum;
            entry.averageTicks = sum / entry.completions;
            if (op->ticksElapsed >= entry.tickThreshold && entry.tickThreshold > 0) {
               entry.tickSum = op->ticksElapsed;
            }
         }
      }
   }
}

void
RuxOp_EstimateTick(void *)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      ruxTimerArmed = false;
      return;
   }
   bool any = false;
   /*
    * The jobs' percents are set after the operation lock is released:
    * posting an event takes a job's lock, and then the operation lock.
    */
   std::vector<std::pair<RuxHandle, int64_t>> updates;
   {
      std::lock_guard<std::recursive_mutex> guard(engine->opLock);
      // Pending operations advance too, matching a start time taken at submission.
      for (RuxOp *list : {engine->activeHead, engine->pendingHead}) {
         for (RuxOp *op = list; op != nullptr; op = op->next) {
            if ((op->flags & RUX_OPFLAG_ESTIMATING) == 0) {
               continue;
            }
            any = true;
            op->ticksElapsed++;
            int64_t percent = (int64_t)(op->percentPerTick * (float)op->ticksElapsed);
            if (percent > RUX_ESTIMATE_CAP_PERCENT) {
               percent = RUX_ESTIMATE_CAP_PERCENT;
            }
            if (op->job != 0) {
               // After the lock is released another thread may finish and free the operation along
               // with its job reference. This extra reference keeps the job alive until its
               // percent is set below.
               Rux_AddRefHandle(op->job);
               updates.emplace_back(op->job, percent);
            }
         }
      }
   }
   for (const auto &[job, percent] : updates) {
      RuxJob_SetPercent(job, RUX_JOB_PERCENT_ESTIMATED, percent);
      Rux_ReleaseHandle(job);
   }
   if (!any) {
      ruxTimerArmed = false;
      return;
   }
   // The flag is still true here, so RuxOpArmEstimateTimer would do nothing; the callback is added
   // directly.
   RuxOpArmTimerNow();
}
