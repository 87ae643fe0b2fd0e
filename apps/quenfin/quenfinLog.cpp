/*
 * quenfinLog.cpp --
 *
 *    The run's log "quenfin.log" in the directory named by TEMP (a
 *    separator added when TEMP ends in none; TEMP as the platform answers
 *    it, so the user's temporary directory when the environment lacks
 *    it), opened once at its end, shared for reading and deleting, every
 *    text written exactly as formatted; a run's last text that has no line
 *    end gets one at the close, so that the file ends with a whole line.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "quenfin/quenfin.h"
#include "platform/platEnv.h"
#include "platform/platFile.h"
#include "string/str.h"

namespace {

PlatFile *logFile = nullptr;
bool lineOpen = false;   /* the last text written did not end a line */

}  // namespace

void
QuenfinLog_Open(void)
{
   char path[260] = "";
   /* TEMP as every Windows machine sets it: without it the log would land in the working directory. */
   char *temp = PlatEnv_Get("TEMP");
   if (temp != nullptr && strlen(temp) + sizeof "\\quenfin.log" <= sizeof path) {
      Str_CopyBounded(path, temp, sizeof path);
      size_t n = strlen(path);
      if (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/') {
         Str_AppendBounded(path, "/", sizeof path);
      }
   }
   free(temp);
   Str_AppendBounded(path, "quenfin.log", sizeof path);
   logFile = PlatFile_Create(path, PLAT_GENERIC_WRITE, PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_DELETE,
                             PLAT_OPEN_ALWAYS, 0);
   if (logFile != nullptr) {
      PlatFile_SetPointer(logFile, 0, PLAT_FILE_END, nullptr);
   }
}

void
QuenfinLog_Close(void)
{
   if (logFile != nullptr) {
      if (lineOpen) {
         PlatFile_Write(logFile, "\r\n", 2, nullptr);
         lineOpen = false;
      }
      PlatFile_Close(logFile);
      logFile = nullptr;
   }
}

void
QuenfinLog_Write(const char *fmt, ...)
{
   if (logFile == nullptr) {
      return;
   }
   static char buffer[65536];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(buffer, sizeof buffer, fmt, args);
   va_end(args);
   size_t n = strlen(buffer);
   PlatFile_Write(logFile, buffer, (uint32_t)n, nullptr);
   if (n > 0) {
      lineOpen = buffer[n - 1] != '\n';
   }
}
