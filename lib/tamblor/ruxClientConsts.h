/*
 * ruxClientConsts.h --
 *
 *    The automation client's chosen constants: the keys of its settings
 *    (read from the client's configuration dictionary when it holds the
 *    key, else from the preferences), the constants of the progress
 *    estimate, and the fixed texts the client reports about itself.
 */
#pragma once

#include <cstdint>

/* Trace settings, read once per process at client start-up. */
#define RUX_SETTING_VERBOSITY "tamblor.clientVerbosity"
#define RUX_SETTING_JOB_TRACE "tamblor.jobTraceLevel"
#define RUX_SETTING_TRACE_REQUESTS "tamblor.traceRequests"
#define RUX_SETTING_TRACE_EVENTS "tamblor.traceEvents"

/* Operation engine settings, read at engine initialisation. */
#define RUX_SETTING_LOG_DURATIONS "tamblor.logOpDurations"
#define RUX_SETTING_MEASURE_DURATIONS "tamblor.measureOpDurations"
#define RUX_SETTING_ESTIMATES "tamblor.estimateProgress"
#define RUX_SETTING_TICK_PERIOD "tamblor.estimateTickMs"

/* The log file name preference the client starts the log with. */
#define RUX_SETTING_LOG_FILE "tamblor.logFile"

enum {
   RUX_ESTIMATE_DEFAULT_TICK_MS = 1000,
   /* Percent per tick = scale / expected ticks, but at least the minimum
    * when it falls below the bound (a very long estimate still moves). */
   RUX_ESTIMATE_PERCENT_SCALE = 100,
   RUX_ESTIMATE_CAP_PERCENT = 95,
};
static constexpr float RUX_ESTIMATE_PERCENT_BOUND = 0.01f;
static constexpr float RUX_ESTIMATE_PERCENT_MINIMUM = 0.01f;

/* The client's software-version text (host property 52). */
#define RUX_SOFTWARE_VERSION "Pelqar Benchra 1.0.0 build-1"
#define RUX_PRODUCT_NAME "Pelqar Benchra"
#define RUX_BUILD_KIND "Release"
#define RUX_BUILD_NUMBER 1
#define RUX_VERSION_NUMBER "1.0.0"
