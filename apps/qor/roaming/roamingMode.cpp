/*
 * roamingMode.cpp --
 *
 *    The roaming-transfer mode word and session record (contract in
 *    roamingMode.h).
 */
#include "qor/roaming/roamingMode.h"

namespace {

int32_t roamingMode = ROAMINGVM_MODE_NONE;
RoamingSessionRecord roamingSession = {};

}  // namespace

int32_t
RoamingVM_GetMode(void)
{
   return roamingMode;
}

void
RoamingVM_SetMode(int32_t mode)
{
   roamingMode = mode;
}

bool
RoamingVM_IsSource(void)
{
   return roamingMode >= ROAMINGVM_MODE_SOURCE_FIRST && roamingMode <= ROAMINGVM_MODE_SOURCE_LAST;
}

bool
RoamingVM_IsDestination(void)
{
   return roamingMode >= ROAMINGVM_MODE_DEST_FIRST && roamingMode <= ROAMINGVM_MODE_DEST_LAST;
}

RoamingSessionRecord *
RoamingVM_GetSession(void)
{
   return &roamingSession;
}
