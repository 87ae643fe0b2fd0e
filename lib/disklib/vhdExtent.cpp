/*
 * vhdExtent.cpp --
 *
 *    Dynamic and differencing VHD images as extents (disklib/vhdExtent.h):
 *    header checks, the BAT and the per-block sector bitmaps, in-place
 *    transfers and block allocation at the end of the file.
 */
#include "disklib/vhdExtent.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/sparseTables.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/mem.h"
#include "unicode/unicode.h"

/* The block map of an open image. */
struct VhdBlockState {
   // The block size in sectors: 4096 for a block of 2 MB, 1024 for one of 512 KB. Sector numbers
   // are split into a block and an offset with it.
   uint32_t sectorsPerBlock;
   // bitmapSectors in bytes. Bitmaps are read and written at this full size, even when a smaller
   // block leaves part of the bits unused.
   uint32_t bitmapBytes;
   // Sectors the bitmap takes in front of a block's data. The data of a block begins this many
   // sectors after the one its BAT entry names.
   uint32_t bitmapSectors;
   uint64_t batOffset;              /* bytes */
   uint32_t batEntries;
   uint32_t batBytes;               /* what is read and written back (sector-rounded when it fits) */
   uint32_t *bat;                   /* big-endian, as stored; 4096-aligned */
   std::vector<std::unique_ptr<uint8_t[]>> bitmaps;   /* per block; NULL: not loaded */
   // Bitmap and data sectors that AllocateBlock has added since the open; the footer that moves
   // along is not counted.
   uint64_t appendedSectors = 0;
};

namespace {

constexpr uint64_t SECTOR = 512;
// The footer copy of 512 bytes followed by the dynamic header of 1024.
constexpr size_t HEADERS_BYTES = 1536;
constexpr uint32_t LOCATOR_RELATIVE = 0x57327275;   /* "W2ru" */
constexpr uint32_t LOCATOR_ABSOLUTE = 0x57326B75;   /* "W2ku" */
// Size of ReadLocator's stack buffer, enough for 130 UTF-16 units. A longer name is refused, not
// cut.
constexpr uint32_t LOCATOR_MAX_BYTES = 260;

// The cast is unchecked, so the extent must be one that VhdExtent_Open made.
VhdExtent *
AsVhd(DiskExtent *extent)
{
   return reinterpret_cast<VhdExtent *>(extent);
}

/* A 64-bit field of a header that VHD_DynHeaderToHost converted. */
uint64_t
Host64(const uint32_t words[2])
{
   uint64_t v;
   memcpy(&v, words, sizeof v);
   return v;
}

/* A zeroed 4096-byte aligned buffer (whole pages), freed with free(). */
uint8_t *
AlignedAlloc(size_t bytes)
{
   return static_cast<uint8_t *>(SparseTables_AlignedZeroed(bytes));
}

// The table stays in file order in memory so that WriteBat can write it without conversion;
// entries therefore have to go through this function and SetBatEntry. The stored bytes 00 00 00 04
// load as 0x04000000 on a little-endian host and come out as 4. The block is not checked against
// batEntries.
uint32_t
BatEntry(const VhdBlockState *b, uint64_t block)
{
   return __builtin_bswap32(b->bat[block]);
}

// Changes the table in memory alone; WriteBat puts it into the file.
void
SetBatEntry(VhdBlockState *b, uint64_t block, uint32_t value)
{
   b->bat[block] = __builtin_bswap32(value);
}

// The first sector is the highest bit of a byte: sector 10 is in byte 1 under the mask 0x80 >> 2 =
// 0x20. The allocation map of VhdExtent_GetAllocationMap counts from the lowest bit instead.
bool
BitSet(const uint8_t *bitmap, uint32_t i)
{
   return (bitmap[i / 8] & (0x80 >> (i % 8))) != 0;
}

void
SetBits(uint8_t *bitmap, uint32_t first, uint32_t count, bool value)
{
   for (uint32_t i = first; i < first + count; i++) {
      if (value) {
         bitmap[i / 8] |= (uint8_t)(0x80 >> (i % 8));
      } else {
         bitmap[i / 8] &= (uint8_t)~(0x80 >> (i % 8));
      }
   }
}

/* The reason the converted headers are not an image this back end opens; NULL when they are. */
const char *
CheckHeaders(const DiskLibVhdFooter *f, const VhdDynHeader *h)
{
   // Expects both headers in host byte order. The cookie comes first because the other fields mean
   // nothing without it. The reasons are string literals, so the caller frees nothing.
   if (memcmp(f->cookie, DISKLIB_VHD_FOOTER_COOKIE, 8) != 0) {
      return "no footer cookie";
   }
   if (f->diskType != DISKLIB_VHD_DYNAMIC && f->diskType != DISKLIB_VHD_DIFFERENCING) {
      return "not a dynamic or differencing image";
   }
   if (memcmp(h->cookie, DISKLIB_VHD_DYNAMIC_COOKIE, 8) != 0) {
      return "no dynamic header cookie";
   }
   if (h->blockSize != VHDEXTENT_BLOCK_2M && h->blockSize != VHDEXTENT_BLOCK_512K) {
      Log_Message("DISKLIB-VHD: block size %u is not supported\n", h->blockSize);
      return "unsupported block size";
   }
   return nullptr;
}

/* Reads and converts the footer copy and the dynamic header. */
DiskLibError
ReadHeaders(AioMgrFile *file, uint8_t raw[HEADERS_BYTES], DiskLibVhdFooter *footer,
            VhdDynHeader *dyn, uint64_t *fileSize)
{
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(file, fileSize));
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // Without this check the read below could run past the end of a short file.
   if (*fileSize < HEADERS_BYTES) {
      return DISKLIBERR_FAILED;
   }
   err = DiskLibReadAt(raw, file, HEADERS_BYTES, 0);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // The conversions work on copies, so raw keeps the bytes as the file has them. VhdExtent_Open
   // saves the footer part of raw, which AllocateBlock later writes back unconverted.
   memcpy(footer, raw, 512);
   DiskLibSwapVhdFooter(footer);
   memcpy(dyn, raw + 512, 1024);
   VHD_DynHeaderToHost(dyn);
   return DISKLIBERR_SUCCESS;
}

// Also takes an extent that VhdExtent_Open has only partly set up, which is why file and blocks
// are tested. The BAT came from an aligned allocation and is released with free, while the state
// holds C++ members and needs delete.
void
FreeVhd(VhdExtent *v)
{
   if (v->file != nullptr) {
      AioMgr_Close(v->file);
   }
   if (v->blocks != nullptr) {
      free(v->blocks->bat);
      delete v->blocks;
   }
   free(v->path);
   free(v->directory);
   free(v);
}

/* Reads the BAT and checks it against the capacity and the file. */
DiskLibError
LoadBat(VhdExtent *v, uint64_t fileSize, const char **reason)
{
   auto b = std::make_unique<VhdBlockState>();
   b->sectorsPerBlock = v->dynHeader.blockSize / SECTOR;
   // Rounds up to one sector per 2 MB of block: 512 bytes are 4096 bits, one for each sector of
   // such a block. A 512 KB block also gets 1 sector and uses its first 1024 bits.
   b->bitmapSectors = (v->dynHeader.blockSize + 0x1FFFFF) / 0x200000;
   b->bitmapBytes = b->bitmapSectors * SECTOR;
   b->batOffset = Host64(v->dynHeader.tableOffset);
   b->batEntries = v->dynHeader.maxTableEntries;
   // Rounded up, since a partly used last block needs an entry too: a capacity of 5000 sectors
   // with blocks of 4096 needs 2. DoPart indexes the BAT without a check of its own and relies on
   // this one.
   uint64_t needed = (v->capacity + b->sectorsPerBlock - 1) / b->sectorsPerBlock;
   if (b->batEntries < needed) {
      *reason = "the BAT has fewer entries than the capacity needs";
      return DISKLIBERR_INVALID_VALUE;
   }
   uint64_t exact = (uint64_t)b->batEntries * 4;
   // The offset is compared first so that the subtraction cannot go below zero. Adding offset and
   // size instead could overflow with a large offset from the header.
   if (b->batOffset > fileSize || exact > fileSize - b->batOffset) {
      *reason = "the BAT lies outside the file";
      return DISKLIBERR_INVALID_VALUE;
   }
   // 100 entries are 400 bytes and are read as one sector of 512. If the file ends before that,
   // just the 400 bytes are read and written back.
   uint64_t rounded = (exact + SECTOR - 1) / SECTOR * SECTOR;
   b->batBytes = (uint32_t)(rounded <= fileSize - b->batOffset ? rounded : exact);
   // The buffer has the rounded size in either case, and an empty table still gets a buffer of
   // non-zero size.
   b->bat = reinterpret_cast<uint32_t *>(AlignedAlloc(std::max<uint64_t>(rounded, 4)));
   DiskLibError err = DiskLibReadAt(b->bat, v->file, b->batBytes, b->batOffset);
   if (!DiskLib_IsSuccess(err)) {
      free(b->bat);
      *reason = "reading the BAT";
      return err;
   }
   // One empty slot per BAT entry; Bitmap fills a slot when its block is first needed.
   b->bitmaps.resize(b->batEntries);
   // Set only after the table has been read. On the failure paths v->blocks is left alone and this
   // function frees what it allocated, so FreeVhd does not see a half-built map.
   v->blocks = b.release();
   return DISKLIBERR_SUCCESS;
}

/* The bitmap of an allocated block, read when it is not cached; NULL on failure (err set). */
uint8_t *
Bitmap(VhdExtent *v, uint64_t block, DiskLibError *err)
{
   VhdBlockState *b = v->blocks;
   // The cache owns the returned memory. Callers change it in place, and a change reaches the file
   // only through WriteBitmap.
   if (b->bitmaps[block] != nullptr) {
      return b->bitmaps[block].get();
   }
   std::unique_ptr<uint8_t[]> page(new uint8_t[b->bitmapBytes]);
   // The read goes through an aligned buffer that is given back at once; the copy kept per block
   // needs no alignment.
   uint8_t *aligned = AlignedAlloc(b->bitmapBytes);
   *err = DiskLibReadAt(aligned, v->file, b->bitmapBytes, (uint64_t)BatEntry(b, block) * SECTOR);
   if (!DiskLib_IsSuccess(*err)) {
      Log_Message("DISKLIB-VHD: \"%s\": cannot read the bitmap of block %llu: %s\n", v->path,
                  (unsigned long long)block, DiskLib_ErrorText(*err));
      free(aligned);
      return nullptr;
   }
   memcpy(page.get(), aligned, b->bitmapBytes);
   free(aligned);
   // Cached only after a successful read, so a failed one is tried again at the next access.
   b->bitmaps[block] = std::move(page);
   return b->bitmaps[block].get();
}

// No completion is handed over. The callers free their buffers right after this returns, so the
// transfer must be over by then.
DiskLibError
WriteSync(VhdExtent *v, const AioMgrIovec *entries, int count, uint64_t offset,
          uint64_t length)
{
   AioMgrError aerr = AioMgr_Queue(v->file, entries, count, true, offset, length, nullptr,
                                   nullptr, nullptr);
   return DiskLib_MakeErrorFromAioMgr(aerr);
}

DiskLibError
WriteBitmap(VhdExtent *v, uint64_t block)
{
   // The block must have its BAT entry and its cached bitmap already: the one gives the place in
   // the file, the other the contents. The whole bitmap is written, not just the changed bits.
   VhdBlockState *b = v->blocks;
   uint8_t *aligned = AlignedAlloc(b->bitmapBytes);
   memcpy(aligned, b->bitmaps[block].get(), b->bitmapBytes);
   AioMgrIovec e = {aligned, b->bitmapBytes};
   DiskLibError err = WriteSync(v, &e, 1, (uint64_t)BatEntry(b, block) * SECTOR, b->bitmapBytes);
   free(aligned);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-VHD: \"%s\": writing the bitmap of block %llu (%u bytes) failed: %s\n",
                  v->path, (unsigned long long)block, b->bitmapBytes, DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
WriteBat(VhdExtent *v)
{
   VhdBlockState *b = v->blocks;
   // The table is aligned and in file byte order, so it is written from where it is, whole, even
   // for one changed entry.
   AioMgrIovec e = {b->bat, b->batBytes};
   DiskLibError err = WriteSync(v, &e, 1, b->batOffset, b->batBytes);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-VHD: \"%s\": writing the BAT (%u bytes) failed: %s\n", v->path,
                  b->batBytes, DiskLib_ErrorText(err));
   }
   return err;
}

/* Appends a new block holding part (which starts inside the block and ends at most at its end). */
DiskLibError
AllocateBlock(VhdExtent *v, uint64_t block, AioMgrRequest *part)
{
   VhdBlockState *b = v->blocks;
   // WalkRuns cuts parts at block borders. A part that crossed one would make the tail computed
   // below wrap around.
   uint32_t first = (uint32_t)(part->startSector % b->sectorsPerBlock);
   uint32_t count = (uint32_t)part->sectorCount;
   uint64_t at = v->allocationPoint;
   // BAT entries are 32-bit sector numbers, so a block that would end beyond that range is refused
   // before anything is changed.
   if (at + b->bitmapSectors + b->sectorsPerBlock > UINT32_MAX) {
      Log_Message("DISKLIB-VHD: \"%s\": the file has no room for another block\n", v->path);
      return DISKLIBERR_NO_SPACE;
   }
   std::unique_ptr<uint8_t[]> page(new uint8_t[b->bitmapBytes]());
   // Marks the sectors of this part alone. The rest of the block is written as zeros but stays
   // unmarked, so that a differencing image still takes those sectors from its parent.
   SetBits(page.get(), first, count, true);
   uint8_t *bitmap = AlignedAlloc(b->bitmapBytes);
   memcpy(bitmap, page.get(), b->bitmapBytes);
   uint8_t *footer = AlignedAlloc(SECTOR);
   memcpy(footer, v->rawFooter, SECTOR);

   std::vector<AioMgrIovec> entries;
   entries.push_back({bitmap, b->bitmapBytes});
   const uint8_t *zeros = DiskLibZeroBuffer();
   std::unique_ptr<uint8_t[]> ownZeros;
   // Without a shared zero buffer one of a whole block is made, which is enough because neither
   // the gap before the data nor the one after it can be larger. Both gaps may point at the same
   // zeros, as a write only reads them.
   if (zeros == nullptr) {
      ownZeros.reset(new uint8_t[v->dynHeader.blockSize]());
      zeros = ownZeros.get();
   }
   if (first != 0) {
      entries.push_back({const_cast<uint8_t *>(zeros), (uint32_t)(first * SECTOR)});
   }
   for (uint32_t i = 0; i < part->entryCount; i++) {
      entries.push_back(part->entries[i]);
   }
   // With blocks of 4096 sectors, a write of 8 sectors at sector 4100 has first = 4 and leaves
   // 4096 - 4 - 8 = 4084 sectors of zeros after the data.
   uint32_t tail = b->sectorsPerBlock - first - count;
   if (tail != 0) {
      entries.push_back({const_cast<uint8_t *>(zeros), (uint32_t)(tail * SECTOR)});
   }
   // The new bitmap lands on the sector of the old footer, so the same write has to put the footer
   // back behind the block. For a block of 4096 sectors that makes 1 + 4096 + 1 = 4098 sectors.
   entries.push_back({footer, (uint32_t)SECTOR});
   uint64_t length = (uint64_t)(b->bitmapSectors + b->sectorsPerBlock + 1) * SECTOR;

   SetBatEntry(b, block, (uint32_t)at);
   // Advances by bitmap and data but not by the footer, so the next block again starts on the
   // footer's sector.
   v->allocationPoint += b->bitmapSectors + b->sectorsPerBlock;
   b->appendedSectors += b->bitmapSectors + b->sectorsPerBlock;
   DiskLibError err = WriteSync(v, entries.data(), (int)entries.size(), at * SECTOR, length);
   free(bitmap);
   free(footer);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-VHD: \"%s\": appending block %llu failed: %s\n", v->path,
                  (unsigned long long)block, DiskLib_ErrorText(err));
      // Takes the entry back, since a block that was not written must not be read through it.
      SetBatEntry(b, block, VHDEXTENT_UNALLOCATED);
      return err;
   }
   b->bitmaps[block] = std::move(page);
   // The BAT in the file is updated last: until then it does not refer to the block, so a failure
   // between the two writes cannot leave an entry that leads to unwritten data.
   return WriteBat(v);
}

/* Splits off the first sectors of rest as a part of their own (rest itself when it is all). */
AioMgrRequest *
TakePart(AioMgrRequest *rest, uint64_t sectors)
{
   // Getting rest itself back tells the caller that nothing remains; it must then drop its own
   // pointer, or the request would be freed twice.
   return sectors == rest->sectorCount ? rest : AioMgr_SplitRequest(rest, sectors, SECTOR);
}

/* The run from sector s that shares its bitmap bit, within the block and at most max sectors. */
uint64_t
RunLength(const VhdBlockState *b, const uint8_t *bitmap, uint64_t s, uint64_t max)
{
   uint32_t in = (uint32_t)(s % b->sectorsPerBlock);
   uint64_t limit = std::min<uint64_t>(max, b->sectorsPerBlock - in);
   bool bit = BitSet(bitmap, in);
   // Sector s always counts, so max must be at least 1; otherwise the result would exceed it. With
   // bits 0, 0, 1 from s on and max 10 the run is 2 long.
   uint64_t n = 1;
   while (n < limit && BitSet(bitmap, in + (uint32_t)n) == bit) {
      n++;
   }
   return n;
}

/* Transfers one part inside one block; completes it (now or through the I/O manager). */
void
DoPart(VhdExtent *v, AioMgrRequest *part, DiskLibCompletion *completion)
{
   VhdBlockState *b = v->blocks;
   uint64_t s = part->startSector;
   uint64_t block = s / b->sectorsPerBlock;
   // The part must lie in one block and have one bitmap state throughout, as WalkRuns delivers it.
   // Each path below reports the part's bytes once, either here or through the piece it queues.
   if (BatEntry(b, block) == VHDEXTENT_UNALLOCATED) {
      if (part->isWrite == 0) {
         AioMgr_ZeroRequest(part);
         DiskLibIO_CompletePart(completion, part->byteCount, DISKLIBERR_SUCCESS);
         return;
      }
      DiskLibIO_CompletePart(completion, part->byteCount, AllocateBlock(v, block, part));
      return;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint8_t *bitmap = Bitmap(v, block, &err);
   if (bitmap == nullptr) {
      DiskLibIO_CompletePart(completion, part->byteCount, err);
      return;
   }
   uint32_t in = (uint32_t)(s % b->sectorsPerBlock);
   // With a BAT entry of 5, one bitmap sector and in = 3, the data is in sector 9 of the file, at
   // byte 4608.
   uint64_t fileOffset = ((uint64_t)BatEntry(b, block) + b->bitmapSectors + in) * SECTOR;
   bool stored = BitSet(bitmap, in);
   if (!stored && part->isWrite == 0) {
      /* Only reaches here when the caller asks this image alone: its sectors are zeros. */
      AioMgr_ZeroRequest(part);
      DiskLibIO_CompletePart(completion, part->byteCount, DISKLIBERR_SUCCESS);
      return;
   }
   // The sectors are already marked, so reads and overwrites go straight to the file and no
   // metadata changes.
   if (stored) {
      DiskLibIO_QueuePiece(nullptr, v->file, part, fileOffset, completion, 0);
      return;
   }
   /* New sectors of an allocated block: the data first, then the bitmap that points at it. */
   SetBits(bitmap, in, (uint32_t)part->sectorCount, true);
   err = WriteSync(v, part->entries, (int)part->entryCount, fileOffset, part->byteCount);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-VHD: \"%s\": writing %llu sectors into block %llu failed: %s\n",
                  v->path, (unsigned long long)part->sectorCount, (unsigned long long)block,
                  DiskLib_ErrorText(err));
      // The whole run was unmarked before, so clearing its bits restores exactly the earlier
      // state. The sectors must not count as stored when their data did not arrive.
      SetBits(bitmap, in, (uint32_t)part->sectorCount, false);
   } else {
      err = WriteBitmap(v, block);
   }
   DiskLibIO_CompletePart(completion, part->byteCount, err);
}

/* The parent's name from a locator entry; false when its data cannot be read or decoded. */
bool
ReadLocator(VhdExtent *v, const VhdParentLocator *l, std::string *out)
{
   // UTF-16 units take two bytes, so an odd length is malformed. The upper limit has to be checked
   // before the read, which fills a fixed buffer on the stack.
   if (l->dataLength % 2 != 0 || l->dataLength > LOCATOR_MAX_BYTES || l->dataLength == 0) {
      return false;
   }
   uint8_t buffer[LOCATOR_MAX_BYTES];
   if (!DiskLib_IsSuccess(DiskLibReadAt(buffer, v->file, l->dataLength,
                                        Host64(l->dataOffset)))) {
      return false;
   }
   Unicode text = Unicode_AllocWithLength(buffer, l->dataLength, STRING_ENCODING_UTF16_LE);
   if (text == nullptr) {
      return false;
   }
   out->assign(text);
   free(text);
   /* Stored names may be padded with NULs. */
   out->erase(std::find(out->begin(), out->end(), '\0'), out->end());
   return !out->empty();
}

/* The parent of a differencing image: a relative locator, else an absolute one, else the stored name. */
std::string
ParentFileName(VhdExtent *v)
{
   std::string stored;
   const uint8_t *raw = v->dynHeader.parentUnicodeName;
   size_t units = 0;
   // The name field is kept as big-endian bytes and ends at a zero unit or after 256 units. The
   // bytes 00 61 00 62 00 00 give 2 units, the name "ab".
   while (units < 256 && (raw[2 * units] != 0 || raw[2 * units + 1] != 0)) {
      units++;
   }
   if (units != 0) {
      Unicode text = Unicode_AllocWithLength(raw, (UnicodeIndex)(2 * units),
                                             STRING_ENCODING_UTF16_BE);
      if (text != nullptr) {
         stored = text;
         free(text);
      }
   }
   std::string absolute;
   // A relative locator that can be read ends the search at once, even after an absolute one was
   // found. An absolute one is merely remembered, so the last of several counts. A locator that
   // cannot be read ends the search with what is known by then.
   for (const VhdParentLocator &l : v->dynHeader.locators) {
      std::string name;
      if (l.platformCode == LOCATOR_RELATIVE) {
         if (!ReadLocator(v, &l, &name)) {
            break;
         }
         char *dir = nullptr;
         // Relative names are resolved against the directory of this image, not the process's
         // current one. Without a directory the name is returned as it is.
         File_SplitDirBase(v->path, &dir, nullptr);
         char *joined = File_PathJoinSep(dir != nullptr ? dir : "", name.c_str());
         std::string result = dir != nullptr && *dir != '\0' ? joined : name;
         free(dir);
         free(joined);
         return result;
      }
      if (l.platformCode == LOCATOR_ABSOLUTE) {
         if (!ReadLocator(v, &l, &name)) {
            break;
         }
         absolute = name;
      }
   }
   return !absolute.empty() ? absolute : stored;
}

}  // namespace

DiskLibError
VhdExtent_Open(uint32_t openFlags, uint32_t access, const char *spec, const char *directory,
               size_t extraBytes, uint64_t extentStart, uint64_t size, DiskLibKey *key,
               DiskExtent **extent)
{
   (void)access;
   (void)size;
   (void)key;   /* VHD images are never encrypted */
   *extent = nullptr;
   std::string name;
   if (!DiskLibSpecFileName(spec, &name)) {
      Log_Message("DISKLIB-VHD: \"%s\": parse: %s\n", spec != nullptr ? spec : "",
                  DiskLib_ErrorText(DISKLIBERR_INVALID_VALUE));
      return DISKLIBERR_INVALID_VALUE;
   }
   std::string path = DiskLibExtentFilePath(name, directory);
   VhdExtent *v = reinterpret_cast<VhdExtent *>(
      DiskObject_Alloc(DISKOBJECT_EXTENT, &VhdExtent_Ops, sizeof(VhdExtent), extraBytes));
   v->path = MEM_STRDUP_OR_DIE(path.c_str());
   v->directory = MEM_STRDUP_OR_DIE(directory != nullptr ? directory : "");
   v->openFlags = openFlags;
   v->extentStart = extentStart;

   // step and reason exist for the one log message at the end, which all failures from here on
   // share.
   const char *step = "open";
   const char *reason = nullptr;
   // Read access is added whatever the flags ask for, because headers, BAT and bitmaps have to be
   // read.
   AioMgrError aerr = DiskLibOpenExtentFile(&v->file, v->path, openFlags,
                                            DiskLibFileAccess(openFlags) |
                                               FILEIO_OPEN_ACCESS_READ);
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(aerr);
   uint64_t fileSize = 0;
   uint8_t raw[HEADERS_BYTES];
   if (!DiskLib_IsSuccess(err)) {
      // Keeps FreeVhd from closing a file that was never opened.
      v->file = nullptr;
   } else {
      step = "headers";
      err = ReadHeaders(v->file, raw, &v->footer, &v->dynHeader, &fileSize);
      if (DiskLib_IsSuccess(err)) {
         reason = CheckHeaders(&v->footer, &v->dynHeader);
         if (reason != nullptr) {
            err = DISKLIBERR_INVALID_VALUE;
         }
      }
   }
   if (DiskLib_IsSuccess(err)) {
      // The bytes as stored in the file, for AllocateBlock to append again after each new block.
      memcpy(v->rawFooter, raw, sizeof v->rawFooter);
      v->capacity = v->footer.currentSize / SECTOR;
      // The sector of the footer at the end of the file, where the next block goes. Adding 1 lets
      // a footer of 511 bytes count as a full sector: file sizes of 2560 and 2559 bytes both give
      // 5 - 1 = 4.
      v->allocationPoint = (fileSize + 1) / SECTOR - 1;
      // An information-only open leaves the block map out. Mapping, transfers and the allocation
      // map recognise this by blocks being null and answer with DISKLIBERR_INFO_ONLY.
      if ((openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
         step = "BAT";
         err = LoadBat(v, fileSize, &reason);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-VHD: \"%s\": %s: %s%s%s\n", v->path, step, DiskLib_ErrorText(err),
                  reason != nullptr ? ": " : "", reason != nullptr ? reason : "");
      FreeVhd(v);
      return err;
   }
   *extent = reinterpret_cast<DiskExtent *>(v);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VhdExtent_Close(DiskExtent *extent)
{
   // Nothing is written here: DoPart and AllocateBlock write their bitmaps and the BAT as part of
   // each request.
   FreeVhd(AsVhd(extent));
   return DISKLIBERR_SUCCESS;
}

namespace {

// RUN_NO_BLOCK means that the BAT has no block there, RUN_NOT_STORED that the block exists but its
// bitmap bits are 0, RUN_STORED that the sectors are in this file.
enum RunKind { RUN_NO_BLOCK, RUN_NOT_STORED, RUN_STORED };

/*
 * Cuts a copy of the piece into runs of one kind inside one block and
 * hands each to handle(part, kind) (the part lives during the call). A
 * bitmap that cannot be read completes the rest with its error.
 */
template <typename Handle>
void
WalkRuns(VhdExtent *v, const AioMgrRequest *piece, DiskLibCompletion *completion,
         Handle handle)
{
   VhdBlockState *b = v->blocks;
   // Works on a copy because the splitting uses the request up; the caller's piece stays whole.
   AioMgrRequest *rest = AioMgr_CopyRequest(piece);
   while (rest != nullptr && rest->sectorCount != 0) {
      uint64_t s = rest->startSector;
      uint64_t block = s / b->sectorsPerBlock;
      // A run ends at the block border at the latest. For 20 sectors from 4090 with blocks of
      // 4096, the first run has at most 6 and the other 14 belong to the next block.
      uint64_t n = std::min<uint64_t>(b->sectorsPerBlock - s % b->sectorsPerBlock,
                                      rest->sectorCount);
      RunKind kind = RUN_NO_BLOCK;
      // A block past the table counts as absent. VhdExtent_MapRequest does not compare the piece
      // with the capacity, so this test keeps the lookup inside the BAT.
      if (block < b->batEntries && BatEntry(b, block) != VHDEXTENT_UNALLOCATED) {
         DiskLibError err = DISKLIBERR_SUCCESS;
         uint8_t *bitmap = Bitmap(v, block, &err);
         if (bitmap == nullptr) {
            // Reports the error for the bytes not handed out yet. Earlier parts have gone to the
            // handler, so no byte is completed twice.
            DiskLibIO_CompletePart(completion, rest->byteCount, err);
            break;
         }
         n = RunLength(b, bitmap, s, rest->sectorCount);
         kind = BitSet(bitmap, (uint32_t)(s % b->sectorsPerBlock)) ? RUN_STORED : RUN_NOT_STORED;
      }
      AioMgrRequest *part = TakePart(rest, n);
      // The part is now the whole remainder. Clearing rest ends the loop and leaves one owner for
      // the free below.
      if (part == rest) {
         rest = nullptr;
      }
      handle(part, kind);
      AioMgr_FreeRequest(part);
   }
   if (rest != nullptr) {
      AioMgr_FreeRequest(rest);
   }
}

}  // namespace

DiskLibError
VhdExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain, AioMgrRequest *piece,
                     DiskLibCompletion *completion, DiskLibPieceOverride override,
                     uint32_t flags)
{
   VhdExtent *v = AsVhd(extent);
   if (v->blocks == nullptr) {
      return DISKLIBERR_INFO_ONLY;
   }
   // A sector missing from an existing block belongs to the parent in a differencing image. A
   // dynamic image has no parent to ask, so there it is known to be zero.
   uint32_t notStored = v->footer.diskType == DISKLIB_VHD_DIFFERENCING ? DISKLIB_PIECE_UNALLOCATED
                                                                       : DISKLIB_PIECE_ZERO;
   WalkRuns(v, piece, completion, [&](AioMgrRequest *part, RunKind kind) {
      uint32_t state = kind == RUN_STORED       ? DISKLIB_PIECE_ALLOCATED
                       : kind == RUN_NOT_STORED ? notStored
                                                : DISKLIB_PIECE_UNALLOCATED;
      DiskLibExtent_PieceReady(link, chain, extent, part, completion, state, override, flags);
   });
   // The results arrive through the completion, even when they were all known before this returns.
   // The information-only case above differs: it returns its error directly and leaves the
   // completion alone.
   return DISKLIBERR_PENDING;
}

DiskLibError
VhdExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
               DiskLibCompletion *completion)
{
   (void)chain;
   VhdExtent *v = AsVhd(extent);
   if (v->blocks == nullptr) {
      DiskLibIO_CompletePart(completion, piece->byteCount, DISKLIBERR_INFO_ONLY);
      return DISKLIBERR_PENDING;
   }
   // Written as a subtraction because start plus count could wrap: sector 10 with a count of 2^64
   // - 1 would add up to 9 and seem to be in range.
   if (piece->startSector > v->capacity || piece->sectorCount > v->capacity - piece->startSector) {
      DiskLibIO_CompletePart(completion, piece->byteCount, DISKLIBERR_OUT_OF_RANGE);
      return DISKLIBERR_PENDING;
   }
   WalkRuns(v, piece, completion,
            [&](AioMgrRequest *part, RunKind) { DoPart(v, part, completion); });
   return DISKLIBERR_PENDING;
}

DiskLibError
VhdExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   VhdExtent *v = AsVhd(extent);
   uint64_t bytes = 0;
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(v->file, &bytes));
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   *info = DiskExtentInfo_New(v->path, v->capacity, bytes, DISKEXTENT_VHD);
   (*info)->grainSize = std::min<uint64_t>(v->dynHeader.blockSize / SECTOR, 128);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VhdExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   VhdExtent *v = AsVhd(extent);
   free(v->path);
   // Replaces the recorded name, not the open file. Log messages and the search for a parent
   // beside the image use the new path from here on.
   v->path = MEM_STRDUP_OR_DIE(info->fileName != nullptr ? info->fileName : "");
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VhdExtent_GetParams(DiskExtent *extent, DiskExtentParams *params)
{
   VhdExtent *v = AsVhd(extent);
   DiskExtentParams_InitForeign(params, v->capacity);
   // A differencing image reports its parent, a dynamic one a geometry computed from the capacity.
   if (v->footer.diskType == DISKLIB_VHD_DIFFERENCING) {
      params->hasParent = 1;
      params->parentContentId = 0;   /* the content id a descriptor-less parent gets */
      std::string parent = ParentFileName(v);
      // A copy that belongs to params. If no name could be found it is null while hasParent stays
      // 1, so the two have to be checked separately.
      params->parentFileName = parent.empty() ? nullptr : MEM_STRDUP_OR_DIE(parent.c_str());
   } else {
      VHD_ComputeCHS(v->capacity, &params->cylinders, &params->heads, &params->sectorsPerTrack);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VhdExtent_Ioctl(DiskExtent *extent, uint32_t mode)
{
   // Mode 3 turns the file's hint on and mode 2 turns it off; other modes are accepted without
   // effect.
   if (mode == 2 || mode == 3) {
      AioMgr_SetHint(AsVhd(extent)->file, mode == 3);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VhdExtent_GetAllocationMap(DiskExtent *extent, uint64_t grainSize, uint8_t *bitmap,
                           uint64_t *count)
{
   VhdExtent *v = AsVhd(extent);
   VhdBlockState *b = v->blocks;
   *count = 0;
   if (grainSize == 0) {
      return DISKLIBERR_FAILED;
   }
   if (b == nullptr) {
      return DISKLIBERR_INFO_ONLY;
   }
   for (uint64_t block = 0; block < b->batEntries; block++) {
      if (BatEntry(b, block) == VHDEXTENT_UNALLOCATED) {
         continue;
      }
      DiskLibError err = DISKLIBERR_SUCCESS;
      // Loads the bitmap of each allocated block and leaves it in the cache, so the first call on
      // a large image costs one read per block.
      const uint8_t *bits = Bitmap(v, block, &err);
      if (bits == nullptr) {
         return err;
      }
      for (uint32_t i = 0; i < b->sectorsPerBlock; i++) {
         uint64_t sector = block * b->sectorsPerBlock + i;
         // The last block may reach past the capacity; bits there must not mark grains beyond this
         // extent.
         if (sector >= v->capacity) {
            break;
         }
         if (BitSet(bits, i)) {
            // Grains are counted from the start of the link, not of this extent. With extentStart
            // 1000, sector 50 and a grain of 128, bit 1050 / 128 = 8 is set, the lowest of byte 1.
            // Bits are only added, never cleared, so the caller provides a map with its initial
            // state.
            uint64_t bit = (v->extentStart + sector) / grainSize;
            bitmap[bit / 8] |= (uint8_t)(1u << (bit % 8));
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

bool
VhdExtent_Probe(AioMgrFile *file)
{
   uint8_t raw[HEADERS_BYTES];
   DiskLibVhdFooter copy;
   VhdDynHeader dyn;
   uint64_t fileSize = 0;
   // Both copies of the footer have to fit: first the one at the start with the dynamic header
   // behind it, then the one at the end of the file. A file that fails the first test is usually
   // another format and is turned down without the message below.
   if (!DiskLib_IsSuccess(ReadHeaders(file, raw, &copy, &dyn, &fileSize)) ||
       CheckHeaders(&copy, &dyn) != nullptr) {
      return false;
   }
   DiskLibVhdFooter footer;
   if (!DiskLib_IsSuccess(DiskLibReadVhdFooter(file, &footer)) ||
       memcmp(footer.cookie, DISKLIB_VHD_FOOTER_COOKIE, 8) != 0 ||
       (footer.diskType != DISKLIB_VHD_DYNAMIC && footer.diskType != DISKLIB_VHD_DIFFERENCING)) {
      Log_Message("DISKLIB-VHD: the footer at the end of the file is not a dynamic image's\n");
      return false;
   }
   return true;
}

// Operations not assigned here stay null. VhdExtent_Open puts the address of this table into each
// extent, which is how calls find their way back to these functions.
const DiskExtentOps VhdExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = VhdExtent_Open;
   ops.Close = VhdExtent_Close;
   ops.MapRequest = VhdExtent_MapRequest;
   ops.DoIO = VhdExtent_DoIO;
   ops.GetInfo = VhdExtent_GetInfo;
   ops.SetInfo = VhdExtent_SetInfo;
   ops.GetParams = VhdExtent_GetParams;
   ops.Ioctl = VhdExtent_Ioctl;
   ops.GetAllocationMap = VhdExtent_GetAllocationMap;
   ops.GetFile = [](DiskExtent *extent) { return AsVhd(extent)->file; };
   return ops;
}();

// Has to run before the library can use this back end for extents of type DISKEXTENT_VHD.
void
VhdExtent_Install(void)
{
   DiskLib_SetDiskTypeDesc(DISKEXTENT_VHD, &VhdExtent_Ops);
}
