/*
 * driverConsts.h --
 *
 *    The names the driver binding chooses: the settings it reads and the
 *    accepted range of the working-set probe.
 */
#pragma once

#include <cstdint>

/* Driver binding. */
#define HOSTCFG_SKIP_WS_PROBE "host.skipWorkingSetProbe"
#define HOSTCFG_WS_PROBE_NO_TRIAL "host.workingSetProbe.noTrial"
#define HOSTCFG_DUMP_LOW_PAGES "host.dumpLowMemoryPages"
#define HOSTCFG_ALLOWED_SPREAD "host.tscAllowedSpread"
#define HOSTCFG_FORCE_DRIVER_CLOCK "host.useDriverTimeSource"
#define HOSTCFG_TRUST_TSC "host.trustTsc"
#define HOSTCFG_FEATURE_SWITCH "pref.host.enableDriverFeatures"

/* The working-set probe's accepted total change of the watched field (pages). */
constexpr uint64_t HOST_WS_PROBE_MIN_TOTAL = 1;
constexpr uint64_t HOST_WS_PROBE_MAX_TOTAL = 0x100000;
