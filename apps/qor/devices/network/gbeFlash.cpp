/*
 * gbeFlash.cpp --
 *
 *    The unit's boot flash: reads and the command sequences of parallel
 *    flash parts through a function's flash window (identify, program,
 *    whole and sector erase), read-only reads through the expansion ROM,
 *    and its checkpoint. Only bytes inside the image are served: bytes
 *    beyond it read 0xFF and writes beyond it are dropped; a unit without
 *    an image reads 0xFF everywhere.
 *
 *    Command states (GbeFlash::state, the k* values below; saved in the
 *    checkpoint). GbeFlash_Command makes every move; a byte that fits no
 *    arrow leaves the state as it is:
 *
 *       kIdle --0xAA at 0x5555--> kUnlock1 --0x55 at 0x2AAA--> kUnlock2
 *       kUnlock2 --at 0x5555: 0xF0--> kIdle;  0xA0--> kProgram;
 *                 0x90--> kIdentify;  0x80--> kEraseSetup
 *       kProgram --any byte: image &= byte--> kIdle
 *       kIdentify --0xAA at 0x5555--> kUnlock1;  --0xF0--> kIdle
 *       kEraseSetup --0xAA at 0x5555--> kEraseUnlock1 --0x55 at 0x2AAA--> kEraseUnlock2
 *       kEraseUnlock2 --at 0x5555: 0x40 (nothing) / 0x10 (all erased)--> kIdle
 *                     --0x30 anywhere, more than 64 KB: its sector erased--> kIdle
 *       a value outside kIdle..kEraseUnlock2 --GbeFlash_Command,
 *          GbeFlash_Checkpoint (restore)--> kIdle
 *       any --Gbe_NewDevice, Gbe_SoftReset--> kIdle (GBE_FLASH_IDLE)
 */
#include <cstring>

#include "log/log.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/state/checkpoint.h"

namespace {

enum : uint32_t {
   kIdle = 0x1234,
   kUnlock1 = 0x1235,
   kUnlock2 = 0x1236,
   kProgram = 0x1237,
   kIdentify = 0x1238,
   kEraseSetup = 0x1239,
   kEraseUnlock1 = 0x123A,
   kEraseUnlock2 = 0x123B,
   kMaxAccess = 8,            // the data bytes of a message body
};

bool disabledWriteLogged;
bool romWriteLogged;

uint8_t
IdentifyByte(const GbeFlash *flash, uint32_t offset)
{
   switch (offset) {
   case 0:
      return 0x1F;
   case 1:
      switch (flash->size) {
      case 0x10000:
         return 0x03;
      case 0x20000:
         return 0x05;
      case 0x40000:
         return 0x07;
      default:
         return 0x13;
      }
   case 3:
      return flash->size == 0x10000 ? 0x00 : 0x0F;
   default:
      return 0x00;
   }
}

void
EraseSector(GbeFlash *flash, uint32_t offset)
{
   uint32_t size;
   if (offset < 0x4000) {
      size = 0x4000;
   } else if (offset < 0x8000) {
      size = 0x2000;
   } else if (offset < 0x10000) {
      size = 0x8000;
   } else {
      size = 0x10000;
   }
   uint32_t start = offset & ~(size - 1);
   if (start < flash->size) {
      uint32_t n = flash->size - start < size ? flash->size - start : size;
      memset(flash->image + start, 0xFF, n);
   }
}

/* Copies the image bytes [offset, offset + size) that exist; the others read 0xFF. */
void
ReadImage(const GbeFlash *flash, uint32_t offset, uint32_t size, uint8_t *data)
{
   for (uint32_t i = 0; i < size; i++) {
      uint64_t at = (uint64_t)offset + i;
      data[i] = flash->image != nullptr && at < flash->size ? flash->image[at] : 0xFF;
   }
}

bool
SizeOk(GbeFunction *f, uint32_t size)
{
   if (size <= kMaxAccess) {
      return true;
   }
   Log_Message("GBE: %s: a flash access of %u bytes is refused.\n", f->device->name, size);
   return false;
}

}  // namespace

void
GbeFlash_Command(uint32_t offset, uint8_t byte, GbeFlash *flash)
{
   switch (flash->state) {
   case kIdle:
      if (byte == 0xAA && offset == 0x5555) {
         flash->state = kUnlock1;
      }
      break;
   case kUnlock1:
      if (byte == 0x55 && offset == 0x2AAA) {
         flash->state = kUnlock2;
      }
      break;
   case kUnlock2:
      if (offset == 0x5555) {
         switch (byte) {
         case 0xF0:
            flash->state = kIdle;
            break;
         case 0xA0:
            flash->state = kProgram;
            break;
         case 0x90:
            flash->state = kIdentify;
            break;
         case 0x80:
            flash->state = kEraseSetup;
            break;
         default:
            break;
         }
      }
      break;
   case kProgram:
      if (offset < flash->size) {
         flash->image[offset] &= byte;
      }
      flash->state = kIdle;
      break;
   case kIdentify:
      if (byte == 0xAA && offset == 0x5555) {
         flash->state = kUnlock1;
      } else if (byte == 0xF0) {
         flash->state = kIdle;
      }
      break;
   case kEraseSetup:
      if (byte == 0xAA && offset == 0x5555) {
         flash->state = kEraseUnlock1;
      }
      break;
   case kEraseUnlock1:
      if (byte == 0x55 && offset == 0x2AAA) {
         flash->state = kEraseUnlock2;
      }
      break;
   case kEraseUnlock2:
      if (byte == 0x40 && offset == 0x5555) {
         flash->state = kIdle;
      } else if (byte == 0x10 && offset == 0x5555) {
         memset(flash->image, 0xFF, flash->size);
         flash->state = kIdle;
      } else if (byte == 0x30 && flash->size > 0x10000) {
         EraseSector(flash, offset);
         flash->state = kIdle;
      }
      break;
   default:
      flash->state = kIdle;
      break;
   }
}

void
GbeFlash_Access(uint8_t *data, uint32_t offset, GbeFunction *f, uint32_t size,
                uint32_t direction)
{
   GbeFlash *flash = &f->device->flash;
   if (!SizeOk(f, size)) {
      return;
   }
   if (flash->image == nullptr || !f->hasFlash) {
      if (direction == GBE_DIR_READ) {
         memset(data, 0xFF, size);
      }
      return;
   }
   offset &= flash->size - 1;
   if (direction == GBE_DIR_READ) {
      if (flash->state == kIdentify) {
         data[0] = IdentifyByte(flash, offset);
         return;
      }
      ReadImage(flash, offset, size, data);
      return;
   }
   if ((GbeRegValue(f, GBE_EECD) & 0x30) != 0x20) {
      if (!disabledWriteLogged) {
         disabledWriteLogged = true;
         Log_Message("GBE: %s: a flash write while flash writes are disabled is dropped.\n",
                     f->device->name);
      }
      return;
   }
   for (uint32_t i = 0; i < size; i++) {
      uint64_t at = (uint64_t)offset + i;
      if (at < flash->size) {
         GbeFlash_Command((uint32_t)at, data[i], flash);
      }
   }
}

void
GbeFlash_RomAccess(uint32_t size, GbeFunction *f, uint32_t offset, uint32_t direction,
                   uint8_t *data)
{
   GbeFlash *flash = &f->device->flash;
   if (!SizeOk(f, size)) {
      return;
   }
   if (direction != GBE_DIR_READ) {
      if (!romWriteLogged) {
         romWriteLogged = true;
         Log_Message("GBE: %s: a write to the expansion ROM is dropped.\n", f->device->name);
      }
      return;
   }
   if (flash->image == nullptr) {
      memset(data, 0xFF, size);
      return;
   }
   ReadImage(flash, offset & (flash->size - 1), size, data);
}

bool
GbeFlash_Checkpoint(GbeFlash *flash, CheckpointCtx *ctx)
{
   uint32_t size = flash->size;
   bool ok = Checkpoint_Item32(ctx, "gbe.flash.size", -1, -1, &size);
   if (!Checkpoint_IsSaving(ctx) && size != flash->size) {
      Log_Message("GBE: the checkpoint's flash has %u bytes, the unit's %u.\n", size,
                  flash->size);
      return false;
   }
   ok = Checkpoint_Item32(ctx, "gbe.flash.state", -1, -1, &flash->state) && ok;
   if (flash->state < kIdle || flash->state > kEraseUnlock2) {
      flash->state = kIdle;
   }
   uint8_t writable = flash->writable ? 1 : 0;
   ok = Checkpoint_Item8(ctx, "gbe.flash.writable", -1, -1, &writable) && ok;
   flash->writable = writable != 0;
   if (flash->writable && flash->image != nullptr) {
      ok = Checkpoint_Block(ctx, "gbe.flash.image", -1, -1, flash->image, flash->size, -1) && ok;
   }
   return ok;
}
