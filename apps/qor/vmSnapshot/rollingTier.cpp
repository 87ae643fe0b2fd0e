/*
 * rollingTier.cpp --
 *
 *    The rolling snapshot tiers of the running machine. The process loads
 *    no tiers yet, so a session base has none to restart.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

SnapshotError
RollingTier_RestartRecordingTiers(uint32_t uid)
{
   (void)uid;
   return 0;
}
