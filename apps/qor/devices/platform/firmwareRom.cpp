/*
 * firmwareRom.cpp --
 *
 *    The firmware image's load, the BIOS flash's command set and window,
 *    the flash in the NVRAM store and the checkpoint (contract in
 *    firmwareRom.h).
 */
#include "qor/devices/platform/firmwareRom.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/nvram.h"
#include "qor/deviceCore/romLoad.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/chipset.h"
#include "qor/guestos/guestOS.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

FirmwareRomState *firmware = nullptr;
uint8_t efiFirmware = 0;

/* The flash identifier, manufacturer code first, repeated over the window. */
const uint8_t kFlashId[4] = {0x89, 0x00, 0x70, 0x44};

void
FreeState(FirmwareRomState *st)
{
   if (firmware == st) {
      firmware = nullptr;
   }
   free(st->rom);
   free(st);
}

/*
 * The ROM image item pair: the BIOS saves its upper 256 KB, EFI the whole
 * image. False when a restore finds no image.
 */
bool
RomItems(CheckpointCtx *ctx, FirmwareRomState *st, bool saving)
{
   uint32_t want = efiFirmware ? (uint32_t)FIRMWAREROM_EFI_MAX : (uint32_t)FIRMWAREROM_MIN;
   uint8_t *image = efiFirmware ? st->rom : st->rom + FIRMWAREROM_MIN;
   uint32_t size = want;
   if (saving) {
      Checkpoint_Item32(ctx, "romSize", -1, -1, &size);
      if (!Checkpoint_Block(ctx, "romImage", -1, -1, image, want, -1)) {
         Panic("Firmware ROM: the image could not be saved.\n");
      }
      return true;
   }
   if (Checkpoint_Item32(ctx, "romSize", -1, -1, &size)) {
      return Checkpoint_Block(ctx, "romImage", -1, -1, image, size < want ? size : want, -1);
   }
   if (efiFirmware) {
      Log_Warning("Firmware ROM: the checkpoint holds no firmware image.\n");
      return false;
   }
   /* A BIOS saved by the older ROM device: its group holds the image. */
   Dumper_EndRestoreGroup(ctx->dumper, FIRMWAREROM_DEVICE_NAME);
   bool ok = Dumper_BeginRestoreGroup(ctx->dumper, FIRMWAREROM_OLD_GROUP);
   if (ok) {
      ok = Checkpoint_Item32(ctx, "romSize", -1, -1, &size) &&
           Checkpoint_Block(ctx, "romImage", -1, -1, image, size < want ? size : want, -1);
      Dumper_EndRestoreGroup(ctx->dumper, FIRMWAREROM_OLD_GROUP);
   }
   if (!Dumper_BeginRestoreGroup(ctx->dumper, FIRMWAREROM_DEVICE_NAME)) {
      ok = false;
   }
   if (!ok) {
      Log_Warning("Firmware ROM: the checkpoint holds no BIOS image.\n");
   }
   return ok;
}

void
CheckWord(CheckpointCtx *ctx, const char *name, uint32_t current)
{
   uint32_t v = current;
   if (Checkpoint_Item32(ctx, name, -1, -1, &v) && !Checkpoint_IsSaving(ctx) && v != current) {
      Log_Warning("Firmware ROM: the checkpoint's %s 0x%x is not this machine's 0x%x; "
                  "keeping 0x%x.\n", name, v, current, current);
   }
}

}  // namespace

bool
FirmwareRom_IsEfi(void)
{
   return efiFirmware != 0;
}

FirmwareRomState *
FirmwareRom_Get(void)
{
   return firmware;
}

bool
FirmwareRom_Load(uint32_t maxSize, const char *name, VMMain *vm, void *destination,
                 uint32_t resource, uint32_t *loaded)
{
   size_t n = Rom_Load(vm, name, resource, destination, maxSize);
   if (n < FIRMWAREROM_MIN || n > maxSize) {
      Msg_PostFmt(MSG_ERROR, FIRMWAREROM_MSG_RANGE, name, (unsigned)n, (unsigned)FIRMWAREROM_MIN,
                  (unsigned)maxSize);
      return false;
   }
   if (n != 0x40000 && n != 0x80000 && n != 0x100000 && n != 0x200000) {
      Msg_PostFmt(MSG_ERROR, FIRMWAREROM_MSG_SIZE, name, (unsigned)n);
      return false;
   }
   if (loaded != nullptr) {
      *loaded = (uint32_t)n;
   }
   return true;
}

void
FirmwareRom_RefreshWindow(FirmwareRomState *st)
{
   if (st->flashWindow == nullptr) {
      return;
   }
   if (st->flashMode == FLASH_MODE_READ_ID) {
      for (uint32_t i = 0; i < st->flashSize; i++) {
         st->flashWindow[i] = kFlashId[i % 4];
      }
   } else if (st->flashMode == FLASH_MODE_READ_ARRAY) {
      memcpy(st->flashWindow, st->flashData, st->flashSize);
   } else {
      memset(st->flashWindow, st->flashStatus, st->flashSize);
   }
}

void
FirmwareRom_FlashCommand(FirmwareRomState *st, uint8_t b, int64_t pos)
{
   /* The position comes from the monitor's report: outside the flash nothing happens. */
   if (pos < 0 || pos >= (int64_t)st->flashSize) {
      return;
   }
   if (st->flashMode == FLASH_MODE_PROGRAM) {
      st->flashData[pos] = b;
      st->flashMode = FLASH_MODE_READ_STATUS;
      st->flashStatus |= FLASH_STATUS_READY;
   } else if (st->flashMode == FLASH_MODE_ERASE) {
      if (b == FLASH_CMD_ERASE_CONFIRM) {
         memset(st->flashData, 0xFF, st->flashSize);
         st->flashStatus |= FLASH_STATUS_READY;
      } else {
         st->flashStatus |= FLASH_STATUS_READY | FLASH_STATUS_ERASE_ERROR;
      }
      st->flashMode = FLASH_MODE_ERASED;
   } else if (b == FLASH_MODE_ERASE || b == FLASH_MODE_PROGRAM || b == FLASH_MODE_READ_STATUS ||
              b == FLASH_MODE_READ_ID || b == FLASH_MODE_READ_ARRAY) {
      st->flashMode = b;
   } else if (b == FLASH_CMD_CLEAR_STATUS) {
      st->flashStatus &= 0xC7;
      st->flashMode = FLASH_MODE_READ_ARRAY;
   } else {
      st->flashMode = FLASH_MODE_READ_ARRAY;
   }
}

uint32_t
FirmwareRom_FlashCall(void *context, uint16_t code, void *body)
{
   FirmwareRomState *st = static_cast<FirmwareRomState *>(context);
   uint32_t *data = static_cast<uint32_t *>(body);
   if (code == FIRMWAREROM_MSG_QUERY) {
      data[0] = st->flashWindow != nullptr ? (uint32_t)FIRMWAREROM_WINDOW_OFFSET : 0;
      data[1] = st->flashSize;
   } else if (code == FIRMWAREROM_MSG_WRITE && st->flashWindow != nullptr) {
      if (data[1] == 1) {
         int64_t pos = (int64_t)data[0] - FIRMWAREROM_WINDOW_OFFSET;
         if (pos >= 0 && pos < (int64_t)st->flashSize) {
            FirmwareRom_FlashCommand(st, st->flashWindow[pos], pos);
         }
      } else {
         st->flashMode = FLASH_MODE_READ_ARRAY;
      }
      FirmwareRom_RefreshWindow(st);
   }
   return 8;
}

int
FirmwareRom_Checkpoint(CheckpointCtx *ctx, void *data)
{
   FirmwareRomState *st = static_cast<FirmwareRomState *>(data);
   bool saving = Checkpoint_IsSaving(ctx);
   if (!RomItems(ctx, st, saving)) {
      return 0;
   }
   Checkpoint_Item8(ctx, "flashStatus", -1, -1, &st->flashStatus);
   Checkpoint_Item8(ctx, "flashMode", -1, -1, &st->flashMode);
   if (st->flashSize != 0) {
      Checkpoint_Block(ctx, "flashData", -1, -1, st->flashData, st->flashSize, -1);
   }
   CheckWord(ctx, "flashBase", st->flashBase);
   CheckWord(ctx, "flashSize", st->flashSize);
   if (!saving) {
      FirmwareRom_RefreshWindow(st);
   }
   return CHECKPOINT_DONE;
}

void
FirmwareRom_Teardown(DeviceDesc *desc)
{
   FirmwareRomState *st = reinterpret_cast<FirmwareRomState *>(desc);
   NvramStore *store = NvramStore_Get();
   if (store != nullptr) {
      (void)NvramStore_WriteEntry(store, FIRMWAREROM_ENTRY_FLASH, st->flashData,
                                  FIRMWAREROM_FLASH_STORED);
   }
   if (st->channel != MONCHANNEL_NONE) {
      MonChannel_Close(st->channel);
   }
   ChipsetRom *rom = Chipset_GetRom();
   if (rom != nullptr && rom->image == st->rom) {
      *rom = ChipsetRom{};
   }
   Device_Cleanup(desc);
   FreeState(st);
}

bool
FirmwareRom_HasDirectory(void)
{
   char *path = Rom_ResolvePath(nullptr, FIRMWAREROM_RES_BIOS);
   free(path);
   return path != nullptr;
}

namespace {

bool
KindIsEfi(const char *kind)
{
   return kind != nullptr && strncasecmp(kind, FIRMWAREROM_WORD_EFI, strlen(FIRMWAREROM_WORD_EFI)) == 0;
}

}  // namespace

bool
FirmwareRom_SettingIsEfi(void)
{
   char *kind = Config_GetStringOrNull(nullptr, FIRMWAREROM_SETTING);
   bool efi = KindIsEfi(kind);
   free(kind);
   return efi;
}

bool
FirmwareRom_Init(void)
{
   VMMain *vm = Main_GetVMMain();
   char *kind = Config_GetStringOrNull(nullptr, FIRMWAREROM_SETTING);
   uint32_t maxSize;
   const char *image;
   uint32_t resource;
   if (KindIsEfi(kind)) {
      efiFirmware = 1;
      maxSize = FIRMWAREROM_EFI_MAX;
      if (Config_GetBoolGuestDefault(vm, FIRMWAREROM_SETTING_EFI_ALT, false)) {
         image = FIRMWAREROM_IMAGE_EFI_ALT;
         resource = FIRMWAREROM_RES_EFI_ALT;
      } else {
         image = FIRMWAREROM_IMAGE_EFI;
         resource = FIRMWAREROM_RES_EFI;
      }
      Log_Message("Firmware ROM: EFI image %s.\n", image);
   } else {
      if (kind == nullptr || strcasecmp(kind, FIRMWAREROM_WORD_BIOS) != 0) {
         Log_Warning("Firmware ROM: the firmware \"%s\" is not known; using the BIOS.\n",
                     kind != nullptr ? kind : "");
      }
      efiFirmware = 0;
      maxSize = FIRMWAREROM_BIOS_MAX;
      image = FIRMWAREROM_IMAGE_BIOS;
      resource = FIRMWAREROM_RES_BIOS;
   }
   free(kind);

   FirmwareRomState *st = static_cast<FirmwareRomState *>(calloc(1, sizeof *st));
   uint8_t *rom = static_cast<uint8_t *>(calloc(1, maxSize));
   if (st == nullptr || rom == nullptr) {
      Log_Warning("Firmware ROM: no memory for the firmware.\n");
      free(st);
      free(rom);
      return false;
   }
   st->vm = vm;
   st->rom = rom;
   st->romMax = maxSize;
   st->channel = MONCHANNEL_NONE;
   memset(st->flashData, 0xFF, sizeof st->flashData);
   NvramStore *store = NvramStore_Get();
   if (store == nullptr ||
       !NvramStore_ReadEntry(store, FIRMWAREROM_ENTRY_FLASH, st->flashData,
                             FIRMWAREROM_FLASH_STORED, true)) {
      memset(st->flashData, 0xFF, sizeof st->flashData);
      if (store == nullptr || !NvramStore_WriteEntry(store, FIRMWAREROM_ENTRY_FLASH, st->flashData,
                                                     FIRMWAREROM_FLASH_STORED)) {
         Msg_Post(MSG_ERROR, FIRMWAREROM_MSG_FLASH);
         FreeState(st);
         return false;
      }
   }
   st->flashBase = efiFirmware ? (uint32_t)FIRMWAREROM_EFI_BASE : (uint32_t)FIRMWAREROM_BIOS_BASE;
   st->flashSize = efiFirmware ? 0 : (uint32_t)FIRMWAREROM_FLASH_SIZE;
   if (!FirmwareRom_Load(maxSize, image, vm, rom, resource, &st->romSize)) {
      FreeState(st);
      return false;
   }
   ChipsetRom *record = Chipset_GetRom();
   if (record != nullptr) {
      record->image = rom;
      record->length = st->romSize;
   }
   if (!efiFirmware) {
      st->flashWindow = rom + FIRMWAREROM_WINDOW_OFFSET;
      st->flashStatus = 0;
      st->flashMode = FLASH_MODE_READ_ARRAY;
      FirmwareRom_RefreshWindow(st);
      Chipset_LoadRom(Main_GetVMDevices(), rom + FIRMWAREROM_MIN, FIRMWAREROM_MIN);
   }
   st->channel = MonChannel_Open(FIRMWAREROM_CHANNEL_NAME, 8);
   st->desc.name = FIRMWAREROM_DEVICE_NAME;
   st->desc.lock = Main_GetPollLock();
   st->desc.remove = FirmwareRom_Teardown;
   st->desc.checkpoint.checkpoint = FirmwareRom_Checkpoint;
   st->desc.moduleData = st;
   st->desc.checkpointSize = efiFirmware ? FIRMWAREROM_EFI_MAX : FIRMWAREROM_MIN;
   MonChannel_SetHandler(st->channel, FirmwareRom_FlashCall, st, st->desc.lock);
   firmware = st;
   Device_Register(&st->desc);
   return true;
}
