/*
 * deviceUnplug.cpp --
 *
 *    The hot unplug of a registered device through the checkpoint step
 *    machine (see deviceUnplug.h).
 */
#include "qor/state/deviceUnplug.h"

#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"

namespace {

/* The completion handed to unplug operations for dependent devices. */
void
DeviceUnplugDependent(DeviceDesc *dependent, uint8_t *cookie)
{
   // The state is checked here and changed before the recursion below, so a device reached by two
   // paths is asked once and a cycle of dependents comes to an end.
   if (dependent->rt->removalState != DEVICE_PRESENT) {
      return;
   }
   dependent->rt->removalState = DEVICE_UNPLUG_REQUESTED;
   *cookie = 1;
   // A dependent passes this same function and the same cookie on to its own dependents, so one
   // cookie serves the whole tree.
   if (dependent->unplug != nullptr) {
      dependent->unplug(DeviceUnplugDependent, cookie, dependent);
   }
}

void DeviceUnplugDone(void *data, int result);

/* The unplug's checkpoint: a quiet prepare whose completion removes the devices. */
bool
DeviceBeginUnplugCheckpoint(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   // The kind is set only while no checkpoint is under way, so that one already running keeps its
   // own.
   if (ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_IDLE) {
      ctx->kind = DEVICE_UNPLUG_CHECKPOINT_KIND;
   }
   return Checkpoint_TryBeginSave(true, DeviceUnplugDone, nullptr);
}

void
DeviceUnplugRetry(void *data)
{
   (void)data;
   if (!DeviceBeginUnplugCheckpoint()) {
      Log_Warning("Device: the unplug checkpoint could not start.\n");
   }
}

void
DeviceReapDone(void *data, int result)
{
   (void)data;
   // By now the devices are marked removed and the configuration has been updated, so there is no
   // state to fall back to if finishing fails.
   if (result != CHECKPOINT_DONE) {
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
   }
   Device_ReapUnplugged();
}

void
DeviceUnplugDone(void *data, int result)
{
   (void)data;
   if (result == CHECKPOINT_DONE) {
      // This walk only marks devices. Unlinking waits for DeviceReapDone, so the next pointers
      // stay valid here and the devices exist until the checkpoint has finished.
      for (DeviceDesc *d = Device_First(); d != nullptr; d = d->rt->next) {
         if (d->rt->removalState == DEVICE_UNPLUG_REQUESTED) {
            d->rt->removalState = DEVICE_REMOVED;
            if (d->rt->nameRegistered) {
               DeviceName_Remove(d->name);
               // Clearing the flag keeps the name from being removed a second time.
               d->rt->nameRegistered = 0;
            }
            Config_SetBool(false, DEVICE_PRESENT_FMT, d->name);
         }
      }
      // A failed save does not stop the removal; publishing and finishing go on.
      if (!Config_Save()) {
         Log_Warning("Device: the configuration could not be saved after an unplug.\n");
      }
      VmVmdb_PublishConfig();
      Main_ClearGuestRequestState();
      Checkpoint_Finish(DeviceReapDone, nullptr);
      return;
   }
   /* A failed prepare stays in its phase until it is finished. */
   Checkpoint_Finish(nullptr, nullptr);
   int waiting = 0;
   for (DeviceDesc *d = Device_First(); d != nullptr; d = d->rt->next) {
      waiting += d->rt->removalState != DEVICE_PRESENT;
   }
   // With no device waiting there is nothing to retry, so no callback is added.
   if (waiting > 0) {
      Log_Message("Device: the unplug checkpoint failed; %d device(s) wait for removal.\n",
                  waiting);
      Main_ClearGuestRequestState();
      Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, DeviceUnplugRetry, nullptr,
                       POLL_REALTIME, DEVICE_UNPLUG_RETRY_US, nullptr);
   }
}

}  // namespace

void
Device_BeginUnplug(DeviceDesc *desc)
{
   // A second request for a device already on its way out does nothing, so it starts no second
   // checkpoint.
   if (desc->rt->removalState != DEVICE_PRESENT) {
      return;
   }
   desc->rt->removalState = DEVICE_UNPLUG_REQUESTED;
   // The cookie starts at 1, and the checkpoint begins only if it is still 1 once the unplug
   // function returns.
   uint8_t cookie = 1;
   if (desc->unplug != nullptr) {
      desc->unplug(DeviceUnplugDependent, &cookie, desc);
   }
   if (cookie == 1 && !DeviceBeginUnplugCheckpoint()) {
      Log_Warning("Device: the unplug checkpoint of \"%s\" could not start.\n", desc->name);
   }
}
