/*
 * aioMgrRequest.h --
 *
 *    The disk library's sector requests with their scatter lists, the
 *    scatter-list copy helpers, a free-list object pool and a three-level
 *    radix bitmap over 32-bit indices. None of them locks: their owner
 *    serialises access.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"

/* A scatter entry with this address and length 0 marks a request without buffers. */
#define AIOMGR_PLACEHOLDER_BASE ((void *)(uintptr_t)0xF0F0)

struct AioMgrRequest {
   uint8_t isWrite;
   uint64_t startSector;
   uint64_t sectorCount;
   uint64_t byteCount;
   uint32_t entryCount;
   AioMgrIovec *entries;       /* the inline entries or the owned array */
   AioMgrIovec *ownedEntries;  /* a separately allocated array, or NULL */
   AioMgrIovec inlineEntries[1];
};

/* A zeroed request with room for n inline entries. */
AioMgrRequest *AioMgr_AllocRequest(uint32_t n);
/* A request over one buffer (byte count = sectors * sectorSize). */
void AioMgr_InitSingleRequest(AioMgrRequest *req, bool isWrite, uint64_t startSector,
                              uint64_t sectorCount, uint32_t sectorSize, void *buffer);
/* Copies src into dst, whose inline room is capacity entries (else an owned array). */
void AioMgr_CopyRequestInto(const AioMgrRequest *src, uint32_t capacity, AioMgrRequest *dst);
/* A new request with the same range and a copy of the scatter list. */
AioMgrRequest *AioMgr_CopyRequest(const AioMgrRequest *req);
void AioMgr_FreeRequest(AioMgrRequest *req);
/* Zeros the buffers up to the byte count. */
void AioMgr_ZeroRequest(AioMgrRequest *req);
/* Whether every byte of the buffers (up to the byte count) is zero; true without entries. */
bool AioMgr_IsZeroRequest(const AioMgrRequest *req);
/*
 * A new request holding the first sectors of req (the entry across the
 * boundary cut in two; a placeholder stays one); req keeps the rest.
 */
AioMgrRequest *AioMgr_SplitRequest(AioMgrRequest *req, uint64_t sectors, uint32_t sectorSize);
/* Copies the overlap of the two byte ranges from first's buffers to second's; bytes copied. */
uint64_t AioMgr_CopyOverlap(const AioMgrRequest *first, AioMgrRequest *second,
                            uint32_t sectorShift);
void AioMgr_LogRequest(const AioMgrRequest *req);

/* ---- Scatter lists ---- */

/* Copies at most n bytes out of the entries into buffer; the bytes copied. */
size_t IOV_CopyToBuffer(const AioMgrIovec *entries, int count, void *buffer, size_t n);
/* Copies n bytes of buffer into the entries; the bytes copied. */
size_t IOV_CopyFromBuffer(const void *buffer, size_t n, const AioMgrIovec *entries, int count);
/* The entry holding byte position, and the offset in it; count (logged) when past the end. */
int IOV_Locate(const AioMgrIovec *entries, int count, uint64_t position, uint64_t *offset);

/* ---- Object pool ---- */

/*
 * A free list of fixed-size objects. Objects are taken and given back from
 * any thread (a disk's requests start on the VM's threads and end on the
 * poll loop's), so the list has a small lock of its own; a zeroed pool is
 * an unlocked one.
 */
struct ObjPoolHeader;
struct ObjPool {
   size_t objectSize;
   size_t zeroBytes;   /* how much of an object comes zeroed */
   ObjPoolHeader *firstFree;
   std::atomic<bool> busy;
};

/*
 * Objects of objectSize bytes, of which the first zeroBytes (all when not
 * given) come zeroed; the rest of a returned object keeps what its last
 * user left there (for room its users fill before they read it).
 */
void ObjPool_Init(ObjPool *pool, size_t objectSize, size_t zeroBytes = SIZE_MAX);
/* An object zeroed as the pool says: a returned one when there is one, else a new one. */
void *ObjPool_Alloc(ObjPool *pool);
void ObjPool_Free(void *object);
/* Zeroes and frees every pooled object. */
void ObjPool_Destroy(ObjPool *pool);

/* ---- Radix bitmap ---- */

struct SparseBitmap;
SparseBitmap *SparseBitmap_Alloc(void);
void SparseBitmap_Free(SparseBitmap *bitmap);
bool SparseBitmap_Test(const SparseBitmap *bitmap, uint32_t index);
/* Sets (value true) or clears the bit; the old bit. */
bool SparseBitmap_Set(SparseBitmap *bitmap, uint32_t index, bool value);
/* The next index after start whose bit is value; start itself when it wraps past the end. */
uint32_t SparseBitmap_FindNext(const SparseBitmap *bitmap, uint32_t start, bool value);
/* The number of nodes below the root (for tests of materialising and collapsing). */
uint32_t SparseBitmap_NodeCount(const SparseBitmap *bitmap);
