/*
 * cmosUpgrade.cpp --
 *
 *    Layout 3 to layout 4 of the CMOS image (contract in cmosUpgrade.h).
 */
#include "qor/devices/legacy/cmosUpgrade.h"

#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/nvram.h"

namespace {

// Value-initialised, so its six pointers are null. layoutLists points here instead of being null,
// so the converters can dereference it unchecked, and ListEmpty then makes both variants fail.
const CmosLayoutLists kNoLists{};
const CmosLayoutLists *layoutLists = &kNoLists;

/* ---- the firmware's layouts (the map in cmosUpgrade.h) ---- */

constexpr uint16_t
Bit(uint32_t byte, uint32_t bit = 0)
{
   // List offsets count bits from the start of the image: Bit(0x34) is 416. The last byte's
   // offset, 2040, still fits the 16-bit fields.
   return (uint16_t)(byte * 8 + bit);
}

/* The places every layout shares: whole bytes, at most 30 in one entry. */
#define CMOS_KEPT_PLACES                                                                       \
   {Bit(0x00), 128, 0, Bit(0x00)}, {Bit(0x10), 240, 0, Bit(0x10)},                             \
      {Bit(0x30), 32, 0, Bit(0x30)}, {Bit(0x80), 128, 0, Bit(0x80)},                           \
      {Bit(0x90), 128, 0, Bit(0x90)}, {Bit(0xA0), 128, 0, Bit(0xA0)},                          \
      {Bit(0xB0), 128, 0, Bit(0xB0)}, {Bit(0xC0), 128, 0, Bit(0xC0)},                          \
      {Bit(0xD0), 128, 0, Bit(0xD0)}, {Bit(0xE0), 128, 0, Bit(0xE0)},                          \
      {Bit(0xF0), 128, 0, Bit(0xF0)}

// The order and widths are part of the format, since the CRC runs over the fields as listed. The
// stored CRC at 0x3A stays out of its own sum.
const CmosField kFirmwareFieldsA[] = {
   {Bit(0x34), 16, 0}, {Bit(0x36), 16, 0}, {Bit(0x38), 16, 0}, {0, CMOS_LIST_END, 0}};
// Bytes 0x34-0x39 land at 0x40-0x45. Bytes 0x2E and 0x2F are in no entry, because the shared entry
// at 0x10 ends after 30 bytes at 0x2D; StoreAtChecksum fills them later.
const CmosCopy kFirmwareCopyA[] = {
   CMOS_KEPT_PLACES, {Bit(0x40), 48, 0, Bit(0x34)}, {0, CMOS_LIST_END, 0, 0}};
const CmosField kFirmwareFieldsB[] = {
   {Bit(0x40), 16, 0}, {Bit(0x42), 16, 0}, {Bit(0x44), 16, 0}, {Bit(0x46), 16, 0},
   {Bit(0x48), 16, 0}, {Bit(0x4A), 16, 0}, {Bit(0x3E), 8, 0},  {0, CMOS_LIST_END, 0}};
// The twelve setup bytes stay where they are, and only the byte at 0x3E moves, to 0x4C. Its old
// place is left zero in the new image.
const CmosCopy kFirmwareCopyB[] = {CMOS_KEPT_PLACES,
                                   {Bit(0x40), 96, 0, Bit(0x40)},
                                   {Bit(0x4C), 8, 0, Bit(0x3E)},
                                   {0, CMOS_LIST_END, 0, 0}};
/* Layout 4's CRC covers its whole setup area. */
const CmosField kFirmwareNewFields[] = {
   {Bit(0x40), 16, 0}, {Bit(0x42), 16, 0}, {Bit(0x44), 16, 0}, {Bit(0x46), 16, 0},
   {Bit(0x48), 16, 0}, {Bit(0x4A), 16, 0}, {Bit(0x4C), 16, 0}, {Bit(0x4E), 16, 0},
   {0, CMOS_LIST_END, 0}};
#undef CMOS_KEPT_PLACES

// The initialisers follow the member order of CmosLayoutLists. Both variants share the new field
// list because they end in the same layout.
const CmosLayoutLists kFirmwareLists{kFirmwareFieldsA, kFirmwareCopyA, kFirmwareNewFields,
                                     kFirmwareFieldsB, kFirmwareCopyB, kFirmwareNewFields};

uint8_t
ImageByte(const uint8_t *image, uint32_t index)
{
   return index < CMOS_IMAGE_SIZE ? image[index] : 0;
}

/* The little-endian 32-bit word at byte index, zero past the end. */
uint32_t
ImageWord(const uint8_t *image, uint32_t index)
{
   return (uint32_t)ImageByte(image, index) | (uint32_t)ImageByte(image, index + 1) << 8 |
          (uint32_t)ImageByte(image, index + 2) << 16 |
          (uint32_t)ImageByte(image, index + 3) << 24;
}

void
StoreWord(uint8_t *image, uint32_t index, uint32_t word)
{
   // Stores byte by byte, dropping whatever falls past the end, so a field in the last bytes of
   // the image can go through the same 32-bit path.
   for (uint32_t i = 0; i < 4; i++) {
      if (index + i < CMOS_IMAGE_SIZE) {
         image[index + i] = (uint8_t)(word >> (8 * i));
      }
   }
}

uint32_t
WidthMask(uint32_t width)
{
   // Shifting a 32-bit value by 32 is undefined in C++, so full width needs its own case.
   return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

uint16_t
CrcByte(uint16_t crc, uint8_t byte)
{
   crc ^= byte;
   for (int i = 0; i < 8; i++) {
      crc = (crc & 1) != 0 ? (uint16_t)((crc >> 1) ^ 0x2001) : (uint16_t)(crc >> 1);
   }
   return crc;
}

bool
ListEmpty(const CmosField *fields)
{
   // A list holding only its terminator counts as empty too. Without this test its CRC would be
   // the bare seed, and an image storing that value would pass as a match.
   return fields == nullptr || fields[0].width == CMOS_LIST_END;
}

void
StoreAtChecksum(uint8_t *image)
{
   uint16_t sum = CMOS_AtChecksum(image);
   image[CMOS_AT_HIGH] = (uint8_t)(sum >> 8);
   image[CMOS_AT_LOW] = (uint8_t)sum;
}

bool
AtChecksumMatches(const uint8_t *image)
{
   // The AT checksum is stored high byte first, whereas the field CRCs are stored low byte first
   // and read with Le16.
   uint16_t stored = (uint16_t)(image[CMOS_AT_HIGH] << 8 | image[CMOS_AT_LOW]);
   return CMOS_AtChecksum(image) == stored;
}

uint16_t
Le16(const uint8_t *image, uint32_t index)
{
   return (uint16_t)(image[index] | image[index + 1] << 8);
}

/* Checks, converts and re-sums one variant; false when in is not of it. */
bool
ConvertVariant(const uint8_t *in, uint8_t *out, const CmosField *fields, const CmosCopy *copies,
               const CmosField *newFields, uint16_t seed, uint32_t crcAt)
{
   if (ListEmpty(fields) || copies == nullptr || ListEmpty(newFields)) {
      return false;
   }
   // Both sums must match before out is touched, so a failed attempt at variant A leaves the
   // buffer unused for variant B.
   if (!AtChecksumMatches(in) || CMOS_FieldCrc(seed, fields, in) != Le16(in, crcAt)) {
      return false;
   }
   // The copy has to come first: it zeroes the whole of out, which would wipe sums stored earlier.
   CMOS_CopyFields(copies, out, in);
   StoreAtChecksum(out);
   uint16_t crc = CMOS_FieldCrc(CMOS_CRC_SEED_NEW, newFields, out);
   // The new CRC goes to 0x3C for both variants, even though variant A kept its old one at 0x3A.
   out[CMOS_CRC_B] = (uint8_t)crc;
   out[CMOS_CRC_B + 1] = (uint8_t)(crc >> 8);
   return true;
}

}  // namespace

const CmosLayoutLists *
CMOS_SetLayoutLists(const CmosLayoutLists *lists)
{
   const CmosLayoutLists *old = layoutLists;
   layoutLists = lists != nullptr ? lists : &kNoLists;
   // The empty set is reported as null, so a caller can hand the result straight back to restore
   // what was installed before.
   return old == &kNoLists ? nullptr : old;
}

const CmosLayoutLists *
CMOS_FirmwareLayouts(void)
{
   return &kFirmwareLists;
}

uint16_t
CMOS_AtChecksum(const uint8_t *image)
{
   // Thirty bytes of at most 255 add up to 7650, so the 16-bit sum cannot wrap.
   uint16_t sum = 0;
   for (uint32_t i = 0x10; i <= 0x2D; i++) {
      sum = (uint16_t)(sum + image[i]);
   }
   return sum;
}

uint32_t
CMOS_ReadField(const uint8_t *image, uint32_t bitOffset, uint32_t width)
{
   // For example, offset 419 with width 3 loads the word at byte 52, shifts it right by 3 and
   // keeps three bits: a byte of 0x28 there gives 5.
   return (ImageWord(image, bitOffset / 8) >> (bitOffset % 8)) & WidthMask(width);
}

uint16_t
CMOS_FieldCrc(uint16_t seed, const CmosField *fields, const uint8_t *image)
{
   uint16_t crc = seed;
   for (const CmosField *f = fields; f != nullptr && f->width != CMOS_LIST_END; f++) {
      // Each field feeds exactly two bytes, low one first. An 8-bit field therefore adds a zero
      // byte as well, and bits above 15 of a wider field would not count.
      uint32_t v = CMOS_ReadField(image, f->bitOffset, f->width);
      crc = CrcByte(crc, (uint8_t)v);
      crc = CrcByte(crc, (uint8_t)(v >> 8));
   }
   return crc;
}

void
CMOS_CopyFields(const CmosCopy *copies, uint8_t *out, const uint8_t *in)
{
   // Places no entry names end up zero. Because of this clearing, out must not overlap in.
   memset(out, 0, CMOS_IMAGE_SIZE);
   for (const CmosCopy *c = copies; c != nullptr && c->width != CMOS_LIST_END; c++) {
      // Wide entries are copied as whole bytes: the low three bits of both offsets and of the
      // width are dropped, and isConstant is not looked at. Such entries must be byte-aligned.
      if (c->width > 16) {
         uint32_t from = c->source / 8u, to = c->destBit / 8u, n = c->width / 8u;
         for (uint32_t i = 0; i < n; i++) {
            if (from + i < CMOS_IMAGE_SIZE && to + i < CMOS_IMAGE_SIZE) {
               out[to + i] = in[from + i];
            }
         }
         continue;
      }
      uint32_t mask = WidthMask(c->width);
      uint32_t value = c->isConstant != 0 ? (c->source & mask)
                                           : CMOS_ReadField(in, c->source, c->width);
      uint32_t shift = c->destBit % 8u;
      uint32_t word = ImageWord(out, c->destBit / 8u);
      // Only the field's own bits change. With width 3, shift 4 and value 5, the mask 0x70 is
      // cleared and 0x50 is put in; value is already cut to the width, so it cannot spill into its
      // neighbours.
      word = (word & ~(mask << shift)) | value << shift;
      StoreWord(out, c->destBit / 8u, word);
   }
}

bool
CMOS_ConvertVariantA(const uint8_t *in, uint8_t *out)
{
   const CmosLayoutLists *l = layoutLists;
   return ConvertVariant(in, out, l->fieldsA, l->copyA, l->newFieldsA, CMOS_CRC_SEED_A,
                         CMOS_CRC_A);
}

bool
CMOS_ConvertVariantB(const uint8_t *in, uint8_t *out)
{
   const CmosLayoutLists *l = layoutLists;
   return ConvertVariant(in, out, l->fieldsB, l->copyB, l->newFieldsB, CMOS_CRC_SEED_B,
                         CMOS_CRC_B);
}

bool
CMOS_UpgradeLayout(uint32_t version, NvramStore *store)
{
   if (version == CMOS_LAYOUT_CURRENT) {
      return true;
   }
   if (version != CMOS_LAYOUT_OLD) {
      return false;
   }
   uint8_t in[CMOS_IMAGE_SIZE], out[CMOS_IMAGE_SIZE];
   if (!NvramStore_ReadEntry(store, CMOS_ENTRY_MAIN, in, 128, true) ||
       !NvramStore_ReadEntry(store, CMOS_ENTRY_UPPER, in + 128, 128, true)) {
      return false;
   }
   // Variant A is tried first, and B only when A does not match. If neither does, the function
   // returns before anything is written to the store.
   if (!CMOS_ConvertVariantA(in, out) && !CMOS_ConvertVariantB(in, out)) {
      Log_Message("CMOS: the layout-3 image matches neither known variant.\n");
      return false;
   }
   uint32_t current = CMOS_LAYOUT_CURRENT;
   // ok gathers the results of all three writes, so true means that both banks and the version
   // number were stored.
   bool ok = NvramStore_WriteEntry(store, CMOS_ENTRY_MAIN, out, 128);
   ok = NvramStore_WriteEntry(store, CMOS_ENTRY_UPPER, out + 128, 128) && ok;
   ok = NvramStore_WriteEntry(store, CMOS_ENTRY_VERSION, &current, sizeof current) && ok;
   Log_Message("CMOS: the layout-3 image was converted to layout 4%s.\n",
               ok ? "" : ", but it could not be written back");
   return ok;
}
