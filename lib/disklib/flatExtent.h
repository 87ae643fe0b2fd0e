/*
 * flatExtent.h --
 *
 *    Creating the file of a flat (preallocated) extent and the tail of its
 *    descriptor line, one synchronous extent transfer, and the helpers of
 *    VHD images: the published CHS geometry rule and the big-endian fields
 *    of the dynamic-disk header.
 */
#pragma once

#include <cstdint>
#include <string>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct DiskLibKey;
struct DiskLibProgress;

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
/* The line tail: the quoted file name (base name when in descriptorDir) and, but for type 3, the offset. */
std::string FlatExtent_FormatLine(const FlatExtentCreateRecord *record,
                                  const char *descriptorDir);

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
