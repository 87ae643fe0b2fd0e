/*
 * memExtent.h --
 *
 *    Test support for the chain and link layers: an extent back end that
 *    holds its sectors in memory, one "held" bit per sector, so that a
 *    child that does not hold a sector passes it to its parent. The store
 *    of an extent is kept by its path for the life of the test program,
 *    so a disk keeps its data across close and open. Installed for the
 *    extent type of descriptor lines "SPARSE" while a MemExtentScope
 *    lives (the table it replaced is put back afterwards).
 *
 *    A store can hold back the completions of its reads or writes: they
 *    are then queued until the test releases them, which lets a test put
 *    two requests in flight at once in a fixed order.
 */
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLink.h"
#include "disklib/diskObject.h"

struct MemStore {
   std::vector<uint8_t> data;
   std::vector<bool> held;
   uint64_t reads = 0;            /* DoIO calls */
   uint64_t writes = 0;
   bool holdReads = false;
   bool holdWrites = false;
   std::deque<std::function<void()>> heldCompletions;

   void Release()
   {
      while (!heldCompletions.empty()) {
         std::function<void()> f = heldCompletions.front();
         heldCompletions.pop_front();
         f();
      }
   }
   bool Held(uint64_t sector) const { return sector < held.size() && held[sector]; }
   uint64_t HeldCount() const
   {
      uint64_t n = 0;
      for (bool b : held) {
         n += b ? 1 : 0;
      }
      return n;
   }
};

inline std::map<std::string, MemStore> &
MemExtent_Stores()
{
   static std::map<std::string, MemStore> stores;
   return stores;
}

struct MemExtent {
   DiskObject header;
   MemStore *store;
   std::string *path;
};

inline MemExtent *
MemExtent_Of(DiskExtent *e)
{
   return reinterpret_cast<MemExtent *>(e);
}

inline DiskLibError
MemExtent_Open(uint32_t, uint32_t, const char *spec, const char *dir, size_t extraBytes,
               uint64_t, uint64_t size, DiskLibKey *, DiskExtent **out);

inline DiskLibError
MemExtent_Close(DiskExtent *e)
{
   delete MemExtent_Of(e)->path;
   free(e);
   return DISKLIBERR_SUCCESS;
}

inline DiskLibError
MemExtent_MapRequest(DiskExtent *e, DiskLink *link, DiskChain *chain, AioMgrRequest *piece,
                     DiskLibCompletion *completion, DiskLibPieceOverride override,
                     uint32_t flags)
{
   MemStore *s = MemExtent_Of(e)->store;
   AioMgrRequest *work = AioMgr_CopyRequest(piece);
   while (work->sectorCount > 0) {
      bool state = s->Held(work->startSector);
      uint64_t run = 1;
      while (run < work->sectorCount && s->Held(work->startSector + run) == state) {
         run++;
      }
      AioMgrRequest *sub = AioMgr_SplitRequest(work, run, 512);
      DiskLink_OpsOf(link)->PieceReady(link, chain, e, sub, completion,
                                       state ? DISKLIB_PIECE_ALLOCATED : DISKLIB_PIECE_UNALLOCATED,
                                       override, flags);
      AioMgr_FreeRequest(sub);
   }
   AioMgr_FreeRequest(work);
   return DISKLIBERR_PENDING;
}

inline DiskLibError
MemExtent_DoIO(DiskExtent *e, DiskChain *, AioMgrRequest *piece, DiskLibCompletion *completion)
{
   MemStore *s = MemExtent_Of(e)->store;
   uint64_t off = piece->startSector * 512;
   bool isWrite = piece->isWrite != 0;
   bool isNull = DiskLib_IsNullRequest(piece);
   AioMgrRequest *copy = AioMgr_CopyRequest(piece);
   auto run = [s, off, isWrite, isNull, copy, completion]() {
      if (isWrite) {
         s->writes++;
         if (isNull) {
            memset(s->data.data() + off, 0, copy->byteCount);
         } else {
            IOV_CopyToBuffer(copy->entries, (int)copy->entryCount, s->data.data() + off,
                             copy->byteCount);
         }
         for (uint64_t i = 0; i < copy->sectorCount; i++) {
            s->held[copy->startSector + i] = true;
         }
      } else {
         s->reads++;
         IOV_CopyFromBuffer(s->data.data() + off, copy->byteCount, copy->entries,
                            (int)copy->entryCount);
      }
      uint64_t bytes = copy->byteCount;
      AioMgr_FreeRequest(copy);
      DiskLibIO_CompletePart(completion, bytes, DISKLIBERR_SUCCESS);
   };
   if ((isWrite && s->holdWrites) || (!isWrite && s->holdReads)) {
      s->heldCompletions.push_back(run);
   } else {
      run();
   }
   return DISKLIBERR_PENDING;
}

inline DiskLibError
MemExtent_GetInfo(DiskExtent *e, DiskExtentInfo **info)
{
   MemExtent *m = MemExtent_Of(e);
   *info = DiskExtentInfo_New(m->path->c_str(), m->store->held.size(), m->store->data.size(), 0);
   return DISKLIBERR_SUCCESS;
}

inline const DiskExtentOps &
MemExtent_Ops()
{
   static const DiskExtentOps ops = [] {
      DiskExtentOps o = {};
      o.Open = MemExtent_Open;
      o.Close = MemExtent_Close;
      o.MapRequest = MemExtent_MapRequest;
      o.DoIO = MemExtent_DoIO;
      o.GetInfo = MemExtent_GetInfo;
      return o;
   }();
   return ops;
}

inline DiskLibError
MemExtent_Open(uint32_t, uint32_t, const char *spec, const char *dir, size_t extraBytes,
               uint64_t, uint64_t size, DiskLibKey *, DiskExtent **out)
{
   std::string s = spec;
   size_t a = s.find('"');
   size_t b = s.rfind('"');
   if (a == std::string::npos || b == a) {
      return DISKLIBERR_INVALID_VALUE;
   }
   std::string path = std::string(dir) + "/" + s.substr(a + 1, b - a - 1);
   MemStore &store = MemExtent_Stores()[path];
   if (store.held.size() != size) {
      store.held.assign(size, false);
      store.data.assign(size * 512, 0);
   }
   MemExtent *m = reinterpret_cast<MemExtent *>(
      DiskObject_Alloc(DISKOBJECT_EXTENT, &MemExtent_Ops(), sizeof(MemExtent), extraBytes));
   m->store = &store;
   m->path = new std::string(path);
   *out = reinterpret_cast<DiskExtent *>(m);
   return DISKLIBERR_SUCCESS;
}

/* Installs the memory back end for SPARSE lines while it lives. */
class MemExtentScope {
public:
   MemExtentScope()
   {
      saved_ = DiskLib_GetDiskTypeDesc(DISKEXTENT_SPARSE);
      DiskLib_SetDiskTypeDesc(DISKEXTENT_SPARSE, &MemExtent_Ops());
   }
   ~MemExtentScope()
   {
      DiskLib_SetDiskTypeDesc(DISKEXTENT_SPARSE, saved_);
      MemExtent_Stores().clear();
   }

private:
   const DiskExtentOps *saved_;
};
