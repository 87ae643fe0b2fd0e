/*
 * platProcess.cpp --
 *
 *    The running process.
 */
#include "platform/platProcess.h"
#include "platform/platError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

// Wraps the host's calls about the running process: its id, executable path, immediate exit, and a
// nice level mapped to and from three priority classes. The functions keep no state and need no
// order.
uint32_t
PlatProcess_GetId(void)
{
   return (uint32_t)getpid();
}

char *
PlatProcess_GetExePath(void)
{
   char buf[PATH_MAX + 1];
   ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
   if (n < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   // readlink writes no terminator; the buffer's extra byte leaves room for one.
   buf[n] = '\0';
   return strdup(buf);
}

void
PlatProcess_ExitAbruptly(int code)
{
   _exit(code);
}

uint32_t
PlatProcess_GetPriorityClass(void)
{
   // -1 is both a valid nice level and the failure result, so errno must be cleared first to tell
   // them apart. A failure ends up as NORMAL.
   errno = 0;
   int nice = getpriority(PRIO_PROCESS, 0);
   if (nice < 0 && errno == 0) {
      return PLAT_HIGH_PRIORITY_CLASS;
   }
   return nice > 9 ? PLAT_IDLE_PRIORITY_CLASS : PLAT_NORMAL_PRIORITY_CLASS;
}

bool
PlatProcess_SetPriorityClass(uint32_t priorityClass)
{
   int nice;
   switch (priorityClass) {
   case PLAT_NORMAL_PRIORITY_CLASS:
      nice = 0;
      break;
   case PLAT_HIGH_PRIORITY_CLASS:
      nice = -10;
      break;
   case PLAT_IDLE_PRIORITY_CLASS:
      nice = 19;
      break;
   default:
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (setpriority(PRIO_PROCESS, 0, nice) != 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   return true;
}
