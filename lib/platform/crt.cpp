/*
 * crt.cpp --
 *
 *    The Windows C runtime's errno and _open over this host's POSIX calls.
 */
#include "platform/crt.h"
#include "platform/platError.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Presents POSIX results in the numbering of the Windows C runtime. PlatCrt_Open translates the
// runtime's flags, calls open and, on failure, leaves the error in the CRT errno, the last
// platform error and the host's errno. The CRT errno is kept per thread, and a successful open
// leaves it unchanged.
static thread_local int crtErrno = 0;

// Several inputs can share a result: ENOSYS and EOPNOTSUPP both give CRT_ENOSYS, and an errno
// without a case gives CRT_EINVAL, so the mapping cannot be reversed.
int
PlatCrt_ErrnoFromPosix(int posixErrno)
{
   switch (posixErrno) {
   case 0: return 0;
   case EPERM: return CRT_EPERM;
   case ENOENT: return CRT_ENOENT;
   case ESRCH: return CRT_ESRCH;
   case EINTR: return CRT_EINTR;
   case EIO: return CRT_EIO;
   case ENXIO: return CRT_ENXIO;
   case E2BIG: return CRT_E2BIG;
   case ENOEXEC: return CRT_ENOEXEC;
   case EBADF: return CRT_EBADF;
   case ECHILD: return CRT_ECHILD;
   case EAGAIN: return CRT_EAGAIN;
   case ENOMEM: return CRT_ENOMEM;
   case EACCES: return CRT_EACCES;
   case EFAULT: return CRT_EFAULT;
   case EBUSY: return CRT_EBUSY;
   case EEXIST: return CRT_EEXIST;
   case EXDEV: return CRT_EXDEV;
   case ENODEV: return CRT_ENODEV;
   case ENOTDIR: return CRT_ENOTDIR;
   case EISDIR: return CRT_EISDIR;
   case EINVAL: return CRT_EINVAL;
   case ENFILE: return CRT_ENFILE;
   case EMFILE: return CRT_EMFILE;
   case ENOTTY: return CRT_ENOTTY;
   case EFBIG: return CRT_EFBIG;
   case ENOSPC: return CRT_ENOSPC;
   case ESPIPE: return CRT_ESPIPE;
   case EROFS: return CRT_EROFS;
   case EMLINK: return CRT_EMLINK;
   case EPIPE: return CRT_EPIPE;
   case EDOM: return CRT_EDOM;
   case ERANGE: return CRT_ERANGE;
   case EDEADLK: return CRT_EDEADLK;
   case ENAMETOOLONG: return CRT_ENAMETOOLONG;
   case ENOLCK: return CRT_ENOLCK;
   case ENOSYS:
   case EOPNOTSUPP: return CRT_ENOSYS;
   case ENOTEMPTY: return CRT_ENOTEMPTY;
   case EILSEQ: return CRT_EILSEQ;
   default: return CRT_EINVAL;
   }
}

int
PlatCrt_GetErrno(void)
{
   return crtErrno;
}

void
PlatCrt_SetErrno(int value)
{
   crtErrno = value;
}

int
PlatCrt_Open(const char *path, int crtFlags, int mode)
{
   int flags = 0;

   // Read-only has the value 0 and no bit to test, so it is what remains when neither write case
   // matches.
   switch (crtFlags & (CRT_O_WRONLY | CRT_O_RDWR)) {
   case CRT_O_WRONLY: flags = O_WRONLY; break;
   case CRT_O_RDWR: flags = O_RDWR; break;
   default: flags = O_RDONLY; break;
   }
   if (crtFlags & CRT_O_APPEND) flags |= O_APPEND;
   if (crtFlags & CRT_O_CREAT) flags |= O_CREAT;
   if (crtFlags & CRT_O_TRUNC) flags |= O_TRUNC;
   if (crtFlags & CRT_O_EXCL) flags |= O_EXCL;
   if (crtFlags & CRT_O_NOINHERIT) flags |= O_CLOEXEC;

   int fd = open(path, flags, mode);
   if (fd < 0) {
      // Saved before the calls below, which may change errno, and put back for callers that read
      // the host's value.
      int saved = errno;
      crtErrno = PlatCrt_ErrnoFromPosix(saved);
      PlatError_SetLast(PlatError_FromErrno(saved));
      errno = saved;
      return -1;
   }
   if (crtFlags & CRT_O_TEMPORARY) {
      /* Delete-on-close: the name goes now, the data when the last descriptor closes. */
      unlink(path);
   }
   return fd;
}
