/*
 * hostCmds.cpp --
 *
 *    The host integration device's guest-channel commands and its
 *    save-only checkpoint (contract in hostCmds.h).
 */
#include "qor/devices/platform/hostCmds.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/poll/mainCall.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/input/pointerSync.h"
#include "qor/input/screenCapture.h"
#include "qor/input/usbPointer.h"
#include "qor/locks/qorLocks.h"
#include "qor/state/checkpoint.h"
#include "qor/ui/uiGlue.h"
#include "qor/vmValue.h"

namespace {

const int kCommands[] = {
   HOSTCMDS_GET_POINTER,   HOSTCMDS_SET_POINTER,   HOSTCMDS_CLIP_READ_LENGTH,
   HOSTCMDS_CLIP_READ,     HOSTCMDS_CLIP_WRITE_LENGTH, HOSTCMDS_CLIP_WRITE,
   HOSTCMDS_GET_OPTIONS,   HOSTCMDS_SET_OPTIONS,   HOSTCMDS_GET_SCREEN_SIZE,
   HOSTCMDS_ABS_POINTER,
};

const uint32_t kClipOff = 0xFFFFFFFEu;   // -2: copy and paste is off

DeviceDesc *device = nullptr;
/* Read once at creation; the commands read it on virtual-CPU threads. */
bool clipboardEnabled = false;
/* The main-thread call record of the module, set up once per process. */
MainCall mainCall;

bool
ValueIsOne(const char *name)
{
   char *v = VmValue_Get(name);
   bool on = v != nullptr && strcmp(v, "1") == 0;
   free(v);
   return on;
}

/* Runs fn under the global lock. */
template <typename Fn>
uint32_t
Locked(Fn fn)
{
   Main_SetGlobalLock(true);
   uint32_t result = fn();
   Main_SetGlobalLock(false);
   return result;
}

uint32_t
GetPointer(void *)
{
   return PointerSync_ChannelGet();
}

uint32_t
SetPointer(void *)
{
   PointerSync_ChannelSet(GuestReg_Get(GUESTREG_EBX));
   return 0;
}

uint32_t
ClipReadLength(void *)
{
   if (!clipboardEnabled) {
      return kClipOff;
   }
   return Locked([] { return (uint32_t)GuestClip_GetLength(); });
}

uint32_t
ClipRead(void *)
{
   if (!clipboardEnabled) {
      return kClipOff;
   }
   return Locked([] { return GuestClip_GetPiece(); });
}

uint32_t
ClipWriteLength(void *)
{
   if (clipboardEnabled) {
      uint32_t length = GuestReg_Get(GUESTREG_EBX);
      (void)Locked([length] { return GuestClip_BeginReceive(length) ? 1u : 0u; });
   }
   return 0;
}

uint32_t
ClipWrite(void *)
{
   if (clipboardEnabled) {
      uint32_t piece = GuestReg_Get(GUESTREG_EBX);
      (void)Locked([piece] {
         GuestClip_ReceivePiece(piece);
         return 0u;
      });
   }
   return 0;
}

uint32_t
GetOptions(void *)
{
   return Locked([] {
      return Ui_GetGuiOptions() | (ValueIsOne(HOSTCMDS_VALUE_AUTOFIT) ? (uint32_t)HOSTCMDS_OPT_AUTOFIT : 0u) |
             (ValueIsOne(HOSTCMDS_VALUE_COPYPASTE) ? (uint32_t)HOSTCMDS_OPT_COPYPASTE : 0u);
   });
}

uint32_t
SetOptions(void *)
{
   uint32_t bits = GuestReg_Get(GUESTREG_EBX);
   VmValue_Set(HOSTCMDS_VALUE_AUTOFIT, (bits & HOSTCMDS_OPT_AUTOFIT) != 0 ? "1" : "0");
   VmValue_Set(HOSTCMDS_VALUE_COPYPASTE, (bits & HOSTCMDS_OPT_COPYPASTE) != 0 ? "1" : "0");
   return 0;
}

uint32_t
GetScreenSize(void *)
{
   return Locked([] { return (uint32_t)Ui_GetScreenSize(); });
}

uint32_t
AbsPointerInUse(void *)
{
   return UsbPointer_IsAbsoluteActive() || PS2Ctrl_IsAbsPointerActive() ? 1u : 0u;
}

void
InstallCommands(void)
{
   UserRecMutex *poll = Main_GetPollLock();
   GuestChan_RegisterCmd(HOSTCMDS_GET_POINTER, nullptr, GetPointer, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_SET_POINTER, nullptr, SetPointer, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_CLIP_READ_LENGTH, nullptr, ClipReadLength, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_CLIP_READ, nullptr, ClipRead, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_CLIP_WRITE_LENGTH, nullptr, ClipWriteLength, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_CLIP_WRITE, nullptr, ClipWrite, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_GET_OPTIONS, nullptr, GetOptions, nullptr, poll, 0);
   if (Config_GetBool(true, "%s", HOSTCMDS_SETTING_SET_OPTIONS)) {
      GuestChan_RegisterCmd(HOSTCMDS_SET_OPTIONS, nullptr, SetOptions, nullptr, poll, 0);
   } else {
      Log_Message("Host integration: the guest may not set the host options (%s).\n",
                  HOSTCMDS_SETTING_SET_OPTIONS);
   }
   GuestChan_RegisterCmd(HOSTCMDS_GET_SCREEN_SIZE, nullptr, GetScreenSize, nullptr, poll, 0);
   GuestChan_RegisterCmd(HOSTCMDS_ABS_POINTER, nullptr, AbsPointerInUse, nullptr, poll, 0);
}

void
Remove(DeviceDesc *desc)
{
   Main_SetGlobalLock(true);
   for (int cmd : kCommands) {
      if (GuestChan_IsRegistered(cmd)) {
         GuestChan_UnregisterCmd(cmd);
      }
   }
   if (device == desc) {
      device = nullptr;
   }
   Device_Cleanup(desc);
   free(desc);
   Main_SetGlobalLock(false);
}

/* After a restore the host's option values are read afresh. */
int
Phase(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_RESUMING && !Checkpoint_IsSaving(ctx)) {
      VmValue_Refresh(HOSTCMDS_VALUE_AUTOFIT);
      VmValue_Refresh(HOSTCMDS_VALUE_COPYPASTE);
   }
   return CHECKPOINT_DONE;
}

}  // namespace

int
HostCmds_Checkpoint(CheckpointCtx *ctx, void *)
{
   if (!Checkpoint_IsSaving(ctx) || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET ||
       ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2 ||
       !Config_GetBool(true, "%s", HOSTCMDS_SETTING_SAVE_SCREENS)) {
      return CHECKPOINT_DONE;
   }
   std::vector<ScreenCaptureRecord> list;
   ScreenCapture_Collect(&list);
   uint32_t count = (uint32_t)list.size();
   Checkpoint_Item32(ctx, "screenCount", -1, -1, &count);
   std::vector<uint8_t> first = count > 0 ? list[0].data : std::vector<uint8_t>{};
   Checkpoint_Block(ctx, "screenImage", -1, -1, first.data(), first.size(), -1);
   for (uint32_t i = 0; i < count; i++) {
      ScreenCaptureRecord &r = list[i];
      uint8_t empty = 0;
      if (i == 0) {
         Checkpoint_Block(ctx, "screenImage", (int32_t)i, -1, &empty, 0, -1);
      } else {
         Checkpoint_Block(ctx, "screenImage", (int32_t)i, -1, r.data.data(), r.data.size(), -1);
      }
      uint16_t id = (uint16_t)r.id;
      uint16_t flag = (uint16_t)((r.flags >> 1) & 1);
      uint32_t x = (uint32_t)r.x;
      uint32_t y = (uint32_t)r.y;
      Checkpoint_Item16(ctx, "screenId", (int32_t)i, -1, &id);
      Checkpoint_Item16(ctx, "screenFlag", (int32_t)i, -1, &flag);
      Checkpoint_Item32(ctx, "screenX", (int32_t)i, -1, &x);
      Checkpoint_Item32(ctx, "screenY", (int32_t)i, -1, &y);
   }
   ScreenCapture_Free(&list);
   return CHECKPOINT_DONE;
}

bool
HostCmds_ClipboardEnabled(void)
{
   return clipboardEnabled;
}

bool
HostCmds_Create(void)
{
   DeviceDesc *desc = static_cast<DeviceDesc *>(calloc(1, sizeof *desc));
   if (desc == nullptr) {
      Log_Warning("Host integration: no memory for the device.\n");
      return false;
   }
   if (!mainCall.initialized) {
      MainCall_Init(&mainCall, HOSTCMDS_MAIN_CALL_RANK);
   }
   desc->name = HOSTCMDS_DEVICE_NAME;
   desc->lock = Main_GetPollLock();
   desc->remove = Remove;
   desc->checkpoint.checkpoint = HostCmds_Checkpoint;
   desc->checkpoint.phase = Phase;
   Device_Register(desc);
   device = desc;
   InstallCommands();
   clipboardEnabled = ValueIsOne(HOSTCMDS_VALUE_COPYPASTE);
   return true;
}
