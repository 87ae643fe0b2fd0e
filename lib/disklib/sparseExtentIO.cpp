/*
 * sparseExtentIO.cpp --
 *
 *    Reads and writes of an open sparse extent, grain by grain: tables are
 *    loaded into the extent's table cache on first use and stay there; a
 *    write into an unallocated (or zero) grain appends the whole grain at
 *    the allocation point, filled from the parent or with zeros, and only
 *    then changes the table entry, so that after a crash at any point an
 *    entry points either at nothing or at written data. Changed tables are
 *    written at once or at the next sync, by the extent's write policy.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseGrain.h"
#include "log/log.h"

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint32_t GTE_ZERO = 1;

bool
IsAllZero(const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

struct GrainBuffer {
   uint8_t *bytes = nullptr;
   explicit GrainBuffer(size_t n) : bytes(static_cast<uint8_t *>(SparseTables_AlignedZeroed(n))) {}
   ~GrainBuffer() { free(bytes); }
   GrainBuffer(const GrainBuffer &) = delete;
   GrainBuffer &operator=(const GrainBuffer &) = delete;
};

/* The table of directory index d, loaded into the cache; NULL when d has no table. */
DiskLibError
LoadTable(SparseExtent *e, uint64_t d, const uint32_t **table)
{
   SparseTables *t = e->tables;
   *table = nullptr;
   if (t->gd.entries[d] == 0) {
      return DISKLIBERR_SUCCESS;
   }
   if (!GTCache_IsLoaded(t->cache, (uint32_t)d)) {
      uint32_t *block = GTCache_Install(t->cache, (uint32_t)d, nullptr, nullptr);
      DiskLibError err = SparseGT_Read(t, t->gd.entries[d], 1, block);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": cannot load grain table %llu\n", e->path,
                     (unsigned long long)d);
         memset(block, 0, SparseTables_GTBytes(t));
         return err;
      }
      GTCache_SetLoaded(t->cache, (uint32_t)d, true);
   }
   *table = GTCache_Get(t->cache, (uint32_t)d);
   return DISKLIBERR_SUCCESS;
}

/* Writes table d (and its redundant copy when kept) from the cache. */
DiskLibError
WriteTable(SparseExtent *e, uint64_t d)
{
   SparseTables *t = e->tables;
   const uint32_t *block = GTCache_Get(t->cache, (uint32_t)d);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if ((t->flags & SPARSE_FLAG_REDUNDANT) != 0 && t->rgdOffset != 0) {
      err = SparseGT_Write(t, SparseTables_RedundantOf(t, t->gd.entries[d]), 1, block);
   }
   if (DiskLib_IsSuccess(err)) {
      err = SparseGT_Write(t, t->gd.entries[d], 1, block);
   }
   return err;
}

/* After a change of table d: written now, or kept dirty until the next sync. */
DiskLibError
TableChanged(SparseExtent *e, uint64_t d)
{
   if (DiskLib_Options()->dataCache.gtWritePolicy == DISKLIB_POLICY_DELAY_TO_FLUSH) {
      e->dirtyTables.insert(d);
      return DISKLIBERR_SUCCESS;
   }
   return WriteTable(e, d);
}

/* Appends sectors at the allocation point; the first appended sector. */
DiskLibError
Append(SparseExtent *e, const void *data, uint64_t sectors, uint64_t *at)
{
   *at = e->largeTable ? e->legacyHeader->nextFreeSector : e->allocationEnd;
   DiskLibError err = SparseTables_BlockIO(e->file, true, const_cast<void *>(data),
                                           sectors * SECTOR, *at * SECTOR);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (e->largeTable) {
      e->legacyHeader->nextFreeSector += (uint32_t)sectors;
      e->allocationEnd = std::max<uint64_t>(e->allocationEnd, e->legacyHeader->nextFreeSector);
   } else {
      e->allocationEnd += sectors;
   }
   return DISKLIBERR_SUCCESS;
}

/* A legacy directory entry of 0: a new zero table appended, then the directory rewritten. */
DiskLibError
AllocateTable(SparseExtent *e, uint64_t d)
{
   SparseTables *t = e->tables;
   size_t bytes = SparseTables_GTBytes(t);
   GrainBuffer zeros(bytes);
   uint64_t at = 0;
   DiskLibError err = Append(e, zeros.bytes, bytes / SECTOR, &at);
   if (DiskLib_IsSuccess(err)) {
      t->gd.entries[d] = (uint32_t)at;
      err = SparseGD_Write(t, false);
      if (!DiskLib_IsSuccess(err)) {
         t->gd.entries[d] = 0;
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot allocate grain table %llu: %s\n", e->path,
                  (unsigned long long)d, DiskLib_ErrorText(err));
      return err;
   }
   GTCache_Install(t->cache, (uint32_t)d, nullptr, nullptr);
   GTCache_SetLoaded(t->cache, (uint32_t)d, true);
   return DISKLIBERR_SUCCESS;
}

/* Result of an inflated grain read. */
struct CompressedRead {
   bool done = false;
   AioMgrError result = AIOMGR_SUCCESS;
};

void
CompressedReadDone(void *data, uint64_t, uint64_t, uint32_t, AioMgrError result)
{
   CompressedRead *r = static_cast<CompressedRead *>(data);
   r->result = result;
   r->done = true;
}

/* Reads bytes of an allocated grain at file sector gte, from offsetInGrain on. */
DiskLibError
ReadStoredGrain(SparseExtent *e, uint64_t gte, uint64_t grainSector, uint64_t offsetInGrain,
                void *buffer, uint64_t bytes)
{
   if (e->compressor == nullptr) {
      AioMgrIovec v = {buffer, (uint32_t)bytes};
      AioMgrError aerr = DiskLibCrypt_Queue(nullptr, e->file, &v, 1, false,
                                            gte * SECTOR + offsetInGrain, bytes, nullptr,
                                            nullptr, grainSector + e->extentStart);
      return DiskLib_MakeErrorFromAioMgr(aerr);
   }
   CompressedRead r;
   AioMgrIovec v = {buffer, (uint32_t)bytes};
   bool markers = (e->header->flags & SPARSE_FLAG_MARKERS) != 0;
   AioMgrError aerr = SparseGrain_ReadCompressed(
      e->compressor, nullptr, e->file, &v, 1, gte, e->allocationEnd + (markers ? 1 : 0),
      e->tables->grainSize, grainSector + e->extentStart, offsetInGrain, bytes,
      CompressedReadDone, &r, markers);
   if (!r.done && AioMgr_Class(aerr) == AIOMGR_ACCEPTED) {
      AioMgr_Wait(e->file, true, nullptr);
   }
   if (!r.done) {
      return DiskLib_MakeErrorFromAioMgr(aerr);
   }
   return DiskLib_MakeErrorFromAioMgr(r.result);
}

/* Appends one whole grain and points its entry at it (data first, then the table). */
DiskLibError
AllocateGrain(SparseExtent *e, uint64_t d, uint64_t entry, uint64_t grainSector,
              const uint8_t *grain)
{
   SparseTables *t = e->tables;
   uint64_t grainBytes = t->grainSize * SECTOR;
   uint32_t value;
   if (e->header != nullptr && (e->header->flags & SPARSE_FLAG_ZEROED_GTE) != 0 &&
       IsAllZero(grain, grainBytes)) {
      value = GTE_ZERO;
   } else if (e->compressor != nullptr) {
      AioMgrIovec v = {const_cast<uint8_t *>(grain), (uint32_t)grainBytes};
      bool markers = (e->header->flags & SPARSE_FLAG_MARKERS) != 0;
      uint32_t used = 0;
      SparseGrainWrite *record = nullptr;
      DiskLibError err = SparseGrain_Compress(e->compressor, nullptr, grainSector + e->extentStart,
                                              &v, 1, t->grainSize, markers, &used, &record);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      uint64_t at = e->allocationEnd;
      err = DiskLib_MakeErrorFromAioMgr(
         SparseGrain_WriteCompressed(record, e->file, at, nullptr, nullptr));
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      e->allocationEnd += used;
      e->markerDataWritten = e->markerDataWritten || markers;
      value = (uint32_t)at;
   } else {
      uint64_t at = 0;
      DiskLibError err = Append(e, grain, t->grainSize, &at);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": writing a new grain failed: %s\n", e->path,
                     DiskLib_ErrorText(err));
         return err;
      }
      value = (uint32_t)at;
   }
   GTCache_SetEntry(t->cache, (uint32_t)d, (uint32_t)entry, value);
   DiskLibError err = TableChanged(e, d);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": writing grain table %llu failed: %s\n", e->path,
                  (unsigned long long)d, DiskLib_ErrorText(err));
   }
   return err;
}

/* Which grain a sector lies in: directory index, table entry, and the grain's first sector. */
struct GrainPlace {
   uint64_t d;
   uint64_t entry;
   uint64_t grainSector;
   uint64_t offset;   /* sectors into the grain */
   uint64_t count;    /* sectors of the request inside the grain */
};

GrainPlace
Locate(const SparseTables *t, uint64_t sector, uint64_t left)
{
   GrainPlace p;
   p.d = SparseTables_TableIndex(t, sector);
   p.entry = SparseTables_EntryIndex(t, sector);
   p.offset = sector % t->grainSize;
   p.grainSector = sector - p.offset;
   p.count = std::min(left, t->grainSize - p.offset);
   return p;
}

DiskLibError
CheckRange(const SparseExtent *e, uint64_t sector, uint64_t count)
{
   if (e->tables == nullptr || e->file == nullptr) {
      return DISKLIBERR_INFO_ONLY;
   }
   uint64_t capacity = SparseExtent_Capacity(e);
   if (sector > capacity || count > capacity - sector) {
      return DISKLIBERR_OUT_OF_RANGE;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ReadFromParent(SparseParentReadFn parent, void *data, uint64_t sector, uint64_t count,
               uint8_t *buffer)
{
   if (parent == nullptr || count == 0) {
      memset(buffer, 0, count * SECTOR);
      return DISKLIBERR_SUCCESS;
   }
   return parent(data, sector, count, buffer);
}

}  // namespace

DiskLibError
SparseExtent_Read(SparseExtent *e, uint64_t sector, uint64_t count, void *buffer,
                  SparseParentReadFn parent, void *parentData)
{
   DiskLibError err = CheckRange(e, sector, count);
   uint8_t *out = static_cast<uint8_t *>(buffer);
   while (DiskLib_IsSuccess(err) && count > 0) {
      GrainPlace p = Locate(e->tables, sector, count);
      const uint32_t *table = nullptr;
      err = LoadTable(e, p.d, &table);
      if (!DiskLib_IsSuccess(err)) {
         break;
      }
      uint32_t gte = table != nullptr ? table[p.entry] : 0;
      if (gte == 0) {
         err = ReadFromParent(parent, parentData, sector, p.count, out);
      } else if (gte == GTE_ZERO) {
         memset(out, 0, p.count * SECTOR);
      } else {
         err = ReadStoredGrain(e, gte, p.grainSector, p.offset * SECTOR, out, p.count * SECTOR);
      }
      sector += p.count;
      count -= p.count;
      out += p.count * SECTOR;
   }
   return err;
}

DiskLibError
SparseExtent_Write(SparseExtent *e, uint64_t sector, uint64_t count, const void *buffer,
                   SparseParentReadFn parent, void *parentData)
{
   DiskLibError err = CheckRange(e, sector, count);
   if (DiskLib_IsSuccess(err) && (e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      err = DISKLIBERR_READ_ONLY;
   }
   const uint8_t *in = static_cast<const uint8_t *>(buffer);
   SparseTables *t = e->tables;
   while (DiskLib_IsSuccess(err) && count > 0) {
      GrainPlace p = Locate(t, sector, count);
      if (t->gd.entries[p.d] == 0) {
         err = AllocateTable(e, p.d);
         if (!DiskLib_IsSuccess(err)) {
            break;
         }
      }
      const uint32_t *table = nullptr;
      err = LoadTable(e, p.d, &table);
      if (!DiskLib_IsSuccess(err)) {
         break;
      }
      uint32_t gte = table[p.entry];
      if (gte > GTE_ZERO) {
         if (e->compressor != nullptr) {
            Log_Message("DISKLIB-SPARSE: \"%s\": a compressed grain is not rewritten in place\n",
                        e->path);
            err = DiskLib_MakeErrorFromAioMgr(AioMgr_MakeError(AIOMGR_READ_ONLY, 0));
            break;
         }
         AioMgrIovec v = {const_cast<uint8_t *>(in), (uint32_t)(p.count * SECTOR)};
         err = DiskLib_MakeErrorFromAioMgr(DiskLibCrypt_Queue(
            nullptr, e->file, &v, 1, true, (gte + p.offset) * SECTOR, p.count * SECTOR, nullptr,
            nullptr, sector + e->extentStart));
      } else {
         uint64_t grainBytes = t->grainSize * SECTOR;
         GrainBuffer grain(grainBytes);
         if (gte == 0 && p.count < t->grainSize) {
            err = ReadFromParent(parent, parentData, p.grainSector, t->grainSize, grain.bytes);
         }
         if (DiskLib_IsSuccess(err)) {
            memcpy(grain.bytes + p.offset * SECTOR, in, p.count * SECTOR);
            err = AllocateGrain(e, p.d, p.entry, p.grainSector, grain.bytes);
         }
      }
      sector += p.count;
      count -= p.count;
      in += p.count * SECTOR;
   }
   return err;
}

DiskLibError
SparseExtent_Sync(SparseExtent *e)
{
   if (e->file == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (e->tables != nullptr) {
      for (uint64_t d : e->dirtyTables) {
         DiskLibError err = WriteTable(e, d);
         if (!DiskLib_IsSuccess(err)) {
            result = err;
         }
      }
      if (DiskLib_IsSuccess(result)) {
         e->dirtyTables.clear();
      }
   }
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   return DiskLib_IsSuccess(result) ? err : result;
}
