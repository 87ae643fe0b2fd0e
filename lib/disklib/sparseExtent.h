/*
 * sparseExtent.h --
 *
 *    The sparse extent back end: the two on-disk header forms (the current
 *    512-byte "KDMV" header and the legacy 2048-byte "COWD" header), the
 *    creation of a new sparse extent file, and its open and close. An open
 *    extent holds its header, the I/O file and the grain-table state of
 *    sparseTables.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskObject.h"
#include "disklib/sparseTables.h"

struct DiskLibKey;

enum : uint32_t {
   SPARSE_MAGIC = 0x564D444B,          /* "KDMV" */
   SPARSE_LEGACY_MAGIC = 0x44574F43,   /* "COWD" */
};

/* Current-form flags beyond those of sparseTables.h. */
enum : uint32_t {
   SPARSE_FLAG_LINE_END_CHECK = 0x1,
   SPARSE_FLAG_MARKERS = 0x20000,
   SPARSE_FLAGS_KNOWN = 0x30007,
};

/* Legacy-form flags. */
enum : uint32_t {
   SPARSE_LEGACY_ROOT = 0x1,
   SPARSE_LEGACY_DIRTY = 0x4,
   SPARSE_LEGACY_EXTENDED = 0x8,
   SPARSE_LEGACY_NEW_ROOT = 0x1B,
   SPARSE_LEGACY_NEW_CHILD = 0x1A,
};

enum : uint64_t { SPARSE_LEGACY_MAX_EXTENT_SECTORS = 4192256 };
/* The largest grain this code opens or creates (32 MiB): a grain is held whole in memory. */
enum : uint64_t { SPARSE_MAX_GRAIN_SECTORS = 65536 };

#pragma pack(push, 1)
struct SparseHeader {
   uint32_t magic;
   uint32_t version;
   uint32_t flags;
   uint64_t capacity;
   uint64_t grainSize;
   uint64_t descriptorOffset;
   uint64_t descriptorSize;
   uint32_t gtesPerGT;
   uint64_t redundantDirectoryOffset;
   uint64_t directoryOffset;
   uint64_t overhead;
   uint8_t inUse;
   uint8_t lineEndCheck[4];
   uint16_t compressionAlgorithm;
   uint8_t zero[433];
};

struct LegacySparseHeader {
   uint32_t magic;
   uint32_t version;
   uint32_t flags;
   uint32_t capacity;
   uint32_t grainSize;
   uint32_t directoryOffset;
   uint32_t directoryEntries;
   uint32_t nextFreeSector;
   union {
      struct {
         uint32_t cylinders;
         uint32_t heads;
         uint32_t sectorsPerTrack;
      } rootGeometry;
      char parentFileName[1024];
   } u;
   uint32_t parentGeneration;
   uint32_t generation;
   char name[60];
   char description[512];
   uint32_t checkedGeneration;
   char adapterHint[8];
   uint32_t extentIndex;
   uint32_t extentCount;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectorsPerTrack;
   uint32_t diskCapacity;
   uint32_t reserved;
   uint32_t maxExtentSectors;
   uint32_t hwVersion;
   uint32_t toolsVersion;
   uint8_t zero[360];
};
#pragma pack(pop)
static_assert(sizeof(SparseHeader) == 512, "the current header is one sector");
static_assert(sizeof(LegacySparseHeader) == 2048, "the legacy header is four sectors");

/* The legacy header's parameters of a new legacy extent. */
struct SparseLegacyParams {
   bool isRoot;
   const char *adapterHint;   /* "ide" or "scsi" (at most 8 bytes kept) */
   uint32_t hwVersion;
   uint32_t toolsVersion;
   uint32_t generation;
   uint32_t cylinders, heads, sectorsPerTrack;   /* root */
   uint32_t parentGeneration;                    /* child */
   const char *parentFileName;                   /* child, up to 1023 bytes */
   uint32_t extentIndex;
   uint32_t extentCount;
   uint64_t capacity;          /* the whole disk's (root) or the child's own */
   uint32_t maxExtentSectors;  /* 0: 4192256 */
};

enum : uint32_t { SPARSE_CREATE_CURRENT = 1, SPARSE_CREATE_LEGACY = 2 };

struct SparseCreateParams {
   const char *path;
   const char *templatePath;
   uint64_t capacity;         /* sectors */
   uint64_t grainSize;        /* sectors */
   uint64_t descriptorSize;   /* sectors */
   uint32_t form;             /* SPARSE_CREATE_* */
   const SparseLegacyParams *legacy;   /* exactly for the legacy form */
   bool noPreallocatedTables;
   bool markers;
   uint16_t compressionAlgorithm;
};

struct SparseCompressor;
struct SparseAllocation;
struct SparseAllocBatch;

/*
 * Write-back state of the grain tables: one dirty byte per table for the
 * primary and for the redundant copy, the table changed last, the changes
 * since the last flush and the policies in force (DISKLIB_POLICY_*).
 */
struct SparseWriteBack {
   std::vector<uint8_t> dirty;
   std::vector<uint8_t> redundantDirty;
   uint32_t dirtyCount;
   uint32_t redundantDirtyCount;
   int64_t lastChanged;   /* -1 before the first change */
   uint32_t changesSinceFlush;
   uint32_t maxChangesBeforeFlush;
   uint32_t gtPolicy;
   uint32_t rgtPolicy;
};

/*
 * An open sparse extent. It starts with the object header of every extent
 * and is allocated by DiskObject_Alloc (zeroed, its owner's node after it)
 * and freed by SparseExtent_Close.
 */
struct SparseExtent {
   DiskObject object;
   char *path;
   char *directory;
   AioMgrFile *file;
   uint64_t allocationEnd;    /* sectors */
   uint64_t extentStart;      /* sectors */
   SparseTables *tables;      /* NULL after an information-only open */
   SparseHeader *header;      /* exactly one of the two headers is present */
   LegacySparseHeader *legacyHeader;
   uint32_t openFlags;
   uint64_t parentCapacity;   /* sectors; 0 until first asked */
   bool parentCapacityKnown;
   DiskLibKey *key;           /* a reference, for encrypted disks; or NULL */
   const SparseCompressor *compressor;
   bool largeTable;
   bool markerDataWritten;
   uint64_t cachedFileSize;   /* bytes */
   SparseWriteBack *writeBack;   /* with the tables */
   bool checkProblems;        /* the check at open found problems */
   SparseAllocation *pendingAllocations;   /* grains being allocated (sparseExtentAlloc.cpp) */
   SparseAllocBatch *allocBatch;   /* data writes gathered while a write is mapped; or NULL */
};

static inline SparseExtent *
SparseExtent_Of(DiskExtent *extent)
{
   return reinterpret_cast<SparseExtent *>(extent);
}

/* ---- Sizes ---- */

/* The sectors of one copy of the directory and its tables. */
uint64_t SparseExtent_MetadataSectors(uint64_t capacity, uint64_t grainSize, uint32_t gtesPerGT,
                                      bool tablesPreallocated);
/* The sectors before the first grain of a new extent of these parameters. */
uint64_t SparseExtent_Overhead(const SparseCreateParams *params);

/* ---- Type-level operations ---- */

/* Kind 1 unless the record describes an extent that can be created. */
DiskLibError SparseExtent_CheckCreateRecord(const SparseCreateParams *params);
/* The header sectors of the form: 1 current, 5 legacy. */
uint64_t SparseExtent_GetCreateSize(const SparseCreateParams *params);
/* Creates the file; a partly written file is deleted when the create fails. */
DiskLibError SparseExtent_Create(const SparseCreateParams *params);
/*
 * Whether the first 512 bytes (from the file at headerSector, or from
 * buffer when file is NULL) are a current header; then the embedded
 * descriptor's byte offset and size and the capacity.
 */
bool SparseExtent_ProbeHeader(AioMgrFile *file, uint64_t headerSector, const void *buffer,
                              size_t bufferLength, uint64_t *descriptorOffsetBytes,
                              uint64_t *descriptorSizeBytes, uint64_t *capacity);

/* ---- Open and close ---- */

/*
 * Opens the extent named by spec (a quoted file name, then an optional
 * kind text) relative to directory. openFlags are DISKLIB_OPEN_* (info
 * only, read-only, buffered). The object has extraBytes of its owner's
 * node; it takes a reference of key (NULL: not encrypted). An extent
 * opened for writing, or left in use by a writer that did not close it,
 * is checked first: DISKLIBERR_NEEDS_REPAIR when
 * the check found damage a repair mends (SparseExtentRepair over an
 * information-only open), kind 14 when the header is beyond repair.
 */
DiskLibError SparseExtent_OpenKeyed(uint32_t openFlags, const char *spec, const char *directory,
                                    size_t extraBytes, uint64_t extentStart, DiskLibKey *key,
                                    SparseExtent **extent);
/* The same without a node or a key. */
DiskLibError SparseExtent_Open(uint32_t openFlags, const char *spec, const char *directory,
                               uint64_t extentStart, SparseExtent **extent);
/* Writes back and frees the extent; the error of the last failed write-back step. */
DiskLibError SparseExtent_Close(SparseExtent *extent);
/* The extent's capacity in sectors. */
uint64_t SparseExtent_Capacity(const SparseExtent *extent);
/* Rewrites the header in memory at sector 0. */
DiskLibError SparseExtent_WriteHeader(SparseExtent *extent);

/* ---- The back end of extent type 0 ---- */

extern const DiskExtentOps SparseExtent_Ops;
/* Puts the table back in the extent-type registry (it is there from the start). */
void SparseExtent_Install(void);

/*
 * Adds the space a new extent takes (overhead and capacity) to list; supported
 * = whether the file system takes a file of that size.
 */
DiskLibError SparseExtent_ListCreateFiles(const SparseCreateParams *params,
                                          DiskLibSpaceList *list, bool *supported);
/* The quoted file name of a new extent for its descriptor line (malloc'd). */
char *SparseExtent_CreateDescriptorName(const SparseCreateParams *params, const char *directory);
/* Whether the file is at least 2048 bytes and starts with a legacy header; its split place. */
bool SparseExtent_ProbeLegacyHeader(AioMgrFile *file, uint32_t *extentIndex,
                                    uint32_t *extentCount);
/* The host's default text encoding (a StringEncoding), computed once. */
int SparseExtent_DefaultEncoding(void);
/* A creation record from which a copy of the extent is made; freed with the function below. */
SparseCreateParams *SparseExtent_GetCreateRecord(const SparseExtent *extent);
void SparseExtent_FreeCreateRecord(SparseCreateParams *params);

/* ---- Maintenance ---- */

/* Allocated grains, and those whose next grain in the table is stored elsewhere. */
DiskLibError SparseExtent_GetFragmentation(SparseExtent *extent, uint64_t *fragmented,
                                           uint64_t *allocated);
/*
 * Sets the bit of every block (blockSize sectors, 0: a grain) of the disk
 * that lies in a stored grain; *metadataEnd the sectors before the data.
 */
DiskLibError SparseExtent_GetAllocationMap(SparseExtent *extent, uint64_t blockSize,
                                           uint8_t *bitmap, uint64_t *metadataEnd);
/* The data sectors the file holds. */
DiskLibError SparseExtent_GetUsedSpace(SparseExtent *extent, uint64_t *sectors);
/*
 * Releases the grains whose blocks the bitmap (one bit per block of the
 * disk) marks, moving grains from the end into the holes, and cuts the file.
 */
DiskLibError SparseExtent_MarkBlocks(SparseExtent *extent, uint64_t blockSize,
                                     DiskLibProgress *progress, const uint8_t *bitmap);
/* Shrink types: copy (0 and 2) or in place (1). */
enum : uint32_t { SPARSE_SHRINK_COPY = 0, SPARSE_SHRINK_IN_PLACE = 1, SPARSE_SHRINK_COPY2 = 2 };
/* Copies the extent into a new file that replaces it, keeping the header's flags. */
DiskLibError SparseExtent_Defragment(SparseExtent *extent, DiskLibProgress *progress);
/*
 * Shrinks: a copy without all-zero grains (zero grains when zeroGrains),
 * or in place (grains from the end moved into the holes of all-zero ones).
 */
DiskLibError SparseExtent_Shrink(SparseExtent *extent, DiskLibProgress *progress,
                                 bool zeroGrains, uint32_t type);

/* ---- Grain reads and writes ---- */

/*
 * Supplies sectors of the parent disk (relative to this extent) that an
 * unallocated grain takes its data from; without one such sectors are
 * zeros.
 */
typedef DiskLibError (*SparseParentReadFn)(void *data, uint64_t sector, uint64_t count,
                                           void *buffer);

/*
 * Reads count sectors from sector on. Unallocated grains come from the
 * parent (or read as zeros), zero grains read as zeros.
 */
DiskLibError SparseExtent_Read(SparseExtent *extent, uint64_t sector, uint64_t count,
                               void *buffer, SparseParentReadFn parent, void *parentData);
/*
 * Writes count sectors from sector on. A grain that is not yet allocated
 * is appended whole (the rest of it from the parent, or zeros) and its
 * data is on the file before any table entry points at it; a failed grain
 * write leaves its entry unallocated.
 */
DiskLibError SparseExtent_Write(SparseExtent *extent, uint64_t sector, uint64_t count,
                                const void *buffer, SparseParentReadFn parent, void *parentData);
/* Writes back every changed grain table (redundant copies first), then flushes the file. */
DiskLibError SparseExtent_Sync(SparseExtent *extent);
