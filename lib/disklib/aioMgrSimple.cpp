/*
 * aioMgrSimple.cpp --
 *
 *    The two built-in I/O managers. "Simple" does buffered file I/O: each
 *    request is one positional vectored call on the queuing thread, after
 *    which the completion (when given) runs at once. "Unbuf" opens files
 *    unbuffered and keeps every transfer on 512-byte boundaries: aligned
 *    requests go straight to the file, others through a 4096-byte aligned
 *    bounce buffer over the request widened to whole sectors (a write
 *    reads the widened window first).
 *
 *    Both keep per-manager statistics (opens, reads, writes, bytes), which
 *    they log at exit when a file was opened. The counters are atomic:
 *    files of one manager may be used from several threads.
 */
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "disklib/aioMgrInt.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platFile.h"

namespace {

struct AioMgrStats {
   std::atomic<uint32_t> opens;
   std::atomic<uint32_t> reads;
   std::atomic<uint32_t> writes;
   uint32_t reserved;
   std::atomic<uint64_t> bytesRead;
   std::atomic<uint64_t> bytesWritten;
};

struct AioMgrSimpleFile {
   FileIODescriptor fd;
   AioMgrStats *stats;
   int32_t hints;
};

constexpr uint64_t AIOMGR_SECTOR = 512;
constexpr size_t AIOMGR_BOUNCE_ALIGN = 4096;
constexpr uint32_t AIOMGR_OPEN_SECURED = 0x100;

AioMgrSimpleFile *
SimpleFile(AioMgrFile *file)
{
   return static_cast<AioMgrSimpleFile *>(file->priv);
}

void
SimpleGetSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = sizeof(AioMgrStats);
   *filePrivate = sizeof(AioMgrSimpleFile);
}

bool
SimpleInitManager(AioMgr *manager)
{
   new (manager->priv) AioMgrStats();
   return true;
}

void
SimpleExitManager(AioMgr *manager)
{
   AioMgrStats *s = static_cast<AioMgrStats *>(manager->priv);
   if (s->opens.load() != 0) {
      Log_Message("AIOMGR-%s: %u opens, %u reads (%llu bytes), %u writes (%llu bytes)\n",
                  manager->ops->name, s->opens.load(), s->reads.load(),
                  (unsigned long long)s->bytesRead.load(), s->writes.load(),
                  (unsigned long long)s->bytesWritten.load());
   }
}

/* The refusal of a path PlatFile_NotRegularKind names as kind. */
AioMgrError
SimpleNotAFile(const char *kind)
{
   uint32_t code = strcmp(kind, "a directory") == 0          ? AIOMGR_KIND_DIRECTORY
                   : strcmp(kind, "a FIFO") == 0             ? AIOMGR_KIND_FIFO
                   : strcmp(kind, "a socket") == 0           ? AIOMGR_KIND_SOCKET
                   : strcmp(kind, "a character device") == 0 ? AIOMGR_KIND_CHAR_DEVICE
                                                             : AIOMGR_KIND_OTHER;
   return code << 4 | AIOMGR_NOT_A_FILE;
}

AioMgrError
SimpleOpenWith(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags)
{
   AioMgrSimpleFile *f = SimpleFile(file);
   FileIO_InitDescriptor(&f->fd);
   f->stats = static_cast<AioMgrStats *>(manager->priv);
   if ((flags & AIOMGR_OPEN_SECURED) != 0) {
      /* Devices opened through the authorization service: not on this host. */
      Log_Message("AIOMGR: no secured open of \"%s\" on this host\n", path);
      return AIOMGR_SECURED_OPEN;
   }
   FileIOResult res = FileIO_Open(&f->fd, path, flags, FILEIO_OPEN);
   /* A disk's files are regular files, or block devices for a raw disk. */
   const char *kind = res == FILEIO_SUCCESS ? PlatFile_NotRegularKind(f->fd.win32, true)
                                            : PlatFile_PathNotRegularKind(path, true);
   if (kind != nullptr) {
      Log_Message("AIOMGR: \"%s\" is %s, not a regular file; it is not opened\n", path, kind);
      if (res == FILEIO_SUCCESS) {
         FileIO_CloseDescriptor(&f->fd);
      }
      return SimpleNotAFile(kind);
   }
   if (res != FILEIO_SUCCESS) {
      return AioMgr_MakeErrorFromFileIO(res);
   }
   f->stats->opens++;
   return AIOMGR_SUCCESS;
}

AioMgrError
SimpleOpen(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra)
{
   (void)extra;
   if ((flags & FILEIO_OPEN_UNBUFFERED) != 0) {
      NOT_IMPLEMENTED();
   }
   return SimpleOpenWith(manager, file, path, flags);
}

void
SimpleClose(AioMgrFile *file)
{
   FileIO_CloseDescriptor(&SimpleFile(file)->fd);
}

void
CountTransfer(AioMgrSimpleFile *f, bool isWrite, uint64_t length)
{
   if (isWrite) {
      f->stats->writes++;
      f->stats->bytesWritten += length;
   } else {
      f->stats->reads++;
      f->stats->bytesRead += length;
   }
}

/* The transfer of one request, with the file's open mode. */
typedef AioMgrError (*AioMgrTransferFn)(AioMgrSimpleFile *f, const AioMgrIovec *entries,
                                        int count, bool isWrite, uint64_t offset,
                                        uint64_t length, uint64_t *done);

AioMgrError
QueueWith(AioMgrTransferFn transfer, AioMgrFile *file, const AioMgrIovec *entries, int count,
          bool isWrite, uint64_t offset, uint64_t length, void *passThrough,
          AioMgrCompletionFn completion, void *clientData)
{
   AioMgrSimpleFile *f = SimpleFile(file);
   if (length >= 0xFFFFFFFFull) {
      NOT_IMPLEMENTED();
   }
   CountTransfer(f, isWrite, length);
   uint64_t done = 0;
   AioMgrError err = transfer(f, entries, count, isWrite, offset, length, &done);
   if (completion == nullptr) {
      return err;
   }
   completion(clientData, passThrough, done, err);
   return AIOMGR_ACCEPTED;
}

AioMgrError
SimpleTransfer(AioMgrSimpleFile *f, const AioMgrIovec *entries, int count, bool isWrite,
               uint64_t offset, uint64_t length, uint64_t *done)
{
   size_t moved = 0;
   FileIOResult res = isWrite ? FileIO_Pwritev(&f->fd, entries, count, offset, length, &moved)
                              : FileIO_Preadv(&f->fd, entries, count, offset, length, &moved);
   *done = moved;
   return AioMgr_MakeErrorFromFileIO(res);
}

AioMgrError
SimpleQueue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
            uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
            void *clientData)
{
   return QueueWith(SimpleTransfer, file, entries, count, isWrite, offset, length, passThrough,
                    completion, clientData);
}

AioMgrError
SimpleIoctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
            void *output, uint32_t outputLength, uint32_t *returned, uintptr_t, uintptr_t,
            uintptr_t)
{
   if (!PlatFile_DeviceIoControl(SimpleFile(file)->fd.win32, code, input, inputLength, output,
                                 outputLength, returned)) {
      return AioMgr_MakeErrorFromSystem(PlatError_GetLast());
   }
   return AIOMGR_SUCCESS;
}

void
SimpleReserved(AioMgrFile *)
{
   NOT_IMPLEMENTED();
}

AioMgrError
SimpleWait(AioMgrFile *, bool, uint32_t *progress)
{
   /* Every request completed before its queue call returned. */
   if (progress != nullptr) {
      *progress = 0;
   }
   return AIOMGR_SUCCESS;
}

AioMgrError
SimpleGetSize(AioMgrFile *file, uint64_t *size)
{
   int64_t s = FileIO_GetSize(&SimpleFile(file)->fd);
   if (s < 0) {
      *size = 0;
      return AioMgr_MakeErrorFromSystem(PlatError_GetLast() != 0 ? PlatError_GetLast()
                                                                 : ERROR_GEN_FAILURE);
   }
   *size = (uint64_t)s;
   return AIOMGR_SUCCESS;
}

AioMgrError
SimpleSetSize(AioMgrFile *file, uint64_t size)
{
   if (!FileIO_Truncate(&SimpleFile(file)->fd, size)) {
      return AioMgr_MakeErrorFromSystem(PlatError_GetLast() != 0 ? PlatError_GetLast()
                                                                 : ERROR_GEN_FAILURE);
   }
   return AIOMGR_SUCCESS;
}

AioMgrError
SimpleSync(AioMgrFile *file)
{
   int err = FileIO_Sync(&SimpleFile(file)->fd);
   return err == 0 ? AIOMGR_SUCCESS : AioMgr_MakeErrorFromSystem((uint32_t)err);
}

bool
SimpleQueryState(AioMgrFile *)
{
   /* No request is ever left outstanding. */
   return false;
}

void
SimpleSetHint(AioMgrFile *file, bool flag)
{
   SimpleFile(file)->hints += flag ? 1 : -1;
}

bool
SimpleSupportsSize(AioMgrFile *file, uint64_t size)
{
   return FileIO_SupportsFileSize(&SimpleFile(file)->fd, size);
}

/* ---- Unbuf ---- */

bool
HasDevicePrefix(const char *path)
{
   static const char *const prefixes[] = {"\\\\.\\PhysicalDrive", "\\\\.\\A:", "\\\\.\\B:",
                                          "\\\\.\\Tape"};
   for (const char *p : prefixes) {
      if (strncasecmp(path, p, strlen(p)) == 0) {
         return true;
      }
   }
   return false;
}

AioMgrError
UnbufOpen(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra)
{
   (void)extra;
   AioMgrError err = SimpleOpenWith(manager, file, path, flags | FILEIO_OPEN_UNBUFFERED);
   if (!AioMgr_IsSuccess(err) || HasDevicePrefix(path)) {
      return err;
   }
   AioMgrSimpleFile *f = SimpleFile(file);
   uint32_t sector = 0;
   int64_t size = FileIO_GetSize(&f->fd);
   if (!PlatFile_GetLogicalSectorSize(f->fd.win32, &sector) || sector == 0 ||
       sector > AIOMGR_SECTOR || size < 0 || (uint64_t)size % sector != 0) {
      Log_Message("AIOMGR-Unbuf: \"%s\" is not suitable (sector %u, size %lld)\n", path, sector,
                  (long long)size);
      FileIO_CloseDescriptor(&f->fd);
      return AIOMGR_UNSUITABLE;
   }
   return AIOMGR_SUCCESS;
}

bool
IsAligned(const AioMgrIovec *entries, int count, uint64_t offset, uint64_t length)
{
   if (offset % AIOMGR_SECTOR != 0 || length % AIOMGR_SECTOR != 0) {
      return false;
   }
   for (int i = 0; i < count; i++) {
      if ((uintptr_t)entries[i].base % AIOMGR_SECTOR != 0 ||
          entries[i].length % AIOMGR_SECTOR != 0) {
         return false;
      }
   }
   return true;
}

/* Copies between a flat buffer and the scatter list, for length bytes. */
void
CopyWithEntries(uint8_t *flat, const AioMgrIovec *entries, int count, uint64_t length,
                bool toEntries)
{
   uint64_t done = 0;
   for (int i = 0; i < count && done < length; i++) {
      uint64_t n = entries[i].length;
      if (n > length - done) {
         n = length - done;
      }
      if (toEntries) {
         memcpy(entries[i].base, flat + done, n);
      } else {
         memcpy(flat + done, entries[i].base, n);
      }
      done += n;
   }
}

AioMgrError
UnbufTransfer(AioMgrSimpleFile *f, const AioMgrIovec *entries, int count, bool isWrite,
              uint64_t offset, uint64_t length)
{
   if (IsAligned(entries, count, offset, length)) {
      FileIOResult res = isWrite ? FileIO_Pwritev(&f->fd, entries, count, offset, length)
                                 : FileIO_Preadv(&f->fd, entries, count, offset, length);
      return AioMgr_MakeErrorFromFileIO(res);
   }
   uint64_t start = offset / AIOMGR_SECTOR * AIOMGR_SECTOR;
   uint64_t end = (offset + length + AIOMGR_SECTOR - 1) / AIOMGR_SECTOR * AIOMGR_SECTOR;
   uint64_t window = end - start;
   uint8_t *bounce = static_cast<uint8_t *>(aligned_alloc(
      AIOMGR_BOUNCE_ALIGN, (window + AIOMGR_BOUNCE_ALIGN - 1) / AIOMGR_BOUNCE_ALIGN * AIOMGR_BOUNCE_ALIGN));
   if (bounce == nullptr) {
      return AioMgr_MakeErrorFromSystem(ERROR_NOT_ENOUGH_MEMORY);
   }
   AioMgrError err = AIOMGR_SUCCESS;
   if (!isWrite || window != length) {
      size_t got = 0;
      FileIOResult res = FileIO_Pread(&f->fd, bounce, window, start, &got);
      if (res == FILEIO_READ_ERROR_EOF && isWrite) {
         /* The window's tail lies past the end of the file: it reads as zeros. */
         memset(bounce + got, 0, window - got);
      } else if (res == FILEIO_READ_ERROR_EOF && got >= offset + length - start) {
         /* The requested bytes are all there; only the widened tail is missing. */
      } else if (res != FILEIO_SUCCESS) {
         err = res == FILEIO_READ_ERROR_EOF ? AIOMGR_EOF : AioMgr_MakeErrorFromFileIO(res);
      }
   }
   if (AioMgr_IsSuccess(err)) {
      if (isWrite) {
         CopyWithEntries(bounce + (offset - start), entries, count, length, false);
         err = AioMgr_MakeErrorFromFileIO(FileIO_Pwrite(&f->fd, bounce, window, start));
      } else {
         CopyWithEntries(bounce + (offset - start), entries, count, length, true);
      }
   }
   free(bounce);
   return err;
}

AioMgrError
UnbufTransferCounted(AioMgrSimpleFile *f, const AioMgrIovec *entries, int count, bool isWrite,
                     uint64_t offset, uint64_t length, uint64_t *done)
{
   AioMgrError err = UnbufTransfer(f, entries, count, isWrite, offset, length);
   *done = AioMgr_IsSuccess(err) ? length : 0;
   return err;
}

AioMgrError
UnbufQueue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
           uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
           void *clientData)
{
   return QueueWith(UnbufTransferCounted, file, entries, count, isWrite, offset, length,
                    passThrough, completion, clientData);
}

}  // namespace

const AioMgrOps aioMgrSimpleOps = {
   "Simple",           SimpleGetSizes, SimpleInitManager, SimpleExitManager, SimpleOpen,
   SimpleClose,        SimpleQueue,    SimpleIoctl,       SimpleReserved,    SimpleWait,
   SimpleGetSize,      SimpleSetSize,  SimpleSync,        SimpleQueryState,  SimpleSetHint,
   nullptr,            SimpleSupportsSize, nullptr,       nullptr,
};

const AioMgrOps aioMgrUnbufOps = {
   "Unbuf",            SimpleGetSizes, SimpleInitManager, SimpleExitManager, UnbufOpen,
   SimpleClose,        UnbufQueue,     SimpleIoctl,       SimpleReserved,    SimpleWait,
   SimpleGetSize,      SimpleSetSize,  SimpleSync,        SimpleQueryState,  SimpleSetHint,
   nullptr,            SimpleSupportsSize, nullptr,       nullptr,
};

AioMgrError
AioMgrSimple_OpenDuplicate(AioMgr *manager, AioMgrFile *file, const FileIODescriptor *fd,
                           uint32_t flags)
{
   AioMgrSimpleFile *f = SimpleFile(file);
   FileIO_InitDescriptor(&f->fd);
   f->stats = static_cast<AioMgrStats *>(manager->priv);
   PlatFile *handle = fd->win32 != nullptr ? PlatFile_Duplicate(fd->win32) : nullptr;
   if (handle == nullptr) {
      return AioMgr_MakeErrorFromSystem(PlatError_GetLast());
   }
   f->fd.win32 = handle;
   f->fd.flags = flags;
   f->fd.fileName = fd->fileName != nullptr ? strdup(fd->fileName) : nullptr;
   return AIOMGR_SUCCESS;
}

bool
AioMgr_TakeDescriptor(AioMgrFile *file, FileIODescriptor *fd)
{
   if (file == nullptr || file->ops != &aioMgrSimpleOps) {
      return false;
   }
   FileIODescriptor *held = &SimpleFile(file)->fd;
   *fd = *held;
   FileIO_InitDescriptor(held);   /* closing the file now closes nothing */
   return true;
}
