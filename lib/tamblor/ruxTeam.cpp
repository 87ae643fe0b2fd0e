/*
 * ruxTeam.cpp --
 *
 *    VM teams (tamblor/ruxTeam.h).
 */
#include "tamblor/ruxTeam.h"

#include "tamblor/ruxJob.h"

void
RuxTeamPushNetworks(RuxHandleRecord *, RuxHandle job)
{
   /* No team keeps running members yet: nothing to send. */
   RuxJob_FinishOperation(job, 0, RUX_OK);
}
