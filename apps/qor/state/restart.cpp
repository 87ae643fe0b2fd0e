/*
 * restart.cpp --
 *
 *    The process restart hand-over's state (see restart.h).
 */
#include "qor/state/restart.h"

#include "qor/driver.h"
#include "qor/qorState.h"
#include "qor/state/stateSlots.h"

#include "log/log.h"

namespace {

struct RestartState {
   int mode = RESTART_MODE_NONE;
   uint32_t id = 0;
   RestartCompletionFn completion = nullptr;
   void *completionData = nullptr;
};

RestartState st;

}  // namespace

bool
Restart_IsOldProcess(void)
{
   return st.mode == RESTART_MODE_OLD;
}

bool
Restart_IsNewProcess(void)
{
   return st.mode == RESTART_MODE_NEW;
}

void
Restart_SetMode(int mode)
{
   st.mode = mode;
}

int
Restart_GetMode(void)
{
   return st.mode;
}

uint32_t
Restart_GetId(void)
{
   return st.id;
}

void
Restart_FinishOld(void)
{
   if (st.mode != RESTART_MODE_OLD) {
      return;
   }
   (void)Driver_GetByteParam(st.id);
   Log_Message("RESTART: hand-over %u finished on the old side.\n", st.id);
   if (Driver_GetIntParam(1) > 0) {
      Log_Message("RESTART: the driver confirms the hand-over.\n");
   } else {
      Log_Message("RESTART: the driver does not confirm the hand-over.\n");
   }
   RestartCompletionFn completion = st.completion;
   st.completion = nullptr;
   if (completion != nullptr) {
      completion(st.completionData, 0, 0, "", nullptr);
   }
   Main_SetStateSlot(2, MAIN_STATE_SLOT2_HANDED_OVER);
   Main_SetStateSlot(1, MAIN_STATE_HANDED_OVER);
}
