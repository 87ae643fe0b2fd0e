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
