/*
 * monitor.h --
 *
 *    The operations the VM process core asks of the monitor layer, the part
 *    that runs the virtual CPUs, in one table. The default table stands in
 *    for a machine without virtual CPUs: it counts as running from the
 *    run-entry step until it is asked to stop, records nothing, and its
 *    mode word is 0. Tests install doubles.
 */
#pragma once

#include <cstdint>

struct MonitorOps {
   void (*runEntry)(void);          /* the machine starts to run */
   void (*runExit)(void);           /* the run is over */
   void (*signalRunExit)(void);     /* leave the run soon (a stop was requested) */
   bool (*isRunning)(void);         /* whether the virtual CPUs still run */
   void (*stopVCpus)(void);         /* stop them */
   bool (*mustStopNow)(void);       /* the machine cannot wait for its user interface */
   bool (*acceptsActivity)(void);   /* activity changes of the virtual CPUs are taken */
   void (*busy)(bool on);           /* a busy section starts or ends */
   void (*notifyWakeUp)(void);      /* a pending wake-up was seen */
   void (*panicStep)(void);         /* the monitor's part of a panic */
   uint32_t (*modeWord)(void);      /* the record/replay mode word */
};

/* The installed table. */
const MonitorOps *Monitor_Get(void);

/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorOps *Monitor_Install(const MonitorOps *ops);

/*
 * The monitor's steps around the host kernel driver, in a table of their
 * own. The default sets nothing up and reports both memory sizes as 0.
 */
struct MonitorDriverOps {
   void (*driverSetup)(void);                      /* once the main driver is open */
   bool (*memorySizes)(uint64_t *a, uint64_t *b);  /* two memory sizes for the driver */
};

/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorDriverOps *Monitor_InstallDriverOps(const MonitorDriverOps *ops);
void Monitor_DriverSetup(void);
bool Monitor_GetMemorySizes(uint64_t *a, uint64_t *b);
