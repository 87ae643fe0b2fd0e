/*
 * hostFacility.cpp --
 *
 *    The host facility switch and this host's stand-in for the facility
 *    (contract in hostFacility.h).
 */
#include "qor/devices/platform/hostFacility.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/state/checkpoint.h"
#include "qor/vmValue.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

namespace {

struct HostFacility {
   VmdbCtx *ctx;
   ReplayEvent *event;
   DeviceDesc desc;
};

HostFacility *facility = nullptr;
bool enabled = false;

/* The stand-in's own record. */
struct {
   bool running;
   uint32_t state;
   uint32_t starts;
   uint32_t stops;
   bool failNext;
   uint32_t vmdbWrites;
} host;

VmdbError
WriteSwitch(bool on)
{
   VmdbError rc = Vmdb_SetCurrentPath(facility->ctx, VmVmdb_GetVmRoot());
   if (rc >= 0) {
      rc = Vmdb_SetBool(facility->ctx, HOSTFACILITY_VMDB_PATH, on);
   }
   host.vmdbWrites++;
   return rc;
}

void
EventHandler(ReplayToken token, const ReplayEventRecord *record, void *)
{
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Log(token, record->argLow, record->argHigh, 1);
      return;
   }
   HostFacility_SetState(record->argLow);
}

void
Remove(DeviceDesc *desc)
{
   HostFacility *f = static_cast<HostFacility *>(desc->moduleData);
   if (enabled) {
      HostFacility_StopHost(0);
      enabled = false;
   }
   if (f->ctx != nullptr) {
      Vmdb_FreeCtx(f->ctx);
   }
   if (f->event != nullptr) {
      ReplayEvent_Destroy(f->event);
   }
   if (facility == f) {
      facility = nullptr;
   }
   Device_Cleanup(desc);
   free(f);
}

}  // namespace

bool
HostFacility_StartHost(void *)
{
   if (host.failNext) {
      host.failNext = false;
      return false;
   }
   host.running = true;
   host.starts++;
   return true;
}

void
HostFacility_StopHost(int)
{
   if (host.running) {
      host.running = false;
      host.stops++;
   }
}

uint32_t
HostFacility_GetState(void)
{
   return host.state;
}

void
HostFacility_SetState(uint32_t state)
{
   host.state = state;
}

uint32_t
HostFacility_StartCount(void)
{
   return host.starts;
}

uint32_t
HostFacility_StopCount(void)
{
   return host.stops;
}

void
HostFacility_FailNextStart(bool fail)
{
   host.failNext = fail;
}

uint32_t
HostFacility_VmdbWrites(void)
{
   return host.vmdbWrites;
}

bool
HostFacility_IsOn(void)
{
   return enabled;
}

UserRecMutex *
HostFacility_Lock(void)
{
   return facility != nullptr ? facility->desc.lock : nullptr;
}

bool
HostFacility_Set(bool on)
{
   if (facility == nullptr) {
      return false;
   }
   if (on == enabled) {
      return true;
   }
   VmdbError rc = WriteSwitch(on);
   if (rc < 0) {
      Log_Message("Host facility: the switch could not be written: %s.\n", Vmdb_GetErrorText(rc));
      return false;
   }
   bool result = true;
   if (!on) {
      HostFacility_StopHost(0);
      enabled = false;
   } else if (HostFacility_StartHost(facility)) {
      enabled = true;
   } else {
      Log_Message("Host facility: the facility could not be started.\n");
      rc = WriteSwitch(false);
      if (rc < 0) {
         Log_Message("Host facility: the switch could not be written back: %s.\n",
                     Vmdb_GetErrorText(rc));
      }
      result = false;
   }
   VmValue_Refresh(HOSTFACILITY_VALUE_NAME);
   return result;
}

void
HostFacility_PostState(uint32_t low, uint32_t high)
{
   if (facility != nullptr && ReplayLog_IsRecording()) {
      ReplayEvent_Post(facility->event, low, high);
   }
}

int
HostFacility_Checkpoint(CheckpointCtx *ctx, void *)
{
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      return CHECKPOINT_DONE;
   }
   uint32_t state = HostFacility_GetState();
   if (Checkpoint_Item32(ctx, "state", -1, -1, &state) && !Checkpoint_IsSaving(ctx)) {
      HostFacility_SetState(state);
   }
   return CHECKPOINT_DONE;
}

bool
HostFacility_Create(void)
{
   auto *f = static_cast<HostFacility *>(calloc(1, sizeof(HostFacility)));
   if (f == nullptr) {
      Log_Message("Host facility: no memory for the device.\n");
      return false;
   }
   f->event = ReplayEvent_Create(HOSTFACILITY_EVENT_NAME);
   if (f->event != nullptr) {
      ReplayEvent_SetHandler(f->event, EventHandler, f);
   }
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &f->ctx);
   if (rc < 0) {
      Log_Message("Host facility: no VMDB context: %s.\n", Vmdb_GetErrorText(rc));
      if (f->event != nullptr) {
         ReplayEvent_Destroy(f->event);
      }
      free(f);
      return false;
   }
   f->desc.name = HOSTFACILITY_DEVICE_NAME;
   f->desc.lock = Main_GetPollLock();
   f->desc.remove = Remove;
   f->desc.checkpoint.checkpoint = HostFacility_Checkpoint;
   f->desc.moduleData = f;
   Device_Register(&f->desc);
   facility = f;
   enabled = false;
   bool on = !Config_GetBool(true, "%s", HOSTFACILITY_SETTING_OFF);
   if (on && !HostFacility_Set(true)) {
      Device_Unlink(&f->desc);
      return false;
   }
   return true;
}
