/*
 * nicRate.h --
 *
 *    The interrupt-rate settings that the Ethernet adapters of this
 *    directory share, read once per process by each adapter's module
 *    start, and the small helpers of their estimators.
 */
#pragma once

#include <cstdint>

struct NicRateSettings {
   int32_t txThreshold;         // transmit rate threshold (80)
   int32_t txFactor;            // transmit coalescing factor / count (2)
   int32_t txBatch;             // transmit batch value (32)
   int32_t periodTicks;         // estimator period in 10 ms units (2)
   int32_t rxThreshold;         // receive rate threshold (40)
   int32_t rxValue;             // receive coalescing value (2)
   int32_t rxBatch;             // receive batch value (32)
   bool noNotify;               // monitor notification disabled (false)
   int32_t coalesceUs;          // coalescing time in microseconds (1000)
};

#define NICRATE_SETTING_TX_THRESHOLD "ethernet.rate.txThreshold"
#define NICRATE_SETTING_TX_FACTOR "ethernet.rate.txCoalesce"
#define NICRATE_SETTING_TX_BATCH "ethernet.rate.txBatch"
#define NICRATE_SETTING_PERIOD "ethernet.rate.period"
#define NICRATE_SETTING_RX_THRESHOLD "ethernet.rate.rxThreshold"
#define NICRATE_SETTING_RX_VALUE "ethernet.rate.rxCoalesce"
#define NICRATE_SETTING_RX_BATCH "ethernet.rate.rxBatch"
#define NICRATE_SETTING_NO_NOTIFY "ethernet.rate.noMonitorNotify"
#define NICRATE_SETTING_COALESCE_US "ethernet.rate.coalesceUs"

/*
 * Reads the shared settings (txBatchSetting names the adapter's own
 * transmit batch setting); false, with a message naming the setting,
 * when one is negative.
 */
bool NicRate_ReadSettings(const char *module, const char *txBatchSetting, NicRateSettings *out);
/* Whether the machine records or replays (rate control is off then). */
bool NicRate_RecordingOrReplaying(void);
