/*
 * crashShim.cpp --
 *
 *    A library preloaded (LD_PRELOAD) into a writer under test: it records
 *    every call that changes a file or a name below one directory, so that
 *    the crash-state harness (crashState.h) can rebuild what a power cut
 *    at any moment of the run may have left on disk.
 *
 *    Environment:
 *      PQ_CRASH_DIR        the directory whose files are recorded (absolute)
 *      PQ_CRASH_LOG        the log the records are appended to
 *      PQ_CRASH_DROP_SYNC  N: the N-th sync of a recorded file (counting
 *                          from 1) is made but left out of the log, as if
 *                          the writer had skipped it (the harness's own test)
 *
 *    The records (crashLog.h) name files by inode for their data and by
 *    path (relative to PQ_CRASH_DIR) for their names. A write to standard
 *    output through write() is kept as a note: the writer's own word of
 *    what it has acknowledged, in order with its file calls.
 *
 *    Streams: stdio writes a stream's buffer with libc's own internal
 *    calls, which no preloaded library sees, so a stream opened for
 *    writing on a recorded file is handed out as a cookie stream whose
 *    writes go through write() here; fileno() answers its descriptor.
 *    A shared writable mapping of a recorded file cannot be followed: it
 *    is logged as such and the harness refuses the run. A database's
 *    shared-memory index ("-shm") is not recorded: it is rebuilt from the
 *    database's write-ahead log whenever the database opens after a boot.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crashLog.h"

namespace {

pthread_mutex_t shimLock = PTHREAD_MUTEX_INITIALIZER;

template <typename Fn>
Fn
Real(const char *name)
{
   return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static auto real_##name = Real<decltype(&::name)>(#name)

struct Config {
   std::string dir;   /* lexically normal, no trailing '/' */
   int logFd = -1;
   long dropSync = 0;
   long syncs = 0;
   bool ready = false;
};

/* What the shim knows of a descriptor: recorded or not, its inode, its name when a directory. */
struct FdInfo {
   bool tracked = false;
   bool isDir = false;
   uint64_t ino = 0;
   std::string name;
};

const int kMaxFd = 65536;
std::vector<FdInfo> *fds;
Config *config;

std::string
Normal(const std::string &path)
{
   std::vector<std::string> parts;
   size_t i = 0;
   while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) {
         j = path.size();
      }
      std::string part = path.substr(i, j - i);
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      i = j + 1;
   }
   std::string out;
   for (const std::string &p : parts) {
      out += "/" + p;
   }
   return out.empty() ? "/" : out;
}

/* Called with shimLock held. */
bool
Ready()
{
   if (config == nullptr) {
      config = new Config;
      fds = new std::vector<FdInfo>(kMaxFd);
      const char *dir = getenv("PQ_CRASH_DIR");
      const char *log = getenv("PQ_CRASH_LOG");
      if (dir != nullptr && log != nullptr && dir[0] == '/') {
         REAL(open);
         config->dir = Normal(dir);
         config->logFd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
         const char *drop = getenv("PQ_CRASH_DROP_SYNC");
         config->dropSync = drop != nullptr ? strtol(drop, nullptr, 10) : 0;
         config->ready = config->logFd >= 0;
      }
   }
   return config->ready;
}

/* Makes the log at load, so that a run that changed nothing still shows the shim was there. */
__attribute__((constructor)) void
ShimLoaded()
{
   pthread_mutex_lock(&shimLock);
   Ready();
   pthread_mutex_unlock(&shimLock);
}

std::string
FdPath(int fd)
{
   char link[64];
   char buf[4096];
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = readlink(link, buf, sizeof buf - 1);
   return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

/* path (at dirfd) relative to the recorded directory; false when outside it. */
bool
Relative(int dirfd, const char *path, std::string *rel)
{
   if (path == nullptr) {
      return false;
   }
   std::string full;
   if (path[0] == '/') {
      full = path;
   } else if (dirfd == AT_FDCWD) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
         return false;
      }
      full = std::string(cwd) + "/" + path;
   } else {
      full = FdPath(dirfd) + "/" + path;
   }
   full = Normal(full);
   /* A database's shared-memory index is rebuilt from its log at open: no state of its own. */
   if (full.size() > 4 && full.compare(full.size() - 4, 4, "-shm") == 0) {
      return false;
   }
   const std::string &dir = config->dir;
   if (full == dir) {
      *rel = ".";
      return true;
   }
   if (full.compare(0, dir.size(), dir) == 0 && full[dir.size()] == '/') {
      *rel = full.substr(dir.size() + 1);
      return true;
   }
   return false;
}

void
Emit(CrashOp op, uint64_t ino, uint64_t offset, uint64_t length, const std::string &name,
     const void *data, size_t dataLen)
{
   CrashRecord r = {};
   r.op = (uint32_t)op;
   r.nameLen = (uint32_t)name.size();
   r.ino = ino;
   r.offset = offset;
   r.length = length;
   r.dataLen = dataLen;
   std::vector<char> buf(sizeof r + name.size() + dataLen);
   memcpy(buf.data(), &r, sizeof r);
   memcpy(buf.data() + sizeof r, name.data(), name.size());
   if (dataLen > 0) {
      memcpy(buf.data() + sizeof r + name.size(), data, dataLen);
   }
   REAL(write);
   size_t done = 0;
   while (done < buf.size()) {
      ssize_t n = real_write(config->logFd, buf.data() + done, buf.size() - done);
      if (n <= 0) {
         abort();   /* a log with a hole would make every state a lie */
      }
      done += (size_t)n;
   }
}

FdInfo *
Tracked(int fd)
{
   if (fd < 0 || fd >= kMaxFd || !Ready()) {
      return nullptr;
   }
   FdInfo *info = &(*fds)[fd];
   return info->tracked ? info : nullptr;
}

bool
Exists(int dirfd, const char *path)
{
   struct stat st;
   return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/* After an open of path at dirfd gave fd: starts following it when it is ours. */
void
Opened(int dirfd, const char *path, int flags, bool existed, int fd)
{
   std::string rel;
   struct stat st;
   if (fd < 0 || fd >= kMaxFd || !Ready() || !Relative(dirfd, path, &rel) ||
       fstat(fd, &st) != 0) {
      return;
   }
   FdInfo &info = (*fds)[fd];
   info.tracked = true;
   info.isDir = S_ISDIR(st.st_mode);
   info.ino = st.st_ino;
   info.name = rel;
   if (!existed) {
      Emit(CrashOp::Create, st.st_ino, 0, 0, rel, nullptr, 0);
   } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
      Emit(CrashOp::Truncate, st.st_ino, 0, 0, "", nullptr, 0);
   }
}

int
OpenAt(int dirfd, const char *path, int flags, mode_t mode)
{
   REAL(openat);
   pthread_mutex_lock(&shimLock);
   bool existed = !Ready() || (flags & O_CREAT) == 0 || Exists(dirfd, path);
   int fd = real_openat(dirfd, path, flags, mode);
   int saved = errno;
   Opened(dirfd, path, flags, existed, fd);
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return fd;
}

mode_t
ModeArg(int flags, va_list ap)
{
   return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

/* The file position a write at fd without an offset lands at. */
uint64_t
Position(int fd)
{
   int fl = fcntl(fd, F_GETFL);
   if (fl >= 0 && (fl & O_APPEND) != 0) {
      struct stat st;
      return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
   }
   off_t at = lseek(fd, 0, SEEK_CUR);
   return at < 0 ? 0 : (uint64_t)at;
}

/* The first n bytes (when n > 0) of what iov holds. */
std::vector<char>
Gathered(const struct iovec *iov, int iovcnt, ssize_t n)
{
   std::vector<char> data;
   size_t left = n > 0 ? (size_t)n : 0;
   for (int i = 0; i < iovcnt && left > 0; i++) {
      size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
      data.insert(data.end(), (const char *)iov[i].iov_base, (const char *)iov[i].iov_base + take);
      left -= take;
   }
   return data;
}

/* A write of n bytes at (offset, or the file position when offset < 0). */
template <typename Call>
ssize_t
Written(int fd, const struct iovec *iov, int iovcnt, off_t offset, Call call)
{
   pthread_mutex_lock(&shimLock);
   FdInfo *info = Tracked(fd);
   if (info == nullptr) {
      bool note = fd == STDOUT_FILENO && config != nullptr && config->ready;
      pthread_mutex_unlock(&shimLock);
      ssize_t n = call();
      if (note && n > 0) {
         int saved = errno;
         pthread_mutex_lock(&shimLock);
         std::vector<char> text = Gathered(iov, iovcnt, n);
         Emit(CrashOp::Note, 0, 0, 0, "", text.data(), text.size());
         pthread_mutex_unlock(&shimLock);
         errno = saved;
      }
      return n;
   }
   uint64_t at = offset >= 0 ? (uint64_t)offset : Position(fd);
   ssize_t n = call();
   int saved = errno;
   std::vector<char> data = Gathered(iov, iovcnt, n);
   if (!data.empty()) {
      Emit(CrashOp::Write, info->ino, at, data.size(), "", data.data(), data.size());
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return n;
}

int
Synced(int fd, int (*call)(int))
{
   pthread_mutex_lock(&shimLock);
   int rc = call(fd);
   int saved = errno;
   FdInfo *info = Tracked(fd);
   if (rc == 0 && info != nullptr) {
      config->syncs++;
      if (config->syncs != config->dropSync) {
         Emit(info->isDir ? CrashOp::SyncDir : CrashOp::Sync, info->ino, 0, 0, info->name,
              nullptr, 0);
      }
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

/* A call on one name (unlink, mkdir, rmdir) recorded as op when it succeeded. */
template <typename Call>
int
Named(CrashOp op, int dirfd, const char *path, Call call)
{
   pthread_mutex_lock(&shimLock);
   int rc = call();
   int saved = errno;
   std::string rel;
   if (rc == 0 && Ready() && Relative(dirfd, path, &rel)) {
      Emit(op, 0, 0, 0, rel, nullptr, 0);
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

int
RenamedAt(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
          unsigned int flags)
{
   REAL(renameat2);
   pthread_mutex_lock(&shimLock);
   int rc = real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
   int saved = errno;
   std::string from;
   std::string to;
   if (rc == 0 && Ready()) {
      bool inFrom = Relative(olddirfd, oldpath, &from);
      bool inTo = Relative(newdirfd, newpath, &to);
      if (inFrom && inTo) {
         Emit(CrashOp::Rename, flags, 0, from.size(), from + to, nullptr, 0);
      } else if (inFrom) {
         Emit(CrashOp::Unlink, 0, 0, 0, from, nullptr, 0);
      } else if (inTo) {
         Emit(CrashOp::Unrecorded, 0, 0, 0, "a file moved in from outside: " + to, nullptr, 0);
      }
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

int
Resized(int fd, uint64_t length, int (*call)(int, off_t), off_t arg)
{
   pthread_mutex_lock(&shimLock);
   int rc = call(fd, arg);
   int saved = errno;
   FdInfo *info = Tracked(fd);
   if (rc == 0 && info != nullptr) {
      Emit(CrashOp::Truncate, info->ino, 0, length, "", nullptr, 0);
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

/* Cookie streams over a recorded descriptor. */
ssize_t
CookieWrite(void *cookie, const char *buf, size_t size)
{
   return write((int)(intptr_t)cookie, buf, size);
}

ssize_t
CookieRead(void *cookie, char *buf, size_t size)
{
   return read((int)(intptr_t)cookie, buf, size);
}

int
CookieSeek(void *cookie, off64_t *offset, int whence)
{
   off_t at = lseek((int)(intptr_t)cookie, *offset, whence);
   if (at < 0) {
      return -1;
   }
   *offset = at;
   return 0;
}

int
CookieClose(void *cookie)
{
   return close((int)(intptr_t)cookie);
}

struct CookieStream {
   FILE *stream;
   int fd;
};
std::vector<CookieStream> *cookies;

bool
WritesMode(const char *mode)
{
   return strpbrk(mode, "wa+") != nullptr;
}

/* A cookie stream over fd when it is recorded and mode writes; NULL otherwise. */
FILE *
CookieOver(int fd, const char *mode)
{
   pthread_mutex_lock(&shimLock);
   bool ours = Tracked(fd) != nullptr && WritesMode(mode);
   pthread_mutex_unlock(&shimLock);
   if (!ours) {
      return nullptr;
   }
   if (strchr(mode, 'a') != nullptr) {
      lseek(fd, 0, SEEK_END);
   }
   cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
   FILE *stream = fopencookie((void *)(intptr_t)fd, mode, io);
   if (stream != nullptr) {
      pthread_mutex_lock(&shimLock);
      if (cookies == nullptr) {
         cookies = new std::vector<CookieStream>;
      }
      cookies->push_back({stream, fd});
      pthread_mutex_unlock(&shimLock);
   }
   return stream;
}

int
StreamFlags(const char *mode)
{
   int flags = strchr(mode, '+') != nullptr ? O_RDWR : strchr(mode, 'r') ? O_RDONLY : O_WRONLY;
   if (strchr(mode, 'w') != nullptr) {
      flags |= O_CREAT | O_TRUNC;
   }
   if (strchr(mode, 'a') != nullptr) {
      flags |= O_CREAT | O_APPEND;
   }
   if (strchr(mode, 'e') != nullptr) {
      flags |= O_CLOEXEC;
   }
   if (strchr(mode, 'x') != nullptr) {
      flags |= O_EXCL;
   }
   return flags;
}

FILE *
OpenStream(const char *path, const char *mode, FILE *(*real)(const char *, const char *))
{
   std::string rel;
   pthread_mutex_lock(&shimLock);
   bool ours = Ready() && WritesMode(mode) && Relative(AT_FDCWD, path, &rel);
   pthread_mutex_unlock(&shimLock);
   if (!ours) {
      return real(path, mode);
   }
   int fd = OpenAt(AT_FDCWD, path, StreamFlags(mode), 0666);
   if (fd < 0) {
      return nullptr;
   }
   FILE *stream = CookieOver(fd, mode);
   if (stream == nullptr) {
      close(fd);
   }
   return stream;
}

}  // namespace

extern "C" {

int
open(const char *path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = ModeArg(flags, ap);
   va_end(ap);
   return OpenAt(AT_FDCWD, path, flags, mode);
}

int
openat(int dirfd, const char *path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = ModeArg(flags, ap);
   va_end(ap);
   return OpenAt(dirfd, path, flags, mode);
}

int
__open_2(const char *path, int flags)
{
   return OpenAt(AT_FDCWD, path, flags, 0);
}

int
__openat_2(int dirfd, const char *path, int flags)
{
   return OpenAt(dirfd, path, flags, 0);
}

int
creat(const char *path, mode_t mode)
{
   return OpenAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int
close(int fd)
{
   REAL(close);
   pthread_mutex_lock(&shimLock);
   if (fd >= 0 && fd < kMaxFd && fds != nullptr) {
      (*fds)[fd] = FdInfo();
   }
   int rc = real_close(fd);
   int saved = errno;
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

int
dup(int fd)
{
   REAL(dup);
   pthread_mutex_lock(&shimLock);
   int rc = real_dup(fd);
   if (rc >= 0 && rc < kMaxFd && Tracked(fd) != nullptr) {
      (*fds)[rc] = (*fds)[fd];
   }
   pthread_mutex_unlock(&shimLock);
   return rc;
}

int
dup2(int fd, int to)
{
   REAL(dup2);
   pthread_mutex_lock(&shimLock);
   int rc = real_dup2(fd, to);
   if (rc >= 0 && rc < kMaxFd && fds != nullptr && rc != fd) {
      FdInfo *from = Tracked(fd);
      (*fds)[rc] = from != nullptr ? *from : FdInfo();
   }
   pthread_mutex_unlock(&shimLock);
   return rc;
}

int
dup3(int fd, int to, int flags)
{
   REAL(dup3);
   pthread_mutex_lock(&shimLock);
   int rc = real_dup3(fd, to, flags);
   if (rc >= 0 && rc < kMaxFd && fds != nullptr) {
      FdInfo *from = Tracked(fd);
      (*fds)[rc] = from != nullptr ? *from : FdInfo();
   }
   pthread_mutex_unlock(&shimLock);
   return rc;
}

/* Only the duplicating commands are followed (the others pass by without the lock). */
int
fcntl(int fd, int cmd, ...)
{
   REAL(fcntl);
   va_list ap;
   va_start(ap, cmd);
   void *arg = va_arg(ap, void *);
   va_end(ap);
   if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) {
      return real_fcntl(fd, cmd, arg);
   }
   pthread_mutex_lock(&shimLock);
   int rc = real_fcntl(fd, cmd, arg);
   int saved = errno;
   if (rc >= 0 && rc < kMaxFd && Tracked(fd) != nullptr) {
      (*fds)[rc] = (*fds)[fd];
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

ssize_t
write(int fd, const void *buf, size_t count)
{
   REAL(write);
   struct iovec iov = {const_cast<void *>(buf), count};
   return Written(fd, &iov, 1, -1, [&] { return real_write(fd, buf, count); });
}

ssize_t
pwrite(int fd, const void *buf, size_t count, off_t offset)
{
   REAL(pwrite);
   struct iovec iov = {const_cast<void *>(buf), count};
   return Written(fd, &iov, 1, offset, [&] { return real_pwrite(fd, buf, count, offset); });
}

ssize_t
writev(int fd, const struct iovec *iov, int iovcnt)
{
   REAL(writev);
   return Written(fd, iov, iovcnt, -1, [&] { return real_writev(fd, iov, iovcnt); });
}

ssize_t
pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
   REAL(pwritev);
   return Written(fd, iov, iovcnt, offset, [&] { return real_pwritev(fd, iov, iovcnt, offset); });
}

ssize_t
pwritev2(int fd, const struct iovec *iov, int iovcnt, off_t offset, int flags)
{
   REAL(pwritev2);
   return Written(fd, iov, iovcnt, offset,
                  [&] { return real_pwritev2(fd, iov, iovcnt, offset, flags); });
}

int
fsync(int fd)
{
   REAL(fsync);
   return Synced(fd, real_fsync);
}

int
fdatasync(int fd)
{
   REAL(fdatasync);
   return Synced(fd, real_fdatasync);
}

int
ftruncate(int fd, off_t length)
{
   REAL(ftruncate);
   return Resized(fd, (uint64_t)length, real_ftruncate, length);
}

int
truncate(const char *path, off_t length)
{
   int fd = open(path, O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   int rc = ftruncate(fd, length);
   int saved = errno;
   close(fd);
   errno = saved;
   return rc;
}

int
fallocate(int fd, int mode, off_t offset, off_t len)
{
   REAL(fallocate);
   pthread_mutex_lock(&shimLock);
   struct stat before;
   bool grows = false;
   FdInfo *info = Tracked(fd);
   if (info != nullptr && (mode & FALLOC_FL_KEEP_SIZE) == 0 && fstat(fd, &before) == 0) {
      grows = offset + len > before.st_size;
   }
   if (info != nullptr && mode != 0 && (mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
      Emit(CrashOp::Unrecorded, 0, 0, 0, "fallocate that changes content: " + info->name,
           nullptr, 0);
   }
   int rc = real_fallocate(fd, mode, offset, len);
   int saved = errno;
   if (rc == 0 && grows) {
      Emit(CrashOp::Grow, info->ino, 0, (uint64_t)(offset + len), "", nullptr, 0);
   }
   pthread_mutex_unlock(&shimLock);
   errno = saved;
   return rc;
}

int
posix_fallocate(int fd, off_t offset, off_t len)
{
   int rc = fallocate(fd, 0, offset, len);
   return rc == 0 ? 0 : errno;
}

int
rename(const char *from, const char *to)
{
   return RenamedAt(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int
renameat(int fromdir, const char *from, int todir, const char *to)
{
   return RenamedAt(fromdir, from, todir, to, 0);
}

int
renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags)
{
   return RenamedAt(fromdir, from, todir, to, flags);
}

int
unlink(const char *path)
{
   REAL(unlink);
   return Named(CrashOp::Unlink, AT_FDCWD, path, [&] { return real_unlink(path); });
}

int
unlinkat(int dirfd, const char *path, int flags)
{
   REAL(unlinkat);
   return Named((flags & AT_REMOVEDIR) != 0 ? CrashOp::Rmdir : CrashOp::Unlink, dirfd, path,
                [&] { return real_unlinkat(dirfd, path, flags); });
}

int
remove(const char *path)
{
   REAL(remove);
   struct stat st;
   bool dir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
   return Named(dir ? CrashOp::Rmdir : CrashOp::Unlink, AT_FDCWD, path,
                [&] { return real_remove(path); });
}

int
mkdir(const char *path, mode_t mode)
{
   REAL(mkdir);
   return Named(CrashOp::Mkdir, AT_FDCWD, path, [&] { return real_mkdir(path, mode); });
}

int
mkdirat(int dirfd, const char *path, mode_t mode)
{
   REAL(mkdirat);
   return Named(CrashOp::Mkdir, dirfd, path, [&] { return real_mkdirat(dirfd, path, mode); });
}

int
rmdir(const char *path)
{
   REAL(rmdir);
   return Named(CrashOp::Rmdir, AT_FDCWD, path, [&] { return real_rmdir(path); });
}

void *
mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
   REAL(mmap);
   if ((prot & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0) {
      pthread_mutex_lock(&shimLock);
      FdInfo *info = Tracked(fd);
      if (info != nullptr) {
         Emit(CrashOp::Unrecorded, 0, 0, 0, "a shared writable mapping of " + info->name,
              nullptr, 0);
      }
      pthread_mutex_unlock(&shimLock);
   }
   return real_mmap(addr, length, prot, flags, fd, offset);
}

FILE *
fopen(const char *path, const char *mode)
{
   REAL(fopen);
   return OpenStream(path, mode, real_fopen);
}

FILE *
fdopen(int fd, const char *mode)
{
   REAL(fdopen);
   FILE *stream = CookieOver(fd, mode);
   return stream != nullptr ? stream : real_fdopen(fd, mode);
}

int
fileno(FILE *stream)
{
   REAL(fileno);
   pthread_mutex_lock(&shimLock);
   int fd = -1;
   if (cookies != nullptr) {
      for (const CookieStream &c : *cookies) {
         if (c.stream == stream) {
            fd = c.fd;
         }
      }
   }
   pthread_mutex_unlock(&shimLock);
   return fd >= 0 ? fd : real_fileno(stream);
}

int
fclose(FILE *stream)
{
   REAL(fclose);
   pthread_mutex_lock(&shimLock);
   if (cookies != nullptr) {
      for (size_t i = 0; i < cookies->size(); i++) {
         if ((*cookies)[i].stream == stream) {
            cookies->erase(cookies->begin() + (long)i);
            break;
         }
      }
   }
   pthread_mutex_unlock(&shimLock);
   return real_fclose(stream);
}

/* The 64-bit names are the same calls on this host (off_t is 64 bits). */
int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
int __open64_2(const char *path, int flags) __attribute__((alias("__open_2")));
int creat64(const char *path, mode_t mode) __attribute__((alias("creat")));
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
   __attribute__((alias("pwrite")));
ssize_t pwritev64(int fd, const struct iovec *iov, int iovcnt, off_t offset)
   __attribute__((alias("pwritev")));
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));
int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
int fallocate64(int fd, int mode, off_t offset, off_t len) __attribute__((alias("fallocate")));
int posix_fallocate64(int fd, off_t offset, off_t len) __attribute__((alias("posix_fallocate")));
void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
   __attribute__((alias("mmap")));
FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));

}  // extern "C"
