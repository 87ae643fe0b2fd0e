/*
 * scsiFirmwareTable_fuzz.cpp --
 *
 *    The SCSI adapter's firmware device table over images the guest
 *    controls: the first byte picks which of 16 targets hold a present
 *    disk (two bits a target, in the first four bytes), the next two the
 *    mapped length, the rest are the image's bytes. The image is a heap
 *    block of exactly the mapped length, so any read or write the walk
 *    makes outside it is a fault under AddressSanitizer.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "qor/disk/scsiAdapterConsts.h"
#include "qor/disk/scsiAdapter.h"

namespace {

bool
Present(void *d)
{
   return *static_cast<bool *>(d);
}

void
Geometry(void *, ScsiTargetGeometry *g)
{
   g->cylinders = 0xFFFF;
   g->heads = 255;
   g->sectors = 63;
   g->count = 0x1FFFFFFFFull;
}

uint8_t
Type(void *)
{
   return 0;
}

const char *
TypeText(void *)
{
   return "Disk";
}

uint32_t
Product(void *)
{
   return 4000000000u;
}

const ScsiTargetOps kOps = {Present, Geometry, Type, TypeText, Product};

bool
SetUp()
{
   Config_InstallLayers(nullptr);
   Config_SetString("scsi0:5,scsi0:2,scsi0:15", "%s", SCSI_BOOT_ORDER_SETTING);
   return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready || size < 6) {
      return 0;
   }
   uint32_t mask = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
                   (uint32_t)data[3] << 24;
   size_t length = (size_t)(data[4] | data[5] << 8) % 0x10001;
   data += 6;
   size -= 6;
   bool present[SCSI_TARGETS];
   ScsiTarget targets[SCSI_TARGETS];
   ScsiAdapter adapter{};
   for (int t = 0; t < SCSI_TARGETS; t++) {
      uint32_t bits = mask >> (2 * t) & 3;
      present[t] = bits == 3;
      targets[t] = ScsiTarget{nullptr, 0, nullptr, nullptr, &kOps, &present[t]};
      adapter.targets[t] = bits != 0 ? &targets[t] : nullptr;
   }
   /* Exactly the mapped bytes: the guest's image repeated to fill them. */
   std::vector<uint8_t> image(length);
   for (size_t i = 0; i < length && size > 0; i++) {
      image[i] = data[i % size];
   }
   (void)ScsiAdapter_WriteFirmwareTable(&adapter, image.data(), image.size());
   return 0;
}
