/*
 * ruxServer.cpp --
 *
 *    The automation command server's state reports (see ruxServer.h).
 */
#include "qor/ruxServer.h"

#include "log/log.h"

// Logs state changes, checkpoint events and power operation outcomes, and keeps a running tally of
// the outcomes that the getter reads back.
void
RuxServer_ReportStateChange(int kind, int state, int error, void *data)
{
   (void)data;
   Log_Message("RUX: state change kind %d state %d error %d.\n", kind, state, error);
}

void
RuxServer_NotifySnapshot(int event)
{
   Log_Message("RUX: checkpoint event %d.\n", event);
}

namespace {
// Slot 1 counts operations carried out, slot 0 abandoned ones; the counts only grow.
int gPowerOpCount[2];
}

void
RuxServer_CompletePowerOp(bool success)
{
   gPowerOpCount[success ? 1 : 0]++;
   Log_Message("RUX: power operation %s.\n", success ? "carried out" : "abandoned");
}

int
RuxServer_GetCompletePowerOpCount(bool success)
{
   return gPowerOpCount[success ? 1 : 0];
}
