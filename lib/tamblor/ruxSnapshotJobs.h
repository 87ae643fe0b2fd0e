/*
 * ruxSnapshotJobs.h --
 *
 *    The snapshot jobs the host services run on a machine (removing a
 *    list of snapshots through its VM process, pushing a snapshot onto
 *    its most-recently-used list there or in the snapshot library) and
 *    the configuration reload that follows them; the machine's
 *    record/replay state and fault-tolerance state word kept from VMDB
 *    with their events; and the client's completion queue, whose drain
 *    finishes operations whose worker threads are done.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxVMEvent.h"

struct RuxOp;
struct RuxThread;
struct RuxVMInfo;
struct VIRIContext;
struct VmdbChange;

/* Beside the VM handle's events of ruxVMEvent.h (record and playback 12-15). */
enum : int {
   RUX_EVENTTYPE_SNAPSHOT_STARTING_CONSOLIDATE = 10,
   RUX_EVENTTYPE_VM_FT_STATE_CHANGED = 16,
};

enum : int32_t {
   RUX_OPCODE_PUSH_SNAPSHOT_MRU = 156,
   RUX_OPCODE_REMOVE_SNAPSHOTS = 172,
};

/* Record/replay states of the live record. */
enum : uint32_t {
   RUX_RECORDREPLAY_NONE = 0,
   RUX_RECORDREPLAY_RECORDING = 1,
   RUX_RECORDREPLAY_REPLAYING = 2,
};

/* Bits of the fault-tolerance state word (property 227). */
enum : int32_t {
   RUX_FTSTATE_ENABLED = 0x2,
   RUX_FTSTATE_SYNCING = 0x4,
   RUX_FTSTATE_LIVE = 0x8,
   RUX_FTSTATE_LOGGING = 0x10,
   RUX_FTSTATE_REPLAYING = 0x20,
};

/* Nodes of the fault-tolerance state, below the machine's root. */
#define RUX_FT_WATCH_PATH "qor/ft"
#define RUX_FT_MODE_PATH "qor/ft/role"
#define RUX_FT_LIVE_PATH "qor/ft/cmd/failover"
#define RUX_FT_ENABLED_PATH "qor/cfgState/val/ft/enabled"
#define RUX_FT_STATUS_PATH "qor/ft/out/status"
#define RUX_FT_STATUS_RUNNING "running"
#define RUX_FT_STATUS_SYNC "sync"

/*
 * A job that removes the snapshots (count uids) through the machine's VM
 * process (3006 when it is not running) and then reloads the machine.
 */
RuxHandle RuxVM_RemoveSnapshots(RuxHandle vm, const uint32_t *uids, int32_t count,
                                uint32_t options, RuxEventProc callback, void *clientData);
/*
 * A job that puts the uid first in the machine's MRU list (at most
 * maximum entries): through the VM process, else (also when the VM
 * process does not know the request) in the snapshot library.
 */
RuxHandle RuxVM_PushSnapshotMRU(RuxHandle vm, uint32_t uid, int32_t maximum,
                                RuxEventProc callback, void *clientData);
/* The opcode-172 and opcode-156 requests (free()); *size gets the length. */
uint8_t *RuxVM_BuildRemoveSnapshotsRequest(uint64_t cookie, uint32_t credentialType,
                                           const char *credential, uint32_t options,
                                           const uint32_t *uids, int32_t count, uint32_t *size);
uint8_t *RuxVM_BuildPushMRURequest(uint64_t cookie, uint32_t credentialType,
                                   const char *credential, uint32_t uid, int32_t maximum,
                                   uint32_t *size);

/*
 * After a snapshot change: a mounted machine without a VM process has
 * the host services reload its configuration (retried 10 ms apart while
 * they are busy, for at most the reload's bound of time, 30 s; then 1),
 * its devices and its power state read again.
 */
RuxError RuxVM_ReloadAfterSnapshotOp(RuxVMInfo *info);
enum { RUX_VM_RELOAD_BOUND_MS = 30000, RUX_VM_RELOAD_WAIT_MS = 10 };
/* Another bound of the busy reload's retries (tests); 0 restores RUX_VM_RELOAD_BOUND_MS. */
void RuxVM_SetReloadBoundMs(int boundMs);
/* The host services' reload (VIRI_ReloadVMConfig); tests put another in. */
typedef int (*RuxVMReloadConfigFn)(VIRIContext *viri, const char *configPath);
void RuxVM_SetReloadConfigFn(RuxVMReloadConfigFn fn);

/* Stores the state (0, 1 or 2) and posts the stop and start events of the change. */
void RuxVM_SetRecordReplayState(RuxVMInfo *info, uint32_t state);
const char *RuxVM_RecordReplayStateName(const RuxVMInfo *info);

/* Builds the fault-tolerance word from VMDB; a change sets property 227 and posts event 16. */
void RuxVM_UpdateFTState(RuxHandleRecord *record, RuxVMInfo *info);
/* The VMDB callback of the fault-tolerance nodes. */
void RuxVM_OnFTStateChange(RuxVMInfo *info, VmdbChange *changes);

/*
 * The completion queue: a worker posts (handle, operation cookie, error,
 * its thread); the drain, a poll callback on the queue's event, stops the
 * thread and finishes the operation (on success after opening the
 * machine again by its configuration path).
 */
RuxError RuxClient_StartCompletionPoll(void);
void RuxClient_PostCompletion(RuxHandle handle, uint64_t cookie, RuxError error,
                              RuxThread *thread);
/* Unregisters the drain and frees what is queued (client shut-down). */
void RuxClient_StopCompletionPoll(void);
