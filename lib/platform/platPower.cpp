/*
 * platPower.cpp --
 *
 *    The host's batteries and adapters from sysfs (contract in
 *    platPower.h).
 */
#include "platform/platPower.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platDevNode.h"

namespace {

// Reads the host's power supplies from sysfs into a snapshot of plain values and answers questions
// about such snapshots without going back to the files. PlatPower_Snapshot lists and sorts the
// supply directories and hands those of type Battery to ReadBattery. Its values come through
// ReadAttr, with ReadNumber and Milli turning the text into numbers or a fallback.
// PlatPower_GetBattery and PlatPower_Compare work only on snapshots already filled, so finding a
// change takes one snapshot before and one after. No state is kept between calls.
std::string
SupplyRoot(void)
{
   // The result is copied into path before it is freed. Null becomes an empty path, which opendir
   // cannot open, so the snapshot then finds no supplies.
   char *root = PlatDevNode_SysfsPath("class/power_supply");
   std::string path = root != nullptr ? root : "";
   free(root);
   return path;
}

/* The first line of a sysfs attribute, "" when it cannot be read. */
std::string
ReadAttr(const std::string &dir, const char *name)
{
   std::string path = dir + "/" + name;
   FILE *f = fopen(path.c_str(), "r");
   if (f == nullptr) {
      return "";
   }
   char line[128] = "";
   if (fgets(line, sizeof line, f) == nullptr) {
      line[0] = '\0';
   }
   fclose(f);
   std::string s = line;
   // sysfs ends a value with a newline. Without the trim, "Charging" would not compare equal, and
   // ReadNumber would reject numbers because of the character left after the digits.
   while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
      s.pop_back();
   }
   return s;
}

/* A numeric attribute, or fallback when it is missing or not a number. */
int64_t
ReadNumber(const std::string &dir, const char *name, int64_t fallback)
{
   std::string s = ReadAttr(dir, name);
   if (s.empty()) {
      return fallback;
   }
   char *end = nullptr;
   long long v = strtoll(s.c_str(), &end, 10);
   // The whole text must be a number: "12abc" stops the parse at 'a' and gives the fallback, not
   // 12.
   return end != nullptr && *end == '\0' ? (int64_t)v : fallback;
}

/* A micro-unit attribute in milli-units, -1 when unknown. */
int32_t
Milli(const std::string &dir, const char *name)
{
   int64_t v = ReadNumber(dir, name, -1);
   if (v < 0) {
      return -1;
   }
   // Drops the fraction, so 11400999 µV becomes 11400 mV. The result is capped because a 64-bit
   // reading may still exceed the 32-bit field after the division.
   v /= 1000;
   return v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

void
ReadBattery(const std::string &dir, PlatPowerBattery *b)
{
   *b = PlatPowerBattery{};
   // Zero would read as an empty battery with no time left, so unknown is set first. The absent
   // case returns before percent is read, and remainingSeconds is written only when discharging.
   b->percent = -1;
   b->remainingSeconds = -1;
   // A supply without a "present" attribute counts as present; only an explicit 0 takes this
   // branch.
   if (ReadNumber(dir, "present", 1) == 0) {
      b->status = PLATPOWER_STATUS_NONE;
      b->kind = PLATPOWER_KIND_ABSENT;
      b->chargeState = PLATPOWER_IDLE;
      b->designCapacity = b->lastFullCapacity = b->designVoltage = -1;
      b->warningCapacity = b->lowCapacity = b->granularity1 = b->granularity2 = -1;
      b->presentRate = b->remainingCapacity = b->presentVoltage = -1;
      return;
   }
   std::string status = ReadAttr(dir, "status");
   // Other values, such as "Full" or "Not charging", and a missing attribute count as idle.
   b->chargeState = status == "Charging"      ? PLATPOWER_CHARGING
                    : status == "Discharging" ? PLATPOWER_DISCHARGING
                                              : PLATPOWER_IDLE;
   int64_t capacity = ReadNumber(dir, "capacity", -1);
   b->percent = capacity >= 0 && capacity <= 100 ? (int32_t)capacity : -1;
   // The level the supply reports wins over the percentage. With a missing or other level, the
   // percentage decides: 5 is still critical, 6 to 20 low, 21 and up high.
   std::string level = ReadAttr(dir, "capacity_level");
   if (level == "Critical") {
      b->status = PLATPOWER_STATUS_CRITICAL;
      b->kind = PLATPOWER_KIND_CRITICAL;
   } else if (level == "Low") {
      b->status = PLATPOWER_STATUS_LOW;
   } else if (level == "Normal" || level == "High" || level == "Full") {
      b->status = PLATPOWER_STATUS_HIGH;
   } else if (b->percent >= 0) {
      b->status = b->percent <= 5 ? PLATPOWER_STATUS_CRITICAL
                  : b->percent <= 20 ? PLATPOWER_STATUS_LOW
                                     : PLATPOWER_STATUS_HIGH;
   } else {
      b->status = PLATPOWER_STATUS_UNKNOWN;
   }
   /* Energy (µWh, power units) when the supply reports it, else charge (µAh). */
   b->unitIsPower = !ReadAttr(dir, "energy_full_design").empty() ||
                    !ReadAttr(dir, "energy_now").empty();
   // All four names are picked by the one flag, so capacities and rate share a unit family; the
   // remaining time below divides one by the other.
   const char *design = b->unitIsPower ? "energy_full_design" : "charge_full_design";
   const char *full = b->unitIsPower ? "energy_full" : "charge_full";
   const char *now = b->unitIsPower ? "energy_now" : "charge_now";
   const char *rate = b->unitIsPower ? "power_now" : "current_now";
   b->designCapacity = Milli(dir, design);
   b->lastFullCapacity = Milli(dir, full);
   b->remainingCapacity = Milli(dir, now);
   b->presentRate = Milli(dir, rate);
   b->designVoltage = Milli(dir, "voltage_min_design");
   b->presentVoltage = Milli(dir, "voltage_now");
   b->technology = 0;
   // The thresholds are a tenth and a twentieth of the design capacity, or of the last full
   // capacity when the design is unknown: 50000 mWh gives 5000 and 2500.
   int32_t base = b->designCapacity >= 0 ? b->designCapacity : b->lastFullCapacity;
   b->warningCapacity = base >= 0 ? base / 10 : -1;
   b->lowCapacity = base >= 0 ? base / 20 : -1;
   b->granularity1 = base >= 0 ? 1 : -1;
   b->granularity2 = base >= 0 ? 1 : -1;
   if (b->chargeState == PLATPOWER_DISCHARGING && b->presentRate > 0 &&
       b->remainingCapacity >= 0) {
      // Capacity over rate is hours, so 30000 mWh at 15000 mW gives 7200 seconds. The product is
      // widened first because above 596523 it would overflow 32 bits; the test for a positive rate
      // rules out a division by zero.
      b->remainingSeconds = (int64_t)b->remainingCapacity * 3600 / b->presentRate;
   }
}

// Covers what gives change level 2. The warning, low and granularity values are left out because
// ReadBattery derives them from the two capacities compared here.
bool
SameInformation(const PlatPowerBattery &a, const PlatPowerBattery &b)
{
   return a.kind == b.kind && a.unitIsPower == b.unitIsPower &&
          a.designCapacity == b.designCapacity && a.lastFullCapacity == b.lastFullCapacity &&
          a.technology == b.technology && a.designVoltage == b.designVoltage;
}

// Covers what gives change level 1. remainingSeconds needs no test of its own, since it follows
// from the charge state, rate and remaining capacity.
bool
SameState(const PlatPowerBattery &a, const PlatPowerBattery &b)
{
   return a.status == b.status && a.chargeState == b.chargeState && a.percent == b.percent &&
          a.presentRate == b.presentRate && a.remainingCapacity == b.remainingCapacity &&
          a.presentVoltage == b.presentVoltage;
}

}  // namespace

void
PlatPower_Snapshot(PlatPowerSnapshot *out)
{
   *out = PlatPowerSnapshot{};
   out->adapterStatus = PLATPOWER_ADAPTER_UNKNOWN;
   std::string root = SupplyRoot();
   std::vector<std::string> names;
   if (DIR *d = opendir(root.c_str())) {
      while (struct dirent *e = readdir(d)) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      closedir(d);
   }
   // readdir promises no order. Sorting gives each battery the same index from one snapshot to the
   // next while the set of names is unchanged, which PlatPower_Compare needs because it pairs
   // batteries by position.
   std::sort(names.begin(), names.end());
   bool anyOnline = false;
   bool anyOffline = false;
   for (const std::string &name : names) {
      std::string dir = root + "/" + name;
      std::string type = ReadAttr(dir, "type");
      if (type == "Battery") {
         // Batteries beyond the array's size are skipped; after the sort, the ones kept are the
         // first by name.
         if (out->batteryCount < PLATPOWER_MAX_BATTERIES) {
            ReadBattery(dir, &out->batteries[out->batteryCount++]);
         }
      } else if (type == "Mains" || type == "USB") {
         std::string online = ReadAttr(dir, "online");
         // Two flags make the result independent of the order of the adapters: one reading 0 and
         // another reading 1 give on line either way.
         anyOnline = anyOnline || online == "1";
         anyOffline = anyOffline || online == "0";
      }
   }
   out->adapterStatus = anyOnline    ? PLATPOWER_ADAPTER_ONLINE
                        : anyOffline ? PLATPOWER_ADAPTER_OFFLINE
                                     : PLATPOWER_ADAPTER_UNKNOWN;
}

bool
PlatPower_GetBattery(const PlatPowerSnapshot *snapshot, uint32_t index, PlatPowerBattery *out)
{
   // Callers count from 1 and the array from 0. An index of 0 or past the count leaves *out
   // untouched.
   if (index == 0 || index > snapshot->batteryCount) {
      return false;
   }
   *out = snapshot->batteries[index - 1];
   return true;
}

uint32_t
PlatPower_Compare(const PlatPowerSnapshot *before, const PlatPowerSnapshot *after,
                  uint32_t *events, uint32_t *eventCount)
{
   uint32_t level = 0;
   if (before->batteryCount != after->batteryCount) {
      level = 2;
   } else {
      for (uint32_t i = 0; i < after->batteryCount; i++) {
         if (!SameInformation(before->batteries[i], after->batteries[i])) {
            // Level 2 is final: the state test runs only while the level is 0, so a later battery
            // cannot lower it.
            level = 2;
         } else if (level == 0 && !SameState(before->batteries[i], after->batteries[i])) {
            level = 1;
         }
      }
   }
   *eventCount = 0;
   if (before->adapterStatus != after->adapterStatus) {
      events[(*eventCount)++] = PLATPOWER_EVENT_SOURCE;
   }
   return level;
}

uint16_t
PlatPower_TimeWord(int64_t seconds)
{
   if (seconds < 0) {
      return 0xFFFF;
   }
   int64_t minutes = seconds / 60;
   // 0xFFFF is kept for unknown, so 65535 minutes or more is reported as 0xFFFE. Seconds are
   // rounded down: 119 gives 1 minute.
   return minutes >= 0xFFFF ? 0xFFFE : (uint16_t)minutes;
}
