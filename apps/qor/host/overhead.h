/*
 * overhead.h --
 *
 *    The memory overhead model: how much host memory the machine needs
 *    besides guest RAM, in named categories, for the configured processor
 *    count (n), guest memory in 4 KB pages (m) and display memory in pages
 *    (s). The first table (71 entries) is the VM process's and the
 *    monitor's own needs in four sections, [0, 5), [5, 61), [61, 66) and
 *    [66, 71); entries 65 and 70 sum the second table (26 entries: the
 *    monitor's figures X, Y and Z). Kinds 2 and 3 count into total A,
 *    kinds 0 and 1 into total B, kinds 4 and 5 into neither.
 *
 *    At power-on Overhead_Start computes the model and sends the change of
 *    the three totals to the kernel driver; the host memory allocator
 *    records per category what it really used (Overhead_AddUsed).
 *
 *    Process-wide; the main thread only.
 */
#pragma once

#include <cstdint>

enum {
   OVERHEAD_ENTRIES = 71,
   OVERHEAD_MONITOR_ENTRIES = 26,
   OVERHEAD_NAME_SIZE = 24,
   OVERHEAD_SUMMARY_XZ = 65,
   OVERHEAD_SUMMARY_Y = 70,
};
/* The main driver's control that takes the change of the three totals (three signed words). */
constexpr uint32_t OVERHEAD_DRIVER_CODE = 0x81013F8Cu;

#define OVERHEAD_SETTING_TOTAL "overhead.total%c"

struct OverheadEntry {
   char name[OVERHEAD_NAME_SIZE];
   uint32_t estimate;
   uint32_t used;
   uint32_t kind;
};

struct MonitorEntry {
   char name[OVERHEAD_NAME_SIZE];
   uint32_t xEstimate, xUsed;
   uint32_t yEstimate, yUsed;
   uint32_t zEstimate, zUsed;
};

struct OverheadParams {
   uint8_t flagA;           // the monitor's second figures are kept
   uint8_t flagB;           // the large-page reserve is needed
   uint32_t n;              // virtual processors
   uint32_t m;              // guest memory, pages
   uint32_t s;              // display memory, pages
   uint32_t deviceCount;    // the machine's storage devices
   uint32_t commandPages;   // the display's command buffer, pages
   OverheadEntry *table;
   MonitorEntry *monitor;
};

struct OverheadTotals {
   uint32_t a, b, c;
};

/* Fills the parameters from the configuration for memoryPages of guest memory. */
void Overhead_SetParams(uint32_t memoryPages, uint8_t flag);
OverheadParams *Overhead_GetParams(void);
void Overhead_Compute(bool verbose);
void Overhead_Totals(OverheadTotals *out);
void Overhead_SectionTotals(OverheadTotals *out);
void Overhead_AddUsed(const char *name, uint32_t pages);
/* The power-on step: true. */
bool Overhead_Start(void);
void Overhead_Stop(void);
void Overhead_Clear(void);
void Overhead_Print(bool used);
void Overhead_Dump(const OverheadParams *model, bool shortForm);
void Overhead_SetVerbose(bool on);

const OverheadEntry *Overhead_Entry(int index);
const MonitorEntry *Overhead_MonitorEntry(int index);
/* Entry 6's formula. */
uint32_t Overhead_PagesFor(uint32_t a, uint32_t b, uint32_t c);
uint32_t Overhead_SizeA(uint32_t m, uint32_t s, uint32_t n, uint32_t span);
uint32_t Overhead_SizeB(uint32_t m, uint32_t s, uint32_t n);

/* The calls into the monitor side (this host records them): their arguments, in order. */
struct OverheadMonitorCall {
   uint32_t args[5];
   int count;
};
int Overhead_MonitorCalls(OverheadMonitorCall *out, int max);
