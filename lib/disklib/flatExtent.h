/*
 * flatExtent.h --
 *
 *    Flat extents (sectors one to one onto a host file or a physical
 *    drive, from a sector offset in it) and zero extents (no file: reads
 *    are zeros, writes are dropped): their back ends, the creation of a
 *    flat extent's file and the tail of its descriptor line; one
 *    synchronous extent transfer; and the helpers of VHD images: the
 *    published CHS geometry rule and the big-endian fields of the
 *    dynamic-disk header.
 */
#pragma once

#include <cstdint>
#include <string>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskObject.h"

struct DiskLibKey;
struct DiskLibProgress;
struct AioMgrRequest;

/* Allocation modes of a new flat extent. */
enum : uint32_t {
   FLATEXTENT_ALLOC_ZERO = 0,     /* zeros written up to the size */
   FLATEXTENT_ALLOC_SPARSE = 1,   /* marked sparse, only the last sector written */
};

enum : uint32_t { FLATEXTENT_TYPE_DEVICE = 3 };

struct FlatExtentCreateRecord {
   const char *path;
   bool createFile;            /* create the file first (from templatePath's permissions) */
   const char *templatePath;
   uint64_t sectors;
   uint32_t allocMode;
   bool preallocated;          /* the space is already allocated */
   uint32_t extentType;
   uint64_t fileOffset;        /* sectors: where the extent starts in its file */
};

/*
 * Creates the extent's file. Sectors are written through the disk's data
 * key when one is given (sector numbers from startSector). Progress is
 * advanced per chunk; a cancellation ends with kind 33. A file this call
 * created is deleted when it fails.
 */
DiskLibError FlatExtent_Create(const FlatExtentCreateRecord *record, DiskLibKey *dataKey,
                               uint64_t startSector, DiskLibProgress *progress);
/* What a new extent's line starts with. */
#define FLATEXTENT_NEW_LINE_PREFIX "new flat extent: "
/*
 * A new extent's line: the prefix, the file name (base name when in
 * descriptorDir) and, but for type 3, the offset, then a line end. The
 * name is quoted, or, when it holds a line end, written as one word with
 * '|' escapes that the open decodes.
 */
std::string FlatExtent_GetCreateDescriptorLine(const FlatExtentCreateRecord *record,
                                               const char *descriptorDir);
/*
 * The extent's own words in a new extent's line (the line without its
 * prefix and line end), as a descriptor's extent line ends with them.
 */
std::string FlatExtent_NewLineSpec(const std::string &line);

/* Refuses (kind 1) a zero-filled extent over a file that is not new. */
DiskLibError FlatExtent_CheckCreateRecord(const FlatExtentCreateRecord *record);
/*
 * Adds the space a new extent takes to list: nothing for a physical drive
 * (ok), else the full size of a new zero-filled file (less the sectors an
 * existing one holds), one sector in other modes; ok = whether the file
 * system takes a file of the extent's size.
 */
DiskLibError FlatExtent_ListCreateFiles(const FlatExtentCreateRecord *record,
                                        DiskLibSpaceList *list, bool *ok);

/* ---- Open flat and zero extents ---- */

struct FlatExtent {
   DiskObject header;
   AioMgrFile *file;
   DiskLibKey *key;           /* a reference, for encrypted disks; or NULL */
   char *path;
   char *directory;
   uint64_t size;             /* sectors */
   uint64_t extentStart;      /* first sector of the extent in its link */
   uint64_t offset;           /* sectors: where the extent starts in its file */
   uint64_t length;           /* bytes (size * 512) */
   uint32_t openFlags;
   uint32_t word;
};

struct ZeroExtent {
   DiskObject header;
};

/*
 * The spec is the descriptor text from the file name on: the name between
 * the first and the last double quote (or the first word), the offset in
 * sectors, optionally "encryptionKey" and a value. Parse errors are kind
 * 15; an open failure kind 7. Unless DISKLIB_OPEN_SKIP_MISSING is set the
 * file (a drive: its capacity) must hold offset + size sectors or be
 * empty (kind 15). The extent takes a reference of key.
 */
DiskLibError FlatExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                             const char *directory, size_t extraBytes, uint64_t extentStart,
                             uint64_t size, DiskLibKey *key, DiskExtent **extent);
DiskLibError FlatExtent_Close(DiskExtent *extent);
/* Queues the piece (sectors from the extent's start) at its place in the file; pending. */
DiskLibError FlatExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                             DiskLibCompletion *completion);
/* Hands the whole piece to the link as held (state 0). */
DiskLibError FlatExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                   AioMgrRequest *piece, DiskLibCompletion *completion,
                                   DiskLibPieceOverride override, uint32_t flags);
/* The path, the size, the length in bytes, type 1. */
DiskLibError FlatExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
/* Replaces the stored path with the record's name. */
DiskLibError FlatExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info);
/* The line tail of an open extent (malloc'd), its name written as for a new one. */
char *FlatExtent_GetDescriptorLine(DiskExtent *extent);
DiskLibError FlatExtent_Sync(DiskExtent *extent);
/* 2 buffering off, 3 on; 5 (not for drives): an empty file gets the extent's length. */
DiskLibError FlatExtent_Ioctl(DiskExtent *extent, uint32_t mode);
/* Waits until every queued transfer of the file has completed. */
DiskLibError FlatExtent_Quiesce(DiskExtent *extent);

DiskLibError ZeroExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                             const char *directory, size_t extraBytes, uint64_t extentStart,
                             uint64_t size, DiskLibKey *key, DiskExtent **extent);
DiskLibError ZeroExtent_Close(DiskExtent *extent);
/* Reads fill the piece with zeros; writes are logged and dropped; pending. */
DiskLibError ZeroExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                             DiskLibCompletion *completion);
/* Hands the whole piece to the link as zeros (state 2: no parent is asked). */
DiskLibError ZeroExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                   AioMgrRequest *piece, DiskLibCompletion *completion,
                                   DiskLibPieceOverride override, uint32_t flags);
/* No name, type 2. */
DiskLibError ZeroExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
/* The descriptor line tail of a new zero extent: empty. */
std::string ZeroExtent_GetCreateDescriptorLine(void);

extern const DiskExtentOps FlatExtent_Ops;
extern const DiskExtentOps ZeroExtent_Ops;
/* Installs both tables (extent types 1 and 2) in the extent-type registry. */
void FlatExtent_Install(void);

/*
 * The extents of disks on the cluster file system (clusterExtent.cpp):
 * its flat types are flat extents; a raw device mapping opens as a flat
 * extent over the device the mapping names, reporting (and describing
 * itself by) the mapping file. Installed by FlatExtent_Install.
 */
void ClusterExtent_Install(void);
/* Opens the raw device mapping named by spec ("name" [offset]) as a flat extent on its device. */
DiskLibError ClusterMapping_Open(uint32_t openFlags, uint32_t access, const char *spec,
                                 const char *directory, size_t extraBytes, uint64_t extentStart,
                                 uint64_t size, DiskLibKey *key, DiskExtent **extent);

/* One synchronous transfer; a failure is kind 7 wrapping the I/O-layer error. */
DiskLibError Extent_IOSync(AioMgrFile *file, uint64_t length, bool isWrite, void *buffer,
                           uint64_t offset);

/* ---- VHD ---- */

void VHD_ComputeCHS(uint64_t totalSectors, uint32_t *cylinders, uint32_t *heads,
                    uint32_t *sectorsPerTrack);
uint32_t VHD_Swap32(uint32_t value);
/* A 64-bit big-endian field stored as two words, in host order. */
uint64_t VHD_Load64(const uint32_t words[2]);

/* The dynamic-disk header (1024 bytes; fields big-endian on disk). */
struct VhdParentLocator {
   uint32_t platformCode;
   uint32_t dataSpace;
   uint32_t dataLength;
   uint32_t reserved;
   uint32_t dataOffset[2];
};
struct VhdDynHeader {
   char cookie[8];
   uint32_t dataOffset[2];
   uint32_t tableOffset[2];
   uint32_t headerVersion;
   uint32_t maxTableEntries;
   uint32_t blockSize;
   uint32_t checksum;
   uint8_t parentUuid[16];
   uint32_t parentTimeStamp;
   uint32_t reserved;
   uint8_t parentUnicodeName[512];
   VhdParentLocator locators[8];
   uint8_t rest[256];
};
static_assert(sizeof(VhdDynHeader) == 1024, "the dynamic-disk header is 1024 bytes");
/* Converts the header's numeric fields to host order in place (64-bit ones in their two words). */
void VHD_DynHeaderToHost(VhdDynHeader *header);
