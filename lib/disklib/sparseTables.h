/*
 * sparseTables.h --
 *
 *    The index of a sparse extent: a grain directory whose entries give
 *    the sector of each grain table, whose entries give the sector of each
 *    grain. This file holds the index arithmetic, reading and writing the
 *    directory and the tables (with their redundant copies), the walk over
 *    every table entry, and the cache of grain tables of one open extent.
 *    All file access goes through the extent's I/O file; the extent that
 *    owns these serialises access to them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct GTCache;

/* The header forms of sparse extents. */
enum : uint32_t {
   SPARSE_FORM_CURRENT = 0,     /* magic "KDMV" */
   SPARSE_FORM_OLD = 1,         /* magic "COWD", 512 entries per table */
   SPARSE_FORM_OLD_LARGE = 2,   /* "COWD" variant, 4096 entries per table */
};

/* Header flags of the current form. */
enum : uint32_t {
   SPARSE_FLAG_REDUNDANT = 0x2,
   SPARSE_FLAG_ZEROED_GTE = 0x4,
   SPARSE_FLAG_COMPRESSED = 0x10000,
};

/* The directory in memory: the sector of each grain table (0 when absent). */
struct SparseGD {
   uint32_t count;
   uint32_t *entries;   /* 4096-byte aligned, whole sectors */
};

/* What the table code needs of an open sparse extent. */
struct SparseTables {
   AioMgrFile *file;
   const char *fileName;
   uint32_t form;
   uint32_t gtesPerGT;
   uint64_t grainSize;   /* sectors */
   uint64_t capacity;    /* sectors */
   uint64_t gdOffset;    /* sectors */
   uint64_t rgdOffset;   /* sectors; 0 without a redundant directory */
   uint32_t flags;
   uint64_t dataBase;    /* sectors */
   SparseGD gd;
   GTCache *cache;
};

/* ---- Index arithmetic ---- */

uint64_t SparseTables_GTCount(uint64_t capacity, uint64_t grainSize, uint32_t gtesPerGT);
uint64_t SparseTables_GTSectors(uint32_t gtesPerGT);
uint64_t SparseTables_GDSectors(uint64_t gtCount);
uint64_t SparseTables_TableIndex(const SparseTables *t, uint64_t sector);
uint64_t SparseTables_EntryIndex(const SparseTables *t, uint64_t sector);
uint64_t SparseTables_GrainFileSector(const SparseTables *t, uint64_t tableIndex,
                                      uint64_t entryIndex);
/* Table i when the tables follow the directory. */
uint64_t SparseTables_TableAfterGD(const SparseTables *t, uint64_t gdStart, uint64_t i);
/* The redundant copy of the table at sector. */
uint64_t SparseTables_RedundantOf(const SparseTables *t, uint64_t tableSector);
/* 3 with any flag from bit 16 on, else 2 with zeroed table entries, else 1. */
uint32_t SparseTables_HeaderVersion(uint32_t flags);
/* The bytes of one grain table in the extent's form. */
size_t SparseTables_GTBytes(const SparseTables *t);

/* ---- Aligned block I/O ---- */

/* A zeroed 4096-byte aligned block of at least bytes (whole pages), freed with free(). */
void *SparseTables_AlignedZeroed(size_t bytes);

/*
 * Reads or writes length bytes at a byte offset; an unaligned buffer or
 * length goes through a 4096-byte aligned bounce buffer of whole sectors
 * (a write reads the covering sectors first).
 */
DiskLibError SparseTables_BlockIO(AioMgrFile *file, bool isWrite, void *buffer, size_t length,
                                  uint64_t offset);

/* ---- Directory and tables ---- */

/* Reads the directory (redundant: its copy) into t->gd; a failure is logged. */
DiskLibError SparseGD_Load(SparseTables *t, bool redundant);
DiskLibError SparseGD_Write(SparseTables *t, bool redundant);
void SparseGD_Free(SparseGD *gd);

/* n tables at sector into or out of buffer (n * SparseTables_GTBytes bytes). */
DiskLibError SparseGT_Read(SparseTables *t, uint64_t sector, uint32_t n, uint32_t *buffer);
DiskLibError SparseGT_Write(SparseTables *t, uint64_t sector, uint32_t n, const uint32_t *buffer);
/* One entry of a table on disk, and of its redundant copy when the extent keeps one. */
DiskLibError SparseGT_SetEntry(SparseTables *t, uint64_t tableIndex, uint64_t entryIndex,
                               uint32_t value);

/* Called for each table in directory order with its entries. */
typedef void (*SparseGTVisitor)(SparseTables *t, uint64_t gdIndex, const uint32_t *entries,
                                void *data);
/*
 * Visits every table (an absent one as zeros). Tables whose directory
 * entries follow each other are read together, up to 32 at a time; with
 * keepInCache they go into t->cache and are marked loaded; cached tables
 * are used as they are.
 */
DiskLibError SparseGT_ForEach(SparseTables *t, bool keepInCache, SparseGTVisitor visit,
                              void *data);

/* Logs the directory and each table, eight entries a line. */
void SparseTables_Log(SparseTables *t);

/* ---- The grain-table cache ---- */

GTCache *GTCache_Create(uint32_t tableCount, size_t blockSize);
void GTCache_Destroy(GTCache *cache);
/* The table's block for reading: the shared zero block for a released table; NULL when none. */
const uint32_t *GTCache_Get(GTCache *cache, uint32_t index);
/* A private block for writing (a released table gets a zeroed one); NULL when none. */
uint32_t *GTCache_GetForWrite(GTCache *cache, uint32_t index);
/* A new zeroed block for the table, handed to fill (when given) at once; the block. */
uint32_t *GTCache_Install(GTCache *cache, uint32_t index, void (*fill)(void *data, uint32_t *block),
                          void *data);
/* An entry (0 for a table without a block or a released one). */
uint32_t GTCache_GetEntry(GTCache *cache, uint32_t index, uint32_t entry);
/* Sets an entry; the table first gets a private block. */
void GTCache_SetEntry(GTCache *cache, uint32_t index, uint32_t entry, uint32_t value);
/* Frees a block that holds only zeros; the table then reads the shared zero block. */
bool GTCache_ReleaseIfZero(GTCache *cache, uint32_t index);
bool GTCache_IsReleased(GTCache *cache, uint32_t index);
void GTCache_Ref(GTCache *cache, uint32_t index);
void GTCache_Unref(GTCache *cache, uint32_t index);
uint32_t GTCache_RefCount(GTCache *cache, uint32_t index);
bool GTCache_IsLoaded(GTCache *cache, uint32_t index);
void GTCache_SetLoaded(GTCache *cache, uint32_t index, bool loaded);
/* Waiters of a table's load: added, tested, and run (oldest first, then removed). */
void GTCache_AddWaiter(GTCache *cache, uint32_t index, void (*fn)(void *data), void *data);
bool GTCache_HasWaiters(GTCache *cache, uint32_t index);
void GTCache_RunWaiters(GTCache *cache, uint32_t index);
