/*
 * driverTime.cpp --
 *
 *    The time source of the main driver: the check that the host
 *    processors' time-stamp counters agree, the multiplier and shift that
 *    convert the driver's counter rate into the wanted rate, the driver's
 *    set-up and activation (retried every five seconds from the poll loop
 *    while the driver refuses), and Timer_GetCycles.
 *
 *    State: inactive --Driver_InitTimeSource, activation answered--> active
 *           inactive --activation refused--> retrying --retry answered--> active
 */
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/platHostCpu.h"
#include "pollDefault/poll.h"
#include "qor/driver/driver.h"
#include "qor/driver/driverConsts.h"
#include "user/msg.h"

namespace {

constexpr uint32_t COUNTER_CHECK_ROUNDS = 4;
constexpr int64_t RETRY_PERIOD_US = 5000000;

bool timeSourceActive = false;
bool retrying = false;     /* the retry callback is registered */
uint32_t rateMultiplier = 0;
uint32_t rateShift = 0;
uint64_t wanted = 0;
uint64_t exchanged[2] = {0, 0};

struct CounterReadings {
   uint64_t readings[64];
   uint64_t mask;
};
static_assert(sizeof(CounterReadings) == 520, "the driver's counter record");

/* Sends the activation; true when the driver switched its source on. */
bool
Activate(void)
{
   uint8_t record[24] = {};
   memcpy(record, exchanged, sizeof exchanged);
   return Driver_Call(0x8101400C, 0, record, sizeof record) != 0;
}

void
RetryActivation(void *data)
{
   (void)data;
   if (!Activate()) {
      return;
   }
   Log_Message("Driver: time source active (multiplier %u, shift %u, rate %" PRIu64 ").\n",
               rateMultiplier, rateShift, wanted);
   timeSourceActive = true;
   retrying = false;
   Poll_RemoveEventCallback(RetryActivation, nullptr, true);
}

}  // namespace

bool
Driver_CheckCounters(uint64_t *smallest)
{
   int32_t allowed = Config_GetLong(100000, HOSTCFG_ALLOWED_SPREAD);
   uint64_t best = UINT64_MAX;
   for (uint32_t round = 0; round < COUNTER_CHECK_ROUNDS; round++) {
      CounterReadings r = {};
      if (Driver_Call(0x81014014, 0, &r, sizeof r) == 0) {
         continue;
      }
      uint64_t low = UINT64_MAX;
      uint64_t high = 0;
      for (int cpu = 0; cpu < 64; cpu++) {
         if ((r.mask >> cpu & 1) == 0) {
            continue;
         }
         Log_Message("Driver: processor %d counter %" PRIu64 ".\n", cpu, r.readings[cpu]);
         low = r.readings[cpu] < low ? r.readings[cpu] : low;
         high = r.readings[cpu] > high ? r.readings[cpu] : high;
      }
      uint64_t spread = low == UINT64_MAX ? 0 : high - low;
      Log_Message("Driver: counter spread %" PRIu64 " in round %u.\n", spread, round);
      if (round > 0 && spread < best) {
         best = spread;
      }
   }
   if (best == UINT64_MAX) {
      best = 0;
   }
   Log_Message("Driver: smallest counter spread %" PRIu64 ".\n", best);
   *smallest = best;
   return best <= UINT32_MAX && best <= (uint64_t)(int64_t)allowed;
}

bool
Driver_ComputeRateScale(uint64_t from, uint64_t to, uint32_t *multiplier, uint32_t *shift)
{
   if (from == 0) {
      return false;
   }
   int e = 0;
   double m = frexp((double)to / (double)from, &e);
   if (e < -31 || e > 32) {
      Log_Message("Driver: rate %" PRIu64 " cannot be made from rate %" PRIu64 ".\n", to, from);
      return false;
   }
   *multiplier = (uint32_t)(m * 4294967296.0);
   *shift = (uint32_t)(32 - e);
   return true;
}

bool
Driver_InitTimeSource(uint64_t wantedRate)
{
   bool forceDriver = Config_GetBool(false, HOSTCFG_FORCE_DRIVER_CLOCK);
   bool trustCounters = Config_GetBool(false, HOSTCFG_TRUST_TSC);
   uint64_t spread = 0;
   bool agree = Driver_CheckCounters(&spread);
   bool useDriver = forceDriver || (!trustCounters && !agree);

   int64_t driverRate = Driver_Call(0x81014004, 0, nullptr, 0);
   if (driverRate <= 0) {
      Log_Message("Driver: the driver reports no counter rate.\n");
      return false;
   }
   uint32_t multiplier = 0;
   uint32_t shift = 0;
   if (!Driver_ComputeRateScale((uint64_t)driverRate, wantedRate, &multiplier, &shift)) {
      return false;
   }
   rateMultiplier = multiplier;
   rateShift = shift;
   wanted = wantedRate;
   Log_Message("Driver: multiplier %u, shift %u.\n", multiplier, shift);
   uint64_t difference = (uint64_t)driverRate > wantedRate ? (uint64_t)driverRate - wantedRate
                                                          : wantedRate - (uint64_t)driverRate;
   if (useDriver && difference < 100000000ull) {
      Msg_Hint(0, MSG_HINT_OK, "@&!*@*@(qor.driver.slowTimeSource)The host's processor "
               "counters do not agree; the virtual machine keeps time with a slower source.");
   }

   uint8_t setup[32] = {};
   uint32_t words[4] = {multiplier, shift, (uint32_t)wantedRate, (uint32_t)(wantedRate >> 32)};
   memcpy(setup, words, sizeof words);
   setup[24] = useDriver ? 1 : 0;
   setup[25] = trustCounters ? 1 : 0;
   if (Driver_Call(0x81014008, 0, setup, sizeof setup) == 0) {
      return false;
   }
   uint64_t returnedRate = 0;
   memcpy(&returnedRate, setup + 16, sizeof returnedRate);
   if (returnedRate != 0 && returnedRate != wantedRate) {
      Log_Message("Driver: the driver runs at %" PRIu64 ", %" PRIu64 " was asked for.\n",
                  returnedRate, wantedRate);
   }
   exchanged[0] = wantedRate;
   exchanged[1] = (uint64_t)driverRate;
   if (Activate()) {
      timeSourceActive = true;
      Log_Message("Driver: time source active.\n");
   } else {
      Log_Message("Driver: time source not active yet; retrying.\n");
      retrying = Poll_AddEventCallback(RetryActivation, nullptr, true, RETRY_PERIOD_US,
                                       nullptr) == POLL_STATUS_OK;
   }
   return true;
}

bool
Driver_IsTimeSourceActive(void)
{
   return timeSourceActive;
}

uint64_t
Timer_GetCycles(void)
{
   if (timeSourceActive) {
      return (uint64_t)Driver_Call(0x81014013, 0, nullptr, 0);
   }
   return PlatCpu_ReadTsc();
}

void
Driver_ResetTimeSource(void)
{
   if (retrying) {
      Poll_RemoveEventCallback(RetryActivation, nullptr, true);
      retrying = false;
   }
   timeSourceActive = false;
   rateMultiplier = 0;
   rateShift = 0;
   wanted = 0;
}
