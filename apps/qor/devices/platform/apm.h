/*
 * apm.h --
 *
 *    The host side of the firmware's power-management calls: guest-channel
 *    command 2 with the function in ECX bits 16-31 (0x07 set power state,
 *    0x0B get event, 0x10 the EDX shift), the queue of pending events 1-12
 *    the guest polls, and a 5-second watchdog of the guest's polling.
 *
 *    States (ApmState's state, the APM_STATE_* values):
 *
 *       Apm_Init --> APM_STATE_NORMAL
 *       any --Apm_SetPowerState 1 (ready)--> APM_STATE_NORMAL
 *       any --Apm_SetPowerState 4: event 3 queued, RequestStop-->
 *          APM_STATE_SUSPENDING; a refused stop answers AH 0x60 and goes
 *          back to APM_STATE_NORMAL
 *       APM_STATE_HOST_REQUEST (a host-requested suspend waiting for the
 *          guest) --Apm_SetPowerState 10--> APM_STATE_NORMAL (the machine
 *          stopped and event 7 queued, unless the user declines)
 *       APM_STATE_SUSPENDING --Apm_Checkpoint restores it: event 3
 *          queued--> APM_STATE_RESUMED
 *       APM_STATE_SUSPENDING --Apm_Watchdog: the guest polled 4 times in
 *          one period--> APM_STATE_NORMAL
 *
 *    Power state 7 (off) asks the machine to stop and keeps the state.
 *    Nothing in the process enters APM_STATE_HOST_REQUEST.
 *
 *    Guest-channel commands run under the poll lock; so does the watchdog.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;

enum {
   APM_GUEST_COMMAND = 2,
   APM_STATE_NORMAL = 1,
   APM_STATE_SUSPENDING = 4,
   APM_STATE_HOST_REQUEST = 11,
   APM_STATE_RESUMED = 12,
   APM_WATCHDOG_US = 5000000,
   APM_FN_SET_POWER_STATE = 0x07,
   APM_FN_GET_EVENT = 0x0B,
   APM_FN_SHIFT_EDX = 0x10,
   APM_ERR_STATE = 0x60,
};

#define APM_CHECKPOINT_NAME "apm"
#define APM_REASON "apm"
#define APM_SETTING_ENABLED "apm.enabled"
#define APM_SETTING_COMMAND "apm.disableCommand"

struct ApmState {
   uint32_t state;
   uint32_t events;             // bit n - 1 for event n
   uint32_t pollCount;
   uint32_t lastPollCount;
   uint8_t guestPolls;
   uint8_t hostRequest;
};

bool Apm_Init(void);
void Apm_Teardown(void);
uint32_t Apm_Command(void *context);
void Apm_QueueEvent(uint32_t event);
int Apm_Checkpoint(CheckpointCtx *ctx, void *data);
/* The module's state (tests and the host's suspend path set state 11 through it). */
ApmState *Apm_Get(void);
