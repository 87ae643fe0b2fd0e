/*
 * powerReq.h --
 *
 *    The core's power operations as the request handlers and the guest
 *    tools service call them: the power request record that hands a guest
 *    operation (1 halt, 2 reboot, 3 power-on script, 4 resume script,
 *    5 suspend script) to the guest tools, the requests of the five guest
 *    operations with their state-slot preconditions, and the suspend
 *    request.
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

/* The table of the core's power operations the request handlers use. */
struct MainPowerOps {
   void (*requestPowerOn)(void);
   void (*requestStop)(void);
   void (*requestReset)(void);
   bool (*requestPowerOp)(bool fast, bool unused, bool fromUI);
   /* UI_RequestMode1..5 by number. */
   bool (*requestGuestOp)(int kind, PowerReqDoneFn done, void *data);
   /* The VMMain run state, -1 without a machine. */
   int (*runState)(void);
   int (*stateSlot)(int slot);
};

const MainPowerOps *Main_GetPowerOps(void);
/* Installs ops (NULL: the core's own); returns the previous table. */
const MainPowerOps *Main_SetPowerOps(const MainPowerOps *ops);
/* The core's own table (doubles forward to it). */
const MainPowerOps *Main_GetCorePowerOps(void);
