/*
 * ruxClient.h --
 *
 *    The automation client's start and the connection of hosts. The
 *    client starts once per process (under the process-wide singleton
 *    mutex), on its own poll object, VMDB database and host services or
 *    on the caller's, and then starts the operation engine. A host handle
 *    (type 2) is connected through its provider (the local VM-process
 *    provider for kinds 3 and 4); the outcome reaches the caller through
 *    a job that completes with the host handle under property 3010.
 *
 *       not started --RuxClient_Init--> ready --RuxClient_Exit--> not started
 *       host: RuxHost_ConnectInProcess --> connected
 *             --RuxHost_Disconnect (provider's disconnect operation,
 *               RuxHost_FinishDisconnect)--> closed
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"

struct VmdbDb;
struct VmdbPoll;
struct VmdbCtx;
struct VIRIContext;
struct VIRIAutomationOps;

/* The host services' operations through this client, installed when it starts. */
const VIRIAutomationOps *RuxClient_HostServicesOps(void);

enum : int32_t {
   RUX_PROPERTY_HOST_HOSTTYPE = 50,
   RUX_PROPERTY_HOST_API_VERSION = 51,
   RUX_PROPERTY_HOST_SOFTWARE_VERSION = 52,
};

/* The type data of a host handle. */
struct RuxHostInfo {
   int32_t providerKind;
   int32_t providerKindCopy;
   RuxHandle handle;
   RuxHandleRecord *record;
   uint8_t connected;
   char *hostName;
   int32_t port;
   uint32_t hostOptions;
   VmdbCtx *vmdbCtx;          /* owned */
   uint32_t providerFlags;
   uint32_t connectMethods;   /* RUX_VMCONN_METHOD_* a VM of the host may be reached by */
   RuxHandle job;             /* completed by the host's destruction */
};

/* Host callback of a disconnect: (handle 0, event 2, info 0, client data). */
RuxHandle RuxHost_ConnectInProcess(int32_t apiVersion, int32_t providerKind, const char *hostName,
                                   int32_t port, const char *userName, const char *password,
                                   uint32_t hostOptions, RuxHandle propertyList, VmdbPoll *poll,
                                   VmdbDb *db, const char *startupText, VIRIContext *viri,
                                   RuxEventProc callback, void *clientData);
/*
 * Sets up the handle types once (RuxClient_Init does it too), so that a
 * job or a property list can be made before any host is connected. 0 or
 * the table's error.
 */
RuxError RuxClient_SetUpTypes(void);
RuxError RuxClient_Init(uint32_t hostOptions, const char *startupText, VmdbPoll *poll,
                        VmdbDb *db, VIRIContext *viri);
void RuxClient_Exit(void);
bool RuxClient_IsReady(void);

void RuxHost_StartDisconnect(RuxHandle host, RuxEventProc callback, void *clientData);
void RuxHost_FinishDisconnect(RuxHandle host);
/* Number of connected hosts. */
int32_t RuxClient_HostCount(void);

/* The host type's slots into a provider's host table (get string, get integer, destroy). */
void RuxHost_InitOps(RuxTypeOps *ops);
/* The local provider's connection: completes the job with the host under property 3010. */
void RuxLocal_ConnectHost(RuxHandleRecord *host, RuxHandle job);

/* The client's options, poll object, database and host services (NULL before start). */
uint32_t RuxClient_GetHostOptions(void);
VmdbPoll *RuxClient_GetPoll(void);
VmdbDb *RuxClient_GetDb(void);
VIRIContext *RuxClient_GetHostServices(void);

/* A client setting: from the configuration dictionary when it holds the key, else a preference. */
int32_t RuxClient_GetSettingInt(const char *key, int32_t defaultValue);
bool RuxClient_GetSettingBool(const char *key, bool defaultValue);

/* Preference values (defaults when unset). */
int32_t RuxConfig_GetInt(int32_t defaultValue, const char *key);
bool RuxConfig_GetBool(bool defaultValue, const char *key);
/* A new copy (free()) of the value or of the default. */
char *RuxConfig_GetString(const char *defaultValue, const char *key);

void RuxClient_SetTraceLevels(int verbosity, int jobTraceLevel, bool flag);
/* Initialises COM for the calling worker thread (multithreaded apartment). */
void RuxClient_InitThreadCom(void);
/* The installation directory without a trailing separator (new string; "" when none). */
char *RuxClient_GetInstallDir(void);
