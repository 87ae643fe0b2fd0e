/*
 * nicRate.cpp --
 *
 *    The shared interrupt-rate settings (contract in nicRate.h).
 */
#include "qor/devices/network/nicRate.h"

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/monitor/monitor.h"

// Each table row ties an output field to its key and default, so one loop reads and checks all
// eight integers. The loop stops at the first negative value: the fields before it are already
// overwritten, and noNotify is not yet read. Use the result only when this returns true.
bool
NicRate_ReadSettings(const char *module, const char *txBatchSetting, NicRateSettings *out)
{
   struct {
      int32_t *field;
      const char *name;
      int32_t def;
   } longs[] = {{&out->txThreshold, NICRATE_SETTING_TX_THRESHOLD, 80},
                {&out->txFactor, NICRATE_SETTING_TX_FACTOR, 2},
                {&out->txBatch, txBatchSetting, 32},
                {&out->periodTicks, NICRATE_SETTING_PERIOD, 2},
                {&out->rxThreshold, NICRATE_SETTING_RX_THRESHOLD, 40},
                {&out->rxValue, NICRATE_SETTING_RX_VALUE, 2},
                {&out->rxBatch, NICRATE_SETTING_RX_BATCH, 32},
                {&out->coalesceUs, NICRATE_SETTING_COALESCE_US, 1000}};
   for (auto &l : longs) {
      *l.field = Config_GetLong(l.def, "%s", l.name);
      // Zero passes; only values below zero are refused.
      if (*l.field < 0) {
         Log_Message("%s: the setting %s may not be negative (%d).\n", module, l.name, *l.field);
         return false;
      }
   }
   out->noNotify = Config_GetBool(false, NICRATE_SETTING_NO_NOTIFY);
   return true;
}

bool
NicRate_ReconnectAfterRestore(void)
{
   const MonitorOps *mon = Monitor_Get();
   // With no monitor, or one without a mode word call, the mode counts as 0, so
   // ParaNet_StateChange does not cycle the link.
   uint32_t mode = mon != nullptr && mon->modeWord != nullptr ? mon->modeWord() : 0;
   return (mode & MONITOR_MODE_REPOST_AT_FINISH) != 0;
}

bool
NicRate_RecordingOrReplaying(void)
{
   return ReplayLog_IsRecording() || ReplayLog_IsReplaying();
}
