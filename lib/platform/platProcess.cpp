/*
 * platProcess.cpp --
 *
 *    The running process.
 */
#include "platform/platProcess.h"
#include "platform/platError.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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
   buf[n] = '\0';
   return strdup(buf);
}

void
PlatProcess_ExitAbruptly(int code)
{
   _exit(code);
}
