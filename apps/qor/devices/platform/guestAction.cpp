/*
 * guestAction.cpp --
 *
 *    Guest actions over the default platform queue, and the disk queries
 *    of the guest (contract in guestAction.h).
 */
#include "qor/devices/platform/guestAction.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/hostPower.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/state/checkpoint.h"
#include "qor/tools/tools.h"
#include "sync/userlock.h"

struct GuestActionDevice {
   uint32_t featureMask;
   uint8_t reportPowerEvents;
   PlatWinRange *range;
   PlatQueueListener *listener;
   DevStatusEntry *status;   /* the indicator, made at the guest's first report */
   int32_t reported;         /* the guest's last report */
   DeviceDesc desc;
};

namespace {

GuestActionDevice *action = nullptr;

uint32_t
WindowRead(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   auto *d = static_cast<GuestActionDevice *>(context);
   uint8_t pair[8];
   uint32_t flags = d->reportPowerEvents != 0 && HostPower_EventPending() ? 1u : 0u;
   memcpy(pair, &d->featureMask, 4);
   memcpy(pair + 4, &flags, 4);
   uint32_t at = offset & 7;
   uint32_t n = length < 8 - at ? length : 8 - at;
   memcpy(dst, pair + at, n);
   return n;
}

void
Remove(DeviceDesc *desc)
{
   GuestActionDevice *d = static_cast<GuestActionDevice *>(desc->moduleData);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr && devices->guestAction == d) {
      devices->guestAction = nullptr;
   }
   if (action == d) {
      action = nullptr;
   }
   if (d->listener != nullptr) {
      PlatQueue_RemoveListener(d->listener);
   }
   if (d->range != nullptr) {
      PlatWin_RemoveRange(d->range);
   }
   if (d->status != nullptr) {
      DevStatus_Remove(d->status);
   }
   Device_Cleanup(desc);
   free(d);
}

/* A connected disk that its flag does not keep out of the check. */
bool
PluggedDisk(const DiskDevice *d)
{
   return d->isOpen && !d->diskTypeFlag;
}

bool
DisksUnplugged(void *, int, const char *argument, size_t argumentLength, const char **reply,
               size_t *replyLength)
{
   if (argument != nullptr && argumentLength > 0) {
      return Tools_SetReply(reply, replyLength, GUESTACTION_TEXT_NO_ARGUMENT, false);
   }
   for (DiskDevice *d = Disk_StorageList(); d != nullptr; d = d->next) {
      if (PluggedDisk(d)) {
         return Tools_SetReply(reply, replyLength, "0", true);
      }
   }
   return Tools_SetReply(reply, replyLength, "1", true);
}

bool
DisksPrepare(void *, int, const char *argument, size_t argumentLength, const char **reply,
             size_t *replyLength)
{
   if (argument != nullptr && argumentLength > 0) {
      return Tools_SetReply(reply, replyLength, GUESTACTION_TEXT_NO_ARGUMENT, false);
   }
   bool ok = true;
   for (DiskDevice *d = Disk_StorageList(); d != nullptr && ok; d = d->next) {
      if (d->isOpen) {
         ok = Disk_Prepare(d) == 0;
      }
   }
   if (Config_GetBool(true, "%s", GUESTACTION_SETTING_PREPARE_NOTICE)) {
      (void)Tools_SendNoticeOnce(Config_GetBool(false, "%s", GUESTACTION_SETTING_PREPARE_VALUE)
                                    ? 1
                                    : 0);
   }
   return Tools_SetReply(reply, replyLength, "", ok);
}

/* A slot already taken (by these requests after an earlier power-on, or another) is left. */
void
RegisterRequest(int slot, const char *word, NamedCmdFn handler)
{
   const NamedCmdSlot *s = NamedCmd_GetSlot(slot);
   if (s != nullptr && s->inUse) {
      if (s->handler != handler) {
         Log_Warning("Guest actions: request slot %d is taken; \"%s\" is not served.\n", slot,
                     word);
      }
      return;
   }
   (void)NamedCmd_Register(slot, nullptr, word, handler, nullptr);
}

}  // namespace

uint32_t
GuestAction_FeatureMask(void)
{
   if (!Config_GetBool(false, "%s", GUESTACTION_SETTING_ENABLED)) {
      return 0;
   }
   uint32_t mask = 0;
   for (int i = 1; i <= GUESTACTION_COUNT; i++) {
      if (Config_GetBool(false, GUESTACTION_SETTING_ACTION, i)) {
         mask |= 1u << i;
      }
   }
   return mask;
}

/*
 * data is what the participant table holds: the device's descriptor, which
 * is not at the start of the device record (its module data is).
 */
int
GuestAction_Checkpoint(CheckpointCtx *ctx, void *data)
{
   auto *desc = static_cast<DeviceDesc *>(data);
   auto *d = desc != nullptr ? static_cast<GuestActionDevice *>(desc->moduleData) : nullptr;
   if (d == nullptr) {
      return CHECKPOINT_FAILED;
   }
   if (!Checkpoint_IsSaving(ctx)) {
      d->featureMask = 0;
      d->reportPowerEvents = 1;
   }
   Checkpoint_Item32(ctx, "featureMask", -1, -1, &d->featureMask);
   Checkpoint_Item8(ctx, "reportPowerEvents", -1, -1, &d->reportPowerEvents);
   return CHECKPOINT_DONE;
}

bool
GuestAction_Create(void)
{
   if (!PlatWin_IsAvailable()) {
      return true;
   }
   auto *d = static_cast<GuestActionDevice *>(calloc(1, sizeof(GuestActionDevice)));
   if (d == nullptr) {
      Log_Warning("Guest actions: no memory for the device.\n");
      return true;
   }
   d->featureMask = GuestAction_FeatureMask();
   d->reportPowerEvents = Config_GetBool(true, "%s", GUESTACTION_SETTING_REPORT) ? 1 : 0;
   d->range = PlatWin_AddRange(GUESTACTION_RANGE_NAME, GUESTACTION_WINDOW_START,
                               GUESTACTION_WINDOW_LENGTH, WindowRead, PlatWin_IgnoreWrite, d);
   d->listener = PlatQueue_AddListener(nullptr, GUESTACTION_QUEUE_KIND, nullptr, nullptr);
   d->desc.name = GUESTACTION_DEVICE_NAME;
   d->desc.lock = Main_GetPollLock();
   d->desc.remove = Remove;
   d->desc.checkpoint.checkpoint = GuestAction_Checkpoint;
   d->desc.moduleData = d;
   Device_Register(&d->desc);
   action = d;
   if (Main_GetVMDevices() != nullptr) {
      Main_GetVMDevices()->guestAction = d;
   }
   if (!ReplayLog_IsRecording() && !ReplayLog_IsReplaying()) {
      (void)GuestAction_Request(GUESTACTION_STARTUP);
   }
   return true;
}

int
GuestAction_Request(uint32_t a)
{
   if (action == nullptr) {
      return GUESTACTION_REFUSED;
   }
   if (a == 0) {
      return 0;
   }
   if (a >= 32 || (action->featureMask & (1u << a)) == 0 || action->listener == nullptr) {
      return GUESTACTION_REFUSED;
   }
   Device_Synchronize();
   PlatQueue_Post(action->listener, GUESTACTION_MESSAGE, a, &a, sizeof a);
   return 0;
}

void
GuestAction_RequestAsync(uint32_t a, void (*callback)(void *data, int status), void *data)
{
   if (ReplayLog_IsRecording() || ReplayLog_IsReplaying()) {
      callback(data, GUESTACTION_RECORD_REPLAY);
      return;
   }
   callback(data, GuestAction_Request(a));
}

void
GuestAction_Report(int32_t value)
{
   if (action == nullptr) {
      return;
   }
   if (action->status == nullptr) {
      action->status = DevStatus_Add(action->desc.name, action->desc.name, 0, 0);
   }
   action->reported = value;
   if (action->status != nullptr) {
      action->status->busy = false;
   }
}

/* ---- disk queries ---- */

DiskDevice *
Disk_FindByIndex(uint32_t index, DiskDevice *list)
{
   char name[16];
   if (index < 4) {
      snprintf(name, sizeof name, "ide%u:%u", index >> 1, index & 1);
   } else {
      snprintf(name, sizeof name, "scsi%u:%u", (index >> 4) & 3, index & 15);
   }
   for (DiskDevice *d = list; d != nullptr; d = d->next) {
      if (strcmp(d->name, name) == 0) {
         return d;
      }
   }
   return nullptr;
}

int
Disk_Prepare(DiskDevice *disk)
{
   UserRecMutex *lock = disk->desc.lock;
   bool release = lock != nullptr && UserRecMutex_IsLockedByCaller(lock);
   if (release) {
      UserRecMutex_Unlock(lock);
   }
   bool ok = Disk_Flush(disk);
   if (release) {
      UserRecMutex_Lock(lock);
   }
   return ok ? 0 : 1;
}

uint32_t
GuestAction_DiskGeometry(void *)
{
   uint32_t index = GuestReg_Get(GUESTREG_ECX) >> 16;
   DiskDevice *d = Disk_FindByIndex(index, Disk_StorageList());
   if (d == nullptr || !d->isOpen || d->sectors == 0) {
      return 0xFFFFFFFFu;
   }
   uint32_t cylinders = d->cylinders < 1024 ? d->cylinders : 1024;
   return d->heads << 24 | (d->sectors & 0xFF) << 16 | cylinders;
}

void
GuestAction_InstallDiskQueries(bool on)
{
   if (on) {
      GuestChan_RegisterCmd(GUESTACTION_DISK_CMD, nullptr, GuestAction_DiskGeometry, nullptr,
                            Main_GetPollLock(), 0);
      RegisterRequest(GUESTACTION_SLOT_DISKS_UNPLUGGED, GUESTACTION_WORD_DISKS_UNPLUGGED,
                      DisksUnplugged);
      RegisterRequest(GUESTACTION_SLOT_DISKS_PREPARE, GUESTACTION_WORD_DISKS_PREPARE,
                      DisksPrepare);
      return;
   }
   if (GuestChan_IsRegistered(GUESTACTION_DISK_CMD)) {
      GuestChan_UnregisterCmd(GUESTACTION_DISK_CMD);
   }
   const NamedCmdFn mine[2] = {DisksUnplugged, DisksPrepare};
   const int slots[2] = {GUESTACTION_SLOT_DISKS_UNPLUGGED, GUESTACTION_SLOT_DISKS_PREPARE};
   for (int i = 0; i < 2; i++) {
      int slot = slots[i];
      const NamedCmdSlot *s = NamedCmd_GetSlot(slot);
      if (s != nullptr && s->inUse && s->handler == mine[i]) {
         NamedCmd_Unregister(slot);
      }
   }
}
