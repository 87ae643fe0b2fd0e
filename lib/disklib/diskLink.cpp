/*
 * diskLink.cpp --
 *
 *    Links (disklib/diskLink.h): opening a descriptor with its extents,
 *    closing, cutting requests at extent boundaries and handing the
 *    extents' pieces on to the chain, the content-identifier refresh of
 *    the first write, the link information record and its write-back,
 *    metadata, the parent test, and the operations that fan out over the
 *    extents.
 *
 *    A link whose descriptor names a usage file (disklib/usageFile.h)
 *    keeps it open and raises the counters of the blocks each write the
 *    chain marks for it covers, before the write goes to its extent.
 */
#include "disklib/diskLink.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "disklib/diskDB.h"
#include "disklib/diskLibEntry.h"
#include "disklib/diskLibInt.h"
#include "disklib/usageFile.h"
#include "disklib/diskLibKey.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/random.h"

namespace {

constexpr uint32_t SECTOR = 512;
// The entries that fit inline in a working request of the link's pool. The element size adds one
// less than this, because AioMgrRequest already contains the first entry.
constexpr uint32_t POOL_ENTRIES = 128;
constexpr uint32_t LOCAL_ENTRIES = 8;   /* a request within one extent copied on the stack */

// Extents and chains are reached through the DiskObject at their start, whose ops and node
// pointers carry no type. This helper and the next two put the type back, so each may be used on
// its own sort of object alone.
const DiskExtentOps *
ExtentOps(DiskExtent *extent)
{
   return static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(extent)->ops);
}

// The node holds what the link knows of an extent: its first sector within the link, its length,
// its access right and the next extent. Code that has just the extent uses it to convert between
// link sectors and extent sectors.
DiskExtentNode *
ExtentNode(DiskExtent *extent)
{
   return static_cast<DiskExtentNode *>(reinterpret_cast<DiskObject *>(extent)->node);
}

const DiskChainOps *
ChainOps(DiskChain *chain)
{
   return static_cast<const DiskChainOps *>(reinterpret_cast<DiskObject *>(chain)->ops);
}

const char *
DisplayPath(const DiskLink *link)
{
   return link->descriptor->displayPath;
}

// A link opened for information counts as read-only here. LinkQueueIO tests the two flags
// separately because each has its own error.
bool
IsReadOnly(const DiskLink *link)
{
   return (link->openFlags & (DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_INFO_ONLY)) != 0;
}

/* Closes every extent of the list; the last failure, or success. */
DiskLibError
CloseExtents(DiskExtentNode *node)
{
   DiskLibError result = DISKLIBERR_SUCCESS;
   while (node != nullptr) {
      // The next pointer is read first, since closing the extent may free the node with it.
      DiskExtentNode *next = node->next;
      const DiskExtentOps *ops = ExtentOps(node->extent);
      DiskLibError err = ops->Close != nullptr ? ops->Close(node->extent) : DISKLIBERR_SUCCESS;
      if (!DiskLib_IsSuccess(err)) {
         // A failure does not end the loop, so the remaining extents are still closed. A later
         // failure replaces an earlier one.
         result = err;
      }
      node = next;
   }
   return result;
}

/* The usage file a descriptor names: a full path as it is, else beside the descriptor. */
std::string
UsagePathOf(const DiskDescriptor *desc)
{
   // The caller has made sure that the name is present and not empty.
   std::string name = desc->extraFile;
   if (name[0] == '/' || desc->path == nullptr) {
      return name;
   }
   // With the descriptor at "/vm/a.pqdk" the name "a.use" becomes "/vm/a.use". A descriptor path
   // without a slash leaves the name as it is, relative to the current directory like the
   // descriptor itself.
   const char *slash = strrchr(desc->path, '/');
   return slash != nullptr ? std::string(desc->path, (size_t)(slash - desc->path) + 1) + name
                           : name;
}

// Releases everything the link owns except its extents, which must have been closed before.
// LinkOpen also calls it for a link that failed half way, so some of the fields may not have been
// filled.
void
FreeLink(DiskLink *link)
{
   free(link->changeTrackingFile);
   UsageFile_Close(link->usage);
   DiskLibKey_Release(link->keys);
   DiskDescriptor_Free(link->descriptor);
   ObjPool_Destroy(&link->scatterPool);
   delete link->poolLock;
   free(link);
}

AioMgrRequest *
PoolRequest(DiskLink *link)
{
   // The pool has no lock of its own, and requests can be queued and released on different
   // threads. The lock covers the pool call and nothing else.
   std::lock_guard<std::mutex> hold(*link->poolLock);
   return static_cast<AioMgrRequest *>(ObjPool_Alloc(&link->scatterPool));
}

void
PoolRelease(DiskLink *link, AioMgrRequest *working)
{
   // An entry array allocated outside the inline room belongs to the request and has to go before
   // the element returns to the pool, or it would be lost at the next use.
   free(working->ownedEntries);
   std::lock_guard<std::mutex> hold(*link->poolLock);
   ObjPool_Free(working);
}

/* Logs a refused request and completes it whole with the error. */
DiskLibError
RefuseRequest(DiskLink *link, const AioMgrRequest *request, DiskLibCompletion *completion,
              DiskLibError err)
{
   Log_Message("DISKLIB-LINK: \"%s\": %s of %llu sectors at %llu refused: %s\n",
               DisplayPath(link), request->isWrite ? "write" : "read",
               (unsigned long long)request->sectorCount,
               (unsigned long long)request->startSector, DiskLib_ErrorText(err));
   // The error travels through the completion. The answer is still PENDING, which tells the caller
   // that the request has been accounted for and must not be completed again.
   DiskLibIO_CompletePart(completion, request->byteCount, err);
   return DISKLIBERR_PENDING;
}

/* The first write's new content identifier, written at once (best effort). */
void
RefreshContentId(DiskLink *link)
{
   // Set before the descriptor is written, so a failing write is not repeated by every later
   // request.
   link->contentIdRefreshed = true;
   DiskDescriptor *desc = link->descriptor;
   // A child records the content identifier of its parent, and LinkIsParentOf compares the two. A
   // new value here therefore makes children of the old contents stop matching.
   desc->contentId = DiskLib_CycleWord();
   char *text = DiskLib_ContentIdText(desc->contentId);
   // The long identifier ends with the short one, so both have to change together.
   DiskDB_Set(desc->diskDb, DISKLIB_LONG_CONTENT_ID_KEY, text);
   free(text);
   desc->dirty = true;
   DiskLibError err = DiskDescriptor_Write(desc);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-LINK: \"%s\": the new content identifier was not written: %s\n",
                  DisplayPath(link), DiskLib_ErrorText(err));
   }
}

/* ---- Table entries ---- */

DiskLibError
LinkOpen(const char *path, uint32_t flags, size_t nodeBytes, const KeySafeUserRing *ring,
         DiskKeyList *keyList, DiskLink **out, bool *hasUsageFile)
{
   *out = nullptr;
   if (hasUsageFile != nullptr) {
      *hasUsageFile = false;
   }
   DiskDescriptorKeys keys = {nullptr, ring};
   DiskDescriptor *desc = nullptr;
   DiskExtent *first = nullptr;
   DiskLibKey *dataKey = nullptr;
   // On success three things come back that must be released on every way out: the descriptor, the
   // list of extents and the data key. Further down they pass to the link, and FreeLink and
   // CloseExtents take over.
   DiskLibError err = DiskDescriptor_Open(path, &desc, flags, &keys, keyList, &first, &dataKey);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-LINK: \"%s\": failed to open: %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   // A probe tells whether the disk opens and keeps nothing, so *out stays NULL even when the
   // answer is success.
   if ((flags & DISKLIB_OPEN_PROBE_ONLY) != 0) {
      // Copied because the descriptor is freed before the form is judged.
      uint32_t form = desc->kind;
      CloseExtents(first != nullptr ? ExtentNode(first) : nullptr);
      DiskDescriptor_Free(desc);
      DiskLibKey_Release(dataKey);
      if (form >= 2 && form <= 6) {
         Log_Message("DISKLIB-LINK: \"%s\": this descriptor form (%u) is not opened\n", path,
                     form);
         return DISKLIBERR_INVALID_VALUE;
      }
      return DISKLIBERR_SUCCESS;
   }

   DiskLink *link = reinterpret_cast<DiskLink *>(
      DiskObject_Alloc(DISKOBJECT_LINK, &DiskLink_Ops, sizeof(DiskLink), nodeBytes));
   link->descriptor = desc;
   link->openFlags = flags;
   link->keys = dataKey;
   link->extents = first != nullptr ? ExtentNode(first) : nullptr;
   // The link is plain memory that is released with free, so no constructor or destructor runs for
   // its members. The mutex is therefore an object of its own, which FreeLink deletes.
   link->poolLock = new std::mutex;
   /* Requests fill their inline entries as far as they use them: those are not zeroed. */
   ObjPool_Init(&link->scatterPool,
                sizeof(AioMgrRequest) + (POOL_ENTRIES - 1) * sizeof(AioMgrIovec),
                offsetof(AioMgrRequest, inlineEntries));

   if (desc->extraFile != nullptr && desc->extraFile[0] != '\0') {
      std::string usagePath = UsagePathOf(desc);
      // A usage file that does not open makes the whole open fail: err stays set, the steps below
      // are skipped and the common cleanup runs.
      err = UsageFile_Open(usagePath.c_str(), IsReadOnly(link), &link->usage);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-LINK: \"%s\": its usage file \"%s\" did not open: %s\n",
                     DisplayPath(link), usagePath.c_str(), DiskLib_ErrorText(err));
      } else if (hasUsageFile != nullptr) {
         *hasUsageFile = true;
      }
   }
   if (DiskLib_IsSuccess(err) && desc->changeTrackFile != nullptr &&
       desc->changeTrackFile[0] != '\0') {
      link->changeTrackingFile = MEM_STRDUP_OR_DIE(desc->changeTrackFile);
   }
   uint64_t start = 0;
   // Gives each extent its place in the link by adding up the lengths. Extents of 1000 and 500
   // sectors start at 0 and 1000, and the capacity becomes 1500. The request paths rely on this
   // list being ordered and without gaps.
   for (DiskExtentNode *n = link->extents; DiskLib_IsSuccess(err) && n != nullptr; n = n->next) {
      // No sector could fall into an empty extent, and it would share its start with the next one.
      if (n->length == 0) {
         Log_Message("DISKLIB-LINK: \"%s\": an extent of 0 sectors\n", DisplayPath(link));
         err = DISKLIBERR_INVALID_VALUE;
         break;
      }
      n->start = start;
      start += n->length;
   }
   link->capacity = start;
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-LINK: \"%s\": failed to open: %s\n", DisplayPath(link),
                  DiskLib_ErrorText(err));
      // The extents are closed while the link's descriptor and data key still exist.
      CloseExtents(link->extents);
      FreeLink(link);
      return err;
   }
   if ((flags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      Log_Message("DISKLIB-LINK: opened \"%s\" (flags 0x%x, kind %u): %llu sectors, %.1f MB\n",
                  DisplayPath(link), flags, desc->createType, (unsigned long long)start,
                  (double)start * SECTOR / (1024.0 * 1024.0));
   }
   *out = link;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LinkClose(DiskLink *link)
{
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (!IsReadOnly(link)) {
      // The descriptor is written while the extents are still open. A failure is logged and
      // remembered but does not stop the close: the link is gone afterwards whatever is returned,
      // and a failing extent replaces this result.
      result = DiskDescriptor_Write(link->descriptor);
      if (!DiskLib_IsSuccess(result)) {
         Log_Message("DISKLIB-LINK: \"%s\": descriptor not written at close: %s\n",
                     DisplayPath(link), DiskLib_ErrorText(result));
      }
   }
   DiskLibError err = CloseExtents(link->extents);
   if (!DiskLib_IsSuccess(err)) {
      result = err;
   }
   FreeLink(link);
   return result;
}

DiskLibError
LinkPieceReady(DiskLink *link, DiskChain *chain, DiskExtent *extent, AioMgrRequest *piece,
               DiskLibCompletion *completion, uint32_t state, DiskLibPieceOverride override,
               uint32_t flags)
{
   // An extent hands on its piece in its own sectors, while the chain works in sectors of the
   // link. For an extent that starts at 1000, sector 20 becomes 1020; LinkDoExtentIO takes the
   // offset off again.
   piece->startSector += ExtentNode(extent)->start;
   return ChainOps(chain)->RoutePiece(chain, link, extent, piece, completion, state, override,
                                      flags);
}

/*
 * Hands a piece of a request (sectors relative to extent n) to its
 * extent. When the extent refuses it, the piece and the rest bytes of the
 * request behind it complete with the error and false is returned.
 */
bool
MapPiece(DiskLink *link, DiskChain *chain, DiskExtentNode *n, AioMgrRequest *piece, uint64_t rest,
         DiskLibCompletion *completion, DiskLibPieceOverride override, uint32_t flags,
         bool ignorePermissions)
{
   bool isWrite = piece->isWrite != 0;
   DiskLibError err;
   // An extent without access refuses both directions, a read-only one refuses writes. The flag
   // passed in by the caller lifts both rules.
   if (!ignorePermissions && (n->access == DISKDESC_ACCESS_NONE ||
                              (isWrite && n->access == DISKDESC_ACCESS_READ))) {
      Log_Message("DISKLIB-LINK: \"%s\": extent at %llu does not allow this %s\n",
                  DisplayPath(link), (unsigned long long)n->start, isWrite ? "write" : "read");
      err = DISKLIBERR_ACCESS_FORBIDDEN;
   } else {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      err = ops->MapRequest != nullptr
               ? ops->MapRequest(n->extent, link, chain, piece, completion, override, flags)
               : DISKLIBERR_NOT_SUPPORTED;
   }
   // PENDING means that the extent has taken over the piece and will see to its completion. Any
   // other answer means that nobody has, so it is completed here.
   if (err != DISKLIBERR_PENDING) {
      // The rest is included because the caller stops cutting after a refusal. If 3 of 8 sectors
      // fall into this extent, 1536 bytes of the piece and 2560 behind it complete the full 4096.
      // A plain success is not an accepted answer and is reported as a failure.
      DiskLibIO_CompletePart(completion, piece->byteCount + rest,
                             DiskLib_IsSuccess(err) ? DISKLIBERR_FAILED : err);
      return false;
   }
   return true;
}

DiskLibError
LinkQueueIO(DiskLink *link, DiskChain *chain, AioMgrRequest *request,
            DiskLibCompletion *completion, DiskLibPieceOverride override, uint32_t flags)
{
   bool isWrite = request->isWrite != 0;
   if ((link->openFlags & DISKLIB_OPEN_INFO_ONLY) != 0) {
      return RefuseRequest(link, request, completion, DISKLIBERR_INFO_ONLY);
   }
   if (isWrite && (link->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return RefuseRequest(link, request, completion, DISKLIBERR_READ_ONLY);
   }
   // The first two tests bound both numbers by the capacity, so that a huge count cannot wrap the
   // sum in the third. With a capacity of 1000, 8 sectors at 996 end at 1004 and are refused.
   if (request->startSector >= link->capacity || request->sectorCount > link->capacity ||
       request->startSector + request->sectorCount > link->capacity) {
      return RefuseRequest(link, request, completion, DISKLIBERR_OUT_OF_RANGE);
   }
   // This comes after the checks, so a refused write leaves the identifier alone, and before the
   // data, so changed contents are not reached under the old identifier unless writing the
   // descriptor failed.
   if (isWrite && (flags & DISKLINK_IO_REFRESH_ID) != 0 && !link->contentIdRefreshed) {
      RefreshContentId(link);
   }
   // The refresh is dealt with at this level, so the flag is not passed down to the extents.
   flags &= ~DISKLINK_IO_REFRESH_ID;

   // Read once, so that all pieces of the request are judged by the same setting.
   bool ignorePermissions = DiskLib_GetIgnorePermissions();
   DiskExtentNode *first = link->extents;
   // Finds the extent that holds the first sector. The capacity check above guarantees one for
   // every request that gets here.
   while (first != nullptr && request->startSector >= first->start + first->length) {
      first = first->next;
   }
   if (first != nullptr &&
       request->startSector + request->sectorCount <= first->start + first->length &&
       request->entryCount <= LOCAL_ENTRIES) {
      /* Within one extent: a copy on the stack is the whole piece, without the pool or a split. */
      alignas(AioMgrRequest) unsigned char room[sizeof(AioMgrRequest) +
                                                (LOCAL_ENTRIES - 1) * sizeof(AioMgrIovec)];
      AioMgrRequest *piece = reinterpret_cast<AioMgrRequest *>(room);
      // A copy is needed because the start is changed to extent sectors below, and the caller's
      // request must keep its own.
      AioMgr_CopyRequestInto(request, LOCAL_ENTRIES, piece);
      piece->startSector -= first->start;
      // The piece lives on this stack frame, so an extent has to copy whatever it needs after
      // MapRequest returns. The split pieces below are freed just as early. The rest is 0 because
      // nothing follows this piece.
      MapPiece(link, chain, first, piece, 0, completion, override, flags, ignorePermissions);
      return DISKLIBERR_PENDING;
   }

   AioMgrRequest *working = PoolRequest(link);
   AioMgr_CopyRequestInto(request, POOL_ENTRIES, working);
   // Cuts the request at the extent boundaries. With extents of 1000 and 500 sectors, 20 sectors
   // at 990 become 10 sectors at 990 of the first extent and 10 at 0 of the second.
   for (DiskExtentNode *n = first; n != nullptr && working->sectorCount > 0; n = n->next) {
      uint64_t end = n->start + n->length;
      if (working->startSector >= end) {
         continue;
      }
      uint64_t take = end - working->startSector;
      if (take > working->sectorCount) {
         take = working->sectorCount;
      }
      // The split takes the front off the working copy, whose start and byte count then describe
      // what is left. That byte count is what MapPiece receives as the rest.
      AioMgrRequest *piece = AioMgr_SplitRequest(working, take, SECTOR);
      piece->startSector -= n->start;
      bool mapped = MapPiece(link, chain, n, piece, working->byteCount, completion, override,
                             flags, ignorePermissions);
      AioMgr_FreeRequest(piece);
      // MapPiece has already completed the remaining bytes with the error. Another round would
      // complete them twice.
      if (!mapped) {
         break;
      }
   }
   PoolRelease(link, working);
   return DISKLIBERR_PENDING;
}

DiskLibError
LinkDoExtentIO(DiskLink *link, DiskChain *chain, DiskExtent *extent, AioMgrRequest *piece,
               DiskLibCompletion *completion, uint32_t flags)
{
   const DiskExtentOps *ops = ExtentOps(extent);
   if (ops->DoIO == nullptr) {
      DiskLibIO_CompletePart(completion, piece->byteCount, DISKLIBERR_NOT_SUPPORTED);
      return DISKLIBERR_PENDING;
   }
   if (piece->isWrite != 0 && (flags & DISKLINK_IO_USAGE) != 0 && link->usage != nullptr) {
      /* The written blocks count once more, from the chain's counters, before the data goes. */
      DiskLibUsageList list =
         UsageFile_BlocksOf(piece->startSector, piece->sectorCount, link->capacity);
      // The list names the blocks that the piece covers. The chain fills in their current
      // counters; without a chain they are read from the link's own usage file. The piece must
      // still be in link sectors here, so this stands before the subtraction below.
      DiskLibError err = chain != nullptr ? ChainOps(chain)->ApplyUsage(chain, &list)
                                          : UsageFile_Access(link->usage, true, &list);
      for (DiskLibUsageEntry &e : list.entries) {
         e.counter++;
      }
      if (DiskLib_IsSuccess(err)) {
         // The same list, with each counter raised by one, is written back. If reading or writing
         // the counters fails, the piece completes with that error and no data is written.
         err = UsageFile_Access(link->usage, false, &list);
      }
      if (!DiskLib_IsSuccess(err)) {
         DiskLibIO_CompletePart(completion, piece->byteCount, err);
         return DISKLIBERR_PENDING;
      }
   }
   uint64_t start = ExtentNode(extent)->start;
   // The extent works in its own sectors. The start is put back after the call, so the caller
   // finds its piece unchanged.
   piece->startSector -= start;
   DiskLibError err = ops->DoIO(extent, chain, piece, completion);
   piece->startSector += start;
   // As in MapPiece, PENDING is the one answer that leaves the completion to the extent, even when
   // it finished the transfer within the call.
   if (err != DISKLIBERR_PENDING) {
      DiskLibIO_CompletePart(completion, piece->byteCount,
                             DiskLib_IsSuccess(err) ? DISKLIBERR_FAILED : err);
   }
   return DISKLIBERR_PENDING;
}

DiskLibError
LinkDump(DiskLink *link)
{
   Log_Message("DISKLIB-LINK: descriptor \"%s\"\n", DisplayPath(link));
   return DISKLIBERR_SUCCESS;
}

// Releases a record made by LinkGetInfo, including its strings, its extent records and its
// reference to the data key. NULL is accepted.
void
LinkFreeInfo(DiskLinkInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < info->extentCount; i++) {
      DiskExtentInfo_Free(info->extents[i]);
   }
   free(info->extents);
   free(info->descriptorPath);
   free(info->usageFileName);
   free(info->changeTrackingFile);
   free(info->parentHint);
   DiskLibKey_Release(info->keys);
   free(info);
}

DiskLibError
LinkGetInfo(DiskLink *link, DiskLinkInfo **out)
{
   DiskDescriptor *desc = link->descriptor;
   DiskLinkInfo *info = static_cast<DiskLinkInfo *>(MEM_CALLOC_OR_DIE(1, sizeof *info));
   info->kind = desc->createType;
   std::vector<DiskExtentInfo *> extents;
   uint32_t index = 0;
   for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next, index++) {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      DiskExtentInfo *x = nullptr;
      if (ops->GetInfo != nullptr) {
         DiskLibError err = ops->GetInfo(n->extent, &x);
         if (!DiskLib_IsSuccess(err)) {
            for (DiskExtentInfo *e : extents) {
               DiskExtentInfo_Free(e);
            }
            // The record owns nothing yet at this point, so freeing it alone is enough once the
            // collected extent records are gone.
            free(info);
            return err;
         }
      } else {
         /* A back end that reports nothing: what the descriptor knows. */
         uint32_t type = index < desc->extentCount ? desc->extents[index].kind : 0;
         x = DiskExtentInfo_New(nullptr, n->length, 0, type);
      }
      // The length from the link's list replaces whatever the back end reported, so the sectors of
      // the records add up to the capacity.
      x->sectors = n->length;
      info->totalBytes += x->bytes;
      extents.push_back(x);
   }
   info->extentCount = (uint32_t)extents.size();
   // One slot more than needed, so the array is not of size zero for a link without extents.
   info->extents = static_cast<DiskExtentInfo **>(
      MEM_CALLOC_OR_DIE(extents.size() + 1, sizeof(DiskExtentInfo *)));
   std::copy(extents.begin(), extents.end(), info->extents);

   info->descriptorPath = MEM_STRDUP_OR_DIE(desc->path != nullptr ? desc->path : "");
   info->usageFileName = desc->extraFile != nullptr ? MEM_STRDUP_OR_DIE(desc->extraFile) : nullptr;
   if (link->usage != nullptr) {
      UsageFile_GetIds(link->usage, &info->usageIdA, &info->usageIdB);
   }
   info->changeTrackingFile =
      link->changeTrackingFile != nullptr ? MEM_STRDUP_OR_DIE(link->changeTrackingFile) : nullptr;
   info->encodingFlag = desc->encodingGiven ? 1 : 0;
   info->encoding = (uint32_t)desc->encoding;
   info->capacity = link->capacity;
   info->parentHint = desc->parentFileName != nullptr && desc->parentFileName[0] != '\0'
                         ? MEM_STRDUP_OR_DIE(desc->parentFileName)
                         : nullptr;
   // A kind without content identifiers reports 0, whatever its descriptor holds. LinkIsParentOf
   // compares against this value.
   info->contentId = DiskLibKind_HasNoContentId(desc->createType) ? 0 : desc->contentId;
   info->parentContentId = desc->parentContentId;
   // The record holds its own reference, so the key outlives the link if the record does.
   info->keys = link->keys != nullptr ? DiskLibKey_AddRef(link->keys) : nullptr;
   // Two separate matters: the descriptor may be sealed in an encrypted container, and the disk's
   // data is encrypted when the descriptor carries a key safe for the data key.
   info->descriptorEncrypted = desc->kind == DISKDESC_ENCRYPTED;
   info->dataEncrypted = desc->keySafe != nullptr;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LinkSetInfo(DiskLink *link, const DiskLinkInfo *info)
{
   DiskDescriptor *desc = link->descriptor;
   uint32_t index = 0;
   for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next, index++) {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      if (index < info->extentCount && ops->SetInfo != nullptr) {
         DiskLibError err = ops->SetInfo(n->extent, info->extents[index]);
         if (!DiskLib_IsSuccess(err)) {
            return err;
         }
      }
      if (ops->GetDescriptorLine != nullptr && index < desc->extentCount &&
          desc->extents[index].kind == info->extents[index]->extentType) {
         char *line = ops->GetDescriptorLine(n->extent);
         if (line != nullptr) {
            // The string from the extent becomes the descriptor's property in place of the old
            // name, so it is not freed here.
            free(desc->extents[index].fileName);
            desc->extents[index].fileName = line;
            desc->extents[index].publicLength = strlen(line);
         }
      }
   }
   free(desc->parentFileName);
   // The hint is copied and info stays with the caller, who releases it with LinkFreeInfo.
   desc->parentFileName = info->parentHint != nullptr ? MEM_STRDUP_OR_DIE(info->parentHint) : nullptr;
   desc->createType = info->kind;
   desc->contentId = info->contentId;
   desc->parentContentId = info->parentContentId;
   desc->dirty = true;
   return DiskDescriptor_Write(desc);
}

DiskLibError
LinkGetMetadata(DiskLink *link, const char *key, char **value)
{
   *value = DiskDB_Get(link->descriptor->diskDb, key);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LinkSetMetadata(DiskLink *link, const char *key, const char *value)
{
   if (IsReadOnly(link)) {
      return DISKLIBERR_READ_ONLY;
   }
   // The value goes through "%s", so a percent sign in it is stored as text and not taken for a
   // format.
   DiskDB_SetFormatted(link->descriptor->diskDb, key, "%s", value);
   link->descriptor->dirty = true;
   return DiskDescriptor_Write(link->descriptor);
}

/*
 * Puts the link's data key into keys under the descriptor's key id and
 * locks the whole list into a new data key safe for the ring, which
 * replaces the descriptor's.
 */
DiskLibError
LinkRekey(DiskLink *link, DiskChain *, DiskKeyList *keys, const KeySafeUserRing *ring)
{
   DiskDescriptor *desc = link->descriptor;
   if (IsReadOnly(link)) {
      return DISKLIBERR_READ_ONLY;
   }
   // The data key itself does not change, just the safe around it. So the disk must already be
   // encrypted, and its key must have been unlocked when the link was opened.
   if (desc->keySafe == nullptr) {
      return DISKLIBERR_NOT_ENCRYPTED;
   }
   if (link->keys == nullptr) {
      return DISKLIBERR_NEED_KEY;
   }
   DiskKeyList_Add(keys, desc->keyId, link->keys);
   KeySafe *safe = nullptr;
   DiskLibError err = DiskKeyList_Protect(ring, keys, &safe);
   // On failure the descriptor still has its old safe, because that is destroyed only after the
   // new one exists. The caller's list keeps the added key either way.
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLINK: \"%s\": no new data key safe: %s\n", link->descriptor->displayPath,
                  DiskLib_ErrorText(err));
      return err;
   }
   KeySafe_Destroy(desc->keySafe);
   desc->keySafe = safe;
   desc->dirty = true;
   return DiskDescriptor_Write(desc);
}

/*
 * With a ring the descriptor is sealed in an encrypted container under a
 * new key for it; without one it becomes a plain text file again.
 */
DiskLibError
LinkReencryptDescriptor(DiskLink *link, const KeySafeUserRing *ring)
{
   DiskDescriptor *desc = link->descriptor;
   if (desc->kind != DISKDESC_TEXT && desc->kind != DISKDESC_ENCRYPTED) {
      Log_Message("DISKLINK: \"%s\": a descriptor of form %u is not re-encrypted\n",
                  link->descriptor->displayPath, desc->kind);
      return DISKLIBERR_REENCRYPT_FORM;
   }
   KeySafe *safe = nullptr;
   // Without a ring safe stays NULL, and that is what selects the text form below.
   if (ring != nullptr) {
      DiskLibError err = DiskLib_NewDataKeySafe(ring, &safe);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   /* A form that cannot be written (a sealed form too large for an embedded area) is undone. */
   KeySafe *oldSafe = desc->containerKeySafe;
   uint32_t oldKind = desc->kind;
   bool oldDirty = desc->dirty;
   desc->containerKeySafe = safe;
   desc->kind = safe != nullptr ? DISKDESC_ENCRYPTED : DISKDESC_TEXT;
   desc->dirty = true;
   DiskLibError err = DiskDescriptor_Write(desc);
   if (!DiskLib_IsSuccess(err)) {
      // The new safe is dropped and all three fields get their former values, so the link in
      // memory again agrees with the state before the call.
      KeySafe_Destroy(safe);
      desc->containerKeySafe = oldSafe;
      desc->kind = oldKind;
      desc->dirty = oldDirty;
      return err;
   }
   // The old safe could not go earlier, because the undo above needs it.
   KeySafe_Destroy(oldSafe);
   return DISKLIBERR_SUCCESS;
}

char **
LinkListMetadataKeys(DiskLink *link)
{
   return DiskDB_ListKeys(link->descriptor->diskDb);
}

bool
LinkIsParentOf(DiskLink *parent, DiskLink *child)
{
   // The capacities are compared first because that needs no information record.
   if (parent->capacity != child->capacity) {
      Log_Message("DISKLIB-LINK: \"%s\" (%llu sectors) is not the parent of \"%s\" "
                  "(%llu sectors): the capacities differ\n",
                  DisplayPath(parent), (unsigned long long)parent->capacity,
                  DisplayPath(child), (unsigned long long)child->capacity);
      return false;
   }
   DiskLinkInfo *info = nullptr;
   DiskLibError err = LinkGetInfo(parent, &info);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-LINK: \"%s\": no information: %s\n", DisplayPath(parent),
                  DiskLib_ErrorText(err));
      return false;
   }
   // Both values are copied out, since the record is freed before they are used.
   uint32_t kind = info->kind;
   uint32_t contentId = info->contentId;
   LinkFreeInfo(info);
   if (!DiskLibKind_CanBeParent(kind)) {
      Log_Message("DISKLIB-LINK: \"%s\": a disk of kind %u cannot be a parent\n",
                  DisplayPath(parent), kind);
      return false;
   }
   uint32_t expected = child->descriptor->parentContentId;
   // All bits set in the child's parent identifier means that it has no parent. It is tested
   // before the comparison, so a parent whose own identifier happened to have this value would not
   // match.
   if (expected == 0xFFFFFFFFu) {
      Log_Message("DISKLIB-LINK: \"%s\" names no parent\n", DisplayPath(child));
      return false;
   }
   if (expected == contentId) {
      return true;
   }
   Log_Message("DISKLIB-LINK: \"%s\" expects parent content id %08x, \"%s\" has %08x\n",
               DisplayPath(child), expected, DisplayPath(parent), contentId);
   return false;
}

DiskLibError
LinkGetFragmentation(DiskLink *link, uint64_t *fragments, uint64_t *grains)
{
   *fragments = 0;
   *grains = 0;
   for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next) {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      // A back end that cannot tell adds nothing to the sums, so they cover just the extents that
      // can.
      if (ops->GetFragmentation == nullptr) {
         continue;
      }
      uint64_t f = 0, g = 0;
      DiskLibError err = ops->GetFragmentation(n->extent, &f, &g);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      *fragments += f;
      *grains += g;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LinkGetUsedSpace(bool flag, DiskLink *link, uint64_t *sectors)
{
   *sectors = 0;
   if (!flag && IsReadOnly(link)) {
      return DISKLIBERR_READ_ONLY;   /* this link cannot answer */
   }
   for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next) {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      uint64_t s = n->length;
      if (ops->GetUsedSpace != nullptr && !DiskLib_IsSuccess(ops->GetUsedSpace(flag, n->extent, &s))) {
         // An extent that cannot give its used space counts with its full length. The value is set
         // again because the failed call may have changed it.
         s = n->length;
      }
      *sectors += s;
   }
   return DISKLIBERR_SUCCESS;
}

bool
LinkPoll(DiskLink *link)
{
   bool any = false;
   // Polls all extents round after round until one round finds no work, since the completions of
   // one extent may give another something to do. The answer says whether any round found work.
   for (;;) {
      bool work = false;
      for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next) {
         const DiskExtentOps *ops = ExtentOps(n->extent);
         if (ops->Poll != nullptr && ops->Poll(n->extent)) {
            // The loop goes on after a hit, so every extent gets its turn in each round.
            work = true;
         }
      }
      if (!work) {
         return any;
      }
      any = true;
   }
}

/* The same extent operation on every extent; the first failure stops it. */
template <typename Fn>
DiskLibError
ForEachExtent(DiskLink *link, Fn fn)
{
   for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next) {
      DiskLibError err = fn(ExtentOps(n->extent), n->extent);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LinkIoctl(DiskLink *link, uint32_t mode)
{
   return ForEachExtent(link, [mode](const DiskExtentOps *ops, DiskExtent *e) {
      // An extent without this operation has nothing to do and counts as a success. Sync and
      // quiesce follow the same rule.
      return ops->Ioctl != nullptr ? ops->Ioctl(e, mode) : DISKLIBERR_SUCCESS;
   });
}

DiskLibError
LinkSync(DiskLink *link)
{
   /* A link opened for reading holds nothing to flush (and its files may not be flushed). */
   if (IsReadOnly(link)) {
      return DISKLIBERR_SUCCESS;
   }
   return ForEachExtent(link, [](const DiskExtentOps *ops, DiskExtent *e) {
      return ops->Sync != nullptr ? ops->Sync(e) : DISKLIBERR_SUCCESS;
   });
}

DiskLibError
LinkQuiesce(DiskLink *link)
{
   return ForEachExtent(link, [](const DiskExtentOps *ops, DiskExtent *e) {
      return ops->Quiesce != nullptr ? ops->Quiesce(e) : DISKLIBERR_SUCCESS;
   });
}

DiskLibError
LinkMarkBlocks(DiskLink *link, uint64_t grainSize, DiskLibProgress *progress, uint8_t *bitmap)
{
   if (IsReadOnly(link)) {
      return DISKLIBERR_SUCCESS;
   }
   return ForEachExtent(link, [&](const DiskExtentOps *ops, DiskExtent *e) {
      // Here a missing operation is an error, because a skipped extent would leave its part of the
      // bitmap unmarked without the caller noticing.
      return ops->MarkBlocks != nullptr ? ops->MarkBlocks(e, grainSize, progress, bitmap)
                                        : DISKLIBERR_NOT_SUPPORTED;
   });
}

DiskLibError
LinkGetAllocationMap(DiskLink *link, uint64_t grainSize, uint8_t *bitmap, uint64_t *count)
{
   *count = 0;
   return ForEachExtent(link, [&](const DiskExtentOps *ops, DiskExtent *e) {
      uint64_t c = 0;
      DiskLibError err = ops->GetAllocationMap != nullptr
                            ? ops->GetAllocationMap(e, grainSize, bitmap, &c)
                            : DISKLIBERR_NOT_SUPPORTED;
      *count += c;
      return err;
   });
}

/*
 * Defragments or shrinks every extent that can, one after the other, on
 * one progress scale over the link's capacity; the result goes to done
 * (kind 24 when no extent can). Answers 3 once done has been called.
 */
DiskLibError
LinkMaintain(DiskLink *link, bool shrink, DiskLibProgress *progress, DiskLibDoneFunc done,
             void *doneData, uint32_t option)
{
   DiskLibError err = IsReadOnly(link) ? DISKLIBERR_READ_ONLY : DISKLIBERR_SUCCESS;
   bool any = false;
   for (DiskExtentNode *n = link->extents; DiskLib_IsSuccess(err) && n != nullptr; n = n->next) {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      // The two operations have different types, so both are cast to a plain pointer for the one
      // test.
      if ((shrink ? (void *)ops->Shrink : (void *)ops->Defragment) == nullptr) {
         continue;
      }
      any = true;
      DiskLibWait w;   /* one extent's maintenance run, waited for */
      DiskLibCompletion c;
      DiskLibCompletion_Init(&c, n->length * 512, DiskLibWaitDone, &w, false);
      DiskLibError answer = shrink ? ops->Shrink(n->extent, &c, progress, false, option)
                                   : ops->Defragment(n->extent, &c, progress);
      // PENDING means that the result arrives through the completion and has to be waited for. Any
      // other answer is already the result. Either way the extent has finished before w and c go
      // out of scope.
      if (DiskLib_ErrorKind(answer) == DISKLIBERR_PENDING) {
         err = DiskLibWaitFor(&w);
      } else {
         err = answer;
      }
      // A cancel is noticed after each extent, even if that extent reported success, and keeps the
      // next one from starting.
      if (DiskLib_IsSuccess(err) && progress != nullptr && progress->cancelled) {
         err = DISKLIBERR_CANCELLED;
      }
   }
   if (DiskLib_IsSuccess(err) && !any) {
      err = DISKLIBERR_NOT_SUPPORTED;
   }
   // Skipped extents add no progress. If one of 1000 sectors was shrunk and one of 500 was not,
   // the count stands at 1000 of 1500, so a last report brings it to 1500.
   if (DiskLib_IsSuccess(err) && progress != nullptr && progress->fn != nullptr &&
       progress->done < progress->total) {
      progress->fn(progress->data, progress->total, progress->total);
   }
   // done runs on the calling thread before this function returns, so the caller must not hold a
   // lock that done takes.
   if (done != nullptr) {
      done(doneData, err);
   }
   return DISKLIBERR_PENDING;
}

DiskLibError
LinkDefragment(DiskLink *link, DiskLibProgress *progress, DiskLibDoneFunc done, void *doneData)
{
   return LinkMaintain(link, false, progress, done, doneData, 0);
}

DiskLibError
LinkShrink(DiskLink *link, DiskLibProgressFunc progressFn, void *progressData,
           DiskLibDoneFunc done, void *doneData, uint32_t option)
{
   // The progress record may live on the stack, because LinkMaintain returns only after every
   // extent has finished.
   DiskLibProgress progress = {};
   for (DiskExtentNode *n = link->extents; n != nullptr; n = n->next) {
      progress.total += n->length;
   }
   // A report for each hundredth of the total, but at least one sector: with fewer than 100
   // sectors the division gives 0.
   progress.step = std::max<uint64_t>(1, progress.total / 100);
   progress.fn = progressFn;
   progress.data = progressData;
   return LinkMaintain(link, true, &progress, done, doneData, option);
}

DiskLibError
LinkSetChangeTrackingFile(DiskLink *link, const char *fileName)
{
   DiskDescriptor *desc = link->descriptor;
   const char *base = nullptr;
   // The descriptor stores the name without its directory, while the link keeps the name as it was
   // given.
   if (fileName != nullptr) {
      const char *slash = strrchr(fileName, '/');
      base = slash != nullptr ? slash + 1 : fileName;
   }
   bool had = desc->changeTrackFile != nullptr && desc->changeTrackFile[0] != '\0';
   // Nothing to do when no file is set and none is wanted, or when the descriptor already has the
   // same base name. The descriptor is then not written.
   if ((base == nullptr && !had) ||
       (base != nullptr && had && strcmp(base, desc->changeTrackFile) == 0)) {
      return DISKLIBERR_SUCCESS;
   }
   free(link->changeTrackingFile);
   link->changeTrackingFile = fileName != nullptr ? MEM_STRDUP_OR_DIE(fileName) : nullptr;
   free(desc->changeTrackFile);
   desc->changeTrackFile = base != nullptr ? MEM_STRDUP_OR_DIE(base) : nullptr;
   // Naming a change tracking file needs descriptor version 3. Setting one raises a lower version
   // to 3, and removing it takes 3 back to 2, so a descriptor that began at version 1 ends at 2.
   if (base != nullptr && !had && desc->version < 3) {
      desc->version = 3;
   } else if (base == nullptr && desc->version == 3) {
      desc->version = 2;
   }
   desc->dirty = true;
   return DiskDescriptor_Write(desc);
}

DiskLibError
LinkApplyUsage(DiskLink *link, bool read, DiskLibUsageList *usage)
{
   return link->usage != nullptr ? UsageFile_Access(link->usage, read, usage)
                                 : (DiskLibError)DISKLIBERR_FAILED;
}

DiskLibError
LinkFlushUsage(DiskLink *)
{
   return DISKLIBERR_SUCCESS;   /* every counter is written when it changes */
}

DiskLibError
LinkReadUsage(DiskLink *link, DiskLibUsageList **usage)
{
   *usage = nullptr;
   return link->usage != nullptr ? UsageFile_ReadList(link->usage, usage)
                                 : (DiskLibError)DISKLIBERR_FAILED;
}

DiskLibError
LinkSetUsageIds(DiskLink *link, uint32_t first, uint32_t second)
{
   return link->usage != nullptr ? UsageFile_SetIds(link->usage, first, second)
                                 : (DiskLibError)DISKLIBERR_FAILED;
}

/*
 * CompareUsage(link, other, option, flag): compares other's usage file
 * with this link's. Without flag a difference is kind 51; with it the
 * differing counters are written into other's file, which then counts
 * as this link's.
 */
DiskLibError
LinkCompareUsage(DiskLink *link, DiskLink *other, ...)
{
   va_list args;
   va_start(args, other);
   // Both arguments are read as 32-bit unsigned values in this order. A caller has to pass exactly
   // that, since the compiler cannot check or convert arguments behind the ellipsis.
   uint32_t option = va_arg(args, uint32_t);
   uint32_t flag = va_arg(args, uint32_t);
   va_end(args);
   (void)option;
   if (link->usage == nullptr || other == nullptr || other->usage == nullptr) {
      return DISKLIBERR_FAILED;
   }
   bool differ = false;
   uint64_t blockSectors = 0;
   DiskLibUsageList *list = nullptr;
   // The list of differing counters is asked for only when they are to be copied. Otherwise it
   // stays NULL, and the delete below does nothing.
   DiskLibError err = UsageFile_Compare(other->usage, link->usage, &differ, &blockSectors,
                                        flag != 0 ? &list : nullptr);
   if (DiskLib_IsSuccess(err) && differ && flag == 0) {
      Log_Message("DISKLIB-LINK: the usage files of \"%s\" and \"%s\" differ\n",
                  DisplayPath(link), DisplayPath(other));
      err = DISKLIBERR_USAGE_DIFFERS;
   } else if (DiskLib_IsSuccess(err) && differ && !IsReadOnly(other)) {
      // Writes this link's counters into the usage file of other; false selects writing.
      err = UsageFile_Access(other->usage, false, list);
   }
   delete list;
   return err;
}

}  // namespace

/* ---- Shared helpers ---- */

uint32_t
DiskLib_CycleWord(void)
{
#if defined(__x86_64__) || defined(__i386__)
   uint64_t t = __builtin_ia32_rdtsc();
#else
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   uint64_t t = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
#endif
   // Folds both halves of the counter into one word, so the fast changing low bits and the slower
   // high bits both count. 0x0000000500000003 gives 5 xor 3 = 6. The result varies but is no
   // random number.
   return (uint32_t)t ^ (uint32_t)(t >> 32);
}

char *
DiskLib_ContentIdText(uint32_t contentId)
{
   uint32_t words[3];
   if (!Random_Crypto(sizeof words, words)) {
      Log_Message("DISKLIB: no random bytes for the long content id; using the cycle counter\n");
      // The words only have to differ between disks, so the cycle counter will do when the random
      // source fails.
      for (uint32_t &w : words) {
         w = DiskLib_CycleWord();
      }
   }
   char *text = static_cast<char *>(MEM_ALLOC_OR_DIE(40));
   // Four words of 8 hex digits make 32 characters and a terminator, which fits the 40 bytes. The
   // content identifier forms the last 8 digits. The caller frees the text.
   snprintf(text, 40, "%08x%08x%08x%08x", words[0], words[1], words[2], contentId);
   return text;
}

// Recognises the requests built by DiskLib_NewNullRequest: one entry with the placeholder address
// and length 0. Both are tested, because an ordinary request differs in at least one of them.
bool
DiskLib_IsNullRequest(const AioMgrRequest *request)
{
   return request->entryCount == 1 && request->entries[0].base == AIOMGR_PLACEHOLDER_BASE &&
          request->entries[0].length == 0;
}

// A request that covers sectors but carries no buffer. The byte count is still that of the sectors
// (8 sectors give 4096), so its completion adds up, although the single entry has length 0. Code
// that moves data has to test for it first.
AioMgrRequest *
DiskLib_NewNullRequest(bool isWrite, uint64_t start, uint64_t sectors)
{
   AioMgrRequest *r = AioMgr_AllocRequest(1);
   r->isWrite = isWrite ? 1 : 0;
   r->startSector = start;
   r->sectorCount = sectors;
   r->byteCount = sectors * SECTOR;
   r->entryCount = 1;
   // The entry pointer has to be set to the room inside the request, as no separate array is
   // allocated.
   r->entries = r->inlineEntries;
   r->inlineEntries[0].base = AIOMGR_PLACEHOLDER_BASE;
   r->inlineEntries[0].length = 0;
   return r;
}

const DiskLinkOps DiskLink_Ops = [] {
   // All slots start as null, so an operation that is not assigned below can be recognised by its
   // callers.
   DiskLinkOps ops = {};
   ops.Open = LinkOpen;
   ops.Close = LinkClose;
   ops.PieceReady = LinkPieceReady;
   ops.QueueIO = LinkQueueIO;
   ops.DoExtentIO = LinkDoExtentIO;
   ops.Dump = LinkDump;
   ops.IsParentOf = LinkIsParentOf;
   ops.GetLinkInfo = LinkGetInfo;
   ops.SetLinkInfo = LinkSetInfo;
   ops.FreeLinkInfo = LinkFreeInfo;
   ops.GetMetadata = LinkGetMetadata;
   ops.SetMetadata = LinkSetMetadata;
   ops.GetFragmentation = LinkGetFragmentation;
   ops.Defragment = LinkDefragment;
   ops.Shrink = LinkShrink;
   ops.GetUsedSpace = LinkGetUsedSpace;
   ops.ListMetadataKeys = LinkListMetadataKeys;
   ops.Poll = LinkPoll;
   ops.Ioctl = LinkIoctl;
   ops.Sync = LinkSync;
   ops.MarkBlocks = LinkMarkBlocks;
   ops.GetAllocationMap = LinkGetAllocationMap;
   ops.CompareUsage = LinkCompareUsage;
   ops.ApplyUsage = LinkApplyUsage;
   ops.FlushUsage = LinkFlushUsage;
   ops.ReadUsage = LinkReadUsage;
   ops.SetUsageIds = LinkSetUsageIds;
   ops.Unsupported = DiskLibLinkUnsupported;
   ops.SetChangeTrackingFile = LinkSetChangeTrackingFile;
   ops.Quiesce = LinkQuiesce;
   ops.Rekey = LinkRekey;
   ops.ReencryptDescriptor = LinkReencryptDescriptor;
   return ops;
}();
