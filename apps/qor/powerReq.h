/*
 * powerReq.h --
 *
 *    The core's power operations as the request handlers and the guest
 *    tools service call them: the power request record that hands a guest
 *    operation (1 halt, 2 reboot, 3 power-on script, 4 resume script,
 *    5 suspend script) to the guest tools, and the table of the power-on,
 *    stop, reset, suspend and the five guest operations (the core's own:
 *    qor/startup/corePowerOps.h).
 *
 *    Callers reach the operations through one table (Main_GetPowerOps),
 *    which tests replace with a recording double of the same shape, so
 *    that what a request asks of the core is visible without a running
 *    machine. Everything runs on the main thread.
 */
#pragma once

#include <cstdint>

/* Guest operations (the numbers are the guest's). */
enum {
   POWER_GUEST_HALT = 1,
   POWER_GUEST_REBOOT = 2,
   POWER_GUEST_POWER_ON = 3,
   POWER_GUEST_RESUME = 4,
   POWER_GUEST_SUSPEND = 5,
};

typedef void (*PowerReqDoneFn)(bool success, void *data);

/*
 * A guest power operation on its way to the guest tools. Made by the
 * core; the tools service owns it once it accepted it and frees it
 * (PowerReq_Free) after the completion ran; a refused request stays the
 * caller's.
 */
struct ToolsPowerRequest {
   int32_t kind;
   PowerReqDoneFn done;   /* NULL: none */
   void *doneData;
};

/* A new request (the checked allocator; never NULL). */
ToolsPowerRequest *PowerReq_New(int32_t kind, PowerReqDoneFn done, void *data);
void PowerReq_Free(ToolsPowerRequest *req);

/*
 * The table of the core's power operations the request handlers use.
 *
 * Filled by the start-up with the core's power operations
 * (apps/qor/startup/corePowerOps.cpp) and set with Main_SetPowerOps by
 * Main_InstallPowerOps.
 */
struct MainPowerOps {
   void (*requestPowerOn)(void);
   void (*requestStop)(void);
   void (*requestReset)(void);
   bool (*requestPowerOp)(bool fast, bool unused, bool fromUI);
   /* The guest operation of that number (the core's: UI_RequestMode1..5). */
   bool (*requestGuestOp)(int kind, PowerReqDoneFn done, void *data);
   /* The VMMain run state, -1 without a machine. */
   int (*runState)(void);
   int (*stateSlot)(int slot);
};

const MainPowerOps *Main_GetPowerOps(void);
/*
 * Installs ops (NULL: none); returns the previous table. The start-up
 * installs the core's own before anything asks for a power operation
 * (Main_InstallPowerOps, qor/startup/corePowerOps.h).
 */
const MainPowerOps *Main_SetPowerOps(const MainPowerOps *ops);
