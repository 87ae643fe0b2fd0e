/*
 * gbeEeprom.cpp --
 *
 *    The adapter's EEPROM model: a 64-word image built from the unit's
 *    shape (one or two functions, the unit flag, the flash size) and the
 *    MAC address, whose 16-bit sum is 0xBABA; word reads (EERD) and the
 *    three-wire serial bit interface (EECD) with the read opcode. Write
 *    and erase requests are accepted and ignored: the image is not stored.
 *
 *    Bit interface states (each advanced by a rising SK edge while CS is
 *    high; CS low returns to waiting):
 *
 *       0 waiting --DI 1 (start bit)--> 1 opcode and address
 *       1 --8 bits, opcode 10b--> 2 data out (16 bits, high bit first,
 *         then the next word)
 *       1 --8 bits, another opcode--> 3 ignoring until CS drops
 */
#include <cstring>

#include "log/log.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/state/checkpoint.h"

namespace {

enum : uint16_t {
   kWordInitControl1 = 0x0A,
   kWordInitControl2 = 0x0F,
   kWordSdp1 = 0x10,
   kWordFunction1Flags = 0x14,     // high byte = EEPROM byte 0x29
   kWordSdp0 = 0x20,
   kWordFunction0Flags = 0x24,     // high byte = EEPROM byte 0x49
   kWordLed = 0x2F,
   kWordChecksum = 0x3F,
   kBit32BitBars = 1u << 13,
   kBitFullDuplex = 1u << 10,
   kBitApm = 1u << 2,              // of the function's flags byte
   kBitFlashDisabled = 1u << 3,    // of the function's flags byte
};

void
Seal(GbeEeprom *e)
{
   uint16_t sum = 0;
   for (int i = 0; i < kWordChecksum; i++) {
      sum = (uint16_t)(sum + e->words[i]);
   }
   e->words[kWordChecksum] = (uint16_t)(GBE_EEPROM_SUM - sum);
}

uint16_t
FlashCode(uint32_t size)
{
   if (size <= 0x10000) {
      return 0;
   }
   if (size <= 0x20000) {
      return 1;
   }
   return size <= 0x40000 ? 2 : 3;
}

}  // namespace

void
GbeEeprom_Create(GbeEeprom *e, bool dual, bool flag, uint32_t flashSize)
{
   memset(e, 0, sizeof *e);
   /* A copper adapter: one function with 32-bit BARs, two with 64-bit BARs. */
   e->words[kWordInitControl1] = (uint16_t)(kBitFullDuplex | (dual ? 0 : kBit32BitBars));
   e->words[kWordInitControl2] = (uint16_t)(0x3000 | FlashCode(flashSize) << 9);
   e->words[kWordSdp0] = 0;
   e->words[kWordSdp1] = 0;
   /* Function 0 has the flash (unless its size is 0); function 1 has none. APM follows the flag. */
   uint16_t apm = flag ? kBitApm : 0;
   e->words[kWordFunction0Flags] = (uint16_t)((apm | (flashSize == 0 ? kBitFlashDisabled : 0)) << 8);
   e->words[kWordFunction1Flags] = (uint16_t)((apm | kBitFlashDisabled) << 8);
   e->words[kWordLed] = 0x0602;
   Seal(e);
}

void
GbeEeprom_SetMac(GbeEeprom *e, const uint8_t mac[6])
{
   for (int i = 0; i < 3; i++) {
      e->words[i] = (uint16_t)(mac[2 * i] | mac[2 * i + 1] << 8);
   }
   Seal(e);
}

uint16_t
GbeEeprom_ReadWord(const GbeEeprom *e, uint32_t address)
{
   return address < GBE_EEPROM_WORDS ? e->words[address] : 0xFFFF;
}

uint8_t
GbeEeprom_Byte(const GbeEeprom *e, uint32_t byteOffset)
{
   uint16_t w = GbeEeprom_ReadWord(e, byteOffset / 2);
   return (uint8_t)((byteOffset & 1) != 0 ? w >> 8 : w);
}

bool
GbeEeprom_FlashEnabled(const GbeEeprom *e, uint32_t function)
{
   return (GbeEeprom_Byte(e, function == 0 ? 0x49 : 0x29) & kBitFlashDisabled) == 0;
}

uint32_t
GbeEeprom_FlashSize(const GbeEeprom *e)
{
   return 1u << (16 + ((e->words[kWordInitControl2] >> 9) & 3));
}

bool
GbeEeprom_Request(GbeEeprom *e)
{
   (void)e;
   return true;   // the bit interface is never held by anyone else
}

void
GbeEeprom_Release(GbeEeprom *e)
{
   e->phase = 0;
   e->dataOut = 0;
}

void
GbeEeprom_Clock(GbeEeprom *e, bool cs, bool sk, bool di)
{
   bool rising = sk && !e->sk;
   e->sk = sk;
   e->cs = cs;
   if (!cs) {
      e->phase = 0;
      e->bitsIn = 0;
      e->shiftIn = 0;
      e->dataOut = 0;
      return;
   }
   if (!rising) {
      return;
   }
   switch (e->phase) {
   case 0:
      if (di) {
         e->phase = 1;
         e->bitsIn = 0;
         e->shiftIn = 0;
      }
      break;
   case 1:
      e->shiftIn = (e->shiftIn << 1) | (di ? 1 : 0);
      if (++e->bitsIn == 8) {
         uint32_t opcode = (e->shiftIn >> 6) & 3;
         e->address = e->shiftIn & 0x3F;
         if (opcode == 2) {
            e->phase = 2;
            e->shiftOut = GbeEeprom_ReadWord(e, e->address);
            e->bitsOut = 0;
            e->dataOut = 0;   // the dummy zero before the data
         } else {
            e->phase = 3;   // write, erase and the extended opcodes: accepted, ignored
         }
      }
      break;
   case 2:
      e->dataOut = (uint8_t)((e->shiftOut >> 15) & 1);
      e->shiftOut = (uint16_t)(e->shiftOut << 1);
      if (++e->bitsOut == 16) {
         e->address = (e->address + 1) & 0x3F;
         e->shiftOut = GbeEeprom_ReadWord(e, e->address);
         e->bitsOut = 0;
      }
      break;
   default:
      break;
   }
}

bool
GbeEeprom_DataOut(const GbeEeprom *e)
{
   return e->dataOut != 0;
}

bool
GbeEeprom_Checkpoint(CheckpointCtx *ctx, GbeEeprom *e)
{
   bool ok = Checkpoint_Block(ctx, "gbe.eeprom", -1, -1, e->words, sizeof e->words, -1);
   ok = Checkpoint_Item8(ctx, "gbe.eeprom.cs", -1, -1, &e->cs) && ok;
   ok = Checkpoint_Item8(ctx, "gbe.eeprom.sk", -1, -1, &e->sk) && ok;
   ok = Checkpoint_Item8(ctx, "gbe.eeprom.do", -1, -1, &e->dataOut) && ok;
   ok = Checkpoint_Item8(ctx, "gbe.eeprom.phase", -1, -1, &e->phase) && ok;
   ok = Checkpoint_Item32(ctx, "gbe.eeprom.in", -1, -1, &e->shiftIn) && ok;
   ok = Checkpoint_Item32(ctx, "gbe.eeprom.bitsIn", -1, -1, &e->bitsIn) && ok;
   ok = Checkpoint_Item16(ctx, "gbe.eeprom.out", -1, -1, &e->shiftOut) && ok;
   ok = Checkpoint_Item32(ctx, "gbe.eeprom.bitsOut", -1, -1, &e->bitsOut) && ok;
   ok = Checkpoint_Item32(ctx, "gbe.eeprom.address", -1, -1, &e->address) && ok;
   if (e->phase > 3) {
      e->phase = 0;
   }
   e->address &= 0x3F;
   return ok;
}
