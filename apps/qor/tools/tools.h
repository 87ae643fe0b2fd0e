/*
 * tools.h --
 *
 *    The guest tools service: the VM process's end of the dialogue with
 *    the tools inside the guest. It registers the tools' guest request
 *    commands, keeps the tools state word and publishes what follows from
 *    it, follows the system agent's heartbeat, tracks the guest listeners
 *    and the ready state, keeps the tools options and sends each change to
 *    every announced listener, and saves its state in checkpoints.
 *
 *    The tools state word (ToolsState.flags):
 *
 *       0x01 seen              system agent up, Tools_MarkRunning; never cleared
 *       0x02 basic capability  slots 10, 11 | slot 18, system agent up or down
 *       0x04 full capability   slot 18      | slot 10, system agent up or down
 *       0x08 power op pending  a power request | its end, slots 11 and 17,
 *                              system agent up, losing 0x10
 *       0x10 running           heartbeat, system agent up, Tools_MarkRunning |
 *                              20 s without heartbeat (Tools_OnTick)
 *       0x20 upgrade suppressed
 *       0x40 report every change  slot 63 | system agent up or down
 *
 *    Tools_SetFlags is its only writer: it publishes the run status
 *    (2 with 0x08, else 1 with 0x10, else 0) and the full-capability flag,
 *    runs the option resend timer exactly while 0x10 is set, and resets
 *    the guest's published values when the word becomes 0.
 *
 *    The ready state: 0 none (at start and after Tools_Exit), 1 ready,
 *    2 going down; each change to 1 tells the automation server that a
 *    power operation was carried out.
 *
 *    Lifecycle: Tools_Init once at start-up (it first installs the
 *    checkpoint layer's resume notice, which stays installed); Tools_Exit
 *    is the remove operation of the service's device at power-off. ToolsState outlives
 *    Tools_Exit except for its VMDB context (NULL afterwards; the handlers
 *    that stay registered check for it). The command queue's listener and
 *    heartbeat notifications are only heard between the two (the queue
 *    also runs without the service). Everything runs on the VM
 *    process's main thread; the service takes no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/powerReq.h"
#include "vmdb/vmdb.h"

struct CheckpointCtx;
struct DeviceDesc;
struct GuestCmdMsg;
struct ListenerList;
struct ReplayEvent;
struct ReplayStream;

enum : uint32_t {
   TOOLS_SEEN = 0x01,
   TOOLS_BASIC_CAP = 0x02,
   TOOLS_FULL_CAP = 0x04,
   TOOLS_POWER_PENDING = 0x08,
   TOOLS_RUNNING = 0x10,
   TOOLS_UPGRADE_SUPPRESSED = 0x20,
   TOOLS_REPORT_ALL = 0x40,
};

enum { TOOLS_READY_NONE = 0, TOOLS_READY = 1, TOOLS_GOING_DOWN = 2 };

/* Tools status (the version Parts fill it in). */
enum {
   TOOLS_STATUS_UPGRADE = 1,
   TOOLS_STATUS_CURRENT = 2,
   TOOLS_STATUS_NOT_INSTALLED = 3,
   TOOLS_STATUS_NOT_MANAGED = 4,
   TOOLS_STATUS_UNKNOWN = 5,
};

enum : uint64_t {
   TOOLS_TICK_US = 1000000,
   TOOLS_START_TIMEOUT_US = 600000000,
   TOOLS_HEARTBEAT_SECONDS = 20,   /* more than this without heartbeat: not running */
};

enum { TOOLS_CAPS_COUNT = 26, TOOLS_LOG_RING_SIZE = 10, TOOLS_LOG_LINE_MAX = 1024 };

/* The 36-byte shared record; its first word is the time-synchronisation period (-1 unset). */
struct ToolsSharedRecord {
   int32_t syncPeriod;
   uint32_t reserved[8];
};

struct ToolsState {
   uint32_t flags;
   int32_t readyState;
   int32_t toolsStatus;
   uint64_t lastHeartbeat;              /* monotonic microseconds; 0: none */
   ListenerList *heartbeatListeners;
   VmdbCtx *ctx;                        /* NULL when none */
   std::vector<std::string> listeners;  /* announced listener names, in order */
   char *storedListener;                /* owned */
   bool noticeSent;
   GuestCmdMsg *shareListCmd;
   uint32_t cookie[2];
   ReplayStream *versionStream;
   ReplayStream *counterStream;
   int32_t stage;
   uint64_t counter;
   bool checkDue;
   ToolsPowerRequest *heldPower;        /* owned; sent when the system agent announces itself */
   int32_t lastFailedKind;              /* the kind of the last failed script report; 0 none */
   /* Kept by the service beside the word. */
   int32_t runStatus;
   bool fullCap;
   int32_t logIndex;                    /* the next log ring node */
   DeviceDesc *device;
   DeviceDesc *passthroughDevice;
   ToolsSharedRecord *shared;
   bool periodicArmed;
   bool active;                         /* from Tools_Init to Tools_Exit */
};

/* The process's one service record (never freed). */
ToolsState *Tools_GetState(void);

/* Set-up and teardown. */
bool Tools_Init(void);
bool Tools_InitVmdb(void);
void Tools_Exit(DeviceDesc *device);

/* The checkpoint phase and checkpoint functions of the service's participant. */
int Tools_CheckpointPhaseCb(CheckpointCtx *ctx, void *data);
int Tools_CheckpointCb(CheckpointCtx *ctx, void *data);

/* The state word. */
void Tools_SetFlags(uint32_t flags);
bool Tools_IsRunning(void);
bool Tools_HasFullCap(void);
bool Tools_WasSeen(void);
void Tools_MarkRunning(void);
void Tools_SetReadyState(int32_t state);
/* Publishes and keeps the derived values. */
bool Tools_PublishRunStatus(int32_t status);
bool Tools_PublishFullCap(bool value);

/* Timers (poll callbacks on the main class). */
void Tools_OnTick(void *data);
void Tools_OnStartTimeout(void *data);
void Tools_SendPeriodicOption(void *data);

/*
 * What the service hears of the host-to-guest command queue's listeners
 * (the queue calls them through the table Tools_Init registers with it,
 * qor/guestrpc/guestCmdQueue.h). An agent announced itself under name
 * (always true).
 */
bool Tools_OnListenerUp(const char *name);
/*
 * The listener's published state changed from oldState to newState
 * (0 gone, 1 connected, 2 not answering); false when it could not be
 * published (no service context, an unknown name, a VMDB failure).
 */
bool Tools_SetListenerState(const char *name, int newState, int oldState);
/* The system agent asked for its next command (always true). */
bool Tools_OnHeartbeat(void);
void Tools_OnListenerDown(const char *name);

/* The random source of the cookie (tests: a failing one); NULL: the crypto provider. */
typedef bool (*ToolsRandomFn)(size_t count, void *buffer);
void Tools_SetRandomSource(ToolsRandomFn fn);

/* The guest's capability entries (index 0 to 25): node name and base path. */
void Tools_GetCapability(int index, const char **node, const char **base);

/* --- what later handlers build on: real interfaces, least behaviour --- */

/* The tools version (major * 1024 + minor * 32 + patch), 0 for none. */
int32_t Tools_GetVersion(void);
void Tools_PublishVersionStatus(int32_t version);
void Tools_SetVersionStatus(int32_t status);
void Tools_ReportVersion(bool updateDisks, int32_t version);
void Tools_OnVersionEvent(void *data, ReplayEvent *event);
void Tools_OnCounterEvent(void *data, ReplayEvent *event);
void Tools_SendShareList(void);
/*
 * Installs the checkpoint layer's resume notice: "resume <argument>" to
 * the system agent (ToolsSend_Number). Tools_Init does it first.
 */
void Tools_InstallResumeNotice(void);
void Tools_SendConfiguredCommand(void);
int32_t Tools_SendNoticeOnce(int32_t value);

/*
 * Guest power operations (toolsPower.cpp). Tools_RequestPowerOp takes the
 * request (true: sent, or held for the power-on and resume scripts until
 * the system agent announces itself) or refuses it (false: it stays the
 * caller's). Tools_SendPowerRequest sends a request the service owns: its
 * script command goes to the system agent, the power-pending bit is set,
 * and the completion runs (then the request is freed) once the command
 * ends. Tools_DoSuspend is the one-shot poll callback that suspends the
 * machine after the guest's suspend script.
 */
bool Tools_RequestPowerOp(ToolsPowerRequest *req);
void Tools_SendPowerRequest(ToolsPowerRequest *req);
void Tools_DoSuspend(void *data);
/*
 * Told when the guest's report (or the suspend after it) ends a soft
 * operation that the guest had in its hands: skipCheck when the machine
 * goes on by itself (a success, or the operation forced without the
 * guest). The power request handlers put theirs in place when they
 * register; returns the one it replaced.
 */
typedef void (*ToolsSoftOpEndFn)(bool skipCheck);
ToolsSoftOpEndFn Tools_SetSoftOpEndHook(ToolsSoftOpEndFn fn);

/* VMDB change callbacks of the service's context. */
void Tools_OnCommandNode(void *data, VmdbChange *changes);
void Tools_OnProcedureRequest(void *data, VmdbChange *changes);
void Tools_OnEncodedSettings(void *data, VmdbChange *changes);

/* --- tools options --- */

struct ToolsOption {
   const char *name;
   char *(*get)(void);          /* a new text, or NULL */
   void (*set)(const char *value);
   bool guestSettable;
};

const ToolsOption *ToolsOption_Find(const char *name);
char *ToolsOption_Get(const char *name);
void ToolsOption_Notify(const char *value, const ToolsOption *entry);
void ToolsOption_SetEntry(const char *value, const ToolsOption *entry);
void ToolsOption_Set(const char *name, const char *value);
bool ToolsOption_Resend(const char *name);
void ToolsOption_SendAll(const char *listener);
bool Tools_IsSetupComplete(void);
void Tools_SetTimeSync(const char *value);
