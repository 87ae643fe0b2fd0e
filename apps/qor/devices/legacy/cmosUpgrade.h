/*
 * cmosUpgrade.h --
 *
 *    The upgrade of the clock's 256-byte CMOS image (mainBank = bytes
 *    0x00-0x7F, upperBank = 0x80-0xFF in the NVRAM store) from layout 3,
 *    written for older firmware, to layout 4. Each of the two variants of
 *    layout 3 is recognised by its AT checksum (bytes 0x2E high, 0x2F low:
 *    the 16-bit sum of bytes 0x10-0x2D) and a field CRC (variant A's at
 *    0x3A, variant B's at 0x3C), and converted by copying bit fields into
 *    a fresh image whose checksums are then computed anew.
 *
 *    The field and copy lists are data of the firmware layouts. The
 *    firmware's own lists (CMOS_FirmwareLayouts) are installed at power-on;
 *    until then, and after CMOS_SetLayoutLists(NULL), the set is empty and
 *    neither variant matches (the clock then recreates the store). Tests
 *    install lists of their own.
 *
 *    The firmware's layouts: bytes 0x00-0x0F are the clock and status
 *    registers, 0x10-0x2D the AT-checksummed equipment bytes, 0x30-0x33
 *    the extended memory size and the century, 0x80-0xFF the firmware's
 *    upper bank; these keep their places in every layout. The setup
 *    settings (boot order, devices enabled, passwords' flags) moved:
 *      variant A of layout 3: six bytes at 0x34-0x39, CRC at 0x3A;
 *      variant B of layout 3: twelve bytes at 0x40-0x4B and the boot
 *        order byte at 0x3E, CRC at 0x3C;
 *      layout 4: sixteen bytes at 0x40-0x4F (variant A's six at 0x40,
 *        variant B's twelve at 0x40 and its boot order at 0x4C), CRC at
 *        0x3C.
 *
 *    Fields are read and written bytewise within the image: bytes past its
 *    end read as 0 and are never written.
 */
#pragma once

#include <cstdint>

struct NvramStore;

enum {
   CMOS_IMAGE_SIZE = 256,
   CMOS_LAYOUT_OLD = 3,
   CMOS_LAYOUT_CURRENT = 4,
   CMOS_LIST_END = 0xFF,       // the width that ends a list
   CMOS_AT_HIGH = 0x2E,
   CMOS_AT_LOW = 0x2F,
   CMOS_CRC_A = 0x3A,
   CMOS_CRC_B = 0x3C,
   CMOS_CRC_SEED_A = 0x0A17,
   CMOS_CRC_SEED_B = 0x21C5,
   CMOS_CRC_SEED_NEW = 0x3FFB,
};

/* NVRAM entries of the clock's banks and its layout version. */
#define CMOS_ENTRY_AUX "cmosAux"
#define CMOS_ENTRY_MAIN "cmosLo"
#define CMOS_ENTRY_UPPER "cmosHi"
#define CMOS_ENTRY_VERSION "cmosVer"

struct CmosField {
   uint16_t bitOffset;
   uint8_t width;               // CMOS_LIST_END ends the list
   uint8_t reserved;
};

struct CmosCopy {
   uint16_t destBit;
   uint8_t width;               // CMOS_LIST_END ends the list
   uint8_t isConstant;
   uint16_t source;             // source bit offset, or the constant
};

/* The six lists of the two layout-3 variants; a NULL list counts as empty. */
struct CmosLayoutLists {
   const CmosField *fieldsA;
   const CmosCopy *copyA;
   const CmosField *newFieldsA;
   const CmosField *fieldsB;
   const CmosCopy *copyB;
   const CmosField *newFieldsB;
};

/* Installs a list set (NULL: the empty one); returns the one replaced (NULL: the empty one). */
const CmosLayoutLists *CMOS_SetLayoutLists(const CmosLayoutLists *lists);
/* The lists of the firmware this product runs (static). */
const CmosLayoutLists *CMOS_FirmwareLayouts(void);

uint16_t CMOS_AtChecksum(const uint8_t *image);
/* The field at bitOffset of width bits (up to 25), read bytewise within the image. */
uint32_t CMOS_ReadField(const uint8_t *image, uint32_t bitOffset, uint32_t width);
uint16_t CMOS_FieldCrc(uint16_t seed, const CmosField *fields, const uint8_t *image);
void CMOS_CopyFields(const CmosCopy *copies, uint8_t *out, const uint8_t *in);
bool CMOS_ConvertVariantA(const uint8_t *in, uint8_t *out);
bool CMOS_ConvertVariantB(const uint8_t *in, uint8_t *out);
/* True for layout 4, or for layout 3 converted and written back as layout 4. */
bool CMOS_UpgradeLayout(uint32_t version, NvramStore *store);
