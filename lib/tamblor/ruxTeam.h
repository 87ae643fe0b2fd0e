/*
 * ruxTeam.h --
 *
 *    VM teams: what other handle types need of a team.
 */
#pragma once

#include "tamblor/ruxHandle.h"

/*
 * Sends the team's network table to its running members and completes
 * the job with the outcome. Without running members there is nobody to
 * tell: the job completes with success.
 */
void RuxTeamPushNetworks(RuxHandleRecord *team, RuxHandle job);
