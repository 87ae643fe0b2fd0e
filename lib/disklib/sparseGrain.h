/*
 * sparseGrain.h --
 *
 *    Compressed grains of sparse extents. A compressed grain starts on a
 *    sector boundary (integers little-endian):
 *
 *       [disk sector of the grain (64-bit)]   only in the marker form
 *       compressed length (32-bit)
 *       one zlib stream of the whole grain
 *       [zero padding to the cipher block, IV, 20-byte digest]   encrypted disks
 *       zero padding to the next 512 bytes
 *
 *    The digest of an encrypted grain covers the length word. Grains are
 *    deflated at level 1.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct DiskLibKey;

/* A compressor: the worst case it adds to n bytes, and the compression of a scatter list. */
struct SparseCompressor {
   size_t (*bound)(size_t length);
   /* False when room is too small (or the library fails; that is logged). */
   bool (*compress)(const AioMgrIovec *entries, int count, uint8_t *destination, size_t room,
                    size_t *length);
};

enum : uint32_t { SPARSE_COMPRESS_NONE = 0, SPARSE_COMPRESS_DEFLATE = 1 };

/* The deflate compressor for algorithm 1; NULL for any other. */
const SparseCompressor *SparseCompressor_Lookup(uint32_t algorithm);

/* Bytes a compressed grain of grainSectors may need on disk, in whole sectors. */
uint64_t SparseGrain_MaxSectors(const SparseCompressor *compressor, const DiskLibKey *key,
                                uint64_t grainSectors);

/* A compressed grain ready to be written. */
struct SparseGrainWrite {
   uint8_t *buffer;       /* 4096-byte aligned, whole sectors */
   size_t length;
   uint64_t grainBytes;   /* the plain size of the grain */
};

/*
 * Compresses one grain (grainSectors of data in the scatter list) for the
 * disk sector diskSector, encrypting it with key when given. *sectorsUsed
 * gets the sectors the record occupies; *record is freed by
 * SparseGrain_WriteCompressed or SparseGrain_FreeWrite.
 */
DiskLibError SparseGrain_Compress(const SparseCompressor *compressor, const DiskLibKey *key,
                                  uint64_t diskSector, const AioMgrIovec *entries, int count,
                                  uint64_t grainSectors, bool markers, uint32_t *sectorsUsed,
                                  SparseGrainWrite **record);
void SparseGrain_FreeWrite(SparseGrainWrite *record);

/*
 * Writes the record at fileSector and frees it; the completion gets the
 * grain's plain size when the whole record was written, else 0. Without
 * a completion the result is returned.
 */
AioMgrError SparseGrain_WriteCompressed(SparseGrainWrite *record, AioMgrFile *file,
                                        uint64_t fileSector, AioMgrCompletionFn completion,
                                        void *data);

/* Reports a read: the grain's file sector, the bytes delivered, the sectors it occupies. */
typedef void (*SparseGrainReadFn)(void *data, uint64_t fileSector, uint64_t bytes,
                                  uint32_t sectorsUsed, AioMgrError result);

/*
 * Reads the compressed grain stored at fileSector and inflates bytes of it,
 * from offsetInGrain on, into the scatter list. The marker form must name
 * diskSector; an encrypted grain must authenticate; the stream must fill
 * the buffers (else class 10). A grain at or past fileEndSector completes
 * with class 9. Reads near the end of the file are short and still decode.
 * The function is called once; the call returns class 1.
 */
AioMgrError SparseGrain_ReadCompressed(const SparseCompressor *compressor, const DiskLibKey *key,
                                       AioMgrFile *file, const AioMgrIovec *entries, int count,
                                       uint64_t fileSector, uint64_t fileEndSector,
                                       uint64_t grainSectors, uint64_t diskSector,
                                       uint64_t offsetInGrain, uint64_t bytes,
                                       SparseGrainReadFn done, void *data, bool markers);
