/*
 * vmVmdb.h --
 *
 *    The VM process's VMDB link: its own database with the VM tree, the
 *    host connection over the launcher's named pipe and the connections
 *    the local service broker hands over ("qor-vmdb", TLS when the broker
 *    asks), the per-call contexts on the VM root, the start values, the
 *    execution state and idle flag, and the requests that clients write
 *    under "req/#" with their "status". The messages, questions, progress
 *    records and status texts are in vmVmdbMsg.cpp.
 *
 *    Node names come from the VMDB schema of the VM tree (lib/vmdbschema);
 *    a path the schema does not declare fails at its first use.
 *
 *    Everything here runs on the thread that calls it, mostly the main
 *    thread; each operation opens and frees its own context, so no lock
 *    is held between calls. The pending request and the message counters
 *    are plain process-wide values of the thread that runs the request
 *    and message handlers.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

/* The connection parameters of the command line's connection argument. */
enum { VMVMDB_PIPE_NAME_MAX = 259 };
struct VmVmdbConnectParams {
   char pipeName[VMVMDB_PIPE_NAME_MAX + 1];   /* "" when absent or too long */
   char *peerPath;                            /* owned, or NULL */
   int32_t logValue;                          /* -1 when absent; only logged */
   int32_t hostHandlesMessages;               /* 0 when absent */
};

/* The words clients read. */
#define VMVMDB_EXEC_POWERED_ON "poweredOn"
#define VMVMDB_EXEC_POWERED_OFF "poweredOff"
#define VMVMDB_EXEC_SUSPENDED "suspended"
#define VMVMDB_EXEC_FAST_SUSPENDED "fastSuspended"
/* The connection kind word the link writes into its connection records. */
#define VMVMDB_CNX_KIND "vmdb"
/* The service name clients ask the local service broker for. */
#define VMVMDB_BROKER_SERVICE "qor-vmdb"

/* The value of key (with its "=") in a ";"-separated argument: a new string, or NULL. */
char *ConnArg_GetValue(const char *text, const char *key);

/* Fills the connection parameters (VmVmdb_GetConnectParams) from the argument. 0. */
int VmVmdb_ParseConnectArgs(const char *configPath, const char *connectArg);
const VmVmdbConnectParams *VmVmdb_GetConnectParams(void);

/* Remembers the configuration path before the link is set up. */
void VmVmdb_SetConfigPath(const char *path);

/*
 * The whole set-up: sockets, the database with the VM schema, its access
 * control, the contexts, the start values and, when the argument names a
 * pipe, the host connection. False (after logging and tearing down) on
 * any failure.
 */
bool VmVmdb_Init(const char *connectArg, const char *fullConfigPath);

/* Tears the link down: contexts, connections, poll objects, database. */
void VmVmdb_Exit(void);

/*
 * Publishes the configuration and the start time and offers the broker
 * service (a boolean setting, default true). False when the service
 * cannot be registered.
 */
bool VmVmdb_Start(void);

/*
 * The "qor-vmdb" service for clients the local service broker hands over
 * (vmVmdbBroker.cpp): its two pipes and the poll timer that takes their
 * clients. False when they cannot be made.
 */
bool VmVmdb_OfferBrokerService(void);
void VmVmdb_WithdrawBrokerService(void);

/* Access control of the database; accessFile names an optional file of entries. */
VmdbError VmVmdb_InitSecurity(const char *accessFile);

/* The values written once at start. */
VmdbError VmVmdb_PublishStartState(const char *configPath);

/*
 * Mounts a peer over a stream: an SSLSock * (isSocket) or a PlatPipe *,
 * the stream owned by the call from here on when ownsHandle. watch
 * registers a callback that notices the peer going away.
 */
bool VmVmdb_AttachConnection(uintptr_t handle, bool isSocket, bool ownsHandle,
                             const char *peerPath, const char *kind, bool watch);

/*
 * Contexts on the VM root (or any path) with the first poll object and the
 * wait hook. fn is the context's callback function (VmVmdb_Trampoline for
 * path callbacks of the VmVmdbPathFn kind, which run with clientData) or
 * NULL for none.
 */
typedef void (*VmVmdbPathFn)(void *clientData, VmdbChange *changes);
void VmVmdb_Trampoline(void *clientData, void *value, VmdbChange *changes);
VmdbError VmVmdb_AllocCtx(VmdbCallbackFn fn, void *clientData, VmdbCtx **ctx);
VmdbError VmVmdb_AllocCtxAtPath(VmdbCallbackFn fn, void *clientData, const char *path,
                                VmdbCtx **ctx);
VmdbError VmVmdb_AllocCtxForward(VmdbCallbackFn fn, void *clientData, VmdbCtx **ctx);

/* The main context, on which the request handlers register their path callbacks. */
VmdbCtx *VmVmdb_GetMainCtx(void);
VmdbDb *VmVmdb_GetDb(void);
/* The VM root path ("/vm/#.../"), and a copy of it into a VMDB_PATH_SIZE buffer. */
const char *VmVmdb_GetVmRoot(void);
void VmVmdb_GetRootPath(char *out);

/*
 * Tells the host that a password change ended: "succeeded" and the toggle
 * under "qor/security/passwordChangeComplete/" in one transaction.
 */
VmdbError VmVmdb_PasswordChangeDone(bool succeeded);

/*
 * Asks the host for the key-locator cache ("qor/security/keyLocatorCacheRequest/"):
 * sets "toggle", waits at most 15 s (polling) for "data", removes both and
 * returns the decoded bytes (a new buffer, freed by the caller) with their
 * length; false with no data on any failure. The text and every copy are
 * wiped once used.
 */
bool VmVmdb_RequestKeyCache(uint8_t **data, size_t *length);

/*
 * The contexts' wait function: one poll pass; *remainingMs (-1 unlimited)
 * is lowered by the time the pass took, never below 0.
 */
void VmVmdb_WaitHook(int32_t *remainingMs);

/*
 * Waits through the context's wait function until the value at path
 * equals value (untilEqual) or differs from it: 0, 1 when the time ran
 * out, -40 without a wait function, -14 when the connection serving the
 * path went away meanwhile.
 */
VmdbError VmVmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value,
                              bool untilEqual, int32_t remainingMs);

/* Execution state: kind 0 with a state code of state slot 0; other kinds do nothing. */
void VmVmdb_PublishRunState(int kind, int code);
VmdbError VmVmdb_PublishPoweredOff(VmdbCtx *ctx);
/* The execution state now published ("" before the link is up). */
void VmVmdb_GetExecState(char *out, int32_t size);
void VmVmdb_SetRunRecordId(int32_t id);
void VmVmdb_SetIdle(bool idle);
/* What VmVmdb_SetIdle last published (true at start). */
bool VmVmdb_IsIdle(void);

/* Publishes the configuration and the device state (at power-on). */
void VmVmdb_PublishConfig(void);

/* The power-on checks of the request handlers: whether check 0-2 refuses, whether a hint is due. */
enum { MAIN_POWERON_CHECKS = 3 };
bool Main_PowerOnRefused(int check);
bool Main_PowerOnNeedsHint(void);

/* Clears the guest request state's byte that a revert resets. */
void Main_ClearGuestRequestState(void);

/*
 * Takes the request a path callback reports (reason 1: newly written) as
 * the pending one: 0 with its absolute path (VMDB_PATH_SIZE bytes) and a
 * context on it (freed by the caller); 1 when the callback reports no new
 * request. kind must be 1.
 */
VmdbError VmVmdb_BeginRequest(int kind, const char *callbackPath, int reason, char *requestPath,
                              VmdbCtx **ctx);
/* Finishes the pending request: 1 when path is not the pending one. */
VmdbError VmVmdb_FinishRequest(const char *path, VmdbError code, bool success);
/* The pending request's path, or NULL. */
const char *VmVmdb_GetPendingRequest(void);
/* Keeps text (at most 4095 bytes) as the pending request's error text. */
void VmVmdb_SetPendingErrorText(const char *text);
void VmVmdb_FinishSavedRequest(void);

/*
 * The connectable devices (vmVmdbDevice.cpp). FindDevice leaves the
 * element's path (VMDB_PATH_SIZE bytes) in element: 0, 1 when the device
 * is not listed. Operations on a device that is not listed log and fail
 * with -1; a connect result outside 200-203 stops the process.
 */
VmdbError VmVmdb_FindDevice(const char *name, VmdbCtx *ctx, char *element);
void VmVmdb_DeviceName(const char *name, char *out, size_t size);
VmdbError VmVmdb_AddDevice(const char *name);
VmdbError VmVmdb_RemoveDevice(const char *name);
VmdbError VmVmdb_SetDeviceConnected(const char *name, bool connected);
VmdbError VmVmdb_SetDeviceConnectResult(const char *name, int result);

/* The attached connections whose kind word is kind (any kind for NULL). */
int VmVmdb_CountEntries(const char *kind);

/* The module-table entry of the request callbacks on the main context. */
bool VmVmdb_RegisterRequestCallbacks(void);
void VmVmdb_UnregisterRequestCallbacks(void);

/*
 * Messages, questions, hints, progress and status texts (vmVmdbMsg.cpp).
 * Answers come from "input/choice" of the event; callers pre-set them.
 */
void VmVmdb_PostMsg(int severity, const char *msgId, const char *text);
void VmVmdb_ShowHint(bool cancellable, const char *msgId, const char *text, int *answer);
void VmVmdb_AskQuestion(const char *const *labels, int defaultButton, const char *msgId,
                        const char *text, int *answer);
void VmVmdb_AnswerMsgEvent(int32_t number, int answer);
bool VmVmdb_ReportProgress(const char *msgId, const char *text, int percentage,
                           bool cancellable);
void VmVmdb_SetStatusText(const char *text, int number);
void VmVmdb_ClearStatusText(int number);
/* The event paths of the message counters (tests): next and oldest. */
void VmVmdb_GetMsgCounters(uint64_t *next, uint64_t *oldest);
/* Routes the message layer's post, question, hint and progress into the link. */
void VmVmdb_InstallMsgHandlers(void);
