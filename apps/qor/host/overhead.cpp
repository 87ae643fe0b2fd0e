/*
 * overhead.cpp --
 *
 *    The memory overhead model (contract in overhead.h). Every entry is
 *    one row of a coefficient table: value = perCpu * n + m / memDiv +
 *    s / dispDiv + constant (a divisor of 0 leaves its term out); the few
 *    entries with formulas of their own are marked special. The rows
 *    without a fixed formula are this host's estimates of the category.
 */
#include "qor/host/overhead.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/disk/diskSlots.h"
#include "qor/driver/driver.h"
#include "qor/state/displayMem.h"
#include "qor/state/guestMem.h"
#include "qor/vcpu/vcpu.h"

namespace {

enum Special : uint8_t {
   PLAIN = 0,
   LARGE_PAGES,   // 4096 with flag B, else 0
   PAGES_FOR,     // Overhead_PagesFor (n, m, s)
   COMMAND_PAGES, // 512, then the display's command-buffer pages
   SUMMARY_XZ,
   SUMMARY_Y,
};

struct Row {
   const char *name;
   uint8_t kind;
   uint32_t perCpu;
   uint32_t memDiv;
   uint32_t dispDiv;
   uint32_t constant;
   Special special;
};

/* The first table, section by section. */
const Row kRows[OVERHEAD_ENTRIES] = {
   /* [0, 5): the monitor's fixed reserve. */
   {"monStack", 5, 256, 0, 0, 0, PLAIN},
   {"monHeap", 5, 0, 0, 0, 0x4000, PLAIN},
   {"monGuard", 5, 0, 0, 0, 2, PLAIN},
   {"monLargePages", 4, 0, 0, 0, 0, LARGE_PAGES},
   {"monSpare", 4, 0, 0, 0, 0, PLAIN},
   /* [5, 61): the VM process. */
   {"qorBase", 2, 1, 0, 0, 83, PLAIN},
   {"qorPageMap", 2, 0, 0, 0, 0, PAGES_FOR},
   {"qorCode", 2, 0, 0, 0, 2048, PLAIN},
   {"qorData", 2, 0, 0, 0, 768, PLAIN},
   {"qorHeap", 2, 8, 0, 0, 1024, PLAIN},
   {"qorLog", 2, 0, 0, 0, 64, PLAIN},
   {"qorConfig", 2, 0, 0, 0, 32, PLAIN},
   {"qorVmdb", 2, 0, 0, 0, 256, PLAIN},
   {"qorPoll", 2, 0, 0, 0, 16, PLAIN},
   {"qorWorkers", 2, 0, 0, 0, 512, PLAIN},
   {"qorCheckpoint", 2, 0, 0, 0, 256, PLAIN},
   {"qorReplay", 2, 0, 0, 0, 128, PLAIN},
   {"qorVcpuThreads", 2, 19, 0, 0, 1324, PLAIN},
   {"qorSharedArea", 2, 0, 0, 0, 64, PLAIN},
   {"qorMonChannels", 2, 2, 0, 0, 16, PLAIN},
   {"qorPortTable", 2, 0, 0, 0, 64, PLAIN},
   {"qorPciBus", 2, 0, 0, 0, 32, PLAIN},
   {"qorPlatform", 2, 0, 0, 0, 48, PLAIN},
   {"qorLegacy", 2, 0, 0, 0, 48, PLAIN},
   {"qorFloppy", 2, 0, 0, 0, 16, PLAIN},
   {"qorCmos", 2, 0, 0, 0, 4, PLAIN},
   {"qorNvram", 2, 0, 0, 0, 64, PLAIN},
   {"qorFirmware", 2, 0, 0, 0, 128, PLAIN},
   {"qorScsi", 2, 0, 0, 0, 96, PLAIN},
   {"qorIde", 2, 0, 0, 0, 64, PLAIN},
   {"qorDiskCache", 2, 0, 4096, 0, 256, PLAIN},
   {"qorDiskRequests", 2, 0, 0, 0, 128, PLAIN},
   {"qorNet", 2, 0, 0, 0, 192, PLAIN},
   {"qorNetRings", 2, 0, 0, 0, 160, PLAIN},
   {"qorNetFilter", 2, 0, 0, 0, 160, PLAIN},
   {"qorUsb", 2, 0, 0, 0, 128, PLAIN},
   {"qorSound", 2, 0, 0, 0, 96, PLAIN},
   {"qorSerial", 2, 0, 0, 0, 8, PLAIN},
   {"qorParallel", 2, 0, 0, 0, 4, PLAIN},
   {"qorInput", 2, 0, 0, 0, 64, PLAIN},
   {"qorClipboard", 2, 0, 0, 0, 17, PLAIN},
   {"qorScreens", 2, 0, 0, 0, 32, PLAIN},
   {"qorDisplayLayer", 2, 0, 0, 0, 160, PLAIN},
   {"qorDisplayFb", 2, 0, 0, 0, 512, PLAIN},
   {"qorDisplay3d", 2, 0, 0, 0, 1024, PLAIN},
   {"qorDisplayCmd", 2, 0, 0, 0, 512, PLAIN},
   {"qorDisplayCmdBuf", 2, 0, 0, 0, 512, COMMAND_PAGES},
   {"qorVga", 2, 0, 0, 0, 64, PLAIN},
   {"qorScreenshot", 2, 0, 0, 0, 32, PLAIN},
   {"qorTools", 2, 0, 0, 0, 128, PLAIN},
   {"qorGuestMem", 3, 0, 1, 0, 0, PLAIN},
   {"qorGuestMemMeta", 3, 0, 1024, 0, 16, PLAIN},
   {"qorDisplayMem", 3, 0, 0, 1, 0, PLAIN},
   {"qorPerCpu", 2, 21, 0, 0, 0, PLAIN},
   {"qorTimers", 2, 0, 0, 0, 16, PLAIN},
   {"driverLocked", 0, 0, 0, 0, 512, PLAIN},
   {"driverPerCpu", 0, 4, 0, 0, 0, PLAIN},
   {"driverMemMap", 0, 0, 512, 0, 8, PLAIN},
   {"driverEvents", 0, 0, 0, 0, 16, PLAIN},
   {"qorStats", 2, 1, 0, 0, 16, PLAIN},
   {"qorSpare", 2, 0, 0, 0, 0, PLAIN},
   /* [61, 66): the monitor's first figures, summed in 65. */
   {"monCpuState", 1, 31, 0, 0, 0, PLAIN},
   {"monCpuStack", 1, 3, 0, 0, 0, PLAIN},
   {"monCpuTables", 1, 63, 0, 0, 330, PLAIN},
   {"monShared", 1, 0, 0, 0, 161, PLAIN},
   {"monTablesXZ", 1, 0, 0, 0, 0, SUMMARY_XZ},
   /* [66, 71): the monitor's second figures, summed in 70. */
   {"monCpuState2", 0, 72, 0, 0, 0, PLAIN},
   {"monCpuStack2", 0, 1, 0, 0, 0, PLAIN},
   {"monCpuTables2", 0, 55, 0, 0, 409, PLAIN},
   {"monShared2", 0, 0, 0, 0, 129, PLAIN},
   {"monTablesY", 0, 0, 0, 0, 0, SUMMARY_Y},
};

struct Figure {
   uint32_t perCpu;
   uint32_t memDiv;
   uint32_t constant;
};
struct MonitorRow {
   const char *name;
   Figure x, y, z;
   uint8_t special;   // 1: entry 0's, 2: entry 1's, 3: entry 2's formula
};

const MonitorRow kMonitorRows[OVERHEAD_MONITOR_ENTRIES] = {
   {"pageTables", {}, {}, {}, 1},
   {"physMap", {}, {}, {}, 2},
   {"pageTableRoots", {}, {}, {}, 3},
   {"gdtIdt", {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, 0},
   {"crossCall", {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, 0},
   {"apicState", {0, 0, 0}, {0, 0, 0}, {205, 0, 0}, 0},
   {"timers", {1, 0, 2}, {1, 0, 2}, {0, 0, 0}, 0},
   {"vcpuStack", {17, 0, 0}, {17, 0, 0}, {0, 0, 0}, 0},
   {"traceBuffer", {4, 0, 0}, {8, 0, 0}, {0, 0, 0}, 0},
   {"codeCache", {0, 0, 1024}, {0, 0, 2048}, {0, 0, 0}, 0},
   {"translationCache", {2700, 0, 0}, {4096, 0, 0}, {0, 0, 0}, 0},
   {"shadowTables", {0, 2048, 16}, {0, 1024, 16}, {0, 0, 0}, 0},
   {"ioBitmaps", {2, 0, 0}, {2, 0, 0}, {0, 0, 0}, 0},
   {"msrBitmaps", {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, 0},
   {"fpuState", {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, 0},
   {"hypercallPages", {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 0},
   {"eventRings", {0, 0, 8}, {0, 0, 8}, {0, 0, 0}, 0},
   {"deviceShadow", {0, 0, 32}, {0, 0, 32}, {0, 0, 0}, 0},
   {"memSched", {0, 4096, 4}, {0, 2048, 4}, {0, 0, 0}, 0},
   {"swapMeta", {0, 8192, 0}, {0, 4096, 0}, {0, 0, 0}, 0},
   {"sharingHints", {0, 16384, 0}, {0, 8192, 0}, {0, 0, 0}, 0},
   {"statsCounters", {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, 0},
   {"debugState", {0, 0, 4}, {0, 0, 4}, {0, 0, 0}, 0},
   {"nmiStacks", {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, 0},
   {"userCalls", {0, 0, 16}, {0, 0, 16}, {0, 0, 0}, 0},
   {"spare", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0},
};

OverheadEntry table[OVERHEAD_ENTRIES];
MonitorEntry monitor[OVERHEAD_MONITOR_ENTRIES];
OverheadParams params;
OverheadTotals sent;   // the totals last reported to the driver
bool verbose = false;
int sections[5] = {0, 5, 61, 66, 71};
std::vector<OverheadMonitorCall> monitorCalls;

uint32_t
Formula(uint32_t perCpu, uint32_t memDiv, uint32_t dispDiv, uint32_t constant)
{
   const OverheadParams &p = params;
   return perCpu * p.n + (memDiv != 0 ? p.m / memDiv : 0) + (dispDiv != 0 ? p.s / dispDiv : 0) +
          constant;
}

uint32_t
FigureOf(const Figure &f)
{
   return Formula(f.perCpu, f.memDiv, 0, f.constant);
}

void
Overhead_SetEntry(int i, uint32_t value, bool copyName)
{
   table[i].estimate = value;
   table[i].kind = kRows[i].kind;
   if (copyName) {
      snprintf(table[i].name, sizeof table[i].name, "%s", kRows[i].name);
   }
}

void
Summaries(void)
{
   uint32_t est = 0, used = 0, yEst = 0, yUsed = 0;
   for (const MonitorEntry &e : monitor) {
      est += e.xEstimate + e.zEstimate;
      used += e.xUsed + e.zUsed;
      yEst += e.yEstimate;
      yUsed += e.yUsed;
   }
   table[OVERHEAD_SUMMARY_XZ].estimate = est;
   table[OVERHEAD_SUMMARY_XZ].used = used;
   table[OVERHEAD_SUMMARY_Y].estimate = yEst;
   table[OVERHEAD_SUMMARY_Y].used = yUsed;
}

void
Sum(int from, int to, OverheadTotals *out)
{
   *out = OverheadTotals{};
   for (int i = from; i < to; i++) {
      if (table[i].kind == 2 || table[i].kind == 3) {
         out->a += table[i].estimate;
      } else if (table[i].kind == 0 || table[i].kind == 1) {
         out->b += table[i].estimate;
      }
   }
}

void
MonitorCall(std::initializer_list<uint32_t> args)
{
   OverheadMonitorCall c{};
   for (uint32_t a : args) {
      if (c.count < 5) {
         c.args[c.count++] = a;
      }
   }
   monitorCalls.push_back(c);
}

}  // namespace

uint32_t
Overhead_PagesFor(uint32_t a, uint32_t b, uint32_t c)
{
   uint32_t x = 12 * a + 15;
   uint32_t p = x;
   p |= p >> 1;
   p |= p >> 2;
   p |= p >> 4;
   p |= p >> 8;
   p |= p >> 16;
   p += 1;
   uint32_t e = 4096 / p;
   if (e == 0) {
      e = 1;
   }
   return (e + b + c + 0x502FF) / e + 64;
}

/* One page of tables for each span bytes of guest and display memory, and one root. */
uint32_t
Overhead_SizeA(uint32_t m, uint32_t s, uint32_t, uint32_t span)
{
   uint32_t pagesPerSpan = span >> 12;
   return pagesPerSpan == 0 ? 1 : (m + s + pagesPerSpan - 1) / pagesPerSpan + 1;
}

/* The physical map: 8 bytes per page, and two pages per processor. */
uint32_t
Overhead_SizeB(uint32_t m, uint32_t s, uint32_t n)
{
   return (m + s + 511) / 512 + 2 * n;
}

void
Overhead_SetParams(uint32_t memoryPages, uint8_t flag)
{
   int32_t n = Config_GetLong(1, "%s", VCPU_COUNT_SETTING);
   int32_t vram = Config_GetLong(0, "%s", DISPLAYMEM_SETTING_SIZE);
   params.flagA = flag;
   params.flagB = Config_GetBool(false, "%s", "overhead.largePages") ? 1 : 0;
   params.n = n >= 1 && n <= 64 ? (uint32_t)n : 1;
   params.m = memoryPages;
   params.s = vram > 0 ? (uint32_t)vram / 4096 : 0;
   uint32_t devices = 0;
   for (DiskDevice *d = Disk_StorageList(); d != nullptr; d = d->next) {
      devices++;
   }
   params.deviceCount = devices;
   params.commandPages = params.s / 16 > 512 ? params.s / 16 : 512;
   params.table = table;
   params.monitor = monitor;
}

OverheadParams *
Overhead_GetParams(void)
{
   return &params;
}

void
Overhead_Compute(bool copyNames)
{
   for (int i = 0; i < OVERHEAD_MONITOR_ENTRIES; i++) {
      const MonitorRow &r = kMonitorRows[i];
      MonitorEntry &e = monitor[i];
      uint32_t n = params.n, m = params.m, s = params.s;
      switch (r.special) {
      case 1:
         e.xEstimate = Overhead_SizeA(m, s, n, 0x10000) * n;
         e.yEstimate = Overhead_SizeA(m, s, n, 0x80000) * n;
         e.zEstimate = 0;
         break;
      case 2:
         e.xEstimate = e.yEstimate = 0;
         e.zEstimate = Overhead_SizeB(m, s, n);
         break;
      case 3:
         e.xEstimate = e.yEstimate = n * ((((m + 0x7FFF) >> 15) * 4 + 0x1017) >> 12);
         e.zEstimate = 0;
         break;
      default:
         e.xEstimate = FigureOf(r.x);
         e.yEstimate = FigureOf(r.y);
         e.zEstimate = FigureOf(r.z);
         break;
      }
      if (copyNames) {
         snprintf(e.name, sizeof e.name, "%s", r.name);
      }
   }
   for (int i = 0; i < OVERHEAD_ENTRIES; i++) {
      const Row &r = kRows[i];
      uint32_t value = Formula(r.perCpu, r.memDiv, r.dispDiv, r.constant);
      if (r.special == LARGE_PAGES) {
         value = params.flagB != 0 ? 4096 : 0;
      } else if (r.special == PAGES_FOR) {
         value = Overhead_PagesFor(params.n, params.m, params.s);
      }
      Overhead_SetEntry(i, value, copyNames);
      if (r.special == COMMAND_PAGES) {
         table[i].estimate = params.commandPages;   // the entry's total, set once known
      }
   }
   Summaries();
   if (params.flagA == 0 && params.flagB == 0) {
      for (MonitorEntry &e : monitor) {
         e.yEstimate = 0;
      }
      for (int i = sections[3]; i < sections[4]; i++) {
         table[i].estimate = 0;
      }
   }
}

void
Overhead_Totals(OverheadTotals *out)
{
   Sum(0, OVERHEAD_ENTRIES, out);
   out->c = 0;
   uint32_t *values[3] = {&out->a, &out->b, &out->c};
   const char letters[3] = {'A', 'B', 'C'};
   for (int i = 0; i < 3; i++) {
      char name[32];
      snprintf(name, sizeof name, OVERHEAD_SETTING_TOTAL, letters[i]);
      if (Config_IsDefault("%s", name)) {
         continue;
      }
      int32_t v = Config_GetLong(0, "%s", name);
      uint32_t set = v > 0 ? (uint32_t)v : 0;
      if (set < *values[i]) {
         Log_Message("Overhead: total %c is set to %u pages, below the %u computed.\n",
                     letters[i], set, *values[i]);
      }
      *values[i] = set;
   }
}

void
Overhead_SectionTotals(OverheadTotals *out)
{
   Sum(sections[3], sections[4], out);
}

void
Overhead_AddUsed(const char *name, uint32_t pages)
{
   if (name != nullptr) {
      for (OverheadEntry &e : table) {
         size_t n = strnlen(e.name, sizeof e.name);
         if (n > 0 && strncmp(name, e.name, n) == 0) {
            e.used += pages;
            return;
         }
      }
   }
   Log_Warning("Overhead: no category \"%s\" for %u pages.\n", name != nullptr ? name : "",
               pages);
}

bool
Overhead_Start(void)
{
   int32_t mb = GuestMem_GetSizeMB();
   Overhead_SetParams(mb > 0 ? (uint32_t)mb * 256 : 0, 0);
   Overhead_Compute(true);
   OverheadTotals t;
   Overhead_Totals(&t);
   int32_t deltas[3] = {(int32_t)(t.a - sent.a), (int32_t)(t.b - sent.b),
                        (int32_t)(t.c - sent.c)};
   if (Driver_Call(OVERHEAD_DRIVER_CODE, 0, deltas, sizeof deltas) < 0) {
      Log_Message("Overhead: the driver refused the change of the totals.\n");
   } else {
      sent = t;
   }
   Log_Message("Overhead: %u pages for the process, %u for the monitor (changes %d, %d, %d).\n",
               t.a, t.b, deltas[0], deltas[1], deltas[2]);
   if (verbose) {
      MonitorCall({params.m, params.s, params.n, 4, 4});
      Overhead_Print(false);
   }
   MonitorCall({});
   return true;
}

void
Overhead_Stop(void)
{
   Overhead_Print(true);
   sections[1] = sections[2] = sections[3] = 0;
   sections[4] = 0;
   verbose = false;
}

void
Overhead_Clear(void)
{
   memset(table, 0, sizeof table);
   memset(monitor, 0, sizeof monitor);
   params = OverheadParams{};
   sent = OverheadTotals{};
   sections[0] = 0;
   sections[1] = 5;
   sections[2] = 61;
   sections[3] = 66;
   sections[4] = 71;
   monitorCalls.clear();
}

void
Overhead_Print(bool used)
{
   if (!used) {
      Summaries();
   }
   for (int s = 0; s < 4; s++) {
      uint32_t total = 0;
      for (int i = sections[s]; i < sections[s + 1]; i++) {
         uint32_t v = used ? table[i].used : table[i].estimate;
         total += v;
         Log_Message("Overhead: %-24s %8u pages (kind %u)\n", table[i].name, v, table[i].kind);
      }
      if (sections[s + 1] > sections[s]) {
         Log_Message("Overhead: section %d: %u pages %s\n", s, total,
                     used ? "used" : "estimated");
      }
   }
}

void
Overhead_Dump(const OverheadParams *model, bool shortForm)
{
   Log_Message("Overhead: the monitor's figures for %u processors\n", model->n);
   Log_Message(shortForm ? "Overhead: name, X, Y, Z\n"
                         : "Overhead: name, X, X used, Y, Y used, Z, Z used\n");
   uint32_t sums[6] = {};
   for (int i = 0; i < OVERHEAD_MONITOR_ENTRIES; i++) {
      const MonitorEntry &e = model->monitor[i];
      const uint32_t v[6] = {e.xEstimate, e.xUsed, e.yEstimate, e.yUsed, e.zEstimate, e.zUsed};
      for (int k = 0; k < 6; k++) {
         sums[k] += v[k];
      }
      if (shortForm) {
         Log_Message("Overhead: %-24s %u %u %u\n", e.name, v[0], v[2], v[4]);
      } else {
         Log_Message("Overhead: %-24s %u %u %u %u %u %u\n", e.name, v[0], v[1], v[2], v[3],
                     v[4], v[5]);
      }
   }
   Log_Message("Overhead: total %u %u %u\n", sums[0], sums[2], sums[4]);
}

void
Overhead_SetVerbose(bool on)
{
   verbose = on;
}

const OverheadEntry *
Overhead_Entry(int index)
{
   return index >= 0 && index < OVERHEAD_ENTRIES ? &table[index] : nullptr;
}

const MonitorEntry *
Overhead_MonitorEntry(int index)
{
   return index >= 0 && index < OVERHEAD_MONITOR_ENTRIES ? &monitor[index] : nullptr;
}

int
Overhead_MonitorCalls(OverheadMonitorCall *out, int max)
{
   int n = 0;
   for (const OverheadMonitorCall &c : monitorCalls) {
      if (n < max) {
         out[n++] = c;
      }
   }
   return n;
}
