/*
 * stateSlots.h --
 *
 *    The four state slots of the running machine (0 power, 1 saved state,
 *    2 hand-over, 3 consolidation; qor/qorState.h sets and reads them).
 *    Every change is reported to waiting automation clients and published
 *    for the user interfaces, also when the code stays the same.
 */
#pragma once

#include "qor/qorState.h"

enum {
   MAIN_STATE_SLOT2_INITIAL = 1877,    /* set by the old side of a hand-over */
   MAIN_STATE_SLOT2_HANDED_OVER = 1877,
   MAIN_STATE_HANDED_OVER = 1972,      /* slot 1: handed over to a new process */
   MAIN_STATE_CONSOLIDATING = 1880,
   MAIN_STATE_CONSOLIDATED = 1881,
};

/*
 * The one listener of the power state: slot 0 changing to powered on
 * (true) or powered off (false), and the test reset of a machine left
 * powered on (false). The counters install theirs at the process's start
 * (HostIo_InstallUpTime, qor/counters/hostIoStats.h: the up-time counts
 * from the power-on). NULL: none. Returns the listener before.
 */
typedef void (*MainPowerListener)(bool poweredOn);
MainPowerListener Main_SetPowerListener(MainPowerListener listener);

/* Sets 1870, 1873, 1877 and 1881, each reported and published, in slot order; true. */
bool Main_InitStateSlots(void);
/* The slots, the core's values and the stop flag as a new process has them, nothing reported (tests). */
void Main_ResetStateSlotsForTest(void);
/* Slot 3 holds 1880. */
bool Main_IsConsolidating(void);
/* The core's two values: the first above 0 or the second above 1. */
bool Main_CoreValueTest(void);
/* The two values Main_CoreValueTest reads (0 and 0 until the core reports them). */
void Main_SetCoreValues(int32_t first, int32_t second);

/* The platform devices' stop on guest events it does not support. */
void Device_SetStopOnGuestEvent(bool stop);
bool Device_GetStopOnGuestEvent(void);
/* With the flag set: a message, a stop request, true. Otherwise false. */
bool Device_StopOnGuestEvent(void);
