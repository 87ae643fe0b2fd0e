/*
 * platMutex.cpp --
 *
 *    Named mutexes as lock files (platform/platMutex.h), held with an
 *    open-file-description write lock on the file's first byte: taking it
 *    without waiting tests and takes the name in one step, so two creators
 *    never both hold it, and an opener only probes it (F_OFD_GETLK), so it
 *    never takes it from a concurrent creator.
 *
 *    Every handle also holds a read lock on the second byte while it is
 *    open, so the last handle to close knows it is the last (the write
 *    lock on that byte is then free to it) and removes both files, as the
 *    named object goes with its last handle. A handle takes its read lock
 *    only after it opened the file and then checks that the name still
 *    leads to the file it holds (else it opens the name again): a file
 *    removed meanwhile is never used, because its remover holds the write
 *    lock, which the newcomer's read lock waits for, until both are gone.
 */
#include "platform/platMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platRoot.h"
#include "platform/platSocketPathInt.h"

/*
 * A binary gate with timed takes, over a mutex and a condition variable
 * (a timed mutex's timed lock is not seen by the thread checker).
 */
struct Gate {
   std::mutex lock;
   std::condition_variable freed;
   bool held = false;

   void unlock()
   {
      {
         std::lock_guard<std::mutex> hold(lock);
         held = false;
      }
      freed.notify_one();
   }
};

struct PlatMutex {
   int fd;                 /* the lock file; holds the lock when this handle created the mutex */
   std::string path;       /* the lock file's path */
   std::string ownPath;    /* the ownership lock file "<name>.own" */
   /* Ownership; gate is held by the owning thread while it owns. */
   Gate gate;
   std::mutex state;       /* guards ownFd, owner and count */
   int ownFd = -1;
   std::thread::id owner;
   unsigned count = 0;
};

namespace {

/* The lock file path of the name; empty with the error set. */
std::string
LockFilePath(const char *name)
{
   if (name == nullptr || *name == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return std::string();
   }
   char *dir = PlatRoot_EnsureDir("mutexes");
   if (dir == nullptr) {
      return std::string();
   }
   std::string path = std::string(dir) + "/" + PlatSocketFileName(name);
   free(dir);
   return path;
}

int
OpenPath(const std::string &path)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
   if (fd < 0) {
      PlatError_SetFromErrno();
   }
   return fd;
}

struct flock
WholeFile(short type)
{
   struct flock lk = {};
   lk.l_type = type;
   lk.l_whence = SEEK_SET;
   return lk;
}

/* The lock of one byte of the name file: kNameByte the name's, kHandleByte the handles'. */
const off_t kNameByte = 0;
const off_t kHandleByte = 1;

struct flock
OneByte(short type, off_t at)
{
   struct flock lk = WholeFile(type);
   lk.l_start = at;
   lk.l_len = 1;
   return lk;
}

/*
 * The lock file of the name, opened (created when missing) with this
 * handle's read lock on the handles' byte, and still the file the name
 * leads to; -1 with the error set.
 */
int
OpenLockFile(const char *name, std::string *path)
{
   *path = LockFilePath(name);
   if (path->empty()) {
      return -1;
   }
   for (;;) {
      int fd = OpenPath(*path);
      if (fd < 0) {
         return -1;
      }
      struct flock lk = OneByte(F_RDLCK, kHandleByte);
      int rc;
      while ((rc = fcntl(fd, F_OFD_SETLKW, &lk)) != 0 && errno == EINTR) {
      }
      struct stat held, named;
      if (rc != 0 || fstat(fd, &held) != 0) {
         PlatError_SetFromErrno();
         close(fd);
         return -1;
      }
      if (stat(path->c_str(), &named) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino) {
         return fd;
      }
      close(fd);   /* removed by its last handle meanwhile: the name anew */
   }
}

/*
 * Closes a handle's lock file; the last handle of the name removes the
 * name's files (its write lock on the handles' byte keeps a newcomer off
 * them until they are gone).
 */
void
CloseLockFile(int fd, const std::string &path, const std::string &ownPath)
{
   struct flock lk = OneByte(F_WRLCK, kHandleByte);
   if (fcntl(fd, F_OFD_SETLK, &lk) == 0) {
      unlink(ownPath.c_str());
      unlink(path.c_str());
   }
   close(fd);
}

/*
 * The handles this process has open, for its exit: a process ends with
 * its handles closed, so the last ones of a name remove its files then
 * too (a handle that lives as long as its process, the installer's log
 * mutex, say). Only the process that made them does this, not a forked
 * child that exits through exit(): it shares their locks.
 */
std::mutex openLock;
std::set<PlatMutex *> *openHandles = nullptr;   /* guarded by openLock; never freed */
pid_t openPid = 0;

void
AtExitCloseNames()
{
   std::lock_guard<std::mutex> hold(openLock);
   if (openHandles == nullptr || getpid() != openPid) {
      return;
   }
   /* This process's own handles first give up their count, then each name is tried. */
   for (PlatMutex *m : *openHandles) {
      struct flock lk = OneByte(F_UNLCK, kHandleByte);
      fcntl(m->fd, F_OFD_SETLK, &lk);
   }
   for (PlatMutex *m : *openHandles) {
      struct flock lk = OneByte(F_WRLCK, kHandleByte);
      if (fcntl(m->fd, F_OFD_SETLK, &lk) == 0) {
         unlink(m->ownPath.c_str());
         unlink(m->path.c_str());
         lk.l_type = F_UNLCK;
         fcntl(m->fd, F_OFD_SETLK, &lk);
      }
   }
   openHandles->clear();
}

void
Track(PlatMutex *mutex, bool open)
{
   std::lock_guard<std::mutex> hold(openLock);
   if (openHandles == nullptr) {
      openHandles = new std::set<PlatMutex *>;
      openPid = getpid();
      atexit(AtExitCloseNames);
   }
   if (open) {
      openHandles->insert(mutex);
   } else {
      openHandles->erase(mutex);
   }
}

/* Takes the name for fd; false when somebody holds it. */
bool
TryHold(int fd)
{
   struct flock lk = OneByte(F_WRLCK, kNameByte);
   return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

/* Whether some handle holds the name (fd's own lock would not count). */
bool
IsHeld(int fd)
{
   struct flock lk = OneByte(F_WRLCK, kNameByte);
   return fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
}

}  // namespace

PlatMutex *
PlatMutex_Create(const char *name, bool initialOwner)
{
   (void)initialOwner;
   std::string path;
   int fd = OpenLockFile(name, &path);
   if (fd < 0) {
      return nullptr;
   }
   uint32_t err = TryHold(fd) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
   PlatMutex *mutex = new PlatMutex;
   mutex->fd = fd;
   mutex->path = path;
   mutex->ownPath = path + ".own";
   Track(mutex, true);
   PlatError_SetLast(err);
   return mutex;
}

PlatMutex *
PlatMutex_Open(const char *name)
{
   std::string path;
   int fd = OpenLockFile(name, &path);
   if (fd < 0) {
      return nullptr;
   }
   if (!IsHeld(fd)) {
      CloseLockFile(fd, path, path + ".own");   /* nobody holds it: it does not exist */
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   PlatMutex *mutex = new PlatMutex;
   mutex->fd = fd;
   mutex->path = path;
   mutex->ownPath = path + ".own";
   Track(mutex, true);
   return mutex;
}

namespace {

/* Takes the ownership lock of fd within the time-out; false on time-out
 * (or failure, with the error set and *failed true). */
bool
TakeOwnLock(int fd, uint32_t timeoutMs, bool *failed)
{
   struct flock lk = WholeFile(F_WRLCK);
   *failed = false;
   if (timeoutMs == INFINITE) {
      while (fcntl(fd, F_OFD_SETLKW, &lk) != 0) {
         if (errno != EINTR) {
            PlatError_SetFromErrno();
            *failed = true;
            return false;
         }
      }
      return true;
   }
   /* No timed form of the lock exists: try, and retry each millisecond until the deadline. */
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   for (;;) {
      if (fcntl(fd, F_OFD_SETLK, &lk) == 0) {
         return true;
      }
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
         PlatError_SetFromErrno();
         *failed = true;
         return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
}

bool
TakeGate(Gate &gate, uint32_t timeoutMs)
{
   std::unique_lock<std::mutex> hold(gate.lock);
   auto isFree = [&gate] { return !gate.held; };
   if (timeoutMs == INFINITE) {
      gate.freed.wait(hold, isFree);
   } else if (!gate.freed.wait_for(hold, std::chrono::milliseconds(timeoutMs), isFree)) {
      return false;
   }
   gate.held = true;
   return true;
}

}  // namespace

uint32_t
PlatMutex_Wait(PlatMutex *mutex, uint32_t timeoutMs)
{
   if (mutex == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
   }
   std::thread::id self = std::this_thread::get_id();
   {
      std::lock_guard<std::mutex> hold(mutex->state);
      if (mutex->count > 0 && mutex->owner == self) {
         mutex->count++;
         return WAIT_OBJECT_0;
      }
   }
   auto start = std::chrono::steady_clock::now();
   if (!TakeGate(mutex->gate, timeoutMs)) {
      return WAIT_TIMEOUT;
   }
   uint32_t left = timeoutMs;
   if (timeoutMs != INFINITE && timeoutMs != 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
         std::chrono::steady_clock::now() - start).count();
      left = spent >= (long long)timeoutMs ? 0 : timeoutMs - (uint32_t)spent;
   }
   int fd;
   {
      std::lock_guard<std::mutex> hold(mutex->state);
      if (mutex->ownFd < 0) {
         mutex->ownFd = OpenPath(mutex->ownPath);
      }
      fd = mutex->ownFd;
   }
   if (fd < 0) {
      mutex->gate.unlock();
      return WAIT_FAILED;
   }
   bool failed;
   if (!TakeOwnLock(fd, left, &failed)) {
      mutex->gate.unlock();
      return failed ? (uint32_t)WAIT_FAILED : (uint32_t)WAIT_TIMEOUT;
   }
   char mark = 0;
   bool abandoned = pread(fd, &mark, 1, 0) == 1 && mark == '1';
   mark = '1';
   (void)!pwrite(fd, &mark, 1, 0);
   std::lock_guard<std::mutex> hold(mutex->state);
   mutex->owner = self;
   mutex->count = 1;
   return abandoned ? (uint32_t)WAIT_ABANDONED_0 : (uint32_t)WAIT_OBJECT_0;
}

bool
PlatMutex_Release(PlatMutex *mutex)
{
   if (mutex == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   std::lock_guard<std::mutex> hold(mutex->state);
   if (mutex->count == 0 || mutex->owner != std::this_thread::get_id()) {
      PlatError_SetLast(ERROR_NOT_OWNER);
      return false;
   }
   if (--mutex->count > 0) {
      return true;
   }
   char mark = '0';
   (void)!pwrite(mutex->ownFd, &mark, 1, 0);
   struct flock lk = WholeFile(F_UNLCK);
   fcntl(mutex->ownFd, F_OFD_SETLK, &lk);
   mutex->owner = std::thread::id();
   mutex->gate.unlock();
   return true;
}

/* A handle closed while its thread owns the mutex leaves the mark set, so
 * the next owner sees it abandoned. */
void
PlatMutex_Close(PlatMutex *mutex)
{
   if (mutex != nullptr) {
      Track(mutex, false);
      if (mutex->ownFd >= 0) {
         close(mutex->ownFd);
      }
      CloseLockFile(mutex->fd, mutex->path, mutex->ownPath);
      if (mutex->count > 0 && mutex->owner == std::this_thread::get_id()) {
         mutex->gate.unlock();
      }
      delete mutex;
   }
}
