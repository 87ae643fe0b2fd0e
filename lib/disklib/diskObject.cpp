/*
 * diskObject.cpp --
 *
 *    Disk objects (disklib/diskObject.h): allocation with the owner's
 *    node, the registry of extent-type tables, the completion records of
 *    requests and the not-supported entries.
 *
 *    Completion: pieces of one request may finish on several threads at
 *    once (the I/O manager may run completions anywhere). A failing piece
 *    stores its error before it subtracts its bytes; the subtraction that
 *    reaches zero is the last one, and its acquire-release order makes
 *    every stored error visible to it. Of two failures the one stored last
 *    is the result.
 */
#include "disklib/diskObject.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibKey.h"
#include "disklib/imageExtent.h"
#include "disklib/sparseExtent.h"
#include "disklib/vhdExtent.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

DiskObject *
DiskObject_Alloc(uint32_t kind, const void *ops, size_t recordSize, size_t nodeSize)
{
   ASSERT(recordSize >= sizeof(DiskObject));
   size_t nodeOffset = (recordSize + alignof(max_align_t) - 1) / alignof(max_align_t) *
                       alignof(max_align_t);
   size_t total = nodeOffset + nodeSize;
   DiskObject *obj = static_cast<DiskObject *>(MEM_CALLOC_OR_DIE(1, total));
   obj->kind = kind;
   obj->size = (uint32_t)total;
   obj->ops = ops;
   if (nodeSize != 0) {
      obj->node = reinterpret_cast<uint8_t *>(obj) + nodeOffset;
      if (nodeSize >= sizeof(void *)) {
         *static_cast<void **>(obj->node) = obj;
      }
   }
   return obj;
}

/* ---- Extent information and parameters ---- */

DiskExtentInfo *
DiskExtentInfo_New(const char *fileName, uint64_t sectors, uint64_t bytes, uint32_t extentType)
{
   DiskExtentInfo *info = static_cast<DiskExtentInfo *>(MEM_CALLOC_OR_DIE(1, sizeof *info));
   info->fileName = MEM_STRDUP_OR_DIE(fileName != nullptr ? fileName : "");
   info->sectors = sectors;
   info->bytes = bytes;
   info->extentType = extentType;
   return info;
}

void
DiskExtentInfo_Free(DiskExtentInfo *info)
{
   if (info != nullptr) {
      free(info->fileName);
      free(info);
   }
}

void
DiskExtentParams_InitForeign(DiskExtentParams *p, uint64_t capacity)
{
   memset(p, 0, sizeof *p);
   p->extentCount = 1;
   p->extentIndex = 0;
   p->capacity = capacity;
   p->maxExtentSectors = capacity;
   p->contentId = DISKEXTENT_FOREIGN_CONTENT_ID;
   p->toolsVersion = DISKEXTENT_FOREIGN_TOOLS_VERSION;
   p->hwVersion = DISKEXTENT_FOREIGN_HW_VERSION;
   p->adapterType = DISKEXTENT_FOREIGN_ADAPTER;
   p->parentContentId = 0xFFFFFFFF;
}

void
DiskExtentParams_Clear(DiskExtentParams *p)
{
   free(p->parentFileName);
   p->parentFileName = nullptr;
}

void
DiskLibExtent_PieceReady(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                         AioMgrRequest *part, DiskLibCompletion *completion, uint32_t state,
                         DiskLibPieceOverride override, uint32_t flags)
{
   const DiskLinkOps *ops =
      static_cast<const DiskLinkOps *>(reinterpret_cast<DiskObject *>(link)->ops);
   DiskLibError err = ops->PieceReady(link, chain, extent, part, completion, state, override,
                                      flags);
   if (err != DISKLIBERR_PENDING) {
      DiskLibIO_CompletePart(completion, part->byteCount,
                             DiskLib_IsSuccess(err) ? DISKLIBERR_FAILED : err);
   }
}

/* ---- Extent types ---- */

/*
 * The back ends in place from the start (by address: no order of
 * initialisation): sparse, VHD, store, fixed and block-table images. Flat
 * and zero extents (FlatExtent_Install) and reader images
 * (ImageExtent_Install) are installed by the first open.
 */
static const DiskExtentOps *diskExtentTypes[DISKEXTENT_TYPE_COUNT] = {
   &SparseExtent_Ops, nullptr, nullptr, nullptr, &VhdExtent_Ops, &StoreExtent_Ops,
   &FixedImageExtent_Ops, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   nullptr, &BlockTableExtent_Ops, nullptr,
};
bool
DiskLib_HasDiskTypeDesc(uint32_t extentType)
{
   return extentType < DISKEXTENT_TYPE_COUNT && extentType != 9 &&
          diskExtentTypes[extentType] != nullptr;
}

const DiskExtentOps *
DiskLib_GetDiskTypeDesc(uint32_t extentType)
{
   if (!DiskLib_HasDiskTypeDesc(extentType)) {
      Log_Message("DISKLIB: no back end for extent type %u\n", extentType);
      return nullptr;
   }
   return diskExtentTypes[extentType];
}

void
DiskLib_SetDiskTypeDesc(uint32_t extentType, const DiskExtentOps *ops)
{
   ASSERT(extentType < DISKEXTENT_TYPE_COUNT && extentType != 9);
   diskExtentTypes[extentType] = ops;
}

/* ---- Completion ---- */

void
DiskLibCompletion_Init(DiskLibCompletion *c, uint64_t bytes, DiskLibCompletionFn function,
                       void *data, bool freeWhenDone)
{
   c->remaining.store(bytes, std::memory_order_relaxed);
   c->result.store(DISKLIBERR_SUCCESS, std::memory_order_relaxed);
   c->function = function;
   c->data = data;
   c->freeWhenDone = freeWhenDone;
   c->flag1 = false;
   c->flag2 = false;
}

DiskLibCompletion *
DiskLibCompletion_New(uint64_t bytes, DiskLibCompletionFn function, void *data,
                      bool freeWhenDone)
{
   void *mem = MEM_ALLOC_OR_DIE(sizeof(DiskLibCompletion));
   DiskLibCompletion *c = new (mem) DiskLibCompletion;
   DiskLibCompletion_Init(c, bytes, function, data, freeWhenDone);
   return c;
}

void
DiskLibIO_CompletePart(DiskLibCompletion *c, uint64_t bytes, DiskLibError error)
{
   if (!DiskLib_IsSuccess(error)) {
      c->result.store(error, std::memory_order_relaxed);
   }
   uint64_t before = c->remaining.fetch_sub(bytes, std::memory_order_acq_rel);
   if (before < bytes) {
      Panic("DISKLIB: a request completed %llu bytes more than it had outstanding\n",
            (unsigned long long)(bytes - before));
   }
   if (before != bytes) {
      return;
   }
   DiskLibError result = c->result.load(std::memory_order_relaxed);
   /*
    * The callback may give back the record that holds the completion (a
    * pooled request), which another thread can take at once: nothing of
    * it is read after the call.
    */
   bool freeWhenDone = c->freeWhenDone;
   if (c->function != nullptr) {
      c->function(c->data, result);
   }
   if (freeWhenDone) {
      c->~DiskLibCompletion();
      free(c);
   }
}

DiskLibSubCompletion *
DiskLibIO_NewSubCompletion(DiskLibCompletion *completion, uint64_t bytes)
{
   DiskLibSubCompletion *sub =
      static_cast<DiskLibSubCompletion *>(MEM_ALLOC_OR_DIE(sizeof(DiskLibSubCompletion)));
   sub->bytes = bytes;
   sub->parent = completion;
   return sub;
}

void
DiskLibIO_SubCompletionDone(void *subCompletion, void *passThrough, uint64_t bytes,
                            AioMgrError result)
{
   (void)passThrough;
   (void)bytes;
   DiskLibSubCompletion *sub = static_cast<DiskLibSubCompletion *>(subCompletion);
   DiskLibCompletion *parent = sub->parent;
   uint64_t covered = sub->bytes;
   free(sub);
   DiskLibIO_CompletePart(parent, covered, DiskLib_MakeErrorFromAioMgr(result));
}

namespace {

/* A piece's completion: the request's record as client data, the piece's bytes as pass-through. */
void
PieceDone(void *completion, void *passThrough, uint64_t bytes, AioMgrError result)
{
   (void)bytes;
   DiskLibIO_CompletePart(static_cast<DiskLibCompletion *>(completion),
                          reinterpret_cast<uintptr_t>(passThrough),
                          DiskLib_MakeErrorFromAioMgr(result));
}

}  // namespace

void
DiskLibIO_QueuePiece(DiskLibKey *key, AioMgrFile *file, const AioMgrRequest *piece,
                     uint64_t offset, DiskLibCompletion *completion, uint64_t firstSector)
{
   AioMgrCompletionFn done = PieceDone;
   void *data = completion;
   void *passThrough = reinterpret_cast<void *>(static_cast<uintptr_t>(piece->byteCount));
   if constexpr (sizeof(uintptr_t) < sizeof(uint64_t)) {
      if (piece->byteCount > UINTPTR_MAX) {
         done = DiskLibIO_SubCompletionDone;   /* the count does not fit in a pointer */
         data = DiskLibIO_NewSubCompletion(completion, piece->byteCount);
         passThrough = nullptr;
      }
   }
   AioMgrError aerr = DiskLibCrypt_Queue(key, file, piece->entries, (int)piece->entryCount,
                                         piece->isWrite != 0, offset, piece->byteCount, done,
                                         data, firstSector, passThrough);
   if (aerr != AIOMGR_ACCEPTED) {
      /* Refused before it was queued: the completion was not called. */
      done(data, passThrough, 0, aerr);
   }
}

/* ---- Not-supported entries ---- */

DiskLibError
DiskLibNotSupportedLogged(void)
{
   Log_Message("DISKLIB: operation not supported by this disk\n");
   return DISKLIBERR_NOT_SUPPORTED;
}

DiskLibError
DiskLibNotSupported(void)
{
   return DISKLIBERR_NOT_SUPPORTED;
}

DiskLibError
DiskLibLinkUnsupported(void)
{
   return DISKLIBERR_UNSUPPORTED_OP;
}

DiskLibError
DiskLibStoreStatus(uint32_t status)
{
   return status == 0 ? DISKLIBERR_SUCCESS : DiskLib_MakeError(DISKLIBERR_KEYSTORE, status);
}
