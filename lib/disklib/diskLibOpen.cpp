/*
 * diskLibOpen.cpp --
 *
 *    Open disks (disklib/diskLibOpen.h). The handle the caller holds is
 *    part of the chain's own node: the chain is allocated with room for
 *    a DiskLibDisk, whose first word points back to the chain, and the
 *    public DiskLibHandle lies inside it. Requests are taken from a
 *    per-disk pool of records with 128 inline scatter entries, so the I/O
 *    path allocates nothing; each completes once into DiskLibIOComplete.
 *
 *    Tracing (option traceLevel 1..5) logs requests as they finish; the
 *    levels that show data (checksums, sector dumps) are never used on an
 *    encrypted disk, whose plain data must not reach a log.
 */
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibPrefetch.h"
#include "disklib/diskLibJournal.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskCache.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibPartition.h"
#include "disklib/diskLibStats.h"
#include "disklib/flatExtent.h"
#include "disklib/imageExtent.h"
#include "file/file.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/xorChecksum.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t INLINE_ENTRIES = 128;

/* The chain's node: what the library keeps per open disk. */
struct DiskLibDisk {
   DiskChain *chain;        /* first word: written by the chain's allocation */
   // As DiskLib_Open used them, with the flag it adds for info-only opens; DiskLib_EnableTracking
   // reads them to refuse a read-only disk.
   uint32_t openFlags;
   DiskLibHandle handle;    /* the caller's pointer; linked into the open list */
   uint32_t requestsCompleted;
   uint32_t fragmentedRequests;
   uint32_t spanningRequests;
   bool poolReady;          /* requestPool is set up */
   ObjPool requestPool;     /* locks itself: completions give records back on any thread */
   ChangeTracker *tracker;  /* or NULL */
   DiskCache *cache;        /* or NULL */
};

// One request from DiskLib_QueueIO to its end. The chain or the cache gets pointers to the request
// and completion inside, so the record must stay in place until DiskLibIOComplete has run or
// queueing has returned something other than pending.
struct DiskLibRequestRecord {
   DiskLibDisk *disk;
   DiskLibIOFn fn;
   void *data;
   uint64_t sequence;
   // Set when fn is NULL, and then points at the result variable of the waiting DiskLib_QueueIO;
   // otherwise fn delivers the result.
   DiskLibError *resultSlot;
   bool pooled;             /* from the disk's pool; else on the waiting caller's stack */
   DiskLibCompletion completion;
   AioMgrRequest request;   /* last: INLINE_ENTRIES entries follow it */
};

// The request already has room for one entry at its end, hence 127 more for 128 in all.
constexpr size_t RECORD_SIZE =
   sizeof(DiskLibRequestRecord) + (INLINE_ENTRIES - 1) * sizeof(AioMgrIovec);
/* Requests fill their inline entries as far as they use them: those are not zeroed. */
constexpr size_t RECORD_ZEROED =
   offsetof(DiskLibRequestRecord, request) + offsetof(AioMgrRequest, inlineEntries);

// Numbers the requests from 1 for the log. Relaxed order is enough, since the numbers need only
// differ and guard no other data.
std::atomic<uint64_t> requestSequence{0};
std::atomic<uint64_t> requestsDone{0};
std::once_flag backEndsInstalled;

// Steps back from the embedded handle to the record around it. Nothing is checked here, so the
// pointer must belong to a disk that is still open.
DiskLibDisk *
DiskOf(DiskLibHandle *handle)
{
   return reinterpret_cast<DiskLibDisk *>(reinterpret_cast<uint8_t *>(handle) -
                                          offsetof(DiskLibDisk, handle));
}

const DiskChainOps *
ChainOps(DiskChain *chain)
{
   return static_cast<const DiskChainOps *>(chain->header.ops);
}

/* The zero region exists exactly while the library is started. */
bool
Started(void)
{
   return DiskLibZeroBuffer() != nullptr;
}

// poolReady follows the pool, so that CloseDisk destroys one only while it is set up.
// DiskLib_Attach takes the base's pool down and sets it up again if the attach fails.
void
InitPool(DiskLibDisk *disk)
{
   ObjPool_Init(&disk->requestPool, RECORD_SIZE, RECORD_ZEROED);
   disk->poolReady = true;
}

void
DestroyPool(DiskLibDisk *disk)
{
   ObjPool_Destroy(&disk->requestPool);
   disk->poolReady = false;
}

// A key on one link is enough: a request may be answered from an encrypted parent even when the
// top disk is plain.
bool
AnyKey(const DiskChain *chain)
{
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      if (n->link->keys != nullptr) {
         return true;
      }
   }
   return false;
}

// The levels add up: 1 logs a summary line, 2 the entries, 3 a checksum of the whole request, 4
// one for each sector and 5 the bytes. Other values log nothing.
void
Trace(const DiskLibDisk *disk, const AioMgrRequest *r)
{
   uint32_t level = DiskLib_Options()->traceLevel;
   if (level < 1 || level > 5) {
      return;
   }
   Log_Message("DISKLIB-IO: %s %llu sectors at %llu, %u entries\n", r->isWrite ? "write" : "read",
               (unsigned long long)r->sectorCount, (unsigned long long)r->startSector,
               r->entryCount);
   if (level >= 2) {
      for (uint32_t i = 0; i < r->entryCount; i++) {
         Log_Message("DISKLIB-IO:   entry %u: %p %u\n", i, r->entries[i].base, r->entries[i].length);
      }
   }
   // The whole chain is tested before a byte is copied, so an encrypted disk gets no more than the
   // summary and the entry addresses and lengths.
   if (level < 3 || AnyKey(disk->chain) || DiskLib_IsNullRequest(r)) {
      return;
   }
   std::vector<uint8_t> data(r->byteCount);
   IOV_CopyToBuffer(r->entries, (int)r->entryCount, data.data(), data.size());
   Log_Message("DISKLIB-IO: %s %llu+%llu checksum %08x\n", r->isWrite ? "write" : "read",
               (unsigned long long)r->startSector, (unsigned long long)r->sectorCount,
               Util_XorChecksum32(data.data(), data.size()));
   for (uint64_t s = 0; level >= 4 && s < r->sectorCount; s++) {
      const uint8_t *sector = data.data() + s * SECTOR;
      Log_Message("DISKLIB-IO: sector %llu checksum %08x\n",
                  (unsigned long long)(r->startSector + s), Util_XorChecksum32(sector, SECTOR));
      // 32 lines of 16 bytes make up the 512 bytes of a sector.
      for (int line = 0; level >= 5 && line < 32; line++) {
         // 48 characters of hex, 16 of text and the ending zero take 65 of these 66 bytes.
         char text[16 * 3 + 16 + 2];
         char *p = text;
         for (int i = 0; i < 16; i++) {
            // Writes two digits, a space and a zero, but p moves on by 3 only, so the next write
            // covers the zero.
            p += snprintf(p, 4, "%02x ", sector[line * 16 + i]);
         }
         for (int i = 0; i < 16; i++) {
            // Unsigned, so that bytes from 128 up compare as large values and print as dots.
            uint8_t c = sector[line * 16 + i];
            *p++ = c >= 32 && c <= 126 ? (char)c : '.';
         }
         *p = '\0';
         Log_Message("DISKLIB-IO: %s\n", text);
      }
   }
}

void
ReleaseRecord(DiskLibRequestRecord *rec)
{
   // Entries that did not stay inline are freed with the record; free accepts the NULL of a record
   // without them.
   free(rec->request.ownedEntries);
   if (rec->pooled) {
      ObjPool_Free(rec);
   }
}

// The end of a request that queueing left pending. Tracker, trace and counters come first because
// they read the record; then it is released, and the caller is told last. By that time a write is
// already marked, so a caller that hears of it finds it in the tracker.
void
DiskLibIOComplete(void *data, DiskLibError result)
{
   DiskLibRequestRecord *rec = static_cast<DiskLibRequestRecord *>(data);
   DiskLibDisk *disk = rec->disk;
   uint32_t kind = DiskLib_ErrorKind(result);
   // These two kinds mean the write was turned away, so no sector changed and nothing needs
   // marking.
   if (rec->request.isWrite != 0 && kind != DISKLIBERR_READ_ONLY &&
       kind != DISKLIBERR_OUT_OF_RANGE && disk->tracker != nullptr) {
      /* A failed write may have changed some of its sectors: it is marked too. */
      ChangeTracker_MarkRange(disk->tracker, rec->request.startSector, rec->request.sectorCount);
   }
   Trace(disk, &rec->request);
   requestsDone.fetch_add(1, std::memory_order_relaxed);
   if (!DiskLib_IsSuccess(result)) {
      Log_Message("DISKLIB-IO: request %llu failed: %s\n", (unsigned long long)rec->sequence,
                  DiskLib_ErrorText(result));
   }
   disk->requestsCompleted++;
   // A request with both flags counts as fragmented only, so the two counts together never exceed
   // the completed ones.
   if (rec->completion.flag1) {
      disk->fragmentedRequests++;
   } else if (rec->completion.flag2) {
      disk->spanningRequests++;
   }
   if (disk->requestsCompleted % 50000 == 0) {
      Log_Message("DISKLIB-IO: %u requests, %u fragmented, %u spanning\n",
                  disk->requestsCompleted, disk->fragmentedRequests, disk->spanningRequests);
   }
   // Taken out first: once released, a pooled record may serve another request on another thread.
   // A waiting caller's record lies in its stack frame, which may be gone as soon as the slot is
   // written, so that write comes last.
   DiskLibIOFn fn = rec->fn;
   void *fnData = rec->data;
   DiskLibError *slot = rec->resultSlot;
   ReleaseRecord(rec);
   if (fn != nullptr) {
      fn(fnData, result);
   } else if (slot != nullptr) {
      *slot = result;
   }
}

// Reports a result known at once in the form the caller chose. With a callback it runs here,
// before the return, and the caller sees only pending; without one the result is returned. No
// caller gets it both ways.
DiskLibError
Deliver(DiskLibIOFn fn, void *data, DiskLibError result)
{
   if (fn != nullptr) {
      fn(data, result);
      return DISKLIBERR_PENDING;
   }
   return result;
}

// The pointer is cleared whatever the close returns, so a second call does nothing. A failure is
// only logged, and closing the disk goes on.
void
CloseTracker(DiskLibDisk *disk)
{
   if (disk->tracker != nullptr) {
      uint32_t code = ChangeTracker_Close(disk->tracker);
      disk->tracker = nullptr;
      if (code != CTK_OK) {
         Log_Message("DISKLIB: suspend change tracking: %s\n", ChangeTracker_ErrorText(code));
      }
   }
}

/* Opens the tracker that link 0's descriptor names. */
DiskLibError
OpenTracking(DiskLibDisk *disk, uint32_t flags)
{
   if ((flags & DISKLIB_FLAG_INFO_ONLY) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLink *top = disk->chain->head->link;
   const char *name = top->changeTrackingFile;
   if (name == nullptr || name[0] == '\0') {
      return DISKLIBERR_SUCCESS;
   }
   std::string path = name;
   const char *descPath = top->descriptor->path;
   const char *slash = strrchr(descPath, '/');
   // A relative name is taken from the descriptor's directory: "t" beside "/vm/a.pqdk" becomes
   // "/vm/t". An absolute name, or a descriptor path without a slash, leaves the name as it
   // stands.
   if (name[0] != '/' && slash != nullptr) {
      path = std::string(descPath, slash - descPath) + "/" + name;
   }
   Log_Message("DISKLIB: change tracking in \"%s\"\n", path.c_str());
   uint32_t code = ChangeTracker_Open(path.c_str(), descPath,
                                      (flags & DISKLIB_FLAG_READ_ONLY) != 0, top->capacity,
                                      &disk->tracker);
   if (code != CTK_OK) {
      Log_Message("DISKLIB: change tracking in \"%s\": %s\n", path.c_str(),
                  ChangeTracker_ErrorText(code));
      return DiskLib_MakeErrorFromTracker(code);
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * What a full open adds to the chain: a partitioned-device disk must still
 * match its drive's partition table (read through the handle, so it is
 * open and has its pool), then the block cache when one is configured.
 */
DiskLibError
CheckAndCache(DiskLibDisk *disk)
{
   DiskChainInfo *info = nullptr;
   DiskLibError err = ChainOps(disk->chain)->GetInfo(disk->chain, &info);
   if (DiskLib_IsSuccess(err)) {
      err = PartitionedDisk_Check(&disk->handle, info);
      // Freed whatever the check found; from here on only err matters.
      ChainOps(disk->chain)->FreeInfo(info);
   }
   // Made after the check, so the check's own reads go straight to the chain. A maximum size of 0
   // means that no cache is configured.
   if (DiskLib_IsSuccess(err) && DiskLib_Options()->dataCache.maxSize != 0) {
      DiskCacheBlock block;
      DiskCache_BlockFromOptions(&DiskLib_Options()->dataCache, &block);
      err = DiskCache_Create(disk->chain, &block, &disk->cache);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB: no block cache: %s\n", DiskLib_ErrorText(err));
      }
   }
   return err;
}

/* Closes a handle whose disk is in the open list (or, half-open, about to be). */
DiskLibError
CloseDisk(DiskLibHandle *handle)
{
   DiskLibDisk *disk = DiskOf(handle);
   (void)DiskLib_PrefetchStop(handle);   /* a read-cache copy still running ends first */
   // The tracker, the cache and the pool go before the chain, because all of them are reached
   // through the node that the chain's close frees.
   CloseTracker(disk);
   DiskCache_Destroy(disk->cache);
   disk->cache = nullptr;
   if (disk->poolReady) {
      DestroyPool(disk);
   }
   DiskLibRemoveOpenHandle(handle);
   // Kept in a local variable: disk is part of the chain's node and must not be read after the
   // close below. The log line after it prints the handle's address only.
   DiskChain *chain = disk->chain;
   DiskLibStats_Close(chain);   /* the disk's counts are reported at its close */
   DiskLibError err = ChainOps(chain)->Close(chain);   /* frees the handle */
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: closing disk %p: %s\n", (void *)handle, DiskLib_ErrorText(err));
   }
   return err;
}

}  // namespace

// Checks the flags, settles journals left beside the disk, opens the chain with a node large
// enough for a DiskLibDisk, and adds pool, checks, cache and tracker. The caller's pointer is NULL
// from early on and is set only when all of this has succeeded.
DiskLibError
DiskLib_Open(const char *path, uint32_t flags, const KeySafeUserRing *keys,
             DiskLibHandle **handle)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr || handle == nullptr) {
      return DISKLIBERR_FAILED;
   }
   *handle = nullptr;
   // Only the low 24 bits may be set: 0xffffff passes this test, 0x1000000 does not.
   if (flags >= 0x1000000) {
      Log_Message("DISKLIB: \"%s\": open flags 0x%x refused\n", path, flags);
      return DISKLIBERR_FAILED;
   }
   // Copy-on-read stores what it reads into the disk, so it cannot go with an open that does not
   // write.
   if ((flags & DISKLIB_FLAG_COPY_ON_READ) != 0 &&
       (flags & (DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY)) != 0) {
      Log_Message("DISKLIB: \"%s\": copy-on-read needs a writable open (flags 0x%x)\n", path,
                  flags);
      return DISKLIBERR_FAILED;
   }
   if ((flags & DISKLIB_FLAG_INFO_ONLY) != 0) {
      flags |= DISKLIB_FLAG_BUFFERED;
   }
   /* The back ends not in the table from the start; one a caller installed first stays. */
   std::call_once(backEndsInstalled, [] {
      if (!DiskLib_HasDiskTypeDesc(DISKEXTENT_FLAT)) {
         FlatExtent_Install();
      }
      if (!DiskLib_HasDiskTypeDesc(DISKEXTENT_READER)) {
         ImageExtent_Install();
      }
   });
   /* A rename or replacement a dead process left half done is finished or undone first. */
   if (!DiskLibIsRemotePath(path) &&
       (File_PathExists(DiskLibJournal_RenamePath(path).c_str()) ||
        File_PathExists(DiskLibJournal_ReplacePath(path).c_str()))) {
      DiskLibJournal_Recover(path, keys);
   }
   /* So is a creation killed after it put the disk in place: its journal stays no longer. */
   if ((flags & DISKLIB_FLAG_READ_ONLY) == 0 && !DiskLibIsRemotePath(path) &&
       File_PathExists(DiskLibJournal_CreatePath(path).c_str())) {
      DiskLibClearInterruptedCreate(path);
   }

   DiskChain *chain = nullptr;
   DiskLibError err = DiskChain_Ops.Open(path, flags, sizeof(DiskLibDisk), keys, &chain);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: failed to open \"%s\" (flags 0x%x): %s\n", path, flags,
                  DiskLib_ErrorText(err));
      return err;
   }
   // Tracker, cache and counters are not set here, although CloseDisk and the I/O path read them:
   // they count on the node coming zeroed from the chain's allocation.
   DiskLibDisk *disk = static_cast<DiskLibDisk *>(chain->header.node);
   disk->chain = chain;
   DiskLibStatsOpen(path, chain);
   disk->openFlags = flags;
   disk->handle.close = CloseDisk;   /* DiskLib_Exit closes what is still open */
   // Listed before the steps that can still fail, so that CloseDisk alone undoes a half-finished
   // open.
   DiskLibAddOpenHandle(&disk->handle);
   InitPool(disk);
   // The pool must exist by now, since the check reads sectors through the handle. An info-only
   // open skips both check and cache.
   if ((flags & DISKLIB_FLAG_INFO_ONLY) == 0) {
      err = CheckAndCache(disk);
   }
   if (DiskLib_IsSuccess(err)) {
      err = OpenTracking(disk, flags);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: failed to open \"%s\" (flags 0x%x): %s\n", path, flags,
                  DiskLib_ErrorText(err));
      // Frees the chain and the handle inside it; the caller's pointer is still NULL.
      CloseDisk(&disk->handle);
      return err;
   }
   if ((flags & DISKLIB_FLAG_INFO_ONLY) == 0) {
      Log_Message("DISKLIB: opened \"%s\" (flags 0x%x)\n", path, flags);
   }
   *handle = &disk->handle;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Close(DiskLibHandle *handle)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   // The open list is searched before the handle is read, so one that is no longer listed is
   // refused and not followed.
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   return CloseDisk(handle);
}

// Puts the base's chain under the child's. On success the child's handle stands for the joined
// disk and the base's is no longer listed as open, so the caller must go on with the child alone.
// On failure the base is listed again, and pool and caches are set up anew.
DiskLibError
DiskLib_Attach(DiskLibHandle *base, DiskLibHandle *child)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(base) || !DiskLib_IsOpenHandle(child) || base == child) {
      Log_Message("DISKLIB: attach of %p under %p: not open\n", (void *)base, (void *)child);
      return DISKLIBERR_FAILED;
   }
   DiskLibDisk *b = DiskOf(base);
   DiskLibDisk *c = DiskOf(child);
   CloseTracker(b);
   /* The caches are rebuilt over the joined chain (from the child's parameters, else the base's). */
   bool baseCached = b->cache != nullptr, childCached = c->cache != nullptr;
   DiskCacheBlock baseBlock = {}, childBlock = {};
   if (baseCached) {
      // Copied by value, because the parameters belong to the cache that is destroyed next.
      baseBlock = *DiskCache_Params(b->cache);
      DiskCache_Destroy(b->cache);
      b->cache = nullptr;
   }
   if (childCached) {
      childBlock = *DiskCache_Params(c->cache);
      DiskCache_Destroy(c->cache);
      c->cache = nullptr;
   }
   // The records of the base's pending requests live in this pool, so its I/O must have ended
   // before the attach.
   DestroyPool(b);
   DiskLibRemoveOpenHandle(base);
   DiskChain *baseChain = b->chain;
   DiskLibError err = ChainOps(c->chain)->Attach(baseChain, c->chain);
   if (!DiskLib_IsSuccess(err)) {
      DiskLibAddOpenHandle(base);
      InitPool(b);
      Log_Message("DISKLIB: attach of %p under %p failed: %s\n", (void *)base, (void *)child,
                  DiskLib_ErrorText(err));
      if (baseCached) {
         DiskCache_Create(b->chain, &baseBlock, &b->cache);
      }
      if (childCached) {
         DiskCache_Create(c->chain, &childBlock, &c->cache);
      }
      return err;
   }
   // The result is not looked at: the chains are joined by now, and a cache that cannot be made
   // does not turn that into a failure.
   if (childCached || baseCached) {
      DiskCache_Create(c->chain, childCached ? &childBlock : &baseBlock, &c->cache);
   }
   return DISKLIBERR_SUCCESS;
}

// Sends one request to the cache or, without one, to the chain. With fn the call always returns
// pending and fn gets the result, possibly before the return; with a NULL fn the call waits and
// returns the result itself. The handle is not looked up in the open list, so it must be an open
// one.
DiskLibError
DiskLib_QueueIO(DiskLibHandle *handle, const AioMgrRequest *request, DiskLibIOFn fn, void *data)
{
   uint64_t sequence = requestSequence.fetch_add(1, std::memory_order_relaxed) + 1;
   if (!Started()) {
      return Deliver(fn, data, DISKLIBERR_NOINIT);
   }
   // An empty request succeeds without touching the disk or its counters.
   if (request->sectorCount == 0) {
      return Deliver(fn, data, DISKLIBERR_SUCCESS);
   }
   DiskLibDisk *disk = DiskOf(handle);
   /*
    * A request the caller waits for ends before this returns: its record
    * is here. One that ends later takes a record of the disk's pool.
    */
   alignas(DiskLibRequestRecord) unsigned char room[RECORD_SIZE];
   DiskLibRequestRecord *rec;
   if (fn == nullptr) {
      rec = reinterpret_cast<DiskLibRequestRecord *>(room);
      // This also leaves pooled false, by which ReleaseRecord knows that the record is not the
      // pool's to take back. The entries stay unset until the request is copied in.
      memset(static_cast<void *>(room), 0, RECORD_ZEROED);
   } else {
      rec = static_cast<DiskLibRequestRecord *>(ObjPool_Alloc(&disk->requestPool));
      rec->pooled = true;
   }
   DiskLibError result = DISKLIBERR_PENDING;
   rec->disk = disk;
   rec->fn = fn;
   rec->data = data;
   rec->sequence = sequence;
   rec->resultSlot = fn == nullptr ? &result : nullptr;
   // The record gets its own copy, so the caller's request may go as soon as this returns. The
   // data buffers are not copied and must last until the completion.
   AioMgr_CopyRequestInto(request, INLINE_ENTRIES, &rec->request);
   DiskLibCompletion_Init(&rec->completion, request->byteCount, DiskLibIOComplete, rec, false);
   DiskLibError err =
      disk->cache != nullptr
         ? DiskCache_QueueIO(disk->cache, &rec->request, &rec->completion)
         : ChainOps(disk->chain)->QueueIO(disk->chain, &rec->request, &rec->completion, 0);
   // Settled without a completion, so the record is released here. Such a request is traced but
   // neither counted nor marked in the tracker.
   if (err != DISKLIBERR_PENDING) {
      Trace(disk, &rec->request);
      ReleaseRecord(rec);
      return Deliver(fn, data, err);
   }
   if (fn != nullptr) {
      return DISKLIBERR_PENDING;
   }
   // The completion writes result through resultSlot. If it has not done so yet, the sync pushes
   // the outstanding I/O to its end; what the sync itself returns does not matter here.
   if (result == DISKLIBERR_PENDING) {
      DiskLib_Sync(handle);
   }
   if (result == DISKLIBERR_PENDING) {
      /*
       * The sync skips read-only links, whose reads an asynchronous I/O
       * manager may still be completing: wait for every link's I/O.
       */
      ChainOps(disk->chain)->Quiesce(disk->chain);
   }
   // Returning now would leave a completion pointing into this stack frame, and a late one would
   // write over whatever took its place. Stopping the process is the only way left.
   if (result == DISKLIBERR_PENDING) {
      Panic("DISKLIB: request %llu of %llu sectors at %llu was lost\n",
            (unsigned long long)sequence, (unsigned long long)request->sectorCount,
            (unsigned long long)request->startSector);
   }
   return result;
}

DiskLibError
DiskLib_ReadSectors(DiskLibHandle *handle, uint64_t start, uint64_t count, void *buffer,
                    DiskLibIOFn fn, void *data)
{
   if (buffer == nullptr) {
      return Deliver(fn, data, DISKLIBERR_FAILED);
   }
   // A local request is enough even for an asynchronous read, since DiskLib_QueueIO copies it;
   // buffer must stay valid until fn is called. Reading 8 sectors fills 4096 bytes.
   AioMgrRequest r = {};
   AioMgr_InitSingleRequest(&r, false, start, count, SECTOR, buffer);
   return DiskLib_QueueIO(handle, &r, fn, data);
}

DiskLibError
DiskLib_WriteSectors(DiskLibHandle *handle, uint64_t start, uint64_t count, const void *buffer,
                     DiskLibIOFn fn, void *data)
{
   if (buffer == nullptr) {
      return Deliver(fn, data, DISKLIBERR_FAILED);
   }
   AioMgrRequest r = {};
   // The entry type has no const form. isWrite is set, so the buffer is the source of the data.
   AioMgr_InitSingleRequest(&r, true, start, count, SECTOR, const_cast<void *>(buffer));
   return DiskLib_QueueIO(handle, &r, fn, data);
}

DiskLibError
DiskLib_Sync(DiskLibHandle *handle)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   DiskLibDisk *disk = DiskOf(handle);
   DiskLibError err = ChainOps(disk->chain)->Sync(disk->chain);
   // The tracker is synced even if the chain failed, but its error is returned only when the chain
   // had none: the first failure wins.
   if (disk->tracker != nullptr) {
      uint32_t code = ChangeTracker_Sync(disk->tracker, false);
      if (code != CTK_OK && DiskLib_IsSuccess(err)) {
         err = DiskLib_MakeErrorFromTracker(code);
      }
   }
   return err;
}

// Starts change tracking on the top disk, in a file beside it or, without withFile, with no path
// to keep it under. Only a tracker with a path is named in the descriptor, which is where a later
// DiskLib_Open looks for it.
DiskLibError
DiskLib_EnableTracking(DiskLibHandle *handle, uint64_t blockSize, bool withFile)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   DiskLibDisk *disk = DiskOf(handle);
   if ((disk->openFlags & DISKLIB_FLAG_READ_ONLY) != 0) {
      return DISKLIBERR_READ_ONLY;
   }
   if (disk->tracker != nullptr) {
      return DiskLib_MakeError(DISKLIBERR_TRACKER, 1);
   }
   DiskLink *top = disk->chain->head->link;
   const DiskLibKindInfo *kind = DiskLib_KindInfo(top->descriptor->createType);
   // The kind matters only for a tracker with a file; one without is not held to this test.
   if (withFile && (kind == nullptr || !kind->tracking || top->descriptor->createType == 17)) {
      return DiskLib_MakeError(DISKLIBERR_TRACKER, 21);
   }
   uint32_t code = ChangeTracker_CreateForDisk(withFile ? top->descriptor->path : nullptr,
                                               top->capacity, blockSize, &disk->tracker);
   if (code != CTK_OK) {
      return DiskLib_MakeErrorFromTracker(code);
   }
   const char *name = ChangeTracker_Path(disk->tracker);
   if (name != nullptr) {
      DiskLibError err = ChainOps(disk->chain)->SetChangeTrackingFile(disk->chain, 0, name);
      // Without its name in the descriptor no later open would find the file, so the tracker is
      // deleted again and the disk is left untracked.
      if (!DiskLib_IsSuccess(err)) {
         ChangeTracker_Delete(disk->tracker);
         disk->tracker = nullptr;
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// With 1 the tracker is closed and the descriptor keeps its name, so the next open tracks again.
// With 2 it is deleted and the name cleared. Other values change nothing and succeed. The handle
// must be open; it is not checked.
DiskLibError
DiskLibStopTracking(DiskLibHandle *handle, uint32_t how)
{
   DiskLibDisk *disk = DiskOf(handle);
   if (how == 1) {
      CloseTracker(disk);
   } else if (how == 2 && disk->tracker != nullptr) {
      uint32_t code = ChangeTracker_Delete(disk->tracker);
      disk->tracker = nullptr;
      if (code != CTK_OK) {
         return DiskLib_MakeErrorFromTracker(code);
      }
      // Reached only after the deletion succeeded, so the name does not go while the file may
      // still be there.
      return ChainOps(disk->chain)->SetChangeTrackingFile(disk->chain, 0, nullptr);
   }
   return DISKLIBERR_SUCCESS;
}

DiskCache *
DiskLib_CacheOf(DiskLibHandle *handle)
{
   return DiskLib_IsOpenHandle(handle) ? DiskOf(handle)->cache : nullptr;
}

// Hands the cache over to the caller, who must destroy it: CloseDisk no longer sees it, and
// requests queued from now on go straight to the chain.
DiskCache *
DiskLibDetachCache(DiskLibHandle *handle)
{
   if (!DiskLib_IsOpenHandle(handle)) {
      return nullptr;
   }
   DiskCache *cache = DiskOf(handle)->cache;
   DiskOf(handle)->cache = nullptr;
   return cache;
}

ChangeTracker *
DiskLib_TrackerOf(DiskLibHandle *handle)
{
   return DiskLib_IsOpenHandle(handle) ? DiskOf(handle)->tracker : nullptr;
}

DiskLibError
DiskLib_Ioctl(DiskLibHandle *handle, uint32_t mode)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   // Modes 0 to 3 are passed on to the chain; larger ones are refused here.
   if (!DiskLib_IsOpenHandle(handle) || mode > 3) {
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskOf(handle)->chain;
   return ChainOps(chain)->Ioctl(chain, mode);
}

char **
DiskLib_GetMetadataKeys(DiskLibHandle *handle)
{
   // NULL is the only sign of failure, so a library not started and a handle not open look the
   // same to the caller.
   if (!Started() || !DiskLib_IsOpenHandle(handle)) {
      return nullptr;
   }
   DiskChain *chain = DiskOf(handle)->chain;
   return ChainOps(chain)->ListMetadataKeys(chain);
}

DiskLibError
DiskLib_GetFragmentation(DiskLibHandle *handle, uint32_t *percentage)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(handle) || percentage == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskOf(handle)->chain;
   return ChainOps(chain)->GetFragmentation(chain, percentage);
}

DiskLibError
DiskLib_Rekey(DiskLibHandle *handle, const KeySafeUserRing *keys)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   // Refused before the chain is asked, because a key safe locked with no key at all could not be
   // opened again.
   if (keys == nullptr || KeySafeUserRing_IsEmpty(keys)) {
      return DISKLIBERR_NO_KEY_CACHE;
   }
   Log_Message("DISKLIB: new data key safe for disk %p\n", (void *)handle);
   DiskChain *chain = DiskOf(handle)->chain;
   return ChainOps(chain)->Rekey(chain, nullptr, keys);
}

DiskLibError
DiskLib_ReencryptDescriptor(DiskLibHandle *handle, const KeySafeUserRing *keys)
{
   if (!Started()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(handle)) {
      Log_Message("DISKLIB: re-encrypting the descriptor of %p: not open\n", (void *)handle);
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskOf(handle)->chain;
   // The ring is passed on as it is; unlike DiskLib_Rekey, this call has no test for a missing or
   // empty one.
   return ChainOps(chain)->ReencryptDescriptor(chain, keys);
}

DiskChain *
DiskLib_ChainOf(DiskLibHandle *handle)
{
   return DiskLib_IsOpenHandle(handle) ? DiskOf(handle)->chain : nullptr;
}

// Reads the counts that DiskLibIOComplete keeps. Handle and pointers are used unchecked, so the
// disk must be open and all three pointers valid.
void
DiskLib_GetCounters(DiskLibHandle *handle, uint32_t *completed, uint32_t *fragmented,
                    uint32_t *spanning)
{
   DiskLibDisk *disk = DiskOf(handle);
   *completed = disk->requestsCompleted;
   *fragmented = disk->fragmentedRequests;
   *spanning = disk->spanningRequests;
}
