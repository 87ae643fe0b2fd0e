/*
 * diskGeometry.cpp --
 *
 *    The geometries of a disk device: the default geometry computed from
 *    a capacity, and the BIOS geometry read back from the partition table
 *    the guest wrote into sector 0. Sector 0 is guest data: only entries
 *    whose end head and end sector are in range (sectors 1-63, heads
 *    below 255) count, and they must agree; anything else gives 0, 0, 0.
 */
#include "qor/disk/diskRedo.h"

namespace {

const uint32_t kTableOffset = 446;
const uint32_t kEntrySize = 16;

}  // namespace

void
Disk_DefaultGeometry(uint64_t capacity, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors)
{
   if (capacity < 32) {
      *cylinders = 1;
      *heads = 1;
      *sectors = (uint32_t)capacity;
      return;
   }
   if (capacity < 2048) {
      *heads = (uint32_t)(capacity / 32);
      *sectors = 32;
      *cylinders = 1;
      return;
   }
   if (capacity < (1ull << 21)) {
      *heads = 64;
      *sectors = 32;
   } else if (capacity < (1ull << 22)) {
      *heads = 128;
      *sectors = 32;
   } else {
      *heads = 255;
      *sectors = 63;
   }
   uint64_t c = capacity / ((uint64_t)*heads * *sectors);
   *cylinders = c > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)c;
}

bool
Disk_BiosGeometryFromMbr(const uint8_t *sector0, uint64_t capacity, uint32_t *cylinders,
                         uint32_t *heads, uint32_t *sectors)
{
   *cylinders = 0;
   *heads = 0;
   *sectors = 0;
   if (sector0[510] != 0x55 || sector0[511] != 0xAA) {
      return false;
   }
   uint32_t endHead = 0;
   uint32_t endSector = 0;
   bool found = false;
   for (uint32_t i = 0; i < 4; i++) {
      const uint8_t *e = sector0 + kTableOffset + i * kEntrySize;
      uint32_t type = e[4];
      uint32_t h = e[5];
      uint32_t s = e[6] & 0x3F;
      if (type == 0 || s < 1 || s > 63 || h >= 255) {
         continue;
      }
      if (found && (h != endHead || s != endSector)) {
         return false;
      }
      endHead = h;
      endSector = s;
      found = true;
   }
   if (!found) {
      return false;
   }
   uint64_t perCylinder = (uint64_t)(endHead + 1) * endSector;
   uint64_t c = capacity / perCylinder;
   *heads = endHead + 1;
   *sectors = endSector;
   *cylinders = c > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)c;
   return true;
}
