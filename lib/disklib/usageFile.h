/*
 * usageFile.h --
 *
 *    Usage files: the per-link file a descriptor may name ("usageFile")
 *    that keeps two identifiers and one 16-bit counter per block of 128
 *    sectors; a link raises the counters of the blocks written into it,
 *    so that two links of a chain can tell which blocks either changed.
 *
 *    File layout (little-endian):
 *      0   8 bytes  magic "PQUSAGE1"
 *      8   u32      block size in sectors (128)
 *      12  u32      first identifier
 *      16  u32      second identifier
 *      20  ...      zeros up to 512
 *      512 u16      counter of block 0, then block 1, ...
 *    A counter past the end of the file is 0: a new file is the header
 *    alone and grows as blocks are counted. Counters wrap at 0xFFFF.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disklib/diskLib.h"

constexpr uint32_t USAGEFILE_BLOCK_SECTORS = 128;

/* One block and its counter. */
struct DiskLibUsageEntry {
   uint64_t block;
   uint16_t counter;
};

/* A list of blocks with their counters (the block list of the primitives). */
struct DiskLibUsageList {
   uint32_t idA;
   uint32_t idB;
   uint32_t blockSectors;
   std::vector<DiskLibUsageEntry> entries;
};

/* An open usage file. */
struct UsageFile;

/* The usage file a new disk at descriptorPath gets: beside it, named after it. */
std::string UsageFile_NameFor(const std::string &descriptorPath);

/* A new usage file at path (kind 39 when one is there), identifiers 0 and 0xFFFFFFFF. */
DiskLibError UsageFile_Create(const char *path, const char *descriptorPath);
/* Opens the usage file at path; kind 15 for a file that is none. */
DiskLibError UsageFile_Open(const char *path, bool readOnly, UsageFile **usage);
void UsageFile_Close(UsageFile *usage);
void UsageFile_GetIds(const UsageFile *usage, uint32_t *idA, uint32_t *idB);
/* read: the listed blocks' counters into the list; else the list's counters into the file. */
DiskLibError UsageFile_Access(UsageFile *usage, bool read, DiskLibUsageList *list);
DiskLibError UsageFile_SetIds(UsageFile *usage, uint32_t idA, uint32_t idB);
/* Every block whose counter is not 0, with the identifiers (freed with delete). */
DiskLibError UsageFile_ReadList(UsageFile *usage, DiskLibUsageList **list);
/*
 * Compares other's counters with usage's: *differ says whether any block
 * differs, *blockSectors is usage's block size, *list (when asked for;
 * freed with delete) the differing blocks with usage's counters.
 */
DiskLibError UsageFile_Compare(UsageFile *other, UsageFile *usage, bool *differ,
                               uint64_t *blockSectors, DiskLibUsageList **list);
/* The blocks of sectors start .. start + count - 1, counters 0 (for a link of capacity sectors). */
DiskLibUsageList UsageFile_BlocksOf(uint64_t start, uint64_t count, uint64_t capacity);
