/*
 * usageFile.cpp --
 *
 *    The usage-file format (disklib/usageFile.h): a 512-byte header with
 *    the two identifiers, then one 16-bit counter per block; reads past
 *    the end are zeros, writes extend the file.
 */
#include "disklib/usageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "disklib/diskLibInfo.h"
#include "log/log.h"
#include "misc/byteOrder.h"

namespace {

// The header starts with these bytes, followed by little-endian 32-bit values: block size at 8,
// the first identifier at 12 and the second at 16. The counters begin at HEADER_BYTES.
const char MAGIC[8] = {'P', 'Q', 'U', 'S', 'A', 'G', 'E', '1'};
constexpr off_t HEADER_BYTES = 512;

// Repeats pread until the buffer is full or the file ends. Reaching the end is a success with *got
// below bytes, so callers must look at *got; false means a read error, with errno set.
bool
PreadAll(int fd, void *buffer, size_t bytes, off_t offset, size_t *got)
{
   *got = 0;
   while (*got < bytes) {
      ssize_t n = pread(fd, static_cast<uint8_t *>(buffer) + *got, bytes - *got,
                        offset + (off_t)*got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return false;
      }
      if (n == 0) {
         break;
      }
      *got += (size_t)n;
   }
   return true;
}

bool
PwriteAll(int fd, const void *buffer, size_t bytes, off_t offset)
{
   size_t done = 0;
   while (done < bytes) {
      ssize_t n = pwrite(fd, static_cast<const uint8_t *>(buffer) + done, bytes - done,
                         offset + (off_t)done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A write of zero bytes counts as a failure too, since retrying it could loop forever. errno
      // may then be unset, which SystemError covers with EIO.
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

// Turns the current errno into a library error and logs it. Call it before close or any other call
// that can change errno.
DiskLibError
SystemError(const char *what, const std::string &path)
{
   DiskLibError err = DiskLib_MakeErrorFromSystem((uint32_t)(errno != 0 ? errno : EIO));
   Log_Message("DISKLIB-USAGE: \"%s\": %s: %s\n", path.c_str(), what, DiskLib_ErrorText(err));
   return err;
}

}  // namespace

// Owns the descriptor until UsageFile_Close. The identifiers and block size are copies of the
// header read at open; UsageFile_SetIds keeps the identifiers in step with the file.
struct UsageFile {
   int fd;
   std::string path;
   uint32_t idA;
   uint32_t idB;
   uint32_t blockSectors;
   std::mutex lock;   /* writes arrive from several completion threads */
};

std::string
UsageFile_NameFor(const std::string &descriptorPath)
{
   return DiskLibDerivedName(descriptorPath, -1, "usage");
}

DiskLibError
UsageFile_Create(const char *path, const char *descriptorPath)
{
   (void)descriptorPath;
   // O_EXCL keeps an existing usage file from being overwritten; that case returns its own error
   // and is not logged.
   int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      return errno == EEXIST ? (DiskLibError)DISKLIBERR_EXISTS : SystemError("create", path);
   }
   uint8_t header[HEADER_BYTES] = {};
   memcpy(header, MAGIC, sizeof MAGIC);
   ByteOrder_PutLE32(header + 8, USAGEFILE_BLOCK_SECTORS);
   ByteOrder_PutLE32(header + 12, 0);
   ByteOrder_PutLE32(header + 16, 0xFFFFFFFF);
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The header is flushed before success is reported, and a failed flush is treated like a failed
   // write.
   if (!PwriteAll(fd, header, sizeof header, 0) || fsync(fd) != 0) {
      err = SystemError("write", path);
   }
   close(fd);
   if (!DiskLib_IsSuccess(err)) {
      // Without this, the partial file would make the next attempt end with DISKLIBERR_EXISTS.
      unlink(path);
   }
   return err;
}

DiskLibError
UsageFile_Open(const char *path, bool readOnly, UsageFile **usage)
{
   *usage = nullptr;
   int fd = open(path, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
   if (fd < 0) {
      return SystemError("open", path);
   }
   uint8_t header[HEADER_BYTES];
   size_t got = 0;
   if (!PreadAll(fd, header, sizeof header, 0, &got)) {
      DiskLibError err = SystemError("read", path);
      close(fd);
      return err;
   }
   // The length is tested first because a shorter file leaves the rest of header uninitialised. A
   // different block size is refused, as the block numbers would then mean other sectors.
   if (got != sizeof header || memcmp(header, MAGIC, sizeof MAGIC) != 0 ||
       ByteOrder_GetLE32(header + 8) != USAGEFILE_BLOCK_SECTORS) {
      Log_Message("DISKLIB-USAGE: \"%s\" is no usage file\n", path);
      close(fd);
      return DISKLIBERR_INVALID_VALUE;
   }
   // From here the descriptor belongs to the new object, which the caller ends with
   // UsageFile_Close.
   UsageFile *u = new UsageFile;
   u->fd = fd;
   u->path = path;
   u->blockSectors = ByteOrder_GetLE32(header + 8);
   u->idA = ByteOrder_GetLE32(header + 12);
   u->idB = ByteOrder_GetLE32(header + 16);
   *usage = u;
   return DISKLIBERR_SUCCESS;
}

void
UsageFile_Close(UsageFile *usage)
{
   if (usage != nullptr) {
      close(usage->fd);
      delete usage;
   }
}

void
UsageFile_GetIds(const UsageFile *usage, uint32_t *idA, uint32_t *idB)
{
   *idA = usage->idA;
   *idB = usage->idB;
}

// With read set, fills in the counter of each listed block; otherwise stores the counters given.
// The lock is held for the whole list, so two lists are not interleaved. An error stops at the
// failing entry, and the entries before it stay done.
DiskLibError
UsageFile_Access(UsageFile *usage, bool read, DiskLibUsageList *list)
{
   std::lock_guard<std::mutex> hold(usage->lock);
   for (DiskLibUsageEntry &e : list->entries) {
      // Two bytes per block: block 3 is at 512 + 6 = 518.
      off_t at = HEADER_BYTES + (off_t)(e.block * 2);
      uint8_t bytes[2] = {(uint8_t)e.counter, (uint8_t)(e.counter >> 8)};
      if (read) {
         size_t got = 0;
         // Cleared because PreadAll leaves bytes past the end of the file untouched, and the old
         // counter would otherwise come back as if read.
         bytes[0] = bytes[1] = 0;
         if (!PreadAll(usage->fd, bytes, 2, at, &got)) {
            return SystemError("read", usage->path);
         }
         e.counter = (uint16_t)(bytes[0] | bytes[1] << 8);   /* past the end: 0 */
      } else if (!PwriteAll(usage->fd, bytes, 2, at)) {
         return SystemError("write", usage->path);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
UsageFile_SetIds(UsageFile *usage, uint32_t idA, uint32_t idB)
{
   std::lock_guard<std::mutex> hold(usage->lock);
   uint8_t ids[8];
   ByteOrder_PutLE32(ids, idA);
   ByteOrder_PutLE32(ids + 4, idB);
   // Both identifiers go out in one call, at their place in the header. The copies in memory
   // change only after it succeeds, so a failure leaves GetIds reporting the old pair.
   if (!PwriteAll(usage->fd, ids, sizeof ids, 12)) {
      return SystemError("write", usage->path);
   }
   usage->idA = idA;
   usage->idB = idB;
   return DISKLIBERR_SUCCESS;
}

namespace {

/* All counters of the file, block 0 first. */
DiskLibError
ReadCounters(UsageFile *usage, std::vector<uint16_t> *counters)
{
   // Takes no lock itself: the callers hold usage->lock, which keeps writes through the same
   // object out between the size query and the read.
   struct stat st;
   if (fstat(usage->fd, &st) != 0) {
      return SystemError("stat", usage->path);
   }
   size_t bytes = st.st_size > HEADER_BYTES ? (size_t)(st.st_size - HEADER_BYTES) : 0;
   std::vector<uint8_t> raw(bytes);
   size_t got = 0;
   if (!PreadAll(usage->fd, raw.data(), bytes, HEADER_BYTES, &got)) {
      return SystemError("read", usage->path);
   }
   // Sized by what was read, not by the earlier file size. An odd last byte is dropped: 5 bytes
   // after the header give 2 counters.
   counters->assign(got / 2, 0);
   for (size_t i = 0; i < counters->size(); i++) {
      (*counters)[i] = (uint16_t)(raw[2 * i] | raw[2 * i + 1] << 8);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
UsageFile_ReadList(UsageFile *usage, DiskLibUsageList **list)
{
   *list = nullptr;
   std::vector<uint16_t> counters;
   std::lock_guard<std::mutex> hold(usage->lock);
   DiskLibError err = ReadCounters(usage, &counters);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   // Holds only blocks with a nonzero counter, in ascending order. The caller owns the list.
   DiskLibUsageList *out = new DiskLibUsageList{usage->idA, usage->idB, usage->blockSectors, {}};
   for (size_t i = 0; i < counters.size(); i++) {
      if (counters[i] != 0) {
         out->entries.push_back({i, counters[i]});
      }
   }
   *list = out;
   return DISKLIBERR_SUCCESS;
}

// Lists the blocks whose counters differ, with the values from usage, not from other. A null list
// asks only whether they differ. On a read error *differ and *blockSectors are left unset.
DiskLibError
UsageFile_Compare(UsageFile *other, UsageFile *usage, bool *differ, uint64_t *blockSectors,
                  DiskLibUsageList **list)
{
   if (list != nullptr) {
      *list = nullptr;
   }
   std::vector<uint16_t> a, b;
   DiskLibError err;
   {
      // The two locks are taken one after the other, never together, so comparisons in opposite
      // directions cannot deadlock and a file can be compared with itself.
      std::lock_guard<std::mutex> hold(other->lock);
      err = ReadCounters(other, &a);
   }
   if (DiskLib_IsSuccess(err)) {
      std::lock_guard<std::mutex> hold(usage->lock);
      err = ReadCounters(usage, &b);
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibUsageList *out = new DiskLibUsageList{usage->idA, usage->idB, usage->blockSectors, {}};
   // The shorter file counts as zeros beyond its end: {1, 2} against {1, 2, 0, 5} gives one entry,
   // block 3 with counter 5.
   for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
      uint16_t x = i < a.size() ? a[i] : 0;
      uint16_t y = i < b.size() ? b[i] : 0;
      if (x != y) {
         out->entries.push_back({i, y});
      }
   }
   *differ = !out->entries.empty();
   *blockSectors = usage->blockSectors;
   if (list != nullptr) {
      *list = out;
   } else {
      delete out;
   }
   return DISKLIBERR_SUCCESS;
}

// Lists the blocks that a range of sectors touches, with counters of 0 for the caller to fill. A
// range that straddles a block boundary gives both blocks, even if it is two sectors long.
DiskLibUsageList
UsageFile_BlocksOf(uint64_t start, uint64_t count, uint64_t capacity)
{
   DiskLibUsageList list = {0, 0, USAGEFILE_BLOCK_SECTORS, {}};
   if (count == 0 || capacity == 0) {
      return list;
   }
   // Taking 1 off first keeps a capacity that is an exact multiple of the block size from naming a
   // block past the end; the test above rules out the wrap at 0.
   uint64_t lastBlock = (capacity - 1) / USAGEFILE_BLOCK_SECTORS;
   // Both ends are clamped, so a range wholly past the capacity yields the last block rather than
   // an empty list.
   uint64_t first = std::min(start / USAGEFILE_BLOCK_SECTORS, lastBlock);
   uint64_t last = std::min((start + count - 1) / USAGEFILE_BLOCK_SECTORS, lastBlock);
   for (uint64_t b = first; b <= last; b++) {
      list.entries.push_back({b, 0});
   }
   return list;
}
