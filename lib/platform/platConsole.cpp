/*
 * platConsole.cpp --
 *
 *    Console modes over termios (see platConsole.h).
 */
#include "platform/platConsole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platError.h"

namespace {

/* The attached console's output and error descriptors, -1 when not attached. */
int attachedFd[2] = {-1, -1};

/* One of pid's standard streams opened again for appending, -1 when it cannot be. */
int
OpenStreamOf(uint32_t pid, int stream)
{
   std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(stream);
   /* Non-blocking only for the open (a FIFO, a device); writes block as the owner's do. */
   int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
   if (fd < 0) {
      return -1;
   }
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

}  // namespace

PlatConsoleHandle
PlatConsole_GetStdHandle(uint32_t which)
{
   switch (which) {
   case PLAT_STD_INPUT_HANDLE: return STDIN_FILENO;
   case PLAT_STD_OUTPUT_HANDLE: return STDOUT_FILENO;
   case PLAT_STD_ERROR_HANDLE: return STDERR_FILENO;
   default:
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return PLAT_INVALID_CONSOLE_HANDLE;
   }
}

bool
PlatConsole_GetMode(PlatConsoleHandle handle, uint32_t *mode)
{
   struct termios tio;
   if (handle < 0 || mode == nullptr || tcgetattr((int)handle, &tio) != 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   uint32_t result = 0;
   if (tio.c_lflag & ISIG) result |= PLAT_ENABLE_PROCESSED_INPUT;
   if (tio.c_lflag & ICANON) result |= PLAT_ENABLE_LINE_INPUT;
   if (tio.c_lflag & ECHO) result |= PLAT_ENABLE_ECHO_INPUT;
   *mode = result;
   return true;
}

bool
PlatConsole_SetMode(PlatConsoleHandle handle, uint32_t mode)
{
   struct termios tio;
   if (handle < 0 || tcgetattr((int)handle, &tio) != 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   auto apply = [&tio](uint32_t flag, bool on) {
      if (on) {
         tio.c_lflag |= flag;
      } else {
         tio.c_lflag &= ~flag;
      }
   };
   apply(ISIG, (mode & PLAT_ENABLE_PROCESSED_INPUT) != 0);
   apply(ICANON, (mode & PLAT_ENABLE_LINE_INPUT) != 0);
   apply(ECHO, (mode & PLAT_ENABLE_ECHO_INPUT) != 0);
   if (tcsetattr((int)handle, TCSANOW, &tio) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

bool
PlatConsole_Attach(uint32_t pid)
{
   if (attachedFd[0] >= 0 || attachedFd[1] >= 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   struct stat st;
   std::string dir = "/proc/" + std::to_string(pid);
   if (pid == 0 || stat(dir.c_str(), &st) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (st.st_uid != geteuid()) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   attachedFd[0] = OpenStreamOf(pid, STDOUT_FILENO);
   attachedFd[1] = OpenStreamOf(pid, STDERR_FILENO);
   if (attachedFd[0] < 0 && attachedFd[1] < 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return true;
}

void
PlatConsole_Free(void)
{
   for (int &fd : attachedFd) {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
}

bool
PlatConsole_Write(uint32_t which, const char *text, size_t len)
{
   int index = which == PLAT_STD_OUTPUT_HANDLE ? 0 : which == PLAT_STD_ERROR_HANDLE ? 1 : -1;
   if (index < 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   bool attached = attachedFd[0] >= 0 || attachedFd[1] >= 0;
   int fd = attached ? attachedFd[index] : (index == 0 ? STDOUT_FILENO : STDERR_FILENO);
   if (fd < 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (!attached) {
      fflush(index == 0 ? stdout : stderr);
   }
   while (len > 0) {
      ssize_t n = write(fd, text, len);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         PlatError_SetFromErrno();
         return false;
      }
      text += n;
      len -= (size_t)n;
   }
   return true;
}

void
PlatConsole_CatchUp(void)
{
   fflush(stdout);
   fflush(stderr);
   for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
         lseek(fd, 0, SEEK_END);
      }
   }
}
