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

/* The gigabit adapter's settings, which these adapters share. */
#define NICRATE_SETTING_TX_THRESHOLD "gbe.txThreshold"
#define NICRATE_SETTING_TX_FACTOR "gbe.txFactor"
#define NICRATE_SETTING_PERIOD "gbe.ratePeriod"
#define NICRATE_SETTING_RX_THRESHOLD "gbe.rxThreshold"
#define NICRATE_SETTING_RX_VALUE "gbe.rxCoalesce"
#define NICRATE_SETTING_RX_BATCH "gbe.batch"
#define NICRATE_SETTING_NO_NOTIFY "gbe.noMonitorNotify"
#define NICRATE_SETTING_COALESCE_US "gbe.coalesceUs"
/* The legacy adapter's own transmit batch, shared by its paravirtual personality. */
#define NICRATE_SETTING_TX_BATCH "legacyNic.txBatch"

/*
 * Reads the shared settings (txBatchSetting names the adapter's own
 * transmit batch setting); false, with a message naming the setting,
 * when one is negative.
 */
bool NicRate_ReadSettings(const char *module, const char *txBatchSetting, NicRateSettings *out);
/* Whether the machine records or replays (rate control is off then). */
bool NicRate_RecordingOrReplaying(void);
/* Whether the monitor's mode word asks for a reconnect after a restore (bit 3). */
bool NicRate_ReconnectAfterRestore(void);
