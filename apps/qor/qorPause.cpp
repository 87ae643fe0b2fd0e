/*
 * qorPause.cpp --
 *
 *    The core's pauses of the running machine (see qorRunState.h).
 */
#include "log/log.h"
#include "qor/qorRunState.h"

namespace {

void
PauseNothing(void)
{
   Log_Message("QOR: pause requested; no virtual CPUs to stop\n");
}

void
PauseNothingDone(MainPauseDoneFn done, const char *reason)
{
   Log_Message("QOR: pause requested (%s); no virtual CPUs to stop\n",
               reason != nullptr ? reason : "");
   if (done != nullptr) {
      done(1, true);
   }
}

const MainPauseOps defaultOps = {PauseNothing, PauseNothingDone};
const MainPauseOps *pauseOps = &defaultOps;

}  // namespace

const MainPauseOps *
Main_SetPauseOps(const MainPauseOps *ops)
{
   const MainPauseOps *old = pauseOps;
   pauseOps = ops != nullptr ? ops : &defaultOps;
   return old == &defaultOps ? nullptr : old;
}

void
Main_Pause(void)
{
   pauseOps->pause();
}

void
Main_PauseWithDone(MainPauseDoneFn done, const char *reason)
{
   pauseOps->pauseWithDone(done, reason);
}
