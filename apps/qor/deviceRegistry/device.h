/*
 * device.h --
 *
 *    The registry of the VM process's devices. Every device with state of
 *    its own registers a DeviceDesc; the registry keeps them in one list
 *    (new descriptors at the head), powers them on, connects and
 *    disconnects the connectable ones (those with a connect function),
 *    keeps their connected byte in checkpoints, hot-unplugs and reaps them,
 *    and keeps the table the guest's two device commands (11 query, 12
 *    connect; qor/guestrpc/deviceGuest.h) read.
 *
 *    Connect results: 200 done, 201 failed or not possible, 202 refused by
 *    the managed-VM policy, 203 failed and already reported. Only 200
 *    changes a device's connected byte.
 *
 *    Removal state of a descriptor (the unplug itself, run through a
 *    checkpoint, is qor/state/deviceUnplug.h):
 *
 *       0 present --Device_BeginUnplug--> 1 unplug requested
 *       1 --unplug checkpoint succeeded--> 2 removed --reap--> unlinked, released
 *       1 --checkpoint failed--> 1 (retried after 3 s)
 *
 *    The registry runs on the main thread; the guest commands run under
 *    Main_GetPollLock. What it publishes in VMDB and its record/replay
 *    channels go through the two operation tables below, which the VMDB
 *    link and the monitor layer fill and tests replace.
 */
#pragma once

#include "qor/deviceRegistry/deviceServices.h"
#include "qor/checkpointItems.h"

#include <cstdint>

struct UserRecMutex;
struct DeviceDesc;

enum {
   DEVICE_CONNECT_OK = 200,
   DEVICE_CONNECT_FAILED = 201,
   DEVICE_CONNECT_REFUSED = 202,
   DEVICE_CONNECT_REPORTED = 203,
   DEVICE_GUEST_TABLE_SIZE = 52,
   DEVICE_GUEST_NAME_SIZE = 32,
   DEVICE_UNPLUG_CHECKPOINT_KIND = 1,
   DEVICE_UNPLUG_RETRY_US = 3000000,
   DEVICE_MODE_RECORDING = 1u << 1,  // bits of the monitor's mode word
   DEVICE_MODE_NO_REAP = 1u << 2,
};

/* Removal states. */
enum { DEVICE_PRESENT = 0, DEVICE_UNPLUG_REQUESTED = 1, DEVICE_REMOVED = 2 };

typedef int (*DeviceConnectFn)(DeviceDesc *desc, bool connect);
/* A rule over device names (which the guest may see, which the policy allows). */
typedef bool (*DevicePolicyFn)(const char *name);
/* For dependent devices: starts the unplug of dependent with the same cookie. */
typedef void (*DeviceUnplugCompletionFn)(DeviceDesc *dependent, uint8_t *cookie);

/*
 * What a registered device or group hears of its registry. Filled by its
 * owner in the record it hands Device_Register (the disk layer's
 * fragmentation group, apps/qor/disk/diskDevice.cpp); may be NULL.
 */
struct DeviceOps {
   void (*registered)(DeviceDesc *desc);  // at registration
   void (*cleanup)(DeviceDesc *desc);     // by Device_Cleanup
};

/* An opaque record/replay channel. */
typedef void *DeviceChannel;

struct DeviceRuntime {
   uint8_t connected;
   uint8_t restoredConnected;    // a resume's restored byte until Device_ConnectRestored
   uint8_t changePending;
   void *disconnectObject;       // always NULL: no device hands its disconnect over
   char *name;
   DeviceDesc *next;
   DeviceDesc *groupNext;
   DeviceDesc **groupBack;
   DeviceChannel connectChannel;
   DeviceChannel disconnectChannel;
   uint16_t channelId;
   uint32_t removalState;
   uint8_t busy;                 // set by the device while a checkpoint must wait
   uint8_t nameRegistered;
   uint8_t option;               // set by the device classes for devices without their flag 2
   void *remoteEndpoint;         // the remote endpoint it is attached to (qor/remoteDisplay/remoteDev.h)
};

struct DeviceDesc {
   UserRecMutex *lock;           // may be NULL
   uint8_t kind;
   const char *name;             // compared without case
   const char *connectedValue;   // published when connected; NULL: ""
   void (*powerOn)(DeviceDesc *desc);
   void (*remove)(DeviceDesc *desc);  // when unlinked; releases the descriptor
   void (*unplug)(DeviceUnplugCompletionFn completion, uint8_t *cookie, DeviceDesc *desc);
   CheckpointFuncs checkpoint;   // entered in the participant table when it has a
                                 // checkpoint or a phase function
   DeviceConnectFn connect;      // NULL: not connectable
   DeviceRuntime *rt;            // set by registration
   const DeviceOps *ops;         // may be NULL
   void *moduleData;
   uint64_t checkpointSize;      // the bytes its checkpoint is expected to take (progress)
};

/*
 * What the registry publishes in VMDB; every entry may be NULL (nothing is
 * done). The default table writes the VMDB link's device array.
 *
 * Filled by this module's default table (device.cpp); Device_SetVmdbOps puts
 * another in only for tests.
 */
struct DeviceVmdbOps {
   void (*addDevice)(const char *name);
   void (*removeDevice)(const char *name);
   int (*setConnected)(const char *name, const char *valueOrNull);
   void (*setConnectResult)(const char *name, int result);
   bool (*isGuestVisible)(const char *name);  // NULL: every device is visible
};

/*
 * The record/replay channels of the monitor layer.
 *
 * Filled by this module's default table (device.cpp, no channels);
 * Device_SetChannelOps puts another in only for tests.
 */
struct DeviceChannelOps {
   /* Opens a channel whose handler(data) runs when its event is delivered; *id its id. */
   DeviceChannel (*open)(const char *name, void (*handler)(void *data), void *data, uint16_t *id);
   void (*signal)(DeviceChannel channel);
   void (*close)(DeviceChannel channel);
   /*
    * Records (recording) or reads back (replaying) the result of a
    * channel's event in its 36-byte log record (the result at byte 32).
    */
   void (*logResult)(DeviceChannel channel, bool recording, int32_t *result);
   /* Tells the monitor that a channel event was handled while recording. */
   void (*notifyEvent)(DeviceChannel channel);
};

/*
 * The guest's copy of the connectable-device table (guest commands 11 and
 * 12, qor/guestrpc/deviceGuest.h), in the entries the guest reads: refilled from
 * the live, connectable devices the guest may see, cleared when the
 * devices go, and each entry's connected byte follows its device.
 */
struct DeviceGuestEntry {
   char name[DEVICE_GUEST_NAME_SIZE];
   uint32_t index;
   uint8_t connected;
   uint8_t pad[3];
};
static_assert(sizeof(DeviceGuestEntry) == 40, "the guest reads 40-byte entries");
void Device_FillGuestTable(void);
/* Entry index of the table, NULL past its end; an unused entry has an empty name. */
const DeviceGuestEntry *Device_GetGuestEntry(uint32_t index);
/* Whether the guest may see and connect the device name (the VMDB table's isGuestVisible). */
bool Device_IsGuestVisible(const char *name);
/*
 * The default table's isGuestVisible: the rule the guest's device commands
 * install with them (none before: the guest sees no device). Returns the
 * rule it replaced.
 */
DevicePolicyFn Device_SetGuestVisibleRule(DevicePolicyFn fn);

/*
 * The layers over the registry that keep their own record of devices: the
 * device classes follow their instances (told of each descriptor taken
 * out of the list, first in its unlink) and the managed machine's policy
 * decides which devices may connect (asked only while Main_IsManagedVM;
 * none set: none may). Each owner installs its function when it starts to
 * keep that record; each setter returns the function it replaced.
 */
typedef void (*DeviceUnlinkFn)(DeviceDesc *desc);
DeviceUnlinkFn Device_SetUnlinkObserver(DeviceUnlinkFn fn);
DevicePolicyFn Device_SetPolicyCheck(DevicePolicyFn fn);

/* Install operation tables (NULL: the defaults); each returns the one it replaced. */
const DeviceVmdbOps *Device_SetVmdbOps(const DeviceVmdbOps *ops);
const DeviceChannelOps *Device_SetChannelOps(const DeviceChannelOps *ops);

DeviceRuntime *Device_Register(DeviceDesc *desc);
DeviceRuntime *Device_RegisterAfter(DeviceDesc *desc, DeviceDesc *other);
void Device_Unlink(DeviceDesc *desc);
void Device_UnlinkAll(void);
void Device_Cleanup(DeviceDesc *desc);
void Device_Free(DeviceDesc *desc);
DeviceDesc *Device_FindByName(const char *name);
/* The head of the device list (NULL when empty). */
DeviceDesc *Device_First(void);

void Device_Lock(DeviceDesc *desc);
void Device_Unlock(DeviceDesc *desc);
UserRecMutex *Main_GetPollLock(void);
/*
 * The machine's two device locks: the unlink lock (rank 100) and, after
 * it, the global device lock (rank 110, Main_GetPollLock). Main_InitLocks
 * sets both up when the devices start to run on threads of their own and
 * marks the pair active; from then on Device_Unlink holds the unlink lock
 * while it takes a device out of the list. Main_ExitLocks releases the
 * unlink lock and marks the pair inactive.
 */
enum { MAIN_UNLINK_LOCK_RANK = 100, MAIN_POLL_LOCK_RANK = 110 };
void Main_InitLocks(void);
void Main_ExitLocks(void);
bool Main_LocksActive(void);

int Device_Connect(DeviceDesc *desc, bool connect);
int Device_ConnectByName(const char *name, bool connect);
int Device_ConnectIfPowered(const char *name, bool connect);
void Device_ReportResult(int result, bool connect, DeviceDesc *desc);

bool Device_IsConnected(const DeviceDesc *desc);
bool Device_HasPendingChange(const DeviceDesc *desc);
bool Device_IsRemovalPending(const DeviceDesc *desc);

void Device_PublishConnected(DeviceDesc *desc, bool connected);
void Device_PublishIfChanged(DeviceDesc *desc, bool connected);
void Device_Republish(DeviceDesc *desc, const char *value);

/* Names (borrowed) and connected flags of the live connectable devices, at most max. */
int Device_ListConnectable(int max, const char **names, bool *connected);

bool Device_PowerOnAll(void);
/*
 * A device added while the machine runs: its power-on operation under its
 * lock, then a connection as its start-connected setting says.
 */
void Device_Activate(DeviceDesc *desc);
/*
 * The power-on step after the restore of a resumed machine: connects each
 * connectable device whose restored connected byte says so (as power-on
 * connects them otherwise). Nothing when the power-on restored nothing.
 */
bool Device_ConnectRestored(void);
void Device_ResetOne(DeviceDesc *desc);
bool Device_CheckIdle(void);

void Device_ManagerInit(void);
void Device_ManagerExit(void);
/* Reaps every descriptor in removal state 2 now. */
void Device_Reap(void);
/*
 * The unplug's reap once its checkpoint has finished: while recording, a
 * signal of the manager channel (whose delivery reaps); else Device_Reap
 * unless the monitor's mode word forbids reaping.
 */
void Device_ReapUnplugged(void);

/* Per-device settings, formed from the device name. */
#define DEVICE_PRETEND_CONNECTED_FMT "%s.pretendConnected"
#define DEVICE_QUIET_FAILURE_FMT "%s.quietConnectFailure"
#define DEVICE_START_CONNECTED_FMT "%s.startConnected"
#define DEVICE_PRESENT_FMT "%s.present"
#define DEVICE_QUIET_POWERON_SETTING "qor.quietDeviceConnect"
/*
 * The configuration's changes of device settings kept for the next
 * power-on (count, names and values).
 */
#define RECONFIG_POWERON_COUNT "powerOnChanges.count"
#define RECONFIG_POWERON_NAME "powerOnChanges%d.name"
#define RECONFIG_POWERON_VALUE "powerOnChanges%d.value"
