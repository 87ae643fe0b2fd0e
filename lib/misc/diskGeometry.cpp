/*
 * diskGeometry.cpp --
 *
 *    Geometry of a virtual disk from its capacity. The tables below are
 *    what guests and BIOSes expect of real drives of the same size; they
 *    must not change, or guests installed on existing disks see another
 *    geometry and may no longer boot. Every division is an integer
 *    division, and the two upper SCSI limits keep the cylinder count
 *    below 2^31.
 */
#include "misc/diskGeometry.h"

static const uint64_t IDE_SECTORS = 63;
static const uint64_t IDE_HEADS = 16;
static const uint64_t IDE_MAX_CYLINDERS = 16383;

static const uint64_t SCSI_SMALL_SECTORS = 32;
static const uint64_t SCSI_64_HEADS_LIMIT = 2097152;   /* 1 GB */
static const uint64_t SCSI_128_HEADS_LIMIT = 4194304;  /* 2 GB */
static const uint64_t SCSI_LARGE_56_LIMIT = 7140ull << 32;
static const uint64_t SCSI_LARGE_63_LIMIT = (16065ull << 32) / 2;  /* 8032.5 x 2^32 */
static const uint32_t SCSI_MAX_CYLINDERS = 2147483647;

static void
DiskGeometrySet(DiskGeometry *geometry, uint64_t cylinders, uint64_t heads, uint64_t sectors)
{
   geometry->cylinders = static_cast<uint32_t>(cylinders);
   geometry->heads = static_cast<uint32_t>(heads);
   geometry->sectors = static_cast<uint32_t>(sectors);
}

static void
DiskGeometryIde(uint64_t n, DiskGeometry *geometry)
{
   if (n < IDE_SECTORS) {
      DiskGeometrySet(geometry, 1, 1, n);
   } else if (n < IDE_SECTORS * IDE_HEADS) {
      DiskGeometrySet(geometry, 1, n / IDE_SECTORS, IDE_SECTORS);
   } else {
      uint64_t cylinders = n / (IDE_SECTORS * IDE_HEADS);
      if (cylinders > IDE_MAX_CYLINDERS) {
         cylinders = IDE_MAX_CYLINDERS;
      }
      DiskGeometrySet(geometry, cylinders, IDE_HEADS, IDE_SECTORS);
   }
}

static void
DiskGeometryScsi(uint64_t n, bool largeDisk, DiskGeometry *geometry)
{
   if (n < SCSI_SMALL_SECTORS) {
      DiskGeometrySet(geometry, 1, 1, n);
   } else if (n < 2048) {
      DiskGeometrySet(geometry, 1, n / SCSI_SMALL_SECTORS, SCSI_SMALL_SECTORS);
   } else if (n < SCSI_64_HEADS_LIMIT) {
      DiskGeometrySet(geometry, n / 2048, 64, SCSI_SMALL_SECTORS);
   } else if (n < SCSI_128_HEADS_LIMIT) {
      DiskGeometrySet(geometry, n / 4096, 128, SCSI_SMALL_SECTORS);
   } else if (largeDisk && n < SCSI_LARGE_56_LIMIT) {
      DiskGeometrySet(geometry, n / 255 / 56, 255, 56);
   } else if (n < SCSI_LARGE_63_LIMIT) {
      DiskGeometrySet(geometry, n / 255 / 63, 255, 63);
   } else {
      DiskGeometrySet(geometry, SCSI_MAX_CYLINDERS, 255, 63);
   }
}

bool
DiskGeometry_Compute(int adapterType, uint64_t capacity, bool largeDisk,
                     DiskGeometry *geometry)
{
   if (capacity == 0) {
      DiskGeometrySet(geometry, 0, 1, 1);
      return false;
   }
   if (adapterType == DISKGEOMETRY_ADAPTER_IDE) {
      DiskGeometryIde(capacity, geometry);
   } else {
      DiskGeometryScsi(capacity, largeDisk, geometry);
   }
   return true;
}
