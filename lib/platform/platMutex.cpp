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
#include <cstdlib>
#include <string>

#include "platform/platError.h"
#include "platform/platRoot.h"
#include "platform/platSocketPathInt.h"

struct PlatMutex {
   int fd;   /* the lock file; holds the lock when this handle created the mutex */
};

namespace {

/* The lock file of the name, opened (created when missing); -1 with the error set. */
int
OpenLockFile(const char *name)
{
   if (name == nullptr || *name == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return -1;
   }
   char *dir = PlatRoot_EnsureDir("mutexes");
   if (dir == nullptr) {
      return -1;
   }
   std::string path = std::string(dir) + "/" + PlatSocketFileName(name);
   free(dir);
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
   int fd = OpenLockFile(name);
   if (fd < 0) {
      return nullptr;
   }
   PlatError_SetLast(TryHold(fd) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
   return new PlatMutex{fd};
}

PlatMutex *
PlatMutex_Open(const char *name)
{
   int fd = OpenLockFile(name);
   if (fd < 0) {
      return nullptr;
   }
   if (!IsHeld(fd)) {
      close(fd);   /* nobody holds it: it does not exist */
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   return new PlatMutex{fd};
}

void
PlatMutex_Close(PlatMutex *mutex)
{
   if (mutex != nullptr) {
      close(mutex->fd);
      delete mutex;
   }
}
