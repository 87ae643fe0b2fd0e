/*
 * sparseMaint.cpp --
 *
 *    Operations over a whole sparse extent: fragmentation, the allocation
 *    map, the space in use, defragmentation and shrinking by copying the
 *    extent into a new file that then replaces the old one, shrinking in
 *    place, and the release of grains a caller's block bitmap marks.
 *
 *    Compaction (shrink in place, release of marked blocks) keeps the file
 *    consistent at every step: a grain that becomes a hole has its entry
 *    cleared on the disk (both table copies, synced) before another
 *    grain's data is copied over it; the moved grain's entry points at
 *    its new place only after that data is synced; the file is cut only
 *    after the tables no longer point past the new end. Grains are copied
 *    as stored: the sector cipher depends on the grain's place in the
 *    disk, not in the file.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "file/fileCopy.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/mem.h"
#include "sync/syncMutex.h"

namespace {

constexpr uint64_t SECTOR = 512;

// Where one stored grain lives: slot entry of the table that directory slot d names, and the file
// sector that slot holds. Compact sorts, moves and keeps these records, so a record's sector must
// be updated whenever its grain moves.
struct GrainRecord {
   uint32_t d;
   uint32_t entry;
   uint32_t sector;
};

// Guards the operations against an extent that has no tables or no open file. CopyAndReplace
// leaves file null when it cannot reopen the extent, so later calls on that extent end here with
// DISKLIBERR_FAILED.
DiskLibError
NeedTables(const SparseExtent *e)
{
   return e->tables == nullptr || e->file == nullptr ? DISKLIBERR_FAILED : DISKLIBERR_SUCCESS;
}

/* The operations that rewrite the file need it open for writing. */
DiskLibError
NeedWritable(const SparseExtent *e)
{
   DiskLibError err = NeedTables(e);
   if (DiskLib_IsSuccess(err) && (e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      err = DISKLIBERR_READ_ONLY;
   }
   return err;
}

/* Every stored grain (entry >= 2) in directory order. */
DiskLibError
GrainList(SparseExtent *e, std::vector<GrainRecord> *list)
{
   // Records are appended to the list, so callers pass an empty one. If a table fails to load, the
   // list holds just the grains found up to that point and must not be taken as complete.
   SparseTables *t = e->tables;
   for (uint32_t d = 0; d < t->gd.count; d++) {
      const uint32_t *table = nullptr;
      DiskLibError err = SparseExtentLoadTable(e, d, &table);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      // A null table means the directory slot has no table, so all its grains are holes and the
      // slot is skipped.
      for (uint32_t i = 0; table != nullptr && i < t->gtesPerGT; i++) {
         // Entry 0 is a hole and entry 1 a grain of zeros with no data in the file; values from 2
         // up are the file sector where the grain's data starts.
         if (table[i] > 1) {
            list->push_back({d, i, table[i]});
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

// First sector of the grain within the extent, found from its table position alone. With 512
// entries per table and grains of 128 sectors, d 2 and entry 5 give (2 * 512 + 5) * 128 = 131712.
// Callers that need the place in the whole disk add extentStart. The cast keeps the product in 64
// bits.
uint64_t
DiskSectorOf(const SparseTables *t, const GrainRecord &g)
{
   return ((uint64_t)g.d * t->gtesPerGT + g.entry) * t->grainSize;
}

/* Sets one entry and writes both copies of its table at once, then syncs. */
DiskLibError
SetEntryNow(SparseExtent *e, const GrainRecord &g, uint32_t value)
{
   // The cached table is changed first because the write that follows takes its content from
   // there. The sync makes the new entry durable before the caller goes on to overwrite the
   // sectors that the old entry named.
   GTCache_SetEntry(e->tables->cache, g.d, g.entry, value);
   DiskLibError err = SparseExtentWriteTable(e, g.d);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   }
   return err;
}

// Moves one whole grain between the file and the buffer exactly as stored, without the key. The
// position is a file sector, unlike the disk sector that PlainGrainRead also needs.
DiskLibError
RawGrainIO(SparseExtent *e, bool isWrite, uint64_t fileSector, uint8_t *buffer)
{
   return SparseTables_BlockIO(e->file, isWrite, buffer, e->tables->grainSize * SECTOR,
                               fileSector * SECTOR);
}

/* Reads a stored grain's plain data (through the disk's key). */
DiskLibError
PlainGrainRead(SparseExtent *e, const GrainRecord &g, uint8_t *buffer)
{
   // Two positions are in play: the data is read at the grain's file sector, while the cipher gets
   // the grain's sector in the whole disk, which includes extentStart. Mixing them up would
   // decrypt to garbage.
   uint64_t bytes = e->tables->grainSize * SECTOR;
   AioMgrIovec v = {buffer, (uint32_t)bytes};
   return DiskLib_MakeErrorFromAioMgr(
      DiskLibCrypt_Queue(e->key, e->file, &v, 1, false, (uint64_t)g.sector * SECTOR, bytes,
                         nullptr, nullptr, DiskSectorOf(e->tables, g) + e->extentStart));
}

/* The first sector after everything the file must keep: metadata, tables, stored grains. */
uint64_t
KeptEnd(SparseExtent *e, const std::vector<GrainRecord> &kept)
{
   // Without a header there is no recorded overhead, so the end of the grain directory is the
   // starting point.
   SparseTables *t = e->tables;
   uint64_t end = e->header != nullptr
                     ? e->header->overhead
                     : t->gdOffset + SparseTables_GDSectors(t->gd.count);
   uint64_t tableSectors = SparseTables_GTBytes(t) / SECTOR;
   // Tables may lie beyond the starting point, among or after the grains, so each table present
   // pushes the end out. Cutting through one would lose the entries of all its grains, even when
   // those grains lie lower in the file.
   for (uint32_t d = 0; d < t->gd.count; d++) {
      if (t->gd.entries[d] != 0) {
         end = std::max<uint64_t>(end, t->gd.entries[d] + tableSectors);
      }
   }
   // The list must carry the sectors after any moves. With an end of 128 so far, grains of 128
   // sectors and the highest kept grain at sector 384, the result is 512.
   for (const GrainRecord &g : kept) {
      end = std::max<uint64_t>(end, (uint64_t)g.sector + t->grainSize);
   }
   return end;
}

/*
 * Releases the grains release() picks and fills their holes with the
 * last grains of the file, then cuts the file after the last one kept.
 */
template <typename Release>
DiskLibError
Compact(SparseExtent *e, DiskLibProgress *progress, Release release)
{
   // release(g, buffer, &drop) decides for one grain whether it goes; it may use the buffer as
   // scratch space. A grain for which it fails is kept.
   std::vector<GrainRecord> list;
   DiskLibError err = GrainList(e, &list);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // File order is what makes the two-ended walk work: holes open at the low end and are filled
   // from the high end. With 128-sector grains at 128, 256, 384 and 512, dropping the one at 256
   // moves the one at 512 there; 384 is then judged and kept, and the file ends at sector 512
   // instead of 640.
   std::sort(list.begin(), list.end(),
             [](const GrainRecord &a, const GrainRecord &b) { return a.sector < b.sector; });
   uint64_t grainBytes = e->tables->grainSize * SECTOR;
   uint8_t *buffer = static_cast<uint8_t *>(SparseTables_AlignedZeroed(grainBytes));
   std::vector<GrainRecord> kept;
   // Records in [front, back) are still to be judged. Each record leaves this range once, from one
   // end or the other, so release() sees a grain at most once and progress counts it once.
   size_t front = 0;
   size_t back = list.size();   /* one past the last grain not yet handled */
   const char *step = "read";
   while (DiskLib_IsSuccess(err) && front < back) {
      GrainRecord g = list[front++];
      bool drop = false;
      err = release(g, buffer, &drop);
      DiskLibProgressAdd(progress, grainBytes);
      if (!DiskLib_IsSuccess(err) || !drop) {
         kept.push_back(g);
         continue;
      }
      step = "release";
      // The entry is cleared on the disk before the hole is filled. Otherwise a crash after the
      // copy could leave two entries naming the same sectors, one of them reading another grain's
      // data.
      err = SetEntryNow(e, g, 0);
      // Looks from the end of the file for a grain worth moving into the hole at g.sector.
      // Trailing grains that are themselves released need no filling, since they lie above
      // whatever is kept. If front meets back first, the hole stays empty and falls beyond the
      // grains kept.
      while (DiskLib_IsSuccess(err) && front < back) {
         GrainRecord b = list[--back];
         bool dropBack = false;
         step = "read";
         err = release(b, buffer, &dropBack);
         DiskLibProgressAdd(progress, grainBytes);
         if (!DiskLib_IsSuccess(err)) {
            kept.push_back(b);
            break;
         }
         if (dropBack) {
            step = "release";
            err = SetEntryNow(e, b, 0);
            continue;
         }
         step = "move";
         // The grain is read again even though release() may just have read it: the buffer can
         // hold decrypted data then, and what goes into the hole must be the stored bytes.
         err = RawGrainIO(e, false, b.sector, buffer);
         if (DiskLib_IsSuccess(err)) {
            err = RawGrainIO(e, true, g.sector, buffer);
         }
         if (DiskLib_IsSuccess(err)) {
            // The data has to be on the disk before the entry names its new place. Until
            // SetEntryNow succeeds, the entry still names the old sectors, which are untouched.
            err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
         }
         if (DiskLib_IsSuccess(err)) {
            err = SetEntryNow(e, b, g.sector);
         }
         // If the move failed, the record keeps its old sector, in line with the entry that was
         // last known to be good.
         b.sector = DiskLib_IsSuccess(err) ? g.sector : b.sector;
         kept.push_back(b);
         break;
      }
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": %s of grain %u/%u failed: %s\n", e->path, step,
                     g.d, g.entry, DiskLib_ErrorText(err));
      }
   }
   for (size_t i = front; i < back; i++) {
      kept.push_back(list[i]);
   }
   free(buffer);
   // Cancelling becomes an error so that the write-back and the cut below are skipped. Grains
   // released or moved before that already have their entries on the disk through SetEntryNow; the
   // file merely keeps its length.
   if (progress != nullptr && progress->cancelled && DiskLib_IsSuccess(err)) {
      err = DISKLIBERR_CANCELLED;
   }
   if (DiskLib_IsSuccess(err)) {
      err = SparseExtentWriteBack(e, true);
   }
   if (DiskLib_IsSuccess(err)) {
      uint64_t end = KeptEnd(e, kept);
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_SetSize(e->file, end * SECTOR));
      if (DiskLib_IsSuccess(err)) {
         // Both values follow the cut, one in sectors and the other in bytes; leaving either at
         // the old length would have it describe space the file no longer has.
         e->allocationEnd = end;
         e->cachedFileSize = end * SECTOR;
      } else {
         Log_Message("DISKLIB-SPARSE: \"%s\": cannot cut the file: %s\n", e->path,
                     DiskLib_ErrorText(err));
      }
   }
   return err;
}

/* ---- Copy into a new file ---- */

struct CopyWalkCounter {
   // Number of copy walks now running, over all extents. Guarded, like savedLimit, by the lock
   // from DiskLibSparseLock().
   uint32_t walks;
   // The limit in force before the first walk lowered it; meaningful while walks is above 0.
   uint32_t savedLimit;
};
CopyWalkCounter copyWalks;

/* While any copy walk runs every extent coalesces at most one grain. */
void
CopyWalkStart(void)
{
   SyncMutex *lock = DiskLibSparseLock();
   SyncMutex_Lock(lock);
   // The first walk alone saves the limit. If a second, overlapping walk saved it too, it would
   // record the lowered value 1, and the real limit would be lost when the walks end.
   if (copyWalks.walks++ == 0) {
      copyWalks.savedLimit = DiskLib_Options()->maxNumGrainsCoalesced;
      DiskLib_Options()->maxNumGrainsCoalesced = 1;
   }
   SyncMutex_Unlock(lock);
}

void
CopyWalkEnd(void)
{
   SyncMutex *lock = DiskLibSparseLock();
   SyncMutex_Lock(lock);
   // The last walk to end restores the limit, whatever order the walks finish in. Each
   // CopyWalkStart needs one matching CopyWalkEnd, also when the copy fails, or the limit stays at
   // 1 for the whole process.
   if (--copyWalks.walks == 0) {
      DiskLib_Options()->maxNumGrainsCoalesced = copyWalks.savedLimit;
   }
   SyncMutex_Unlock(lock);
}

std::string
Quoted(const std::string &path)
{
   return "\"" + path + "\"";
}

// Takes what follows the last slash or backslash, so both separator styles work; a path with
// neither is returned whole.
std::string
BaseName(const std::string &path)
{
   size_t slash = path.find_last_of("/\\");
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces File_GetFreeSpace while it is set; null goes back to the real query. It is shared by
// every extent in the process.
SparseFreeSpaceFn freeSpaceProbe = nullptr;

uint64_t
FreeSpace(const char *path)
{
   return freeSpaceProbe != nullptr ? freeSpaceProbe(path) : File_GetFreeSpace(path);
}

/* Makes and opens the temporary copy of the extent (empty, same form). */
DiskLibError
MakeCopy(SparseExtent *e, std::string *tmpPath, SparseExtent **copy)
{
   const DiskLibOptions *o = DiskLib_Options();
   const char *suffix = o->tmpShrinkDefragExtension != nullptr ? o->tmpShrinkDefragExtension
                                                               : ".tmp";
   // The present file size serves as the estimate of what the copy needs, whatever the copy may
   // end up saving. It is checked first beside the extent and then, if that is too small, in the
   // configured temporary directory.
   uint64_t size = 0;
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(e->file, &size));
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   *tmpPath = std::string(e->path) + suffix;
   if (FreeSpace(tmpPath->c_str()) < size) {
      Log_Message("DISKLIB-SPARSE: \"%s\": too little space beside the file for its copy\n",
                  e->path);
      if (o->tmpDirectory == nullptr || o->tmpDirectory[0] == '\0') {
         return DISKLIBERR_NO_SPACE;
      }
      std::string dir = o->tmpDirectory;
      if (dir.back() != '/' && dir.back() != '\\') {
         dir += '/';
      }
      *tmpPath = dir + BaseName(e->path) + suffix;
      if (FreeSpace(tmpPath->c_str()) < size) {
         Log_Message("DISKLIB-SPARSE: \"%s\": %llu bytes do not fit in the temporary directory "
                     "either\n", e->path, (unsigned long long)size);
         return DISKLIBERR_NO_SPACE;
      }
   }
   // A missing file is the normal case and is not logged. Another failure is just logged here, and
   // the creation that follows decides whether the copy can be made.
   if (File_Unlink(tmpPath->c_str()) != 0 && errno != ENOENT) {
      Log_Message("DISKLIB-SPARSE: cannot remove the stale \"%s\": %s\n", tmpPath->c_str(),
                  strerror(errno));
   }
   // The create record describes e itself, which gives the copy the same form. Only the path
   // changes; the record owns that string, so the old one is freed and a heap copy takes its
   // place.
   SparseCreateParams *rec = SparseExtent_GetCreateRecord(e);
   free(const_cast<char *>(rec->path));
   rec->path = MEM_STRDUP_OR_DIE(tmpPath->c_str());
   err = SparseExtent_Create(rec);
   // Taken before the record is freed, because the descriptor step below still needs it.
   uint64_t descriptorSize = rec->descriptorSize;
   SparseExtent_FreeCreateRecord(rec);
   if (DiskLib_IsSuccess(err)) {
      // The copy is about to be filled, so flags that would open it read-only or just for
      // information are dropped; the other flags match those of e.
      uint32_t flags = e->openFlags & ~(DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY);
      // The copy gets the same extentStart and key as e, so its grains have the same place in the
      // disk and are encrypted under the same key.
      err = SparseExtent_OpenKeyed(flags, Quoted(*tmpPath).c_str(), "", 0, e->extentStart,
                                   e->key, copy);
      if (!DiskLib_IsSuccess(err) && File_Unlink(tmpPath->c_str()) != 0) {
         Log_Message("DISKLIB-SPARSE: cannot remove \"%s\": %s\n", tmpPath->c_str(),
                     strerror(errno));
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   AioMgr_SetHint((*copy)->file, true);
   // An embedded descriptor is copied as raw sectors. Source and target each use the offset from
   // their own header.
   if (descriptorSize != 0) {
      uint64_t bytes = descriptorSize * SECTOR;
      uint8_t *area = static_cast<uint8_t *>(SparseTables_AlignedZeroed(bytes));
      err = SparseTables_BlockIO(e->file, false, area, bytes, e->header->descriptorOffset * SECTOR);
      if (DiskLib_IsSuccess(err)) {
         err = SparseTables_BlockIO((*copy)->file, true, area, bytes,
                                    (*copy)->header->descriptorOffset * SECTOR);
      }
      free(area);
      if (!DiskLib_IsSuccess(err)) {
         /* The copy's file stays until the next copy removes it as stale. */
         Log_Message("DISKLIB-SPARSE: \"%s\": copying the descriptor failed: %s\n", e->path,
                     DiskLib_ErrorText(err));
         SparseExtent_Close(*copy);
         *copy = nullptr;
      }
   }
   return err;
}

/* Copies every grain of e into copy; mode 1 stores no all-zero data. */
DiskLibError
CopyGrains(SparseExtent *e, SparseExtent *copy, bool shrinking, DiskLibProgress *progress)
{
   SparseTables *t = e->tables;
   uint64_t g = t->grainSize;
   uint64_t capacity = SparseExtent_Capacity(e);
   std::vector<uint8_t> buffer(g * SECTOR);
   // For a shrink this flag is what CopyAndReplace put in the copy's header just before, so the
   // header must be set up before this walk starts. A copy without a header has no zero grains.
   bool zeroGrains = copy->header != nullptr &&
                     (copy->header->flags & SPARSE_FLAG_ZEROED_GTE) != 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t s = 0; DiskLib_IsSuccess(err) && s < capacity; s += g) {
      // The last grain may be cut short by the capacity: with 300 sectors and grains of 128, the
      // walk handles 128, 128 and then 44 sectors.
      uint64_t n = std::min(g, capacity - s);
      uint64_t d = SparseTables_TableIndex(t, s);
      const uint32_t *table = nullptr;
      err = SparseExtentLoadTable(e, d, &table);
      uint32_t gte = table != nullptr ? table[SparseTables_EntryIndex(t, s)] : 0;
      // A hole is not written, so it stays a hole in the copy, and it adds nothing to the
      // progress. After a load error, continue leads to the loop condition, which ends the walk.
      if (!DiskLib_IsSuccess(err) || gte == 0) {
         continue;
      }
      // A zero grain has no data in the file, so the buffer is filled here instead of being read.
      if (gte == 1) {
         memset(buffer.data(), 0, n * SECTOR);
      } else {
         err = SparseExtent_Read(e, s, n, buffer.data(), nullptr, nullptr);
      }
      bool zero = DiskLib_IsSuccess(err) && SparseExtentIsAllZero(buffer.data(), n * SECTOR);
      // All-zero data is left out when shrinking into a copy without zero grains. Defragmentation
      // passes every allocated grain on to SparseExtent_Write, zero or not, and so does a shrink
      // whose copy keeps zero grains.
      if (DiskLib_IsSuccess(err) && !(shrinking && zero && !zeroGrains)) {
         err = SparseExtent_Write(copy, s, n, buffer.data(), nullptr, nullptr);
      }
      DiskLibProgressAdd(progress, n * SECTOR);
      // Reported as an error so that CopyAndReplace discards the unfinished copy and leaves the
      // old file in place.
      if (progress != nullptr && progress->cancelled && DiskLib_IsSuccess(err)) {
         err = DISKLIBERR_CANCELLED;
      }
   }
   return err;
}

/* Takes the reopened extent's state into e, which keeps its identity. */
void
TakeOver(SparseExtent *e, SparseExtent *fresh)
{
   // The old tables and headers go first, since the pointers to them are overwritten below. The
   // address of e, its path, key and extentStart stay, so holders of the pointer need not notice
   // the change.
   SparseExtentFreeTables(e);
   free(e->header);
   free(e->legacyHeader);
   e->file = fresh->file;
   e->allocationEnd = fresh->allocationEnd;
   e->openFlags = fresh->openFlags;
   e->tables = fresh->tables;
   e->writeBack = fresh->writeBack;
   e->header = fresh->header;
   e->legacyHeader = fresh->legacyHeader;
   e->compressor = fresh->compressor;
   e->cachedFileSize = fresh->cachedFileSize;
   e->markerDataWritten = false;
   // The tables came with a name that belongs to fresh, which is closed below; e->path lives as
   // long as e does.
   e->tables->fileName = e->path;
   // Clearing these pointers hands their ownership to e. Without it, closing fresh would close the
   // file and free the tables and headers that e now uses.
   fresh->file = nullptr;
   fresh->tables = nullptr;
   fresh->writeBack = nullptr;
   fresh->header = nullptr;
   fresh->legacyHeader = nullptr;
   SparseExtent_Close(fresh);
}

DiskLibError
CopyAndReplace(SparseExtent *e, bool shrinking, bool zeroGrains, DiskLibProgress *progress)
{
   // Both the defragmentation and the copying shrink come through here. Until the old file is
   // closed further down, each failure returns with e still on its old, open file.
   DiskLibError err = NeedWritable(e);
   if (DiskLib_IsSuccess(err) && e->largeTable) {
      err = DISKLIBERR_NOT_SUPPORTED;
   }
   std::string tmpPath;
   SparseExtent *copy = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = MakeCopy(e, &tmpPath, &copy);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot make the copy: %s\n", e->path,
                  DiskLib_ErrorText(err));
      return err;
   }
   if (copy->header != nullptr) {
      // The copy starts from the flags of e. A shrink then sets or clears the zero-grain flag
      // according to zeroGrains, while defragmentation leaves it as it was.
      uint32_t flags = e->header->flags;
      if (shrinking && zeroGrains) {
         flags |= SPARSE_FLAG_ZEROED_GTE;
      } else if (shrinking && (flags & SPARSE_FLAG_ZEROED_GTE) != 0) {
         Log_Message("DISKLIB-SPARSE: \"%s\": the copy keeps no zero grains\n", e->path);
         flags &= ~SPARSE_FLAG_ZEROED_GTE;
      }
      /* The copy's own redundancy stays as its open made it. */
      flags = (flags & ~SPARSE_FLAG_REDUNDANT) | (copy->header->flags & SPARSE_FLAG_REDUNDANT);
      // The header's flags and version and the flags kept with the tables must agree, so they are
      // changed together and before any grain is written.
      copy->header->flags = flags;
      copy->header->version = SparseTables_HeaderVersion(flags);
      copy->tables->flags = flags;
   }
   // Table writes are put off until a flush, as the unfinished copy is thrown away on failure and
   // has no need of current tables on the disk meanwhile.
   copy->writeBack->gtPolicy = DISKLIB_POLICY_DELAY_TO_FLUSH;
   copy->writeBack->rgtPolicy = DISKLIB_POLICY_DELAY_TO_FLUSH;
   CopyWalkStart();
   err = CopyGrains(e, copy, shrinking, progress);
   CopyWalkEnd();
   // Closing writes out what was delayed, so its result counts as much as that of the walk: a copy
   // that failed to close must not replace the extent. An earlier error from the walk takes
   // precedence.
   DiskLibError closeErr = SparseExtent_Close(copy);
   err = DiskLib_IsSuccess(err) ? closeErr : err;
   if (!DiskLib_IsSuccess(err)) {
      if (File_Unlink(tmpPath.c_str()) != 0) {
         Log_Message("DISKLIB-SPARSE: cannot remove \"%s\": %s\n", tmpPath.c_str(),
                     strerror(errno));
      }
      return err;
   }
   /*
    * The old file's tables are current before it goes (nothing is left to
    * write). The copy is renamed over it in one step, so at every moment
    * the extent's name holds either the old file or the whole copy; the
    * rename also works while the descriptor keeps the old file open.
    */
   AioMgr_Close(e->file);
   e->file = nullptr;
   if (!File_MoveIntoPlace(e->path, tmpPath.c_str())) {
      // The error is kept while the extent is reopened below. Its name still holds the old file
      // then, so e becomes usable again and the caller still learns that the operation failed.
      err = DiskLib_MakeErrorFromSystem((uint32_t)errno);
      Log_Message("DISKLIB-SPARSE: cannot rename \"%s\" over \"%s\"\n", tmpPath.c_str(),
                  e->path);
      if (File_Unlink(tmpPath.c_str()) != 0) {
         Log_Message("DISKLIB-SPARSE: cannot remove \"%s\": %s\n", tmpPath.c_str(),
                     strerror(errno));
      }
   }
   SparseExtent *fresh = nullptr;
   // Opening by name picks up whichever file is there now, the copy or, after a failed rename, the
   // old one.
   DiskLibError reopen = SparseExtent_OpenKeyed(e->openFlags, Quoted(e->path).c_str(), "", 0,
                                                e->extentStart, e->key, &fresh);
   if (!DiskLib_IsSuccess(reopen)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot reopen the extent: %s\n", e->path,
                  DiskLib_ErrorText(reopen));
      // The tables describe a file that is no longer open. With e->file null as well, NeedTables
      // turns later operations away.
      SparseExtentFreeTables(e);
      return reopen;
   }
   AioMgr_SetHint(fresh->file, true);
   TakeOver(e, fresh);
   return err;
}

/* ---- Table slots ---- */

DiskLibError
SlotFragmentation(DiskExtent *x, uint64_t *fragmented, uint64_t *allocated)
{
   return SparseExtent_GetFragmentation(SparseExtent_Of(x), fragmented, allocated);
}

// The work is finished before this returns. Its result reaches the caller through the completion,
// counted as the extent's whole capacity in bytes, and DISKLIBERR_PENDING tells the caller to look
// there, also after a failure.
DiskLibError
SlotDefragment(DiskExtent *x, DiskLibCompletion *completion, DiskLibProgress *progress)
{
   SparseExtent *e = SparseExtent_Of(x);
   DiskLibError err = SparseExtent_Defragment(e, progress);
   DiskLibIO_CompletePart(completion, SparseExtent_Capacity(e) * SECTOR, err);
   return DISKLIBERR_PENDING;
}

// Reports in the same way as SlotDefragment: errors, including an unsupported shrink type, arrive
// through the completion and not as the return value.
DiskLibError
SlotShrink(DiskExtent *x, DiskLibCompletion *completion, DiskLibProgress *progress,
           bool zeroGrains, uint32_t type)
{
   SparseExtent *e = SparseExtent_Of(x);
   DiskLibError err = SparseExtent_Shrink(e, progress, zeroGrains, type);
   DiskLibIO_CompletePart(completion, SparseExtent_Capacity(e) * SECTOR, err);
   return DISKLIBERR_PENDING;
}

DiskLibError
SlotUsedSpace(bool, DiskExtent *x, uint64_t *sectors)
{
   return SparseExtent_GetUsedSpace(SparseExtent_Of(x), sectors);
}

DiskLibError
SlotMarkBlocks(DiskExtent *x, uint64_t blockSize, DiskLibProgress *progress, uint8_t *bitmap)
{
   return SparseExtent_MarkBlocks(SparseExtent_Of(x), blockSize, progress, bitmap);
}

DiskLibError
SlotAllocationMap(DiskExtent *x, uint64_t blockSize, uint8_t *bitmap, uint64_t *metadataEnd)
{
   return SparseExtent_GetAllocationMap(SparseExtent_Of(x), blockSize, bitmap, metadataEnd);
}

}  // namespace

void
SparseExtentSetFreeSpaceProbe(SparseFreeSpaceFn probe)
{
   freeSpaceProbe = probe;
}

void
SparseExtentMaintenanceOps(DiskExtentOps *ops)
{
   ops->GetFragmentation = SlotFragmentation;
   ops->Defragment = SlotDefragment;
   ops->Shrink = SlotShrink;
   ops->GetUsedSpace = SlotUsedSpace;
   ops->MarkBlocks = SlotMarkBlocks;
   ops->GetAllocationMap = SlotAllocationMap;
}

DiskLibError
SparseExtent_GetFragmentation(SparseExtent *e, uint64_t *fragmented, uint64_t *allocated)
{
   *fragmented = *allocated = 0;
   DiskLibError err = NeedTables(e);
   SparseTables *t = e->tables;
   for (uint32_t d = 0; DiskLib_IsSuccess(err) && d < t->gd.count; d++) {
      const uint32_t *table = nullptr;
      err = SparseExtentLoadTable(e, d, &table);
      for (uint32_t i = 0; DiskLib_IsSuccess(err) && table != nullptr && i < t->gtesPerGT; i++) {
         if (table[i] <= 1) {
            continue;
         }
         ++*allocated;
         // A grain counts as fragmented when the next entry of the same table is stored but does
         // not directly follow it in the file. Entries 128, 256, 512 with 128-sector grains give
         // one, as 256 + 128 is not 512, which is 33% of three. A neighbour that is a hole does
         // not count, nor does the step from one table to the next. With a compressor the count
         // stays 0.
         if (e->compressor == nullptr && i + 1 < t->gtesPerGT && table[i + 1] > 1 &&
             table[i + 1] != table[i] + t->grainSize) {
            ++*fragmented;
         }
      }
   }
   if (DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": %llu%% fragmented (%u tables, %llu of %llu grains)\n",
                  e->path,
                  (unsigned long long)(*allocated != 0 ? *fragmented * 100 / *allocated : 0),
                  t->gd.count, (unsigned long long)*fragmented, (unsigned long long)*allocated);
   }
   return err;
}

DiskLibError
SparseExtent_GetAllocationMap(SparseExtent *e, uint64_t blockSize, uint8_t *bitmap,
                              uint64_t *metadataEnd)
{
   DiskLibError err = NeedTables(e);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   SparseTables *t = e->tables;
   uint64_t block = blockSize != 0 ? blockSize : t->grainSize;
   // Blocks must divide the grain evenly, so that each grain covers whole blocks; a blockSize of 0
   // stands for one block per grain.
   if (block > t->grainSize || t->grainSize % block != 0) {
      return DISKLIBERR_FAILED;
   }
   std::vector<GrainRecord> list;
   err = GrainList(e, &list);
   for (const GrainRecord &g : list) {
      // Bits are numbered from the start of the whole disk, not of the extent, so several extents
      // can fill one bitmap. With 128-sector grains and 64-sector blocks, the grain at disk sector
      // 256 sets bits 4 and 5. Bits are just added, so the caller clears the bitmap beforehand.
      uint64_t first = (e->extentStart + DiskSectorOf(t, g)) / block;
      for (uint64_t b = first; b < first + t->grainSize / block; b++) {
         bitmap[b / 8] |= (uint8_t)(1u << (b % 8));
      }
   }
   *metadataEnd = e->header != nullptr ? e->header->overhead
                                       : 4 + SparseTables_GDSectors(t->gd.count);
   return err;
}

DiskLibError
SparseExtent_GetUsedSpace(SparseExtent *e, uint64_t *sectors)
{
   *sectors = 0;
   DiskLibError err = NeedTables(e);
   uint64_t bytes = 0;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(e->file, &bytes));
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   SparseTables *t = e->tables;
   uint64_t fileSectors = bytes / SECTOR;
   // With a compressor the file size says little about the data held, so the result is the grain
   // count times the full grain size, that is, the space before compression.
   if (e->compressor != nullptr) {
      std::vector<GrainRecord> list;
      err = GrainList(e, &list);
      *sectors = list.size() * t->grainSize;
      return err;
   }
   uint64_t metadata;
   if (e->header != nullptr) {
      metadata = e->header->overhead;
   } else {
      // Without a header the tables are not covered by a recorded overhead, so those present are
      // counted from the directory and taken off the file size together with the directory itself.
      uint64_t tables = 0;
      for (uint32_t d = 0; d < t->gd.count; d++) {
         tables += t->gd.entries[d] != 0 ? 1 : 0;
      }
      metadata = t->gdOffset + SparseTables_GDSectors(t->gd.count) +
                 tables * (SparseTables_GTBytes(t) / SECTOR);
   }
   *sectors = fileSectors > metadata ? fileSectors - metadata : 0;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtent_MarkBlocks(SparseExtent *e, uint64_t blockSize, DiskLibProgress *progress,
                        const uint8_t *bitmap)
{
   DiskLibError err = NeedWritable(e);
   if (!DiskLib_IsSuccess(err) || e->compressor != nullptr || e->largeTable) {
      // An error from NeedWritable goes first. Otherwise the form is not supported: Compact moves
      // grains as slots of one fixed size, which compressed grains do not fill.
      return DiskLib_IsSuccess(err) ? DISKLIBERR_NOT_SUPPORTED : err;
   }
   SparseTables *t = e->tables;
   uint64_t block = blockSize != 0 ? blockSize : t->grainSize;
   if (block > t->grainSize || t->grainSize % block != 0) {
      Log_Message("DISKLIB-SPARSE: \"%s\": blocks of %llu sectors do not divide the grain\n",
                  e->path, (unsigned long long)block);
      return DISKLIBERR_FAILED;
   }
   /* A grain is released only when all its blocks are marked: no unmarked data is lost. */
   auto marked = [&](const GrainRecord &g, uint8_t *, bool *drop) {
      uint64_t first = (e->extentStart + DiskSectorOf(t, g)) / block;
      *drop = true;
      // Stops at the first unmarked block. With 128-sector grains and 64-sector blocks, a grain
      // over bits 4 and 5 is kept if just bit 4 is set.
      for (uint64_t b = first; b < first + t->grainSize / block && *drop; b++) {
         *drop = (bitmap[b / 8] & (1u << (b % 8))) != 0;
      }
      return DISKLIBERR_SUCCESS;
   };
   return Compact(e, progress, marked);
}

DiskLibError
SparseExtent_Defragment(SparseExtent *e, DiskLibProgress *progress)
{
   return CopyAndReplace(e, false, false, progress);
}

DiskLibError
SparseExtent_Shrink(SparseExtent *e, DiskLibProgress *progress, bool zeroGrains, uint32_t type)
{
   if (e->largeTable) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   if (type == SPARSE_SHRINK_COPY || type == SPARSE_SHRINK_COPY2) {
      return CopyAndReplace(e, true, zeroGrains, progress);
   }
   // Shrinking in place turns zero grains into holes, so a request to keep them as zero grains is
   // refused, as are unknown types and extents without a header.
   if (type != SPARSE_SHRINK_IN_PLACE || zeroGrains || e->header == nullptr) {
      Log_Message("DISKLIB-SPARSE: \"%s\": shrink type %u%s is not supported\n", e->path, type,
                  zeroGrains ? " with zero grains" : "");
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = NeedWritable(e);
   if (!DiskLib_IsSuccess(err) || e->compressor != nullptr) {
      return DiskLib_IsSuccess(err) ? DISKLIBERR_NOT_SUPPORTED : err;
   }
   // Judges the decrypted data, since zeros are not recognisable in encrypted form. A failed read
   // leaves drop false and returns the error, which stops Compact with the grain still in place.
   auto allZero = [&](const GrainRecord &g, uint8_t *buffer, bool *drop) {
      DiskLibError rerr = PlainGrainRead(e, g, buffer);
      *drop = DiskLib_IsSuccess(rerr) &&
              SparseExtentIsAllZero(buffer, e->tables->grainSize * SECTOR);
      return rerr;
   };
   return Compact(e, progress, allZero);
}
