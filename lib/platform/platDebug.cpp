/*
 * platDebug.cpp --
 *
 *    The debugger-output sink and the attached-debugger test.
 */
#include "platform/platDebug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

static std::mutex sinkLock;
static PlatDebugSinkFn sinkFn = nullptr;
static void *sinkData = nullptr;

static void
PlatDebugWriteAll(int fd, const char *text, size_t len)
{
   while (len > 0) {
      ssize_t n = write(fd, text, len);
      if (n <= 0) {
         return;
      }
      text += n;
      len -= (size_t)n;
   }
}

void
PlatDebug_Output(const char *text)
{
   if (text == nullptr) {
      return;
   }
   {
      std::lock_guard<std::mutex> guard(sinkLock);
      if (sinkFn != nullptr) {
         sinkFn(text, sinkData);
         return;
      }
   }
   const char *target = getenv("PELQAR_DEBUG_OUTPUT");
   if (target == nullptr || *target == '\0') {
      return;
   }
   if (strcmp(target, "stderr") == 0) {
      PlatDebugWriteAll(STDERR_FILENO, text, strlen(text));
      return;
   }
   int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
   if (fd >= 0) {
      PlatDebugWriteAll(fd, text, strlen(text));
      close(fd);
   }
}

void
PlatDebug_SetSink(PlatDebugSinkFn fn, void *clientData)
{
   std::lock_guard<std::mutex> guard(sinkLock);
   sinkFn = fn;
   sinkData = clientData;
}

bool
PlatDebug_IsDebuggerPresent(void)
{
   FILE *f = fopen("/proc/self/status", "r");
   if (f == nullptr) {
      return false;
   }
   char line[256];
   bool present = false;
   while (fgets(line, sizeof line, f) != nullptr) {
      if (strncmp(line, "TracerPid:", 10) == 0) {
         present = atoi(line + 10) != 0;
         break;
      }
   }
   fclose(f);
   return present;
}

void
PlatDebug_Break(void)
{
   raise(SIGTRAP);
}
