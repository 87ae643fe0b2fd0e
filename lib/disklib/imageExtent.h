/*
 * imageExtent.h --
 *
 *    Extents served from files of other formats and from outside
 *    providers, and the detectors that recognise such files when a disk
 *    path names one directly:
 *
 *       type 15  block-table image: a 64-byte header with a fixed
 *                signature, then one 32-bit file sector per block (0: the
 *                block holds no data); read only;
 *       type 6   fixed image: a VHD file of disk type 2, its footer at the
 *                end, the sectors one to one before it;
 *       type 5   store-backed extent: served by a store service, which
 *                this system does not have (every call answers 18);
 *       type 16  reader image: a read-only image read by an outside
 *                reader module chosen by the file's extension, optionally
 *                unlocked by a password.
 *
 *    The plug-in extent (information type 17) is in diskPlugin.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskObject.h"

/* ---- Detectors ---- */

#define BLOCKTABLE_SIGNATURE "WithoutFreeSpace"
#define BLOCKTABLE_EXTENSION "hdd"
#define BLOCKTABLE_COMPANION_EXTENSION "hds"
#define BLOCKTABLE_COMPANION_NAME "DiskDescriptor.xml"

/* The header carries the signature and cylinders x heads equals the table entries. */
bool DiskLibIsBlockTableImage(AioMgrFile *file);
/* The file exists and its extension is BLOCKTABLE_EXTENSION. */
bool DiskLibHasBlockTableExtension(const char *path);
/*
 * The file exists, BLOCKTABLE_COMPANION_NAME exists in its directory and
 * its extension is BLOCKTABLE_COMPANION_EXTENSION.
 */
bool DiskLibHasBlockTableCompanion(const char *path);
/* The path holds "@" and, after it, ":". */
bool DiskLibIsStorePath(const char *path);
/* The file ends in a fixed-image footer. */
bool DiskLibIsFixedImage(AioMgrFile *file);

/* ---- Block-table images (type 15) ---- */

#pragma pack(push, 1)
struct BlockTableHeader {
   char signature[16];
   uint32_t version;
   uint32_t heads;
   uint32_t cylinders;
   uint32_t sectorsPerBlock;
   uint32_t tableEntries;
   uint32_t totalSectors;
   uint8_t rest[64 - 40];
};
#pragma pack(pop)
static_assert(sizeof(BlockTableHeader) == 64, "the header is 64 bytes");

struct BlockTableExtent {
   DiskObject header;
   char *path;
   char *directory;
   AioMgrFile *file;
   uint32_t openFlags;
   BlockTableHeader image;
   uint32_t sectorsPerTrack;      /* 63 until SetParams */
   uint64_t fileSectors;
   uint32_t allocatedEntries;     /* nonzero table entries */
   uint32_t entryCount;           /* entries read */
   uint32_t *table;
   bool companion;
   uint32_t contentId;
   uint32_t parentContentId;
   char *parentFileName;
   uint64_t offset;               /* sectors: where the extent starts in the image */
};

/*
 * Opens the image fileName (joined to directory). A header without the
 * signature, sectors per block of 0, a table outside the file or an entry
 * past the end of the file is kind 15. When size + offset is not a
 * multiple of the block, one more entry than the header states is read.
 */
DiskLibError BlockTableExtent_Open(uint32_t openFlags, const char *fileName,
                                   const char *directory, size_t extraBytes, uint64_t start,
                                   uint64_t size, uint64_t offset, DiskExtent **extent);
DiskLibError BlockTableExtent_Close(DiskExtent *extent);
/* Runs inside one block: state 1 for a block without data, else 0. */
DiskLibError BlockTableExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                         AioMgrRequest *piece, DiskLibCompletion *completion,
                                         DiskLibPieceOverride override, uint32_t flags);
/* Reads; a write is refused with kind 6. Pending. */
DiskLibError BlockTableExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                                   DiskLibCompletion *completion);
DiskLibError BlockTableExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
DiskLibError BlockTableExtent_GetParams(DiskExtent *extent, DiskExtentParams *params);
DiskLibError BlockTableExtent_SetParams(DiskExtent *extent, const DiskExtentParams *params);
/* Bits n*k .. n*k+k-1 (LSB first) for every block n with data, k = block / grainSize. */
DiskLibError BlockTableExtent_GetAllocationMap(DiskExtent *extent, uint64_t grainSize,
                                               uint8_t *bitmap, uint64_t *count);
DiskLibError BlockTableExtent_Quiesce(DiskExtent *extent);

/* ---- Fixed images (type 6) ---- */

struct FixedImageExtent {
   DiskObject header;
   char *path;
   char *directory;
   AioMgrFile *file;
   uint64_t start;
   uint64_t size;
   DiskLibVhdFooter footer;
   uint32_t openFlags;
   uint64_t capacity;             /* sectors */
};

/*
 * The file is named between the spec's first and last quote. No footer,
 * or a size in the footer that the file less its footer cannot hold, is
 * kind 15.
 */
DiskLibError FixedImageExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                                   const char *directory, size_t extraBytes, uint64_t start,
                                   uint64_t size, DiskLibKey *key, DiskExtent **extent);
DiskLibError FixedImageExtent_Close(DiskExtent *extent);
/* The piece at the same sectors of the file; past the capacity is kind 17. Pending. */
DiskLibError FixedImageExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                                   DiskLibCompletion *completion);
DiskLibError FixedImageExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
DiskLibError FixedImageExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info);
DiskLibError FixedImageExtent_GetParams(DiskExtent *extent, DiskExtentParams *params);
DiskLibError FixedImageExtent_Sync(DiskExtent *extent);

/* ---- Store-backed extents (type 5) ---- */

/* The store's answer to every call here. */
enum : uint32_t { STOREEXTENT_NO_STORE = 18 };

/* A start, size or key is kind 1; otherwise the store's status (kind 34, code 18). */
DiskLibError StoreExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                              const char *directory, size_t extraBytes, uint64_t start,
                              uint64_t size, DiskLibKey *key, DiskExtent **extent);

/* ---- Reader images (type 16) ---- */

enum : uint32_t {
   READEREXTENT_CODE_NO_READER = 1,
   READEREXTENT_CODE_OPEN = 9,
   READEREXTENT_CODE_WRITE = 10,
   READEREXTENT_CODE_READ = 12,
   READEREXTENT_READERS = 3,
   READEREXTENT_STATE_BYTES = 8248,
};

/*
 * The reader's state block: the image path (UTF-16) first, then what the
 * reader keeps; the library reads the sizes and the read and close
 * functions with their context.
 */
struct ReaderImageState;
typedef bool (*ReaderReadFn)(void *state, void *context, uint64_t firstSector,
                             uint64_t endSector, void *buffer);
typedef void (*ReaderCloseFn)(void *state, void *context);

struct ReaderImageState {
   char16_t path[2048];
   uint64_t capacity;            /* sectors */
   ReaderReadFn read;
   ReaderCloseFn close;
   void *context;
   uint8_t rest[READEREXTENT_STATE_BYTES - 4096 - 8 - 3 * sizeof(void *)];
};
static_assert(sizeof(ReaderImageState) == READEREXTENT_STATE_BYTES, "the state block");

/* A reader module's table; the open calls entries 2, 0, 3, 7 and 5 in that order. */
struct ReaderTable {
   uint32_t (*init)(void *context);                                               /* 0 */
   void *entry1;
   bool (*openImage)(const char *path, const char *directory, ReaderImageState *state,
                     uint32_t stateBytes);                                        /* 2 */
   void *(*unlock)(void *context, ReaderImageState *state, const char16_t *password); /* 3 */
   void *entry4;
   void (*describe)(void *context, void *handle, void *information);              /* 5 */
   void (*release)(ReaderImageState *state);                                      /* 6 */
   bool (*verify)(void *handle, void *context, ReaderImageState *state,
                  const char16_t *password);                                      /* 7 */
   void *context;                /* the reader's context word */
};

/* Which reader serves path (by its extension); -1 for none. */
int ReaderExtent_ReaderFor(const char *path);
/* Installs (or with NULL removes) the table of a reader module. */
void ReaderExtent_SetReader(uint32_t index, const ReaderTable *table);

/*
 * Opens a reader image: write access is kind 44 code 10; a spec "path\n
 * password" gives the password (wiped on every path); no reader for the
 * extension is kind 44 code 1; a reader that is not installed or refuses
 * the image kind 44 code 9.
 */
DiskLibError ReaderExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                               const char *directory, size_t extraBytes, uint64_t start,
                               uint64_t size, DiskLibKey *key, DiskExtent **extent);
DiskLibError ReaderExtent_Close(DiskExtent *extent);
DiskLibError ReaderExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                               DiskLibCompletion *completion);
DiskLibError ReaderExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
/* The whole piece is allocated. */
DiskLibError ReaderExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                     AioMgrRequest *piece, DiskLibCompletion *completion,
                                     DiskLibPieceOverride override, uint32_t flags);

extern const DiskExtentOps BlockTableExtent_Ops;
extern const DiskExtentOps FixedImageExtent_Ops;
extern const DiskExtentOps StoreExtent_Ops;
extern const DiskExtentOps ReaderExtent_Ops;
/* Installs the tables of types 5, 6, 15 and 16. */
void ImageExtent_Install(void);
