/*
 * sparseExtent.cpp --
 *
 *    Creating, opening and closing sparse extent files of both header
 *    forms. The open checks every header field it then relies on (grain
 *    size, table size, the directory lying inside the file) in every open
 *    mode, so a damaged or crafted file is refused with an error and never
 *    makes the code divide by zero or read outside the file. The close
 *    writes back and syncs the tables before it clears the in-use mark.
 */
#include "disklib/sparseExtent.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/sparseCheck.h"
#include "disklib/sparseExtentInt.h"
#include "disklib/sparseGrain.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/panic.h"

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint8_t LINE_END_CHECK[4] = {0x0A, 0x20, 0x0D, 0x0A};
constexpr uint64_t ALL_ONES = ~(uint64_t)0;
constexpr uint32_t CLUSTER_FS_SPARSE_KIND = 12;

uint64_t
CeilDiv(uint64_t a, uint64_t b)
{
   return (a + b - 1) / b;
}

uint64_t
RoundUp(uint64_t a, uint64_t b)
{
   return CeilDiv(a, b) * b;
}

bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

uint32_t
CreateGTEsPerGT(uint32_t form)
{
   if (form == SPARSE_CREATE_LEGACY) {
      return 512;
   }
   uint32_t n = DiskLib_Options()->defaultGTEsPerGT;
   return IsPowerOfTwo(n) ? n : 512;
}

/* The sectors the header's own capacity field records for a new extent. */
uint64_t
CreateHeaderCapacity(const SparseCreateParams *params)
{
   if (params->form == SPARSE_CREATE_LEGACY && params->legacy != nullptr &&
       !params->legacy->isRoot) {
      return params->legacy->capacity;
   }
   return params->capacity;
}

/* Writes one metadata copy at start: directory, then the tables (zero). */
DiskLibError
WriteMetadataCopy(AioMgrFile *file, uint64_t start, uint64_t gtCount, uint32_t gtesPerGT,
                  bool preallocated)
{
   uint64_t gdSectors = SparseTables_GDSectors(gtCount);
   uint64_t gtSectors = SparseTables_GTSectors(gtesPerGT);
   uint64_t total = gdSectors + (preallocated ? gtCount * gtSectors : 0);
   uint8_t *buffer = static_cast<uint8_t *>(SparseTables_AlignedZeroed(total * SECTOR));
   if (preallocated) {
      uint32_t *gd = reinterpret_cast<uint32_t *>(buffer);
      for (uint64_t i = 0; i < gtCount; i++) {
         gd[i] = (uint32_t)(start + gdSectors + i * gtSectors);
      }
   }
   DiskLibError err = SparseTables_BlockIO(file, true, buffer, total * SECTOR, start * SECTOR);
   free(buffer);
   return err;
}

DiskLibError
WriteZeros(AioMgrFile *file, uint64_t sector, uint64_t sectors)
{
   if (sectors == 0) {
      return DISKLIBERR_SUCCESS;
   }
   void *buffer = SparseTables_AlignedZeroed(sectors * SECTOR);
   DiskLibError err = SparseTables_BlockIO(file, true, buffer, sectors * SECTOR, sector * SECTOR);
   free(buffer);
   return err;
}

void
FillLegacyHeader(const SparseCreateParams *params, uint64_t gtCount, uint64_t overhead,
                 LegacySparseHeader *h)
{
   const SparseLegacyParams *lp = params->legacy;
   memset(h, 0, sizeof *h);
   h->magic = SPARSE_LEGACY_MAGIC;
   h->version = 3;
   h->flags = lp->isRoot ? SPARSE_LEGACY_NEW_ROOT : SPARSE_LEGACY_NEW_CHILD;
   h->capacity = (uint32_t)CreateHeaderCapacity(params);
   h->grainSize = (uint32_t)params->grainSize;
   h->directoryOffset = 4;
   h->directoryEntries = (uint32_t)gtCount;
   h->nextFreeSector = (uint32_t)overhead;
   if (lp->isRoot) {
      h->u.rootGeometry.cylinders = (uint32_t)params->capacity;
      h->u.rootGeometry.heads = 1;
      h->u.rootGeometry.sectorsPerTrack = 1;
      h->cylinders = lp->cylinders;
      h->heads = lp->heads;
      h->sectorsPerTrack = lp->sectorsPerTrack;
      h->diskCapacity = (uint32_t)lp->capacity;
   } else {
      if (lp->parentFileName != nullptr) {
         strncpy(h->u.parentFileName, lp->parentFileName, sizeof h->u.parentFileName - 1);
      }
      h->parentGeneration = lp->parentGeneration;
   }
   h->generation = lp->generation;
   h->checkedGeneration = lp->generation;
   if (lp->adapterHint != nullptr) {
      /* NUL-padded, not NUL-terminated: a hint of 8 bytes fills the field. */
      memcpy(h->adapterHint, lp->adapterHint,
             std::min(strlen(lp->adapterHint), sizeof h->adapterHint));
   }
   h->extentIndex = lp->extentIndex;
   h->extentCount = lp->extentCount;
   h->maxExtentSectors =
      lp->maxExtentSectors != 0 ? lp->maxExtentSectors : (uint32_t)SPARSE_LEGACY_MAX_EXTENT_SECTORS;
   h->hwVersion = lp->hwVersion != 0 ? lp->hwVersion : 2;
   h->toolsVersion = lp->toolsVersion;
}

void
FillCurrentHeader(const SparseCreateParams *params, uint32_t gtesPerGT, uint64_t metadata,
                  uint64_t overhead, SparseHeader *h)
{
   memset(h, 0, sizeof *h);
   h->magic = SPARSE_MAGIC;
   h->flags = SPARSE_FLAG_LINE_END_CHECK;
   if (params->markers) {
      h->flags |= SPARSE_FLAG_MARKERS;
   }
   if (params->compressionAlgorithm != 0) {
      h->flags |= SPARSE_FLAG_COMPRESSED;
   } else if (DiskLib_Options()->redundantGrainMetadata && !params->markers) {
      h->flags |= SPARSE_FLAG_REDUNDANT;
   }
   h->version = SparseTables_HeaderVersion(h->flags);
   h->capacity = params->capacity;
   h->grainSize = params->grainSize;
   uint64_t descEnd = 1;
   if (params->descriptorSize > 0) {
      h->descriptorOffset = 1;
      h->descriptorSize = params->descriptorSize;
      descEnd = 1 + params->descriptorSize;
   }
   h->gtesPerGT = gtesPerGT;
   h->redundantDirectoryOffset = params->markers ? 0 : descEnd;
   h->directoryOffset = params->markers ? descEnd : descEnd + metadata;
   h->overhead = overhead;
   memcpy(h->lineEndCheck, LINE_END_CHECK, sizeof LINE_END_CHECK);
   h->compressionAlgorithm = params->compressionAlgorithm;
}

DiskLibError
CreateFileBody(const SparseCreateParams *params, AioMgrFile *file)
{
   uint32_t gtesPerGT = CreateGTEsPerGT(params->form);
   uint64_t capacity = CreateHeaderCapacity(params);
   uint64_t gtCount = SparseTables_GTCount(capacity, params->grainSize, gtesPerGT);
   bool prealloc = !params->noPreallocatedTables;
   uint64_t metadata = SparseExtent_MetadataSectors(capacity, params->grainSize, gtesPerGT,
                                                    prealloc);
   uint64_t overhead = SparseExtent_Overhead(params);
   uint64_t pos = 0;
   DiskLibError err;
   const char *step;

   if (params->form == SPARSE_CREATE_LEGACY) {
      LegacySparseHeader *h = static_cast<LegacySparseHeader *>(SparseTables_AlignedZeroed(sizeof *h));
      FillLegacyHeader(params, gtCount, overhead, h);
      err = SparseTables_BlockIO(file, true, h, sizeof *h, 0);
      free(h);
      step = "legacy header";
      pos = 4;
   } else {
      SparseHeader *h = static_cast<SparseHeader *>(SparseTables_AlignedZeroed(sizeof *h));
      FillCurrentHeader(params, gtesPerGT, metadata, overhead, h);
      err = SparseTables_BlockIO(file, true, h, sizeof *h, 0);
      free(h);
      step = "header";
      pos = 1;
      if (DiskLib_IsSuccess(err)) {
         step = "descriptor area";
         err = WriteZeros(file, pos, params->descriptorSize);
         pos += params->descriptorSize;
      }
      if (DiskLib_IsSuccess(err)) {
         step = "first metadata copy";
         err = WriteMetadataCopy(file, pos, gtCount, gtesPerGT, prealloc);
         pos += metadata;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      step = "second metadata copy";
      err = WriteMetadataCopy(file, pos, gtCount, gtesPerGT, prealloc);
      pos += metadata;
   }
   if (DiskLib_IsSuccess(err) && params->form == SPARSE_CREATE_CURRENT) {
      step = "extension";
      uint64_t boundary = RoundUp(pos, params->grainSize);
      if (params->markers) {
         err = WriteZeros(file, boundary, 1);
      } else if (boundary > pos) {
         /* The last sector before the boundary (zeros) extends the file to the overhead. */
         err = WriteZeros(file, boundary - 1, 1);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": creating the %s failed: %s\n", params->path, step,
                  DiskLib_ErrorText(err));
   }
   return err;
}

/* The file name between the spec's first and last double quote. */
bool
ParseSpec(const char *spec, std::string *name, std::string *rest)
{
   const char *first = spec != nullptr ? strchr(spec, '"') : nullptr;
   const char *last = spec != nullptr ? strrchr(spec, '"') : nullptr;
   if (first == nullptr || last == nullptr || first == last) {
      return false;
   }
   name->assign(first + 1, last - first - 1);
   rest->assign(last + 1);
   size_t b = rest->find_first_not_of(" \t");
   rest->erase(0, b == std::string::npos ? rest->size() : b);
   return true;
}

}  // namespace

void
SparseExtentFreeTables(SparseExtent *e)
{
   if (e->tables != nullptr) {
      GTCache_Destroy(e->tables->cache);
      SparseGD_Free(&e->tables->gd);
      delete e->tables;
      e->tables = nullptr;
   }
   delete e->writeBack;
   e->writeBack = nullptr;
}

namespace {

void
FreeExtent(SparseExtent *e)
{
   SparseExtentFreeTables(e);
   SparseExtentFreeBatch(e);
   if (e->file != nullptr) {
      AioMgr_Close(e->file);
   }
   free(e->header);
   free(e->legacyHeader);
   free(e->path);
   free(e->directory);
   DiskLibKey_Release(e->key);
   free(e);
}

DiskLibError
ReadHeaders(SparseExtent *e, const std::string &kindText, uint64_t fileSize)
{
   uint8_t *sector = static_cast<uint8_t *>(SparseTables_AlignedZeroed(2048));
   DiskLibError err = DiskLibReadAt(sector, e->file, std::min<uint64_t>(fileSize, 2048) / SECTOR *
                                                         SECTOR, 0);
   uint32_t magic = 0;
   memcpy(&magic, sector, 4);
   if (!DiskLib_IsSuccess(err) || fileSize < SECTOR) {
      free(sector);
      return fileSize < SECTOR ? (DiskLibError)DISKLIBERR_INVALID_VALUE : err;
   }
   if (magic == SPARSE_MAGIC) {
      e->header = reinterpret_cast<SparseHeader *>(sector);
      SparseHeader *h = e->header;
      if (h->version > 3) {
         return DISKLIBERR_UNSUPPORTED_VERSION;
      }
      if (h->version == 3 && (h->flags & ~0x3FFFFu) != 0) {
         return DISKLIBERR_UNSUPPORTED_OP;
      }
      if (h->version < 3 && (h->flags & ~0xFFFFu) != 0) {
         Log_Warning("DISKLIB-SPARSE: \"%s\": version %u header with flags 0x%x; the flags from "
                     "bit 16 on are ignored\n", e->path, h->version, h->flags);
         h->flags &= 0xFFFF;
      }
      return DISKLIBERR_SUCCESS;
   }
   if (magic == SPARSE_LEGACY_MAGIC && fileSize >= 2048) {
      e->legacyHeader = reinterpret_cast<LegacySparseHeader *>(sector);
      const DiskLibKindInfo *kind = DiskLib_KindInfo(CLUSTER_FS_SPARSE_KIND);
      e->largeTable = kind != nullptr && kind->typeName != nullptr &&
                      kindText == kind->typeName;
      return DISKLIBERR_SUCCESS;
   }
   free(sector);
   return DISKLIBERR_INVALID_VALUE;
}

/* Replaces a marker file's header by its footer when the header says so. */
DiskLibError
ReadFooter(SparseExtent *e, uint64_t fileSize)
{
   if (fileSize < 2 * SECTOR + SECTOR) {
      return DISKLIBERR_INVALID_VALUE;
   }
   SparseHeader *footer = static_cast<SparseHeader *>(SparseTables_AlignedZeroed(SECTOR));
   DiskLibError err = SparseTables_BlockIO(e->file, false, footer, SECTOR, fileSize - 1024);
   if (!DiskLib_IsSuccess(err)) {
      free(footer);
      return err;
   }
   if (footer->magic != SPARSE_MAGIC || footer->directoryOffset == ALL_ONES) {
      free(footer);
      return DISKLIBERR_INVALID_VALUE;
   }
   free(e->header);
   e->header = footer;
   return DISKLIBERR_SUCCESS;
}

/* The grain size and table size the open relies on; kind 14 when unusable. */
DiskLibError
CheckGeometry(const SparseExtent *e)
{
   uint64_t grainSize = e->header != nullptr ? e->header->grainSize : e->legacyHeader->grainSize;
   if (!IsPowerOfTwo(grainSize) || (grainSize < 8 && !e->largeTable) || grainSize > SPARSE_MAX_GRAIN_SECTORS) {
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   if (e->header != nullptr) {
      uint32_t n = e->header->gtesPerGT;
      if (!IsPowerOfTwo(n) || n > (1u << 24) || e->header->capacity > 0xFFFFFFFFull) {
         return DISKLIBERR_UNSUPPORTED_FORM;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
SparseExtentSetUpTables(SparseExtent *e)
{
   SparseTables *t = new SparseTables();
   e->tables = t;
   t->file = e->file;
   t->fileName = e->path;
   uint64_t fileSectors = e->allocationEnd + (e->header != nullptr &&
                                              (e->header->flags & SPARSE_FLAG_MARKERS) ? 1 : 0);
   if (e->legacyHeader != nullptr) {
      const LegacySparseHeader *h = e->legacyHeader;
      t->form = e->largeTable ? SPARSE_FORM_OLD_LARGE : SPARSE_FORM_OLD;
      t->gtesPerGT = e->largeTable ? 4096 : 512;
      t->grainSize = h->grainSize;
      t->gdOffset = h->directoryOffset;
      t->capacity = (uint64_t)h->directoryEntries * t->gtesPerGT * t->grainSize;
   } else {
      const SparseHeader *h = e->header;
      t->form = SPARSE_FORM_CURRENT;
      t->gtesPerGT = h->gtesPerGT;
      t->grainSize = h->grainSize;
      t->gdOffset = h->directoryOffset;
      t->rgdOffset = (h->flags & SPARSE_FLAG_MARKERS) ? 0 : h->redundantDirectoryOffset;
      t->capacity = h->capacity;
      t->flags = h->flags;
      t->dataBase = h->overhead;
   }
   uint64_t gtCount = SparseTables_GTCount(t->capacity, t->grainSize, t->gtesPerGT);
   uint64_t gdEnd = t->gdOffset + SparseTables_GDSectors(gtCount);
   if (t->gdOffset == 0 || gtCount > 0xFFFFFFFFull || gdEnd > fileSectors) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the grain directory at %llu lies outside the file\n",
                  e->path, (unsigned long long)t->gdOffset);
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   if (t->rgdOffset != 0 && t->rgdOffset + SparseTables_GDSectors(gtCount) > fileSectors) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the redundant grain directory lies outside the file\n",
                  e->path);
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   if (gtCount * t->gtesPerGT * t->grainSize < SparseExtent_Capacity(e)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the grain directory does not cover the capacity\n",
                  e->path);
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   DiskLibError err = SparseGD_Load(t, false);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   uint64_t gtSectors = SparseTables_GTSectors(t->gtesPerGT);
   if (t->form != SPARSE_FORM_CURRENT) {
      gtSectors = SparseTables_GTBytes(t) / SECTOR;
   }
   for (uint32_t i = 0; i < t->gd.count; i++) {
      uint64_t at = t->gd.entries[i];
      if (at != 0 && (at < gdEnd ||
                      at + gtSectors > fileSectors)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": grain table %u at %llu lies outside the file\n",
                     e->path, i, (unsigned long long)at);
         return DISKLIBERR_UNSUPPORTED_FORM;
      }
   }
   t->cache = GTCache_Create(t->gd.count, SparseTables_GTBytes(t));

   const DiskLibOptions *opts = DiskLib_Options();
   SparseWriteBack *wb = new SparseWriteBack();
   e->writeBack = wb;
   wb->dirty.assign(t->gd.count, 0);
   wb->redundantDirty.assign(t->gd.count, 0);
   wb->lastChanged = -1;
   wb->gtPolicy = opts->dataCache.gtWritePolicy;
   wb->rgtPolicy = opts->dataCache.rgtWritePolicy;
   wb->maxChangesBeforeFlush = opts->dataCache.maxChangesBeforeFlush;
   return DISKLIBERR_SUCCESS;
}

namespace {

/*
 * Brings the redundant tables in line with the option: copies every
 * primary table to its redundant place and sets the flag, or zeroes the
 * redundant tables and clears it; then rewrites the header. Any failure
 * fails the open (a half-switched file keeps its old flag on disk).
 */
DiskLibError
SwitchRedundantTables(SparseExtent *e)
{
   SparseTables *t = e->tables;
   SparseHeader *h = e->header;
   bool want = DiskLib_Options()->redundantGrainMetadata;
   bool have = (h->flags & SPARSE_FLAG_REDUNDANT) != 0;
   if (want == have || h->redundantDirectoryOffset == 0) {
      return DISKLIBERR_SUCCESS;
   }
   size_t bytes = SparseTables_GTBytes(t);
   uint32_t *block = static_cast<uint32_t *>(SparseTables_AlignedZeroed(bytes));
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t at = 0;
   for (uint32_t i = 0; i < t->gd.count && DiskLib_IsSuccess(err); i++) {
      if (t->gd.entries[i] == 0) {
         continue;
      }
      at = t->gd.entries[i];
      if (want) {
         err = SparseGT_Read(t, at, 1, block);
      }
      if (DiskLib_IsSuccess(err)) {
         at = SparseTables_RedundantOf(t, t->gd.entries[i]);
         err = SparseGT_Write(t, at, 1, block);
      }
   }
   free(block);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": switching the redundant tables failed at the table "
                  "at %llu: %s\n", e->path, (unsigned long long)at, DiskLib_ErrorText(err));
      return err;
   }
   if (want) {
      /* The copies reach the disk before the header says they are kept. */
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   }
   if (DiskLib_IsSuccess(err)) {
      h->flags = want ? h->flags | SPARSE_FLAG_REDUNDANT : h->flags & ~SPARSE_FLAG_REDUNDANT;
      h->version = std::max(h->version, SparseTables_HeaderVersion(h->flags));
      t->flags = h->flags;
      err = SparseExtent_WriteHeader(e);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": rewriting the header after switching the redundant "
                  "tables failed: %s\n", e->path, DiskLib_ErrorText(err));
   }
   return err;
}

/*
 * The marks of a legacy extent opened for writing: a check with problems
 * marks it dirty one generation ahead; a clean check clears an old mark.
 * The rewrite is best effort.
 */
void
MarkLegacyChecked(SparseExtent *e, bool problems)
{
   LegacySparseHeader *h = e->legacyHeader;
   bool change;
   if (problems) {
      h->flags |= SPARSE_LEGACY_DIRTY;
      h->checkedGeneration = h->generation + 1;
      change = true;
   } else {
      change = (h->flags & SPARSE_LEGACY_DIRTY) != 0 || h->checkedGeneration != h->generation;
      h->flags &= ~SPARSE_LEGACY_DIRTY;
      h->checkedGeneration = h->generation;
   }
   if (change) {
      DiskLibError err = SparseExtent_WriteHeader(e);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": cannot rewrite the legacy header: %s\n", e->path,
                     DiskLib_ErrorText(err));
      }
   }
}

}  // namespace

/* ---- Sizes ---- */

uint64_t
SparseExtent_MetadataSectors(uint64_t capacity, uint64_t grainSize, uint32_t gtesPerGT,
                             bool tablesPreallocated)
{
   uint64_t gtCount = SparseTables_GTCount(capacity, grainSize, gtesPerGT);
   return SparseTables_GDSectors(gtCount) +
          (tablesPreallocated ? gtCount * SparseTables_GTSectors(gtesPerGT) : 0);
}

uint64_t
SparseExtent_Overhead(const SparseCreateParams *params)
{
   uint32_t gtesPerGT = CreateGTEsPerGT(params->form);
   uint64_t metadata = SparseExtent_MetadataSectors(CreateHeaderCapacity(params),
                                                    params->grainSize, gtesPerGT,
                                                    !params->noPreallocatedTables);
   if (params->form == SPARSE_CREATE_LEGACY) {
      return 4 + metadata;
   }
   return RoundUp(1 + params->descriptorSize + 2 * metadata, params->grainSize);
}

/* ---- Type-level operations ---- */

DiskLibError
SparseExtent_CheckCreateRecord(const SparseCreateParams *params)
{
   if (params == nullptr || params->path == nullptr || !IsPowerOfTwo(params->grainSize) ||
       params->grainSize < 8 || params->grainSize > SPARSE_MAX_GRAIN_SECTORS) {
      return DISKLIBERR_FAILED;
   }
   if (params->form != SPARSE_CREATE_CURRENT && params->form != SPARSE_CREATE_LEGACY) {
      return DISKLIBERR_FAILED;
   }
   bool legacy = params->form == SPARSE_CREATE_LEGACY;
   if ((params->legacy != nullptr) != legacy) {
      return DISKLIBERR_FAILED;
   }
   if (legacy ? params->descriptorSize != 0 : params->noPreallocatedTables) {
      return DISKLIBERR_FAILED;
   }
   if (params->capacity > 0xFFFFFFFFull || CreateHeaderCapacity(params) > 0xFFFFFFFFull ||
       params->descriptorSize > 0xFFFFFFFFull) {
      return DISKLIBERR_FAILED;
   }
   if (SparseExtent_Overhead(params) + CreateHeaderCapacity(params) > 0xFFFFFFFFull) {
      return DISKLIBERR_FAILED;
   }
   return DISKLIBERR_SUCCESS;
}

uint64_t
SparseExtent_GetCreateSize(const SparseCreateParams *params)
{
   return params->form == SPARSE_CREATE_LEGACY ? 5 : 1;
}

DiskLibError
SparseExtent_Create(const SparseCreateParams *params)
{
   DiskLibError err = SparseExtent_CheckCreateRecord(params);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (params->form == SPARSE_CREATE_CURRENT && params->compressionAlgorithm > 1) {
      return DiskLib_MakeError(48, 0);
   }
   err = DiskLib_CreateFile(params->path, params->templatePath, false);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: cannot create \"%s\": %s\n", params->path,
                  DiskLib_ErrorText(err));
      return err;
   }
   AioMgrFile *file = nullptr;
   AioMgrError aerr = AioMgr_Open(&file, params->path,
                                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0, nullptr);
   if (!AioMgr_IsSuccess(aerr)) {
      Log_Message("DISKLIB-SPARSE: cannot open the new file \"%s\": %s\n", params->path,
                  AioMgr_ErrorTextNoMsgId(aerr));
      err = DiskLib_MakeErrorFromAioMgr(aerr);
   } else {
      err = CreateFileBody(params, file);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(file));
      }
      AioMgr_Close(file);
   }
   if (!DiskLib_IsSuccess(err) && File_Unlink(params->path) != 0) {
      Log_Message("DISKLIB-SPARSE: cannot delete the partly created \"%s\": %s\n", params->path,
                  strerror(errno));
   }
   return err;
}

bool
SparseExtent_ProbeHeader(AioMgrFile *file, uint64_t headerSector, const void *buffer,
                         size_t bufferLength, uint64_t *descriptorOffsetBytes,
                         uint64_t *descriptorSizeBytes, uint64_t *capacity)
{
   SparseHeader *h = static_cast<SparseHeader *>(SparseTables_AlignedZeroed(SECTOR));
   bool ok;
   if (file != nullptr) {
      ok = DiskLib_IsSuccess(SparseTables_BlockIO(file, false, h, SECTOR, headerSector * SECTOR));
   } else {
      ok = buffer != nullptr && bufferLength >= SECTOR;
      if (ok) {
         memcpy(h, buffer, SECTOR);
      }
   }
   ok = ok && h->magic == SPARSE_MAGIC;
   if (ok) {
      *descriptorOffsetBytes = h->descriptorOffset * SECTOR;
      *descriptorSizeBytes = h->descriptorSize * SECTOR;
      *capacity = h->capacity;
   }
   free(h);
   return ok;
}

/* ---- Open and close ---- */

uint64_t
SparseExtent_Capacity(const SparseExtent *e)
{
   if (e->header != nullptr) {
      return e->header->capacity;
   }
   const LegacySparseHeader *h = e->legacyHeader;
   bool root = (h->flags & SPARSE_LEGACY_ROOT) != 0;
   if ((h->flags & SPARSE_LEGACY_EXTENDED) == 0) {
      return root ? (uint64_t)h->u.rootGeometry.cylinders * h->u.rootGeometry.heads *
                       h->u.rootGeometry.sectorsPerTrack
                  : h->capacity;
   }
   uint64_t total = root ? h->diskCapacity : std::max(h->diskCapacity, h->capacity);
   uint64_t maxSectors = h->maxExtentSectors != 0 ? (uint64_t)h->maxExtentSectors
                                                  : (uint64_t)SPARSE_LEGACY_MAX_EXTENT_SECTORS;
   return total > e->extentStart ? std::min(maxSectors, total - e->extentStart) : 0;
}

DiskLibError
SparseExtent_WriteHeader(SparseExtent *e)
{
   if (e->legacyHeader != nullptr) {
      if (!e->largeTable) {
         e->legacyHeader->nextFreeSector = (uint32_t)e->allocationEnd;
      }
      return SparseTables_BlockIO(e->file, true, e->legacyHeader, sizeof(LegacySparseHeader), 0);
   }
   return SparseTables_BlockIO(e->file, true, e->header, sizeof(SparseHeader), 0);
}

DiskLibError
SparseExtent_Open(uint32_t openFlags, const char *spec, const char *directory,
                  uint64_t extentStart, SparseExtent **extent)
{
   return SparseExtent_OpenKeyed(openFlags, spec, directory, 0, extentStart, nullptr, extent);
}

DiskLibError
SparseExtent_OpenKeyed(uint32_t openFlags, const char *spec, const char *directory,
                       size_t extraBytes, uint64_t extentStart, DiskLibKey *key,
                       SparseExtent **extent)
{
   *extent = nullptr;
   std::string name;
   std::string kindText;
   if (!ParseSpec(spec, &name, &kindText)) {
      Log_Message("DISKLIB-SPARSE: cannot parse the extent spec \"%s\"\n",
                  spec != nullptr ? spec : "");
      return DISKLIBERR_INVALID_VALUE;
   }
   std::string path = name;
   if (directory != nullptr && directory[0] != '\0' && !File_IsFullPath(name.c_str()) &&
       !DiskLibIsRemotePath(name.c_str())) {
      path = std::string(directory) + "/" + name;
   }
   SparseExtent *e = reinterpret_cast<SparseExtent *>(DiskObject_Alloc(
      DISKOBJECT_EXTENT, &SparseExtent_Ops, sizeof(SparseExtent), extraBytes));
   e->key = key != nullptr ? DiskLibKey_AddRef(key) : nullptr;
   e->path = strdup(path.c_str());
   e->directory = strdup(directory != nullptr ? directory : "");
   e->openFlags = openFlags;
   e->extentStart = extentStart;
   bool infoOnly = (openFlags & DISKLIB_OPEN_INFO_ONLY) != 0;
   bool readOnly = (openFlags & DISKLIB_OPEN_READ_ONLY) != 0;
   const char *step = "open";

   uint32_t access = DiskLibFileAccess(openFlags) | FILEIO_OPEN_ACCESS_READ;
   AioMgrError aerr = DiskLibOpenExtentFile(&e->file, e->path, openFlags, access);
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t fileSize = 0;
   if (!AioMgr_IsSuccess(aerr)) {
      e->file = nullptr;
      DiskLib_SetLastFailedFile(e->path);
      err = DiskLib_MakeErrorFromAioMgr(aerr);
   } else {
      step = "file size";
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(e->file, &fileSize));
   }
   if (DiskLib_IsSuccess(err)) {
      step = "header";
      e->allocationEnd = fileSize / SECTOR;
      if ((openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY)) != 0) {
         e->cachedFileSize = fileSize;
      }
      err = ReadHeaders(e, kindText, fileSize);
   }
   if (DiskLib_IsSuccess(err)) {
      step = "grain size";
      err = CheckGeometry(e);
   }
   if (DiskLib_IsSuccess(err) && e->header != nullptr &&
       (e->header->flags & SPARSE_FLAG_MARKERS) != 0) {
      step = "footer";
      if (e->header->directoryOffset == ALL_ONES) {
         err = ReadFooter(e, fileSize);
         if (DiskLib_IsSuccess(err)) {
            err = CheckGeometry(e);
         }
      }
      if (DiskLib_IsSuccess(err) && e->header->directoryOffset == 0) {
         err = DISKLIBERR_UNSUPPORTED_FORM;
      }
      if (DiskLib_IsSuccess(err) && e->allocationEnd > 0) {
         e->allocationEnd--;
      }
   }
   if (DiskLib_IsSuccess(err) && !infoOnly) {
      if (DiskLib_Options()->sparseMaxFileSizeCheck) {
         step = "file size check";
         uint64_t need = fileSize;
         if (!readOnly) {
            uint64_t metaEnd = e->header != nullptr
                                  ? e->header->overhead
                                  : 4 + SparseExtent_MetadataSectors(SparseExtent_Capacity(e),
                                                                     e->legacyHeader->grainSize,
                                                                     512, true);
            need = (metaEnd + SparseExtent_Capacity(e)) * SECTOR;
         }
         if (!AioMgr_SupportsSize(e->file, need)) {
            err = DiskLib_MakeErrorFromFileIO(9);
         }
      }
      bool unusable = false;
      bool runCheck = !readOnly || DiskLib_Options()->sparseOpenForceCheck ||
                      e->header == nullptr || e->header->inUse != 0;
      if (DiskLib_IsSuccess(err) && runCheck) {
         step = "consistency check";
         SparseCheckReport *report = nullptr;
         err = SparseExtentCheck(e, &report);
         e->checkProblems = report != nullptr;
         unusable = report != nullptr && report->unusable;
         SparseFreeReport(report);
      }
      if (DiskLib_IsSuccess(err) && !readOnly && e->legacyHeader != nullptr) {
         MarkLegacyChecked(e, e->checkProblems);
      }
      if (DiskLib_IsSuccess(err) && e->checkProblems) {
         /* What a repair mends says so; a header beyond repair stays a form not accepted. */
         Log_Message("DISKLIB-SPARSE: \"%s\": the consistency check found problems%s\n", e->path,
                     unusable ? " beyond repair" : "; the extent needs repair");
         err = unusable ? DISKLIBERR_UNSUPPORTED_FORM : DISKLIBERR_NEEDS_REPAIR;
      }
      if (DiskLib_IsSuccess(err)) {
         step = "grain tables";
         err = SparseExtentSetUpTables(e);
      }
      if (DiskLib_IsSuccess(err) && !readOnly && e->header != nullptr &&
          (e->header->flags & SPARSE_FLAG_MARKERS) == 0) {
         step = "redundant tables";
         err = SwitchRedundantTables(e);
      }
      if (DiskLib_IsSuccess(err) && !readOnly && e->header != nullptr) {
         e->header->inUse = 1;
         DiskLibError herr = SparseExtent_WriteHeader(e);
         if (DiskLib_IsSuccess(herr)) {
            herr = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
         }
         if (!DiskLib_IsSuccess(herr)) {
            Log_Message("DISKLIB-SPARSE: \"%s\": cannot mark the extent in use: %s\n", e->path,
                        DiskLib_ErrorText(herr));
         }
      }
   }
   if (DiskLib_IsSuccess(err) && e->header != nullptr &&
       (e->header->flags & SPARSE_FLAG_COMPRESSED) != 0 &&
       e->header->compressionAlgorithm != 0) {
      step = "compressor";
      e->compressor = SparseCompressor_Lookup(e->header->compressionAlgorithm);
      if (e->compressor == nullptr) {
         Log_Message("DISKLIB-SPARSE: \"%s\": unknown compression algorithm %u\n", e->path,
                     e->header->compressionAlgorithm);
         err = DiskLib_MakeError(48, 0);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": open failed at the %s: %s\n", e->path, step,
                  DiskLib_ErrorText(err));
      FreeExtent(e);
      return err;
   }
   *extent = e;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtent_Close(SparseExtent *e)
{
   DiskLibError result = DISKLIBERR_SUCCESS;
   bool infoOnly = (e->openFlags & DISKLIB_OPEN_INFO_ONLY) != 0;
   bool readOnly = (e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0;
   if (e->file == nullptr) {
      /* A replace that failed left the extent without a file. */
      FreeExtent(e);
      return result;
   }
   if (!readOnly) {
      /* The tables reach the disk before the in-use mark is cleared. */
      if (!infoOnly) {
         DiskLibError err = SparseExtent_Sync(e);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISKLIB-SPARSE: \"%s\": flushing the grain tables failed: %s\n",
                        e->path, DiskLib_ErrorText(err));
            result = err;
         }
      }
      if (e->markerDataWritten) {
         DiskLibError err = WriteZeros(e->file, e->allocationEnd, 1);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISKLIB-SPARSE: \"%s\": cannot write the end-of-stream marker: %s\n",
                        e->path, DiskLib_ErrorText(err));
         }
         e->markerDataWritten = false;
      }
      if (!infoOnly && e->header != nullptr && DiskLib_IsSuccess(result)) {
         e->header->inUse = 0;
      }
      DiskLibError err = SparseExtent_WriteHeader(e);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
      }
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-SPARSE: \"%s\": rewriting the header failed: %s\n", e->path,
                     DiskLib_ErrorText(err));
         result = err;
      }
   }
   if (!infoOnly && (!readOnly || DiskLib_Options()->sparseOpenForceCheck)) {
      SparseCheckReport *report = nullptr;
      DiskLibError err = SparseExtentCheck(e, &report);
      if (!DiskLib_IsSuccess(err) || report != nullptr) {
         Log_Message("DISKLIB-SPARSE: \"%s\": the check at close %s\n", e->path,
                     DiskLib_IsSuccess(err) ? "found problems" : DiskLib_ErrorText(err));
      }
      SparseFreeReport(report);
   }
   FreeExtent(e);
   return result;
}
