/*
 * monitor.cpp --
 *
 *    The monitor table and its default (see monitor.h).
 */
#include "qor/monitor.h"

#include <atomic>

// The whole state of the default table: run entry sets it, and both run exit and stop clear it, so
// stopping twice or before a start does no harm. Being atomic, it can be set and read from
// different threads.
static std::atomic<bool> monitorRunning{false};

static void
MonitorDefaultRunEntry(void)
{
   monitorRunning.store(true);
}

static void
MonitorDefaultRunExit(void)
{
   monitorRunning.store(false);
}

static void
MonitorDefaultNothing(void)
{
}

static bool
MonitorDefaultIsRunning(void)
{
   return monitorRunning.load();
}

static void
MonitorDefaultStop(void)
{
   monitorRunning.store(false);
}

static bool
MonitorDefaultNo(void)
{
   return false;
}

static void
MonitorDefaultBusy(bool on)
{
   (void)on;
}

static uint32_t
MonitorDefaultModeWord(void)
{
   return 0;
}

// Filled by position, so the order must follow the fields of MonitorOps. Several slots share a
// signature, and swapping two of those would still compile. MonitorDefaultNo answers both
// mustStopNow and acceptsActivity.
static const MonitorOps monitorDefault = {
   MonitorDefaultRunEntry, MonitorDefaultRunExit, MonitorDefaultNothing,
   MonitorDefaultIsRunning, MonitorDefaultStop,   MonitorDefaultNo,
   MonitorDefaultNo,        MonitorDefaultBusy,   MonitorDefaultNothing,
   MonitorDefaultNothing,   MonitorDefaultModeWord,
};

static const MonitorOps *monitorOps = &monitorDefault;

const MonitorOps *
Monitor_Get(void)
{
   return monitorOps;
}

const MonitorOps *
Monitor_Install(const MonitorOps *ops)
{
   const MonitorOps *previous = monitorOps;
   // Null selects the default, so the pointer is never null and callers use Monitor_Get's result
   // unchecked. Passing the returned table back restores the earlier state.
   monitorOps = ops != nullptr ? ops : &monitorDefault;
   return previous;
}

static bool
MonitorDefaultMemorySizes(uint64_t *a, uint64_t *b)
{
   *a = 0;
   *b = 0;
   // True together with two zeros: the query succeeds, and the sizes are simply 0.
   return true;
}

static const MonitorDriverOps monitorDriverDefault = {MonitorDefaultNothing,
                                                      MonitorDefaultMemorySizes};
static const MonitorDriverOps *monitorDriverOps = &monitorDriverDefault;

const MonitorDriverOps *
Monitor_InstallDriverOps(const MonitorDriverOps *ops)
{
   const MonitorDriverOps *previous = monitorDriverOps;
   monitorDriverOps = ops != nullptr ? ops : &monitorDriverDefault;
   return previous;
}

void
Monitor_DriverSetup(void)
{
   monitorDriverOps->driverSetup();
}

bool
Monitor_GetMemorySizes(uint64_t *a, uint64_t *b)
{
   return monitorDriverOps->memorySizes(a, b);
}
