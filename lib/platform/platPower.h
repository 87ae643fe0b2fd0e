/*
 * platPower.h --
 *
 *    The host's batteries, AC adapters and power events, as the system's
 *    battery and power-status queries see them: read from the power
 *    supplies of sysfs ("class/power_supply" under the sysfs root of
 *    platDevNode.h, PELQAR_SYSFS, so that tests build a fake tree). Each
 *    snapshot reads the tree afresh; nothing is cached.
 *
 *    Batteries are numbered from 1 in the order of their sysfs names. A
 *    battery's status: 0 high, 1 low, 2 critical, 3 no battery, 4 unknown
 *    (from "present" and "capacity_level"); its charge state: 0 charging,
 *    1 discharging, 2 neither. The adapter status: 0 on line, 1 off line,
 *    2 unknown (no adapter, or an "online" value other than 1 or 0; with
 *    several adapters, on line when any is).
 *
 *    Changes between two snapshots (PlatPower_Compare) give a change
 *    level (0 none, 1 a battery's state changed, 2 a battery's information
 *    changed, or a battery came or went) and the power events, in order:
 *    PLATPOWER_EVENT_SOURCE when the adapter status changed.
 */
#pragma once

#include <cstdint>

enum {
   PLATPOWER_MAX_BATTERIES = 4,
   PLATPOWER_STATUS_HIGH = 0,
   PLATPOWER_STATUS_LOW = 1,
   PLATPOWER_STATUS_CRITICAL = 2,
   PLATPOWER_STATUS_NONE = 3,
   PLATPOWER_STATUS_UNKNOWN = 4,
   PLATPOWER_CHARGING = 0,
   PLATPOWER_DISCHARGING = 1,
   PLATPOWER_IDLE = 2,
   PLATPOWER_ADAPTER_ONLINE = 0,
   PLATPOWER_ADAPTER_OFFLINE = 1,
   PLATPOWER_ADAPTER_UNKNOWN = 2,
   PLATPOWER_KIND_NORMAL = 0,
   PLATPOWER_KIND_CRITICAL = 2,
   PLATPOWER_KIND_ABSENT = 3,
   PLATPOWER_EVENT_SOURCE = 1,
   PLATPOWER_MAX_EVENTS = 8,
};

/* One battery; capacities in mWh (unitIsPower) or mAh, voltages in mV, -1 unknown. */
struct PlatPowerBattery {
   uint32_t status;          // PLATPOWER_STATUS_*
   uint32_t chargeState;     // PLATPOWER_CHARGING ...
   uint32_t kind;            // PLATPOWER_KIND_*
   int32_t percent;          // 0-100, -1 unknown
   int64_t remainingSeconds; // -1 unknown (only while discharging)
   bool unitIsPower;
   int32_t designCapacity;
   int32_t lastFullCapacity;
   uint32_t technology;      // 1 not rechargeable, 0 rechargeable
   int32_t designVoltage;
   int32_t warningCapacity;
   int32_t lowCapacity;
   int32_t granularity1;
   int32_t granularity2;
   int32_t presentRate;      // mW or mA
   int32_t remainingCapacity;
   int32_t presentVoltage;
};

struct PlatPowerSnapshot {
   uint32_t batteryCount;
   PlatPowerBattery batteries[PLATPOWER_MAX_BATTERIES];
   uint32_t adapterStatus;   // PLATPOWER_ADAPTER_*
};

/* Reads every supply. */
void PlatPower_Snapshot(PlatPowerSnapshot *out);
/* Battery index (from 1) of a snapshot; false when there is none. */
bool PlatPower_GetBattery(const PlatPowerSnapshot *snapshot, uint32_t index,
                          PlatPowerBattery *out);
/*
 * What changed from before to after: the change level, and the power
 * events (at most PLATPOWER_MAX_EVENTS) with their count.
 */
uint32_t PlatPower_Compare(const PlatPowerSnapshot *before, const PlatPowerSnapshot *after,
                           uint32_t *events, uint32_t *eventCount);
/* The 16-bit remaining-time word of the power-status block: minutes, 0xFFFF unknown. */
uint16_t PlatPower_TimeWord(int64_t seconds);
