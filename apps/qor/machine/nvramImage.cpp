/*
 * nvramImage.cpp --
 *
 *    The built-in NVRAM image and the store's power-on (contract in
 *    nvramImage.h).
 */
#include "qor/machine/nvramImage.h"

#include <cstring>

#include "platform/platResource.h"
#include "qor/deviceCore/nvram.h"
#include "qor/devices/legacy/cmos.h"
#include "qor/devices/legacy/cmosUpgrade.h"
#include "qor/devices/platform/firmwareRom.h"
#include "qor/devices/platform/flashStore.h"

namespace {

// Builds the default contents of an NVRAM store in memory and offers them as a resource before the
// store opens. The image is two 32-bit header words followed by records, each a fixed-size name
// field, a 32-bit length and the data. NvramImage_PowerOn builds it only when the resource is not
// found.
void
PutU32(std::vector<uint8_t> &out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      // The lowest byte goes first on any host: 0x00000102 becomes 02 01 00 00.
      out.push_back((uint8_t)(v >> (8 * i)));
   }
}

void
PutRecord(std::vector<uint8_t> &out, const char *name, const void *data, uint32_t length)
{
   char field[NVRAM_NAME_SIZE] = {};
   // A short name is padded with zeros; one that fills the field is cut there and has no
   // terminator.
   memcpy(field, name, strnlen(name, sizeof field));
   out.insert(out.end(), field, field + sizeof field);
   PutU32(out, length);
   const uint8_t *bytes = static_cast<const uint8_t *>(data);
   out.insert(out.end(), bytes, bytes + length);
}

}  // namespace

std::vector<uint8_t>
NvramImage_Build(void)
{
   std::vector<uint8_t> image;
   PutU32(image, NVRAM_MAGIC);
   PutU32(image, NVRAM_VERSION);
   uint8_t version[4] = {CMOS_LAYOUT_CURRENT, 0, 0, 0};
   PutRecord(image, CMOS_ENTRY_VERSION, version, sizeof version);
   uint8_t bank[CMOS_BANK_SIZE];
   CMOS_FreshBank(bank, true);
   PutRecord(image, CMOS_ENTRY_AUX, bank, sizeof bank);
   PutRecord(image, CMOS_ENTRY_MAIN, bank, sizeof bank);
   // The buffer can be refilled because PutRecord has already copied the earlier banks into the
   // image.
   CMOS_FreshBank(bank, false);
   PutRecord(image, CMOS_ENTRY_UPPER, bank, sizeof bank);
   std::vector<uint8_t> erased(FLASHSTORE_SIZE, 0xFF);
   // One erased buffer serves both records, so FIRMWAREROM_FLASH_STORED must not exceed
   // FLASHSTORE_SIZE.
   PutRecord(image, FIRMWAREROM_ENTRY_FLASH, erased.data(), FIRMWAREROM_FLASH_STORED);
   PutRecord(image, FLASHSTORE_ENTRY, erased.data(), FLASHSTORE_SIZE);
   return image;
}

bool
NvramImage_PowerOn(void)
{
   const char *type = PlatResource_Id(PLAT_RT_RCDATA);
   const char *name = PlatResource_Id(NVRAM_IMAGE_ID);
   if (PlatResource_Find(nullptr, name, type) == nullptr) {
      std::vector<uint8_t> image = NvramImage_Build();
      PlatResource_Add(type, name, image.data(), image.size());
   }
   (void)CMOS_SetLayoutLists(CMOS_FirmwareLayouts());
   // Comes last because the store needs the image and the layout lists in place when it opens.
   return NvramStore_Init();
}
