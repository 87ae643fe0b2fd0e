/*
 * device.cpp --
 *
 *    The registry of connectable devices (contract and states in device.h).
 */
#include "qor/deviceRegistry/device.h"

#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "sync/userlock.h"
#include "user/msg.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {


/* Whom the guest may see by default: what its device commands' rule says, none before it is set. */
DevicePolicyFn guestVisibleRule = nullptr;

bool
DeviceDefaultGuestVisible(const char *name)
{
   return guestVisibleRule != nullptr && guestVisibleRule(name);
}

/* The VMDB link's device array; the guest sees what its device commands' rule lets it. */
const DeviceVmdbOps deviceDefaultVmdbOps = {
   [](const char *name) { (void)VmVmdb_AddDevice(name); },
   [](const char *name) { (void)VmVmdb_RemoveDevice(name); },
   [](const char *name, const char *value) {
      // The link takes a plain flag here: a non-NULL value counts as connected whatever its text,
      // and NULL as disconnected.
      return static_cast<int>(VmVmdb_SetDeviceConnected(name, value != nullptr));
   },
   [](const char *name, int result) { (void)VmVmdb_SetDeviceConnectResult(name, result); },
   DeviceDefaultGuestVisible,
};
// With every hook NULL, DeviceOpenChannel yields NULL channels, and closing, signalling and
// logging are skipped.
const DeviceChannelOps deviceDefaultChannelOps = {};

const DeviceVmdbOps *deviceVmdb = &deviceDefaultVmdbOps;
const DeviceChannelOps *deviceChannels = &deviceDefaultChannelOps;

// The list runs through rt->next, so a descriptor must keep its runtime record for as long as it
// is linked.
DeviceDesc *deviceHead = nullptr;
/* Told of each descriptor the registry takes out of its list; the managed machine's device check. */
DeviceUnlinkFn unlinkObserver = nullptr;
DevicePolicyFn policyCheck = nullptr;
// A copy made by Device_FillGuestTable, with the used entries packed at the front; an empty name
// marks an unused entry.
DeviceGuestEntry guestTable[DEVICE_GUEST_TABLE_SIZE];
UserRecMutex *pollLock = nullptr;
/* The unlink lock of the device-lock pair, and whether the pair is active. */
UserRecMutex unlinkLock;
std::atomic<bool> deviceLocksActive{false};
DeviceChannel managerChannel = nullptr;
bool managerRegistered = false;
/*
 * Set by a power-on that resumes a saved state: the devices connect only
 * once the restore has given them their connected bytes (kept in
 * restoredConnected until Device_ConnectRestored), never before it and
 * never by the restore's mere marking.
 */
bool connectAfterRestore = false;

/* Device names that may change their connection while recording. */
const char *const recordableNamePrefixes[] = {"ide", "scsi", "parallel", "floppy", "sata0:0:"};

const char DEVICE_MANAGER_NAME[] = "DeviceManager";

// Without a monitor the word is 0, which reads as not recording and as free to reap.
uint32_t
DeviceModeWord(void)
{
   const MonitorOps *m = Monitor_Get();
   return m != nullptr && m->modeWord != nullptr ? m->modeWord() : 0;
}

bool
DeviceIsRecording(void)
{
   return (DeviceModeWord() & DEVICE_MODE_RECORDING) != 0;
}

// A removed device stays linked until Device_Reap takes it out, so walks that act on devices have
// to skip it with this test.
bool
DeviceIsLive(const DeviceDesc *d)
{
   return d->rt->removalState != DEVICE_REMOVED;
}

// The connect operation decides it: without one a device gets no channels, no VMDB entry, no guest
// table entry and no checkpoint item.
bool
DeviceIsConnectable(const DeviceDesc *d)
{
   return d->connect != nullptr;
}

/* An unmanaged machine allows every device; a managed one what its policy allows. */
bool
DeviceAllowedByPolicy(const char *name)
{
   // A managed machine without a policy check allows no device at all.
   return !Main_IsManagedVM() || (policyCheck != nullptr && policyCheck(name));
}

bool
DevicePretendConnected(const DeviceDesc *d)
{
   return Config_GetBool(false, DEVICE_PRETEND_CONNECTED_FMT, d->name);
}

bool
DeviceStartConnected(const DeviceDesc *d)
{
   return Config_GetBool(true, DEVICE_START_CONNECTED_FMT, d->name);
}

/* The guest table's entry of desc, or NULL. */
DeviceGuestEntry *
DeviceFindGuestEntry(const DeviceDesc *d)
{
   for (DeviceGuestEntry &e : guestTable) {
      // The length test keeps a name that was cut for the table from matching: two long names with
      // the same beginning would otherwise share one entry.
      if (e.name[0] != '\0' && strncmp(e.name, d->name, sizeof e.name - 1) == 0 &&
          strlen(d->name) < sizeof e.name) {
         return &e;
      }
   }
   return nullptr;
}

/* The replay handler of a device's channels. */
void
DeviceReplay(DeviceDesc *d, bool connect, DeviceChannel channel)
{
   // The request made by Device_Connect is being carried out now, so it no longer counts as
   // pending.
   d->rt->changePending = 0;
   bool recording = DeviceIsRecording();
   if (recording && deviceChannels->notifyEvent != nullptr) {
      deviceChannels->notifyEvent(channel);
   }
   Device_Lock(d);
   int32_t r = d->connect(d, connect);
   Device_Unlock(d);
   if (deviceChannels->logResult != nullptr) {
      // The hook gets the result by pointer and may replace it. Outside recording, a value that
      // differs from what the device just returned means the run has left the recorded one, and
      // the process panics.
      int32_t logged = r;
      deviceChannels->logResult(channel, recording, &logged);
      if (!recording && logged != r) {
         Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
      }
   }
   Device_ReportResult(r, connect, d);
}

void
DeviceConnectChannelFired(void *data)
{
   auto *d = static_cast<DeviceDesc *>(data);
   DeviceReplay(d, true, d->rt->connectChannel);
}

void
DeviceDisconnectChannelFired(void *data)
{
   auto *d = static_cast<DeviceDesc *>(data);
   DeviceReplay(d, false, d->rt->disconnectChannel);
}

DeviceChannel
DeviceOpenChannel(const char *fmt, const char *name, void (*handler)(void *), void *data,
                  uint16_t *id)
{
   if (deviceChannels->open == nullptr) {
      return nullptr;
   }
   // Holds 30 characters and the terminator: "devConn." takes 8 of them, so a device name is cut
   // after 22.
   char channelName[31];
   snprintf(channelName, sizeof channelName, fmt, name);
   return deviceChannels->open(channelName, handler, data, id);
}

void
DeviceCloseChannel(DeviceChannel *channel)
{
   if (*channel != nullptr && deviceChannels->close != nullptr) {
      deviceChannels->close(*channel);
   }
   *channel = nullptr;
}

// The link argument is the pointer that will lead to desc: &deviceHead puts it first,
// &other->rt->next right behind other. Entering the list is the last step, so the hooks called on
// the way do not find the device in it yet.
DeviceRuntime *
DeviceRegisterIn(DeviceDesc *desc, DeviceDesc **link)
{
   auto *rt = static_cast<DeviceRuntime *>(MEM_CALLOC_OR_DIE(1, sizeof(DeviceRuntime)));
   // Set before the registered hook, which may therefore use the runtime record; its name,
   // channels and links are still zero at that point.
   desc->rt = rt;
   if (desc->ops != nullptr && desc->ops->registered != nullptr) {
      desc->ops->registered(desc);
   }
   rt->name = MEM_STRDUP_OR_DIE(desc->name);
   if (desc->checkpoint.checkpoint != nullptr || desc->checkpoint.phase != nullptr) {
      DeviceName_Add(desc->name, &desc->checkpoint, desc, desc);
      // Remembered so that Device_Cleanup takes back only a name that was really added.
      rt->nameRegistered = 1;
   }
   if (DeviceIsConnectable(desc)) {
      // Only the connect channel's id is kept, in rt->channelId; that of the disconnect channel is
      // dropped.
      uint16_t unusedId = 0;
      rt->connectChannel = DeviceOpenChannel("devConn.%s", desc->name,
                                             DeviceConnectChannelFired, desc, &rt->channelId);
      rt->disconnectChannel = DeviceOpenChannel("devDisc.%s", desc->name,
                                                DeviceDisconnectChannelFired, desc, &unusedId);
      if (deviceVmdb->addDevice != nullptr) {
         deviceVmdb->addDevice(desc->name);
      }
   }
   rt->groupNext = nullptr;
   rt->groupBack = nullptr;
   rt->next = *link;
   *link = desc;
   return rt;
}

/* Removes desc from the list and its group chain (not released). */
void
DeviceUnlinkOnly(DeviceDesc *desc)
{
   if (unlinkObserver != nullptr) {
      unlinkObserver(desc);
   }
   // p is the address of the pointer that leads to the current entry, so the head needs no case of
   // its own: with A before B, removing B stops at A's next and writes B's next there. Finding
   // nothing is normal too, as Device_Cleanup also comes here for a device that has already left
   // the list.
   for (DeviceDesc **p = &deviceHead; *p != nullptr; p = &(*p)->rt->next) {
      if (*p == desc) {
         *p = desc->rt->next;
         break;
      }
   }
   desc->rt->next = nullptr;
   // groupBack is the address of the pointer that leads to this device in its group. The follower
   // must take it over, or its own removal would later write through a device that is gone.
   if (desc->rt->groupBack != nullptr) {
      *desc->rt->groupBack = desc->rt->groupNext;
      if (desc->rt->groupNext != nullptr) {
         desc->rt->groupNext->rt->groupBack = desc->rt->groupBack;
      }
      desc->rt->groupBack = nullptr;
      desc->rt->groupNext = nullptr;
   }
}

void
DevicePostFailure(DeviceDesc *d, bool connect)
{
   if (connect) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.device.connectFailed)Unable to connect the device "
                  "\"%s\".\n", d->name);
   } else {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.device.disconnectFailed)Unable to disconnect the "
                  "device \"%s\".\n", d->name);
   }
}

// Prefixes are compared without case and in full: "IDE1:0" matches "ide", while "sata0:1" does not
// match "sata0:0:".
bool
DeviceNameMayChangeWhileRecording(const char *name)
{
   for (const char *prefix : recordableNamePrefixes) {
      if (strncasecmp(name, prefix, strlen(prefix)) == 0) {
         return true;
      }
   }
   return false;
}

bool
DeviceQuietPowerOn(void)
{
   if (Main_IsManagedVM() && !Config_GetBool(false, "%s", DEVICE_QUIET_POWERON_SETTING)) {
      // Managed machines are quiet unless the setting is given explicitly.
      return true;
   }
   return Config_GetBool(false, "%s", DEVICE_QUIET_POWERON_SETTING);
}

/* Connects d at power-on when start says so and nothing forbids it. */
void
DeviceConnectAtPowerOn(DeviceDesc *d, bool quiet, bool start)
{
   // The device operation is not called here and no result goes to the VMDB link; a device that
   // pretends to be connected keeps a real state of 0.
   if (!start || !DeviceAllowedByPolicy(d->name) || DevicePretendConnected(d)) {
      d->rt->connected = 0;
      return;
   }
   Device_Lock(d);
   int r = d->connect(d, true);
   Device_Unlock(d);
   // Any result but DEVICE_CONNECT_OK leaves the device disconnected, and the power-on goes on
   // with the next one.
   d->rt->connected = r == DEVICE_CONNECT_OK;
   if (deviceVmdb->setConnectResult != nullptr) {
      deviceVmdb->setConnectResult(d->name, r);
   }
   if (r == DEVICE_CONNECT_OK) {
      Device_PublishConnected(d, true);
   } else if (r == DEVICE_CONNECT_REFUSED && quiet) {
      // A refusal during a quiet power-on gives no warning; any other failure is still posted.
      Msg_Reset(false);
   } else {
      Msg_PostFmt(MSG_WARNING, "@&!*@*@(qor.device.startDisconnected)The device \"%s\" will "
                  "start disconnected.\n", d->name);
   }
}

void
DevicePowerOnOne(DeviceDesc *d, bool quiet)
{
   if (d->powerOn != nullptr) {
      Device_Lock(d);
      d->powerOn(d);
      Device_Unlock(d);
   }
   if (DeviceIsConnectable(d)) {
      // During a restore the connected byte already in the record decides; otherwise the device's
      // start-connected setting does.
      bool restoring = Checkpoint_GetPhase(Main_GetVMMain()) == CHECKPOINT_PHASE_RESTORING;
      DeviceConnectAtPowerOn(d, quiet, restoring ? d->rt->connected != 0 : DeviceStartConnected(d));
   }
}

// Saves and restores one item per connectable device, "<name>.connected". The same walk serves
// both directions: Checkpoint_Item8 takes the value when saving and fills it in otherwise.
int
Device_CheckpointCallback(CheckpointCtx *ctx, void *data)
{
   (void)data;
   switch (ctx->kind) {
   case 4:
   case 5:
      return CHECKPOINT_DONE;
   case 7:
   case 8:
   case 9:
   case 10:
   case 13:
      // These kinds go on only when no device is busy. Device_CheckIdle has by then appended a
      // message for each busy device, ahead of the error posted here.
      if (!Device_CheckIdle()) {
         Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.device.busyCheckpoint)The virtual machine's "
                     "state cannot be saved while a device is busy.\n");
         return CHECKPOINT_FAILED;
      }
      break;
   default:
      break;
   }
   int phase = ctx->phase;
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      if (!DeviceIsLive(d) || !DeviceIsConnectable(d)) {
         continue;
      }
      char item[101];
      snprintf(item, sizeof item, "%s.connected", d->name);
      uint8_t value = d->rt->connected;
      // A pretended connection is saved as disconnected, so that a restore does not take it for a
      // real one.
      if (phase == CHECKPOINT_PHASE_SAVING && DevicePretendConnected(d)) {
         value = 0;
      }
      bool found = Checkpoint_Item8(ctx, item, 0, 0, &value);
      if (phase != CHECKPOINT_PHASE_SAVING) {
         // A state without this item falls back to the start-connected setting.
         uint8_t restored = found ? value : DeviceStartConnected(d);
         // Example: a saved 1 goes to restoredConnected while connected stays at the 0 set by
         // Device_PowerOnAll, until Device_ConnectRestored really connects the device.
         if (connectAfterRestore) {
            d->rt->restoredConnected = restored;   /* Device_ConnectRestored connects it */
         } else {
            d->rt->connected = restored;
         }
      }
   }
   return CHECKPOINT_DONE;
}

// The reap put off by Device_ReapUnplugged while recording is done here, so that it happens at an
// event of the recording.
void
DeviceManagerChannelFired(void *data)
{
   (void)data;
   if (DeviceIsRecording() && deviceChannels->notifyEvent != nullptr) {
      deviceChannels->notifyEvent(managerChannel);
   }
   Device_Reap();
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use. NULL brings the default back,
// and the returned table lets a caller restore the previous one.
const DeviceVmdbOps *
Device_SetVmdbOps(const DeviceVmdbOps *ops)
{
   const DeviceVmdbOps *old = deviceVmdb;
   deviceVmdb = ops != nullptr ? ops : &deviceDefaultVmdbOps;
   return old;
}

// Channels are closed through the table in force at that time, not the one that opened them, so a
// change belongs before devices register.
const DeviceChannelOps *
Device_SetChannelOps(const DeviceChannelOps *ops)
{
   const DeviceChannelOps *old = deviceChannels;
   deviceChannels = ops != nullptr ? ops : &deviceDefaultChannelOps;
   return old;
}

DeviceUnlinkFn
Device_SetUnlinkObserver(DeviceUnlinkFn fn)
{
   DeviceUnlinkFn old = unlinkObserver;
   unlinkObserver = fn;
   return old;
}

DevicePolicyFn
Device_SetGuestVisibleRule(DevicePolicyFn fn)
{
   DevicePolicyFn old = guestVisibleRule;
   guestVisibleRule = fn;
   return old;
}

DevicePolicyFn
Device_SetPolicyCheck(DevicePolicyFn fn)
{
   DevicePolicyFn old = policyCheck;
   policyCheck = fn;
   return old;
}

// A table without the isGuestVisible hook hides nothing.
bool
Device_IsGuestVisible(const char *name)
{
   return deviceVmdb->isGuestVisible == nullptr || deviceVmdb->isGuestVisible(name);
}

// Rebuilds the table from the list as it is now. Device_PublishConnected keeps the connected bytes
// current afterwards, but a device registered later appears only after another fill.
void
Device_FillGuestTable(void)
{
   memset(guestTable, 0, sizeof guestTable);
   uint32_t n = 0;
   // Devices beyond DEVICE_GUEST_TABLE_SIZE are left out without a message.
   for (DeviceDesc *d = deviceHead; d != nullptr && n < DEVICE_GUEST_TABLE_SIZE;
        d = d->rt->next) {
      if (!DeviceIsLive(d) || !DeviceIsConnectable(d) || !Device_IsGuestVisible(d->name)) {
         continue;
      }
      DeviceGuestEntry &e = guestTable[n];
      if (strlen(d->name) >= sizeof e.name) {
         Log_Warning("Device: the name \"%s\" is cut for the guest.\n", d->name);
      }
      snprintf(e.name, sizeof e.name, "%s", d->name);
      // Skipped devices take no number: if the second of three is hidden, the third gets index 1.
      e.index = n;
      e.connected = d->rt->connected;
      n++;
   }
}

// NULL means out of range only; an unused entry comes back with an empty name. The pointer leads
// into the table itself, so the next fill changes what it shows.
const DeviceGuestEntry *
Device_GetGuestEntry(uint32_t index)
{
   return index < DEVICE_GUEST_TABLE_SIZE ? &guestTable[index] : nullptr;
}

// New devices go to the front, so walks meet the latest registration first.
DeviceRuntime *
Device_Register(DeviceDesc *desc)
{
   return DeviceRegisterIn(desc, &deviceHead);
}

// other must be registered already, as its runtime record holds the link that is changed.
DeviceRuntime *
Device_RegisterAfter(DeviceDesc *desc, DeviceDesc *other)
{
   return DeviceRegisterIn(desc, &other->rt->next);
}

void
Device_Unlink(DeviceDesc *desc)
{
   /* Only the list change is under the unlink lock: a remove operation may end the pair. */
   bool locked = Main_LocksActive();
   if (locked) {
      UserRecMutex_Lock(&unlinkLock);
   }
   DeviceUnlinkOnly(desc);
   if (locked) {
      UserRecMutex_Unlock(&unlinkLock);
   }
   // Comes last and outside the lock: the operation may free the descriptor, so nothing reads desc
   // after it.
   if (desc->remove != nullptr) {
      desc->remove(desc);
   }
}

void
Device_UnlinkAll(void)
{
   // Starts from the head each time instead of following next, since a remove operation may free
   // its descriptor or take others out as well.
   while (deviceHead != nullptr) {
      Device_Unlink(deviceHead);
   }
   connectAfterRestore = false;
   // The guest's copy of the list describes the devices just removed.
   memset(guestTable, 0, sizeof guestTable);
}

void
Device_Cleanup(DeviceDesc *desc)
{
   DeviceRuntime *rt = desc->rt;
   // Makes a second cleanup, or one of a descriptor that was never registered, do nothing.
   if (rt == nullptr) {
      return;
   }
   // Every walk of the list reads each entry's runtime record: a device
   // cleaned up while still linked leaves the list first.
   DeviceUnlinkOnly(desc);
   // The hook still finds the runtime record in place. It must leave desc->name usable, because
   // the name and VMDB entries are removed by it below.
   if (desc->ops != nullptr && desc->ops->cleanup != nullptr) {
      desc->ops->cleanup(desc);
   }
   if (rt->nameRegistered) {
      DeviceName_Remove(desc->name);
   }
   if (DeviceIsConnectable(desc)) {
      DeviceCloseChannel(&rt->connectChannel);
      DeviceCloseChannel(&rt->disconnectChannel);
      if (deviceVmdb->removeDevice != nullptr) {
         deviceVmdb->removeDevice(desc->name);
      }
   }
   free(rt->name);
   free(rt);
   desc->rt = nullptr;
}

// The descriptor itself must come from malloc or calloc; one that is static or part of another
// object takes Device_Cleanup instead.
void
Device_Free(DeviceDesc *desc)
{
   Device_Cleanup(desc);
   free(desc);
}

DeviceDesc *
Device_First(void)
{
   return deviceHead;
}

// Names match without regard to case. Removed devices are passed over, so a new device of the same
// name is found even while the old one waits to be reaped.
DeviceDesc *
Device_FindByName(const char *name)
{
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      if (DeviceIsLive(d) && strcasecmp(d->name, name) == 0) {
         return d;
      }
   }
   return nullptr;
}

/*
 * The device lock: a try first; a lock whose order flag is set is waited
 * for with the machine lock released. The machine record has no lock of
 * its own, so the wait is the same in both cases.
 */
void
Device_Lock(DeviceDesc *desc)
{
   if (desc->lock != nullptr && !UserRecMutex_TryLock(desc->lock)) {
      UserRecMutex_Lock(desc->lock);
   }
}

void
Device_Unlock(DeviceDesc *desc)
{
   if (desc->lock != nullptr) {
      UserRecMutex_Unlock(desc->lock);
   }
}

// Made on the first call; Main_ExitLocks leaves it in place, so a later Main_InitLocks finds the
// same lock.
UserRecMutex *
Main_GetPollLock(void)
{
   if (pollLock == nullptr) {
      pollLock = static_cast<UserRecMutex *>(MEM_CALLOC_OR_DIE(1, sizeof(UserRecMutex)));
      UserRecMutex_Init(pollLock, MAIN_POLL_LOCK_RANK);
   }
   return pollLock;
}

void
Main_InitLocks(void)
{
   if (deviceLocksActive.load()) {
      return;
   }
   UserRecMutex_Init(&unlinkLock, MAIN_UNLINK_LOCK_RANK);
   (void)Main_GetPollLock();
   // Set last, so that whoever sees Main_LocksActive true finds both locks initialised.
   deviceLocksActive.store(true);
}

void
Main_ExitLocks(void)
{
   // The exchange lets just one caller go on to destroy the lock; a call without Main_InitLocks
   // returns here.
   if (!deviceLocksActive.exchange(false)) {
      return;
   }
   UserRecMutex_Destroy(&unlinkLock);
}

bool
Main_LocksActive(void)
{
   return deviceLocksActive.load();
}

// Checks in order: a connect operation, recording, and for a connect the policy and the pretend
// setting. Then the change is either signalled to a channel (recording) or made at once under the
// device lock.
int
Device_Connect(DeviceDesc *desc, bool connect)
{
   if (desc == nullptr) {
      return DEVICE_CONNECT_FAILED;
   }
   if (desc->connect == nullptr) {
      if (connect) {
         Log_Warning("Device: \"%s\" cannot be connected.\n", desc->name);
      } else {
         Log_Warning("Device: \"%s\" cannot be disconnected.\n", desc->name);
      }
      return DEVICE_CONNECT_FAILED;
   }
   bool recording = DeviceIsRecording();
   if (recording && !DeviceNameMayChangeWhileRecording(desc->name)) {
      if (connect) {
         Msg_Append("@&!*@*@(qor.device.recordingConnect)The device \"%s\" cannot be "
                    "connected while the virtual machine is recording.\n", desc->name);
      } else {
         Msg_Append("@&!*@*@(qor.device.recordingDisconnect)The device \"%s\" cannot be "
                    "disconnected while the virtual machine is recording.\n", desc->name);
      }
      Device_ReportResult(DEVICE_CONNECT_FAILED, connect, desc);
      return DEVICE_CONNECT_FAILED;
   }
   if (connect) {
      // The policy limits connecting only; a device it forbids can still be disconnected.
      if (!DeviceAllowedByPolicy(desc->name)) {
         Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.device.policyRefused)The policy of this "
                     "virtual machine does not allow the device \"%s\".\n", desc->name);
         return DEVICE_CONNECT_REFUSED;
      }
      // Success is reported without calling the device or publishing anything, so
      // Device_IsConnected does not change.
      if (DevicePretendConnected(desc)) {
         return DEVICE_CONNECT_OK;
      }
   }
   if (recording) {
      // Pending only when the request differs from the present state: connecting a disconnected
      // device gives 1, connecting a connected one 0.
      desc->rt->changePending = (desc->rt->connected != 0) != connect;
      DeviceChannel ch = connect ? desc->rt->connectChannel : desc->rt->disconnectChannel;
      if (ch != nullptr && deviceChannels->signal != nullptr) {
         deviceChannels->signal(ch);
      }
      // Means the request was accepted, not that it is done: DeviceReplay calls the device when
      // the channel fires and reports the real result.
      return DEVICE_CONNECT_OK;
   }
   Device_Lock(desc);
   int r = desc->connect(desc, connect);
   Device_Unlock(desc);
   // Reported after the lock is released, so messages and VMDB updates do not hold up other users
   // of the device.
   Device_ReportResult(r, connect, desc);
   return r;
}

int
Device_ConnectByName(const char *name, bool connect)
{
   DeviceDesc *d = Device_FindByName(name);
   if (d == nullptr) {
      Log_Warning("Device: no device is named \"%s\".\n", name);
      return DEVICE_CONNECT_FAILED;
   }
   return Device_Connect(d, connect);
}

// For callers that may run while the machine is off: without a VMMain record nothing is looked up
// or changed.
int
Device_ConnectIfPowered(const char *name, bool connect)
{
   if (Main_GetVMMain() == nullptr) {
      Log_Warning("Device: \"%s\" cannot change while the machine is off.\n", name);
      return DEVICE_CONNECT_FAILED;
   }
   return Device_ConnectByName(name, connect);
}

void
Device_ReportResult(int result, bool connect, DeviceDesc *desc)
{
   if (result == DEVICE_CONNECT_OK) {
      // The state changes only on success; after a failure the connected byte keeps its old value.
      Device_PublishConnected(desc, connect);
   } else if (result == DEVICE_CONNECT_REPORTED) {
      // Neither published nor posted. In the next case a failure stays silent only if it was a
      // connect, the device's quiet setting is on and no message is pending; a failed disconnect
      // is posted every time.
      return;
   } else if (!connect || !Config_GetBool(false, DEVICE_QUIET_FAILURE_FMT, desc->name) ||
              Msg_HasPending()) {
      DevicePostFailure(desc, connect);
   }
}

bool
Device_IsConnected(const DeviceDesc *desc)
{
   return desc->rt->connected != 0;
}

bool
Device_HasPendingChange(const DeviceDesc *desc)
{
   return desc->rt->changePending != desc->rt->connected;
}

bool
Device_IsRemovalPending(const DeviceDesc *desc)
{
   // True for an unplug still awaited as well as for a device already removed but not yet reaped.
   return desc->rt->removalState != DEVICE_PRESENT;
}

// The one place that brings the VMDB link, the runtime byte and the guest's table into step;
// writing connected directly leaves the other two behind.
void
Device_PublishConnected(DeviceDesc *desc, bool connected)
{
   if (deviceVmdb->setConnected != nullptr) {
      const char *value = desc->connectedValue != nullptr ? desc->connectedValue : "";
      deviceVmdb->setConnected(desc->name, connected ? value : nullptr);
   }
   desc->rt->connected = connected;
   DeviceGuestEntry *e = DeviceFindGuestEntry(desc);
   // There is no entry before the first Device_FillGuestTable, nor for a device hidden from the
   // guest.
   if (e != nullptr) {
      e->connected = connected;
   }
}

void
Device_PublishIfChanged(DeviceDesc *desc, bool connected)
{
   if ((desc->rt->connected != 0) != connected) {
      Device_PublishConnected(desc, connected);
   }
}

// Goes through disconnected first, so the link sees a change even when the device was connected
// all along. The runtime byte and the guest table are left alone.
void
Device_Republish(DeviceDesc *desc, const char *value)
{
   if (deviceVmdb->setConnected != nullptr) {
      deviceVmdb->setConnected(desc->name, nullptr);
      deviceVmdb->setConnected(desc->name, value);
   }
}

// Both arrays need room for max entries. The names are the descriptors' own strings, not copies,
// and last no longer than those do.
int
Device_ListConnectable(int max, const char **names, bool *connected)
{
   int n = 0;
   for (DeviceDesc *d = deviceHead; d != nullptr && n < max; d = d->rt->next) {
      if (DeviceIsLive(d) && DeviceIsConnectable(d)) {
         names[n] = d->name;
         connected[n] = d->rt->connected != 0;
         n++;
      }
   }
   return n;
}

bool
Device_PowerOnAll(void)
{
   bool quiet = DeviceQuietPowerOn();
   // A pass of its own, so that every device has had its powerOn before the first one is
   // connected.
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      if (DeviceIsLive(d) && d->powerOn != nullptr) {
         Device_Lock(d);
         d->powerOn(d);
         Device_Unlock(d);
      }
   }
   /* A resumed machine's devices connect after the restore (Device_ConnectRestored). */
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   connectAfterRestore = ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_RESTORING;
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      if (DeviceIsLive(d) && DeviceIsConnectable(d)) {
         if (connectAfterRestore) {
            d->rt->connected = 0;
            // The fallback in case the checkpoint callback never reaches this device; the callback
            // overwrites it with the restored value.
            d->rt->restoredConnected = DeviceStartConnected(d);
         } else {
            DeviceConnectAtPowerOn(d, quiet, DeviceStartConnected(d));
         }
      }
   }
   // Reached whatever the single connects gave: a device that fails to connect does not stop the
   // power-on.
   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   return true;
}

// Powers on and connects one device by its start-connected setting, without regard to a restore
// that is still awaited.
void
Device_Activate(DeviceDesc *desc)
{
   if (desc == nullptr) {
      return;
   }
   if (desc->powerOn != nullptr) {
      Device_Lock(desc);
      desc->powerOn(desc);
      Device_Unlock(desc);
   }
   if (DeviceIsConnectable(desc)) {
      DeviceConnectAtPowerOn(desc, DeviceQuietPowerOn(), DeviceStartConnected(desc));
   }
}

// Second half of a resumed power-on, to be called once the checkpoint callback has filled
// restoredConnected. On an ordinary power-on it does nothing.
bool
Device_ConnectRestored(void)
{
   if (!connectAfterRestore) {
      return true;
   }
   // Cleared first, so a second call returns early and a later restore writes the connected bytes
   // directly again.
   connectAfterRestore = false;
   bool quiet = DeviceQuietPowerOn();
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      if (DeviceIsLive(d) && DeviceIsConnectable(d)) {
         DeviceConnectAtPowerOn(d, quiet, d->rt->restoredConnected != 0);
      }
   }
   return true;
}

void
Device_ResetOne(DeviceDesc *desc)
{
   DevicePowerOnOne(desc, DeviceQuietPowerOn());
}

bool
Device_CheckIdle(void)
{
   bool idle = true;
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      if (!DeviceIsLive(d) || !d->rt->busy) {
         // The walk goes on past the first busy device, so the user gets one message for each.
         continue;
      }
      if (strncasecmp(d->name, "ide", 3) == 0 || strncasecmp(d->name, "scsi", 4) == 0) {
         Msg_Append("@&!*@*@(qor.device.diskBusy)The disk \"%s\" is busy.\n", d->name);
      } else {
         Msg_Append("@&!*@*@(qor.device.busy)The device \"%s\" is busy.\n", d->name);
      }
      idle = false;
   }
   return idle;
}

// While recording, the reap is only signalled and runs from DeviceManagerChannelFired; otherwise
// it runs at once unless the mode word forbids it.
void
Device_ReapUnplugged(void)
{
   if (DeviceIsRecording()) {
      if (managerChannel != nullptr && deviceChannels->signal != nullptr) {
         deviceChannels->signal(managerChannel);
      }
   } else if ((DeviceModeWord() & DEVICE_MODE_NO_REAP) == 0) {
      Device_Reap();
   }
}

void
Device_Reap(void)
{
   // The search begins again at the head after each release, since the remove operation may have
   // freed d and changed the list. It ends because Device_Unlink takes out the entry just found.
   for (;;) {
      DeviceDesc *d = deviceHead;
      while (d != nullptr && d->rt->removalState != DEVICE_REMOVED) {
         d = d->rt->next;
      }
      if (d == nullptr) {
         break;
      }
      Log_Message("Device: releasing \"%s\".\n", d->name);
      Device_Unlink(d);
   }
   int waiting = 0;
   for (DeviceDesc *d = deviceHead; d != nullptr; d = d->rt->next) {
      // The comparison adds 1 or 0. These devices stay in the list; only those already in
      // DEVICE_REMOVED are released above.
      waiting += d->rt->removalState == DEVICE_UNPLUG_REQUESTED;
   }
   if (waiting > 0) {
      Log_Message("Device: %d device(s) still wait for their unplug.\n", waiting);
   } else {
      Log_Message("Device: no device waits for its unplug.\n");
   }
}

void
Device_ManagerInit(void)
{
   // Static, because the registered name refers to this table after the function has returned.
   static const CheckpointFuncs funcs = {Device_CheckpointCallback, nullptr, nullptr, nullptr, 0};
   DeviceName_Add(DEVICE_MANAGER_NAME, &funcs, nullptr, nullptr);
   managerRegistered = true;
   uint16_t id = 0;
   managerChannel = DeviceOpenChannel("devMgr.%s", "reap", DeviceManagerChannelFired, nullptr,
                                      &id);
}

// The flag and the NULL channel make an exit without an init, or a second exit, do nothing. The
// cleared channel also keeps Device_ReapUnplugged from signalling one that is closed.
void
Device_ManagerExit(void)
{
   DeviceCloseChannel(&managerChannel);
   if (managerRegistered) {
      DeviceName_Remove(DEVICE_MANAGER_NAME);
      managerRegistered = false;
   }
}
