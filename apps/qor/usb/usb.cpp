/*
 * usb.cpp --
 *
 *    The USB connection layer's core (usb.h): start and shut-down, the
 *    backend instances and their pending mask, readiness in VMDB, the
 *    controller list, the adaptive poll timer and its recorder hook, the
 *    per-device VMDB state, removal and the small pipe helpers.
 */
#include "qor/usb/usb.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/hostKind.h"
#include "qor/monitor/monitor.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/state/startup.h"
#include "qor/usb/usbInt.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"
#include "vmdb/vmdb.h"

UsbLayer usbLayer;

namespace {

void UsbPollTimer(void *data);

void
UsbRecorderPoll(void *data, int32_t slot)
{
   (void)data;
   (void)slot;
   UsbLock lock;
   bool suspended = false;
   for (UsbController *c = usbLayer.controllers; c != nullptr; c = c->next) {
      if (c->suspended) {
         Log_Message("USB: controller %s is suspended.\n", c->ops->name);
         suspended = true;
      }
   }
   if (suspended) {
      return;
   }
   bool work = false;
   for (UsbController *c = usbLayer.controllers; c != nullptr; c = c->next) {
      if (c->ops->poll != nullptr && c->ops->poll(c)) {
         work = true;
      }
   }
   if (work) {
      UsbArmTimer();
   }
}

void
UsbPublishReadiness(void)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetBool(ctx, USB_VMDB_READY, true);
   }
   if (rc < 0) {
      Log_Message("USB: the readiness value cannot be set: %s (%d).\n", Vmdb_GetErrorText(rc),
                  rc);
   } else {
      Log_Message("USB: ready.\n");
   }
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
}

void
UsbResumeBackends(void *data)
{
   (void)data;
   UsbLock lock;
   for (UsbBackend *b = usbLayer.backends; b != nullptr; b = b->next) {
      if (b->desc->resume != nullptr) {
         b->desc->resume(b);
      }
   }
}

void
UsbStartBackend(int index)
{
   const UsbBackendDesc *desc = UsbDev_GetBackend(index);
   size_t extra = 0;
   uint32_t v1 = 0, v2 = 0;
   if (desc->size != nullptr) {
      desc->size(&extra, &v1, &v2);
   }
   size_t total = sizeof(UsbBackend) + extra;
   UsbBackend *b = static_cast<UsbBackend *>(calloc(1, total));
   b->totalSize = total;
   b->kind = 1;
   b->desc = desc;
   b->extra = b + 1;
   b->value1 = v1;
   b->value2 = v2;
   b->index = index;
   if (desc->start(b, usbLayer.lock, usbLayer.backendParameter, index)) {
      UsbBackend **tail = &usbLayer.backends;
      while (*tail != nullptr) {
         tail = &(*tail)->next;
      }
      *tail = b;
      return;
   }
   Log_Message("USB: backend %d (%s) did not start.\n", index, desc->names[0]);
   usbLayer.pendingMask &= ~(1u << index);
   if (usbLayer.pendingMask == 0 && !UsbVmStopping()) {
      UsbPublishReadiness();
   }
   free(b);
}

bool
UsbBackendHasDevices(const UsbBackend *b)
{
   for (UsbDeviceEntry *e = b->devices; e != nullptr; e = e->next) {
      if (e->device != nullptr) {
         return true;
      }
   }
   return false;
}

void
UsbPollTimer(void *data)
{
   (void)data;
   UsbLock lock;
   usbLayer.timerArmed = false;
   if (UsbRecordingOrReplaying()) {
      const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
      if (Monitor_IsRecording() && rec->slotChanged != nullptr) {
         rec->slotChanged(usbLayer.recorder, 0, 0);
      }
      return;
   }
   if (!usbLayer.running || UsbVmStopping()) {
      return;
   }
   bool work = false;
   for (UsbController *c = usbLayer.controllers; c != nullptr; c = c->next) {
      if (!c->suspended && c->ops->poll != nullptr && c->ops->poll(c)) {
         work = true;
      }
   }
   if (work) {
      UsbArmTimer();
   }
}

/* The per-object numbers of Usb_GetUniqueId. */
std::map<const void *, uint32_t> uniqueIds;
uint32_t uniqueCounter;

}  // namespace

UsbLock::UsbLock()
{
   if (usbLayer.lock != nullptr) {
      UserRecMutex_Lock(usbLayer.lock);
   }
}

UsbLock::~UsbLock()
{
   if (usbLayer.lock != nullptr) {
      UserRecMutex_Unlock(usbLayer.lock);
   }
}

bool
UsbVmStopping(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr && vm->runState == MAIN_RUN_POWER_OFF;
}

bool
UsbRecordingOrReplaying(void)
{
   return Monitor_IsRecording() || Monitor_IsReplaying();
}

int64_t
UsbNow(void)
{
   return QorPoll_Now();
}

int64_t
UsbMaxIntervalFor(int hostKind, int64_t configured)
{
   int64_t byKind = hostKind == MAIN_HOST_KIND_1   ? USB_MAX_INTERVAL_KIND1
                    : hostKind == MAIN_HOST_KIND_2 ? USB_MAX_INTERVAL_KIND2
                                                   : USB_MAX_INTERVAL_OTHER;
   if (configured <= 0) {
      return byKind;
   }
   if (configured > byKind) {
      Log_Warning("USB: the maximum poll interval %lld us is above the host's %lld us.\n",
                  (long long)configured, (long long)byKind);
   }
   return configured;
}

void
UsbReadinessStep(void)
{
   if (UsbVmStopping()) {
      return;
   }
   if (usbLayer.checkpointBusy) {
      usbLayer.deferredWork = true;
      return;
   }
   if (usbLayer.pendingMask == 0) {
      UsbPublishReadiness();
   }
}

void
UsbArmTimer(void)
{
   int64_t interval = usbLayer.maxInterval;
   for (UsbBackend *b = usbLayer.backends; b != nullptr; b = b->next) {
      if (!UsbBackendHasDevices(b)) {
         continue;
      }
      int64_t own = b->desc->interval != nullptr ? b->desc->interval(b) : usbLayer.defaultInterval;
      if (own < interval) {
         interval = own;
      }
   }
   int64_t now = UsbNow();
   if (usbLayer.restartTiming) {
      usbLayer.lastRestart = now;
      usbLayer.restartTiming = false;
   } else if (now - usbLayer.lastRestart > usbLayer.idleThreshold) {
      interval = usbLayer.interval * 2;
      if (interval > usbLayer.maxInterval) {
         interval = usbLayer.maxInterval;
      }
   }
   if (interval < 1) {
      interval = 1;
   }
   usbLayer.interval = interval;
   if (usbLayer.timerArmed) {
      (void)Poll_RemoveEventCallback(UsbPollTimer, nullptr, false);
   }
   usbLayer.timerArmed =
      Poll_AddEventCallback(UsbPollTimer, nullptr, false, interval, usbLayer.lock) >= 0;
}

bool
Usb_IsEnabled(void)
{
   if (!Config_IsDefault("%s", USB_SETTING_ENABLED)) {
      return Config_GetBool(false, "%s", USB_SETTING_ENABLED);
   }
   return Config_IsDevicePresent(USB_DEVICE_CONTROLLER) &&
          !Config_IsDevicePresent(USB_DEVICE_OTHER_CONTROLLER);
}

bool
Usb_Init(void)
{
   usbLayer = UsbLayer{};
   uniqueIds.clear();
   uniqueCounter = 0;
   if (!Usb_IsEnabled()) {
      Log_Message("USB: off.\n");
      return true;
   }
   usbLayer.defaultInterval = Config_GetLong((int32_t)USB_DEFAULT_POLL_INTERVAL, "%s", USB_SETTING_POLL_INTERVAL);
   usbLayer.secondInterval =
      Config_GetLong((int32_t)USB_DEFAULT_SECOND_INTERVAL, "%s", USB_SETTING_SECOND_INTERVAL);
   usbLayer.maxInterval = UsbMaxIntervalFor(
      Main_GetHostKind(), Config_GetLong((int32_t)0, "%s", USB_SETTING_MAX_POLL_INTERVAL));
   usbLayer.idleThreshold =
      Config_GetLong((int32_t)USB_DEFAULT_IDLE_THRESHOLD, "%s", USB_SETTING_IDLE_THRESHOLD);
   usbLayer.maintenance = Config_GetBool(true, "%s", USB_SETTING_MAINTENANCE);
   usbLayer.attachOption = Config_GetBool(true, "%s", USB_SETTING_ATTACH_OPTION);
   usbLayer.thirdOption = Config_GetBool(false, "%s", USB_SETTING_THIRD_OPTION);
   usbLayer.backendParameter =
      Config_GetLong(USB_DEFAULT_BACKEND_PARAMETER, "%s", USB_SETTING_BACKEND_PARAMETER);
   usbLayer.hasController = Config_IsDevicePresent(USB_DEVICE_CONTROLLER);
   usbLayer.interval = usbLayer.defaultInterval;
   usbLayer.restartTiming = true;
   usbLayer.lock = Main_GetPollLock();
   UsbLock lock;
   usbLayer.running = true;
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   if (rec->registerModule != nullptr) {
      int32_t number = 0;
      (void)rec->registerModule(USB_RECORDER_NAME, UsbRecorderPoll, nullptr, &usbLayer.recorder,
                                &number);
   }
   UsbAutoconnectLoad();
   for (int i = 0; i < USBDEV_BACKENDS; i++) {
      if (UsbDev_GetBackend(i)->enabled) {
         usbLayer.pendingMask |= 1u << i;
      }
   }
   for (int i = 0; i < USBDEV_BACKENDS; i++) {
      if (UsbDev_GetBackend(i)->enabled) {
         UsbStartBackend(i);
      }
   }
   /*
    * The machine's own files (its configuration, disks and snapshots) go to
    * the host-device side's file list, which the passed-through devices are
    * checked against; that side keeps no list, so nothing is added here.
    */
   (void)Poll_AddEventCallback(UsbResumeBackends, nullptr, false, 0, usbLayer.lock);
   return true;
}

bool
Usb_IsRunning(void)
{
   return usbLayer.running;
}

void
Usb_Shutdown(void)
{
   UsbLock lock;
   if (usbLayer.timerArmed) {
      (void)Poll_RemoveEventCallback(UsbPollTimer, nullptr, false);
      usbLayer.timerArmed = false;
   }
   (void)Poll_RemoveEventCallback(UsbResumeBackends, nullptr, false);
   while (UsbBackend *b = usbLayer.backends) {
      usbLayer.backends = b->next;
      if (b->desc->stop != nullptr) {
         b->desc->stop(b);
      }
      while (UsbDeviceEntry *e = b->devices) {
         b->devices = e->next;
         free(e);
      }
      free(b);
   }
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   if (usbLayer.recorder != nullptr && rec->unregisterModule != nullptr) {
      rec->unregisterModule(usbLayer.recorder);
   }
   usbLayer.recorder = nullptr;
   usbLayer.running = false;
   Log_Message("USB: stopped.\n");
}

UsbBackend *
Usb_FirstBackend(void)
{
   return usbLayer.backends;
}

UsbBackend *
Usb_FindBackend(const char *name)
{
   for (UsbBackend *b = usbLayer.backends; b != nullptr; b = b->next) {
      for (const char *const *n = b->desc->names; n != nullptr && *n != nullptr; n++) {
         if (strcmp(*n, name) == 0) {
            return b;
         }
      }
   }
   return nullptr;
}

UsbController *
Usb_FirstController(void)
{
   return usbLayer.controllers;
}

void
Usb_ClearPending(UsbBackend *instance)
{
   UsbLock lock;
   if (UsbVmStopping()) {
      return;
   }
   if (usbLayer.checkpointBusy) {
      usbLayer.deferredWork = true;
      return;
   }
   if (instance != nullptr) {
      usbLayer.pendingMask &= ~(1u << instance->index);
   }
   if (usbLayer.pendingMask == 0) {
      UsbPublishReadiness();
   }
}

void
Usb_Kick(const RuxDeviceLocator *locator, bool addToList)
{
   UsbLock lock;
   if (!UsbVmStopping()) {
      UsbReadinessStep();
   }
   usbLayer.restartTiming = true;
   if (addToList && usbLayer.maintenance) {
      Usb_AutoconnectUpdate(locator, true);
   }
}

void
Usb_AddController(UsbController *controller)
{
   UsbLock lock;
   Log_Message("USB: controller %s.\n", controller->ops->name);
   controller->devices = nullptr;
   controller->next = nullptr;
   UsbController **tail = &usbLayer.controllers;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = controller;
}

void
Usb_RemoveController(UsbController *controller)
{
   UsbLock lock;
   for (UsbController **p = &usbLayer.controllers; *p != nullptr; p = &(*p)->next) {
      if (*p == controller) {
         *p = controller->next;
         break;
      }
   }
}

void
Usb_SetPolling(UsbController *controller, bool polling)
{
   UsbLock lock;
   controller->polling = polling;
   if (usbLayer.timerArmed) {
      (void)Poll_RemoveEventCallback(UsbPollTimer, nullptr, false);
      usbLayer.timerArmed = false;
   }
   for (UsbController *c = usbLayer.controllers; c != nullptr; c = c->next) {
      if (c->polling) {
         UsbArmTimer();
         break;
      }
   }
}

int64_t
Usb_GetPollInterval(void)
{
   return usbLayer.interval;
}

int64_t
Usb_GetMaxPollInterval(void)
{
   return usbLayer.maxInterval;
}

bool
Usb_IsTimerArmed(void)
{
   return usbLayer.timerArmed;
}

int
Usb_GetAttachedCount(void)
{
   return usbLayer.attached;
}

bool
Usb_PublishDeviceState(const RuxDeviceLocator *locator)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      Log_Message("USB: no context for the device state: %s.\n", Vmdb_GetErrorText(rc));
      return false;
   }
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, USB_VMDB_DEVICE_FMT, (unsigned long long)locator->id);
   bool present = false;
   rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, path);
   }
   if (rc >= 0 && Vmdb_GetBool(ctx, "present", &present) >= 0 && present) {
      rc = Vmdb_SetInt(ctx, "flags", (int32_t)locator->flags);
      rc = Vmdb_EndTransaction(ctx, rc >= 0);
   } else {
      Log_Message("USB: device %llx is not present; its state is not written.\n",
                  (unsigned long long)locator->id);
      (void)Vmdb_EndTransaction(ctx, false);
      rc = VMDB_E_FAIL;
   }
   Vmdb_FreeCtx(ctx);
   return rc >= 0;
}

void
Usb_RemoveDevice(UsbDevice *device)
{
   Log_Message("USB: removing device %08x:%08x.\n", device->key1, device->key2);
   UsbLock lock;
   if (device->deviceClass != nullptr && device->deviceClass->detach != nullptr) {
      device->deviceClass->detach(device);
   }
   UsbController *c = device->controller;
   if (c != nullptr) {
      if (device->port != nullptr) {
         if (c->ops->closePort != nullptr) {
            c->ops->closePort(c, device->port);
         }
         device->port->device = nullptr;
      }
      for (UsbDevice **p = &c->devices; *p != nullptr; p = &(*p)->next) {
         if (*p == device) {
            *p = device->next;
            break;
         }
      }
      if (device->address < USBDEV_ADDRESS_SLOTS && c->addressSlots[device->address] == device) {
         c->addressSlots[device->address] = nullptr;
      }
   }
   Usb_ClosePipes(device, true);
   UsbDeviceEntry *e = UsbDev_FindEndpoint(device->backend, device->key1, device->key2);
   if (e != nullptr && e->device == device) {
      e->device = nullptr;
      e->connected = false;
   }
   if (device->hasStatus) {
      device->hasStatus = false;
   }
   if (usbLayer.attached > 0) {
      usbLayer.attached--;
   }
   delete device;
}

void
Usb_ResetDevice(UsbDevice *device)
{
   UsbLock lock;
   if (device->deviceClass != nullptr && device->deviceClass->reset != nullptr) {
      device->deviceClass->reset(device);
   }
   Usb_OpenControlPipe(device);
}

void
Usb_SubmitTransfer(UsbTransfer *transfer)
{
   UsbLock lock;
   UsbDevice *d = transfer->pipe->device;
   transfer->state = USBDEV_XFER_QUEUED;
   if (d->deviceClass == nullptr || d->deviceClass->transfer == nullptr) {
      transfer->status = USBDEV_STATUS_FAILED;
      Usb_HandleStdRequest(transfer);
      return;
   }
   d->deviceClass->transfer(transfer);
}

void
Usb_CancelEndpoint(UsbDevice *device, uint8_t endpoint)
{
   UsbLock lock;
   if (device->deviceClass != nullptr && device->deviceClass->cancelEndpoint != nullptr) {
      device->deviceClass->cancelEndpoint(device, endpoint);
   }
}

void
Usb_SetPipeFlag(UsbPipe *pipe)
{
   pipe->flag = true;
}

void
Usb_ClearPipeFlag(UsbPipe *pipe)
{
   pipe->flag = false;
}

bool
Usb_IsPipeOpen(UsbPipe *pipe)
{
   return pipe->flag;
}

uint32_t
Usb_GetUniqueId(const void *object)
{
   UsbLock lock;
   auto it = uniqueIds.find(object);
   if (it != uniqueIds.end()) {
      return it->second;
   }
   uint32_t id = ++uniqueCounter;
   uniqueIds[object] = id;
   return id;
}

bool
Usb_GetDeviceString(UsbDevice *device, char *buffer, size_t size)
{
   if (size == 0 || device->backend == nullptr || device->backend->desc->deviceString == nullptr) {
      return false;
   }
   bool ok = device->backend->desc->deviceString(device->backend, device, buffer, size);
   buffer[size - 1] = '\0';
   return ok;
}
