/*
 * winVersion.h --
 *
 *    The Windows version type of the running system, from the platform's
 *    version record (GetVersionEx, product type and suite mask): the codes
 *    callers branch on for shutdown and privileges.
 */
#pragma once

struct PlatWinVersion;

enum {
   WINVERSION_95 = 1,
   WINVERSION_98 = 2,
   WINVERSION_ME = 3,
   WINVERSION_NT4 = 4,
   WINVERSION_2K = 5,
   WINVERSION_2K_PRO = 6,
   WINVERSION_2K_SERVER = 7,
   WINVERSION_2K_ADV_SERVER = 8,
   WINVERSION_XP = 9,
   WINVERSION_XP_HOME = 10,
   WINVERSION_XP_PRO = 11,
   WINVERSION_XP_PRO_X64 = 12,
   WINVERSION_2K3 = 13,
   WINVERSION_2K3_WEB = 14,
   WINVERSION_2K3_STANDARD = 15,
   WINVERSION_2K3_ENTERPRISE = 16,
   WINVERSION_2K3_DATACENTER = 17,
   WINVERSION_VISTA = 18,
   WINVERSION_VISTA_SERVER = 19,
   WINVERSION_WIN7 = 20,
   WINVERSION_WIN7_SERVER = 21,
   WINVERSION_UNKNOWN = 99999,
};

/* The type of the system, computed once from PlatWinVersion_Get and kept. */
int WinVersion_GetType(void);

/* The type a version record describes (what WinVersion_GetType computes). */
int WinVersion_TypeOf(const PlatWinVersion *version);
