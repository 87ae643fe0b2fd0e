/*
 * platFile.cpp --
 *
 *    CreateFileW and the calls on its handles over this host's files.
 *
 *    Share modes are kept between any two opens of a file, in one process
 *    or in several, with open file description locks (F_OFD_SETLK) on six
 *    reserved bytes far beyond any real data, starting at
 *    PLATFILE_SHARE_BASE:
 *
 *       +0 holds read    +1 holds write    +2 holds delete
 *       +3 denies read   +4 denies write   +5 denies delete
 *
 *    Every open takes a shared lock on the bytes that describe it and then
 *    asks (F_OFD_GETLK for an exclusive lock) whether another open holds a
 *    lock on a byte it conflicts with: "denies X" for each access X it
 *    holds, "holds X" for each access X it denies. Take-then-test keeps the
 *    rule safe without a common lock: of two conflicting opens at least the
 *    second to test sees the first; when both test after both took, both
 *    fail with 32, as if each had lost the race. The locks belong to the
 *    open file description, so they go with the last descriptor of the
 *    handle (and with the process when it dies), and they never touch the
 *    data: byte-range locks past the end of a file do not extend it.
 */
#include "platform/platFile.h"
#include "platform/platFileInt.h"
#include "platform/platDevice.h"
#include "platform/platDevNodeInt.h"
#include "platform/platError.h"
#include "platform/platHostPathInt.h"
#include "platform/platPath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <utility>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

const off_t PLATFILE_SHARE_BASE = (off_t)0x7FFFFFFFFFFF0000LL;

enum ShareByte {
   SHARE_HOLDS_READ = 0,
   SHARE_HOLDS_WRITE = 1,
   SHARE_HOLDS_DELETE = 2,
   SHARE_DENIES_READ = 3,
   SHARE_DENIES_WRITE = 4,
   SHARE_DENIES_DELETE = 5,
};

enum : uint32_t {
   PLATFILE_MAGIC = 0x46696c65,
};

/*
 * What all duplicates of one open have in common: the name a
 * delete-on-close file is removed under when the last of them closes.
 */
struct PlatFileShared {
   std::atomic<int> refs{1};
   bool deleteOnClose = false;
   std::string hostPath;
   dev_t dev = 0;
   ino_t ino = 0;
};

/* A relaxed atomic that a handle's copy (PlatFile_Duplicate) copies. */
template <typename T>
struct CopyableAtomic {
   std::atomic<T> value;
   CopyableAtomic(T v) : value(v) {}
   CopyableAtomic(const CopyableAtomic &other) : value(other.load()) {}
   T load() const { return value.load(std::memory_order_relaxed); }
   void store(T v) { value.store(v, std::memory_order_relaxed); }
   T exchange(T v) { return value.exchange(v, std::memory_order_relaxed); }
};

}  // namespace

struct PlatFile {
   uint32_t magic;
   int fd;
   /*
    * The file pointer kept by the handle, -1 while the descriptor's offset
    * is the file pointer. Only a handle that keepsPointer (one that opened
    * a regular file or a block device and alone holds the open file
    * description) keeps it: a positioned transfer then only sets it, and
    * the descriptor's offset is brought up to date when the description
    * is handed to another holder. Every call that reads or sets the file
    * pointer goes through the handle.
    */
   CopyableAtomic<int64_t> pointer{-1};
   CopyableAtomic<bool> keepsPointer{false};
   uint32_t access;        /* PLAT_GENERIC_READ / _WRITE / PLAT_DELETE granted */
   uint32_t flags;         /* the flags-and-attributes word given */
   PlatFileShared *shared;
   bool drive = false;     /* opened as "\\.\PhysicalDriveN" (an image stands in) */
   PlatDevice *device = nullptr;  /* opened as a driver's device "\\.\NAME" (fd is -1) */
   PlatDevNodeTarget *node = nullptr;  /* a host device node "\\.\CdRom0" (fd -1 for a port) */
   void *port = nullptr;   /* the completion port it is associated with (platIocp.cpp) */
   uintptr_t portKey = 0;
};

/* ------------------------------------------------------------------ */
/* Small helpers. */

uint64_t
PlatFile_FileTimeFromUnix(int64_t seconds, int64_t nanoseconds)
{
   return (uint64_t)(seconds + 11644473600LL) * 10000000ULL + (uint64_t)nanoseconds / 100;
}

static bool
PlatFileCheck(PlatFile *file)
{
   if (file == nullptr || file->magic != PLATFILE_MAGIC) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   return true;
}

/* fstat of the handle's descriptor; false with the last error from errno when it fails. */
static bool
PlatFileStat(PlatFile *file, struct stat *st)
{
   if (fstat(file->fd, st) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

/*
 * Brings the descriptor's offset to the file pointer the handle keeps
 * (when it keeps one) and, when another holder is to share the open file
 * description, stops keeping it there.
 */
static void
PlatFileStorePointer(PlatFile *file, bool shared)
{
   if (shared) {
      file->keepsPointer.store(false);
   }
   int64_t pointer = file->pointer.exchange(-1);
   if (pointer >= 0) {
      (void)lseek(file->fd, (off_t)pointer, SEEK_SET);
   }
}

/* The file pointer: the one the handle keeps, else the descriptor's offset. */
static off_t
PlatFileGetPointer(PlatFile *file)
{
   int64_t pointer = file->pointer.load();
   return pointer >= 0 ? (off_t)pointer : lseek(file->fd, 0, SEEK_CUR);
}

/* Leaves the file pointer at position after a transfer there. */
static void
PlatFileSetPointerAfter(PlatFile *file, uint64_t position)
{
   if (file->keepsPointer.load()) {
      file->pointer.store((int64_t)position);
   } else {
      (void)lseek(file->fd, (off_t)position, SEEK_SET);
   }
}

/* The host path of a path, "" with the last error set when it has none. */
static std::string
PlatFileHostPath(const char *path)
{
   if (path == nullptr) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return "";
   }
   if (!PlatPath_HasLongPrefix(path) && PlatPath_Utf16Length(path) > PLATPATH_MAX_PATH) {
      PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
      return "";
   }
   return PlatHostPathString(path);
}

/*
 * The Windows error of a failed lookup: a missing last component is 2, a
 * missing or non-directory parent 3.
 */
static uint32_t
PlatFileLookupError(const std::string &host, int err)
{
   if (err == ENOTDIR) {
      return ERROR_PATH_NOT_FOUND;
   }
   if (err != ENOENT) {
      return PlatError_FromErrno(err);
   }
   std::string parent = host;
   while (parent.size() > 1 && parent.back() == '/') {
      parent.pop_back();
   }
   size_t cut = parent.find_last_of('/');
   if (cut == std::string::npos) {
      return ERROR_FILE_NOT_FOUND;
   }
   parent = cut == 0 ? "/" : parent.substr(0, cut);
   struct stat st;
   return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                : ERROR_PATH_NOT_FOUND;
}

static uint32_t
PlatFileAttributesOf(const struct stat &st)
{
   uint32_t attrs = S_ISDIR(st.st_mode) ? PLAT_FILE_ATTRIBUTE_DIRECTORY
                                        : PLAT_FILE_ATTRIBUTE_ARCHIVE;
   if ((st.st_mode & 0222) == 0) {
      attrs |= PLAT_FILE_ATTRIBUTE_READONLY;
   }
   return attrs;
}

/*
 * The creation time: the birth time where the file system keeps one,
 * else the last status change.
 */
static uint64_t
PlatFileCreationTime(int dirFd, const char *path, int flags, const struct stat &st)
{
   struct statx stx;
   if (statx(dirFd, path, flags, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0) {
      return PlatFile_FileTimeFromUnix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
   }
   return PlatFile_FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

/* ------------------------------------------------------------------ */
/* Share modes. */

static uint32_t
PlatFileShareAccessBits(uint32_t access, uint32_t flags)
{
   uint32_t bits = 0;
   if ((access & (PLAT_GENERIC_READ | PLAT_GENERIC_EXECUTE)) != 0) {
      bits |= 1u << SHARE_HOLDS_READ;
   }
   if ((access & PLAT_GENERIC_WRITE) != 0) {
      bits |= 1u << SHARE_HOLDS_WRITE;
   }
   if ((access & PLAT_DELETE) != 0 || (flags & PLAT_FILE_FLAG_DELETE_ON_CLOSE) != 0) {
      bits |= 1u << SHARE_HOLDS_DELETE;
   }
   return bits;
}

/*
 * The bytes an open holds: its accesses and the accesses it does not
 * share. An open without data or delete access takes part in nothing.
 */
static uint32_t
PlatFileShareBits(uint32_t access, uint32_t shareMode, uint32_t flags)
{
   uint32_t bits = PlatFileShareAccessBits(access, flags);
   if (bits == 0) {
      return 0;
   }
   if ((shareMode & PLAT_FILE_SHARE_READ) == 0) {
      bits |= 1u << SHARE_DENIES_READ;
   }
   if ((shareMode & PLAT_FILE_SHARE_WRITE) == 0) {
      bits |= 1u << SHARE_DENIES_WRITE;
   }
   if ((shareMode & PLAT_FILE_SHARE_DELETE) == 0) {
      bits |= 1u << SHARE_DENIES_DELETE;
   }
   return bits;
}

/* Whether another open file description holds a lock on the byte. */
static bool
PlatFileShareOtherHolds(int fd, int byte)
{
   struct flock fl;
   memset(&fl, 0, sizeof fl);
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   fl.l_start = PLATFILE_SHARE_BASE + byte;
   fl.l_len = 1;
   if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
      return false;   /* no locks on this file system: nothing to honour */
   }
   return fl.l_type != F_UNLCK;
}

/*
 * Takes the share bytes of an open on fd and checks them against every
 * other open. False with 32 on a conflict (the caller closes fd, which
 * drops what was taken).
 */
static bool
PlatFileShareEnter(int fd, uint32_t bits)
{
   if (bits == 0) {
      return true;
   }
   for (int byte = 0; byte < 6; byte++) {
      if ((bits & (1u << byte)) == 0) {
         continue;
      }
      struct flock fl;
      memset(&fl, 0, sizeof fl);
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = PLATFILE_SHARE_BASE + byte;
      fl.l_len = 1;
      /*
       * A shared lock needs a readable descriptor; the few opens that
       * cannot read the file (write-only permission) only test.
       */
      (void)fcntl(fd, F_OFD_SETLK, &fl);
   }
   for (int access = 0; access < 3; access++) {
      bool holds = (bits & (1u << access)) != 0;
      bool denies = (bits & (1u << (access + 3))) != 0;
      if ((holds && PlatFileShareOtherHolds(fd, access + 3)) ||
          (denies && PlatFileShareOtherHolds(fd, access))) {
         PlatError_SetLast(ERROR_SHARING_VIOLATION);
         return false;
      }
   }
   return true;
}

/*
 * Asks for delete access to an existing regular file for as long as the
 * returned descriptor is open: -1 with 32 when an open handle does not
 * share delete access. A file this process cannot open for reading is
 * only tested (-2: nothing to close).
 */
static int
PlatFileEnterDelete(const std::string &host)
{
   int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
   if (fd < 0) {
      return -2;
   }
   if (!PlatFileShareEnter(fd, 1u << SHARE_HOLDS_DELETE)) {
      close(fd);
      return -1;
   }
   return fd;
}

/* ------------------------------------------------------------------ */
/* Opening and closing. */

static int
PlatFileOpenHost(const std::string &host, int flags, mode_t mode)
{
   int fd;
   do {
      fd = open(host.c_str(), flags, mode);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0 && errno == EINVAL && (flags & O_DIRECT) != 0) {
      /* The file system has no direct I/O: the alignment rule still holds. */
      fd = open(host.c_str(), flags & ~O_DIRECT, mode);
   }
   return fd;
}

/*
 * Opens host with the access mode that serves the handle: a readable
 * descriptor wherever the file allows it, so that the share bytes can be
 * taken; the handle's own rights are checked by this layer.
 */
static int
PlatFileOpenWithAccess(const std::string &host, bool read, bool write, int extra, mode_t mode)
{
   if (write) {
      int fd = PlatFileOpenHost(host, O_RDWR | extra, mode);
      if (fd >= 0 || read || (errno != EACCES && errno != EPERM)) {
         return fd;
      }
      return PlatFileOpenHost(host, O_WRONLY | extra, mode);
   }
   int fd = PlatFileOpenHost(host, O_RDONLY | extra, mode);
   if (fd < 0 && !read && (errno == EACCES || errno == EPERM) && (extra & O_CREAT) == 0) {
      /* No data access asked: a path descriptor is enough for the attributes. */
      fd = open(host.c_str(), O_PATH | O_CLOEXEC);
   }
   return fd;
}

PlatFile *
PlatFile_Create(const char *path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                uint32_t flagsAndAttributes)
{
   if (disposition < PLAT_CREATE_NEW || disposition > PLAT_TRUNCATE_EXISTING ||
       (disposition == PLAT_TRUNCATE_EXISTING && (access & PLAT_GENERIC_WRITE) == 0)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   PlatDevNodeTarget node;
   if (PlatDevNodeResolve(path, &node)) {
      /* A host device: its node, or for a SCSI port nothing until a pass-through. */
      int fd = node.port ? -1 : PlatDevNodeOpen(node, access, shareMode);
      if (!node.port && fd < 0) {
         return nullptr;
      }
      if (fd >= 0 &&
          !PlatFileShareEnter(fd, PlatFileShareBits(access, shareMode, flagsAndAttributes))) {
         close(fd);
         return nullptr;
      }
      PlatFile *file = new PlatFile;
      file->magic = PLATFILE_MAGIC;
      file->fd = fd;
      file->access = access & (PLAT_GENERIC_READ | PLAT_GENERIC_WRITE);
      file->flags = flagsAndAttributes;
      file->shared = new PlatFileShared;
      file->node = new PlatDevNodeTarget(node);
      PlatError_SetLast(ERROR_SUCCESS);
      return file;
   }
   const char *deviceName = nullptr;
   if (PlatDevice_IsDevicePath(path, &deviceName)) {
      /* A driver's device: share modes and dispositions have no meaning for it. */
      PlatDevice *device = PlatDevice_Open(deviceName);
      if (device == nullptr) {
         return nullptr;
      }
      PlatFile *file = new PlatFile;
      file->magic = PLATFILE_MAGIC;
      file->fd = -1;
      file->access = access;
      file->flags = flagsAndAttributes;
      file->shared = nullptr;
      file->device = device;
      PlatError_SetLast(ERROR_SUCCESS);
      return file;
   }
   std::string host = PlatFileHostPath(path);
   if (host.empty()) {
      return nullptr;
   }

   bool read = (access & (PLAT_GENERIC_READ | PLAT_GENERIC_EXECUTE)) != 0;
   bool write = (access & PLAT_GENERIC_WRITE) != 0;
   bool mayTruncate = disposition == PLAT_CREATE_ALWAYS || disposition == PLAT_TRUNCATE_EXISTING;
   /*
    * CreateFileW never waits for a peer: a FIFO opened for reading must
    * not block until a writer comes. The flag goes once the file is open.
    */
   int extra = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
   if ((flagsAndAttributes & PLAT_FILE_FLAG_NO_BUFFERING) != 0) {
      extra |= O_DIRECT;
   }
   if ((flagsAndAttributes & PLAT_FILE_FLAG_WRITE_THROUGH) != 0) {
      extra |= O_DSYNC;
   }
   /* A new file is its creator's only, as Windows' default security gives it. */
   mode_t mode = (flagsAndAttributes & PLAT_FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;

   int fd = -1;
   bool existed = false;
   for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
      if (disposition == PLAT_CREATE_NEW) {
         fd = PlatFileOpenWithAccess(host, read, true, extra | O_CREAT | O_EXCL, mode);
         if (fd < 0) {
            PlatError_SetLast(errno == EEXIST ? ERROR_FILE_EXISTS : PlatFileLookupError(host, errno));
            return nullptr;
         }
         break;
      }
      fd = PlatFileOpenWithAccess(host, read, write || mayTruncate, extra, mode);
      if (fd >= 0) {
         existed = true;
         break;
      }
      if (errno != ENOENT || disposition == PLAT_OPEN_EXISTING ||
          disposition == PLAT_TRUNCATE_EXISTING) {
         PlatError_SetLast(errno == EISDIR ? ERROR_ACCESS_DENIED
                          : errno == ETXTBSY ? ERROR_SHARING_VIOLATION
                          : PlatFileLookupError(host, errno));
         return nullptr;
      }
      fd = PlatFileOpenWithAccess(host, read, true, extra | O_CREAT | O_EXCL, mode);
      if (fd < 0 && errno != EEXIST) {
         PlatError_SetLast(PlatFileLookupError(host, errno));
         return nullptr;
      }
   }
   if (fd < 0) {
      PlatError_SetLast(ERROR_SHARING_VIOLATION);
      return nullptr;
   }

   struct stat st;
   int statusFlags = fcntl(fd, F_GETFL);   /* a path descriptor never had the flag */
   if (fstat(fd, &st) != 0 || statusFlags < 0 ||
       ((statusFlags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0)) {
      PlatError_SetFromErrno();
      close(fd);
      return nullptr;
   }
   if (S_ISDIR(st.st_mode) && (flagsAndAttributes & PLAT_FILE_FLAG_BACKUP_SEMANTICS) == 0) {
      close(fd);
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   if (S_ISREG(st.st_mode) &&
       !PlatFileShareEnter(fd, PlatFileShareBits(access, shareMode, flagsAndAttributes))) {
      close(fd);
      return nullptr;
   }
   if (existed && mayTruncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
      PlatError_SetFromErrno();
      close(fd);
      return nullptr;
   }
   if ((flagsAndAttributes & PLAT_FILE_FLAG_SEQUENTIAL_SCAN) != 0) {
      (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
   } else if ((flagsAndAttributes & PLAT_FILE_FLAG_RANDOM_ACCESS) != 0) {
      (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
   }

   PlatFile *file = new PlatFile;
   file->magic = PLATFILE_MAGIC;
   file->fd = fd;
   file->access = access & (PLAT_GENERIC_READ | PLAT_GENERIC_WRITE | PLAT_GENERIC_EXECUTE |
                            PLAT_DELETE);
   if ((access & PLAT_GENERIC_EXECUTE) != 0) {
      file->access |= PLAT_GENERIC_READ;
   }
   file->flags = flagsAndAttributes;
   file->keepsPointer.store(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
   file->drive = PlatPath_IsPhysicalDrive(path, nullptr);
   file->shared = new PlatFileShared;
   if ((flagsAndAttributes & PLAT_FILE_FLAG_DELETE_ON_CLOSE) != 0) {
      file->shared->deleteOnClose = true;
      file->shared->hostPath = host;
      file->shared->dev = st.st_dev;
      file->shared->ino = st.st_ino;
   }
   PlatError_SetLast(existed && (disposition == PLAT_OPEN_ALWAYS ||
                                 disposition == PLAT_CREATE_ALWAYS)
                        ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
   return file;
}

/* Drops one reference of the shared part; the last one deletes the file if asked. */
static void
PlatFileReleaseShared(PlatFileShared *shared, bool mayDelete)
{
   if (shared->refs.fetch_sub(1) != 1) {
      return;
   }
   if (mayDelete && shared->deleteOnClose) {
      struct stat st;
      if (lstat(shared->hostPath.c_str(), &st) == 0 && st.st_dev == shared->dev &&
          st.st_ino == shared->ino) {
         (void)unlink(shared->hostPath.c_str());
      }
   }
   delete shared;
}

bool
PlatFile_Close(PlatFile *file)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   file->magic = 0;
   if (file->device != nullptr) {
      PlatDevice_Close(file->device);
      delete file;
      return true;
   }
   /* The name goes while this descriptor still keeps the share bytes. */
   PlatFileReleaseShared(file->shared, true);
   delete file->node;
   int rc = file->fd >= 0 ? close(file->fd) : 0;
   int err = errno;
   delete file;
   if (rc != 0 && err != EINTR) {
      PlatError_SetLast(PlatError_FromErrno(err));
      return false;
   }
   return true;
}

bool
PlatFile_TakeOver(PlatFile *file, PlatFile *from)
{
   if (!PlatFileCheck(file) || !PlatFileCheck(from)) {
      return false;
   }
   if (file == from || file->device != nullptr || from->device != nullptr ||
       file->node != nullptr || from->node != nullptr || file->port != nullptr ||
       from->port != nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   /* The two swap what they hold; closing `from` then closes the old open file. */
   std::swap(file->fd, from->fd);
   std::swap(file->shared, from->shared);
   std::swap(file->access, from->access);
   std::swap(file->flags, from->flags);
   std::swap(file->drive, from->drive);
   int64_t pointer = file->pointer.exchange(from->pointer.load());
   from->pointer.store(pointer);
   bool keeps = file->keepsPointer.load();
   file->keepsPointer.store(from->keepsPointer.load());
   from->keepsPointer.store(keeps);
   /* A failed close of the old open file leaves the take-over done. */
   (void)PlatFile_Close(from);
   return true;
}

PlatFile *
PlatFile_Duplicate(PlatFile *file)
{
   if (!PlatFileCheck(file)) {
      return nullptr;
   }
   int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   PlatFileStorePointer(file, true);   /* the duplicate shares the file pointer */
   PlatFile *dup = new PlatFile(*file);
   dup->fd = fd;
   dup->shared->refs.fetch_add(1);
   if (file->node != nullptr) {
      dup->node = new PlatDevNodeTarget(*file->node);
   }
   return dup;
}

int
PlatFileDuplicateDescriptor(PlatFile *file)
{
   if (!PlatFileCheck(file)) {
      return -1;
   }
   if (file->fd < 0) {
      PlatError_SetLast(ERROR_NOT_SUPPORTED);
      return -1;
   }
   int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return -1;
   }
   PlatFileStorePointer(file, true);
   return fd;
}

bool
PlatFileHostView(PlatFile *file, int *fd, uint32_t *access, uint32_t *flags)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   PlatFileStorePointer(file, false);
   *fd = file->fd;
   *access = file->access;
   *flags = file->flags;
   return true;
}

bool
PlatFileSetPort(PlatFile *file, void *port, uintptr_t key)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   if (file->port != nullptr || (file->flags & PLAT_FILE_FLAG_OVERLAPPED) == 0 || file->fd < 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   file->port = port;
   file->portKey = key;
   return true;
}

void *
PlatFileGetPort(PlatFile *file, uintptr_t *key)
{
   *key = file->portKey;
   return file->port;
}

PlatFile *
PlatFileFromReceivedDescriptor(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   PlatFile *file = new PlatFile;
   file->magic = PLATFILE_MAGIC;
   file->fd = fd;
   int mode = flags & O_ACCMODE;
   file->access = (mode == O_RDONLY || mode == O_RDWR ? PLAT_GENERIC_READ : 0u) |
                  (mode == O_WRONLY || mode == O_RDWR ? PLAT_GENERIC_WRITE : 0u);
   file->flags = 0;
   file->shared = new PlatFileShared;
   return file;
}

int
PlatFile_ToCrtDescriptor(PlatFile *file)
{
   if (!PlatFileCheck(file)) {
      return -1;
   }
   PlatFileStorePointer(file, true);
   int fd = file->fd;
   file->magic = 0;
   PlatFileReleaseShared(file->shared, false);
   delete file->node;
   delete file;
   return fd;
}

/* ------------------------------------------------------------------ */
/* Transfers. */

/* The unbuffered rule: position, length and buffer on sector boundaries. */
static bool
PlatFileAligned(PlatFile *file, const void *buffer, uint32_t count, uint64_t position)
{
   if ((file->flags & PLAT_FILE_FLAG_NO_BUFFERING) == 0) {
      return true;
   }
   if (position % PLATFILE_SECTOR_SIZE != 0 || count % PLATFILE_SECTOR_SIZE != 0 ||
       (uintptr_t)buffer % PLATFILE_SECTOR_SIZE != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return true;
}

/*
 * One transfer of up to count bytes at offset: the whole count unless the
 * file ends (reads) or the host fails. Direct I/O that the host refuses
 * for an alignment it needs beyond the sector size is turned off for the
 * open file and the transfer repeated.
 */
static bool
PlatFileTransfer(PlatFile *file, bool isWrite, void *buffer, uint32_t count, uint64_t offset,
                 uint32_t *done)
{
   uint32_t total = 0;
   /* Whether direct I/O may still be turned off; the flags are read only on a refusal. */
   bool direct = (file->flags & PLAT_FILE_FLAG_NO_BUFFERING) != 0;
   while (total < count) {
      ssize_t n = isWrite ? pwrite(file->fd, (char *)buffer + total, count - total,
                                   (off_t)(offset + total))
                          : pread(file->fd, (char *)buffer + total, count - total,
                                  (off_t)(offset + total));
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (errno == EINVAL && direct) {
            direct = false;
            int fl = fcntl(file->fd, F_GETFL);
            if (fl > 0 && (fl & O_DIRECT) != 0 && fcntl(file->fd, F_SETFL, fl & ~O_DIRECT) == 0) {
               continue;
            }
            errno = EINVAL;
         }
         int err = errno;
         *done = total;
         PlatError_SetLast(err == EISDIR ? ERROR_INVALID_FUNCTION
                          : err == ENOSPC ? ERROR_DISK_FULL
                          : err == EIO ? (isWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT)
                          : PlatError_FromErrno(err));
         return false;
      }
      if (n == 0) {
         if (isWrite) {
            *done = total;
            PlatError_SetLast(ERROR_DISK_FULL);
            return false;
         }
         break;
      }
      total += (uint32_t)n;
      if (!isWrite && direct && total < count) {
         break;   /* a short direct read ends at the end of the file */
      }
   }
   *done = total;
   return true;
}

static bool
PlatFileCanTransfer(PlatFile *file, bool isWrite)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   if ((file->access & (isWrite ? PLAT_GENERIC_WRITE : PLAT_GENERIC_READ)) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   return true;
}

/* ReadFile / WriteFile at the file pointer. */
static bool
PlatFileAtPointer(PlatFile *file, bool isWrite, void *buffer, uint32_t count, uint32_t *done)
{
   uint32_t moved = 0;
   uint32_t *out = done != nullptr ? done : &moved;
   *out = 0;
   if (!PlatFileCanTransfer(file, isWrite)) {
      return false;
   }
   if ((file->flags & PLAT_FILE_FLAG_OVERLAPPED) != 0) {
      /* An overlapped handle has no file pointer: the position must be given. */
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   off_t pos = PlatFileGetPointer(file);
   if (pos < 0) {
      PlatError_SetFromErrno();
      return false;
   }
   if (!PlatFileAligned(file, buffer, count, (uint64_t)pos)) {
      return false;
   }
   bool ok = PlatFileTransfer(file, isWrite, buffer, count, (uint64_t)pos, out);
   uint32_t saved = PlatError_GetLast();
   PlatFileSetPointerAfter(file, (uint64_t)pos + *out);
   PlatError_SetLast(ok ? ERROR_SUCCESS : saved);
   return ok;
}

bool
PlatFile_Read(PlatFile *file, void *buffer, uint32_t count, uint32_t *done)
{
   return PlatFileAtPointer(file, false, buffer, count, done);
}

bool
PlatFile_Write(PlatFile *file, const void *buffer, uint32_t count, uint32_t *done)
{
   return PlatFileAtPointer(file, true, const_cast<void *>(buffer), count, done);
}

/* ReadFile / WriteFile with an OVERLAPPED position. */
static bool
PlatFileAtOffset(PlatFile *file, bool isWrite, void *buffer, uint32_t count, uint64_t offset,
                 uint32_t *done)
{
   uint32_t moved = 0;
   uint32_t *out = done != nullptr ? done : &moved;
   *out = 0;
   if (!PlatFileCanTransfer(file, isWrite)) {
      return false;
   }
   if (offset > (uint64_t)INT64_MAX - count) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (!PlatFileAligned(file, buffer, count, offset)) {
      return false;
   }
   bool ok = PlatFileTransfer(file, isWrite, buffer, count, offset, out);
   uint32_t err = ok ? ERROR_SUCCESS : PlatError_GetLast();
   if (ok && !isWrite && *out == 0 && count > 0) {
      struct stat st;
      if (fstat(file->fd, &st) == 0 && offset >= (uint64_t)st.st_size) {
         ok = false;
         err = ERROR_HANDLE_EOF;
      }
   }
   if ((file->flags & PLAT_FILE_FLAG_OVERLAPPED) == 0) {
      PlatFileSetPointerAfter(file, offset + *out);
   }
   PlatError_SetLast(ok ? ERROR_SUCCESS : err);
   return ok;
}

bool
PlatFile_ReadAt(PlatFile *file, void *buffer, uint32_t count, uint64_t offset, uint32_t *done)
{
   return PlatFileAtOffset(file, false, buffer, count, offset, done);
}

bool
PlatFile_WriteAt(PlatFile *file, const void *buffer, uint32_t count, uint64_t offset,
                 uint32_t *done)
{
   return PlatFileAtOffset(file, true, const_cast<void *>(buffer), count, offset, done);
}

bool
PlatFile_SetPointer(PlatFile *file, int64_t distance, uint32_t origin, uint64_t *newPosition)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   int whence = origin == PLAT_FILE_BEGIN ? SEEK_SET
              : origin == PLAT_FILE_CURRENT ? SEEK_CUR
              : origin == PLAT_FILE_END ? SEEK_END : -1;
   if (whence < 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   int64_t kept = file->pointer.load();
   if (kept >= 0 && whence == SEEK_CUR && distance == 0) {
      if (newPosition != nullptr) {
         *newPosition = (uint64_t)kept;   /* a query of the pointer the handle keeps */
      }
      return true;
   }
   kept = file->pointer.exchange(-1);
   if (kept >= 0 && whence == SEEK_CUR) {
      /* From the pointer the handle kept: the descriptor's offset is behind it. */
      if (distance <= INT64_MAX - kept) {
         distance += kept;
         whence = SEEK_SET;
      } else {
         (void)lseek(file->fd, (off_t)kept, SEEK_SET);
         kept = -1;
      }
   }
   off_t pos = lseek(file->fd, (off_t)distance, whence);
   if (pos < 0 && kept >= 0) {
      file->pointer.store(kept);   /* a refused move leaves the pointer where it was */
   }
   if (pos < 0) {
      PlatError_SetLast(errno == EINVAL ? ERROR_NEGATIVE_SEEK : PlatError_FromErrno(errno));
      return false;
   }
   if (newPosition != nullptr) {
      *newPosition = (uint64_t)pos;
   }
   return true;
}

bool
PlatFile_SetEndOfFile(PlatFile *file)
{
   if (!PlatFileCanTransfer(file, true)) {
      return false;
   }
   off_t pos = PlatFileGetPointer(file);
   if (pos < 0 || ftruncate(file->fd, pos) != 0) {
      PlatError_SetLast(errno == EFBIG ? ERROR_DISK_FULL : PlatError_FromErrno(errno));
      return false;
   }
   return true;
}

bool
PlatFile_Flush(PlatFile *file)
{
   if (!PlatFileCanTransfer(file, true)) {
      return false;
   }
   if (fsync(file->fd) != 0 && errno != EINVAL && errno != EROFS) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

/* ------------------------------------------------------------------ */
/* Information. */

bool
PlatFile_GetInfo(PlatFile *file, PlatFileInfo *info)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   struct stat st;
   if (!PlatFileStat(file, &st)) {
      return false;
   }
   memset(info, 0, sizeof *info);
   info->attributes = PlatFileAttributesOf(st);
   info->creationTime = PlatFileCreationTime(file->fd, "", AT_EMPTY_PATH, st);
   info->lastAccessTime = PlatFile_FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
   info->lastWriteTime = PlatFile_FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
   info->volumeSerialNumber = (uint64_t)st.st_dev;
   info->fileSize = S_ISDIR(st.st_mode) ? 0 : (uint64_t)st.st_size;
   info->numberOfLinks = (uint32_t)st.st_nlink;
   info->fileIndex = (uint64_t)st.st_ino;
   return true;
}

bool
PlatFile_GetTime(PlatFile *file, uint64_t *creation, uint64_t *lastAccess, uint64_t *lastWrite)
{
   PlatFileInfo info;
   if (!PlatFile_GetInfo(file, &info)) {
      return false;
   }
   if (creation != nullptr) {
      *creation = info.creationTime;
   }
   if (lastAccess != nullptr) {
      *lastAccess = info.lastAccessTime;
   }
   if (lastWrite != nullptr) {
      *lastWrite = info.lastWriteTime;
   }
   return true;
}

/* A FILETIME as the host's time, or "leave it" for none. */
static struct timespec
PlatFileTimespecOf(const uint64_t *fileTime)
{
   struct timespec ts = {0, UTIME_OMIT};
   if (fileTime != nullptr && *fileTime != 0) {
      uint64_t units = *fileTime;
      ts.tv_sec = (time_t)((int64_t)(units / 10000000ULL) - 11644473600LL);
      ts.tv_nsec = (long)((units % 10000000ULL) * 100);
   }
   return ts;
}

bool
PlatFile_SetTime(PlatFile *file, const uint64_t *creation, const uint64_t *lastAccess,
                 const uint64_t *lastWrite)
{
   (void)creation;
   if (!PlatFileCheck(file)) {
      return false;
   }
   struct timespec times[2] = {PlatFileTimespecOf(lastAccess), PlatFileTimespecOf(lastWrite)};
   int rc = futimens(file->fd, times);
   if (rc != 0 && errno == EBADF) {
      /* A handle opened for the attributes alone is a path descriptor. */
      char self[64];
      snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
      rc = utimensat(AT_FDCWD, self, times, 0);
   }
   if (rc != 0) {
      PlatError_SetLast(errno == EPERM || errno == EACCES || errno == EROFS
                           ? ERROR_ACCESS_DENIED
                           : PlatError_FromErrno(errno));
      return false;
   }
   return true;
}

uint32_t
PlatFile_GetType(PlatFile *file)
{
   if (!PlatFileCheck(file)) {
      return PLAT_FILE_TYPE_UNKNOWN;
   }
   struct stat st;
   if (!PlatFileStat(file, &st)) {
      return PLAT_FILE_TYPE_UNKNOWN;
   }
   PlatError_SetLast(0);
   if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
      return PLAT_FILE_TYPE_DISK;
   }
   if (S_ISCHR(st.st_mode)) {
      return PLAT_FILE_TYPE_CHAR;
   }
   if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      return PLAT_FILE_TYPE_PIPE;
   }
   return PLAT_FILE_TYPE_UNKNOWN;
}

/* What a file that is not a regular one is, for PlatFile_NotRegularKind and its path form. */
static const char *
PlatFileKindOfMode(mode_t mode, bool blockDevices)
{
   if (S_ISREG(mode) || (blockDevices && S_ISBLK(mode))) {
      return nullptr;
   }
   return S_ISDIR(mode)    ? "a directory"
          : S_ISFIFO(mode) ? "a FIFO"
          : S_ISSOCK(mode) ? "a socket"
          : S_ISCHR(mode)  ? "a character device"
          : S_ISBLK(mode)  ? "a block device"
                           : "not a file";
}

const char *
PlatFile_NotRegularKind(PlatFile *file, bool blockDevices)
{
   if (file == nullptr || file->magic != PLATFILE_MAGIC) {
      return "not a file";
   }
   if (file->node != nullptr) {
      /* A host device named as a drive: a raw disk where one is meant. */
      return blockDevices ? nullptr : "a device";
   }
   struct stat st;
   if (file->fd < 0 || fstat(file->fd, &st) != 0) {
      return "not a file";
   }
   return PlatFileKindOfMode(st.st_mode, blockDevices);
}

const char *
PlatFile_PathNotRegularKind(const char *path, bool blockDevices)
{
   /* Asked after a failed open too: the open's last error stays the caller's. */
   uint32_t lastError = PlatError_GetLast();
   std::string host = PlatFileHostPath(path);
   struct stat st;
   bool known = !host.empty() && stat(host.c_str(), &st) == 0;
   PlatError_SetLast(lastError);
   return known ? PlatFileKindOfMode(st.st_mode, blockDevices) : nullptr;
}

bool
PlatFile_GetSize(PlatFile *file, uint64_t *size)
{
   PlatFileInfo info;
   if (!PlatFile_GetInfo(file, &info)) {
      return false;
   }
   *size = info.fileSize;
   return true;
}

/* stat of a path with the Windows errors of a failed lookup. */
static bool
PlatFileStatPath(const char *path, std::string *host, struct stat *st)
{
   *host = PlatFileHostPath(path);
   if (host->empty()) {
      return false;
   }
   if (stat(host->c_str(), st) != 0) {
      PlatError_SetLast(PlatFileLookupError(*host, errno));
      return false;
   }
   return true;
}

uint32_t
PlatFile_GetAttributes(const char *path)
{
   std::string host;
   struct stat st;
   if (!PlatFileStatPath(path, &host, &st)) {
      return PLAT_INVALID_FILE_ATTRIBUTES;
   }
   return PlatFileAttributesOf(st);
}

bool
PlatFile_GetAttributesEx(const char *path, PlatFileAttributeData *data)
{
   std::string host;
   struct stat st;
   if (!PlatFileStatPath(path, &host, &st)) {
      return false;
   }
   memset(data, 0, sizeof *data);
   data->attributes = PlatFileAttributesOf(st);
   data->creationTime = PlatFileCreationTime(AT_FDCWD, host.c_str(), 0, st);
   data->lastAccessTime = PlatFile_FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
   data->lastWriteTime = PlatFile_FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
   data->fileSize = S_ISDIR(st.st_mode) ? 0 : (uint64_t)st.st_size;
   return true;
}

/* ------------------------------------------------------------------ */
/* Path calls checked against open handles. */

bool
PlatFile_AppendOnce(const char *path, const void *bytes, uint32_t count)
{
   std::string host = PlatFileHostPath(path);
   if (host.empty()) {
      return false;
   }
   int fd;
   do {
      fd = open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      PlatError_SetLast(PlatFileLookupError(host, errno));
      return false;
   }
   ssize_t done;
   do {
      done = write(fd, bytes, count);
   } while (done < 0 && errno == EINTR);
   int writeErrno = errno;
   close(fd);
   if (done != static_cast<ssize_t>(count)) {
      PlatError_SetLast(done < 0 ? PlatError_FromErrno(writeErrno) : ERROR_DISK_FULL);
      return false;
   }
   return true;
}

bool
PlatFile_Delete(const char *path)
{
   std::string host = PlatFileHostPath(path);
   if (host.empty()) {
      return false;
   }
   struct stat st;
   if (lstat(host.c_str(), &st) != 0) {
      PlatError_SetLast(PlatFileLookupError(host, errno));
      return false;
   }
   if (S_ISDIR(st.st_mode)) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   int fd = -2;
   if (S_ISREG(st.st_mode)) {
      if ((st.st_mode & 0222) == 0) {
         PlatError_SetLast(ERROR_ACCESS_DENIED);   /* the read-only attribute */
         return false;
      }
      fd = PlatFileEnterDelete(host);
      if (fd == -1) {
         return false;
      }
   }
   int rc = unlink(host.c_str());
   int err = errno;
   if (fd >= 0) {
      close(fd);
   }
   if (rc != 0) {
      PlatError_SetLast(PlatFileLookupError(host, err));
      return false;
   }
   return true;
}

bool
PlatFile_Move(const char *from, const char *to)
{
   std::string hostFrom = PlatFileHostPath(from);
   if (hostFrom.empty()) {
      return false;
   }
   std::string hostTo = PlatFileHostPath(to);
   if (hostTo.empty()) {
      return false;
   }
   struct stat st;
   if (lstat(hostFrom.c_str(), &st) != 0) {
      PlatError_SetLast(PlatFileLookupError(hostFrom, errno));
      return false;
   }
   int fd = -2;
   if (S_ISREG(st.st_mode)) {
      fd = PlatFileEnterDelete(hostFrom);
      if (fd == -1) {
         return false;
      }
   }
   int rc = renameat2(AT_FDCWD, hostFrom.c_str(), AT_FDCWD, hostTo.c_str(), RENAME_NOREPLACE);
   if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      /* No RENAME_NOREPLACE on this file system: test, then rename. */
      struct stat target;
      if (lstat(hostTo.c_str(), &target) == 0) {
         errno = EEXIST;
      } else {
         rc = rename(hostFrom.c_str(), hostTo.c_str());
      }
   }
   int err = errno;
   if (fd >= 0) {
      close(fd);
   }
   if (rc != 0) {
      PlatError_SetLast(err == EEXIST || err == ENOTEMPTY ? ERROR_ALREADY_EXISTS
                       : err == EXDEV ? ERROR_NOT_SAME_DEVICE
                       : err == ENOENT ? PlatFileLookupError(hostTo, err)
                       : PlatError_FromErrno(err));
      return false;
   }
   return true;
}

/* ------------------------------------------------------------------ */
/* Security. */

bool
PlatFile_AccessCheck(const char *path, uint32_t access, bool *granted)
{
   std::string host;
   struct stat st;
   if (!PlatFileStatPath(path, &host, &st)) {
      return false;
   }
   int mode = 0;
   if ((access & PLAT_GENERIC_READ) != 0) {
      mode |= R_OK;
   }
   if ((access & PLAT_GENERIC_WRITE) != 0) {
      mode |= W_OK | (S_ISDIR(st.st_mode) ? X_OK : 0);
   }
   if ((access & PLAT_GENERIC_EXECUTE) != 0) {
      mode |= X_OK;
   }
   if (mode == 0) {
      *granted = true;
      return true;
   }
   if (faccessat(AT_FDCWD, host.c_str(), mode, AT_EACCESS) == 0) {
      *granted = true;
      return true;
   }
   if (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY) {
      *granted = false;
      return true;
   }
   PlatError_SetLast(PlatFileLookupError(host, errno));
   return false;
}

bool
PlatFile_SetEveryoneAccess(const char *path, bool everyoneWrite, bool ownerOnlyDelete)
{
   std::string host;
   struct stat st;
   if (!PlatFileStatPath(path, &host, &st)) {
      return false;
   }
   mode_t mode;
   if (S_ISDIR(st.st_mode)) {
      mode = everyoneWrite ? 0777 : 0755;
      if (ownerOnlyDelete) {
         mode |= S_ISVTX;
      }
   } else {
      mode = everyoneWrite ? 0666 : 0644;
   }
   if (chmod(host.c_str(), mode) != 0) {
      PlatError_SetLast(errno == EPERM ? ERROR_ACCESS_DENIED : PlatError_FromErrno(errno));
      return false;
   }
   return true;
}

/* ------------------------------------------------------------------ */
/* Device controls. */

/*
 * The disk controls of a drive whose image stands in: the length is the
 * image's size, the geometry 255 heads of 63 sectors of 512 bytes over as
 * many cylinders as the size holds (a fixed disk). An image has no ATA
 * identity: the SMART query fails as on a drive without it.
 */
static bool
PlatFileDriveControl(PlatFile *file, uint32_t code, void *output, uint32_t outputLength,
                     uint32_t *returned)
{
   if (!file->drive || code == PLAT_SMART_RCV_DRIVE_DATA) {
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return false;
   }
   struct stat st;
   if (!PlatFileStat(file, &st)) {
      return false;
   }
   uint64_t length = (uint64_t)st.st_size;
   uint8_t answer[24] = {};
   uint32_t answerLength;
   if (code == PLAT_IOCTL_DISK_GET_LENGTH_INFO) {
      memcpy(answer, &length, 8);
      answerLength = 8;
   } else {
      uint64_t cylinders = length / (255ull * 63 * 512);
      uint32_t words[4] = {12 /* fixed media */, 255, 63, 512};
      memcpy(answer, &cylinders, 8);
      memcpy(answer + 8, words, sizeof words);
      answerLength = 24;
   }
   if (output == nullptr || outputLength < answerLength) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   memcpy(output, answer, answerLength);
   if (returned != nullptr) {
      *returned = answerLength;
   }
   return true;
}

bool
PlatFile_DeviceIoControl(PlatFile *file, uint32_t code, const void *input, uint32_t inputLength,
                         void *output, uint32_t outputLength, uint32_t *returned)
{
   if (returned != nullptr) {
      *returned = 0;
   }
   if (!PlatFileCheck(file)) {
      return false;
   }
   if (file->device != nullptr) {
      return PlatDevice_Control(file->device, code, input, inputLength, output, outputLength,
                                returned);
   }
   if (file->node != nullptr) {
      return PlatDevNodeControl(*file->node, file->fd, code, input, inputLength, output,
                                outputLength, returned);
   }
   if (code == PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY || code == PLAT_IOCTL_DISK_GET_LENGTH_INFO ||
       code == PLAT_SMART_RCV_DRIVE_DATA) {
      return PlatFileDriveControl(file, code, output, outputLength, returned);
   }
   if (code == PLAT_FSCTL_SET_SPARSE) {
      struct stat st;
      if (!PlatFileStat(file, &st)) {
         return false;
      }
      if (!S_ISREG(st.st_mode)) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      return true;
   }
   PlatError_SetLast(ERROR_INVALID_FUNCTION);
   return false;
}

bool
PlatFile_GetLogicalSectorSize(PlatFile *file, uint32_t *bytesPerSector)
{
   if (!PlatFileCheck(file)) {
      return false;
   }
   *bytesPerSector = 512;
   struct stat st;
   if (!PlatFileStat(file, &st)) {
      return false;
   }
   if (S_ISBLK(st.st_mode)) {
      int size = 0;
      if (ioctl(file->fd, BLKSSZGET, &size) == 0 && size > 0) {
         *bytesPerSector = (uint32_t)size;
      }
      return true;
   }
#ifdef STATX_DIOALIGN
   struct statx stx;
   if (statx(file->fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 &&
       (stx.stx_mask & STATX_DIOALIGN) != 0 && stx.stx_dio_offset_align != 0) {
      *bytesPerSector = stx.stx_dio_offset_align;
   }
#endif
   return true;
}
