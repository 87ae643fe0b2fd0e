/*
 * sparseExtentOps.cpp --
 *
 *    The sparse back end as extent type 0: its operation table and the
 *    entries that serve a link (mapping a piece by grain state, the I/O of
 *    a piece, information and parameter records, the descriptor line,
 *    write-policy switches and the periodic poll), and the small
 *    type-level helpers the descriptor and creation code call.
 *
 *    Pieces: the caller owns the piece it hands in and frees it when the
 *    call returns; what is handed on is cut from a copy and freed here
 *    after the hand-on returns. Every byte of a piece is accounted to the
 *    completion record exactly once, here or by the I/O it was queued as;
 *    the entries then return pending.
 *
 *    Reads of stored plain grains are queued asynchronously (a run of
 *    grains stored one after another as one transfer); writes that
 *    allocate, and everything compressed, run synchronously in the
 *    caller's thread, so that writers of one new grain are serialised by
 *    the one-call-at-a-time rule of an open disk.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibStats.h"
#include "disklib/diskLink.h"
#include "disklib/sparseCheck.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "disklib/sparseGrain.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/mem.h"
#include "unicode/unicode.h"

namespace {

constexpr uint64_t SECTOR = 512;
/* The chain word of maintenance pieces: no chain, pieces are whole grains. */
DiskChain *const NO_CHAIN = reinterpret_cast<DiskChain *>((uintptr_t)0xdeadbeef);

enum : uint32_t { STATE_ALLOCATED = 0, STATE_UNALLOCATED = 1, STATE_ZERO = 2 };

uint32_t
StateOf(uint32_t gte)
{
   return gte == 0 ? STATE_UNALLOCATED : gte == 1 ? STATE_ZERO : STATE_ALLOCATED;
}

/*
 * The run of sectors from s (at most left) that shares its first grain's
 * state: with coalescing, following grains of the same table join while
 * they have the same state (stored ones right after each other), up to
 * the option's grain count. *gte gets the first grain's entry.
 */
DiskLibError
Run(SparseExtent *e, uint64_t s, uint64_t left, bool coalesce, uint64_t *run, uint32_t *gte)
{
   SparseTables *t = e->tables;
   uint64_t g = t->grainSize;
   uint64_t d = SparseTables_TableIndex(t, s);
   uint64_t tableEnd = (d + 1) * g * t->gtesPerGT;
   const uint32_t *table = nullptr;
   DiskLibError err = SparseExtentLoadTable(e, d, &table);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (table == nullptr) {
      /* No table (legacy): the whole span reads from the parent. */
      *gte = 0;
      *run = std::min(left, tableEnd - s);
      return DISKLIBERR_SUCCESS;
   }
   uint64_t entry = SparseTables_EntryIndex(t, s);
   *gte = table[entry];
   uint64_t end = (s / g + 1) * g;
   uint32_t limit = DiskLib_Options()->maxNumGrainsCoalesced;
   uint32_t grains = 1;
   uint32_t previous = *gte;
   while (coalesce && end < s + left && end < tableEnd && grains < limit) {
      uint32_t next = table[entry + grains];
      bool joins = StateOf(*gte) == STATE_ALLOCATED
                      ? StateOf(next) == STATE_ALLOCATED && next == previous + g
                      : next == *gte;
      if (!joins) {
         break;
      }
      previous = next;
      grains++;
      end += g;
   }
   *run = std::min(left, end - s);
   uint32_t stress = DiskLib_Options()->sparseSplitStress;
   if (stress != 0) {
      *run = std::min<uint64_t>(*run, stress);
   }
   return DISKLIBERR_SUCCESS;
}

bool
Coalescing(const SparseExtent *e)
{
   return DiskLib_Options()->grainCoalescing && e->compressor == nullptr;
}

/* Accounts a piece that failed or was served at once. */
void
Finish(DiskLibCompletion *completion, const AioMgrRequest *piece, DiskLibError err)
{
   DiskLibIO_CompletePart(completion, piece->byteCount, err);
}

DiskLibError
SparseExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                        AioMgrRequest *piece, DiskLibCompletion *completion,
                        DiskLibPieceOverride override, uint32_t flags)
{
   SparseExtent *e = SparseExtent_Of(extent);
   if (e->tables == nullptr || link == nullptr) {
      return e->tables == nullptr ? DISKLIBERR_INFO_ONLY : DISKLIBERR_FAILED;
   }
   const DiskLinkOps *linkOps =
      static_cast<const DiskLinkOps *>(reinterpret_cast<DiskObject *>(link)->ops);
   DiskLibStats_ExtentPiece(chain, e->tables->grainSize * SECTOR, piece, e->path);
   AioMgrRequest *work = AioMgr_CopyRequest(piece);
   bool coalesce = Coalescing(e);
   /* The new grains of the runs handed on go out together once the piece is mapped. */
   bool batch = piece->isWrite != 0 && SparseExtentBeginBatch(e);
   while (work->sectorCount > 0) {
      uint64_t run = 0;
      uint32_t gte = 0;
      DiskLibError err = Run(e, work->startSector, work->sectorCount, coalesce, &run, &gte);
      if (!DiskLib_IsSuccess(err)) {
         Finish(completion, work, err);
         break;
      }
      AioMgrRequest *sub = AioMgr_SplitRequest(work, run, SECTOR);
      err = linkOps->PieceReady(link, chain, extent, sub, completion, StateOf(gte), override,
                                flags);
      if (err != DISKLIBERR_PENDING) {
         Finish(completion, sub, DiskLib_IsSuccess(err) ? DISKLIBERR_FAILED : err);
      }
      AioMgr_FreeRequest(sub);
   }
   AioMgr_FreeRequest(work);
   if (piece->isWrite != 0) {
      SparseExtentEndBatch(e, batch);   /* may complete the request: e is not touched after */
   }
   return DISKLIBERR_PENDING;
}

/* ---- Parent reads through the chain below the extent's link ---- */

struct ParentWait {
   bool done;
   DiskLibError result;
};

void
ParentDone(void *data, DiskLibError result)
{
   ParentWait *w = static_cast<ParentWait *>(data);
   w->result = result;
   w->done = true;
}

/*
 * Where a write's missing sectors come from: the chain, the extent's place
 * in its link, and the capacity of the parent below the extent's link
 * (sectors past it read as zeros).
 */
struct ParentSource {
   DiskChain *chain;
   uint64_t linkStart;
   uint64_t parentCapacity;
};

/*
 * The capacity of the link below the one that holds the extent, asked once
 * and kept: 0 for a base. An extent that is not found in the chain takes
 * the chain's capacity.
 */
uint64_t
ParentCapacity(SparseExtent *e, DiskChain *chain)
{
   if (e->parentCapacityKnown) {
      return e->parentCapacity;
   }
   DiskExtent *self = reinterpret_cast<DiskExtent *>(e);
   uint64_t capacity = chain->capacity;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      bool here = false;
      for (DiskExtentNode *x = n->link->extents; x != nullptr && !here; x = x->next) {
         here = x->extent == self;
      }
      if (here) {
         capacity = n->next != nullptr ? n->next->link->capacity : 0;
         break;
      }
   }
   e->parentCapacity = capacity;
   e->parentCapacityKnown = true;
   return capacity;
}

/*
 * Reads sectors of an unallocated grain through the disk's chain: the
 * grain maps as unallocated here, so the chain serves it from the parent
 * (or as zeros). Never pulled up into the child by copy-on-read.
 */
DiskLibError
ChainParentRead(void *data, uint64_t sector, uint64_t count, void *buffer)
{
   const ParentSource *src = static_cast<const ParentSource *>(data);
   DiskChain *chain = src->chain;
   /*
    * The last grain of a disk whose capacity is not a whole number of
    * grains reaches past the disk's end, and a child may be larger than
    * its parent: those sectors read as zeros.
    */
   uint64_t start = src->linkStart + sector;
   uint64_t limit = std::min(chain->capacity, src->parentCapacity);
   if (start + count > limit) {
      uint64_t inside = start < limit ? limit - start : 0;
      memset(static_cast<uint8_t *>(buffer) + inside * SECTOR, 0, (count - inside) * SECTOR);
      count = inside;
      if (count == 0) {
         return DISKLIBERR_SUCCESS;
      }
   }
   const DiskChainOps *ops =
      static_cast<const DiskChainOps *>(reinterpret_cast<DiskObject *>(chain)->ops);
   AioMgrRequest *req = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(req, false, src->linkStart + sector, count, SECTOR, buffer);
   ParentWait w = {false, DISKLIBERR_SUCCESS};
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, count * SECTOR, ParentDone, &w, false);
   DiskLibError err = ops->QueueIO(chain, req, &c, DISKLINK_IO_NO_COPY_ON_READ);
   AioMgr_FreeRequest(req);
   if (err != DISKLIBERR_PENDING) {
      return DiskLib_IsSuccess(err) ? DISKLIBERR_FAILED : err;
   }
   /* The chain's pieces complete in their queueing call on this host's I/O managers. */
   if (!w.done) {
      Log_Message("DISKLIB-SPARSE: a parent read did not complete in its call\n");
      return DISKLIBERR_FAILED;
   }
   return w.result;
}

/* Whether every grain of the run [s, s + n) is stored plain (in-place I/O). */
bool
StoredPlain(SparseExtent *e, uint32_t gte)
{
   return e->compressor == nullptr && StateOf(gte) == STATE_ALLOCATED;
}

/*
 * Whether a write of the run at s allocates asynchronously: grains not
 * stored yet, of a plain extent whose table exists. Compressed extents,
 * the cluster variant (which grows its file ahead) and legacy tables not
 * allocated yet take the synchronous path.
 */
bool
Allocates(const SparseExtent *e, uint64_t s, uint32_t gte)
{
   return StateOf(gte) != STATE_ALLOCATED && e->compressor == nullptr && !e->largeTable &&
          e->tables->gd.entries[SparseTables_TableIndex(e->tables, s)] != 0;
}

DiskLibError
SparseExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                  DiskLibCompletion *completion)
{
   SparseExtent *e = SparseExtent_Of(extent);
   if (e->tables == nullptr) {
      return DISKLIBERR_INFO_ONLY;
   }
   bool isWrite = piece->isWrite != 0;
   if (isWrite && (e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DISKLIBERR_READ_ONLY;
   }
   uint64_t capacity = SparseExtent_Capacity(e);
   if (piece->startSector > capacity || piece->sectorCount > capacity - piece->startSector) {
      return DISKLIBERR_OUT_OF_RANGE;
   }
   AioMgrRequest *work = AioMgr_CopyRequest(piece);
   bool coalesce = Coalescing(e);
   bool parent = chain != nullptr && chain != NO_CHAIN;
   bool batch = isWrite && SparseExtentBeginBatch(e);
   while (work->sectorCount > 0) {
      uint64_t s = work->startSector;
      uint64_t run = 0;
      uint32_t gte = 0;
      DiskLibError err = Run(e, s, work->sectorCount, coalesce, &run, &gte);
      if (!DiskLib_IsSuccess(err)) {
         Finish(completion, work, err);
         break;
      }
      if (isWrite && Allocates(e, s, gte)) {
         SparseAllocation *pending = nullptr;
         if (SparseExtentPendingOverlap(e, s, run, &pending)) {
            if (coalesce) {
               coalesce = false;   /* retry grain by grain */
               continue;
            }
            SparseExtentWaitForAllocation(pending, chain, AioMgr_SplitRequest(work, run, SECTOR),
                                          completion);
            continue;
         }
         SparseParentPlace place = {};
         if (parent) {
            DiskExtentNode *node = static_cast<DiskExtentNode *>(e->object.node);
            place.linkStart = node != nullptr ? node->start : 0;
            place.capacity = std::min(chain->capacity, ParentCapacity(e, chain));
         }
         SparseExtentAllocate(e, chain, parent ? &place : nullptr,
                              AioMgr_SplitRequest(work, run, SECTOR), completion,
                              StateOf(gte) == STATE_ZERO);
         continue;
      }
      AioMgrRequest *sub = AioMgr_SplitRequest(work, run, SECTOR);
      uint64_t offset = s % e->tables->grainSize;
      if (StoredPlain(e, gte)) {
         DiskLibIO_QueuePiece(e->key, e->file, sub, ((uint64_t)gte + offset) * SECTOR,
                              completion, s + e->extentStart);
      } else if (!isWrite && StateOf(gte) != STATE_ALLOCATED) {
         AioMgr_ZeroRequest(sub);
         Finish(completion, sub, DISKLIBERR_SUCCESS);
      } else {
         std::vector<uint8_t> buffer(sub->byteCount);
         if (isWrite) {
            IOV_CopyToBuffer(sub->entries, (int)sub->entryCount, buffer.data(), buffer.size());
            DiskExtentNode *node = static_cast<DiskExtentNode *>(e->object.node);
            ParentSource src = {chain, node != nullptr ? node->start : 0,
                                parent ? ParentCapacity(e, chain) : 0};
            err = SparseExtent_Write(e, s, sub->sectorCount, buffer.data(),
                                     parent ? ChainParentRead : nullptr, &src);
         } else {
            err = SparseExtent_Read(e, s, sub->sectorCount, buffer.data(), nullptr, nullptr);
            IOV_CopyFromBuffer(buffer.data(), buffer.size(), sub->entries, (int)sub->entryCount);
         }
         Finish(completion, sub, err);
      }
      AioMgr_FreeRequest(sub);
   }
   AioMgr_FreeRequest(work);
   if (isWrite) {
      SparseExtentEndBatch(e, batch);   /* may complete the piece: e is not touched after */
   }
   return DISKLIBERR_PENDING;
}

/* ---- Records ---- */

DiskLibError
FileSize(SparseExtent *e, uint64_t *bytes)
{
   if ((e->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY)) != 0) {
      *bytes = e->cachedFileSize;
      return DISKLIBERR_SUCCESS;
   }
   if (e->file == nullptr) {
      return DISKLIBERR_FAILED;
   }
   return DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(e->file, bytes));
}

DiskLibError
SparseExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   SparseExtent *e = SparseExtent_Of(extent);
   *info = nullptr;
   uint64_t bytes = 0;
   DiskLibError err = FileSize(e, &bytes);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskExtentInfo *i = DiskExtentInfo_New(e->path, SparseExtent_Capacity(e), bytes,
                                          DISKEXTENT_SPARSE);
   i->grainSize = e->tables != nullptr ? e->tables->grainSize : 0;
   i->compression = e->header != nullptr ? e->header->compressionAlgorithm : 0;
   *info = i;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   SparseExtent *e = SparseExtent_Of(extent);
   if (info == nullptr || info->fileName == nullptr) {
      return DISKLIBERR_FAILED;
   }
   free(e->path);
   e->path = MEM_STRDUP_OR_DIE(info->fileName);
   if (e->tables != nullptr) {
      e->tables->fileName = e->path;
   }
   return DISKLIBERR_SUCCESS;
}

uint32_t
AdapterCode(const char hint[8])
{
   return strncmp(hint, "scsi", 8) == 0 ? 2 : 1;
}

DiskLibError
SparseExtent_GetParams(DiskExtent *extent, DiskExtentParams *p)
{
   SparseExtent *e = SparseExtent_Of(extent);
   const LegacySparseHeader *h = e->legacyHeader;
   if (h == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   memset(p, 0, sizeof *p);
   bool extended = (h->flags & SPARSE_LEGACY_EXTENDED) != 0;
   bool root = (h->flags & SPARSE_LEGACY_ROOT) != 0;
   uint64_t chs = (uint64_t)h->u.rootGeometry.cylinders * h->u.rootGeometry.heads *
                  h->u.rootGeometry.sectorsPerTrack;
   p->extentCount = extended ? h->extentCount : 1;
   p->extentIndex = extended ? h->extentIndex : 0;
   if (root) {
      p->capacity = extended ? h->diskCapacity : chs;
   } else {
      p->capacity = extended ? std::max(h->capacity, h->diskCapacity) : h->capacity;
   }
   p->maxExtentSectors = !extended ? p->capacity
                         : h->maxExtentSectors != 0 ? h->maxExtentSectors
                                                    : (uint64_t)SPARSE_LEGACY_MAX_EXTENT_SECTORS;
   p->contentId = h->generation;
   p->toolsVersion = h->toolsVersion;
   p->hwVersion = h->hwVersion;
   p->adapterType = AdapterCode(h->adapterHint);
   p->hasParent = root ? 0 : 1;
   p->parentContentId = 0xFFFFFFFF;
   if (!root) {
      p->parentContentId = h->parentGeneration;
      p->parentFileName = static_cast<char *>(MEM_CALLOC_OR_DIE(1, sizeof h->u.parentFileName + 1));
      memcpy(p->parentFileName, h->u.parentFileName, sizeof h->u.parentFileName);
   } else if (extended) {
      p->cylinders = h->cylinders;
      p->heads = h->heads;
      p->sectorsPerTrack = h->sectorsPerTrack;
   } else {
      p->cylinders = h->u.rootGeometry.cylinders;
      p->heads = h->u.rootGeometry.heads;
      p->sectorsPerTrack = h->u.rootGeometry.sectorsPerTrack;
   }
   if (root && p->capacity < (uint64_t)p->cylinders * p->heads * p->sectorsPerTrack) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the geometry is larger than the capacity\n", e->path);
      DiskExtentParams_Clear(p);
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtent_SetParams(DiskExtent *extent, const DiskExtentParams *p)
{
   SparseExtent *e = SparseExtent_Of(extent);
   LegacySparseHeader *h = e->legacyHeader;
   if (h == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   if (e->file == nullptr || (e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DISKLIBERR_READ_ONLY;
   }
   const char *hint;
   switch (p->adapterType) {
   case 1:
      hint = "ide";
      break;
   case 2:
      hint = "scsi";
      break;
   case 3:
      Log_Warning("DISKLIB-SPARSE: \"%s\": adapter 3 is kept as scsi\n", e->path);
      hint = "scsi";
      break;
   default:
      Log_Message("DISKLIB-SPARSE: \"%s\": unknown adapter %u\n", e->path, p->adapterType);
      return DISKLIBERR_FAILED;
   }
   if (h->checkedGeneration == h->generation) {
      h->checkedGeneration = p->contentId;
   }
   h->generation = p->contentId;
   bool root = (h->flags & SPARSE_LEGACY_ROOT) != 0;
   if (!root) {
      memset(h->u.parentFileName, 0, sizeof h->u.parentFileName);
      if (p->parentFileName != nullptr) {
         memcpy(h->u.parentFileName, p->parentFileName,
                std::min(strlen(p->parentFileName), sizeof h->u.parentFileName - 1));
      }
      h->parentGeneration = p->parentContentId;
   } else if ((h->flags & SPARSE_LEGACY_EXTENDED) != 0) {
      h->cylinders = p->cylinders;
      h->heads = p->heads;
      h->sectorsPerTrack = p->sectorsPerTrack;
   } else {
      h->u.rootGeometry.cylinders = p->cylinders;
      h->u.rootGeometry.heads = p->heads;
      h->u.rootGeometry.sectorsPerTrack = p->sectorsPerTrack;
   }
   memset(h->adapterHint, 0, sizeof h->adapterHint);
   memcpy(h->adapterHint, hint, strlen(hint));
   h->toolsVersion = p->toolsVersion;
   h->hwVersion = p->hwVersion;
   DiskLibError err = SparseExtent_WriteHeader(e);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": cannot rewrite the header: %s\n", e->path,
                  DiskLib_ErrorText(err));
   }
   return err;
}

/* The quoted name: bare when the file lies in directory, else the whole path. */
char *
QuotedName(const char *path, const char *directory)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(path, &dir, &base);
   std::string name = directory != nullptr && dir != nullptr && strcmp(dir, directory) == 0
                         ? base
                         : path;
   free(dir);
   free(base);
   return MEM_STRDUP_OR_DIE(("\"" + name + "\"").c_str());
}

char *
SparseExtent_DescriptorName(DiskExtent *extent)
{
   SparseExtent *e = SparseExtent_Of(extent);
   return QuotedName(e->path, e->directory);
}

/* ---- Policies, poll, sync ---- */

DiskLibError
SparseExtent_Ioctl(DiskExtent *extent, uint32_t mode)
{
   SparseExtent *e = SparseExtent_Of(extent);
   if (e->file == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = SparseExtentWriteBack(e, true);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   const DiskLibOptions *o = DiskLib_Options();
   SparseWriteBack *wb = e->writeBack;
   switch (mode) {
   case 0:
   case 1:
      if (wb != nullptr) {
         wb->gtPolicy = mode == 0 ? o->dataCache.gtWritePolicy : o->bigJobGTWritePolicy;
         wb->rgtPolicy = mode == 0 ? o->dataCache.rgtWritePolicy : o->bigJobRGTWritePolicy;
         wb->maxChangesBeforeFlush =
            mode == 0 ? o->dataCache.maxChangesBeforeFlush : o->bigJobMaxChangesBeforeFlush;
      }
      break;
   case 2:
   case 3:
      AioMgr_SetHint(e->file, mode == 3);
      break;
   default:
      break;
   }
   return DISKLIBERR_SUCCESS;
}

bool
SparseExtent_Poll(DiskExtent *extent)
{
   SparseExtent *e = SparseExtent_Of(extent);
   SparseWriteBack *wb = e->writeBack;
   if (wb != nullptr && (wb->gtPolicy == DISKLIB_POLICY_PERIODIC ||
                         wb->rgtPolicy == DISKLIB_POLICY_PERIODIC)) {
      DiskLibError err = SparseExtentWriteBack(e, false);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": the periodic table write failed: %s\n", e->path,
                     DiskLib_ErrorText(err));
      }
   }
   return false;
}

DiskLibError
ExtentSync(DiskExtent *extent)
{
   return SparseExtent_Sync(SparseExtent_Of(extent));
}

DiskLibError
ExtentQuiesce(DiskExtent *extent)
{
   SparseExtent *e = SparseExtent_Of(extent);
   return e->file != nullptr ? DiskLib_MakeErrorFromAioMgr(AioMgr_Wait(e->file, true, nullptr))
                             : DISKLIBERR_SUCCESS;
}

/* ---- Open, close, check ---- */

DiskLibError
ExtentOpen(uint32_t openFlags, uint32_t access, const char *spec, const char *directory,
           size_t extraBytes, uint64_t extentStart, uint64_t size, DiskLibKey *key,
           DiskExtent **extent)
{
   (void)access;
   (void)size;
   SparseExtent *e = nullptr;
   DiskLibError err =
      SparseExtent_OpenKeyed(openFlags, spec, directory, extraBytes, extentStart, key, &e);
   *extent = reinterpret_cast<DiskExtent *>(e);
   return err;
}

DiskLibError
ExtentClose(DiskExtent *extent)
{
   return SparseExtent_Close(SparseExtent_Of(extent));
}

DiskLibError
SparseExtent_Check(DiskExtent *extent, DiskLibCheckRecord *, DiskLibCheckResult **result)
{
   SparseCheckReport *report = nullptr;
   DiskLibError err = SparseExtentCheck(SparseExtent_Of(extent), &report);
   /* The report is opaque above the extent: the same table repairs and frees it. */
   *result = reinterpret_cast<DiskLibCheckResult *>(report);
   return err;
}

DiskLibError
SparseExtent_Repair(DiskExtent *extent, DiskLibCheckResult *result)
{
   return SparseExtentRepair(SparseExtent_Of(extent),
                             reinterpret_cast<SparseCheckReport *>(result));
}

void
SparseExtent_FreeCheckResult(DiskLibCheckResult *result)
{
   SparseFreeReport(reinterpret_cast<SparseCheckReport *>(result));
}

/* ---- Creation through the type's table ---- */

/* The sparse creation record of a generic one; path holds the resolved file name. */
SparseCreateParams
SparseParamsOf(const DiskExtentCreateRecord *r, std::string *path)
{
   SparseCreateParams p = {};
   if (r == nullptr || r->fileName == nullptr) {
      return p;
   }
   *path = r->fileName;
   if (r->baseDirectory != nullptr && r->baseDirectory[0] != '\0' &&
       !File_IsFullPath(r->fileName)) {
      std::string dir = r->baseDirectory;
      *path = (dir.back() == '/' ? dir : dir + "/") + r->fileName;
   }
   p.path = path->c_str();
   p.templatePath = r->templatePath;
   p.capacity = r->sectors;
   p.grainSize = r->grainSize;
   p.descriptorSize = r->descriptorSize;
   p.form = r->form;
   p.markers = r->markers;
   p.compressionAlgorithm = r->compression;
   return p;
}

DiskLibError
ExtentCheckCreateRecord(const DiskExtentCreateRecord *record)
{
   std::string path;
   SparseCreateParams p = SparseParamsOf(record, &path);
   return SparseExtent_CheckCreateRecord(&p);
}

DiskLibError
ExtentListCreateFiles(const DiskExtentCreateRecord *record, void *fileList, bool *created)
{
   std::string path;
   SparseCreateParams p = SparseParamsOf(record, &path);
   if (p.path == nullptr || fileList == nullptr || created == nullptr) {
      return DISKLIBERR_FAILED;
   }
   return SparseExtent_ListCreateFiles(&p, static_cast<DiskLibSpaceList *>(fileList), created);
}

/* The key, start and progress are not used: a new sparse extent holds no grain yet. */
DiskLibError
ExtentCreate(const DiskExtentCreateRecord *record, DiskLibKey *, uint64_t, DiskLibProgress *)
{
   std::string path;
   SparseCreateParams p = SparseParamsOf(record, &path);
   return SparseExtent_Create(&p);
}

uint64_t
ExtentGetCreateSize(const DiskExtentCreateRecord *record)
{
   std::string path;
   SparseCreateParams p = SparseParamsOf(record, &path);
   return SparseExtent_GetCreateSize(&p);
}

}  // namespace

const DiskExtentOps SparseExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = ExtentOpen;
   ops.Close = ExtentClose;
   ops.MapRequest = SparseExtent_MapRequest;
   ops.DoIO = SparseExtent_DoIO;
   ops.CheckCreateRecord = ExtentCheckCreateRecord;
   ops.ListCreateFiles = ExtentListCreateFiles;
   ops.Create = ExtentCreate;
   ops.GetCreateSize = ExtentGetCreateSize;
   ops.GetDescriptorLine = SparseExtent_DescriptorName;
   ops.GetInfo = SparseExtent_GetInfo;
   ops.SetInfo = SparseExtent_SetInfo;
   ops.Check = SparseExtent_Check;
   ops.Repair = SparseExtent_Repair;
   ops.FreeCheckResult = SparseExtent_FreeCheckResult;
   ops.GetParams = SparseExtent_GetParams;
   ops.SetParams = SparseExtent_SetParams;
   ops.Poll = SparseExtent_Poll;
   ops.Ioctl = SparseExtent_Ioctl;
   ops.Sync = ExtentSync;
   ops.Quiesce = ExtentQuiesce;
   ops.GetFile = [](DiskExtent *extent) { return SparseExtent_Of(extent)->file; };
   SparseExtentMaintenanceOps(&ops);
   return ops;
}();

void
SparseExtent_Install(void)
{
   DiskLib_SetDiskTypeDesc(DISKEXTENT_SPARSE, &SparseExtent_Ops);
}

/* ---- Type-level helpers ---- */

DiskLibError
SparseExtent_ListCreateFiles(const SparseCreateParams *params, DiskLibSpaceList *list,
                             bool *supported)
{
   uint64_t sectors = SparseExtent_Overhead(params) + params->capacity;
   DiskLibAddSpaceNeeded(list, params->path, sectors);
   *supported = File_SupportsFileSize(params->path, sectors * SECTOR);
   return DISKLIBERR_SUCCESS;
}

char *
SparseExtent_CreateDescriptorName(const SparseCreateParams *params, const char *directory)
{
   return QuotedName(params->path, directory);
}

bool
SparseExtent_ProbeLegacyHeader(AioMgrFile *file, uint32_t *extentIndex, uint32_t *extentCount)
{
   uint64_t size = 0;
   if (!AioMgr_IsSuccess(AioMgr_GetSize(file, &size)) || size < sizeof(LegacySparseHeader)) {
      return false;
   }
   LegacySparseHeader *h =
      static_cast<LegacySparseHeader *>(SparseTables_AlignedZeroed(sizeof *h));
   bool ok = DiskLib_IsSuccess(SparseTables_BlockIO(file, false, h, sizeof *h, 0)) &&
             h->magic == SPARSE_LEGACY_MAGIC;
   if (ok) {
      bool extended = (h->flags & SPARSE_LEGACY_EXTENDED) != 0;
      *extentIndex = extended ? h->extentIndex : 0;
      *extentCount = extended ? h->extentCount : 1;
   }
   free(h);
   return ok;
}

int
SparseExtent_DefaultEncoding(void)
{
   static const int encoding = (int)Unicode_GetDefaultEncoding();
   return encoding;
}

SparseCreateParams *
SparseExtent_GetCreateRecord(const SparseExtent *e)
{
   SparseCreateParams *p = new SparseCreateParams();
   p->path = MEM_STRDUP_OR_DIE(e->path);
   p->templatePath = MEM_STRDUP_OR_DIE(e->path);
   p->capacity = SparseExtent_Capacity(e);
   if (e->header != nullptr) {
      p->grainSize = e->header->grainSize;
      p->descriptorSize = e->header->descriptorSize;
      p->form = SPARSE_CREATE_CURRENT;
      p->compressionAlgorithm = e->header->compressionAlgorithm;
      p->markers = (e->header->flags & SPARSE_FLAG_MARKERS) != 0;
      return p;
   }
   const LegacySparseHeader *h = e->legacyHeader;
   p->capacity = h->capacity;
   p->grainSize = h->grainSize;
   p->form = SPARSE_CREATE_LEGACY;
   SparseLegacyParams *lp = new SparseLegacyParams();
   bool root = (h->flags & SPARSE_LEGACY_ROOT) != 0;
   lp->isRoot = root;
   char hint[sizeof h->adapterHint + 1] = {};
   memcpy(hint, h->adapterHint, sizeof h->adapterHint);
   lp->adapterHint = MEM_STRDUP_OR_DIE(hint);
   lp->hwVersion = h->hwVersion;
   lp->toolsVersion = h->toolsVersion;
   lp->generation = h->generation;
   if (root) {
      lp->cylinders = h->cylinders;
      lp->heads = h->heads;
      lp->sectorsPerTrack = h->sectorsPerTrack;
      lp->capacity = h->diskCapacity != 0 ? h->diskCapacity : p->capacity;
   } else {
      lp->parentGeneration = h->parentGeneration;
      char *name = static_cast<char *>(MEM_CALLOC_OR_DIE(1, sizeof h->u.parentFileName + 1));
      memcpy(name, h->u.parentFileName, sizeof h->u.parentFileName);
      lp->parentFileName = name;
      lp->capacity = std::max<uint64_t>(h->capacity, h->diskCapacity);
   }
   lp->extentIndex = h->extentIndex;
   lp->extentCount = h->extentCount != 0 ? h->extentCount : 1;
   lp->maxExtentSectors = h->maxExtentSectors;
   p->legacy = lp;
   return p;
}

void
SparseExtent_FreeCreateRecord(SparseCreateParams *p)
{
   if (p == nullptr) {
      return;
   }
   if (p->legacy != nullptr) {
      free(const_cast<char *>(p->legacy->adapterHint));
      free(const_cast<char *>(p->legacy->parentFileName));
      delete p->legacy;
   }
   free(const_cast<char *>(p->path));
   free(const_cast<char *>(p->templatePath));
   delete p;
}
