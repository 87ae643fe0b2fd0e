/*
 * hostFeature.cpp --
 *
 *    The host feature the guest may request (see displayCaps.h): command
 *    62 of the guest I/O-port channel takes it, a checkpoint carries
 *    whether it was held, and its state is published in VMDB.
 */
#include "qor/state/displayCaps.h"

#include "qor/device.h"
#include "qor/hostio/guestChan.h"
#include "qor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateInt.h"
#include "qor/state/stateSlots.h"
#include "qor/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platEvent.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

#include <cstdlib>

namespace {

enum { HOSTFEATURE_REPLAY_MODE = 4 };

struct HostFeature {
   DeviceDesc desc;
   PlatHandle event;            /* 0 while the feature is not held */
   uint8_t published;
   uint16_t channel;
};

HostFeature *theFeature;

bool
HostFeatureTake(HostFeature *f, bool quiet)
{
   if (f->event == 0) {
      PlatHandle event = PlatEvent_Create(true, true, HOSTFEATURE_EVENT);
      if (event != 0 && PlatWait_One(event, 0) == 0) {
         f->event = event;
      } else if (event != 0) {
         PlatHandle_Close(event);
      }
   }
   if (f->event == 0) {
      if (quiet) {
         Msg_Append(HOSTFEATURE_MSG_BUSY, HOSTFEATURE_NAME);
      } else {
         Msg_PostFmt(MSG_ERROR, HOSTFEATURE_MSG_BUSY, HOSTFEATURE_NAME);
      }
      return false;
   }
   return true;
}

void
HostFeaturePublish(HostFeature *f, bool held)
{
   if (f->published != (held ? 1 : 0)) {
      f->published = held ? 1 : 0;
      (void)StateVmdbSet("The host feature's state", HOSTFEATURE_VMDB_STATE, nullptr, held);
   }
}

bool
HostFeatureRequested(void)
{
   VmdbCtx *ctx = nullptr;
   bool wanted = false;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0) {
      (void)Vmdb_GetBool(ctx, HOSTFEATURE_VMDB_REQUEST, &wanted);
      Vmdb_FreeCtx(ctx);
   }
   return wanted;
}

void
HostFeatureFree(DeviceDesc *desc)
{
   HostFeature *f = theFeature;
   if (f != nullptr) {
      if (f->event != 0) {
         PlatHandle_Close(f->event);
         f->event = 0;
      }
      HostFeaturePublish(f, false);
      GuestChan_UnregisterCmd(HOSTFEATURE_GUEST_CMD);
      theFeature = nullptr;
   }
   Device_Cleanup(desc);
   free(f);
}

}  // namespace

bool
HostFeature_HostSupported(void)
{
   return Config_GetBool(false, "%s", HOSTFEATURE_SETTING_SUPPORT);
}

bool
HostFeature_Init(void)
{
   auto *f = static_cast<HostFeature *>(MEM_CALLOC_OR_DIE(1, sizeof(HostFeature)));
   (void)GuestChan_RegisterCmd(HOSTFEATURE_GUEST_CMD, HOSTFEATURE_SETTING_CMD,
                               HostFeature_GuestCommand, f, Main_GetPollLock(), 0);
   f->desc.name = HOSTFEATURE_NAME;
   f->desc.remove = HostFeatureFree;
   f->desc.checkpoint.checkpoint = HostFeature_Checkpoint;
   f->desc.moduleData = f;
   theFeature = f;
   Device_Register(&f->desc);
   return true;
}

bool
HostFeature_IsHeld(void)
{
   return theFeature != nullptr && theFeature->event != 0;
}

bool
HostFeature_GuestCommand(void *context, uint32_t *reg)
{
   auto *f = static_cast<HostFeature *>(context);
   bool wanted = HostFeatureRequested();
   bool taken = false;
   if (wanted) {
      if (!HostFeature_HostSupported()) {
         Msg_PostFmt(MSG_ERROR, HOSTFEATURE_MSG_NO_SUPPORT, HOSTFEATURE_NAME);
      } else if (HostFeatureTake(f, false)) {
         HostFeaturePublish(f, true);
         taken = true;
      }
   }
   if (taken) {
      Log_Message("HOSTFEATURE: taken for the guest.\n");
   } else if (wanted) {
      Main_RequestStop();
   }
   *reg = 0xFFFFFFFFu;
   return true;
}

int
HostFeature_Checkpoint(CheckpointCtx *ctx, void *data)
{
   auto *f = static_cast<HostFeature *>(static_cast<DeviceDesc *>(data)->moduleData);
   uint8_t state = Checkpoint_IsSaving(ctx) ? f->published : 0;
   (void)Checkpoint_Item8(ctx, "held", -1, -1, &state);
   if (Checkpoint_IsSaving(ctx) || state == 0) {
      return 1;
   }
   if (!HostFeature_HostSupported()) {
      Msg_Append(HOSTFEATURE_MSG_NO_SUPPORT, HOSTFEATURE_NAME);
      return 0;
   }
   if (HostFeatureTake(f, true)) {
      HostFeaturePublish(f, true);
   }
   return f->published == state ? 1 : 0;
}
