/*
 * corePowerOps.h --
 *
 *    The core's own power operations behind the table of qor/powerReq.h:
 *    the five guest operations handed to the guest tools with their
 *    state-slot preconditions, the suspend request, and the table that
 *    binds them with the run-state loop's power-on, stop and reset. The
 *    start-up installs the table first thing (Main_InstallPowerOps); a
 *    test or helper that needs the core's own operations installs them
 *    through the same call. Main thread only.
 */
#pragma once

#include "qor/powerReq.h"

/*
 * The guest operations: each hands operation N to the guest tools when
 * its precondition holds (1, 2, 5: state slot 0 powered on; 3: slot 0
 * powered off and slot 1 not a suspended state; 4: slot 0 powered off)
 * and the tools accept it; 3 and 4 also set the power-on request flag.
 * False (logged as a warning) otherwise; done is then never called.
 */
bool UI_RequestMode1(PowerReqDoneFn done, void *data);
bool UI_RequestMode2(PowerReqDoneFn done, void *data);
bool UI_RequestMode3(PowerReqDoneFn done, void *data);
bool UI_RequestMode4(PowerReqDoneFn done, void *data);
bool UI_RequestMode5(PowerReqDoneFn done, void *data);

/*
 * A suspend through the checkpoint code (fast: the fast form); false
 * when refused (power operations refused, no running machine).
 */
bool Main_RequestPowerOp(bool fast, bool unused, bool fromUI);

/* The core's own table (doubles forward to it). */
const MainPowerOps *Main_GetCorePowerOps(void);

/*
 * Installs the core's own table (Main_SetPowerOps) and returns the one it
 * replaces: the process's start does so before anything can ask for a
 * power operation.
 */
const MainPowerOps *Main_InstallPowerOps(void);
