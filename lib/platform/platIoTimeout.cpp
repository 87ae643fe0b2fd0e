/*
 * platIoTimeout.cpp --
 *
 *    Transfers with a time-out: poll() for readiness up to the deadline on
 *    the monotonic clock, then transfer without blocking. Waiting first
 *    and transferring after is what makes the cancel of the Windows
 *    algorithm unnecessary: no read is ever outstanding, so none can
 *    complete after its caller gave up and swallow data.
 */
#include "platform/platIoTimeout.h"

#include "platform/platClock.h"
#include "platform/platError.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Milliseconds left until deadline (monotonic microseconds), at least 0. */
int
PlatIoRemaining(int64_t deadlineUs)
{
   int64_t left = deadlineUs - PlatClock_MonotonicUs();
   return left <= 0 ? 0 : (int)((left + 999) / 1000);
}

/* Waits for events on fd until the deadline; 1 ready, 0 timed out, -1 failed. */
int
PlatIoWait(int fd, short events, int64_t deadlineUs)
{
   for (;;) {
      struct pollfd p = {fd, events, 0};
      int n = poll(&p, 1, PlatIoRemaining(deadlineUs));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         PlatError_SetFromErrno();
         return -1;
      }
      if (n == 0) {
         if (PlatIoRemaining(deadlineUs) > 0) {
            continue;
         }
         PlatError_SetLast(WAIT_TIMEOUT);
         return 0;
      }
      if ((p.revents & POLLNVAL) != 0) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return -1;
      }
      return 1;
   }
}

/* Runs fn with fd switched to non-blocking mode, then puts the mode back. */
template <typename Fn>
ssize_t
PlatIoNonBlocking(int fd, Fn fn)
{
   int flags = fcntl(fd, F_GETFL);
   bool toggled = flags >= 0 && (flags & O_NONBLOCK) == 0 &&
                  fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
   ssize_t n = fn();
   int err = errno;
   if (toggled) {
      fcntl(fd, F_SETFL, flags);
   }
   errno = err;
   return n;
}

/*
 * write() without SIGPIPE: a pipe whose reader is gone fails with EPIPE
 * like a Windows pipe (109) instead of ending the process. The signal is
 * blocked for this thread around the call and a SIGPIPE the call raised
 * is taken off again.
 */
ssize_t
PlatIoWriteNoSigpipe(int fd, const void *buffer, size_t length)
{
   sigset_t pipeSet, old, pending;
   sigemptyset(&pipeSet);
   sigaddset(&pipeSet, SIGPIPE);
   sigpending(&pending);
   bool wasPending = sigismember(&pending, SIGPIPE) == 1;
   pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
   ssize_t n = write(fd, buffer, length);
   int err = errno;
   if (n < 0 && err == EPIPE && !wasPending) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
   }
   pthread_sigmask(SIG_SETMASK, &old, nullptr);
   errno = err;
   return n;
}

}  // namespace

bool
PlatIo_ReadTimeout(int handle, void *buffer, uint32_t length, uint32_t timeoutMs, uint32_t *done)
{
   if (done != nullptr) {
      *done = 0;
   }
   if (handle < 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   int64_t deadline = PlatClock_MonotonicUs() + (int64_t)timeoutMs * 1000;
   for (;;) {
      int ready = PlatIoWait(handle, POLLIN, deadline);
      if (ready <= 0) {
         return false;
      }
      ssize_t n = PlatIoNonBlocking(handle, [&] { return read(handle, buffer, length); });
      if (n > 0 || (n == 0 && length == 0)) {
         if (done != nullptr) {
            *done = (uint32_t)n;
         }
         return true;
      }
      if (n == 0) {
         struct stat st;
         bool file = fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
         PlatError_SetLast(file ? ERROR_HANDLE_EOF : ERROR_BROKEN_PIPE);
         return false;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
         continue;   /* another reader was faster */
      }
      PlatError_SetFromErrno();
      return false;
   }
}

bool
PlatIo_WriteTimeout(int handle, const void *buffer, uint32_t length, uint32_t timeoutMs,
                    uint32_t *done)
{
   if (done != nullptr) {
      *done = 0;
   }
   if (handle < 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   int64_t deadline = PlatClock_MonotonicUs() + (int64_t)timeoutMs * 1000;
   const char *p = static_cast<const char *>(buffer);
   uint32_t written = 0;
   while (written < length) {
      int ready = PlatIoWait(handle, POLLOUT, deadline);
      if (ready <= 0) {
         break;
      }
      ssize_t n = PlatIoNonBlocking(
         handle, [&] { return PlatIoWriteNoSigpipe(handle, p + written, length - written); });
      if (n > 0) {
         written += (uint32_t)n;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
         PlatError_SetLast(errno == EPIPE ? ERROR_BROKEN_PIPE : PlatError_FromErrno(errno));
         break;
      }
   }
   if (done != nullptr) {
      *done = written;
   }
   return written == length;
}
