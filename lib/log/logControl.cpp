/*
 * logControl.cpp --
 *
 *    The VM process's control of its log: switching to another file,
 *    backing a file up, removing the log at exit unless it is to be kept,
 *    lines logged only now and then, and the small setters it uses. Every
 *    change of the state runs under the log's lock (its external lock
 *    when one is installed).
 */
#include "log/log.h"
#include "log/logInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "config/preference.h"
#include "misc/mem.h"
#include "platform/crt.h"
#include "string/str.h"
#include "user/util.h"

namespace {

enum {
   LOG_WRITE_SIZE = 4096,
   LOG_DEFAULT_KEEP_OLD = 3,
};

}  // namespace

bool
Log_IsEnabled(void)
{
   return LogProcessState()->enabled;
}

/* Set at start, before other threads log: the lock is not taken to change the lock. */
void
Log_SetLockHook(LogLockFn lock)
{
   LogProcessState()->externalLock = lock;
}

void
Log_SetParams(bool enabled, bool append, int32_t keepOld, uint64_t rotateSize, bool renumber)
{
   Log_ApplyParams(LogProcessState(), enabled, append, keepOld, rotateSize, renumber);
}

void
Log_SetAuxText(const char *text)
{
   LogState *state = LogProcessState();
   // The text is copied before the lock is taken and before the old string is freed, so text may
   // even be the current auxText. NULL stays NULL.
   char *copy = MEM_STRDUP_OR_DIE(text);
   LogLock(state);
   free(state->auxText);
   state->auxText = copy;
   LogUnlock(state);
}

void
Log_BackupFile(const char *path)
{
   // Both preferences are read before the log lock is taken, as in Log_Open: the preference layer
   // has its own lock and may log under it.
   int32_t keepOld = Preference_GetIntValue("log.keepold", LOG_DEFAULT_KEEP_OLD);
   bool renumber = Preference_GetBoolValue("log.backupRenumber", false);
   // With a count of 0 the renaming backup would take path itself for the oldest copy and delete
   // it.
   if (keepOld <= 0) {
      return;
   }
   LogState *state = LogProcessState();
   LogLock(state);
   LogBackup(path, keepOld, renumber);
   LogUnlock(state);
}

bool
Log_RemoveFile(bool force)
{
   LogState *state = LogProcessState();
   LogLock(state);
   if (state->fd < 0 || state->fileName == nullptr) {
      LogUnlock(state);
      Log_Message("LOG: no log file to remove.\n");
      return true;
   }
   // A keep of -1 or 0 does not hold the file by itself; keepOld and panicked then decide.
   bool keep = state->keep == 1 || state->keepOld > 0 || state->panicked;
   if (!force && keep) {
      LogUnlock(state);
      return true;
   }
   // From here the string belongs to this function; unlink and free still need it after the state
   // has let go of it.
   char *name = state->fileName;
   Log_Message("LOG: removing the log file \"%s\".\n", name);
   // Inside a burst the line above may still wait in the ring, so it is written while the
   // descriptor is open.
   LogFlushHeld(state);
   close(state->fd);
   state->fd = -1;
   state->fileName = nullptr;
   bool ok = unlink(name) == 0;
   free(name);
   LogUnlock(state);
   return ok;
}

bool
Log_SwitchToFile(const char *path)
{
   // Opened before the state is touched, so a failure leaves the current file as it was.
   int fd = LogOpenOnce(path);
   if (fd < 0) {
      return false;
   }
   char *name = MEM_STRDUP_OR_DIE(path);
   struct stat st;
   // The file is appended to, so existing bytes count towards the rotate size: a file of 5000
   // bytes starts at 5000.
   uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
   LogState *state = LogProcessState();
   LogLock(state);
   // Held lines belong to the old file and must go out before fd changes.
   LogFlushHeld(state);
   int old = state->fd;
   state->fd = fd;
   free(state->fileName);
   state->fileName = name;
   state->fileSize = size;
   state->headerWritten = false;
   LogUnlock(state);
   if (old >= 0) {
      close(old);
   }
   return true;
}

void
Log_WriteText(const char *text)
{
   Log_WriteLine(LogProcessState(), text, false);
}

void
Log_Sometimes(uint32_t *counter, const char *fmt, ...)
{
   // Skipped calls count too: 150 is counted but not logged, 200 is logged.
   uint32_t count = ++*counter;
   if (!Util_IsRoundDecimal(count)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   Log_VWrite(1, fmt, args);
   va_end(args);
}

int
Log_VWriteState(LogState *state, const char *fmt, va_list args)
{
   // The hook comes before the enabled test, so it gets lines even when the log is off.
   if (state->messageHook != nullptr) {
      return state->messageHook(fmt, args);
   }
   if (!state->enabled) {
      return 0;
   }
   char line[LOG_WRITE_SIZE];
   Str_FormatTruncV(line, sizeof line, fmt, args);
   Log_WriteLine(state, line, false);
   return (int)strlen(line);
}

void
Log_VWrite(int level, const char *fmt, va_list args)
{
   (void)level;
   (void)Log_VWriteState(LogProcessState(), fmt, args);
}

LogState *
Log_ProcessLogState(void)
{
   return LogProcessState();
}

void
Log_SetDirectory(LogState *state, const char *dir)
{
   // NULL clears the directory; default names then use auxText, or the temporary directory when
   // that is empty.
   char *copy = dir != nullptr ? strdup(dir) : nullptr;
   LogLock(state);
   free(state->directory);
   state->directory = copy;
   LogUnlock(state);
}

void
Log_Printf(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Log_VWrite(1, fmt, args);
   va_end(args);
}
