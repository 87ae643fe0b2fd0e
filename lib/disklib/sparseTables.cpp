/*
 * sparseTables.cpp --
 *
 *    Sparse extent index arithmetic, directory and table I/O, the walk
 *    over every table, and the grain-table cache (disklib/sparseTables.h).
 *
 *    Cache blocks: none (not loaded), RELEASED (the table is all zeros and
 *    reads the shared zero block, made on first need), or a private
 *    4096-byte aligned block. Reference counts are one byte per table.
 */
#include "disklib/sparseTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

// Finds the table and entry that map a disk sector, and moves those tables between file and
// memory. Sizes and positions are worked out in sectors, and the file transfers go through
// SparseTables_BlockIO, which hides alignment from its callers. SparseGD_Load has to fill t->gd
// before a single-entry update or a walk, since both locate tables through it. The walk can fill
// the cache and prefers what is already loaded there. SparseGT_SetEntry changes the file alone, so
// a cached copy of the table must be updated separately with GTCache_SetEntry.
constexpr uint64_t SECTOR = 512;
// A multiple of SECTOR, so a buffer from SparseTables_AlignedZeroed passes the address test in
// SparseTables_BlockIO and needs no bounce copy.
constexpr size_t ALIGN = 4096;
// Bounds the scratch buffer of SparseGT_ForEach: 32 tables of 2048 bytes take 64 KB, 32 of 16384
// bytes take 512 KB.
constexpr uint32_t MAX_RUN = 32;

}  // namespace

void *
SparseTables_AlignedZeroed(size_t bytes)
{
   // Sizes are kept a multiple of the alignment for aligned_alloc: 4097 bytes become 8192. The
   // outer max turns a request for 0 bytes into one page.
   size_t n = std::max<size_t>((bytes + ALIGN - 1) / ALIGN * ALIGN, ALIGN);
   void *p = aligned_alloc(ALIGN, n);
   // Callers use the result without a null test, and the memset below relies on Panic not
   // returning.
   if (p == nullptr) {
      Panic("DISKLIB-SPARSE: out of memory for %zu bytes\n", bytes);
   }
   memset(p, 0, n);
   return p;
}

namespace {

// Rounds up in integers: 2049 over 512 is 2560 / 512 = 5. b must not be 0, and a + b - 1 must fit
// in 64 bits.
uint64_t
CeilDiv(uint64_t a, uint64_t b)
{
   return (a + b - 1) / b;
}

}  // namespace

/* ---- Index arithmetic ---- */

uint64_t
SparseTables_GTCount(uint64_t capacity, uint64_t grainSize, uint32_t gtesPerGT)
{
   // The 64-bit grainSize keeps the product out of 32-bit arithmetic. A partly used last table
   // still counts as a whole one.
   return CeilDiv(capacity, grainSize * gtesPerGT);
}

uint64_t
SparseTables_GTSectors(uint32_t gtesPerGT)
{
   // The cast stops the byte count from wrapping in 32 bits. A table of 100 entries needs 400
   // bytes and still takes one sector.
   return CeilDiv((uint64_t)gtesPerGT * 4, SECTOR);
}

uint64_t
SparseTables_GDSectors(uint64_t gtCount)
{
   return CeilDiv(gtCount * 4, SECTOR);
}

uint64_t
SparseTables_TableIndex(const SparseTables *t, uint64_t sector)
{
   // With 128-sector grains and 512 entries, a table maps 65536 sectors, so sector 70000 falls in
   // table 1.
   return sector / (t->grainSize * t->gtesPerGT);
}

uint64_t
SparseTables_EntryIndex(const SparseTables *t, uint64_t sector)
{
   // Sector 70000 is in grain 70000 / 128 = 546, which is entry 546 % 512 = 34 of its table.
   return (sector / t->grainSize) % t->gtesPerGT;
}

uint64_t
SparseTables_GrainFileSector(const SparseTables *t, uint64_t tableIndex, uint64_t entryIndex)
{
   // Reads no table: the place follows from the indices, with grains laid out in order from
   // dataBase. Table 1, entry 34 is grain 546, so 128-sector grains and a dataBase of 1000 give
   // 69888 + 1000 = 70888.
   return (tableIndex * t->gtesPerGT + entryIndex) * t->grainSize + t->dataBase;
}

uint64_t
SparseTables_TableAfterGD(const SparseTables *t, uint64_t gdStart, uint64_t i)
{
   uint64_t count = SparseTables_GTCount(t->capacity, t->grainSize, t->gtesPerGT);
   return gdStart + SparseTables_GDSectors(count) + i * SparseTables_GTSectors(t->gtesPerGT);
}

uint64_t
SparseTables_RedundantOf(const SparseTables *t, uint64_t tableSector)
{
   // Relies on both sets of tables having the same layout. When rgdOffset is the smaller one, the
   // unsigned difference wraps and the addition wraps it back, so the result is still right.
   return tableSector + (t->rgdOffset - t->gdOffset);
}

uint32_t
SparseTables_HeaderVersion(uint32_t flags)
{
   // Tested first so that a high flag wins: 0x10004 gives 3 although the zeroed-entry flag is set
   // too.
   if ((flags & ~0xFFFFu) != 0) {
      return 3;   /* compressed grains, markers, or any later flag */
   }
   return (flags & SPARSE_FLAG_ZEROED_GTE) != 0 ? 2 : 1;
}

size_t
SparseTables_GTBytes(const SparseTables *t)
{
   // The two old forms have a fixed table size and ignore gtesPerGT. SparseTables_Log steps
   // through gtesPerGT entries of a buffer sized here, so the two must agree.
   switch (t->form) {
   case SPARSE_FORM_OLD:
      return 2048;
   case SPARSE_FORM_OLD_LARGE:
      return 16384;
   default:
      return (size_t)t->gtesPerGT * 4;
   }
}

/* ---- Aligned block I/O ---- */

DiskLibError
SparseTables_BlockIO(AioMgrFile *file, bool isWrite, void *buffer, size_t length,
                     uint64_t offset)
{
   // The bounce buffer is copied from and freed right after this returns, so the request has to be
   // complete by then. The iovec carries its length in 32 bits.
   auto transfer = [file](bool write, void *buf, size_t len, uint64_t off) {
      AioMgrIovec e = {buf, (uint32_t)len};
      AioMgrError err = AioMgr_Queue(file, &e, 1, write, off, len, nullptr, nullptr, nullptr);
      return DiskLib_MakeErrorFromAioMgr(err);
   };
   bool aligned = (uintptr_t)buffer % SECTOR == 0 && length % SECTOR == 0 && offset % SECTOR == 0;
   if (aligned) {
      return transfer(isWrite, buffer, length, offset);
   }
   // Widens the range to whole sectors: 3 bytes at 1001 become bytes 512 to 1023, with the
   // caller's data 489 bytes into the bounce buffer.
   uint64_t start = offset / SECTOR * SECTOR;
   uint64_t end = CeilDiv(offset + length, SECTOR) * SECTOR;
   uint8_t *bounce = static_cast<uint8_t *>(SparseTables_AlignedZeroed(end - start));
   DiskLibError err = DISKLIBERR_SUCCESS;
   // A write of whole sectors from an unaligned buffer skips this read, as it replaces each bounce
   // byte. Any other write would zero the neighbouring bytes without it.
   if (!isWrite || length % SECTOR != 0 || offset % SECTOR != 0) {
      err = transfer(false, bounce, end - start, start);
   }
   // A failed read ends the call here, so a write never puts out a sector whose other bytes are
   // unknown.
   if (DiskLib_IsSuccess(err)) {
      if (isWrite) {
         memcpy(bounce + (offset - start), buffer, length);
         err = transfer(true, bounce, end - start, start);
      } else {
         memcpy(buffer, bounce + (offset - start), length);
      }
   }
   free(bounce);
   return err;
}

/* ---- Directory and tables ---- */

DiskLibError
SparseGD_Load(SparseTables *t, bool redundant)
{
   // Drops the previous directory first, so a failed load does not leave the old one in place.
   // t->gd must be zeroed or come from an earlier load.
   SparseGD_Free(&t->gd);
   uint64_t count = SparseTables_GTCount(t->capacity, t->grainSize, t->gtesPerGT);
   uint64_t bytes = SparseTables_GDSectors(count) * SECTOR;
   t->gd.entries = static_cast<uint32_t *>(SparseTables_AlignedZeroed(bytes));
   t->gd.count = (uint32_t)count;
   // The redundant directory's entries are kept as stored, so after loading it t->gd names the
   // tables that copy points to.
   uint64_t at = (redundant ? t->rgdOffset : t->gdOffset) * SECTOR;
   DiskLibError err = SparseTables_BlockIO(t->file, false, t->gd.entries, bytes, at);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot read the grain directory: %s\n", t->fileName,
                  DiskLib_ErrorText(err));
      // An empty directory tells failure apart from a zero-filled one, which would read as tables
      // that are all absent.
      SparseGD_Free(&t->gd);
   }
   return err;
}

DiskLibError
SparseGD_Write(SparseTables *t, bool redundant)
{
   // Sized by the loaded count, so the write stays within the block SparseGD_Load allocated. The
   // entries go out unchanged for either copy.
   uint64_t bytes = SparseTables_GDSectors(t->gd.count) * SECTOR;
   uint64_t at = (redundant ? t->rgdOffset : t->gdOffset) * SECTOR;
   DiskLibError err = SparseTables_BlockIO(t->file, true, t->gd.entries, bytes, at);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot write the grain directory: %s\n", t->fileName,
                  DiskLib_ErrorText(err));
   }
   return err;
}

void
SparseGD_Free(SparseGD *gd)
{
   free(gd->entries);
   gd->entries = nullptr;
   gd->count = 0;
}

DiskLibError
SparseGT_Read(SparseTables *t, uint64_t sector, uint32_t n, uint32_t *buffer)
{
   // Reads one continuous range, so the n tables must be adjacent in the file; table k lands k *
   // SparseTables_GTBytes bytes into buffer. The cache is not consulted.
   DiskLibError err = SparseTables_BlockIO(t->file, false, buffer, n * SparseTables_GTBytes(t),
                                           sector * SECTOR);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot read %u grain tables at %llu: %s\n",
                  t->fileName, n, (unsigned long long)sector, DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
SparseGT_Write(SparseTables *t, uint64_t sector, uint32_t n, const uint32_t *buffer)
{
   // The cast is needed because SparseTables_BlockIO takes one pointer type for both directions; a
   // write only copies out of it. A redundant copy is not written here.
   DiskLibError err = SparseTables_BlockIO(t->file, true, const_cast<uint32_t *>(buffer),
                                           n * SparseTables_GTBytes(t), sector * SECTOR);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot write %u grain tables at %llu: %s\n",
                  t->fileName, n, (unsigned long long)sector, DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
SparseGT_SetEntry(SparseTables *t, uint64_t tableIndex, uint64_t entryIndex, uint32_t value)
{
   // A directory entry of 0 means absent; using it as a sector would overwrite the start of the
   // file. entryIndex is not checked and must lie within the table.
   if (t->gd.entries == nullptr || tableIndex >= t->gd.count ||
       t->gd.entries[tableIndex] == 0) {
      Log_Message("DISKLIB-SPARSE: \"%s\": grain table %llu has no place on disk\n",
                  t->fileName, (unsigned long long)tableIndex);
      return DISKLIBERR_FAILED;
   }
   uint32_t le = value;   /* the table's entries are little-endian, as this host is */
   uint64_t at = (uint64_t)t->gd.entries[tableIndex] * SECTOR + entryIndex * 4;
   // Four bytes are less than a sector, so this reads the sector, changes it and writes it back.
   // Overlapping updates to one sector could undo each other, hence the need for serialised
   // access.
   DiskLibError err = SparseTables_BlockIO(t->file, true, &le, 4, at);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot update grain table %llu: %s\n", t->fileName,
                  (unsigned long long)tableIndex, DiskLib_ErrorText(err));
      return err;
   }
   // The main table goes first: if that fails the copy stays untouched, while an error here means
   // the main table has already changed.
   if ((t->flags & SPARSE_FLAG_REDUNDANT) != 0 && t->rgdOffset != 0) {
      uint64_t copy = SparseTables_RedundantOf(t, t->gd.entries[tableIndex]);
      err = SparseTables_BlockIO(t->file, true, &le, 4, copy * SECTOR + entryIndex * 4);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": cannot update redundant grain table %llu: %s\n",
                     t->fileName, (unsigned long long)tableIndex, DiskLib_ErrorText(err));
      }
   }
   return err;
}

DiskLibError
SparseGT_ForEach(SparseTables *t, bool keepInCache, SparseGTVisitor visit, void *data)
{
   size_t gtBytes = SparseTables_GTBytes(t);
   uint64_t gtSectors = CeilDiv(gtBytes, SECTOR);
   // Visitors receive pointers into this block, the scratch buffer or the cache. The first two are
   // freed at the end and scratch is reused for each run, so a visitor must not keep the pointer.
   uint32_t *zeros = static_cast<uint32_t *>(SparseTables_AlignedZeroed(gtBytes));
   uint32_t *scratch = static_cast<uint32_t *>(SparseTables_AlignedZeroed(gtBytes * MAX_RUN));
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < t->gd.count && DiskLib_IsSuccess(err);) {
      uint32_t sector = t->gd.entries[i];
      // An absent table is neither installed in the cache nor marked loaded, even with
      // keepInCache.
      if (sector == 0) {
         visit(t, i, zeros, data);
         i++;
         continue;
      }
      if (t->cache != nullptr && GTCache_IsLoaded(t->cache, i)) {
         const uint32_t *block = GTCache_Get(t->cache, i);
         visit(t, i, block != nullptr ? block : zeros, data);
         i++;
         continue;
      }
      /* A run of tables that follow each other in the file and are not cached. */
      uint32_t run = 1;
      // A cached table ends the run because its block may be newer than the file. With 2048-byte
      // tables at sectors 2, 6, 10 and then 0, the run is 3: the next would have to be at 14.
      while (run < MAX_RUN && i + run < t->gd.count &&
             t->gd.entries[i + run] == sector + run * gtSectors &&
             !(t->cache != nullptr && GTCache_IsLoaded(t->cache, i + run))) {
         run++;
      }
      err = SparseTables_BlockIO(t->file, false, scratch, run * gtBytes,
                                 (uint64_t)sector * SECTOR);
      // Tables before the failed run have already been visited, so a caller may hold partial
      // results when it gets the error.
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": reading tables %u..%u failed: %s\n", t->fileName,
                     i, i + run - 1, DiskLib_ErrorText(err));
         break;
      }
      for (uint32_t k = 0; k < run; k++) {
         const uint32_t *entries = scratch + k * (gtBytes / 4);
         if (keepInCache && t->cache != nullptr) {
            // Frees any earlier block of this table, so older pointers to it become invalid. The
            // cache's blockSize must be at least gtBytes for the copy below.
            uint32_t *block = GTCache_Install(t->cache, i + k, nullptr, nullptr);
            memcpy(block, entries, gtBytes);
            GTCache_SetLoaded(t->cache, i + k, true);
            entries = block;
         }
         visit(t, i + k, entries, data);
      }
      i += run;
   }
   free(scratch);
   free(zeros);
   return err;
}

void
SparseTables_Log(SparseTables *t)
{
   Log_Message("DISKLIB-SPARSE: \"%s\": %u grain tables\n", t->fileName, t->gd.count);
   for (uint32_t i = 0; i < t->gd.count; i += 8) {
      char line[160];
      int n = 0;
      for (uint32_t k = i; k < std::min(i + 8, t->gd.count); k++) {
         // Each entry takes nine characters, so a line of eight uses 72 of the 160 bytes.
         n += snprintf(line + n, sizeof line - n, " %08x", t->gd.entries[k]);
      }
      Log_Message("DISKLIB-SPARSE: gd[%u]:%s\n", i, line);
   }
   // The result can be dropped because the walk logs its own read failures. Passing false keeps
   // logging from filling the cache.
   SparseGT_ForEach(
      t, false,
      [](SparseTables *tab, uint64_t gdIndex, const uint32_t *entries, void *) {
         for (uint32_t i = 0; i < tab->gtesPerGT; i += 8) {
            char line[160];
            int n = 0;
            for (uint32_t k = i; k < std::min(i + 8, tab->gtesPerGT); k++) {
               n += snprintf(line + n, sizeof line - n, " %08x", entries[k]);
            }
            Log_Message("DISKLIB-SPARSE: gt[%llu][%u]:%s\n", (unsigned long long)gdIndex, i,
                        line);
         }
      },
      nullptr);
}

/* ---- The grain-table cache ---- */

namespace {

// Only compared, never read through or freed. It differs from nullptr because the contents of a
// released table are known to be zeros, while nullptr says nothing about them.
uint32_t *const RELEASED = reinterpret_cast<uint32_t *>((uintptr_t)0xDEADBEEF);

struct GTWaiter {
   uint32_t index;
   void (*fn)(void *data);
   void *data;
};

}  // namespace

// The three vectors run in parallel, one element per table, and indices are not range-checked.
// Reference counts and loaded flags are the callers' bookkeeping: installing or releasing a block
// looks at neither.
struct GTCache {
   uint32_t count;
   size_t blockSize;
   std::vector<uint32_t *> blocks;
   std::vector<uint8_t> refs;
   std::vector<bool> loaded;
   uint32_t *zeroBlock;
   std::vector<GTWaiter> waiters;   /* newest first */
};

GTCache *
GTCache_Create(uint32_t tableCount, size_t blockSize)
{
   GTCache *c = new GTCache();
   c->count = tableCount;
   c->blockSize = blockSize;
   c->blocks.assign(tableCount, nullptr);
   c->refs.assign(tableCount, 0);
   c->loaded.assign(tableCount, false);
   c->zeroBlock = nullptr;
   return c;
}

void
GTCache_Destroy(GTCache *c)
{
   if (c == nullptr) {
      return;
   }
   // The marker is no heap block and must be skipped. Waiters still queued are dropped without
   // being called.
   for (uint32_t *b : c->blocks) {
      if (b != nullptr && b != RELEASED) {
         free(b);
      }
   }
   free(c->zeroBlock);
   delete c;
}

const uint32_t *
GTCache_Get(GTCache *c, uint32_t index)
{
   uint32_t *b = c->blocks[index];
   if (b == RELEASED) {
      if (c->zeroBlock == nullptr) {
         c->zeroBlock = static_cast<uint32_t *>(SparseTables_AlignedZeroed(c->blockSize));
      }
      return c->zeroBlock;
   }
   return b;
}

uint32_t *
GTCache_GetForWrite(GTCache *c, uint32_t index)
{
   // Without a private block, a write would show up in each released table through the shared zero
   // block. A table with no block stays nullptr, so the caller can tell it has nothing to edit.
   if (c->blocks[index] == RELEASED) {
      c->blocks[index] = static_cast<uint32_t *>(SparseTables_AlignedZeroed(c->blockSize));
   }
   return c->blocks[index];
}

uint32_t *
GTCache_Install(GTCache *c, uint32_t index, void (*fill)(void *data, uint32_t *block),
                void *data)
{
   uint32_t *old = c->blocks[index];
   if (old != nullptr && old != RELEASED) {
      free(old);
   }
   uint32_t *b = static_cast<uint32_t *>(SparseTables_AlignedZeroed(c->blockSize));
   // Stored before fill runs, so fill can already reach the block through the cache. The loaded
   // flag is left as it was.
   c->blocks[index] = b;
   if (fill != nullptr) {
      fill(data, b);
   }
   return b;
}

uint32_t
GTCache_GetEntry(GTCache *c, uint32_t index, uint32_t entry)
{
   uint32_t *b = c->blocks[index];
   // A 0 may also mean the table was never loaded; GTCache_IsLoaded tells the cases apart.
   return b == nullptr || b == RELEASED ? 0 : b[entry];
}

void
GTCache_SetEntry(GTCache *c, uint32_t index, uint32_t entry, uint32_t value)
{
   uint32_t *b = GTCache_GetForWrite(c, index);
   if (b == nullptr) {
      // The other entries start as zeros and the table is not marked loaded, so a later walk with
      // keepInCache replaces this block with the one on disk.
      b = GTCache_Install(c, index, nullptr, nullptr);
   }
   b[entry] = value;
}

bool
GTCache_ReleaseIfZero(GTCache *c, uint32_t index)
{
   uint32_t *b = c->blocks[index];
   if (b == nullptr || b == RELEASED) {
      // True for a table released earlier, false for one with no block, whose contents are
      // unknown.
      return b == RELEASED;
   }
   for (size_t i = 0; i < c->blockSize / 4; i++) {
      if (b[i] != 0) {
         return false;
      }
   }
   // Pointers handed out for this block end here. The loaded flag stays, so a walk keeps using the
   // cache and sees zeros.
   free(b);
   c->blocks[index] = RELEASED;
   return true;
}

bool
GTCache_IsReleased(GTCache *c, uint32_t index)
{
   return c->blocks[index] == RELEASED;
}

void
GTCache_Ref(GTCache *c, uint32_t index)
{
   // One more increment would wrap the byte to 0 and make a busy table look unused.
   if (c->refs[index] == 0xFF) {
      Panic("DISKLIB-SPARSE: grain table %u is busy too often\n", index);
   }
   c->refs[index]++;
}

void
GTCache_Unref(GTCache *c, uint32_t index)
{
   ASSERT(c->refs[index] > 0);
   c->refs[index]--;
}

uint32_t
GTCache_RefCount(GTCache *c, uint32_t index)
{
   return c->refs[index];
}

bool
GTCache_IsLoaded(GTCache *c, uint32_t index)
{
   return c->loaded[index];
}

void
GTCache_SetLoaded(GTCache *c, uint32_t index, bool loaded)
{
   c->loaded[index] = loaded;
}

void
GTCache_AddWaiter(GTCache *c, uint32_t index, void (*fn)(void *data), void *data)
{
   // Nothing here checks whether the table is loaded already; fn runs only at the next
   // GTCache_RunWaiters for this index.
   c->waiters.insert(c->waiters.begin(), GTWaiter{index, fn, data});
}

bool
GTCache_HasWaiters(GTCache *c, uint32_t index)
{
   for (const GTWaiter &w : c->waiters) {
      if (w.index == index) {
         return true;
      }
   }
   return false;
}

void
GTCache_RunWaiters(GTCache *c, uint32_t index)
{
   // Matching waiters leave the shared list before any is called, so a callback may add waiters
   // without upsetting the iteration. One it adds for the same table waits for the next run.
   std::vector<GTWaiter> ready;
   for (auto it = c->waiters.begin(); it != c->waiters.end();) {
      if (it->index == index) {
         ready.push_back(*it);
         it = c->waiters.erase(it);
      } else {
         ++it;
      }
   }
   /* The list is newest first: call the oldest first. */
   for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
      it->fn(it->data);
   }
}
