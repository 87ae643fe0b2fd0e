/*
 * diskLibPartition.h --
 *
 *    Partition lists of physical drives and of open disks: the table read
 *    by the partition-table reader (disklib/partition.h), checked against
 *    the capacity (a partition that does not fit fails the whole list)
 *    and reduced to the data partitions of the boot record and its
 *    logical chain, in the reader's order, with their type names.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/partition.h"

struct PartitionEntry {
   bool exposed;                 /* the disk exposes this partition */
   uint64_t start;               /* sectors */
   uint64_t length;              /* sectors */
   char *typeName;               /* owned */
   const PartitionRecord *record;   /* in the list's table */
};

struct PartitionList {
   char *devicePath;             /* owned; NULL for an open disk's list */
   uint64_t capacity;            /* sectors */
   uint32_t count;
   PartitionEntry *entries;
   PartitionTable *table;
   uint32_t containerCount;      /* extended containers, beginning with one entry 0 */
   uint64_t *containers;
};

/* The partitions of the drive at path (kind 20 not a drive or no table, 30 a bad entry). */
DiskLibError PartitionList_FromDrive(const char *path, PartitionList **list);
/* The partitions the open disk itself holds. */
DiskLibError PartitionList_FromDisk(DiskLibHandle *handle, PartitionList **list);
void PartitionList_Free(PartitionList *list);

struct DiskLink;
struct DiskChainInfo;

/*
 * The drive partitions of a partitioned-device disk (its base link), each
 * marked exposed when the disk maps it onto a flat extent. Kind 21 when a
 * partition does not start where an extent of the disk starts, or no
 * extent is a drive.
 */
DiskLibError PartitionedDisk_ReadPartitions(DiskLink *base, PartitionList **list);
/*
 * At open: for a partitioned-device disk, the drive's partitions must be
 * the ones the disk itself presents (same starts and lengths; the type
 * names too, but for entries of an unknown type). Kind 21 otherwise.
 */
DiskLibError PartitionedDisk_Check(DiskLibHandle *handle, const DiskChainInfo *info);
