/*
 * roamingMode.h --
 *
 *    The roaming-transfer mode of the running machine: 0 when it is not
 *    being moved between two VM processes, 1-5 on the sending side, 6-11
 *    on the receiving side. The transfer code sets it; until a transfer
 *    runs it is 0. Main thread.
 */
#pragma once

#include <cstdint>

enum {
   ROAMINGVM_MODE_NONE = 0,
   ROAMINGVM_MODE_SOURCE_FIRST = 1,
   ROAMINGVM_MODE_SOURCE_LAST = 5,     /* also: files stay open across checkpoints */
   ROAMINGVM_MODE_DEST_FIRST = 6,
   ROAMINGVM_MODE_DEST_LAST = 11,
};

int32_t RoamingVM_GetMode(void);
void RoamingVM_SetMode(int32_t mode);
bool RoamingVM_IsSource(void);
bool RoamingVM_IsDestination(void);
