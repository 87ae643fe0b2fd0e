/*
 * guestOSGroups.h --
 *
 *    Membership tests of the configured guest operating system in the
 *    fixed groups that modules of the VM process behave differently for.
 *    A guest identifier is 0x5000 + n (n 0 to 63); each group is a 64-bit
 *    set over n, and identifiers outside 0x5000-0x503F are in no group.
 */
#pragma once

#include "misc/guestOS.h"

#include <cstdint>

enum : uint64_t {
   GUESTOS_GROUP_A = 0x000780000000FFC0ull,
   GUESTOS_GROUP_B = 0x00028000000055C0ull,
   GUESTOS_GROUP_C = 0x0000000070000000ull,
   GUESTOS_GROUP_D = 0x0000000000000080ull,
   GUESTOS_GROUP_E = 0x0000000000000C00ull,
   GUESTOS_GROUP_F = 0x0000000000000300ull,
   GUESTOS_GROUP_G = 0x0000000000003000ull,
   GUESTOS_GROUP_H = 0x000000000000C000ull,
   GUESTOS_GROUP_I = 0x000780000000F000ull,
   GUESTOS_GROUP_J = 0x0006000000000000ull,
   GUESTOS_GROUP_K = 0x0001800000000000ull,
   GUESTOS_GROUP_L = 0x00028000000055F8ull,
   GUESTOS_GROUP_M = 0x000500000000AA00ull,
   GUESTOS_GROUP_N = 0x000780000000FFF8ull,
   GUESTOS_GROUP_O = 0x0000000000000038ull,
   GUESTOS_GROUP_P = 0x0000000000000040ull,
   GUESTOS_GROUP_Q = 0x00006020007F0000ull,
   GUESTOS_GROUP_R = 0x000003C000000000ull,
   GUESTOS_GROUP_S = 0x000542B00A54AA00ull,
   GUESTOS_GROUP_T = 0x000000000C000000ull,
   GUESTOS_GROUP_U_BASE = 0x0000001F80000000ull,   /* U: these and not in S */
};

enum : uint32_t { GUESTOS_ID_BASE = 0x5000 };

/* Whether identifier is a member of group. */
inline bool
GuestOS_InGroup(uint32_t identifier, uint64_t group)
{
   uint32_t n = identifier - GUESTOS_ID_BASE;
   uint64_t bit = n < 64 ? (uint64_t)1 << n : 0;
   return (bit & group) != 0;
}

inline bool GuestOS_InGroupA(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_A); }
inline bool GuestOS_InGroupB(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_B); }
inline bool GuestOS_InGroupC(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_C); }
inline bool GuestOS_InGroupD(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_D); }
inline bool GuestOS_InGroupE(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_E); }
inline bool GuestOS_InGroupF(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_F); }
inline bool GuestOS_InGroupG(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_G); }
inline bool GuestOS_InGroupH(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_H); }
inline bool GuestOS_InGroupI(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_I); }
inline bool GuestOS_InGroupJ(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_J); }
inline bool GuestOS_InGroupK(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_K); }
inline bool GuestOS_InGroupL(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_L); }
inline bool GuestOS_InGroupM(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_M); }
inline bool GuestOS_InGroupN(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_N); }
inline bool GuestOS_InGroupO(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_O); }
inline bool GuestOS_InGroupP(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_P); }
inline bool GuestOS_InGroupQ(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_Q); }
inline bool GuestOS_InGroupR(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_R); }
inline bool GuestOS_InGroupS(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_S); }
inline bool GuestOS_InGroupT(uint32_t id) { return GuestOS_InGroup(id, GUESTOS_GROUP_T); }
/* U: the base library's guest group (identifiers 0x501F-0x5024, GUESTOS_GROUP_U_BASE), less S. */
inline bool
GuestOS_InGroupU(uint32_t id)
{
   uint32_t n = id - GUESTOS_ID_BASE;
   return n < 64 && GuestOS_IsInGroup((int)n) && !GuestOS_InGroupS(id);
}
