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
#include "disklib/diskLibJournal.h"
#include "disklib/diskLibKey.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "disklib/sparseGrain.h"
#include "log/log.h"

namespace {

constexpr uint64_t SECTOR = 512;
// Entry value for a grain that reads as zeros without a place in the file. An entry of 0 differs
// from it: such a grain is read from the parent. Larger values are the file sector of stored data.
constexpr uint32_t GTE_ZERO = 1;
constexpr uint64_t LARGE_TABLE_GROWTH = 32768;   /* sectors */

// Owns one aligned block that starts out as zeros, so bytes that are never filled go to the file
// as zeros. Copying is ruled out because two owners would free the same block.
struct GrainBuffer {
   uint8_t *bytes = nullptr;
   explicit GrainBuffer(size_t n) : bytes(static_cast<uint8_t *>(SparseTables_AlignedZeroed(n))) {}
   ~GrainBuffer() { free(bytes); }
   GrainBuffer(const GrainBuffer &) = delete;
   GrainBuffer &operator=(const GrainBuffer &) = delete;
};

}  // namespace

// Compares the block with itself moved by one byte. If the first byte is 0 and each byte equals
// the next, all are 0. For 0, 0, 7, 0 the comparison sets 0, 0, 7 against 0, 7, 0 and fails. An
// empty block counts as zero, and p is not read then.
bool
SparseExtentIsAllZero(const uint8_t *p, size_t n)
{
   return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Gives the cached table d, reading it from the file on first use. Success with a null table means
// that the directory has no table there, so a caller has to test the pointer or make sure of the
// directory entry first.
DiskLibError
SparseExtentLoadTable(SparseExtent *e, uint64_t d, const uint32_t **table)
{
   SparseTables *t = e->tables;
   *table = nullptr;
   if (t->gd.entries[d] == 0) {
      return DISKLIBERR_SUCCESS;
   }
   // The table is marked as loaded only after the read has succeeded. After a failure the block is
   // cleared and stays unmarked, so the next call reads it again instead of using half a table.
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

namespace {

// Both conditions are needed: the flag says that the extent keeps redundant tables, and the offset
// that there is a directory for them.
bool
HasRedundant(const SparseExtent *e)
{
   const SparseTables *t = e->tables;
   return (t->flags & SPARSE_FLAG_REDUNDANT) != 0 && t->rgdOffset != 0;
}

/* Writes one copy of table d from the cache. */
DiskLibError
WriteOneTable(SparseExtent *e, uint64_t d, bool redundant)
{
   SparseTables *t = e->tables;
   const uint32_t *block = GTCache_Get(t->cache, (uint32_t)d);
   // The directory in memory holds primary positions, and the redundant position is worked out
   // from them. Entry d therefore must not be 0 here.
   uint64_t at = redundant ? SparseTables_RedundantOf(t, t->gd.entries[d]) : t->gd.entries[d];
   DiskLibError err = SparseGT_Write(t, at, 1, block);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": writing %s grain table %llu failed: %s\n", e->path,
                  redundant ? "redundant" : "primary", (unsigned long long)d,
                  DiskLib_ErrorText(err));
   }
   return err;
}

// Changes the count only when the flag really flips, so the count stays equal to the number of
// flags set, even if a table is marked twice. Adding (uint32_t)-1 wraps round to subtract one: 3
// becomes 2.
void
SetDirty(std::vector<uint8_t> *dirty, uint32_t *count, uint64_t d, bool value)
{
   if ((*dirty)[d] != (value ? 1 : 0)) {
      (*dirty)[d] = value ? 1 : 0;
      *count += value ? 1 : (uint32_t)-1;
   }
}

/*
 * What one copy's policy asks for after a change of table d: the table
 * to write now (-1 none); *all when every dirty table is to be written.
 */
int64_t
ChooseWrite(SparseWriteBack *wb, uint32_t policy, std::vector<uint8_t> *dirty, uint32_t *count,
            uint64_t d, bool *all)
{
   switch (policy) {
   // Both policies only mark the table here. It reaches the file through a later
   // SparseExtentWriteBack.
   case DISKLIB_POLICY_DELAY_TO_FLUSH:
   case DISKLIB_POLICY_PERIODIC:
      SetDirty(dirty, count, d, true);
      return -1;
   case DISKLIB_POLICY_DELAY_TO_GT: {
      // Still the table of the previous change, because SparseExtentTableChanged moves lastChanged
      // on only after both copies have been asked.
      int64_t last = wb->lastChanged;
      SetDirty(dirty, count, d, true);
      // A table is written once changes move on to another one. For changes to tables 3, 3 and 5,
      // the third call returns 3 and leaves 5 dirty. The dirty test skips a table that has been
      // written back in between.
      if (last >= 0 && (uint64_t)last != d && (*dirty)[last] != 0) {
         SetDirty(dirty, count, (uint64_t)last, false);
         return last;
      }
      return -1;
   }
   case DISKLIB_POLICY_DELAY_TO_N_CHANGES:
      // The caller has already counted the current change, so with a limit of 3 the third change
      // asks for the write-back. The earlier value of *all is kept because the other copy may have
      // set it. A limit of 0 or 1 leaves nothing to gather and falls through to writing at once.
      if (wb->maxChangesBeforeFlush > 1) {
         SetDirty(dirty, count, d, true);
         *all = *all || wb->changesSinceFlush >= wb->maxChangesBeforeFlush;
         return -1;
      }
      [[fallthrough]];
   default:
      // The caller writes the table right away, so a mark left from an earlier policy is removed
      // and the table is not written again at the next flush.
      SetDirty(dirty, count, d, false);
      return (int64_t)d;
   }
}

/* Writes the dirty tables of one copy in runs that lie one after another, 128 sectors at most. */
DiskLibError
WriteBackCopy(SparseExtent *e, bool redundant, bool *wrote)
{
   SparseTables *t = e->tables;
   SparseWriteBack *wb = e->writeBack;
   std::vector<uint8_t> &dirty = redundant ? wb->redundantDirty : wb->dirty;
   uint32_t &count = redundant ? wb->redundantDirtyCount : wb->dirtyCount;
   size_t tableBytes = SparseTables_GTBytes(t);
   uint64_t tableSectors = tableBytes / SECTOR;
   // With tables of 4 sectors a run holds up to 32. The inner maximum avoids a division by zero,
   // and the outer one lets a table longer than 128 sectors still go out alone.
   uint64_t perRun = std::max<uint64_t>(1, 128 / std::max<uint64_t>(1, tableSectors));
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (uint64_t i = 0; i < dirty.size();) {
      // A table without a directory entry has no place in the file, so it is passed over even when
      // marked.
      if (dirty[i] == 0 || t->gd.entries[i] == 0) {
         i++;
         continue;
      }
      uint64_t n = 1;
      // Neighbours in the directory need not be neighbours in the file. With tables of 4 sectors
      // at 100, 104, 108 and 200, the first three form a run and the fourth starts a new one.
      // Primary positions decide this for both copies, so a redundant run relies on
      // SparseTables_RedundantOf keeping neighbours side by side.
      while (i + n < dirty.size() && n < perRun && dirty[i + n] != 0 &&
             t->gd.entries[i + n] == t->gd.entries[i] + n * tableSectors) {
         n++;
      }
      // The cached blocks may lie anywhere in memory, so each gets its own entry and the run still
      // goes out as one request.
      std::vector<AioMgrIovec> v(n);
      for (uint64_t k = 0; k < n; k++) {
         v[k].base = const_cast<uint32_t *>(GTCache_Get(t->cache, (uint32_t)(i + k)));
         v[k].length = (uint32_t)tableBytes;
         SetDirty(&dirty, &count, i + k, false);
      }
      uint64_t at = redundant ? SparseTables_RedundantOf(t, t->gd.entries[i]) : t->gd.entries[i];
      // Without a completion the request is synchronous, so the vector and the cached blocks have
      // to last only for this call.
      DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_Queue(
         e->file, v.data(), (int)n, true, at * SECTOR, n * tableBytes, nullptr, nullptr,
         nullptr));
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": writing %llu %s grain tables from %llu failed: "
                     "%s\n", e->path, (unsigned long long)n, redundant ? "redundant" : "primary",
                     (unsigned long long)i, DiskLib_ErrorText(err));
         for (uint64_t k = 0; k < n; k++) {
            SetDirty(&dirty, &count, i + k, true);   /* written again at the next flush */
         }
         // The loop goes on after a failure, so that one bad run does not keep the others from the
         // file. The last error is the one returned.
         result = err;
      }
      *wrote = true;
      // Steps past the run even if it failed. Its tables are dirty again, and staying here would
      // try them without end.
      i += n;
   }
   return result;
}

}  // namespace

// The redundant copy goes first, and the primary is left alone if that fails. At no time are both
// copies being written, so an interrupted write leaves one of them whole.
DiskLibError
SparseExtentWriteTable(SparseExtent *e, uint64_t d)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (HasRedundant(e)) {
      err = WriteOneTable(e, d, true);
   }
   if (DiskLib_IsSuccess(err)) {
      err = WriteOneTable(e, d, false);
   }
   return err;
}

// Writes the dirty tables of both copies, the redundant ones first. If a redundant run fails, no
// primary is written and the primaries keep their marks for the next call.
DiskLibError
SparseExtentWriteBack(SparseExtent *e, bool flush)
{
   // Nothing can be dirty without tables or write-back state, so this is a success and not an
   // error.
   if (e->tables == nullptr || e->writeBack == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   bool wrote = false;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (HasRedundant(e)) {
      err = WriteBackCopy(e, true, &wrote);
   }
   if (DiskLib_IsSuccess(err)) {
      err = WriteBackCopy(e, false, &wrote);
   }
   // The count restarts even after a failure. What is still to be written is known from the dirty
   // flags, not from this count.
   e->writeBack->changesSinceFlush = 0;
   // Syncing is skipped when no run was sent, so a flush with nothing dirty costs no sync.
   if (DiskLib_IsSuccess(err) && flush && wrote) {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   }
   return err;
}

// To be called after an entry of table d has changed in the cache. Each copy has its own policy,
// so one may be written now while the other waits.
DiskLibError
SparseExtentTableChanged(SparseExtent *e, uint64_t d)
{
   SparseWriteBack *wb = e->writeBack;
   // Counted before the policies are asked, so that the current change is included when they
   // compare against the limit.
   wb->changesSinceFlush++;
   bool all = false;
   int64_t primary = ChooseWrite(wb, wb->gtPolicy, &wb->dirty, &wb->dirtyCount, d, &all);
   int64_t redundant = -1;
   if (HasRedundant(e)) {
      redundant = ChooseWrite(wb, wb->rgtPolicy, &wb->redundantDirty, &wb->redundantDirtyCount,
                              d, &all);
   }
   // Set only now, because ChooseWrite has to see the previous table for both copies.
   wb->lastChanged = (int64_t)d;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Comes before the single writes. One copy may ask for a full write-back while the policy of
   // the other asks for table d at once.
   if (all) {
      err = SparseExtentWriteBack(e, true);
   }
   if (DiskLib_IsSuccess(err) && redundant >= 0) {
      err = WriteOneTable(e, (uint64_t)redundant, true);
      DiskLibStep("grain-table-redundant");
   }
   if (DiskLib_IsSuccess(err) && primary >= 0) {
      err = WriteOneTable(e, (uint64_t)primary, false);
      DiskLibStep("grain-table-primary");
   }
   return err;
}

namespace {

/*
 * Appends sectors at the allocation point; the first appended sector.
 * Grain data (logicalSector >= 0) goes through the disk's key; tables are
 * written as they are.
 */
DiskLibError
Append(SparseExtent *e, const void *data, uint64_t sectors, uint64_t *at,
       int64_t logicalSector)
{
   *at = e->largeTable ? e->legacyHeader->nextFreeSector : e->allocationEnd;
   DiskLibError err;
   // In this variant allocationEnd is the size of the file and nextFreeSector the end of its data.
   // For 16 sectors at 39990 in a file of 40000, 6 are lacking, which rounds up to one step of
   // 32768.
   if (e->largeTable && *at + sectors > e->allocationEnd) {
      /* This variant grows its file in steps of 16 MiB. */
      uint64_t grow = (*at + sectors - e->allocationEnd + LARGE_TABLE_GROWTH - 1) /
                      LARGE_TABLE_GROWTH * LARGE_TABLE_GROWTH;
      err = DiskLib_MakeErrorFromAioMgr(
         AioMgr_SetSize(e->file, (e->allocationEnd + grow) * SECTOR));
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      // Raised only after the file has grown, so allocationEnd never claims sectors that a failed
      // resize did not add.
      e->allocationEnd += grow;
   }
   // The logical sector is passed along with the data, and reads hand in the same number for the
   // same grain. Tables come with -1 and take the other branch even on a disk with a key.
   if (logicalSector >= 0 && e->key != nullptr) {
      AioMgrIovec v = {const_cast<void *>(data), (uint32_t)(sectors * SECTOR)};
      err = DiskLib_MakeErrorFromAioMgr(DiskLibCrypt_Queue(e->key, e->file, &v, 1, true,
                                                           *at * SECTOR, sectors * SECTOR,
                                                           nullptr, nullptr,
                                                           (uint64_t)logicalSector));
   } else {
      err = SparseTables_BlockIO(e->file, true, const_cast<void *>(data), sectors * SECTOR,
                                 *at * SECTOR);
   }
   // Neither end has moved yet, so the next append starts at the same sector and writes over
   // whatever this one left.
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (e->largeTable) {
      /*
       * The header's free sector is the only record of where the data ends
       * in a file that is grown ahead: it reaches the disk before any entry
       * points past its old value.
       */
      e->legacyHeader->nextFreeSector += (uint32_t)sectors;
      err = SparseExtent_WriteHeader(e);
      if (!DiskLib_IsSuccess(err)) {
         // Taken back in memory so that the sectors are handed out again. The caller gets the
         // error and sets no entry to them.
         e->legacyHeader->nextFreeSector -= (uint32_t)sectors;
         return err;
      }
   } else {
      // Without growth ahead, allocationEnd is itself the end of the data, and moving it is all
      // that claims the sectors.
      e->allocationEnd += sectors;
   }
   return DISKLIBERR_SUCCESS;
}

/* A legacy directory entry of 0: a new zero table appended, then the directory rewritten. */
DiskLibError
AllocateTable(SparseExtent *e, uint64_t d)
{
   // The zero table is on the file before the directory names it, so a directory read back later
   // does not lead to unwritten sectors.
   SparseTables *t = e->tables;
   size_t bytes = SparseTables_GTBytes(t);
   GrainBuffer zeros(bytes);
   uint64_t at = 0;
   DiskLibError err = Append(e, zeros.bytes, bytes / SECTOR, &at, -1);
   if (DiskLib_IsSuccess(err)) {
      t->gd.entries[d] = (uint32_t)at;
      err = SparseGD_Write(t, false);
      if (!DiskLib_IsSuccess(err)) {
         // The entry had to be set before SparseGD_Write, which writes the directory from memory.
         // After a failure it returns to 0, so lookups again find no table there.
         t->gd.entries[d] = 0;
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot allocate grain table %llu: %s\n", e->path,
                  (unsigned long long)d, DiskLib_ErrorText(err));
      return err;
   }
   // Marked as loaded without a read: the table just written holds only zeros, and the installed
   // block is taken to hold the same.
   GTCache_Install(t->cache, (uint32_t)d, nullptr, nullptr);
   GTCache_SetLoaded(t->cache, (uint32_t)d, true);
   return DISKLIBERR_SUCCESS;
}

/* Result of an inflated grain read. */
struct CompressedRead {
   // Tells a read whose completion has run from one that was refused, for which the other two
   // fields mean nothing.
   bool done = false;
   uint32_t sectorsUsed = 0;
   AioMgrError result = AIOMGR_SUCCESS;
};

void
CompressedReadDone(void *data, uint64_t, uint64_t, uint32_t sectorsUsed, AioMgrError result)
{
   CompressedRead *r = static_cast<CompressedRead *>(data);
   r->result = result;
   r->sectorsUsed = sectorsUsed;
   r->done = true;
}

/* Reads bytes of an allocated grain at file sector gte, from offsetInGrain on. */
DiskLibError
ReadStoredGrain(SparseExtent *e, uint64_t gte, uint64_t grainSector, uint64_t offsetInGrain,
                void *buffer, uint64_t bytes, uint32_t *sectorsUsed = nullptr)
{
   // A grain stored as it is can be read in part. For gte 1000, grain sector 32 and byte offset
   // 1536, the read starts at byte 513536, with logical sector 35 plus the start of the extent.
   // sectorsUsed is not set on this path; only the compressed one reports it.
   if (e->compressor == nullptr) {
      AioMgrIovec v = {buffer, (uint32_t)bytes};
      AioMgrError aerr = DiskLibCrypt_Queue(e->key, e->file, &v, 1, false,
                                            gte * SECTOR + offsetInGrain, bytes, nullptr,
                                            nullptr,
                                            grainSector + offsetInGrain / SECTOR + e->extentStart);
      return DiskLib_MakeErrorFromAioMgr(aerr);
   }
   // The completion writes into this local, so the function must not return while an accepted read
   // is still under way.
   CompressedRead r;
   AioMgrIovec v = {buffer, (uint32_t)bytes};
   bool markers = (e->header->flags & SPARSE_FLAG_MARKERS) != 0;
   AioMgrError aerr = SparseGrain_ReadCompressed(
      e->compressor, e->key, e->file, &v, 1, gte, e->allocationEnd + (markers ? 1 : 0),
      e->tables->grainSize, grainSector + e->extentStart, offsetInGrain, bytes,
      CompressedReadDone, &r, markers);
   // An accepted read may finish later, and waiting on the file lets its completion run. A read
   // that finished within the call has set done already.
   if (!r.done && AioMgr_Class(aerr) == AIOMGR_ACCEPTED) {
      AioMgr_Wait(e->file, true, nullptr);
   }
   // No completion ran, so the result of the call itself is all there is to report.
   if (!r.done) {
      return DiskLib_MakeErrorFromAioMgr(aerr);
   }
   if (sectorsUsed != nullptr) {
      *sectorsUsed = r.sectorsUsed;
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
   // A grain of zeros takes no room in the file if the format knows the zero entry. The header is
   // tested first because it may be null, as in an extent with a legacy header.
   if (e->header != nullptr && (e->header->flags & SPARSE_FLAG_ZEROED_GTE) != 0 &&
       SparseExtentIsAllZero(grain, grainBytes)) {
      value = GTE_ZERO;
   } else if (e->compressor != nullptr) {
      AioMgrIovec v = {const_cast<uint8_t *>(grain), (uint32_t)grainBytes};
      bool markers = (e->header->flags & SPARSE_FLAG_MARKERS) != 0;
      uint32_t used = 0;
      SparseGrainWrite *record = nullptr;
      DiskLibError err = SparseGrain_Compress(e->compressor, e->key, grainSector + e->extentStart,
                                              &v, 1, t->grainSize, markers, &used, &record);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      // The place is only claimed below, once the write has succeeded. A failed write leaves
      // allocationEnd as it was, and the next grain goes to the same sector.
      uint64_t at = e->allocationEnd;
      err = DiskLib_MakeErrorFromAioMgr(
         SparseGrain_WriteCompressed(record, e->file, at, nullptr, nullptr));
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      // A compressed grain advances the end by the sectors it really used, not by the grain size,
      // so the next one follows directly.
      e->allocationEnd += used;
      e->markerDataWritten = e->markerDataWritten || markers;
      value = (uint32_t)at;
   } else {
      uint64_t at = 0;
      DiskLibStep("grain-allocated");
      DiskLibError err = Append(e, grain, t->grainSize, &at,
                                (int64_t)(grainSector + e->extentStart));
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": writing a new grain failed: %s\n", e->path,
                     DiskLib_ErrorText(err));
         return err;
      }
      DiskLibStep("grain-data-written");
      value = (uint32_t)at;
   }
   // Reached only when the data is on the file or none is needed, so a table written from here on
   // does not point at missing data. SparseExtentTableChanged then decides when the file sees the
   // new entry.
   GTCache_SetEntry(t->cache, (uint32_t)d, (uint32_t)entry, value);
   DiskLibError err = SparseExtentTableChanged(e, d);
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

// Cuts a request at the end of the grain it starts in. With grains of 16 sectors, 40 sectors from
// sector 37 give grainSector 32, offset 5 and count 11, and the next round starts at sector 48.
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

/*
 * A write into a stored compressed grain: only the last grain of the file
 * is rewritten (inflated, overlaid, deflated again at its own place, which
 * becomes the allocation point); any other is refused.
 */
DiskLibError
RewriteCompressedGrain(SparseExtent *e, const GrainPlace &p, uint32_t gte, const uint8_t *in)
{
   SparseTables *t = e->tables;
   uint64_t grainBytes = t->grainSize * SECTOR;
   GrainBuffer grain(grainBytes);
   uint32_t used = 0;
   // The whole grain is inflated, because deflating it again needs the sectors that this write
   // does not touch.
   DiskLibError err = ReadStoredGrain(e, gte, p.grainSector, 0, grain.bytes, grainBytes, &used);
   // The grain is the last one if its end meets the allocation point, such as sector 500 with 7
   // used and an end of 507. The new version may be longer than the old, and with another grain
   // behind it that one would be overwritten.
   if (DiskLib_IsSuccess(err) && (AioMgr_QueryState(e->file) || gte + used != e->allocationEnd)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": only the last compressed grain can be rewritten\n",
                  e->path);
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_MakeError(AIOMGR_READ_ONLY, 6));
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   memcpy(grain.bytes + p.offset * SECTOR, in, p.count * SECTOR);
   uint64_t saved = e->allocationEnd;
   // Moves the end back so that AllocateGrain puts the new version where the old one was. If the
   // grain has become all zeros and the format has the zero entry, the end stays here and the room
   // is free again.
   e->allocationEnd = gte;
   // While its data is being replaced the grain counts as unallocated in the cache.
   GTCache_SetEntry(t->cache, (uint32_t)p.d, (uint32_t)p.entry, 0);
   err = AllocateGrain(e, p.d, p.entry, p.grainSector, grain.bytes);
   if (!DiskLib_IsSuccess(err)) {
      // The failure may have come after the data was written, when only the table could not be
      // stored. If the old end was 507 and the new grain ends at 509, the higher value is kept, so
      // that no later grain lands on it.
      e->allocationEnd = std::max(saved, e->allocationEnd);
      GTCache_SetEntry(t->cache, (uint32_t)p.d, (uint32_t)p.entry, gte);
   }
   return err;
}

DiskLibError
CheckRange(const SparseExtent *e, uint64_t sector, uint64_t count)
{
   // An extent without tables or an open file can be asked about but not read or written.
   if (e->tables == nullptr || e->file == nullptr) {
      return DISKLIBERR_INFO_ONLY;
   }
   uint64_t capacity = SparseExtent_Capacity(e);
   // Written as a subtraction because sector + count could overflow. With a capacity of 2048, 16
   // sectors from 2040 are refused since only 8 are left; a count of 0 at 2048 passes.
   if (sector > capacity || count > capacity - sector) {
      return DISKLIBERR_OUT_OF_RANGE;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ReadFromParent(SparseParentReadFn parent, void *data, uint64_t sector, uint64_t count,
               uint8_t *buffer)
{
   // Without a parent, sectors that were never written read as zeros.
   if (parent == nullptr || count == 0) {
      memset(buffer, 0, count * SECTOR);
      return DISKLIBERR_SUCCESS;
   }
   return parent(data, sector, count, buffer);
}

}  // namespace

// Goes through the request one grain at a time and stops at the first error. Grains before it are
// already in the buffer, so after a failure the buffer may be partly filled.
DiskLibError
SparseExtent_Read(SparseExtent *e, uint64_t sector, uint64_t count, void *buffer,
                  SparseParentReadFn parent, void *parentData)
{
   DiskLibError err = CheckRange(e, sector, count);
   uint8_t *out = static_cast<uint8_t *>(buffer);
   while (DiskLib_IsSuccess(err) && count > 0) {
      GrainPlace p = Locate(e->tables, sector, count);
      const uint32_t *table = nullptr;
      err = SparseExtentLoadTable(e, p.d, &table);
      if (!DiskLib_IsSuccess(err)) {
         break;
      }
      // A missing table is treated like an entry of 0, so a read never has to allocate one.
      uint32_t gte = table != nullptr ? table[p.entry] : 0;
      // Only an entry of 0 lets the parent show through. The zero entry hides it, even if the
      // parent has data in that place.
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

// Works grain by grain without undoing anything: when a later grain fails, the earlier ones stay
// written.
DiskLibError
SparseExtent_Write(SparseExtent *e, uint64_t sector, uint64_t count, const void *buffer,
                   SparseParentReadFn parent, void *parentData)
{
   DiskLibError err = CheckRange(e, sector, count);
   if (DiskLib_IsSuccess(err) && (e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      err = DISKLIBERR_READ_ONLY;
   }
   const uint8_t *in = static_cast<const uint8_t *>(buffer);
   // May be null, but then CheckRange has already failed and the loop below is not entered.
   SparseTables *t = e->tables;
   while (DiskLib_IsSuccess(err) && count > 0) {
      GrainPlace p = Locate(t, sector, count);
      // Makes sure that the table exists, so the pointer from SparseExtentLoadTable can be used
      // below without a null test.
      if (t->gd.entries[p.d] == 0) {
         err = AllocateTable(e, p.d);
         if (!DiskLib_IsSuccess(err)) {
            break;
         }
      }
      const uint32_t *table = nullptr;
      err = SparseExtentLoadTable(e, p.d, &table);
      if (!DiskLib_IsSuccess(err)) {
         break;
      }
      uint32_t gte = table[p.entry];
      if (gte > GTE_ZERO) {
         if (e->compressor != nullptr) {
            err = RewriteCompressedGrain(e, p, gte, in);
            if (!DiskLib_IsSuccess(err)) {
               break;
            }
            sector += p.count;
            count -= p.count;
            in += p.count * SECTOR;
            continue;
         }
         // The entry type is shared with reads and has no const pointer, hence the cast.
         AioMgrIovec v = {const_cast<uint8_t *>(in), (uint32_t)(p.count * SECTOR)};
         // The grain keeps its place, so no table changes here. p.offset is 64 bits wide, which
         // keeps the byte position from overflowing the 32 bits of gte.
         err = DiskLib_MakeErrorFromAioMgr(DiskLibCrypt_Queue(
            e->key, e->file, &v, 1, true, (gte + p.offset) * SECTOR, p.count * SECTOR, nullptr,
            nullptr, sector + e->extentStart));
      } else {
         uint64_t grainBytes = t->grainSize * SECTOR;
         GrainBuffer grain(grainBytes);
         // A partial write needs the rest of the grain from the parent, or its data would vanish
         // behind the new entry. A full write replaces every sector and skips the read. For a zero
         // entry the buffer's own zeros are right, since reading the parent would bring hidden
         // data back. Writing 3 sectors at offset 2 then overlays bytes 1024 to 2559.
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
   // Asks for no sync of its own, because the file is synced just below in any case.
   DiskLibError result = SparseExtentWriteBack(e, false);
   // Runs even if a table could not be written, so that grain data already in the file still
   // becomes durable. The earlier error from the tables is the one reported.
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   return DiskLib_IsSuccess(result) ? err : result;
}
