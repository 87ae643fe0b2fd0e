/*
 * imageExtent.cpp --
 *
 *    Block-table, fixed, store-backed and reader image extents and the
 *    detectors of their files (disklib/imageExtent.h).
 */
#include "disklib/imageExtent.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/aioMgrRequest.h"
#include "disklib/flatExtent.h"
#include "disklib/sparseTables.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platPath.h"
#include "unicode/unicode.h"

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint32_t DEFAULT_SECTORS_PER_TRACK = 63;

bool
FileExists(const char *path)
{
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return false;
   }
   struct stat st;
   bool exists = stat(host, &st) == 0;
   free(host);
   return exists;
}

/* The four bytes after the last "." (three characters and the end) equal ext. */
bool
HasExtension(const char *path, const char *ext)
{
   const char *dot = strrchr(path, '.');
   return dot != nullptr && memcmp(dot + 1, ext, 4) == 0;
}

/* Completes a piece now with err. */
DiskLibError
CompleteNow(DiskLibCompletion *completion, const AioMgrRequest *piece, DiskLibError err)
{
   DiskLibIO_CompletePart(completion, piece->byteCount, err);
   return DISKLIBERR_PENDING;
}

/* Queues a transfer of the part at a byte offset of file, completing into completion. */
void
QueuePart(AioMgrFile *file, const AioMgrRequest *part, uint64_t offset,
          DiskLibCompletion *completion)
{
   DiskLibIO_QueuePiece(nullptr, file, part, offset, completion, 0);
}

/* Walks the piece in runs inside one block of blockSectors, base added to each sector. */
template <typename Handle>
void
WalkBlocks(const AioMgrRequest *piece, uint64_t base, uint64_t blockSectors, Handle handle)
{
   AioMgrRequest *rest = AioMgr_CopyRequest(piece);
   while (rest != nullptr && rest->sectorCount != 0) {
      uint64_t at = base + rest->startSector;
      uint64_t n = std::min<uint64_t>(blockSectors - at % blockSectors, rest->sectorCount);
      AioMgrRequest *part = n == rest->sectorCount ? rest : AioMgr_SplitRequest(rest, n, SECTOR);
      if (part == rest) {
         rest = nullptr;
      }
      handle(part, at / blockSectors, at % blockSectors);
      AioMgr_FreeRequest(part);
   }
   if (rest != nullptr) {
      AioMgr_FreeRequest(rest);
   }
}

BlockTableExtent *
AsBlockTable(DiskExtent *e)
{
   return reinterpret_cast<BlockTableExtent *>(e);
}

FixedImageExtent *
AsFixed(DiskExtent *e)
{
   return reinterpret_cast<FixedImageExtent *>(e);
}


}  // namespace

/* ---- Detectors ---- */

bool
DiskLibIsBlockTableImage(AioMgrFile *file)
{
   BlockTableHeader h;
   if (!DiskLib_IsSuccess(DiskLibReadAt(&h, file, sizeof h, 0)) ||
       memcmp(h.signature, BLOCKTABLE_SIGNATURE, 16) != 0) {
      return false;
   }
   if ((uint64_t)h.cylinders * h.heads != h.tableEntries) {
      Log_Message("DISKLIB-BLOCKTABLE: cylinders x heads is %llu, the table has %u entries\n",
                  (unsigned long long)h.cylinders * h.heads, h.tableEntries);
      return false;
   }
   return true;
}

bool
DiskLibHasBlockTableExtension(const char *path)
{
   return FileExists(path) && HasExtension(path, BLOCKTABLE_EXTENSION);
}

bool
DiskLibHasBlockTableCompanion(const char *path)
{
   if (!FileExists(path) || !HasExtension(path, BLOCKTABLE_COMPANION_EXTENSION)) {
      return false;
   }
   char *dir = nullptr;
   File_SplitDirBase(path, &dir, nullptr);
   std::string companion = BLOCKTABLE_COMPANION_NAME;
   if (dir != nullptr && *dir != '\0') {
      char *joined = File_PathJoinSep(dir, BLOCKTABLE_COMPANION_NAME);
      companion = joined;
      free(joined);
   }
   free(dir);
   return FileExists(companion.c_str());
}

bool
DiskLibIsStorePath(const char *path)
{
   const char *at = path != nullptr ? strchr(path, '@') : nullptr;
   return at != nullptr && strchr(at, ':') != nullptr;
}

bool
DiskLibIsFixedImage(AioMgrFile *file)
{
   bool found = false;
   DiskLibProbeVhdFooter(file, nullptr, &found);
   return found;
}

/* ---- Block-table images ---- */

namespace {

void
FreeBlockTable(BlockTableExtent *e)
{
   if (e->file != nullptr) {
      AioMgr_Close(e->file);
   }
   free(e->table);
   free(e->path);
   free(e->directory);
   free(e->parentFileName);
   free(e);
}

/* The header, the file size and the table; a reason for a refusal. */
DiskLibError
LoadBlockTable(BlockTableExtent *e, uint64_t size, uint64_t offset, const char **reason)
{
   DiskLibError err = DiskLibReadAt(&e->image, e->file, sizeof e->image, 0);
   if (!DiskLib_IsSuccess(err) || memcmp(e->image.signature, BLOCKTABLE_SIGNATURE, 16) != 0) {
      *reason = "no block-table header";
      return DISKLIBERR_INVALID_VALUE;
   }
   uint32_t spb = e->image.sectorsPerBlock;
   if (spb == 0) {
      *reason = "zero sectors per block";
      return DISKLIBERR_INVALID_VALUE;
   }
   uint64_t entries = e->image.tableEntries;
   if ((size + offset) % spb != 0) {
      entries++;
   }
   uint64_t bytes = 0;
   err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(e->file, &bytes));
   if (!DiskLib_IsSuccess(err)) {
      *reason = "no file size";
      return err;
   }
   e->fileSectors = bytes / SECTOR;
   if (entries * 4 > bytes || bytes - entries * 4 < sizeof(BlockTableHeader)) {
      *reason = "the block table lies outside the file";
      return DISKLIBERR_INVALID_VALUE;
   }
   e->entryCount = (uint32_t)entries;
   e->table = static_cast<uint32_t *>(SparseTables_AlignedZeroed(entries * 4));
   err = DiskLibReadAt(e->table, e->file, entries * 4, sizeof(BlockTableHeader));
   if (!DiskLib_IsSuccess(err)) {
      *reason = "reading the block table";
      return err;
   }
   for (uint32_t n = 0; n < e->entryCount; n++) {
      uint32_t entry = e->table[n];
      if (entry == 0) {
         continue;
      }
      e->allocatedEntries++;
      if (e->fileSectors <= UINT32_MAX &&
          (uint64_t)entry + e->sectorsPerTrack > e->fileSectors) {
         Log_Message("DISKLIB-BLOCKTABLE: \"%s\": block %u at sector %u lies past the end (%llu "
                     "sectors)\n", e->path, n, entry, (unsigned long long)e->fileSectors);
         *reason = "a block lies past the end of the file";
         return DISKLIBERR_INVALID_VALUE;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The table entry of block n; 0 past the table. */
uint32_t
BlockEntry(const BlockTableExtent *e, uint64_t n)
{
   return n < e->entryCount ? e->table[n] : 0;
}

}  // namespace

DiskLibError
BlockTableExtent_Open(uint32_t openFlags, const char *fileName, const char *directory,
                      size_t extraBytes, uint64_t start, uint64_t size, uint64_t offset,
                      DiskExtent **extent)
{
   (void)start;
   *extent = nullptr;
   std::string path = DiskLibExtentFilePath(fileName != nullptr ? fileName : "", directory);
   BlockTableExtent *e = reinterpret_cast<BlockTableExtent *>(DiskObject_Alloc(
      DISKOBJECT_EXTENT, &BlockTableExtent_Ops, sizeof(BlockTableExtent), extraBytes));
   e->path = MEM_STRDUP_OR_DIE(path.c_str());
   e->directory = MEM_STRDUP_OR_DIE(directory != nullptr ? directory : "");
   e->openFlags = openFlags;
   e->sectorsPerTrack = DEFAULT_SECTORS_PER_TRACK;
   e->parentContentId = 0xFFFFFFFF;
   e->offset = offset;
   const char *reason = "cannot open the file";
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(DiskLibOpenExtentFile(
      &e->file, e->path, openFlags, DiskLibFileAccess(openFlags) | FILEIO_OPEN_ACCESS_READ));
   if (!DiskLib_IsSuccess(err)) {
      e->file = nullptr;
   } else {
      e->companion = DiskLibHasBlockTableCompanion(e->path);
      err = LoadBlockTable(e, size, offset, &reason);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-BLOCKTABLE: \"%s\": %s: %s\n", e->path, DiskLib_ErrorText(err),
                  reason);
      FreeBlockTable(e);
      return err;
   }
   *extent = reinterpret_cast<DiskExtent *>(e);
   return DISKLIBERR_SUCCESS;
}

namespace {

/* The operation table's open: the file named in the spec, at offset 0 of the image. */
DiskLibError
BlockTableOpenFromSpec(uint32_t openFlags, uint32_t, const char *spec, const char *directory,
                       size_t extraBytes, uint64_t start, uint64_t size, DiskLibKey *,
                       DiskExtent **extent)
{
   std::string name;
   if (!DiskLibSpecFileName(spec, &name)) {
      Log_Message("DISKLIB-BLOCKTABLE: \"%s\": parse\n", spec != nullptr ? spec : "");
      *extent = nullptr;
      return DISKLIBERR_INVALID_VALUE;
   }
   return BlockTableExtent_Open(openFlags, name.c_str(), directory, extraBytes, start, size, 0,
                                extent);
}

}  // namespace

DiskLibError
BlockTableExtent_Close(DiskExtent *extent)
{
   FreeBlockTable(AsBlockTable(extent));
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlockTableExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                            AioMgrRequest *piece, DiskLibCompletion *completion,
                            DiskLibPieceOverride override, uint32_t flags)
{
   BlockTableExtent *e = AsBlockTable(extent);
   WalkBlocks(piece, e->offset, e->image.sectorsPerBlock,
              [&](AioMgrRequest *part, uint64_t block, uint64_t) {
                 uint32_t state = BlockEntry(e, block) == 0 ? DISKLIB_PIECE_UNALLOCATED
                                                            : DISKLIB_PIECE_ALLOCATED;
                 DiskLibExtent_PieceReady(link, chain, extent, part, completion, state, override,
                                     flags);
              });
   return DISKLIBERR_PENDING;
}

DiskLibError
BlockTableExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                      DiskLibCompletion *completion)
{
   (void)chain;
   BlockTableExtent *e = AsBlockTable(extent);
   if (piece->isWrite != 0) {
      Log_Message("DISKLIB-BLOCKTABLE: \"%s\": refusing a write; the image is read only\n",
                  e->path);
      return CompleteNow(completion, piece, DISKLIBERR_READ_ONLY);
   }
   WalkBlocks(piece, e->offset, e->image.sectorsPerBlock,
              [&](AioMgrRequest *part, uint64_t block, uint64_t within) {
                 uint32_t entry = BlockEntry(e, block);
                 if (entry == 0) {
                    AioMgr_ZeroRequest(part);
                    DiskLibIO_CompletePart(completion, part->byteCount, DISKLIBERR_SUCCESS);
                    return;
                 }
                 QueuePart(e->file, part, ((uint64_t)entry + within) * SECTOR, completion);
              });
   return DISKLIBERR_PENDING;
}

DiskLibError
BlockTableExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   BlockTableExtent *e = AsBlockTable(extent);
   *info = DiskExtentInfo_New(e->path, e->image.totalSectors,
                              (uint64_t)e->allocatedEntries * e->image.sectorsPerBlock * SECTOR,
                              DISKEXTENT_BLOCK_TABLE);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlockTableExtent_GetParams(DiskExtent *extent, DiskExtentParams *p)
{
   BlockTableExtent *e = AsBlockTable(extent);
   DiskExtentParams_InitForeign(p, e->image.totalSectors);
   bool parent = false;
   if (e->companion) {
      p->contentId = e->contentId;
      p->parentContentId = e->parentContentId;
      if (e->parentFileName != nullptr) {
         parent = true;
         p->hasParent = 1;
         p->parentFileName = MEM_STRDUP_OR_DIE(e->parentFileName);
      }
   } else {
      p->contentId = 1;
      p->parentContentId = 0;
   }
   if (!parent) {
      p->cylinders = e->image.cylinders;
      p->heads = e->image.heads;
      p->sectorsPerTrack = e->sectorsPerTrack;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlockTableExtent_SetParams(DiskExtent *extent, const DiskExtentParams *p)
{
   BlockTableExtent *e = AsBlockTable(extent);
   e->contentId = p->contentId;
   e->parentContentId = p->parentContentId;
   if (p->hasParent != 0) {
      free(e->parentFileName);
      e->parentFileName =
         p->parentFileName != nullptr ? MEM_STRDUP_OR_DIE(p->parentFileName) : nullptr;
   } else {
      e->sectorsPerTrack = p->sectorsPerTrack;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlockTableExtent_GetAllocationMap(DiskExtent *extent, uint64_t grainSize, uint8_t *bitmap,
                                  uint64_t *count)
{
   BlockTableExtent *e = AsBlockTable(extent);
   *count = 0;
   if (grainSize == 0) {
      return DISKLIBERR_FAILED;
   }
   uint64_t k = e->image.sectorsPerBlock / grainSize;
   for (uint64_t n = 0; n < e->entryCount; n++) {
      if (e->table[n] == 0) {
         continue;
      }
      for (uint64_t bit = n * k; bit < n * k + k; bit++) {
         bitmap[bit / 8] |= (uint8_t)(1u << (bit % 8));
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlockTableExtent_Quiesce(DiskExtent *extent)
{
   return DiskLib_MakeErrorFromAioMgr(AioMgr_Wait(AsBlockTable(extent)->file, true, nullptr));
}

/* ---- Fixed images ---- */

namespace {

void
FreeFixed(FixedImageExtent *e)
{
   if (e->file != nullptr) {
      AioMgr_Close(e->file);
   }
   free(e->path);
   free(e->directory);
   free(e);
}

}  // namespace

DiskLibError
FixedImageExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                      const char *directory, size_t extraBytes, uint64_t start, uint64_t size,
                      DiskLibKey *key, DiskExtent **extent)
{
   (void)access;
   (void)key;
   *extent = nullptr;
   std::string name;
   if (!DiskLibSpecFileName(spec, &name)) {
      Log_Message("DISKLIB-FIXED: \"%s\": parse\n", spec != nullptr ? spec : "");
      return DISKLIBERR_INVALID_VALUE;
   }
   std::string path = DiskLibExtentFilePath(name, directory);
   FixedImageExtent *e = reinterpret_cast<FixedImageExtent *>(DiskObject_Alloc(
      DISKOBJECT_EXTENT, &FixedImageExtent_Ops, sizeof(FixedImageExtent), extraBytes));
   e->path = MEM_STRDUP_OR_DIE(path.c_str());
   e->directory = MEM_STRDUP_OR_DIE(directory != nullptr ? directory : "");
   e->start = start;
   e->size = size;
   e->openFlags = openFlags;
   AioMgrError aerr = DiskLibOpenExtentFile(&e->file, e->path, openFlags,
                                            DiskLibFileAccess(openFlags) | FILEIO_OPEN_ACCESS_READ);
   if (!AioMgr_IsSuccess(aerr)) {
      e->file = nullptr;
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_AIOMGR, aerr);
      Log_Message("DISKLIB-FIXED: \"%s\": cannot open the file: %s\n", e->path,
                  DiskLib_ErrorText(err));
      FreeFixed(e);
      return err;
   }
   bool found = false;
   uint64_t bytes = 0;
   DiskLibError err = DiskLibProbeVhdFooter(e->file, &e->footer, &found);
   const char *reason = nullptr;
   if (!found) {
      reason = "no fixed-image footer";
   } else if (!AioMgr_IsSuccess(AioMgr_GetSize(e->file, &bytes)) ||
              e->footer.currentSize > bytes - (bytes % SECTOR == 0 ? 512 : 511)) {
      reason = "the footer's size does not fit in the file";
   }
   if (reason != nullptr) {
      Log_Message("DISKLIB-FIXED: \"%s\": %s (%s)\n", e->path, reason, DiskLib_ErrorText(err));
      FreeFixed(e);
      return DISKLIBERR_INVALID_VALUE;
   }
   e->capacity = e->footer.currentSize / SECTOR;
   *extent = reinterpret_cast<DiskExtent *>(e);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FixedImageExtent_Close(DiskExtent *extent)
{
   FreeFixed(AsFixed(extent));
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FixedImageExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                      DiskLibCompletion *completion)
{
   (void)chain;
   FixedImageExtent *e = AsFixed(extent);
   /* Past the capacity lies the footer: never overwritten by data. */
   if (piece->startSector > e->capacity || piece->sectorCount > e->capacity - piece->startSector) {
      return CompleteNow(completion, piece, DISKLIBERR_OUT_OF_RANGE);
   }
   QueuePart(e->file, piece, piece->startSector * SECTOR, completion);
   return DISKLIBERR_PENDING;
}

DiskLibError
FixedImageExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   FixedImageExtent *e = AsFixed(extent);
   uint64_t bytes = 0;
   AioMgrError aerr = AioMgr_GetSize(e->file, &bytes);
   if (!AioMgr_IsSuccess(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_AIOMGR, aerr);
   }
   *info = DiskExtentInfo_New(e->path, e->capacity, bytes, DISKEXTENT_FIXED_IMAGE);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FixedImageExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   FixedImageExtent *e = AsFixed(extent);
   free(e->path);
   e->path = MEM_STRDUP_OR_DIE(info->fileName != nullptr ? info->fileName : "");
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FixedImageExtent_GetParams(DiskExtent *extent, DiskExtentParams *p)
{
   FixedImageExtent *e = AsFixed(extent);
   DiskExtentParams_InitForeign(p, e->capacity);
   VHD_ComputeCHS(e->capacity, &p->cylinders, &p->heads, &p->sectorsPerTrack);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FixedImageExtent_Sync(DiskExtent *extent)
{
   return DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(AsFixed(extent)->file));
}

/* ---- Store-backed extents ---- */

namespace {

/* The store service's open: there is none in this system. */
uint32_t
StoreOpen(const char *)
{
   return STOREEXTENT_NO_STORE;
}

}  // namespace

DiskLibError
StoreExtent_Open(uint32_t, uint32_t, const char *spec, const char *, size_t, uint64_t start,
                 uint64_t size, DiskLibKey *key, DiskExtent **extent)
{
   *extent = nullptr;
   if (start != 0 || size != 0 || key != nullptr) {
      Log_Message("DISKLIB-STORE: a store-backed extent takes no start, size or key\n");
      return DISKLIBERR_FAILED;
   }
   uint32_t status = StoreOpen(spec);
   DiskLibError err = DiskLibStoreStatus(status);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-STORE: \"%s\": the store cannot open it: %s\n",
                  spec != nullptr ? spec : "", DiskLib_ErrorText(err));
   }
   return err;
}

/* ---- Reader images ---- */

namespace {

const ReaderTable *readers[READEREXTENT_READERS];

struct ReaderExtent {
   DiskObject header;
   const ReaderTable *reader;
   uint64_t capacity;
   ReaderReadFn read;
   ReaderCloseFn close;
   void *context;
   ReaderImageState *state;     /* the copy of the reader's state block */
};

ReaderExtent *
AsReader(DiskExtent *e)
{
   return reinterpret_cast<ReaderExtent *>(e);
}

/* Overwrites and frees text. */
void
WipeFree(void *text, size_t bytes)
{
   if (text != nullptr) {
      volatile uint8_t *p = static_cast<volatile uint8_t *>(text);
      for (size_t i = 0; i < bytes; i++) {
         p[i] = 0;
      }
      free(text);
   }
}

void
WipeString(std::string *s)
{
   volatile char *p = s->empty() ? nullptr : &(*s)[0];
   for (size_t i = 0; i < s->size(); i++) {
      p[i] = 0;
   }
   s->clear();
}

}  // namespace

int
ReaderExtent_ReaderFor(const char *path)
{
   static const struct {
      const char *ext;
      bool prefix;
      int reader;
   } table[] = {
      {"rim", false, 0}, {"riz", false, 0},
      {"bkp", false, 1}, {"bkpx", false, 1}, {"bkpz", false, 1},
      {"sv", true, 2},
   };
   const char *dot = path != nullptr ? strrchr(path, '.') : nullptr;
   if (dot == nullptr) {
      return -1;
   }
   for (const auto &t : table) {
      if (t.prefix ? strncasecmp(dot + 1, t.ext, strlen(t.ext)) == 0
                   : strcasecmp(dot + 1, t.ext) == 0) {
         return t.reader;
      }
   }
   return -1;
}

void
ReaderExtent_SetReader(uint32_t index, const ReaderTable *table)
{
   if (index < READEREXTENT_READERS) {
      readers[index] = table;
   }
}

DiskLibError
ReaderExtent_Open(uint32_t openFlags, uint32_t, const char *spec, const char *directory,
                  size_t extraBytes, uint64_t, uint64_t, DiskLibKey *, DiskExtent **extent)
{
   *extent = nullptr;
   if ((DiskLibFileAccess(openFlags) & FILEIO_OPEN_ACCESS_WRITE) != 0) {
      return DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_WRITE);
   }
   std::string path = spec != nullptr ? spec : "";
   std::string password;
   char16_t *password16 = nullptr;
   size_t password16Bytes = 0;
   /* The password follows the last newline, or (as the descriptor joins it) a '|' after the quoted name. */
   size_t newline = path.rfind('\n');
   if (newline == std::string::npos && !path.empty() && path[0] == '"') {
      size_t close = path.find('"', 1);
      if (close != std::string::npos && close + 1 < path.size() && path[close + 1] == '|') {
         newline = close + 1;
      }
   }
   if (newline != std::string::npos) {
      password = path.substr(newline + 1);
      path.erase(newline);
      password16 = Unicode_ToUtf16(password.c_str());
      WipeString(&password);
      if (password16 == nullptr) {
         return DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_OPEN);
      }
      password16Bytes = (Unicode_Utf16Length(password16) + 1) * sizeof(char16_t);
   }
   if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
      path = path.substr(1, path.size() - 2);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   int index = ReaderExtent_ReaderFor(path.c_str());
   const ReaderTable *r = index >= 0 ? readers[index] : nullptr;
   ReaderImageState *state = nullptr;
   if (index < 0) {
      err = DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_NO_READER);
   } else if (r == nullptr) {
      Log_Message("DISKLIB-READER: \"%s\": reader %d is not installed\n", path.c_str(), index);
      err = DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_OPEN);
   } else {
      state = static_cast<ReaderImageState *>(MEM_CALLOC_OR_DIE(1, sizeof *state));
      uint32_t code = 0;
      void *handle = nullptr;
      if (!r->openImage(path.c_str(), directory, state, 4096)) {
         err = DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_OPEN);
      } else if ((code = r->init(r->context)) != 0) {
         err = DiskLib_MakeError(DISKLIBERR_READER_EXTENT, code);
      } else {
         handle = r->unlock(r->context, state, password16);
         if (!r->verify(handle, r->context, state, password16)) {
            err = DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_READ);
         } else {
            uint8_t information[32] = {};
            r->describe(r->context, handle, information);
         }
      }
   }
   WipeFree(password16, password16Bytes);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-READER: \"%s\": %s\n", path.c_str(), DiskLib_ErrorText(err));
      free(state);
      return err;
   }
   ReaderExtent *e = reinterpret_cast<ReaderExtent *>(
      DiskObject_Alloc(DISKOBJECT_EXTENT, &ReaderExtent_Ops, sizeof(ReaderExtent), extraBytes));
   e->reader = r;
   e->capacity = state->capacity;
   e->read = state->read;
   e->close = state->close;
   e->context = state->context;
   e->state = state;
   *extent = reinterpret_cast<DiskExtent *>(e);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ReaderExtent_Close(DiskExtent *extent)
{
   ReaderExtent *e = AsReader(extent);
   if (e->close != nullptr) {
      e->close(e->state, e->context);
   }
   if (e->reader->release != nullptr) {
      e->reader->release(e->state);
   }
   free(e->state);
   free(e);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ReaderExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                  DiskLibCompletion *completion)
{
   (void)chain;
   ReaderExtent *e = AsReader(extent);
   if (piece->isWrite != 0) {
      return CompleteNow(completion, piece, DISKLIBERR_READ_ONLY);
   }
   uint64_t sector = piece->startSector;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < piece->entryCount && DiskLib_IsSuccess(err); i++) {
      const AioMgrIovec &v = piece->entries[i];
      if (v.length % SECTOR != 0) {
         err = DISKLIBERR_FAILED;
         break;
      }
      uint64_t n = v.length / SECTOR;
      if (!e->read(e->state, e->context, sector, sector + n, v.base)) {
         err = DiskLib_MakeError(DISKLIBERR_READER_EXTENT, READEREXTENT_CODE_READ);
      }
      sector += n;
   }
   return CompleteNow(completion, piece, err);
}

DiskLibError
ReaderExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   ReaderExtent *e = AsReader(extent);
   char16_t path[2049] = {};
   memcpy(path, e->state->path, sizeof e->state->path);
   Unicode name = Unicode_AllocWithUTF16(path);
   *info = DiskExtentInfo_New(name != nullptr ? name : "", e->capacity, e->capacity * SECTOR,
                              DISKEXTENT_READER);
   free(name);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ReaderExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                        AioMgrRequest *piece, DiskLibCompletion *completion,
                        DiskLibPieceOverride override, uint32_t flags)
{
   DiskLibExtent_PieceReady(link, chain, extent, piece, completion, DISKLIB_PIECE_ALLOCATED, override,
                       flags);
   return DISKLIBERR_PENDING;
}

/* ---- Tables ---- */

const DiskExtentOps BlockTableExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = BlockTableOpenFromSpec;
   ops.Close = BlockTableExtent_Close;
   ops.MapRequest = BlockTableExtent_MapRequest;
   ops.DoIO = BlockTableExtent_DoIO;
   ops.GetInfo = BlockTableExtent_GetInfo;
   ops.GetParams = BlockTableExtent_GetParams;
   ops.SetParams = BlockTableExtent_SetParams;
   ops.GetAllocationMap = BlockTableExtent_GetAllocationMap;
   ops.Quiesce = BlockTableExtent_Quiesce;
   return ops;
}();

const DiskExtentOps FixedImageExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = FixedImageExtent_Open;
   ops.Close = FixedImageExtent_Close;
   ops.DoIO = FixedImageExtent_DoIO;
   ops.GetInfo = FixedImageExtent_GetInfo;
   ops.SetInfo = FixedImageExtent_SetInfo;
   ops.GetParams = FixedImageExtent_GetParams;
   ops.Sync = FixedImageExtent_Sync;
   return ops;
}();

const DiskExtentOps StoreExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = StoreExtent_Open;
   return ops;
}();

const DiskExtentOps ReaderExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = ReaderExtent_Open;
   ops.Close = ReaderExtent_Close;
   ops.MapRequest = ReaderExtent_MapRequest;
   ops.DoIO = ReaderExtent_DoIO;
   ops.GetInfo = ReaderExtent_GetInfo;
   return ops;
}();

void
ImageExtent_Install(void)
{
   DiskLib_SetDiskTypeDesc(DISKEXTENT_STORE, &StoreExtent_Ops);
   DiskLib_SetDiskTypeDesc(DISKEXTENT_FIXED_IMAGE, &FixedImageExtent_Ops);
   DiskLib_SetDiskTypeDesc(DISKEXTENT_BLOCK_TABLE, &BlockTableExtent_Ops);
   DiskLib_SetDiskTypeDesc(DISKEXTENT_READER, &ReaderExtent_Ops);
}
