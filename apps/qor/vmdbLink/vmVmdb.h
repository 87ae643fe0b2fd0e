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
/* The path remembered (the full path once the link is set up), or NULL. */
const char *VmVmdb_GetConfigPath(void);

/*
 * The whole set-up: sockets, the database with the VM schema, its access
 * control, the contexts, the start values and, when the argument names a
 * pipe, the host connection. False (after logging and tearing down) on
 * any failure.
 */
bool VmVmdb_Init(const char *connectArg, const char *fullConfigPath);

/*
 * The launching host's pipe: created (the product's group, the
 * Administrators and the current user may use it), waited on for at most
 * the setting "vmdb.hostConnectTimeout" (milliseconds, default 60000; a
 * host that connected first is served at once) and served. False, with
 * everything it opened closed, when the host does not come.
 */
struct PlatPipe;
bool VmVmdb_ServePipe(const char *pipeName, const char *peerPath);
/* Runs the process's VMDB connection over a connected pipe (owned from here on). */
bool VmVmdb_ServeConnection(PlatPipe *pipe, const char *peerPath);

/* Tears the link down: contexts, connections, poll objects, database. */
void VmVmdb_Shutdown(void);

/*
 * Publishes the configuration and the start time and offers the broker
 * service (a boolean setting, default true). False when the service
 * cannot be registered.
 */
bool VmVmdb_Start(void);

/*
 * The "qor-vmdb" service for clients the local service broker hands over
 * (vmVmdbBroker.cpp): its two pipes, whose connect events the main
 * class waits on to take their clients. False when they cannot be made.
 */
bool VmVmdb_OpenBrokerListener(void);
void VmVmdb_WithdrawBrokerService(void);

/*
 * The principal the peers of the link act as (the user of every attached
 * connection), and the access-rule form of its name.
 */
#define VMVMDB_PEER_USER "qor-host"
#define VMVMDB_PEER_USER_RULE "\"" VMVMDB_PEER_USER "\""

/*
 * Access control of the database: the policy object with the standing
 * rules (the principal may read and change the whole tree) and those of
 * the optional file accessFile (rule lines of vmdb/vmdbSecure.h).
 */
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
/* The general form: a context at path; the others are this at a fixed path or argument order. */
VmdbError VmVmdb_AllocCtxEx(const char *path, VmdbCallbackFn fn, VmdbCtx **ctx, void *clientData);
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
 * length: decrypted and verified with the host-link key when the process
 * holds one. False with no data on any failure. The text and every copy
 * are wiped once used.
 */
bool VmVmdb_RequestKeyCache(uint8_t **data, size_t *length);
/*
 * A value the host handed over through VMDB: the bytes of its Base64 text,
 * decrypted and verified with the host-link key when the process holds
 * one (a new buffer, wiped and freed by the caller). False on a decoding
 * or verification failure, with nothing returned.
 */
bool VmVmdb_UnsealHostValue(const char *text, uint8_t **data, size_t *length);
/* The host-link key (the link keeps its own reference; NULL forgets it). */
struct CryptoKey;
void VmVmdb_SetHostLinkKey(CryptoKey *key);

/*
 * The contexts' wait function: one poll pass; *remainingMs (-1 unlimited)
 * is lowered by the time the pass took, never below 0.
 */
void VmVmdb_WaitHook(int32_t *remainingMs);

/* Execution state: kind 0 with a state code of state slot 0; other kinds do nothing. */
void VmVmdb_PublishRunState(int kind, int code);
VmdbError VmVmdb_PublishPoweredOff(VmdbCtx *ctx);
/*
 * While set, the powered-off state code publishes nothing (once): the
 * power-off inside a reset, which the clients and the host services must
 * not take for the machine's end.
 */
void VmVmdb_SetSkipPoweredOff(bool skip);
/* The execution status pair (state and reason at their paths), in one transaction. */
bool VmVmdb_PublishExecStatus(const char *statePath, const char *state, const char *reasonPath,
                              const char *reason);
/* The execution state now published ("" before the link is up). */
void VmVmdb_GetExecState(char *out, int32_t size);
void VmVmdb_SetRunRecordId(int32_t id);
void VmVmdb_SetIdle(bool idle);
/* What VmVmdb_SetIdle last published (true at start). */
bool VmVmdb_IsIdle(void);

/*
 * Publishes the configuration ("qor/cfgState/val", the publishCfgState of
 * the request handlers' link operations) and then the device state
 * (VmVmdb_PublishDevState): at start, at power-on and after every change of
 * the configuration. Before the link is up it does nothing; a failure is
 * logged by the publisher.
 */
void VmVmdb_PublishConfig(void);

/*
 * The device state's publication: every live connectable device of the
 * registry listed in the device array ("qor/remDev/#") with the connection
 * state the registry holds. The registry publishes each change as it
 * happens; this publication catches up what it could not write then (a
 * device registered before the tree could take it, a state set without a
 * publication, as a restored checkpoint or a device left disconnected at
 * power-on sets it). Runs on the main poll loop's thread. The status: the
 * first failure (logged), 0 when every device is current.
 */
VmdbError VmVmdb_PublishDevState(void);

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
/*
 * The request element (absolute, VMDB_PATH_SIZE bytes) that value, the
 * value of the state node's "new" at newPath (absolute), names: relative
 * to that node (as a mount writes it), or absolute in a peer's own
 * namespace (the part from "qor/" on counts). False when it cannot be made.
 */
bool VmVmdb_ResolveStateRequest(const char *newPath, const char *value, char *request);

/*
 * Begins the request that the change c names, when c sets its state node's
 * "new" (c->path) to a non-empty value: fills path (VMDB_PATH_SIZE bytes)
 * and *ctx as VmVmdb_BeginRequest does. False, with nothing begun, for any
 * other change or a request that cannot be resolved or begun.
 */
bool VmVmdb_BeginChangedRequest(const VmdbChange *c, char *path, VmdbCtx **ctx);
/*
 * The absolute path (VMDB_PATH_SIZE bytes) of the execution-state request
 * a peer named in "qor/execState/new": relative to that node (as a mount
 * of the tree writes it: "../req/#N/"), or absolute in the peer's own
 * namespace (the part from "qor/execState/" on counts); "" for an empty
 * value.
 */
VmdbError VmVmdb_ResolveExecRequest(const char *value, char *request);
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
/* Writes a device's name at path, an "Ethernet" prefix published as "ethernet". */
VmdbError VmVmdb_SetDeviceName(VmdbCtx *ctx, const char *path, const char *name);
VmdbError VmVmdb_AddDevice(const char *name);
VmdbError VmVmdb_RemoveDevice(const char *name);
VmdbError VmVmdb_SetDeviceConnected(const char *name, bool connected);
VmdbError VmVmdb_SetDeviceConnectResult(const char *name, int result);
/*
 * Brings the device's element up to date: listed when it is not, its
 * connection state written when the tree holds another word or none.
 */
VmdbError VmVmdb_SyncDevice(const char *name, bool connected);

/*
 * Removable-device slots: the device in a slot with its kind (1-10, any
 * other the generic word), the slot's state (0 connected, 1 connecting,
 * 2 disconnected; others write nothing), its removal.
 */
VmdbError VmVmdb_PublishSlotDevice(int32_t slot, const char *name, int kind);
VmdbError VmVmdb_SetSlotState(int32_t slot, int state);
VmdbError VmVmdb_RemoveSlotDevice(int32_t slot);
/*
 * The answer the host side keeps for the device's question (a new string),
 * or NULL after asking the user whether the device connects at power-on;
 * a changed answer becomes the device's "startConnected" setting, and the
 * configuration is published and saved.
 */
char *VmVmdb_ReadDeviceQuestion(const char *name);

/* The attached connections whose kind word is kind (any kind for NULL). */
int VmVmdb_CountEntries(const char *kind);

/*
 * How long a message the host side must answer waits while no user
 * interface is attached before the VM process answers it itself (a
 * question with its default button, a post or hint with its cancel one).
 */
#define VMVMDB_SETTING_UNATTENDED_ANSWER_MS "msg.unattendedAnswerMs"
enum { VMVMDB_UNATTENDED_ANSWER_DEFAULT_MS = 10000 };

/*
 * What the link asks of the request handlers built over it, as one table
 * they install before the link is set up (VmdbReq_InstallLinkOps); every
 * entry may be NULL (nothing is done).
 *
 * Filled by the request handlers (vmdbReqRegister.cpp) and set by
 * VmdbReq_InstallLinkOps, which Main (startup/qorMain.cpp) calls.
 */
struct VmVmdbLinkOps {
   /* The host's connection is attached: its user interfaces answer the messages from here on. */
   void (*hostAttached)(void);
   /* The first step of VmVmdb_Shutdown, while the database still stands. */
   void (*shutdown)(void);
   /* The configuration half of VmVmdb_PublishConfig. */
   VmdbError (*publishCfgState)(void);
   /* VmVmdb_AnswerCommandAt. */
   void (*answerCommandAt)(const char *path, VmdbError status, const char *text);
};
/* Installs ops (NULL: none); returns the table it replaced (NULL: none was). */
const VmVmdbLinkOps *VmVmdb_SetLinkOps(const VmVmdbLinkOps *ops);

/* What the link hands each connectable device to (VmVmdbMachineOps.forEachDevice). */
typedef void (*VmVmdbDeviceFn)(const char *name, bool connected, void *data);
/*
 * What the link reads of the running machine it publishes, as one table
 * (the machine's core stands above the link): the codes of its state slots
 * (qor/vmdbLink/stateCodes.h), whether it runs, its connectable devices, and
 * whom the link tells that the host's connection went away. Every entry may
 * be NULL: a slot reads 0, the machine does not run, no device stands,
 * nobody is told.
 *
 * Filled by the request handlers (vmdbReqRegister.cpp) from the state slots
 * (qor/qorState.h), the run state (qor/qorRunState.h) and the device
 * registry (qor/deviceRegistry/device.h), and set by VmdbReq_InstallLinkOps, which Main
 * (startup/qorMain.cpp) calls before the link is set up.
 */
struct VmVmdbMachineOps {
   /* The code slot (0 to MAIN_STATE_SLOTS - 1) holds (Main_GetStateSlot). */
   int (*stateSlot)(int slot);
   /* Whether the machine is running (its run state MAIN_RUN_RUNNING). */
   bool (*running)(void);
   /* The host's connection went away (Main_HostConnectionLost). */
   void (*hostConnectionLost)(void);
   /* Calls fn for every connectable device the registry holds that is not removed. */
   void (*forEachDevice)(VmVmdbDeviceFn fn, void *data);
};
/* Installs ops (NULL: none); returns the table it replaced (NULL: none was). */
const VmVmdbMachineOps *VmVmdb_SetMachineOps(const VmVmdbMachineOps *ops);
/*
 * A final answer of a request handler's command element: path is the
 * element's op node (the element is its parent) or the element itself
 * (absolute). For the services below the handlers that take such paths.
 */
void VmVmdb_AnswerCommandAt(const char *path, VmdbError status, const char *text);

/*
 * What carries out the power-off action word the publication of a
 * power-off finds asked for (false when it cannot); the snapshot code
 * installs it at its start. Returns the function it replaced.
 */
typedef bool (*VmVmdbPowerOffActionFn)(const char *action);
VmVmdbPowerOffActionFn VmVmdb_SetPowerOffAction(VmVmdbPowerOffActionFn fn);

/*
 * Messages, questions, hints, progress and status texts (vmVmdbMsg.cpp).
 * Answers come from "input/choice" of the event; callers pre-set them.
 */
void VmVmdb_PostMsg(int severity, const char *msgId, const char *text);
void VmVmdb_ShowHint(bool cancellable, const char *msgId, const char *text, int *answer);
void VmVmdb_AskQuestion(const char *const *labels, int defaultButton, const char *msgId,
                        const char *text, int *answer);
void VmVmdb_AnswerMsgEvent(int32_t number, int answer);
/*
 * Publishes a message the request handlers queued, with their number for
 * it, and returns at once: kind 0 a post (severityOrDefault its severity),
 * 1 a hint (MSG_HINT_OKCANCEL: cancellable), 2 a question (the default
 * button). A post during a request becomes the request's error text.
 */
void VmVmdb_PublishQueuedMsg(int kind, int severityOrDefault, const char *msgId,
                             const char *text, const char *const *labels, int32_t number);
/*
 * Progress records made on demand ("qor/backgroundJob/#"): Start gives the
 * new record's path (free it with End) or NULL; Update writes what changed
 * and, when cancelling is allowed, whether the host asked to cancel.
 */
char *VmVmdb_ProgressStart(const char *msgId, const char *text, bool cancellable);
bool VmVmdb_ProgressUpdate(const char *record, const char *msgId, const char *text,
                           bool cancellable, int percentage);
void VmVmdb_ProgressEnd(char *record);
bool VmVmdb_ReportProgress(const char *msgId, const char *text, int percentage,
                           bool cancellable);
void VmVmdb_SetStatusText(const char *text, int number);
void VmVmdb_ClearStatusText(int number);
/* The event paths of the message counters (tests): next and oldest. */
void VmVmdb_GetMsgCounters(uint64_t *next, uint64_t *oldest);
/*
 * While a request is pending, answers the unanswered message of number for
 * the request's peer, as a message published during a request always is:
 * from the request's prepared answers, or with its cancel button after
 * failing the request when it asked for a real answer. True with the
 * answer in *answer (left alone when no such event is kept); false, and
 * nothing done, when no request is pending.
 */
bool VmVmdb_AnswerForRequest(int32_t number, int *answer);
/*
 * Marks the message of number answered ("revoked" of its event), so that
 * the other user interfaces take it down; an unknown number is ignored.
 * With event (the element path of the event whose answer arrived, as its
 * change names it), that event is the one marked, while it exists: many
 * events may carry one number (every direct post has 0). Without, the
 * oldest kept event of number is.
 */
void VmVmdb_PublishAnswered(int32_t number, const char *event = nullptr);
/*
 * The user interfaces registered to answer messages (the elements of
 * "qor/uiClients/"), 0 while no peer is connected; and their removal,
 * when a peer connection goes away.
 */
int VmVmdb_CountUiClients(void);
void VmVmdb_ClearUiClients(void);

/*
 * Values the guest reports through the guest request channel, and the
 * VM process's own values (vmVmdbValues.cpp). Each opens its own context,
 * writes (or reads) its node or its few nodes in one transaction, logs the
 * failed step and returns false; getters leave *value alone on failure.
 */
enum VmVmdbGuestBool {
   VMVMDB_GUEST_RESOLUTION_SET,     /* display sizes may be set */
   VMVMDB_GUEST_TOPOLOGY_SET,       /* the display layout may be set */
   VMVMDB_GUEST_TOPOLOGY_MODES,     /* layout updates carry modes */
   VMVMDB_GUEST_GLOBAL_OFFSET,      /* negative display origins */
   VMVMDB_GUEST_ALIASES,            /* display aliases */
   VMVMDB_GUEST_TOGGLE,             /* displays may be switched on and off */
   VMVMDB_GUEST_COLOR_DEPTH_SET,
   VMVMDB_GUEST_HOST3D_HINT,
   VMVMDB_GUEST_PRINTER_SET,
   VMVMDB_GUEST_OPEN_URL,
   VMVMDB_GUEST_AUTO_UPGRADE,
   VMVMDB_GUEST_PLENAR,             /* the window-integration capability level */
   VMVMDB_GUEST_HGFS_ENABLED,
   VMVMDB_GUEST_TRASH_EMPTY,
   VMVMDB_GUEST_BOOL_COUNT
};
bool VmVmdb_SetGuestBool(VmVmdbGuestBool which, bool value);
bool VmVmdb_GetGuestBool(VmVmdbGuestBool which, bool *value);
/* The guest's capability flags that a new guest request channel starts from: false. */
bool VmVmdb_ResetGuestCaps(void);
/* A guest boolean named by node below basePath (relative to the VM root, ending in '/'). */
bool VmVmdb_SetGuestNodeBool(const char *node, const char *basePath, bool value);
bool VmVmdb_GetGuestNodeBool(const char *node, const char *basePath, bool *value);

/*
 * The two guest tool channels with a display capability flag each, by the
 * command queue's names (GUESTRPC_LISTENER_SYSTEM and _SESSION, which the
 * guest message code holds equal to these).
 */
#define VMVMDB_LISTENER_SYSTEM "machine"
#define VMVMDB_LISTENER_SESSION "usersession"
/* The channel's flag; false (logged) for another channel name. */
bool VmVmdb_SetListenerBool(const char *listener, bool value);
bool VmVmdb_GetListenerBool(const char *listener, bool *value);

/* The guest's minimum display size, both numbers together. */
bool VmVmdb_SetGuestPair(int32_t a, int32_t b);
/* Adds 1 to the guest's event counter (read and write back). */
bool VmVmdb_IncrementGuestCounter(void);

/* The guest tools: run state 0-2, full capability, version status 0-4 ("unknown" else). */
bool VmVmdb_SetToolsRunState(int state);
bool VmVmdb_SetToolsFullCap(bool value);
bool VmVmdb_SetToolsVersionStatus(int status);
/*
 * The guest tools installation: its state 0-5 (2-5: one was started), its
 * error, the installer's custom path and whether the installer runs.
 */
bool VmVmdb_SetToolsInstallState(int state);
bool VmVmdb_SetToolsInstallError(int32_t error);
bool VmVmdb_SetToolsCustomPath(const char *path);
bool VmVmdb_SetToolsInstallerActive(bool active);

/* Replaces the guest's list of texts (the changed launch-menu folders) and counts the change. */
bool VmVmdb_SetGuestTextList(const char *const *texts, int count);

/*
 * The guest's keyed records (its tray icons, at most VMVMDB_GUEST_RECORDS_MAX):
 * a key and, by the bits of flags, three integers with binary data of
 * the third one's length (1), a text (2) and a second text (4).
 */
enum { VMVMDB_GUEST_RECORDS_MAX = 32 };
enum { VMVMDB_RECORD_IMAGE = 1, VMVMDB_RECORD_TEXT = 2, VMVMDB_RECORD_TEXT2 = 4 };
struct VmVmdbGuestRecord {
   const char *key;
   uint32_t flags;
   int32_t height;
   int32_t width;
   int32_t size;          /* bytes of data */
   const void *data;
   const char *text;
   const char *text2;
};
bool VmVmdb_AddGuestRecord(const VmVmdbGuestRecord *record);
bool VmVmdb_UpdateGuestRecord(const VmVmdbGuestRecord *record);
bool VmVmdb_RemoveGuestRecord(const VmVmdbGuestRecord *record);
/* Removes every record. */
bool VmVmdb_ClearGuestList(void);

/* A block the guest delivered in pieces (a window's contents), keyed by identifier. */
bool VmVmdb_PublishGuestUpload(int32_t identifier, int32_t first, int32_t second,
                               const void *buffer, size_t size);
/*
 * Appends a pair with the word of value kind value (1: the one keyword);
 * false, nothing written, for another kind.
 */
bool VmVmdb_AppendGuestTriple(int32_t a, int32_t b, int32_t value);
/* True with *value 1 when text is the keyword of VmVmdb_AppendGuestTriple. */
bool VmVmdb_ParseKeyword(const char *text, int32_t *value);

/* Streamed disk I/O under way (counted up and down) and the cached bytes with their growth. */
bool VmVmdb_StreamIoBegin(void);
bool VmVmdb_StreamIoEnd(void);
bool VmVmdb_SetStreamCache(uint64_t cachedBytes, uint64_t previousBytes);
/* The guest memory size, a device entry of the running machine. */
bool VmVmdb_PublishMemSize(int32_t sizeMb);
/* The memory hot-add limits: the growth step (granularity) and the largest size, in MB. */
bool VmVmdb_PublishMemHotAdd(int32_t granularityMb, int32_t maxMb);

/*
 * The execution session (recording or replaying) under "qor/session/"
 * (vmVmdbSession.cpp): its kind word names the child that holds its
 * values, and a second kind while one is under way fails with -1. name
 * and file are written when given and changed, length when at most 100,
 * the position (high, low) when either is nonzero. The result of the
 * last session goes under "qor/sessionResult/".
 */
#define VMVMDB_SESSION_RECORD "record"
#define VMVMDB_SESSION_REPLAY "replay"
VmdbError VmVmdb_SetSessionState(const char *kind, const char *name, int32_t length,
                                 const char *file, uint32_t high, uint32_t low);
VmdbError VmVmdb_ClearSessionState(void);
VmdbError VmVmdb_SetSessionResult(const char *kind, const char *name, uint32_t high, uint32_t low,
                                  bool succeeded, int32_t code, const char *message);

/*
 * Further published values under "qor/values/" (vmVmdbHostValues.cpp),
 * each one short run on a per-call context that logs its failed step.
 */
/* The machine's two identity UUIDs and a further text. */
bool VmVmdb_PublishMachineUuid(const char *uuid);
bool VmVmdb_PublishLocationUuid(const char *uuid);
bool VmVmdb_SetIdentityText(const char *text);
/*
 * Asks the host side to carry out a stop: a new request element with the
 * suspended state word and the reason (NULL: none); its path then goes
 * into the pending node in a transaction of its own.
 */
bool VmVmdb_RequestHostStateChange(const char *reason);
/* The automation server's two state words, written together. */
bool VmVmdb_SetRuxServerState(const char *state, const char *detail);
/*
 * The snapshot library's count (-1 when it cannot be read); when it is
 * positive the current text is copied to the published one where the two
 * differ. VmVmdb_SetSnapshotLibChanged sets the library's flag.
 */
int32_t VmVmdb_SyncSnapshotLib(void);
bool VmVmdb_SetSnapshotLibChanged(void);
/* The two integers of the memory layout, written together. */
bool VmVmdb_SetMemLayout(int32_t first, int32_t second);
/*
 * The code of state slot 0-3 at "qor/values/stateSlot/#<slot>/code".
 * Before the link is up nothing is written (true): VmVmdb_Init publishes
 * every slot's code with the start values.
 */
bool VmVmdb_SetStatePair(int32_t slot, int32_t code);
/* The integer the user interfaces read at "qor/values/entryInt" (UiState_SetEntryInt). */
bool VmVmdb_SetEntryInt(int32_t value);
/*
 * Per-virtual-CPU counters: each CPU's count, the name and value of each
 * of its items, and its periodic block. Written only while the setting
 * "vmdb.noVcpuStats" (default TRUE) is switched off; true otherwise.
 */
bool VmVmdb_SetVcpuCount(int32_t cpu, int32_t count);
bool VmVmdb_SetVcpuItem(int32_t cpu, int32_t item, const char *name, int64_t value);
bool VmVmdb_SetVcpuBlock(int32_t cpu, const void *data, size_t size);
/*
 * A named statistics counter's value text at the end of its period:
 * "qor/mstat/#<group>/#<name>/value". False (logged) when it cannot be
 * written, e.g. before the link is up.
 */
bool VmVmdb_PublishStat(const char *group, const char *name, const char *text);
/* A recent entry's text (at most VMVMDB_HISTORY_TEXT_MAX - 1 bytes kept) by its two numbers. */
enum { VMVMDB_HISTORY_TEXT_MAX = 2048 };
bool VmVmdb_SetHistoryText(int32_t first, int32_t second, const char *text);
/*
 * A flag kept also as the setting "vmdb.storedFlag": set writes the node
 * and, while no machine runs, the setting, and saves the configuration.
 */
bool VmVmdb_SetStoredFlag(bool value);
bool VmVmdb_GetStoredFlag(bool *value);
/* The flag the power-on checks and the power-off action read. */
bool VmVmdb_GetPowerOnCheckFlag(bool *value);
/* The value that enables the replay state check ("qor/replay/stateCheck"). */
bool VmVmdb_GetBool(bool *value);
/*
 * Whether host memory is reserved for the machine: the reservation word
 * "default" gives the setting "vmdb.hostMemReserve" (default TRUE), any
 * other word whether it is "reserve". False when the word cannot be read.
 */
#define VMVMDB_MEM_RESERVE_DEFAULT "default"
#define VMVMDB_MEM_RESERVE_ON "reserve"
bool VmVmdb_GetHostMemReserve(bool *reserve);
