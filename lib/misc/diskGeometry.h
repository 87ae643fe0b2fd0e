/*
 * diskGeometry.h --
 *
 *    The legacy cylinder/head/sector geometry that a virtual disk of a
 *    given capacity reports to its guest. IDE disks follow the ATA
 *    translation (16 heads, 63 sectors, at most 16383 cylinders); every
 *    other adapter follows the SCSI BIOS translations, whose head count
 *    grows with the capacity.
 */
#pragma once

#include <cstdint>

/* Adapter types that choose the translation. */
enum {
   DISKGEOMETRY_ADAPTER_IDE = 1,
};

struct DiskGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

/*
 * Fills *geometry for a disk of capacity sectors on an adapter of the
 * given type. largeDisk selects the 255-head, 56-sector translation for
 * big SCSI disks (the host services pass it set, the virtual disk library
 * clear). Returns false for a capacity of 0, with the geometry 0/1/1.
 */
bool DiskGeometry_Compute(int adapterType, uint64_t capacity, bool largeDisk,
                          DiskGeometry *geometry);
