/*
 * stateSlots.cpp --
 *
 *    The state slots of the running machine (see stateSlots.h and
 *    qor/qorState.h). Main thread only.
 */
#include "qor/stateSlots.h"

#include "qor/qorRunState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "misc/panic.h"
#include "user/msg.h"

namespace {

// Keeps the four slot codes and passes each one set through Main_SetStateSlot on to the automation
// clients and the user interfaces; slot 0 also drives the power listener. Separate from the slots
// are the core's two values and the stop flag, which are only stored and tested. The initial codes
// stand in their own constant so that the test reset can bring them back without reporting
// anything.
constexpr int kInitialSlots[MAIN_STATE_SLOTS] = {MAIN_STATE_POWERED_OFF, MAIN_STATE_NO_SUSPEND,
                                                 MAIN_STATE_SLOT2_INITIAL, MAIN_STATE_CONSOLIDATED};
int stateSlots[MAIN_STATE_SLOTS] = {kInitialSlots[0], kInitialSlots[1], kInitialSlots[2],
                                    kInitialSlots[3]};
int32_t coreValues[2];
bool stopOnGuestEvent;
MainPowerListener powerListener;

/* The product-information link of a topic. */
const char kProductInfoLink18[] = "https://www.pelqar.com/info?id=18";

}  // namespace

void
Main_SetStateSlot(int slot, int code)
{
   ASSERT(slot >= 0 && slot < MAIN_STATE_SLOTS);
   // Must be taken before the store below, which would make the codes equal. The store in turn
   // comes before the reports, so whatever they call already reads the new code from
   // Main_GetStateSlot.
   bool changed = stateSlots[slot] != code;
   stateSlots[slot] = code;
   RuxServer_ReportStateChange(slot, code, true, 0);
   (void)VmVmdb_SetStatePair(slot, code);
   // Setting the same code again is reported above but stops here, so a repeated power-on does not
   // restart the up-time.
   if (slot == 0 && changed) {
      /* The power listener: the up-time counts from the power-on. */
      if ((code == MAIN_STATE_POWERED_ON || code == MAIN_STATE_POWERED_OFF) &&
          powerListener != nullptr) {
         powerListener(code == MAIN_STATE_POWERED_ON);
      }
      VmVmdb_PublishRunState(slot, code);
   }
}

MainPowerListener
Main_SetPowerListener(MainPowerListener listener)
{
   MainPowerListener previous = powerListener;
   powerListener = listener;
   return previous;
}

int
Main_GetStateSlot(int slot)
{
   ASSERT(slot >= 0 && slot < MAIN_STATE_SLOTS);
   return stateSlots[slot];
}

bool
Main_InitStateSlots(void)
{
   for (int slot = 0; slot < MAIN_STATE_SLOTS; slot++) {
      // Slots 1 to 3 get 1873, 1877 and 1881 from the formula. In a new process slot 0 is already
      // powered off, so its call reports the code without reaching the listener.
      Main_SetStateSlot(slot, slot == 0 ? MAIN_STATE_POWERED_OFF : 1873 + 4 * (slot - 1));
   }
   return true;
}

void
Main_ResetStateSlotsForTest(void)
{
   /* A machine an earlier test left powered on is off again, its up-time counter with it. */
   if (stateSlots[0] == MAIN_STATE_POWERED_ON && powerListener != nullptr) {
      // Called before the slots are put back, so the listener still reads slot 0 as powered on. It
      // stays installed after the reset.
      powerListener(false);
   }
   for (int slot = 0; slot < MAIN_STATE_SLOTS; slot++) {
      stateSlots[slot] = kInitialSlots[slot];
   }
   coreValues[0] = coreValues[1] = 0;
   stopOnGuestEvent = false;
}

bool
Main_IsConsolidating(void)
{
   return stateSlots[3] == MAIN_STATE_CONSOLIDATING;
}

bool
Main_CoreValueTest(void)
{
   // The limits differ: (0, 1) is false, (1, 0) and (0, 2) are true.
   return coreValues[0] > 0 || coreValues[1] > 1;
}

void
Main_SetCoreValues(int32_t first, int32_t second)
{
   coreValues[0] = first;
   coreValues[1] = second;
}

void
Device_SetStopOnGuestEvent(bool stop)
{
   stopOnGuestEvent = stop;
}

bool
Device_GetStopOnGuestEvent(void)
{
   return stopOnGuestEvent;
}

bool
Device_StopOnGuestEvent(void)
{
   if (!stopOnGuestEvent) {
      return false;
   }
   if (kProductInfoLink18[0] == '\0') {
      NOT_IMPLEMENTED();
   }
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(device.stopOnGuestEvent)The guest did something this virtual "
               "machine does not support; it will stop. See %s.", kProductInfoLink18);
   // The flag is not cleared, so each further event posts the message and asks for the stop again.
   Main_RequestStop();
   return true;
}
