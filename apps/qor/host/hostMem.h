/*
 * hostMem.h --
 *
 *    Host memory admission and memory targets: at power-on, whether the
 *    host can hold the machine's memory (offering a smaller size when a
 *    setting allows it) and the size told to the host kernel driver;
 *    while the machine runs, a periodic recomputation, from the memory
 *    record all VM processes share, of how much host memory this machine
 *    should hold, handed to the driver.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct VMMain;

/* One machine of the shared record as a computation sees it. */
struct HostMemEntry {
   int64_t weight;      /* pages it holds now */
   int64_t alloc;       /* its allocation, changed by the computation */
   int64_t floor;       /* minimum and maximum pages */
   int64_t ceiling;
   uint32_t shares;     /* 0 counts as 1 */
   int64_t size;        /* the machine's size in pages */
   uint32_t activePct;  /* its active percentage */
   uint64_t cost;
};

/* The settings the computation uses. */
struct HostMemParams {
   int64_t overhead;      /* pages: the per-machine overhead setting x 256 */
   uint32_t idleFactor;   /* 25600 / (100 - idle tax) */
   uint32_t levelPercent[4];
   uint32_t levelInterval[4];
   int32_t reclaimBase;
   uint32_t targetLimit;  /* compared unsigned: -1 none */
   uint32_t hostCap;
};

/* Reads the settings (idle tax above 99 as 99, a negative reclaim base as 30). */
void HostMem_ReadParams(HostMemParams *params);

/* The entry's cost from its allocation. */
void HostMem_ComputeCost(HostMemEntry *entry, const HostMemParams *params);

/* The host's level (0-3) for the pages used against the limit L. */
int HostMem_Level(int64_t used, int64_t limit, const HostMemParams *params);

/*
 * Shares the budget out: reclaims from the costliest entries above their
 * floors (surplus below 1) or gives to the cheapest below their ceilings,
 * then balances pairs. Ties go to the first entry found.
 */
void HostMem_ShareOut(HostMemEntry *entries, size_t count, int64_t budget, int64_t fixedPages,
                      const HostMemParams *params);

bool HostMem_CheckSize(uint32_t minimumMB, uint32_t maximumMB, uint32_t sizeMB);
bool HostMem_Admit(uint32_t *pages);
void HostMem_StartTimer(void);
/* Removes the callback HostMem_StartTimer registered (nothing when there is none). */
void HostMem_StopTimer(void);
void HostMem_Tick(void *runRecord);
int64_t HostMem_Headroom(VMMain *vm);
void HostMem_SetReclaimBase(int32_t base);
void HostMem_IntervalTick(void);
bool HostMem_Unsupported(void *any, const char **text, size_t *length);

/*
 * The power-on table's host-memory step: opens the main driver
 * (Driver_Init), admits the guest memory's size (GuestMem_GetSizeMB, else
 * the configured size) and starts the target timer. A size the admission
 * lowered becomes the guest memory's size (GuestMem_SetSizeMB) until power-off.
 * False after posting why; the driver is closed again when the admission
 * refused the machine.
 */
bool HostMem_PowerOn(void);
/* Its power-off counterpart: stops the timer and closes the main driver. */
void HostMem_PowerOff(void);
/* The size (pages) the last power-on admitted, 0 while no machine was admitted. */
uint32_t HostMem_AdmittedPages(void);

/* This machine's last target (pages) and the level recorded (tests). */
int64_t HostMem_LastTarget(void);
/* Forgets the process-wide state (the shared record's mapping, the timer, the targets). */
void HostMem_ResetForTest(void);
