/*
 * flatExtent.cpp --
 *
 *    Flat and zero extents, flat extent files, synchronous extent
 *    transfers and the VHD helpers (disklib/flatExtent.h).
 */
#include "disklib/flatExtent.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibDrive.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLink.h"
#include "file/fileCopy.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/escape.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platFile.h"

namespace {

// Converts between sectors and bytes throughout; sizes and offsets in the records and extents are
// in sectors unless a line multiplies by this.
constexpr uint64_t SECTOR = 512;

// Drives are treated apart from files: they are not created, need no space and are not resized,
// and their size comes from the drive's capacity.
bool
IsDevice(const char *path)
{
   return DiskLib_IsPhysicalDrivePath(path);
}

/* Writes length bytes of zeros at offset (sector number firstSector), through the key. */
DiskLibError
WriteZeros(AioMgrFile *file, DiskLibKey *key, uint64_t offset, uint64_t length,
           uint64_t firstSector)
{
   // The shared zero buffer serves when it exists and is long enough; otherwise a buffer of the
   // exact length is allocated for this one write.
   const uint8_t *zeros = DiskLibZeroBuffer();
   uint8_t *own = nullptr;
   if (zeros == nullptr || length > DISKLIB_ZERO_BUFFER_SIZE) {
      own = static_cast<uint8_t *>(calloc(1, length));
      if (own == nullptr) {
         return DiskLib_MakeErrorFromSystem(8);
      }
      zeros = own;
   }
   AioMgrIovec e = {const_cast<uint8_t *>(zeros), (uint32_t)length};
   // No completion callback is passed, so the result is the return value and own is freed right
   // after. The sector number goes along separately from the file offset, as the extent need not
   // start at sector 0 of the disk.
   AioMgrError aerr =
      DiskLibCrypt_Queue(key, file, &e, 1, true, offset, length, nullptr, nullptr, firstSector);
   free(own);
   // Packs the low 24 bits of the AIO error above the kind byte: AIO error 5 becomes 0x500 with
   // the kind in the low byte. The same packing recurs below.
   return AioMgr_IsSuccess(aerr) ? DISKLIBERR_SUCCESS
                                 : (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
}

// Gives the file its length. A sparse file gets at most its last sector written; any other mode
// writes zeros from the end of what the file already holds up to the target. Returns
// DISKLIBERR_CANCELLED when progress asks to stop.
DiskLibError
Allocate(const FlatExtentCreateRecord *r, AioMgrFile *file, bool created, DiskLibKey *key,
         uint64_t startSector, DiskLibProgress *progress)
{
   uint64_t target = r->sectors * SECTOR;
   if (r->allocMode == FLATEXTENT_ALLOC_SPARSE) {
      uint32_t returned;
      AioMgrError aerr = AioMgr_Ioctl(file, AIOMGR_IOCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                                      &returned);
      // Only logged: without the sparse mark the file still works, it may just take up more space.
      if (!AioMgr_IsSuccess(aerr)) {
         Log_Message("DISKLIB-FLAT: cannot mark \"%s\" sparse: %s\n", r->path,
                     AioMgr_ErrorTextNoMsgId(aerr));
      }
      if (r->preallocated || r->sectors == 0) {
         return DISKLIBERR_SUCCESS;
      }
      // Writing the last sector alone stretches the file to full length. For 2048 sectors that is
      // 512 bytes at offset 1048064.
      return WriteZeros(file, key, target - SECTOR, SECTOR, startSector + r->sectors - 1);
   }
   uint64_t from = 0;
   // A file made just now is empty, so only an existing one is asked for its size.
   if (!created) {
      uint64_t size = 0;
      AioMgrError aerr = AioMgr_GetSize(file, &size);
      if (!AioMgr_IsSuccess(aerr)) {
         return (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
      }
      // Whole sectors already there are kept. A file of 1300 bytes continues at 1024, so its
      // partial third sector is overwritten with zeros. A file longer than the target gives from
      // equal to target, and nothing is written.
      from = std::min(size / SECTOR * SECTOR, target);
   }
   // An option below 1 counts as one sector; a chunk of 0 would keep the loop from advancing.
   uint64_t chunk = (uint64_t)std::max<int64_t>(DiskLib_Options()->flatAllocWriteSize, 1) * SECTOR;
   for (uint64_t at = from; at < target;) {
      // The last write is shortened to fit: 5 sectors in chunks of 2 are written as 2, 2 and 1.
      uint64_t n = std::min(chunk, target - at);
      DiskLibError err = WriteZeros(file, key, at, n, startSector + at / SECTOR);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-FLAT: writing \"%s\" at %llu failed: %s\n", r->path,
                     (unsigned long long)at, DiskLib_ErrorText(err));
         return err;
      }
      at += n;
      DiskLibProgressAdd(progress, n);
      // Looked at after each write, so a cancel during the last chunk still fails the call, and
      // FlatExtent_Create then deletes a file it made.
      if (progress != nullptr && progress->cancelled) {
         return DISKLIBERR_CANCELLED;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Creates the file if asked, opens it, allocates its space and checks the size of a device-type
// extent. On failure it deletes only a file it created itself; a file that was there before stays,
// with whatever has been written. A drive path succeeds at once.
DiskLibError
FlatExtent_Create(const FlatExtentCreateRecord *r, DiskLibKey *dataKey, uint64_t startSector,
                  DiskLibProgress *progress)
{
   if (IsDevice(r->path)) {
      return DISKLIBERR_SUCCESS;
   }
   bool created = false;
   if (r->createFile) {
      DiskLibError err = DiskLib_CreateFile(r->path, r->templatePath, true);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      // Set only after the creation succeeded, since it later permits deleting the file.
      created = true;
   }
   uint32_t sectorSize = 0;
   // The writes are in units of 512 bytes, which unbuffered access takes only if the volume's
   // sectors are no larger. On 4096-byte sectors, or when the size is unknown, the file is opened
   // buffered.
   bool unbuffered = File_GetSectorSize(r->path, &sectorSize) && sectorSize <= SECTOR;
   AioMgrFile *file = nullptr;
   AioMgrError aerr = DiskLibOpenExtentFile(&file, r->path, unbuffered ? 0u : (uint32_t)DISKLIB_OPEN_BUFFERED,
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE);
   DiskLibError err = AioMgr_IsSuccess(aerr) ? DISKLIBERR_SUCCESS
                                             : (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
   if (DiskLib_IsSuccess(err)) {
      err = Allocate(r, file, created, dataKey, startSector, progress);
   }
   // A device-type extent must have exactly the stated size. One surplus sector at the end is cut
   // off; another difference is an error.
   if (DiskLib_IsSuccess(err) && r->extentType == FLATEXTENT_TYPE_DEVICE) {
      uint64_t size = 0;
      uint64_t target = r->sectors * SECTOR;
      AioMgr_GetSize(file, &size);
      if (size == target + SECTOR) {
         aerr = AioMgr_SetSize(file, target);
         if (!AioMgr_IsSuccess(aerr)) {
            err = (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
         }
      } else if (size != target) {
         Log_Message("DISKLIB-FLAT: \"%s\" holds %llu bytes, not %llu\n", r->path,
                     (unsigned long long)size, (unsigned long long)target);
         err = AIOMGR_UNSUITABLE << 8 | DISKLIBERR_AIOMGR;
      }
   }
   // Closed before the deletion below, which may be refused for an open file on some platforms.
   AioMgr_Close(file);
   if (!DiskLib_IsSuccess(err) && created) {
      PlatFile_Delete(r->path);
   }
   return err;
}

namespace {

/*
 * The descriptor is read line by line, so a name holding a line end cannot
 * stand between quotes: such a name is written as one bare word in which
 * '|' and two hex digits stand for every byte that would end the word or
 * the line (blanks, control bytes, quotes and '|' itself). The reader
 * decodes a bare name (FlatParseSpec); a quoted name is taken verbatim.
 */
constexpr char NAME_ESCAPE = '|';

// Takes over a text from the Escape functions and frees it. The copy goes by length, so zero bytes
// inside the name survive. NULL is treated as lack of memory.
std::string
TakeEscaped(char *text, size_t length)
{
   if (text == nullptr) {
      Panic("DISKLIB-FLAT: out of memory\n");
   }
   std::string out(text, length);
   free(text);
   return out;
}

std::string
FlatDescriptorName(const std::string &name)
{
   // Without a line end the name goes between quotes unchanged, inner quotes included, because the
   // reader looks for the last quote.
   if (name.find('\n') == std::string::npos) {
      return "\"" + name + "\"";
   }
   int table[256] = {};
   // Marks bytes 0 to 32, so the blank is covered as well: the reader ends a bare word there. The
   // escape character is marked too, or a '|' in the name would be decoded as the start of a code.
   for (int c = 0; c <= ' '; c++) {
      table[c] = 1;
   }
   table[0x7F] = 1;
   table[(unsigned char)'"'] = 1;
   table[(unsigned char)NAME_ESCAPE] = 1;
   size_t length = 0;
   char *escaped = Escape_EncodeChar(NAME_ESCAPE, table, name.data(), name.size(), &length);
   return TakeEscaped(escaped, length);
}

/*
 * The one pattern of a flat extent's line: prefix, the name as the
 * descriptor writes it, the offset unless the extent has none, suffix.
 */
std::string
FlatLine(const char *prefix, const std::string &name, const uint64_t *offset, const char *suffix)
{
   // FlatParseSpec reads the same order back, so both must change together. The name a.dat with
   // offset 128 gives "a.dat" in quotes, a blank and 128.
   std::string line = prefix + FlatDescriptorName(name);
   if (offset != nullptr) {
      line += " " + std::to_string(*offset);
   }
   return line + suffix;
}

} // namespace

// Shortens the path to its last part only if its directory equals descriptorDir as text. With
// "/vm", "/vm/d.dat" becomes "d.dat"; with "/vm/" the full path stays. A device-type extent gets
// no offset.
std::string
FlatExtent_GetCreateDescriptorLine(const FlatExtentCreateRecord *r, const char *descriptorDir)
{
   std::string path = r->path;
   std::string dir = descriptorDir != nullptr ? descriptorDir : "";
   size_t slash = path.rfind('/');
   std::string name = path;
   if (slash != std::string::npos && path.substr(0, slash) == dir) {
      name = path.substr(slash + 1);
   } else if (slash == std::string::npos) {
      name = path;
   }
   return FlatLine(FLATEXTENT_NEW_LINE_PREFIX, name,
                   r->extentType != FLATEXTENT_TYPE_DEVICE ? &r->fileOffset : nullptr, "\n");
}

// Undoes the frame of a newly created line: takes off the prefix and one line end, each only if
// present. What remains has the form FlatExtent_Open parses.
std::string
FlatExtent_NewLineSpec(const std::string &line)
{
   std::string_view spec = line;
   const std::string_view prefix = FLATEXTENT_NEW_LINE_PREFIX;
   if (spec.substr(0, prefix.size()) == prefix) {
      spec.remove_prefix(prefix.size());
   }
   if (!spec.empty() && spec.back() == '\n') {
      spec.remove_suffix(1);
   }
   return std::string(spec);
}

// Filling with zeros is accepted only together with creating the file, so an existing file is not
// taken for this mode.
DiskLibError
FlatExtent_CheckCreateRecord(const FlatExtentCreateRecord *r)
{
   if (r->allocMode == FLATEXTENT_ALLOC_ZERO && !r->createFile) {
      Log_Message("DISKLIB-FLAT: \"%s\": a zero-filled extent needs a new file\n", r->path);
      return DISKLIBERR_FAILED;
   }
   return DISKLIBERR_SUCCESS;
}

// Adds the space the file will need to list. The result is success in either case; whether the
// file system can hold a file of full size is told through ok, which stays true for drives.
DiskLibError
FlatExtent_ListCreateFiles(const FlatExtentCreateRecord *r, DiskLibSpaceList *list, bool *ok)
{
   *ok = true;
   if (IsDevice(r->path)) {
      return DISKLIBERR_SUCCESS;
   }
   // A file that is not zero-filled is counted as one sector, as its space is not claimed up
   // front.
   uint64_t sectors = 1;
   if (r->allocMode == FLATEXTENT_ALLOC_ZERO) {
      sectors = r->sectors;
      // A file to be created counts in full, hence the -1. Otherwise the sectors present are taken
      // off: 2048 wanted with 524288 bytes there leaves 1024, and a file already long enough
      // leaves 0.
      int64_t bytes = r->createFile ? -1 : File_GetSize(r->path);
      if (bytes > 0) {
         uint64_t existing = (uint64_t)bytes / SECTOR;
         sectors = existing < sectors ? sectors - existing : 0;
      }
   }
   DiskLibAddSpaceNeeded(list, r->path, sectors);
   *ok = File_SupportsFileSize(r->path, r->sectors * SECTOR);
   return DISKLIBERR_SUCCESS;
}

/* ---- Open flat and zero extents ---- */

namespace {

constexpr char FLAT_KEY_WORD[] = "encryptionKey";
static_assert(sizeof FLAT_KEY_WORD - 1 == 13, "the key keyword has 13 characters");
constexpr char SEPARATORS[] = " \t";

struct FlatSpec {
   std::string name;
   uint64_t offset = 0;
};

/* The name, the offset and the optional keyword with its value; a reason when it does not parse. */
const char *
FlatParseSpec(const char *spec, FlatSpec *out)
{
   // Walks p through the spec and returns at the first part that does not fit, so out may be half
   // filled when a reason comes back. The spec "a b.dat" 128 gives the name a b.dat and the offset
   // 128.
   const char *p = spec;
   p += strspn(p, SEPARATORS);
   if (*p == '"') {
      // Searching from the end lets the name hold quotes itself: "a"b" 0 yields a"b. In return,
      // nothing after the name may contain a quote.
      const char *last = strrchr(p, '"');
      if (last == p) {
         return "no closing quote";
      }
      out->name.assign(p + 1, last - p - 1);
      p = last + 1;
   } else {
      size_t n = strcspn(p, SEPARATORS);
      size_t length = 0;
      // Decodes the escapes written by FlatDescriptorName; a word without '|' comes through as it
      // is.
      char *name = Escape_Decode(NAME_ESCAPE, p, n, &length);
      out->name = TakeEscaped(name, length);
      p += n;
   }
   if (out->name.empty()) {
      return "no file name";
   }
   p += strspn(p, SEPARATORS);
   size_t n = strcspn(p, SEPARATORS);
   if (n == 0) {
      return "no offset";
   }
   std::string word(p, n);
   // Checked before converting because strtoull would take a sign as well. The largest 64-bit
   // value has 20 digits; larger numbers of 20 digits are caught by ERANGE below.
   if (strspn(word.c_str(), "0123456789") != n || n > 20) {
      return "offset is not a decimal number";
   }
   // strtoull sets errno on overflow but does not clear it, so an old ERANGE would look like a
   // failure here.
   errno = 0;
   unsigned long long offset = strtoull(word.c_str(), nullptr, 10);
   if (errno == ERANGE) {
      return "offset is not a decimal number";
   }
   out->offset = offset;
   p += n;
   p += strspn(p, SEPARATORS);
   // Only the presence of a value is checked and nothing of it goes into out; the key itself
   // reaches FlatExtent_Open as an argument.
   if (strncmp(p, FLAT_KEY_WORD, sizeof FLAT_KEY_WORD - 1) == 0) {
      p += sizeof FLAT_KEY_WORD - 1;
      p += strspn(p, SEPARATORS);
      if (*p == '\0') {
         return "keyword without its value";
      }
   }
   return nullptr;
}

// Unchecked: the extent must be one that FlatExtent_Open allocated.
FlatExtent *
AsFlat(DiskExtent *extent)
{
   return reinterpret_cast<FlatExtent *>(extent);
}

char *
DupOrDie(const std::string &text)
{
   return DiskLibDriveStrdup(text.c_str());
}

} // namespace

// Parses the spec, opens the file, checks that it is large enough and only then builds the extent.
// Until that point the open file is the sole thing to undo, so each later error path closes it. On
// failure *extent stays null.
DiskLibError
FlatExtent_Open(uint32_t openFlags, uint32_t access, const char *spec, const char *directory,
                size_t extraBytes, uint64_t extentStart, uint64_t size, DiskLibKey *key,
                DiskExtent **extent)
{
   (void)access;
   *extent = nullptr;
   FlatSpec parsed;
   const char *reason = FlatParseSpec(spec != nullptr ? spec : "", &parsed);
   if (reason != nullptr) {
      Log_Message("DISKLIB-FLAT: \"%s\": parse: %s\n", spec != nullptr ? spec : "", reason);
      return DISKLIBERR_INVALID_VALUE;
   }
   std::string path = DiskLibExtentFilePath(parsed.name, directory);

   AioMgrFile *file = nullptr;
   // Read access is added whatever the flags ask for.
   AioMgrError aerr = DiskLibOpenExtentFile(&file, path.c_str(), openFlags,
                                            DiskLibFileAccess(openFlags) |
                                               FILEIO_OPEN_ACCESS_READ);
   if (!AioMgr_IsSuccess(aerr)) {
      DiskLibError err = DiskLib_MakeErrorFromAioMgr(aerr);
      Log_Message("DISKLIB-FLAT: \"%s\": %s: cannot open the file\n", path.c_str(),
                  DiskLib_ErrorText(err));
      return err;
   }

   bool drive = IsDevice(path.c_str());
   uint64_t fileBytes = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // A drive reports its capacity in sectors, a file its size in bytes; both end up in fileBytes.
   if (drive) {
      uint64_t capacity = 0;
      err = DiskLibDriveCapacity(file, &capacity);
      fileBytes = capacity * SECTOR;
   } else {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(file, &fileBytes));
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-FLAT: \"%s\": %s: no size\n", path.c_str(), DiskLib_ErrorText(err));
      AioMgr_Close(file);
      return err;
   }
   // An empty file passes, since FlatExtent_Ioctl can size it later. The first comparison keeps
   // the sum and product in the second from overflowing. A file of 1048576 bytes holds 2048
   // sectors: offset 1024 with size 1024 fits, size 1025 does not.
   if ((openFlags & DISKLIB_OPEN_SKIP_MISSING) == 0 && fileBytes != 0 &&
       (parsed.offset > UINT64_MAX / SECTOR - size ||
        (parsed.offset + size) * SECTOR > fileBytes)) {
      Log_Message("DISKLIB-FLAT: \"%s\": %llu bytes do not hold %llu sectors from sector %llu\n",
                  path.c_str(), (unsigned long long)fileBytes, (unsigned long long)size,
                  (unsigned long long)parsed.offset);
      AioMgr_Close(file);
      return DISKLIBERR_INVALID_VALUE;
   }

   FlatExtent *flat = reinterpret_cast<FlatExtent *>(
      DiskObject_Alloc(DISKOBJECT_EXTENT, &FlatExtent_Ops, sizeof(FlatExtent), extraBytes));
   flat->file = file;
   // The extent holds its own reference, given back in FlatExtent_Close, so the caller's stays the
   // caller's.
   flat->key = key != nullptr ? DiskLibKey_AddRef(key) : nullptr;
   flat->path = DupOrDie(path);
   flat->directory = DupOrDie(directory != nullptr ? directory : "");
   flat->size = size;
   // extentStart is the extent's place on the disk, while offset is its place inside the file;
   // FlatExtent_DoIO needs both.
   flat->extentStart = extentStart;
   flat->offset = parsed.offset;
   flat->length = size * SECTOR;
   flat->openFlags = openFlags;
   flat->word = 0;
   *extent = reinterpret_cast<DiskExtent *>(flat);
   return DISKLIBERR_SUCCESS;
}

// Frees everything the extent holds and the extent itself, so the pointer is dead afterwards.
DiskLibError
FlatExtent_Close(DiskExtent *extent)
{
   FlatExtent *flat = AsFlat(extent);
   AioMgr_Close(flat->file);
   if (flat->key != nullptr) {
      DiskLibKey_Release(flat->key);
   }
   free(flat->path);
   free(flat->directory);
   free(flat);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                DiskLibCompletion *completion)
{
   (void)chain;
   FlatExtent *flat = AsFlat(extent);
   // The piece counts from the start of the extent. With offset 128, extentStart 4096 and piece
   // sector 10, the file position is 138 * 512 = 70656, and the sector number that goes with the
   // key is 4106.
   DiskLibIO_QueuePiece(flat->key, flat->file, piece, (flat->offset + piece->startSector) * SECTOR,
                        completion, flat->extentStart + piece->startSector);
   return DISKLIBERR_PENDING;
}

char *
FlatExtent_GetDescriptorLine(DiskExtent *extent)
{
   FlatExtent *flat = AsFlat(extent);
   /* The bare name when the file lies in the descriptor's directory (as the open joined them). */
   std::string path = flat->path;
   std::string dir = flat->directory;
   // A trailing separator is dropped first, so that "/vm/" and "/vm" compare alike below.
   if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) {
      dir.pop_back();
   }
   // The separator check keeps "/vm2/x" from passing as a file in "/vm", and the length check
   // keeps the name from becoming empty. Deeper files keep their subdirectory: "/vm/sub/x" becomes
   // "sub/x".
   if (!dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
       (path[dir.size()] == '\\' || path[dir.size()] == '/')) {
      path.erase(0, dir.size() + 1);
   }
   // No prefix and no line end here, unlike the line for a new extent. The text is a new copy for
   // the caller.
   return DupOrDie(FlatLine("", path, &flat->offset, ""));
}

DiskLibError
FlatExtent_Sync(DiskExtent *extent)
{
   FlatExtent *flat = AsFlat(extent);
   if ((flat->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DISKLIBERR_SUCCESS;   /* nothing written; a read-only file cannot be flushed */
   }
   return DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(flat->file));
}

// Modes 2 and 3 switch the file's hint off and on, and mode 5 sizes an empty file that is not a
// drive. Other modes do nothing and succeed.
DiskLibError
FlatExtent_Ioctl(DiskExtent *extent, uint32_t mode)
{
   FlatExtent *flat = AsFlat(extent);
   if (mode == 2 || mode == 3) {
      AioMgr_SetHint(flat->file, mode == 3);
   } else if (mode == 5 && !IsDevice(flat->path)) {
      uint64_t bytes = 0;
      AioMgrError aerr = AioMgr_GetSize(flat->file, &bytes);
      // Only an empty file is sized, so existing contents are not cut or stretched.
      if (AioMgr_IsSuccess(aerr) && bytes == 0) {
         aerr = AioMgr_SetSize(flat->file, flat->length);
      }
      if (!AioMgr_IsSuccess(aerr)) {
         DiskLibError err = DiskLib_MakeErrorFromAioMgr(aerr);
         Log_Message("DISKLIB-FLAT: \"%s\": cannot size the file: %s\n", flat->path,
                     DiskLib_ErrorText(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatExtent_Quiesce(DiskExtent *extent)
{
   return DiskLib_MakeErrorFromAioMgr(AioMgr_Wait(AsFlat(extent)->file, true, nullptr));
}

// Needs no file, so just extraBytes is used and the size is not kept; that is why
// ZeroExtent_GetInfo reports 0.
DiskLibError
ZeroExtent_Open(uint32_t, uint32_t, const char *, const char *, size_t extraBytes, uint64_t,
                uint64_t, DiskLibKey *, DiskExtent **extent)
{
   *extent = reinterpret_cast<DiskExtent *>(
      DiskObject_Alloc(DISKOBJECT_EXTENT, &ZeroExtent_Ops, sizeof(ZeroExtent), extraBytes));
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroExtent_Close(DiskExtent *extent)
{
   free(extent);
   return DISKLIBERR_SUCCESS;
}

// A read is filled with zeros. A write is logged and dropped but still reported as success, so the
// data is gone without an error to the caller. The completion is told before the call returns
// PENDING.
DiskLibError
ZeroExtent_DoIO(DiskExtent *, DiskChain *, AioMgrRequest *piece, DiskLibCompletion *completion)
{
   if (piece->isWrite != 0) {
      Log_Message("DISKLIB-ZERO: dropping a write of %llu sectors at %llu\n",
                  (unsigned long long)piece->sectorCount,
                  (unsigned long long)piece->startSector);
   } else {
      AioMgr_ZeroRequest(piece);
   }
   DiskLibIO_CompletePart(completion, piece->byteCount, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}

/* Every sector of a flat extent is held by it; a zero extent's read as zeros. */
static DiskLibError
ExtentMapWhole(DiskExtent *extent, DiskLink *link, DiskChain *chain, AioMgrRequest *piece,
               DiskLibCompletion *completion, DiskLibPieceOverride override, uint32_t flags,
               uint32_t state)
{
   // The state is the same for every sector, so the piece goes back to the link whole, without
   // splitting.
   return DiskLink_OpsOf(link)->PieceReady(link, chain, extent, piece, completion, state,
                                           override, flags);
}

DiskLibError
FlatExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain, AioMgrRequest *piece,
                      DiskLibCompletion *completion, DiskLibPieceOverride override,
                      uint32_t flags)
{
   return ExtentMapWhole(extent, link, chain, piece, completion, override, flags,
                         DISKLIB_PIECE_ALLOCATED);
}

DiskLibError
ZeroExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain, AioMgrRequest *piece,
                      DiskLibCompletion *completion, DiskLibPieceOverride override,
                      uint32_t flags)
{
   return ExtentMapWhole(extent, link, chain, piece, completion, override, flags,
                         DISKLIB_PIECE_ZERO);
}

DiskLibError
FlatExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   FlatExtent *flat = AsFlat(extent);
   *info = DiskExtentInfo_New(flat->path, flat->size, flat->length, DISKEXTENT_FLAT);
   return DISKLIBERR_SUCCESS;
}

// Changes only the recorded path, for instance after a rename; the open file is kept. Later
// descriptor lines use the new name. A missing or equal name changes nothing.
DiskLibError
FlatExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   FlatExtent *flat = AsFlat(extent);
   if (info->fileName != nullptr && strcmp(info->fileName, flat->path) != 0) {
      free(flat->path);
      flat->path = MEM_STRDUP_OR_DIE(info->fileName);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   (void)extent;
   *info = DiskExtentInfo_New(nullptr, 0, 0, DISKEXTENT_ZERO);   /* the link sets the size */
   return DISKLIBERR_SUCCESS;
}

// A zero extent has no file, so there is nothing to name.
std::string
ZeroExtent_GetCreateDescriptorLine(void)
{
   return "";
}

// The table each flat extent is allocated with. Entries not assigned stay null.
const DiskExtentOps FlatExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = FlatExtent_Open;
   ops.Close = FlatExtent_Close;
   ops.MapRequest = FlatExtent_MapRequest;
   ops.DoIO = FlatExtent_DoIO;
   ops.GetInfo = FlatExtent_GetInfo;
   ops.SetInfo = FlatExtent_SetInfo;
   ops.GetDescriptorLine = FlatExtent_GetDescriptorLine;
   ops.Ioctl = FlatExtent_Ioctl;
   ops.Sync = FlatExtent_Sync;
   ops.Quiesce = FlatExtent_Quiesce;
   // Hands out the extent's file without giving it away: FlatExtent_Close still closes it.
   ops.GetFile = [](DiskExtent *extent) { return AsFlat(extent)->file; };
   return ops;
}();

// Sync, Ioctl, Quiesce and GetFile stay null, as there is no file behind the extent.
const DiskExtentOps ZeroExtent_Ops = [] {
   DiskExtentOps ops = {};
   ops.Open = ZeroExtent_Open;
   ops.Close = ZeroExtent_Close;
   ops.MapRequest = ZeroExtent_MapRequest;
   ops.DoIO = ZeroExtent_DoIO;
   ops.GetInfo = ZeroExtent_GetInfo;
   return ops;
}();

void
FlatExtent_Install(void)
{
   DiskLib_SetDiskTypeDesc(DISKEXTENT_FLAT, &FlatExtent_Ops);
   DiskLib_SetDiskTypeDesc(DISKEXTENT_ZERO, &ZeroExtent_Ops);
   ClusterExtent_Install();
}

// One transfer straight to the file, without a key, with the result as return value since no
// callback is passed. The length must fit in 32 bits, the width of the vector entry's field.
DiskLibError
Extent_IOSync(AioMgrFile *file, uint64_t length, bool isWrite, void *buffer, uint64_t offset)
{
   AioMgrIovec e = {buffer, (uint32_t)length};
   AioMgrError aerr = AioMgr_Queue(file, &e, 1, isWrite, offset, length, nullptr, nullptr,
                                   nullptr);
   return AioMgr_IsSuccess(aerr) ? DISKLIBERR_SUCCESS : (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
}

/* ---- VHD ---- */

void
VHD_ComputeCHS(uint64_t totalSectors, uint32_t *cylinders, uint32_t *heads,
               uint32_t *sectorsPerTrack)
{
   // Larger disks are cut to 65535 * 16 * 255 = 267382800 sectors. The divisions round down, so
   // the geometry may cover slightly less than the disk: 20480 sectors give 301 cylinders, 4 heads
   // and 17 sectors, which is 20468.
   uint64_t t = std::min<uint64_t>(totalSectors, 65535ull * 16 * 255);
   uint64_t spt;
   uint64_t h;
   uint64_t cylTimesHeads;
   if (t >= 65535ull * 16 * 63) {
      spt = 255;
      h = 16;
      cylTimesHeads = t / spt;
   } else {
      spt = 17;
      cylTimesHeads = t / spt;
      // Rounds up to the heads needed to stay within 1024 cylinders, but at least 4.
      h = std::max<uint64_t>((cylTimesHeads + 1023) / 1024, 4);
      // Tries longer tracks while the cylinders do not fit. For 1048576 sectors, 17 per track
      // would need 61 heads; 31 gives 33825 tracks, still over 16384; so 63 is taken, with 16644
      // tracks and 1040 cylinders.
      if (cylTimesHeads >= h * 1024 || h > 16) {
         spt = 31;
         h = 16;
         cylTimesHeads = t / spt;
      }
      if (cylTimesHeads >= h * 1024) {
         spt = 63;
         h = 16;
         cylTimesHeads = t / spt;
      }
   }
   *cylinders = (uint32_t)(cylTimesHeads / h);
   *heads = (uint32_t)h;
   *sectorsPerTrack = (uint32_t)spt;
}

// Swaps unconditionally, which suits a little-endian host: the stored bytes 00 20 00 00 load as
// 0x2000 and become 0x200000.
uint32_t
VHD_Swap32(uint32_t value)
{
   return __builtin_bswap32(value);
}

// Builds the value byte by byte, highest first, so the result does not depend on the host's byte
// order. Six zero bytes followed by 02 00 give 512.
uint64_t
VHD_Load64(const uint32_t words[2])
{
   const uint8_t *b = reinterpret_cast<const uint8_t *>(words);
   uint64_t v = 0;
   for (int i = 0; i < 8; i++) {
      v = v << 8 | b[i];
   }
   return v;
}

// Leaves the value in the same eight bytes in host order. Copied with memcpy because a pair of
// 32-bit words need not be aligned for a 64-bit access.
static void
VHDSwap64InPlace(uint32_t words[2])
{
   uint64_t v = VHD_Load64(words);
   memcpy(words, &v, 8);
}

// Converts the header in place, so it must run once on a header as read from the file; on a
// little-endian host a second call would swap the fields back. Fields not named here keep their
// stored form.
void
VHD_DynHeaderToHost(VhdDynHeader *h)
{
   VHDSwap64InPlace(h->dataOffset);
   VHDSwap64InPlace(h->tableOffset);
   h->headerVersion = VHD_Swap32(h->headerVersion);
   h->maxTableEntries = VHD_Swap32(h->maxTableEntries);
   h->blockSize = VHD_Swap32(h->blockSize);
   for (VhdParentLocator &l : h->locators) {
      l.platformCode = VHD_Swap32(l.platformCode);
      l.dataSpace = VHD_Swap32(l.dataSpace);
      l.dataLength = VHD_Swap32(l.dataLength);
      VHDSwap64InPlace(l.dataOffset);
   }
}
