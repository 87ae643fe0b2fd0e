/*
 * quenfin.h --
 *
 *    The guest finalization tool: its entry and modes, the run's log
 *    "quenfin.log", the failure report that ends in a shutdown request,
 *    the registry-path helpers, the system calls of the shutdown, the
 *    domain join and the collection of the guest's resolved identity.
 *
 *    One run: status record set up, log opened and headed, one mode run,
 *    log closed, exit 0 (success) or -1 (failure). A failed default or
 *    "-finalizeVista" run reports its status record to the host (request
 *    5) and asks the system to shut down before it exits.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "guestImgCustLib/imgCustRequest.h"
#include "platform/platRegistry.h"

/* The program: argv as the system gave it; the exit code (0 or -1). */
int Quenfin_Main(int argc, char **argv);

/* Sends status (or the generic record when its code is 0) as request 5, then System_Shutdown. */
void Quenfin_ReportFailure(const ImgCustStatus *status);

/* The mode "-finalizeVista" over the run's status record. */
bool ImcFinalizeVista(ImgCustStatus *status);

/* The default run: domain join, identity, request 3. */
bool Quenfin_DefaultRun(ImgCustStatus *status);

/* ---- Log ---- */

/* Opens "quenfin.log" in TEMP for writing at its end; the run goes on without it. */
void QuenfinLog_Open(void);
void QuenfinLog_Close(void);
/* Writes one formatted text (up to 65,535 bytes) as it is: no line break is added. */
void QuenfinLog_Write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- Registry paths: "ROOT\key\path\value" (either separator) ---- */

/*
 * Splits path: *root, *keyPath and *valueName (new strings freed with
 * free); 87 when no root name matches.
 */
int32_t RegPath_Parse(const char *path, HKEY *root, char **keyPath, char **valueName);
/* Reads a REG_SZ value into *value (new, freed with free); E_UNEXPECTED for another type. */
int32_t RegPath_ReadString(const char *path, char **value);
/* Writes text as a REG_SZ value of an existing key. */
int32_t RegPath_WriteString(const char *path, const char *text);
/* Deletes a value; E_UNEXPECTED when a name is empty, 2 when the value is missing. */
int32_t RegPath_DeleteValue(HKEY root, const char *keyPath, const char *valueName);

enum : uint32_t { QUENFIN_E_UNEXPECTED = 0x8000FFFFu };

/* ---- System ---- */

/* Asks the system to shut down as the version type says; never returns an error. */
void System_Shutdown(void);
/* The same for a given version type (what System_Shutdown does with WinVersion_GetType). */
void System_ShutdownFor(int versionType);
bool System_SetProcessPrivilege(const char *name, bool enable);
bool System_HasAcpiHal(void);
int System_GetServicePackMajor(void);
bool System_IsLoginScreenActive(void);

/* ---- Domain join and identity ---- */

bool DomainJoin_Run(ImgCustStatus *status);
bool DomainJoin_ReadLocalCredentials(DomainJoinDetails *details, ImgCustStatus *status);
bool DomainJoin_DeleteLocalCredentials(ImgCustStatus *status);
bool DomainJoin_RunVpnScript(ImgCustStatus *status, const char *commandLine);
bool DomainJoin_NetJoin(const char *ou, const char *domain, const char *account,
                        const char *password, ImgCustStatus *status);
/* The VPN script's wait in ms (180,000); tests scale it. */
void DomainJoin_SetVpnWait(uint32_t ms);

/* Builds the ResolvedInfo record (*record new, freed with free). */
bool GuestData_Collect(uint8_t **record, size_t *length, ImgCustStatus *status);
bool GuestData_GetMacAddress(uint8_t *record);
