/*
 * flashStore.cpp --
 *
 *    The firmware's flash store (contract in flashStore.h).
 */
#include "qor/devices/platform/flashStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/nvram.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/firmwareRom.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

FlashStore *flashStore = nullptr;

uint32_t
DataRead(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   const FlashStore *fs = static_cast<const FlashStore *>(context);
   memcpy(dst, fs->buffer + offset, length);
   return length;
}

uint32_t
DataWrite(void *context, uint32_t offset, uint32_t length, const uint8_t *src)
{
   FlashStore *fs = static_cast<FlashStore *>(context);
   memcpy(fs->buffer + offset, src, length);
   return length;
}

uint32_t
CmdRead(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   const FlashStore *fs = static_cast<const FlashStore *>(context);
   const uint32_t words[4] = {fs->signature, fs->dataOffset, fs->size, 0};
   memcpy(dst, reinterpret_cast<const uint8_t *>(words) + offset, length);
   return length;
}

void
Commit(FlashStore *fs)
{
   NvramStore *store = NvramStore_Get();
   if (store == nullptr || !NvramStore_WriteEntry(store, FLASHSTORE_ENTRY, fs->buffer, fs->size)) {
      Log_Warning("%s: the commit could not be written to the non-volatile memory.\n",
                  FLASHSTORE_DEVICE_NAME);
   }
}

void
Copy(FlashStore *fs, uint32_t length)
{
   uint32_t s = fs->source, d = fs->destination, size = fs->size;
   if (s < size && d < size && length <= size && s <= size - length && d <= size - length) {
      memmove(fs->buffer + d, fs->buffer + s, length);
      fs->source = fs->destination = FLASHSTORE_UNSET;
      return;
   }
   Log_Message("%s: a copy of %u bytes from 0x%x to 0x%x is out of range.\n",
               FLASHSTORE_DEVICE_NAME, length, s, d);
}

uint32_t
CmdWrite(void *context, uint32_t offset, uint32_t length, const uint8_t *src)
{
   FlashStore *fs = static_cast<FlashStore *>(context);
   if (offset != 12 || length != 4) {
      return length;
   }
   uint32_t v;
   memcpy(&v, src, 4);
   uint32_t argument = v & 0xFFFFFF;
   switch (v >> 24) {
   case FLASHSTORE_CMD_SOURCE:
      fs->source = argument;
      break;
   case FLASHSTORE_CMD_DESTINATION:
      fs->destination = argument;
      break;
   case FLASHSTORE_CMD_COMMIT:
      Commit(fs);
      break;
   case FLASHSTORE_CMD_COPY:
      Copy(fs, argument);
      break;
   default:
      break;
   }
   return length;
}

/* The buffer for size bytes, erased. */
void
ResetBuffer(FlashStore *fs, uint32_t size)
{
   if (fs->buffer == nullptr || size != fs->size) {
      free(fs->buffer);
      fs->size = size;
      fs->buffer = static_cast<uint8_t *>(malloc(std::max(size, 1u)));
   }
   memset(fs->buffer, 0xFF, fs->size);
}

int
Checkpoint(CheckpointCtx *ctx, void *data)
{
   FlashStore *fs = static_cast<FlashStore *>(static_cast<DeviceDesc *>(data)->moduleData);
   uint32_t size = fs->size;
   Checkpoint_Item32(ctx, "size", -1, -1, &size);
   if (!Checkpoint_IsSaving(ctx)) {
      if (size > FLASHSTORE_SIZE) {
         Log_Warning("%s: the checkpoint's store has %u bytes.\n", FLASHSTORE_DEVICE_NAME, size);
         return CHECKPOINT_FAILED;
      }
      bool changed = size != fs->size;
      ResetBuffer(fs, size);
      if (changed) {
         PlatWin_RemoveRange(fs->dataRange);
         fs->dataRange = PlatWin_AddRange("flashStoreData", fs->dataOffset, fs->size, DataRead,
                                          DataWrite, fs);
      }
   }
   Checkpoint_Block(ctx, "data", -1, -1, fs->buffer, fs->size, -1);
   Checkpoint_Item32(ctx, "source", -1, -1, &fs->source);
   Checkpoint_Item32(ctx, "destination", -1, -1, &fs->destination);
   return CHECKPOINT_DONE;
}

void
Free(FlashStore *fs)
{
   if (flashStore == fs) {
      flashStore = nullptr;
   }
   PlatWin_RemoveRange(fs->dataRange);
   PlatWin_RemoveRange(fs->cmdRange);
   free(fs->buffer);
   free(fs);
}

void
Remove(DeviceDesc *desc)
{
   FlashStore *fs = static_cast<FlashStore *>(desc->moduleData);
   Device_Cleanup(desc);
   Free(fs);
}

}  // namespace

bool
FlashStore_Create(void)
{
   if (!FirmwareRom_SettingIsEfi()) {
      return true;
   }
   if (!PlatWin_IsAvailable()) {
      Log_Warning("%s: the platform window is not available.\n", FLASHSTORE_DEVICE_NAME);
      return false;
   }
   FlashStore *fs = static_cast<FlashStore *>(calloc(1, sizeof *fs));
   fs->devices = Main_GetVMDevices();
   fs->signature = FLASHSTORE_SIGNATURE;
   fs->dataOffset = FLASHSTORE_DATA_OFFSET;
   fs->source = fs->destination = FLASHSTORE_UNSET;
   ResetBuffer(fs, FLASHSTORE_SIZE);
   fs->cmdRange = PlatWin_AddRange("flashStoreCommands", FLASHSTORE_CMD_START,
                                   FLASHSTORE_CMD_LENGTH, CmdRead, CmdWrite, fs);
   fs->dataRange = PlatWin_AddRange("flashStoreData", fs->dataOffset, fs->size, DataRead,
                                    DataWrite, fs);
   NvramStore *store = NvramStore_Get();
   if (store == nullptr ||
       !NvramStore_ReadEntry(store, FLASHSTORE_ENTRY, fs->buffer, fs->size, true)) {
      Log_Warning("%s: no stored contents; the store starts erased.\n", FLASHSTORE_DEVICE_NAME);
      memset(fs->buffer, 0xFF, fs->size);
      if (store == nullptr || !NvramStore_WriteEntry(store, FLASHSTORE_ENTRY, fs->buffer, fs->size)) {
         Msg_PostFmt(MSG_ERROR, FLASHSTORE_MSG_STORE);
         Free(fs);
         return false;
      }
   }
   fs->desc.name = FLASHSTORE_DEVICE_NAME;
   fs->desc.lock = Main_GetPollLock();
   fs->desc.remove = Remove;
   fs->desc.checkpoint.checkpoint = Checkpoint;
   fs->desc.moduleData = fs;
   fs->desc.checkpointSize = FLASHSTORE_SIZE;
   flashStore = fs;
   Device_Register(&fs->desc);
   return true;
}

FlashStore *
FlashStore_Get(void)
{
   return flashStore;
}
