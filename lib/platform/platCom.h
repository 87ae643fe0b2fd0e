/*
 * platCom.h --
 *
 *    COM initialisation on this host: there is no COM here, so the calls
 *    answer success and record what they were given (per thread for the
 *    apartment, per process for the security levels), so that callers
 *    keep their balanced initialise/uninitialise pattern and tests can
 *    see what a program asked for.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLATCOM_MULTITHREADED = 0x0,
   PLATCOM_APARTMENTTHREADED = 0x2,
};

enum : int32_t {
   PLATCOM_S_OK = 0,
   PLATCOM_RPC_E_CHANGED_MODE = (int32_t)0x80010106u,
   PLATCOM_RPC_E_TOO_LATE = (int32_t)0x80010119u,
};

/* Initialises COM for the calling thread; S_OK, counted per thread. */
int32_t PlatCom_InitializeEx(uint32_t coInit);
/* Balances one PlatCom_InitializeEx of the calling thread. */
void PlatCom_Uninitialize(void);
/* How many initialisations of the calling thread are not yet balanced. */
int32_t PlatCom_ThreadInitCount(void);

/* The process's COM security; S_OK, the levels are recorded. */
int32_t PlatCom_InitializeSecurity(int32_t authnServiceCount, uint32_t authnLevel,
                                   uint32_t impLevel, uint32_t capabilities);
/* The levels last given (false when security was never set). */
bool PlatCom_GetSecurity(uint32_t *authnLevel, uint32_t *impLevel, uint32_t *capabilities);

/*
 * For tests of callers' error paths: from now on PlatCom_InitializeEx
 * asking for coInit answers answer without counting (PLATCOM_S_OK: as
 * usual again), and PlatCom_InitializeSecurity answers securityAnswer
 * without recording (PLATCOM_S_OK: as usual again). Process-wide.
 */
void PlatCom_SetInitializeAnswer(uint32_t coInit, int32_t answer);
void PlatCom_SetSecurityAnswer(int32_t securityAnswer);
