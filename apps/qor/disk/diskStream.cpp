/*
 * diskStream.cpp --
 *
 *    Streamed disks (see diskStream.h): the settings that make a disk
 *    streamed, the opens of both forms, which join the links into one
 *    chain, the remote form's cache-usage timer, guest-write bookkeeping
 *    and background prefetch with its pacing, and the cached-byte count
 *    of a presence bitmap.
 */
#include "qor/disk/diskStream.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibPrefetch.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskPace.h"
#include "qor/disk/diskRedo.h"
#include "qor/disk/diskSlots.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"

namespace {

/* The setting's value, "" when it is not set. */
std::string
Setting(const char *fmt, const char *device)
{
   // The copy into a std::string lets the C string be released here. An unset setting and one set
   // to nothing give the same result.
   char *v = Config_GetString(nullptr, fmt, device);
   std::string s = v != nullptr ? v : "";
   free(v);
   return s;
}

/* A cache file's full path: found beside the machine, else as written. */
std::string
CachePath(const std::string &name)
{
   char *full = nullptr;
   std::string path = Disk_FindFile(name.c_str(), &full) && full != nullptr ? full : name;
   free(full);
   return path;
}

/* ---- The machine's own core facilities ---- */

void
MachinePublishCached(const char *device, uint64_t bytes, uint64_t growth)
{
   Log_Message("DISK: %s: %llu bytes in the read cache (%llu more per second).\n", device,
               (unsigned long long)bytes, (unsigned long long)growth);
}

// The end marker -1 reaches Msg_Progress as 101, one past the range of real percentages.
void
MachineProgress(const char *device, int percent)
{
   (void)Msg_Progress(percent < 0 ? 101 : percent, false, DISK_MSG_PREFETCH_PROGRESS, device);
}

const StreamCoreOps kMachineStreamOps = {MachinePublishCached, MachineProgress};
// Stream_SetCoreOps maps NULL back to the machine's table, so the callers use this pointer without
// a check.
const StreamCoreOps *streamCore = &kMachineStreamOps;

/* The open chain's read cache: the link right below the machine's own links. */
uint32_t
CacheLink(const DiskDevice *d)
{
   // Links count from 0 at the top. With one link of the machine's own, that link is 0, the read
   // cache is 1 and the base is 2.
   return d->streamedLinks;
}

/* The read cache's present bytes; false when its bitmap cannot be read. */
bool
CachedBytesOf(DiskLibHandle *h, uint32_t link, uint64_t *bytes)
{
   uint8_t *map = nullptr;
   size_t n = 0;
   uint64_t block = 0;
   DiskLibError err = DiskLib_GetPresenceBitmap(h, link, 0, 0, &map, &n, &block);
   if (!DiskLib_IsSuccess(err)) {
      return false;
   }
   *bytes = Stream_CachedBytes(map, n, block);
   free(map);
   return true;
}

/* The pacing's test: no guest write waits or ended lately, and the cache is warm. */
bool
GuestIdle(const DiskDevice *d)
{
   // The caller holds streamLock: the worker thread and the main thread both ask, while guest
   // writes change the fields.
   return d->pendingStreamWrites.empty() && d->completedStreamWrites == 0 && d->streamWarm;
}

void CacheTick(void *data);

/* One tick of the cache-usage timer with the open chain h; arms the next one. */
void
CacheTickWith(DiskDevice *d, DiskLibHandle *h)
{
   // The chain is passed in because Stream_OpenRemote runs the first tick before the device has
   // its handle. A bitmap that cannot be read skips this publication only; the timer is armed all
   // the same.
   uint64_t bytes = 0;
   if (CachedBytesOf(h, CacheLink(d), &bytes)) {
      uint64_t old;
      {
         std::lock_guard<std::mutex> guard(d->streamLock);
         old = d->cachedBytes;
         d->cachedBytes = bytes;
         // The mark is exclusive and the flag is only ever set here, not cleared. With 64 KiB
         // blocks, 400 cached blocks are exactly 25 MiB and still cold; block 401 makes the cache
         // warm.
         if (bytes > STREAM_WARM_BYTES) {
            d->streamWarm = true;
         }
      }
      // One tick is one second, so the difference between two ticks is already the growth per
      // second. A count that shrank gives 0 instead of wrapping around. After an open the old
      // count is 0, so the first growth equals the whole count.
      uint64_t growth = bytes > old ? (bytes - old) * 1000 / 1000 : 0;
      streamCore->publishCached(d->name, bytes, growth);
   }
   // The worker's progress hook only stores the percentage; it is shown from here, so the message
   // moves at most once per tick.
   if (d->prefetchRunning.load()) {
      streamCore->progress(d->name, d->prefetchPercent.load());
   }
   // The flag tells PrefetchEnded and Stream_Forget that there is a timer to cancel; CacheTick
   // clears it as soon as the timer has fired.
   d->cacheTimerArmed = true;
   Pace_CoreOps()->armTimer(CacheTick, d, STREAM_CACHE_TICK_US);
}

void
CacheTick(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   d->cacheTimerArmed = false;
   // A disk that was closed or has settled fails this test, and the timer then ends because
   // nothing arms it again.
   if (d->handle != nullptr && d->streamedLinks > 0) {
      CacheTickWith(d, d->handle);
   }
}

void PaceTimer(void *data);

void
ArmPaceTimer(DiskDevice *d)
{
   d->paceTimerArmed = true;
   Pace_CoreOps()->armTimer(PaceTimer, d, STREAM_PACE_RETRY_US);
}

/* The pacing looks again: go on after one idle period, else wait another. */
void
PaceTimer(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   d->paceTimerArmed = false;
   // A timer that fires after the copy has ended must neither resume it nor arm another look.
   if (!d->prefetchRunning.load()) {
      return;
   }
   bool idle;
   {
      std::lock_guard<std::mutex> guard(d->streamLock);
      idle = GuestIdle(d);
      if (!idle) {
         // Each look starts a new period with a count of 0. If two writes ended since the last
         // look, this one clears the count and waits again; the next resumes the copy, provided no
         // further write ended and none is pending.
         d->completedStreamWrites = 0;
      }
   }
   if (idle) {
      // The copy is resumed after streamLock is released, as PaceHook takes the same lock on the
      // worker.
      DiskLib_PrefetchGoOn(d->handle);
   } else {
      ArmPaceTimer(d);
   }
}

void
ArmPaceOnMain(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   // This runs some time after PaceHook posted it. The prefetch may have ended by then, or a timer
   // may be armed already; checking both keeps at most one pacing timer per disk.
   if (d->prefetchRunning.load() && !d->paceTimerArmed) {
      ArmPaceTimer(d);
   }
}

/* Before each block (a disk-library worker): true lets the copy go on at once. */
bool
PaceHook(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   if (Pace_CoreOps()->runState() == 2) {
      return true;   /* no guest runs to make room for */
   }
   {
      std::lock_guard<std::mutex> guard(d->streamLock);
      // When the guest is idle the block is copied without a trip through the main thread, so an
      // undisturbed prefetch runs at full speed.
      if (GuestIdle(d)) {
         return true;
      }
      // Writes that ended before the hold are forgotten, so the first look after 500 ms judges
      // only what happened during the wait.
      d->completedStreamWrites = 0;
   }
   // Timers belong to the main thread, so the worker only posts the request. Returning false holds
   // the copy until PaceTimer calls DiskLib_PrefetchGoOn.
   Disk_PostToMain(ArmPaceOnMain, d);
   return false;
}

bool
ProgressHook(void *data, uint64_t done, uint64_t total)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   // An empty copy counts as complete. A share below one percent is raised to 1, the value the
   // prefetch starts with: 3 of 1000 gives 0 and is stored as 1.
   uint64_t percent = total != 0 ? done * 100 / total : 100;
   d->prefetchPercent.store(percent < 1 ? 1 : (int)percent);
   return true;
}

void PrefetchEnded(DiskDevice *d);

/* The end of the copy (main thread); the running flag clears when all is done. */
void
PrefetchDone(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   // A stop calls this directly and the done hook also posts it, so it can run twice for one copy;
   // the flag turns the second run into a no-op. It is cleared last, so no new prefetch can start
   // while the disk is being settled.
   if (d->prefetchRunning.load()) {
      PrefetchEnded(d);
      d->prefetchRunning.store(false);
   }
}

void
PrefetchEnded(DiskDevice *d)
{
   const PaceCoreOps *core = Pace_CoreOps();
   if (d->paceTimerArmed) {
      core->cancelTimer(PaceTimer, d);
      d->paceTimerArmed = false;
   }
   streamCore->progress(d->name, -1);
   DiskLibError err = d->prefetchResult.load();
   {
      std::lock_guard<std::mutex> guard(d->streamLock);
      // Writes still under way lose their entry here; Stream_WriteDone then finds nothing and
      // leaves the count alone.
      d->pendingStreamWrites.clear();
   }
   // A stopped copy leaves the settings, the cache timer and streamedLinks as they are: the disk
   // stays streamed and can be prefetched again.
   if (DiskLib_ErrorKind(err) == DISKLIBERR_CANCELLED) {
      Log_Message("DISK: %s: the prefetch was stopped.\n", d->name);
      return;
   }
   if (Setting(DISK_STREAM_RC_FMT, d->name).empty()) {
      return;
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the prefetch failed: %s (0x%x)\n", d->name, DiskLib_ErrorText(err),
                  err);
      return;
   }
   // The read cache is made independent before any setting is removed. If this fails, the settings
   // still describe the chain and the next open is a streamed one again.
   err = DiskLib_SettleReadCache(d->handle, CacheLink(d));
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the read cache could not stand alone: %s (0x%x)\n", d->name,
                  DiskLib_ErrorText(err), err);
      return;
   }
   Log_Message("DISK: %s: the base is in the read cache; the disk is no longer streamed.\n",
               d->name);
   Config_Unset(DISK_STREAM_URL_FMT, d->name);
   Config_Unset(DISK_STREAM_RC_FMT, d->name);
   (void)Config_Save();
   VmVmdb_PublishConfig();
   if (d->cacheTimerArmed) {
      core->cancelTimer(CacheTick, d);
      d->cacheTimerArmed = false;
   }
   // Zero marks the disk as ordinary for CacheTick, Stream_Prefetch and Stream_PrefetchAll. It
   // comes last because CacheLink depends on the old value.
   d->streamedLinks = 0;
}

/* The copy's done hook (a disk-library worker). */
void
DoneHook(void *data, DiskLibError result)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   // The result is stored before the hand-off, since PrefetchEnded reads it on the main thread.
   d->prefetchResult.store(result);
   Disk_PostToMain(PrefetchDone, d);
}

/* Closes every handle that is not NULL. */
void
CloseAll(std::initializer_list<DiskLibHandle *> handles)
{
   for (DiskLibHandle *h : handles) {
      // A NULL entry was either not opened or has joined another chain, which closes it.
      if (h != nullptr) {
         Disk_LibOps()->close(h);
      }
   }
}

/* The machine's own links of diskFile (top first): its chain up to the remote parent. */
DiskLibError
OwnLinks(const char *diskFile, std::vector<std::string> *links)
{
   DiskLibHandle *h = nullptr;
   DiskLibError err = Disk_OpenChecked(
      diskFile, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, &h);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = Disk_LibOps()->getInfo(h, &info);
   if (DiskLib_IsSuccess(err)) {
      for (uint32_t i = 0; i < info->linkCount; i++) {
         // The names are copied, so the list outlives the info block and the handle.
         links->push_back(info->fileNames[i]);
      }
      Disk_LibOps()->freeInfo(info);
   }
   Disk_LibOps()->close(h);
   return err;
}

}  // namespace

const StreamCoreOps *
Stream_SetCoreOps(const StreamCoreOps *ops)
{
   // The table is kept by pointer, so it must outlive its use; the returned one lets a test
   // restore the previous state.
   const StreamCoreOps *old = streamCore;
   streamCore = ops != nullptr ? ops : &kMachineStreamOps;
   return old;
}

bool
Stream_HasLocalCaches(const DiskDevice *d)
{
   char *rc = Config_GetString(nullptr, DISK_STREAM_RC_FMT, d->name);
   char *wc = Config_GetString(nullptr, DISK_STREAM_WC_FMT, d->name);
   // Being set is enough here, even with an empty value, whereas Stream_HasRemoteBase asks for
   // values that are not empty.
   bool both = rc != nullptr && wc != nullptr;
   free(rc);
   free(wc);
   return both;
}

bool
Stream_HasRemoteBase(const DiskDevice *d)
{
   return !Setting(DISK_STREAM_RC_FMT, d->name).empty() &&
          !Setting(DISK_STREAM_URL_FMT, d->name).empty();
}

DiskLibError
Stream_OpenLocal(DiskDevice *d, const char *diskFile, uint32_t flags, DiskLibHandle **handle,
                 char **name)
{
   *handle = nullptr;
   *name = nullptr;
   std::string rc = CachePath(Setting(DISK_STREAM_RC_FMT, d->name));
   std::string wc = CachePath(Setting(DISK_STREAM_WC_FMT, d->name));
   Log_Message("DISK: %s: streamed from \"%s\" through the read cache \"%s\" and the write "
               "cache \"%s\".\n",
               d->name, diskFile, rc.c_str(), wc.c_str());
   const DiskLibOps *ops = Disk_LibOps();
   DiskLibHandle *base = nullptr, *read = nullptr, *write = nullptr;
   // This follows the file being worked on, so that the one log line for all failures can name it.
   const char *failed = diskFile;
   DiskLibError err = Disk_OpenChain(diskFile, flags | DISK_OPEN_WHOLE_CHAIN, &base);
   if (DiskLib_IsSuccess(err)) {
      failed = rc.c_str();
      err = Disk_OpenChain(rc.c_str(), flags | DISKLIB_FLAG_COPY_ON_READ, &read);
   }
   if (DiskLib_IsSuccess(err)) {
      failed = wc.c_str();
      err = Disk_OpenChain(wc.c_str(), flags, &write);
   }
   if (DiskLib_IsSuccess(err)) {
      failed = rc.c_str();
      // The first argument becomes the parent of the second. The chain is built from the bottom:
      // base under read cache, then both under the write cache.
      err = DiskLib_Attach(base, read);
      if (DiskLib_IsSuccess(err)) {
         base = nullptr;   /* now part of the read cache's chain */
         failed = wc.c_str();
         err = DiskLib_Attach(read, write);
         if (DiskLib_IsSuccess(err)) {
            // The write cache's chain now owns the read cache and, through it, the base. Clearing
            // each pointer after its attach keeps a handle from being closed twice: if the second
            // attach fails, closing the read cache closes the base too.
            read = nullptr;
         }
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the streamed chain failed at \"%s\": %s (0x%x)\n", d->name, failed,
                  DiskLib_ErrorText(err), err);
      for (DiskLibHandle *h : {write, read, base}) {
         if (h != nullptr) {
            ops->close(h);
         }
      }
      return err;
   }
   *handle = write;
   *name = strdup(wc.c_str());
   return DISKLIBERR_SUCCESS;
}

DiskLibError
Stream_OpenRemote(DiskDevice *d, const char *diskFile, uint32_t flags, DiskLibHandle **handle,
                  char **name)
{
   *handle = nullptr;
   *name = nullptr;
   std::string url = Setting(DISK_STREAM_URL_FMT, d->name);
   std::string rc = CachePath(Setting(DISK_STREAM_RC_FMT, d->name));
   Log_Message("DISK: %s: streamed from \"%s\" through the read cache \"%s\" under \"%s\".\n",
               d->name, url.c_str(), rc.c_str(), diskFile);
   std::vector<std::string> links;
   std::string failed = diskFile;
   // A disk file that is the URL itself is refused before anything is opened.
   DiskLibError err = url == diskFile ? DiskLib_MakeError(DISKLIBERR_FAILED, 0)
                                      : OwnLinks(diskFile, &links);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: \"%s\" is %s.\n", d->name, diskFile,
                  url == diskFile ? "the base itself" : "not readable");
   }
   for (const std::string &link : links) {
      // The URL is compared as text, the read cache as a file. For a link made over the read
      // cache, the list holds that link and then the cache, and the second entry is refused. After
      // the first match the rest are skipped.
      if (DiskLib_IsSuccess(err) && (link == url || File_IsSameFile(link.c_str(), rc.c_str()))) {
         /* The chain would hold the base or the read cache twice. */
         Log_Message("DISK: %s: the link \"%s\" is the base or the read cache itself.\n",
                     d->name, link.c_str());
         failed = link;
         err = DiskLib_MakeError(DISKLIBERR_FAILED, 0);
      }
   }
   DiskLibHandle *remote = nullptr, *read = nullptr, *top = nullptr, *link = nullptr;
   if (DiskLib_IsSuccess(err)) {
      failed = url;
      err = Disk_OpenChain(url.c_str(), flags | DISK_OPEN_WHOLE_CHAIN | DISKLIB_FLAG_READ_ONLY,
                           &remote);
   }
   if (DiskLib_IsSuccess(err)) {
      failed = rc;
      err = Disk_OpenChain(rc.c_str(), flags | DISKLIB_FLAG_COPY_ON_READ, &read);
   }
   for (size_t i = 0; DiskLib_IsSuccess(err) && i < links.size(); i++) {
      failed = links[i];
      // Each link is opened alone, without its parents, because this loop joins them itself. Only
      // the top link, index 0, may be writable; the ones below it are shared history and open
      // read-only.
      uint32_t linkFlags = (flags & ~(uint32_t)DISK_OPEN_WHOLE_CHAIN) |
                           (i > 0 ? (uint32_t)DISKLIB_FLAG_READ_ONLY : 0u);
      err = Disk_OpenChain(links[i].c_str(), linkFlags, &link);
      if (DiskLib_IsSuccess(err) && top == nullptr) {
         top = link;
      } else if (DiskLib_IsSuccess(err)) {
         // Each lower link goes under the chain built so far. For links A, B, C, A becomes top, B
         // joins below A, and C below B.
         err = DiskLib_Attach(link, top);
      }
      if (DiskLib_IsSuccess(err)) {
         link = nullptr;   /* part of top's chain now */
      }
   }
   if (DiskLib_IsSuccess(err)) {
      failed = rc;
      // The read cache must join before the base: this order puts them at the indexes CacheLink
      // and CacheLink + 1 that the prefetch uses.
      err = DiskLib_Attach(read, top);
      if (DiskLib_IsSuccess(err)) {
         read = nullptr;
         failed = url;
         err = DiskLib_Attach(remote, top);
         if (DiskLib_IsSuccess(err)) {
            remote = nullptr;
         }
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the streamed chain failed at \"%s\": %s (0x%x)\n", d->name,
                  failed.c_str(), DiskLib_ErrorText(err), err);
      // A link that was opened but not attached is still held in its own variable, so it is closed
      // apart from top.
      CloseAll({link, top, read, remote});
      return err;
   }
   {
      // The block ends the lock before CacheTickWith, which takes the same mutex; holding it
      // across that call would deadlock.
      std::lock_guard<std::mutex> guard(d->streamLock);
      d->pendingStreamWrites.clear();
      d->completedStreamWrites = 0;
      d->streamWarm = false;
      d->cachedBytes = 0;
   }
   // This must be set before the first tick, which finds the read cache through it.
   d->streamedLinks = (uint32_t)links.size();
   d->prefetchPercent.store(0);
   d->prefetchResult.store(0);
   CacheTickWith(d, top);
   *handle = top;
   *name = strdup(diskFile);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
Stream_Prefetch(DiskDevice *d, bool start)
{
   if (!start) {
      if (!d->prefetchRunning.load()) {
         Log_Message("DISK: %s: no prefetch runs.\n", d->name);
         return DISKLIBERR_SUCCESS;
      }
      (void)DiskLib_PrefetchStop(d->handle);
      // If the done hook has already posted its hand-off, it runs here, so the prefetch is fully
      // ended when the stop returns.
      Disk_RunPosted();
      PrefetchDone(d);   /* when its hand-off has not run yet */
      return DISKLIBERR_SUCCESS;
   }
   if (!d->isOpen || d->handle == nullptr || d->streamedLinks == 0) {
      Log_Message("DISK: %s: not an open streamed disk: no prefetch.\n", d->name);
      return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   // Test and set in one step: of two starts only one goes on. The flag is up before the copy
   // begins because the hand-off from PaceHook ignores a disk without it.
   if (d->prefetchRunning.exchange(true)) {
      return DiskLib_MakeError(DISKLIBERR_EXISTS, 0);
   }
   d->prefetchPercent.store(1);
   streamCore->progress(d->name, 1);
   // The source is the link below the read cache, the base, and the target is the read cache: with
   // one own link, from link 2 to link 1.
   DiskLibError err = DiskLib_Prefetch(d->handle, CacheLink(d) + 1, CacheLink(d), ProgressHook,
                                       d, DoneHook, d, PaceHook, d);
   // Pending is the one answer that means the copy runs. With any other, the flag and the progress
   // message are taken back here.
   if (err != DISKLIBERR_PENDING) {
      Log_Message("DISK: %s: the prefetch did not start: %s (0x%x)\n", d->name,
                  DiskLib_ErrorText(err), err);
      d->prefetchRunning.store(false);
      streamCore->progress(d->name, -1);
   }
   return err;
}

void
Stream_PrefetchAll(bool on)
{
   struct Walk {
      bool on;
   } walk = {on};
   (void)Device_ForEachStorage(
      [](DiskDevice *d, void *data) {
         bool on = static_cast<Walk *>(data)->on;
         if (!Disk_IsHardDisk(d) || d->streamedLinks == 0) {
            return true;   /* only streamed disks have a prefetch */
         }
         DiskLibError err = Stream_Prefetch(d, on);
         // Starting ends the walk at the first disk that does not answer pending, even one whose
         // prefetch already runs; stopping goes through all disks.
         return !on || err == DISKLIBERR_PENDING;
      },
      &walk);
}

void
Stream_Forget(DiskDevice *d)
{
   // The stop comes first because it needs the handle still open, and before the lock below
   // because PrefetchEnded takes that lock itself.
   if (d->prefetchRunning.load()) {
      (void)Stream_Prefetch(d, false);
   }
   const PaceCoreOps *core = Pace_CoreOps();
   if (d->cacheTimerArmed) {
      core->cancelTimer(CacheTick, d);
      d->cacheTimerArmed = false;
   }
   if (d->paceTimerArmed) {
      core->cancelTimer(PaceTimer, d);
      d->paceTimerArmed = false;
   }
   std::lock_guard<std::mutex> guard(d->streamLock);
   d->pendingStreamWrites.clear();
   d->completedStreamWrites = 0;
   d->streamWarm = false;
   d->cachedBytes = 0;
   d->streamedLinks = 0;
}

void
Stream_NoteWrite(DiskDevice *d, uint64_t serial, uint64_t startSector, uint64_t sectorCount)
{
   // An empty write is dropped here, which also keeps the last-sector sum below from wrapping.
   if (!d->prefetchRunning.load() || sectorCount == 0) {
      return;
   }
   uint8_t *map = nullptr;
   size_t n = 0;
   uint64_t block = 0;
   if (!DiskLib_IsSuccess(
          DiskLib_GetPresenceBitmap(d->handle, CacheLink(d), 0, 0, &map, &n, &block))) {
      return;
   }
   bool absent = false;
   // The range runs from the block of the first sector to that of the last. With 128-sector
   // blocks, 8 sectors from 53244 end at 53251 and touch blocks 415 and 416; one missing block
   // makes the write pending. Block 416 is bit 0 of byte 52, and a block past the bitmap's end
   // counts as missing.
   for (uint64_t b = startSector / block; b <= (startSector + sectorCount - 1) / block; b++) {
      if (b / 8 >= n || (map[b / 8] & (1u << (b % 8))) == 0) {
         absent = true;
         break;
      }
   }
   uint64_t bytes = Stream_CachedBytes(map, n, block);
   free(map);
   std::lock_guard<std::mutex> guard(d->streamLock);
   // The bitmap is at hand anyway, so a guest write can mark the cache warm before the next tick
   // does.
   if (!d->streamWarm && bytes > STREAM_WARM_BYTES) {
      d->streamWarm = true;
   }
   std::vector<uint64_t> &v = d->pendingStreamWrites;
   if (absent && std::find(v.begin(), v.end(), serial) == v.end()) {
      v.push_back(serial);   /* a request queued again keeps its one entry */
   }
}

void
Stream_WriteDone(DiskDevice *d, uint64_t serial)
{
   std::lock_guard<std::mutex> guard(d->streamLock);
   std::vector<uint64_t> &v = d->pendingStreamWrites;
   auto it = std::find(v.begin(), v.end(), serial);
   // Writes that were not pending, such as those into cached blocks, are not counted and do not
   // delay the prefetch.
   if (it != v.end()) {
      v.erase(it);
      d->completedStreamWrites++;
   }
}

bool
Stream_CommitWriteCache(DiskDevice *d, const char *diskFile)
{
   std::string wc = CachePath(Setting(DISK_STREAM_WC_FMT, d->name));
   Log_Message("DISK: %s: committing the write cache \"%s\" into \"%s\".\n", d->name, wc.c_str(),
               diskFile);
   // The merge comes first: when it fails, both caches and their settings are still there and no
   // guest data is lost from the write cache.
   if (!Disk_CommitRedo(diskFile, wc.c_str(), nullptr, nullptr)) {
      return false;
   }
   /*
    * The read cache held the disk's old content under the old identity: it
    * cannot sit under the committed disk any more. It goes, and the disk
    * opens as an ordinary one from now on.
    */
   std::string rc = CachePath(Setting(DISK_STREAM_RC_FMT, d->name));
   DiskLibError err = DiskLib_Unlink(rc.c_str(), Config_GetKeyCache());
   // A failed delete is only logged. The settings go regardless, because the stale read cache must
   // not be opened over the committed disk.
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the read cache \"%s\" was not deleted: %s\n", d->name, rc.c_str(),
                  DiskLib_ErrorText(err));
   }
   Config_Unset(DISK_STREAM_RC_FMT, d->name);
   Config_Unset(DISK_STREAM_WC_FMT, d->name);
   (void)Config_Save();
   return true;
}

uint64_t
Stream_CachedBytes(const uint8_t *bitmap, size_t bytes, uint64_t blockSectors)
{
   uint64_t bits = 0;
   for (size_t i = 0; i < bytes; i++) {
      // Two bytes of 0xFF with 128-sector blocks give 16 blocks, or 16 * 128 * 512 = 1048576
      // bytes. An empty bitmap gives 0.
      bits += (uint64_t)std::popcount(bitmap[i]);
   }
   return bits * blockSectors * 512;
}
