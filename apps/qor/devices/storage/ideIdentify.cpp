/*
 * ideIdentify.cpp --
 *
 *    The identify data of the IDE controller's units: the ATA form of a
 *    hard disk (geometry from its size or its configured heads and
 *    sectors, 28- and 48-bit capacities, DMA modes) and the ATAPI form of a
 *    CD/DVD drive, and the finishing step before every IDENTIFY answer
 *    (current geometry, word 86 and the integrity byte). See ide.h.
 */

#include <cstring>

#include "log/log.h"
#include "qor/devices/storage/ide.h"
#include "qor/devices/storage/ideInt.h"

void
Ide_AtaString(uint16_t *words, size_t wordCount, const char *text)
{
   size_t n = strlen(text);
   for (size_t i = 0; i < wordCount; i++) {
      size_t a = 2 * i;
      uint8_t hi = a < n ? (uint8_t)text[a] : ' ';
      uint8_t lo = a + 1 < n ? (uint8_t)text[a + 1] : ' ';
      if (a + 1 == n) {
         /* An odd last character: the pair (space, character). */
         hi = ' ';
         lo = (uint8_t)text[a];
      }
      words[i] = (uint16_t)(hi << 8 | lo);
   }
}

static void
Serial(uint16_t id[256], int channel, int unit)
{
   char s[IDE_SERIAL_LENGTH + 1];
   memcpy(s, IDE_SERIAL, IDE_SERIAL_LENGTH + 1);
   s[0] = (char)('0' + channel);
   s[1] = (char)('0' + unit);
   Ide_AtaString(id + 10, 10, s);
}

void
Ide_BuildAtapiIdentify(uint16_t id[256], int channel, int unit, bool dma)
{
   memset(id, 0, 512);
   id[0] = 0x85C4;
   Serial(id, channel, unit);
   id[21] = 0x0040;
   Ide_AtaString(id + 23, 4, IDE_FIRMWARE);
   Ide_AtaString(id + 27, 20, IDE_ATAPI_MODEL);
   if (dma) {
      id[49] = 0x0F00;
      id[52] = 0x0200;
      id[53] = 6;
      id[62] = id[63] = 7;
      id[65] = id[66] = 120;
      id[88] = 7;
   } else {
      id[49] = 0x0E00;
      id[53] = 2;
   }
   id[51] = 0x0200;
   id[64] = 3;
   id[67] = id[68] = 120;
   id[73] = 4;
   id[74] = 9;
   id[80] = 30;
   id[81] = 23;
   id[82] = id[85] = 0x4218;
   id[83] = id[84] = id[86] = id[87] = 0x4000;
}

void
Ide_BuildAtaIdentify(uint16_t id[256], int channel, int unit, uint64_t count, uint32_t heads,
                     uint32_t spt, bool lba48, bool dma)
{
   memset(id, 0, 512);
   uint32_t cylinders = 16383;
   uint64_t cap28 = count;
   if ((count >> 32) != 0 || count > 0x0FFFFFFF) {
      spt = 63;
      heads = 15;
      cap28 = 0x0FFFFFFF;
      lba48 = true;
   } else if (count >= IDE_CHS_LIMIT) {
      spt = 63;
      heads = 15;
   } else if (heads < 1 || heads > 16 || spt < 1 || spt > 63) {
      cylinders = (uint32_t)(count / 945);
      spt = 63;
      heads = 15;
   } else {
      uint64_t c = count / heads / spt;
      cylinders = (uint32_t)(c > 0xFFFF ? 0xFFFF : c);
   }
   id[1] = id[54] = (uint16_t)cylinders;
   id[3] = id[55] = (uint16_t)heads;
   id[6] = id[56] = (uint16_t)spt;
   uint32_t chs = cylinders * heads * spt;
   id[57] = (uint16_t)chs;
   id[58] = (uint16_t)(chs >> 16);
   id[60] = (uint16_t)cap28;
   id[61] = (uint16_t)(cap28 >> 16);
   if (lba48) {
      Log_Message("IDE %d:%d: 48-bit addressing\n", channel, unit);
      for (int i = 0; i < 4; i++) {
         id[100 + i] = (uint16_t)(count >> (16 * i));
      }
      id[83] = 0x4408;
      id[86] = 0x4400;
   } else {
      id[83] = 0x4008;
      id[86] = 0x4000;
   }
   id[0] = 0x427A;
   Serial(id, channel, unit);
   id[21] = 0x0040;
   Ide_AtaString(id + 23, 4, IDE_FIRMWARE);
   Ide_AtaString(id + 27, 20, IDE_ATA_MODEL);
   if (dma) {
      id[53] = 7;
      id[63] = 7;
      id[65] = id[66] = 120;
      id[88] = 7;
   } else {
      id[53] = 3;
   }
   id[47] = 0x8040;
   id[49] = 0x2F00;
   id[51] = 0x0200;
   id[59] = 0x0100;
   id[64] = 3;
   id[67] = 160;
   id[68] = 120;
   id[80] = 30;
   id[81] = 23;
   id[82] = id[85] = 0x4008;
   id[84] = id[87] = id[91] = 0x4000;
}

void
Ide_FinishIdentify(IdeDevice *d)
{
   uint16_t *id = d->identify;
   if (!d->atapi) {
      id[57] = (uint16_t)d->capacity;
      id[58] = (uint16_t)(d->capacity >> 16);
      id[54] = (uint16_t)d->cylinders;
      id[55] = (uint16_t)d->heads;
      id[56] = (uint16_t)d->sectors;
      id[59] = (uint16_t)(0x0100 + d->multiple);
   }
   id[86] = d->word86;
   uint8_t b[512];
   for (int i = 0; i < 256; i++) {
      b[2 * i] = (uint8_t)id[i];
      b[2 * i + 1] = (uint8_t)(id[i] >> 8);
   }
   b[510] = 0xA5;
   uint8_t sum = 0;
   for (int i = 0; i < 511; i++) {
      sum = (uint8_t)(sum + b[i]);
   }
   id[255] = (uint16_t)((uint8_t)(0 - sum) << 8 | 0xA5);
}
