/*
 * partition.h --
 *
 *    The partition-table reader: the four entries of the boot record, the
 *    chain of logical partitions inside an extended partition, and the
 *    partitions of a disk label found inside a primary partition of a
 *    label type. Tables are read through the caller's sector reader; the
 *    blocks read are kept so that an entry can be changed and written
 *    back. Records are sorted by start sector, then by size.
 *
 *    A chain of extended records is followed for at most
 *    PARTITION_MAX_LINKS links, so a table whose links loop or run on
 *    without end is refused instead of read for ever.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Reads count sectors at sector into buffer; false on failure. */
typedef bool (*PartitionSectorReader)(void *data, uint64_t sector, uint32_t count, void *buffer);

enum : uint32_t {
   PARTITION_TABLE_BLOCK_SECTORS = 63,
   PARTITION_TABLE_BLOCK_BYTES = 63 * 512,
   PARTITION_MAX_LINKS = 128,
   PARTITION_KIND_BOOT_RECORD = 0,
   PARTITION_KIND_DISK_LABEL = 1,
   PARTITION_LABEL_MAGIC = 0x82564557,
   PARTITION_TYPE_DELETED = 0x2D,
};

struct PartitionRecord {
   uint32_t number;        /* 1..4 primary, from 5 logical, label partitions after them */
   bool isContainer;       /* an extended or disk-label entry */
   uint8_t bootFlag;
   bool fromLabel;
   uint8_t type;
   uint64_t start;         /* sectors from the start of the disk */
   uint64_t size;          /* sectors */
   uint32_t depth;         /* also the index of the kept table block */
   uint32_t entryIndex;    /* within its table */
};

struct PartitionTable {
   uint8_t *blocks;        /* blockCount blocks of PARTITION_TABLE_BLOCK_BYTES */
   uint64_t *blockSectors; /* the sector each block was read from */
   uint32_t blockCount;
   uint32_t count;
   PartitionRecord *records;
};

/* The disk's table, or NULL (logged) when there is none or it is damaged. */
PartitionTable *Partition_ReadTable(PartitionSectorReader reader, void *data);
void Partition_Free(PartitionTable *table);
/* Marks an entry deleted in its kept block; false (nothing changed) for a label entry. */
bool Partition_MarkDeleted(PartitionTable *table, const PartitionRecord *record);
/* The name of a type; fixed texts for unknown types and unknown kinds. */
const char *Partition_TypeName(uint32_t kind, uint8_t type);
/* Extended types of the boot record (0x05, 0x0F, 0x85); false for disk labels. */
bool Partition_IsContainer(uint32_t kind, uint8_t type);
