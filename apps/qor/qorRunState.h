/*
 * qorRunState.h --
 *
 *    The run states of the VM process's one machine and the run-state loop
 *    that powers it on and off until the process is told to quit.
 *
 *    Run states of the VMMain record:
 *
 *       (no record) --Main_PowerOn--> 0 powering on --loop--> 1 running
 *       1 --request--> 3 reset / 4 power off / 5 quit / 6 revert
 *       any --loop, after the virtual CPUs stopped--> 2 powered off
 *       2 --loop by the state it found--> power on again (3), wait (4),
 *                                         Main_Exit (5), revert (6)
 *
 *    The machine cannot run yet: Main_PowerOn posts so and leaves it off,
 *    so the loop only waits in poll class 0 for a power-on request, the
 *    idle timeout or the exit flag.
 */
#pragma once

#include <cstdint>

enum MainRunState {
   MAIN_RUN_POWERING_ON = 0,
   MAIN_RUN_RUNNING = 1,
   MAIN_RUN_POWERED_OFF = 2,
   MAIN_RUN_RESET = 3,
   MAIN_RUN_POWER_OFF = 4,
   MAIN_RUN_QUIT = 5,
   MAIN_RUN_REVERT = 6,
};

/* The record of a powered-on machine. */
struct VMMain {
   int runState;
   bool powerCycle;       /* set at power-off when a reset or revert follows */
   bool inputGrabbed;
   int numVCpus;
   int busyCount;
};

/* The record of the machine, NULL while none is powered on. */
VMMain *Main_GetVMMain(void);

/* Whether a machine is powered on. */
bool Main_IsPoweredOn(void);

/* Powers the machine on (restart: after a reset). */
void Main_PowerOn(bool restart);

/* True when a user interface is attached to the process. */
bool Main_HasAttachedUI(void);

/* The idle time in seconds that the loop arms: the setting, capped at 2147. */
int32_t Main_IdleSeconds(void);

/* The one-shot idle timer callback. */
void Main_IdleTimeout(void *clientData);

/* The run-state loop; never returns (it leaves through Main_Exit). */
[[noreturn]] void Main_RunStateLoop(void);

/* The process priority for the machine's state (poweredOff forces normal). */
void Main_ApplyPriority(bool poweredOff);
/* Stores whether the input is grabbed and re-applies the priority when it changed. */
void Main_SetInputGrabbed(bool grabbed);

/* The setting that holds the idle time in seconds. */
#define MAIN_IDLE_SETTING "qor.idleTimeout"
