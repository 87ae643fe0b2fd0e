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

/*
 * The session record of a roaming transfer: its state word (6: the
 * session failed, nothing more is sent), the three session words both
 * sides carry in every message, the peer's host name and the fourth
 * word the sending side sets. The roaming transfer code fills it before
 * the transfer channel opens; until then it is all zeros. Main thread.
 */
enum { ROAMINGVM_SESSION_FAILED = 6 };

struct RoamingSessionRecord {
   int32_t state;
   uint32_t words[3];
   char peerHost[256];
   uint32_t word4;
};

RoamingSessionRecord *RoamingVM_GetSession(void);
