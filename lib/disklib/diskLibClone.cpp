/*
 * diskLibClone.cpp --
 *
 *    Clone and grow: the destination is created, opened, given the
 *    source's metadata, filled by the source chain's own copy walk (or,
 *    on a cluster file system, chunk by chunk from what the source reads;
 *    all-zero chunks skipped on thin destinations either way) and given
 *    the source's content identifier; any failure unlinks it. A monolithic sparse
 *    disk grows by a clone into a temporary disk that then takes its
 *    place in one move; split and flat disks grow in place by new extents.
 */
#include "disklib/diskLibClone.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLink.h"
#include "disklib/diskPlugin.h"
#include "file/file.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/diskGeometry.h"
#include "misc/mem.h"

namespace {

// The parent content identifier of a link that has no parent. The clone uses it to see that a
// chain ends in a base, the grow to tell a child from a base.
constexpr uint32_t NO_PARENT = 0xFFFFFFFF;
// Metadata key whose value "1" marks a thin disk. It describes how one disk was made, so
// CopyMetadata() leaves the source's out and the destination keeps its own.
#define THIN_FLAT_KEY "thinProvisioned"

/* One progress scale over the creation and the copy. */
struct ProgressScaler {
   DiskLibProgressFunc fn;
   void *data;
   // True while the destination is being created; DiskLibCloneInt() clears it before the copy
   // starts.
   bool creating;
   bool created;        /* the creation reported progress */
   uint64_t createTotal;
};

// The creation fills the first half of the scale and the copy the second. With a creation total of
// 1000, 500 done is passed on as 500 of 2000; the copy's 512 of 2048 then becomes 1000 + 512 *
// 1000 / 2048 = 1250 of 2000. A false result from the caller's function is handed back and cancels
// the work.
bool
ScaledProgress(void *data, uint64_t done, uint64_t total)
{
   ProgressScaler *s = static_cast<ProgressScaler *>(data);
   if (s->fn == nullptr) {
      return true;
   }
   if (s->creating) {
      s->createTotal = total;
      s->created = total != 0;
      return s->created ? s->fn(s->data, done, 2 * total) : s->fn(s->data, done, total);
   }
   // The creation reported nothing, as when the destination is a child, so the copy gets the whole
   // scale.
   if (!s->created || total == 0) {
      return s->fn(s->data, done, total);
   }
   return s->fn(s->data, s->createTotal + done * s->createTotal / total, 2 * s->createTotal);
}

bool
AllZero(const uint8_t *p, size_t n)
{
   // Compares the buffer with itself shifted by one byte: if the first byte is 0 and each byte
   // equals the next, all are 0. For 0 0 5 the pairs are 0-0 and 0-5, which differ. An empty
   // buffer counts as zero and must be caught first, or n - 1 would wrap round.
   return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

/* Copies every metadata key of the source but "uuid" (unless kept) and the thin marker. */
DiskLibError
CopyMetadata(DiskChain *from, DiskChain *to, bool keepUuid)
{
   char **keys = DiskChain_Ops.ListMetadataKeys(from);
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The list is walked to its end even after an error, because its strings are freed one by one
   // on the way; the checks of err stop further reads and writes.
   for (size_t i = 0; keys != nullptr && keys[i] != nullptr; i++) {
      // A copy is a disk of its own and does not take the source's uuid, unless it is to stand in
      // for the source, as in a grow.
      if ((!keepUuid && strcmp(keys[i], "uuid") == 0) || strcmp(keys[i], THIN_FLAT_KEY) == 0) {
         free(keys[i]);
         continue;
      }
      char *value = nullptr;
      if (DiskLib_IsSuccess(err)) {
         err = DiskChain_Ops.GetMetadata(from, keys[i], &value, false);
      }
      if (DiskLib_IsSuccess(err) && value != nullptr) {
         err = DiskChain_Ops.SetMetadata(to, keys[i], value, false);
      }
      free(value);
      free(keys[i]);
   }
   free(keys);
   return err;
}

/* Whether any grain of [pos, pos + n) is set in the map (no map: all are). */
bool
AnyGrainSet(const std::vector<uint8_t> *map, uint64_t grain, uint64_t pos, uint64_t n)
{
   // Returns before grain is used as a divisor, so a grain of 0 is allowed when there is no map.
   if (map == nullptr) {
      return true;
   }
   // With grain 128, pos 256 and n 128 just bit 2 is looked at, since 3 * 128 is no longer below
   // 384. A grain beyond the end of the map counts as not held.
   for (uint64_t g = pos / grain; g * grain < pos + n; g++) {
      if (g / 8 < map->size() && ((*map)[g / 8] & (1u << (g % 8))) != 0) {
         return true;
      }
   }
   return false;
}

/*
 * Copies what the source reads into the destination chunk by chunk;
 * with a map (one bit per grain) only the chunks it marks.
 */
DiskLibError
CopyLoop(DiskLibHandle *source, DiskLibHandle *dest, uint64_t capacity, bool skipZeros,
         ProgressScaler *progress, const std::vector<uint8_t> *map, uint64_t grain)
{
   // With a map a chunk is one grain, so one bit decides about one chunk. Otherwise the option
   // sets the size, and 0 there means 2048 sectors, or 1 MiB.
   uint64_t chunk = map != nullptr ? grain
                    : DiskLib_Options()->cloneChunkSectors != 0
                       ? DiskLib_Options()->cloneChunkSectors
                       : 2048;
   uint8_t *buffer = static_cast<uint8_t *>(aligned_alloc(4096, chunk * 512));
   if (buffer == nullptr) {
      MEM_ALLOC_OR_DIE(chunk * 512);   /* stops the process with the caller named */
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t pos = 0; pos < capacity; pos += chunk) {
      // The last chunk may be shorter: 5000 sectors in chunks of 2048 go as 2048, 2048 and 904.
      uint64_t n = std::min(chunk, capacity - pos);
      if (AnyGrainSet(map, grain, pos, n)) {
         err = DiskLib_ReadSectors(source, pos, n, buffer, nullptr, nullptr);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISKLIB-CLONE: reading at sector %" PRIu64 " failed: %s\n", pos,
                        DiskLib_ErrorText(err));
            break;
         }
         // Zeros may be left out because a new thin destination already reads as zeros where
         // nothing was written.
         if (!(skipZeros && AllZero(buffer, n * 512))) {
            err = DiskLib_WriteSectors(dest, pos, n, buffer, nullptr, nullptr);
            if (!DiskLib_IsSuccess(err)) {
               Log_Message("DISKLIB-CLONE: writing at sector %" PRIu64 " failed: %s\n", pos,
                           DiskLib_ErrorText(err));
               break;
            }
         }
      }
      // Reported for skipped chunks as well, so the count reaches the capacity at the end whatever
      // was left out.
      if (!ScaledProgress(progress, pos + n, capacity)) {
         Log_Message("DISKLIB-CLONE: cancelled at sector %" PRIu64 "\n", pos + n);
         err = DISKLIBERR_CANCELLED;
         break;
      }
   }
   free(buffer);
   // Synced after a complete copy only; a failed one is unlinked by DiskLibCloneInt().
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Sync(dest);
   }
   return err;
}

/*
 * Lets the source chain copy itself into the destination (the chain's
 * CopyTo walk, which moves only what the links hold) and waits for the
 * walk to end. A stand-alone destination is new and reads as zeros, so
 * nothing is written where the source holds nothing. A destination that
 * is a child of the source's parent shares that parent: it takes what
 * the source's own link holds, zero grains included, so that it masks
 * the parent wherever the source does. A thin destination receives no
 * all-zero data.
 */
DiskLibError
DiskLibCloneByObject(DiskLibHandle *source, DiskLibHandle *dest, ProgressScaler *progress,
                     bool standAlone, bool skipZeros)
{
   // Both handles must accept this call before their chains are used directly; if either refuses,
   // nothing has been copied yet.
   DiskLibError err = DiskLib_Ioctl(source, 3);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Ioctl(dest, 3);
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // A stand-alone copy that is not thin runs with options 0; a thin child gets all three flags.
   uint32_t options = (standAlone ? 0u
                                  : (uint32_t)(DISKCHAIN_COPY_TOP_LINK | DISKCHAIN_COPY_WRITE_ZEROS)) |
                      (skipZeros ? (uint32_t)DISKCHAIN_COPY_SKIP_ZEROS : 0u);
   // Lives on this stack frame and is filled by the completion, so the function must not return
   // between a pending answer and the end of the wait.
   DiskLibWait wait;
   err = DiskChain_Ops.CopyTo(DiskLib_ChainOf(source), DiskLib_ChainOf(dest), ScaledProgress,
                              progress, DiskLibWaitDone, &wait, options);
   if (DiskLib_ErrorKind(err) != DISKLIBERR_PENDING) {
      return err;   /* refused before the walk started: no completion comes */
   }
   err = DiskLibWaitFor(&wait);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Sync(dest);
   }
   return err;
}

/* The grains the source's own link holds (grain 0 and no map when it cannot tell). */
void
OwnGrains(DiskLibHandle *source, std::vector<uint8_t> *map, uint64_t *grain)
{
   DiskChain *chain = DiskLib_ChainOf(source);
   DiskChainInfo *info = nullptr;
   *grain = 0;
   // Not an error for the caller: with grain still 0 it copies without a map, which moves more
   // data but gives the same content.
   if (!DiskLib_IsSuccess(DiskChain_Ops.GetInfo(chain, &info))) {
      return;
   }
   uint64_t g = DiskLibSmallestGrain(0, 0, info);
   DiskChain_Ops.FreeInfo(info);
   if (g == 0) {
      return;
   }
   // Rounds up twice, from sectors to grains and from bits to bytes: 2048 sectors with a grain of
   // 128 are 16 grains and (16 + 7) / 8 = 2 bytes.
   map->assign((size_t)((chain->capacity + g - 1) / g + 7) / 8, 0);
   uint64_t metadata = 0;
   // The grain is handed out only after the map was filled, so the caller cannot use a map that
   // was sized but not read.
   if (DiskLib_IsSuccess(DiskChain_Ops.GetAllocationMap(chain, 0, 1, g, map->data(),
                                                         &metadata))) {
      *grain = g;
   }
}

/* Sets link 0's content identifier. */
DiskLibError
SetContentId(DiskLibHandle *handle, uint32_t contentId)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(chain, &info);
   if (DiskLib_IsSuccess(err)) {
      // Link 0 alone is changed; the rest of the info goes back as it was read.
      info->links[0]->contentId = contentId;
      err = DiskChain_Ops.SetInfo(chain, info);
      DiskChain_Ops.FreeInfo(info);
   }
   return err;
}

DiskLibError
WriteGeometry(DiskLibHandle *handle, uint32_t adapter, uint64_t capacity)
{
   DiskGeometry g;
   // Without a geometry for this adapter and capacity nothing is written at all.
   if (!DiskGeometry_Compute((int)adapter, capacity, false, &g)) {
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskLib_ChainOf(handle);
   char text[16];
   const char *keys[] = {DISKDB_KEY_CYLINDERS, DISKDB_KEY_HEADS, DISKDB_KEY_SECTORS};
   uint32_t values[] = {g.cylinders, g.heads, g.sectors};
   // The values are stored as decimal text. An error part way leaves earlier keys already changed,
   // which the clone resolves by unlinking the destination.
   for (int i = 0; i < 3; i++) {
      snprintf(text, sizeof text, "%u", values[i]);
      DiskLibError err = DiskChain_Ops.SetMetadata(chain, keys[i], text, false);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

uint32_t
AdapterOf(DiskChain *chain)
{
   char *name = nullptr;
   // The result is not looked at: when the key cannot be read, name stays null and the adapter
   // becomes 0, which callers treat as unknown.
   DiskChain_Ops.GetMetadata(chain, DISKDB_KEY_ADAPTER, &name, false);
   uint32_t adapter = name != nullptr ? DiskLib_AdapterCode(name) : 0;
   free(name);
   return adapter;
}

/*
 * The open flags of a clone's destination: buffered when the option asks
 * for it, or for very large flat and uncompressed sparse disks, unless
 * the volume's sectors are unknown or larger than 512 bytes; the whole
 * chain for a destination that is a child.
 */
uint32_t
DestinationFlags(const DiskLibCreateParams &p, bool standAlone)
{
   // In sectors: 0x500000000 * 512 bytes is 10 TiB. The comparison is strict, so a disk of exactly
   // that size does not count as very large.
   constexpr uint64_t BUFFERED_CAPACITY = 0x500000000ull;
   bool buffered = (DiskLib_Options()->dataCache.bufferedMigrate & 1) != 0 ||
                   ((p.kind == DISKLIB_KIND_MONOLITHIC_FLAT ||
                     (p.kind == DISKLIB_KIND_MONOLITHIC_SPARSE && p.compression == 0)) &&
                    p.capacity > BUFFERED_CAPACITY);
   uint32_t sectorSize = 0;
   // The volume is asked about only when buffering was wanted, and through the directory that
   // holds the destination.
   if (buffered && (!File_GetSectorSize(DiskLibDirectoryOf(p.path).c_str(), &sectorSize) ||
                    sectorSize > 512)) {
      buffered = false;
   }
   return (buffered ? (uint32_t)DISKLIB_FLAG_BUFFERED : 0u) |
          (standAlone ? 0u : (uint32_t)DISKLIB_FLAG_FOLLOW_PARENTS);
}

/* Sets the "deletable" key of the disk at path. */
DiskLibError
SetDeletable(const char *path, const char *value, const KeySafeUserRing *keys)
{
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(path, 0, keys, &h);
   if (DiskLib_IsSuccess(err)) {
      err = DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), DISKLIB_DELETABLE_KEY, value, false);
      // The handle is closed whether or not the value was set; an error of the close counts only
      // when there was none before it.
      DiskLibError closeErr = DiskLib_Close(h);
      if (DiskLib_IsSuccess(err)) {
         err = closeErr;
      }
   }
   return err;
}

/*
 * Grows a split or flat disk in place: new extents (or kind 3's longer
 * data file) for the added sectors, the tracker resized, then the
 * geometry for the new capacity. Closes h.
 */
DiskLibError
GrowByExtents(DiskLibHandle *h, const char *path, const KeySafeUserRing *keys, uint32_t kind,
              uint64_t newCapacity,
              uint64_t grain, uint32_t compression, bool keepGeometry,
              DiskLibProgressFunc progress, void *progressData)
{
   DiskChain *chain = DiskLib_ChainOf(h);
   DiskLibCreateParams p = {};
   p.kind = kind;
   p.adapter = AdapterOf(chain);
   p.capacity = newCapacity;
   p.path = path;
   // New extents get the grain and the compression of the existing ones, and the thin marker below
   // is carried over too, so the disk stays uniform.
   p.grainSize = grain;
   p.compression = compression;
   char *thin = nullptr;
   DiskChain_Ops.GetMetadata(chain, THIN_FLAT_KEY, &thin, false);
   p.thin = thin != nullptr && strcmp(thin, "1") == 0;
   free(thin);
   DiskLibError err = DiskLibGrowExtents(h, &p, progress, progressData);
   ChangeTracker *tracker = DiskLib_TrackerOf(h);
   if (DiskLib_IsSuccess(err) && tracker != nullptr) {
      // A failed resize is logged but does not fail the grow, as the extents are already in place.
      uint32_t code = ChangeTracker_Resize(tracker, newCapacity);
      if (code != CTK_OK) {
         Log_Message("DISKLIB-GROW: \"%s\": the tracker was not resized: %s\n", path,
                     ChangeTracker_ErrorText(code));
      }
   }
   // Closed on success and on failure alike, since the caller has given up the handle. An error of
   // the grow comes before one of the close.
   DiskLibError closeErr = DiskLib_Close(h);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (!DiskLib_IsSuccess(closeErr)) {
      return closeErr;
   }
   if (keepGeometry) {
      return DISKLIBERR_SUCCESS;
   }
   // The disk is opened again under a lock, now with its new capacity, to write the geometry. An
   // error from here on is returned although the disk has already grown.
   err = DiskLib_Open(path, DISKLIB_FLAG_LOCK, keys, &h);
   if (DiskLib_IsSuccess(err)) {
      // A disk that names no adapter gets its geometry worked out for adapter 1.
      err = DiskLib_SetGeometryForCapacity(h, newCapacity, p.adapter != 0 ? p.adapter : 1u, true);
      closeErr = DiskLib_Close(h);
      err = DiskLib_IsSuccess(err) ? closeErr : err;
   }
   return err;
}

}  // namespace

DiskLibError
DiskLibCreateChildOfParent(const DiskLibCreateParams *params, DiskLibHandle *source)
{
   if (params == nullptr || !DiskLib_IsOpenHandle(source)) {
      return DISKLIBERR_FAILED;
   }
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(DiskLib_ChainOf(source), &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // Copied into a string because the info that owns the path is freed on the next step. Link 1 is
   // the source's direct parent.
   std::string parentPath = info->linkCount >= 2 && info->links[1]->descriptorPath != nullptr
                               ? info->links[1]->descriptorPath
                               : "";
   DiskChain_Ops.FreeInfo(info);
   if (parentPath.empty()) {
      Log_Message("DISKLIB-CLONE: the source has no parent to create a child of\n");
      return DISKLIBERR_FAILED;
   }
   DiskLibHandle *parent = nullptr;
   // The parent is opened read-only and for its information only, as the new child needs its
   // description and not its data.
   err = DiskLib_Open(parentPath.c_str(), DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY,
                      DiskLibCreateKeys(params), &parent);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_CreateChild(parent, params);
      DiskLib_Close(parent);
   } else {
      Log_Message("DISKLIB-CLONE: the parent \"%s\" does not open: %s\n", parentPath.c_str(),
                  DiskLib_ErrorText(err));
   }
   return err;
}

// With growMode the capacity in the params stands, otherwise the source's replaces it. Without
// standAlone the destination becomes a child of the source's parent and takes just the source's
// own data. keepUuid and keepGeometry serve a copy that is to replace the source. Before the
// creation each failure returns at once; afterwards failures run to the end, where the destination
// is unlinked.
DiskLibError
DiskLibCloneInt(const DiskLibCreateParams *params, DiskLibHandle *source,
                DiskLibProgressFunc progress, void *progressData, const KeySafeUserRing *keyCache,
                bool growMode, bool standAlone, bool keepUuid, bool keepGeometry)
{
   DiskLibLogCreateParams(params, false);
   if (params == nullptr || !DiskLib_IsOpenHandle(source) || DiskLib_KindInfo(params->kind) == nullptr) {
      Log_Message("DISKLIB-CLONE: a clone needs an open source and parameters of a known kind\n");
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskLib_ChainOf(source);
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // These values are copied out because the info is freed before they are used.
   uint32_t contentId = info->links[0]->contentId;
   uint32_t sourceKind = info->links[0]->kind;
   uint32_t linkCount = info->linkCount;
   // Complete means that the chain says so and that its last link names no parent, since data
   // missing below would otherwise be lost from the copy.
   bool complete = info->complete &&
                   info->links[info->linkCount - 1]->parentContentId == NO_PARENT;
   bool hasEncoding = info->links[0]->encodingFlag != 0;
   uint32_t encoding = info->links[0]->encoding;
   bool sealedDescriptor = info->links[0]->descriptorEncrypted;
   DiskChain_Ops.FreeInfo(info);
   if (!standAlone && linkCount < 2) {
      Log_Message("DISKLIB-CLONE: a disk without a parent has no parent to clone onto\n");
      return DISKLIBERR_FAILED;
   }
   if (!complete) {
      Log_Message("DISKLIB-CLONE: the source's chain is not complete\n");
      return DISKLIBERR_CHAIN_INCOMPLETE;
   }
   // Worked on as a copy, so the adapter, capacity and tracking mode set below do not reach the
   // caller's params.
   DiskLibCreateParams p = *params;
   if (p.adapter < 1 || p.adapter > 4) {
      p.adapter = AdapterOf(chain);
      if (p.adapter == 0) {
         Log_Message("DISKLIB-CLONE: the source names no adapter\n");
         return DISKLIBERR_FAILED;
      }
   }
   uint64_t sourceCapacity = chain->capacity;
   // Outside a grow the caller's capacity is ignored.
   if (!growMode) {
      p.capacity = sourceCapacity;
   }
   if (p.kind == DISKLIB_KIND_CUSTOM) {
      uint64_t sum = 0;
      for (uint32_t i = 0; p.extents != nullptr && i < p.extentCount; i++) {
         sum += p.extents[i].sectors;
      }
      // The extents must add up to the source's capacity exactly; with no extent list the sum is
      // 0.
      if (sum != sourceCapacity) {
         Log_Message("DISKLIB-CLONE: the custom extents hold %" PRIu64 " sectors, the source %"
                     PRIu64 "\n", sum, sourceCapacity);
         return DISKLIBERR_FAILED;
      }
   }
   if (p.trackingMode > DISKLIB_TRACKING_INHERIT) {
      Log_Message("DISKLIB-CLONE: tracking mode %u\n", p.trackingMode);
      return DISKLIBERR_FAILED;
   }
   uint32_t handover = p.trackingMode;
   // With no tracker on the source there is nothing to hand over, so these two modes become
   // "unchanged". The create mode stays, as it needs no source tracker.
   if ((handover == DISKLIB_TRACKING_NONE || handover == DISKLIB_TRACKING_INHERIT) &&
       DiskLib_TrackerOf(source) == nullptr) {
      handover = DISKLIB_TRACKING_UNCHANGED;
   }
   // The creation gets no tracking request; the saved mode is acted on after the data has been
   // copied.
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   // Checked before the creation, so a refused grow leaves no file behind.
   if (growMode && p.capacity < sourceCapacity) {
      Log_Message("DISKLIB-CLONE: the destination's %" PRIu64 " sectors are fewer than the"
                  " source's %" PRIu64 "\n", p.capacity, sourceCapacity);
      return DISKLIBERR_DEST_TOO_SMALL;
   }

   ProgressScaler scaler = {progress, progressData, true, false, 0};
   // The creation of a child is given no progress function, so the scaler then leaves the whole
   // scale to the copy.
   err = standAlone ? DiskLibCreateInt(&p, true, hasEncoding, encoding, ScaledProgress, &scaler)
                    : DiskLibCreateChildOfParent(&p, source);
   scaler.creating = false;
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibHandle *dest = nullptr;
   err = DiskLib_Open(p.path, DestinationFlags(p, standAlone), DiskLibCreateKeys(&p), &dest);
   if (DiskLib_IsSuccess(err) && keyCache != nullptr && sealedDescriptor) {
      /* The copy's descriptor is sealed as the source's is. */
      err = DiskLib_ReencryptDescriptor(dest, keyCache);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CLONE: \"%s\": the descriptor was not encrypted: %s\n", p.path,
                     DiskLib_ErrorText(err));
         // Closed here because err is now set and the block below, which ends in the usual close,
         // is skipped. The unlink at the end still takes place.
         DiskLib_Close(dest);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      DiskChain *destChain = DiskLib_ChainOf(dest);
      char *thin = nullptr;
      DiskChain_Ops.GetMetadata(destChain, THIN_FLAT_KEY, &thin, false);
      // Read from the created destination and not from the params, so zeros are skipped only where
      // the disk itself carries the marker.
      bool skipZeros = thin != nullptr && strcmp(thin, "1") == 0;
      free(thin);
      if (standAlone) {
         // The order matters: the copied metadata brings the source's geometry and "deletable"
         // value along, and the steps after it overwrite them. A child destination gets none of
         // this.
         err = CopyMetadata(chain, destChain, keepUuid);
         if (DiskLib_IsSuccess(err) && p.capacity != sourceCapacity && !keepGeometry) {
            err = WriteGeometry(dest, p.adapter, p.capacity);
         }
         if (DiskLib_IsSuccess(err)) {
            // Set even when the source says "false". With that value copied, the unlink after a
            // later failure would be refused and the partial disk would stay.
            err = DiskChain_Ops.SetMetadata(destChain, DISKLIB_DELETABLE_KEY, "true", false);
         }
      }
      /*
       * Disks on a cluster file system are copied chunk by chunk through the
       * handles; any other disk copies itself, chain to chain.
       */
      bool byChunks = DiskLibKind_IsClusterFs(sourceKind) || DiskLibKind_IsClusterFs(p.kind);
      if (DiskLib_IsSuccess(err)) {
         DiskLib_Ioctl(dest, 1);
         if (byChunks) {
            /* Onto the parent only the source's own grains move; the rest the parent reads. */
            std::vector<uint8_t> map;
            uint64_t grain = 0;
            if (!standAlone) {
               OwnGrains(source, &map, &grain);
            }
            // The loop ends at the source's capacity, so in a grow the added sectors are not
            // written. With grain 0 no map is passed and the data that the source reads from its
            // parent is copied too.
            err = CopyLoop(source, dest, sourceCapacity, skipZeros, &scaler,
                           grain != 0 ? &map : nullptr, grain);
         } else {
            err = DiskLibCloneByObject(source, dest, &scaler, standAlone, skipZeros);
         }
         // Undoes the mode set before the copy, after a failed copy as well; its own error counts
         // only when the copy succeeded.
         DiskLibError modeErr = DiskLib_Ioctl(dest, 0);
         if (DiskLib_IsSuccess(err)) {
            err = modeErr;
         }
      }
      if (DiskLib_IsSuccess(err)) {
         // Set once the data is complete, so that an unfinished copy does not carry the identifier
         // of the source's content.
         err = SetContentId(dest, contentId);
      }
      if (DiskLib_IsSuccess(err) && handover == DISKLIB_TRACKING_INHERIT) {
         // The last argument is the tracker's new capacity when the disk has grown, and 0 when it
         // is unchanged.
         err = DiskLibCopyTracker(DiskLib_TrackerOf(source), dest, p.path,
                                  p.capacity != sourceCapacity ? p.capacity : 0);
      } else if (DiskLib_IsSuccess(err) && (handover == DISKLIB_TRACKING_CREATE ||
                                            handover == DISKLIB_TRACKING_NONE)) {
         err = DiskLib_EnableTracking(dest, 0, true);
         if (!DiskLib_IsSuccess(err)) {
            // Replaces the kind of the error by the tracker kind and keeps the detail, which sits
            // above the low eight bits.
            err = DiskLib_MakeError(DISKLIBERR_TRACKER, err >> 8);
         }
      }
      // Comes before the unlink below. A failed close fails the clone too, because the last of the
      // data may not have reached the disk.
      DiskLibError closeErr = DiskLib_Close(dest);
      if (DiskLib_IsSuccess(err)) {
         err = closeErr;
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CLONE: \"%s\": %s\n", p.path, DiskLib_ErrorText(err));
      // A failed removal is logged only; the caller gets the error that stopped the clone.
      DiskLibError removeErr = DiskLib_Unlink(p.path, DiskLibCreateKeys(&p));
      if (!DiskLib_IsSuccess(removeErr)) {
         Log_Message("DISKLIB-CLONE: the partial \"%s\" was not removed: %s\n", p.path,
                     DiskLib_ErrorText(removeErr));
      }
   }
   return err;
}

DiskLibError
DiskLib_Clone(DiskLibHandle *source, const DiskLibCreateParams *params,
              DiskLibProgressFunc progress, void *progressData)
{
   // A stand-alone copy with the source's capacity and without its uuid; no key cache is passed,
   // so the descriptor is not sealed here.
   return DiskLibCloneInt(params, source, progress, progressData, nullptr, false, true, false,
                          false);
}

DiskLibError
DiskLib_CloneWithParams(DiskLibHandle *source, const DiskLibCreateParams *params,
                        DiskLibProgressFunc progress, void *progressData)
{
   // As above but not stand-alone: the source must have a parent, and the copy becomes another
   // child of it.
   return DiskLibCloneInt(params, source, progress, progressData, nullptr, false, false, false,
                          false);
}

DiskLibError
DiskLib_Grow(const char *path, const KeySafeUserRing *keys, uint64_t newCapacity,
             bool keepGeometry, DiskLibProgressFunc progress, void *progressData)
{
   if (path == nullptr) {
      return DISKLIBERR_FAILED;
   }
   const char *ext = DiskLib_Options()->tmpShrinkDefragExtension != nullptr
                        ? DiskLib_Options()->tmpShrinkDefragExtension
                        : ".tmp";
   // With the default extension, m.pqdk is grown in m.pqdk.tmp and is itself moved to
   // m.pqdk.tmp-old while the two change places.
   std::string temp = std::string(path) + ext;
   std::string aside = std::string(path) + ext + "-old";
   /* A grow cut off between its moves left the original aside. */
   DiskLibError err = DiskLibRestoreAside(path, aside.c_str(), keys);
   DiskLibHandle *h = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Open(path, DISKLIB_FLAG_LOCK, keys, &h);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-GROW: \"%s\": %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   DiskChain *chain = DiskLib_ChainOf(h);
   DiskChainInfo *info = nullptr;
   err = DiskChain_Ops.GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      DiskLib_Close(h);
      return err;
   }
   const DiskLinkInfo *top = info->links[0];
   uint32_t kind = top->kind;
   uint64_t oldCapacity = top->capacity;
   // Taken from the first extent, for the new extents or the copy to match. A disk without extents
   // gives 0 for both, and then no rounding is done below.
   uint64_t grain = top->extentCount > 0 ? top->extents[0]->grainSize : 0;
   uint32_t compression = top->extentCount > 0 ? top->extents[0]->compression : 0;
   bool child = top->parentContentId != NO_PARENT;
   bool encrypted = top->dataEncrypted;
   DiskChain_Ops.FreeInfo(info);
   const DiskLibKindInfo *kindInfo = DiskLib_KindInfo(kind);
   char *oldSize = DiskLib_SizeText(oldCapacity * 512);
   char *newSize = DiskLib_SizeText(newCapacity * 512);
   Log_Message("DISKLIB-GROW: \"%s\" kind %u from %" PRIu64 " sectors (%s) to %" PRIu64
               " sectors (%s)\n", path, kind, oldCapacity, oldSize, newCapacity, newSize);
   free(oldSize);
   free(newSize);
   if (child) {
      // A child is refused whatever its kind, before its capacity is looked at.
      err = DISKLIBERR_CHAIN_INCOMPLETE;
   } else if (kindInfo == nullptr || !kindInfo->growable ||
              (kind != DISKLIB_KIND_MONOLITHIC_SPARSE && kind != DISKLIB_KIND_MONOLITHIC_FLAT &&
               kind != DISKLIB_KIND_SPLIT_SPARSE && kind != DISKLIB_KIND_SPLIT_FLAT &&
               kind != 11 && kind != 12)) {
      Log_Message("DISKLIB-GROW: disks of kind %u do not grow here\n", kind);
      err = DISKLIBERR_FAILED;
   } else if (newCapacity <= oldCapacity) {
      Log_Message("DISKLIB-GROW: the new capacity must exceed the old one\n");
      err = DISKLIBERR_FAILED;
   }
   if (!DiskLib_IsSuccess(err)) {
      DiskLib_Close(h);
      return err;
   }
   if (DiskLibKind_IsSparse(kind) && grain != 0) {
      // Rounded up to whole grains, after the check against the old capacity: 2049 sectors with a
      // grain of 128 become 17 * 128 = 2176.
      newCapacity = (newCapacity + grain - 1) / grain * grain;
   }
   if (kind != DISKLIB_KIND_MONOLITHIC_SPARSE) {
      // GrowByExtents() closes h, so this branch returns without a close of its own.
      err = GrowByExtents(h, path, keys, kind, newCapacity, grain, compression, keepGeometry,
                          progress, progressData);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-GROW: \"%s\": %s\n", path, DiskLib_ErrorText(err));
      }
      return err;
   }
   DiskLibCreateParams p = {};
   p.kind = kind;
   p.adapter = AdapterOf(chain);
   p.capacity = newCapacity;
   p.path = temp.c_str();
   p.grainSize = grain;
   p.compression = compression;
   // The copy takes the tracker along, resized by DiskLibCloneInt() to the new capacity.
   p.trackingMode = DiskLib_TrackerOf(h) != nullptr ? DISKLIB_TRACKING_INHERIT
                                                     : DISKLIB_TRACKING_UNCHANGED;
   char *thin = nullptr;
   DiskChain_Ops.GetMetadata(chain, THIN_FLAT_KEY, &thin, false);
   p.thin = thin != nullptr && strcmp(thin, "1") == 0;
   free(thin);
   /*
    * A grow that died leaves its temporary disk, perhaps half made (the
    * descriptor comes last): it goes as a disk, else file by file as its
    * creation would have made them.
    */
   if ((!File_PathExists(temp.c_str()) ||
        !DiskLib_IsSuccess(DiskLibRemoveLeftover(temp.c_str(), keys))) &&
       !DiskLib_IsSuccess(DiskLibRemoveCreated(temp.c_str(), &p, DISKLIBERR_TOO_MANY_FILES))) {
      // Not fatal here: the clone that follows finds out whether the leftover is in its way.
      Log_Message("DISKLIB-GROW: the leftover \"%s\" was not removed\n", temp.c_str());
   }
   /* An encrypted disk grows into an encrypted copy under the same keys and cipher. */
   DiskLibOpParams opParams = {};
   if (encrypted) {
      if (keys == nullptr) {
         Log_Message("DISKLIB-GROW: \"%s\" is encrypted: its keys are needed\n", path);
         DiskLib_Close(h);
         return DISKLIBERR_NEED_KEY;
      }
      // p points at opParams from here on, so both must live until the clone has returned.
      opParams.encrypt = true;
      DiskLib_GetCipher(h, &opParams.cipher);
      opParams.keyCache = keys;
      p.opParams = &opParams;
   }
   char *deletable = nullptr;
   // Read before the clone, which marks its copy "true". The value is put back on the temporary
   // disk before the swap; a disk without the key ends up with "true", which also allows its
   // unlink.
   DiskChain_Ops.GetMetadata(chain, DISKLIB_DELETABLE_KEY, &deletable, false);
   err = DiskLibCloneInt(&p, h, progress, progressData, keys, true, true, true, keepGeometry);
   if (DiskLib_IsSuccess(err) && deletable != nullptr) {
      err = SetDeletable(temp.c_str(), deletable, keys);
   }
   // The original is closed before its files are moved aside by the replacement.
   DiskLib_Close(h);

   if (DiskLib_IsSuccess(err)) {
      err = DiskLibReplaceDisk(path, keys, temp.c_str(), keys, aside.c_str(), true);
      if (!DiskLib_IsSuccess(err)) {
         // When the swap fails the temporary copy is removed and the error of the swap is kept.
         // After a failed copy the clone has already unlinked it.
         DiskLibRemoveLeftover(temp.c_str(), keys);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-GROW: \"%s\": %s\n", path, DiskLib_ErrorText(err));
   }
   free(deletable);
   return err;
}
