/*
 * platMutex.cpp --
 *
 *    Named mutexes as lock files (platform/platMutex.h), held with an
 *    open-file-description write lock: taking it without waiting tests and
 *    takes the name in one step, so two creators never both hold it, and
 *    an opener only probes it (F_OFD_GETLK), so it never takes it from a
 *    concurrent creator. The files stay (removing a lock file would race
 *    with its next creator).
 */
#include "platform/platMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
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

/* The lock file of the name, opened (created when missing); -1 with the error set. */
int
OpenLockFile(const char *name, std::string *path)
{
   *path = LockFilePath(name);
   return path->empty() ? -1 : OpenPath(*path);
}

struct flock
WholeFile(short type)
{
   struct flock lk = {};
   lk.l_type = type;
   lk.l_whence = SEEK_SET;
   return lk;
}

/* Takes the name for fd; false when somebody holds it. */
bool
TryHold(int fd)
{
   struct flock lk = WholeFile(F_WRLCK);
   return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

/* Whether some handle holds the name (fd's own lock would not count). */
bool
IsHeld(int fd)
{
   struct flock lk = WholeFile(F_WRLCK);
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
   mutex->ownPath = path + ".own";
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
      close(fd);   /* nobody holds it: it does not exist */
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   PlatMutex *mutex = new PlatMutex;
   mutex->fd = fd;
   mutex->ownPath = path + ".own";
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
      close(mutex->fd);
      if (mutex->ownFd >= 0) {
         close(mutex->ownFd);
      }
      if (mutex->count > 0 && mutex->owner == std::this_thread::get_id()) {
         mutex->gate.unlock();
      }
      delete mutex;
   }
}
