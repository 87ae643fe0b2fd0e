/*
 * logFile.cpp --
 *
 *    The files of a log: the default name, opening and switching files
 *    (Log_Open), copying the current contents into a new file, backing old
 *    files up (by renaming base-0 .. base-N, or by renumbering base-N in
 *    the file's directory) and rotation when a file grows beyond the
 *    rotate size.
 *
 *    A log file outside the temporary directory is held (a shared flock
 *    on the log's descriptor) while a process writes it: a later process
 *    whose derived name is that file (a second VM process of a machine
 *    that one already runs) neither backs it up nor replaces it, but keeps
 *    the file it has, or appends when it has none.
 *
 *    All of it runs under the log lock. A failure to open or switch
 *    leaves the current file in use and puts the reasons on the pending
 *    message list for the program to show; backup problems are only
 *    logged.
 */
#include "log/log.h"
#include "log/logInt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/preference.h"
#include "file/file.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/crt.h"
#include "user/msg.h"
#include "user/util.h"

enum {
   LOG_COPY_CHUNK = 16384,
   LOG_FILENAME_SLOT = 1,         /* host-information string table slot */
};

static const char LOG_MSG_OPEN_FAILED[] =
   "@&!*@*@(msg.log.openFailed)Cannot open/create log file '%s': %s\n";
static const char LOG_MSG_SWITCH_FAILED[] =
   "@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
   "configuration to make sure that the path specified for the log file is "
   "valid, and that you have write privileges in this directory.\n";
static const char LOG_MSG_HAS_OLD_FILE[] =
   "@&!*@*@(msg.log.switchFailedHasOldFile)The current log file is still '%s'.\n";

/*
 *----------------------------------------------------------------------
 * Names
 *----------------------------------------------------------------------
 */

/*
 * The default name: "<dir>/pelqar[-suffix].log" in the log directory (or,
 * without one, in the directory the auxiliary text names: the VM process
 * records its configuration's directory there once the configuration is
 * loaded, so that a machine's log lives beside it), else
 * "<tmp>/pelqar[-suffix]-$USER-$PID.log" in the safe temporary directory
 * (inTmp set), expanded and in its long form. A new string; panics when
 * no name can be had.
 */
static char *
LogMakeFileName(const LogState *state, bool *inTmp)
{
   std::string tail = "/pelqar";
   if (state->suffix != nullptr && state->suffix[0] != '\0') {
      tail += "-";
      tail += state->suffix;
   }

   std::string raw;
   const char *dir = state->directory != nullptr                            ? state->directory
                     : state->auxText != nullptr && state->auxText[0] != '\0' ? state->auxText
                                                                              : nullptr;
   if (dir != nullptr) {
      raw = dir + tail + ".log";
   } else {
      char *tmp = Util_GetSafeTmpDir(true);
      if (tmp == nullptr) {
         Panic("Cannot get temporary directory for log file.\n");
      }
      raw = tmp + tail + "-$USER-$PID.log";
      free(tmp);
      *inTmp = true;
   }

   char *expanded = Util_ExpandString(raw.c_str());
   char *name = expanded != nullptr ? W32Util_RobustGetLongPath(expanded) : nullptr;
   free(expanded);
   if (name == nullptr) {
      Msg_Reset(true);
      Panic("Cannot get log file name.\n");
   }
   return name;
}

/* Splits a path at the last '.' of its last component: "a/b.log" -> "a/b", ".log". */
static void
LogSplitExtension(const std::string &path, std::string *base, std::string *ext)
{
   size_t slash = path.rfind('/');
   size_t dot = path.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      *base = path;
      ext->clear();
   } else {
      *base = path.substr(0, dot);
      *ext = path.substr(dot);
   }
}

/* The index-th old copy of a log split as above: "<base>-<index><ext>". */
static std::string
LogRotatedNameOf(const std::string &base, const std::string &ext, int32_t index)
{
   return base + "-" + std::to_string(index) + ext;
}

char *
Log_RotatedName(const char *path, int32_t index)
{
   std::string base;
   std::string ext;
   LogSplitExtension(path != nullptr ? path : "", &base, &ext);
   return strdup(LogRotatedNameOf(base, ext, index).c_str());
}

/*
 *----------------------------------------------------------------------
 * Backups
 *----------------------------------------------------------------------
 */

/*
 * Renaming: removes base-(keepOld-1), then moves base-(n-1) to base-n
 * down to path -> base-0.
 */
static void
LogBackupByRename(const std::string &path, const std::string &base,
                  const std::string &ext, int32_t keepOld)
{
   auto nameOf = [&](int32_t n) {
      return n == 0 ? path : LogRotatedNameOf(base, ext, n - 1);
   };

   std::string oldest = nameOf(keepOld);
   if (File_DeletePath(oldest.c_str()) != 0) {
      Log_Message("LOG failed to remove %s: %s\n", oldest.c_str(),
                  LogErrorText(errno));
   }
   for (int32_t n = keepOld - 1; n >= 0; n--) {
      std::string from = nameOf(n);
      std::string to = nameOf(n + 1);
      if (Win32Posix_Rename(from.c_str(), to.c_str()) != 0 &&
          PlatCrt_GetErrno() != CRT_ENOENT) {
         Log_Message("LOG failed to rename %s -> %s: %s\n", from.c_str(), to.c_str(),
                     LogErrorText(errno));
      }
   }
}

/*
 * Whether entry is "<name>-<decimal number><ext>" and nothing else; the
 * number goes to *number. Matched by hand, not with a scanf pattern built
 * from the names, so that a '%' in a file name is only a character.
 */
static bool
LogParseBackupName(const char *entry, const std::string &name, const std::string &ext,
                   uint32_t *number)
{
   size_t len = strlen(entry);
   size_t head = name.size() + 1;
   if (len <= head + ext.size() || strncmp(entry, name.c_str(), name.size()) != 0 ||
       entry[name.size()] != '-' || strcmp(entry + len - ext.size(), ext.c_str()) != 0) {
      return false;
   }
   uint64_t value = 0;
   for (size_t i = head; i < len - ext.size(); i++) {
      if (entry[i] < '0' || entry[i] > '9') {
         return false;
      }
      value = value * 10 + (uint64_t)(entry[i] - '0');
      if (value > UINT32_MAX) {
         return false;
      }
   }
   *number = (uint32_t)value;
   return true;
}

/*
 * Renumbering: path becomes "<dir>/<name>-<highest + 1><ext>" and the
 * lowest numbers go until keepOld backups remain.
 */
static void
LogBackupByRenumber(const std::string &path, const std::string &base,
                    const std::string &ext, int32_t keepOld)
{
   static const char func[] = "LogBackupByRenumber";

   char *full = File_FullPath(base.c_str());
   if (full == nullptr) {
      Log_Message("%s: failed to get full path for '%s'.\n", func, base.c_str());
      return;
   }
   char *dir = nullptr;
   char *name = nullptr;
   File_SplitDirBase(full, &dir, &name);
   char **entries = nullptr;
   int n = -1;
   if (dir == nullptr || name == nullptr || dir[0] == '\0' || name[0] == '\0') {
      Log_Message("%s: failed to get base dir for path '%s'.\n", func, full);
   } else if ((n = File_ListDir(dir, &entries)) < 0) {
      Log_Message("%s: failed to read the directory '%s'.\n", func, dir);
   }

   if (n >= 0) {
      uint32_t count = 0;
      uint32_t highest = 0;
      uint32_t lowest = UINT32_MAX;
      for (int i = 0; i < n; i++) {
         uint32_t number;
         if (LogParseBackupName(entries[i], name, ext, &number)) {
            count++;
            highest = std::max(highest, number);
            lowest = std::min(lowest, number);
         }
         free(entries[i]);
      }
      free(entries);

      std::string prefix = std::string(dir) + "/" + name + "-";
      std::string to = prefix + std::to_string((uint64_t)highest + 1) + ext;
      if (Win32Posix_Rename(path.c_str(), to.c_str()) != 0 &&
          PlatCrt_GetErrno() != CRT_ENOENT) {
         Log_Message("%s: failed to rename %s -> %s failed: %s\n", func, path.c_str(),
                     to.c_str(), LogErrorText(errno));
      }
      if (keepOld > 0 && count >= (uint32_t)keepOld) {
         uint64_t last = (uint64_t)lowest + count - (uint32_t)keepOld;
         for (uint64_t number = lowest; number <= last; number++) {
            std::string victim = prefix + std::to_string(number) + ext;
            if (File_DeletePath(victim.c_str()) != 0) {
               Log_Message("%s: failed to remove %s: %s\n", func, victim.c_str(),
                           LogErrorText(errno));
            }
         }
      }
   }
   free(dir);
   free(name);
   free(full);
}

void
LogBackup(const char *path, int32_t keepOld, bool renumber)
{
   std::string base;
   std::string ext;
   LogSplitExtension(path, &base, &ext);
   if (renumber) {
      LogBackupByRenumber(path, base, ext, keepOld);
   } else {
      LogBackupByRename(path, base, ext, keepOld);
   }
}

/*
 *----------------------------------------------------------------------
 * Opening
 *----------------------------------------------------------------------
 */

int
LogOpenOnce(const char *path)
{
   /* A log tells what a machine or a user did: its owner's only. */
   int fd = PlatCrt_Open(path, CRT_O_RDWR | CRT_O_APPEND | CRT_O_CREAT | CRT_O_NOINHERIT,
                         0600);
   if (fd < 0) {
      Msg_Append(LOG_MSG_OPEN_FAILED, path, LogErrorText(errno));
   }
   return fd;
}

/*
 * Opens a log file for appending; when that fails, creates its directory
 * chain and tries once more. The descriptor, or -1 (messages pending).
 */
static int
LogOpenFile(const char *path)
{
   int fd = LogOpenOnce(path);
   if (fd < 0) {
      char *dir = nullptr;
      File_SplitDirBase(path, &dir, nullptr);
      File_CreateDirHierarchy(dir);
      free(dir);
      Msg_Reset(false);
      fd = LogOpenOnce(path);
   }
   return fd;
}

static void
LogPostSwitchFailed(const LogState *state, const char *path)
{
   Msg_Append(LOG_MSG_SWITCH_FAILED, path);
   if (state->fd >= 0 && state->fileName != nullptr) {
      Msg_Append(LOG_MSG_HAS_OLD_FILE, state->fileName);
   }
}

static int64_t
LogFdSize(int fd)
{
   struct stat st;
   return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

/*
 * Whether two descriptors refer to the same file: equal sizes that stay
 * equal after one byte is appended to the first (and taken off again).
 */
static bool
LogSameFile(int current, int other)
{
   int64_t size = LogFdSize(current);
   if (size < 0 || size != LogFdSize(other)) {
      return false;
   }
   if (LogWriteAll(current, "\n", 1) != 1) {
      return false;
   }
   int64_t grown = LogFdSize(current);
   bool same = grown == LogFdSize(other);
   if (grown > 0 && ftruncate(current, grown - 1) != 0) {
      Log_Message("LOG failed to truncate %s\n", LogErrorText(errno));
   }
   return same;
}

/* Copies the current file's contents into the new file. */
static bool
LogCopyFile(const LogState *state, int oldFd, int newFd, const char *newPath)
{
   if (!state->append && ftruncate(newFd, 0) != 0) {
      Msg_Append("@&!*@*@(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': %s\n",
                 newPath, LogErrorText(errno));
      return false;
   }
   if (lseek(oldFd, 0, SEEK_SET) < 0) {
      Msg_Append("@&!*@*@(msg.log.copyLseekFailed)Cannot seek to start of file '%s': %s\n",
                 state->fileName, LogErrorText(errno));
      return false;
   }
   char chunk[LOG_COPY_CHUNK];
   for (;;) {
      ssize_t n = read(oldFd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         Msg_Append("@&!*@*@(msg.log.copyReadFailed)Read error copying data from '%s': %s\n",
                    state->fileName, LogErrorText(errno));
         return false;
      }
      if (n == 0) {
         return true;
      }
      if (LogWriteAll(newFd, chunk, (size_t)n) != (size_t)n) {
         Msg_Append("@&!*@*@(msg.log.copyWriteFailed)Write error copying data to '%s': %s\n",
                    newPath, LogErrorText(errno));
         return false;
      }
   }
}

/* Puts newFd in place of the log descriptor (same number) and closes it. */
static bool
LogAdoptDescriptor(LogState *state, int newFd)
{
   bool ok = dup2(newFd, state->fd) >= 0;
   close(newFd);
   return ok;
}

/* Records path as the current file and refreshes the size. */
static void
LogSetCurrent(LogState *state, const char *path, bool inTmp)
{
   if (!inTmp) {
      (void)flock(state->fd, LOCK_SH | LOCK_NB);
   }
   char *copy = Mem_StrdupOrDie(-1, path, __FILE__, __LINE__);
   free(state->fileName);
   state->fileName = copy;
   if (state == LogProcessState()) {
      Hostinfo_SetCachedString(LOG_FILENAME_SLOT, copy);
   }
   state->inTmpDir = inTmp;
   int64_t size = LogFdSize(state->fd);
   if (size < 0) {
      Log_Message("LOG fstat failed: %s\n", LogErrorText(errno));
      size = 0;
   }
   state->fileSize = (uint64_t)size;
}

/*
 * Switches from the open file to newFd (opened on path) when the name was
 * derived: the current contents move into the new file, unless both are
 * the same file. False (messages pending) when the switch failed.
 */
static bool
LogSwitchDerived(LogState *state, int newFd, const char *path)
{
   if (LogSameFile(state->fd, newFd)) {
      close(newFd);
      return true;
   }
   if (!LogCopyFile(state, state->fd, newFd, path)) {
      close(newFd);
      if (File_DeletePath(path) != 0) {
         Msg_Append("@&!*@*@(msg.log.switchUnlinkFailed)Failed to remove log file '%s': %s\n",
                    path, LogErrorText(errno));
      }
      LogPostSwitchFailed(state, path);
      return false;
   }
   if (!LogAdoptDescriptor(state, newFd)) {
      LogPostSwitchFailed(state, path);
      return false;
   }
   if (state->fileName != nullptr && File_DeletePath(state->fileName) != 0) {
      Log_Warning("Failed to unlink log file '%s': %s\n", state->fileName,
                  LogErrorText(errno));
   }
   return true;
}

/* Whether another process's log is the file at path (see the head comment). */
static bool
LogHeldElsewhere(const LogState *state, const char *path)
{
   int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bool held = !(state->fd >= 0 && LogSameFile(state->fd, fd)) &&
               flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
   close(fd);
   return held;
}

/* Opens path when no file is open, or switches to it; lock held. */
static bool
LogOpenOrSwitch(LogState *state, const char *path, bool derived, bool inTmp)
{
   if (state->fd >= 0 && state->fileName != nullptr && strcmp(state->fileName, path) == 0) {
      LogSetCurrent(state, path, inTmp);
      return true;
   }
   bool held = derived && !inTmp && LogHeldElsewhere(state, path);
   if (held && state->fd >= 0 && state->fileName != nullptr) {
      Log_Message("LOG %s is the log of a process that still runs; this log stays %s\n", path,
                  state->fileName);
      return true;
   }
   /* Held, with no file of its own yet: appended to, like "log.append". */
   bool append = state->append || held;
   if (derived && !inTmp && !append && state->keepOld > 0) {
      LogBackup(path, state->keepOld, state->renumber);
   }
   if (derived && !append && state->fd >= 0 && state->fileName != nullptr &&
       Win32Posix_Rename(state->fileName, path) == 0) {
      /* The open descriptor now refers to the new name. */
      LogSetCurrent(state, path, inTmp);
      return true;
   }

   int newFd = LogOpenFile(path);
   if (newFd < 0) {
      LogPostSwitchFailed(state, path);
      return false;
   }
   if (state->fd < 0) {
      state->fd = newFd;
      if (derived && !append && ftruncate(newFd, 0) != 0) {
         Log_Message("LOG failed to truncate %s: %s\n", path, LogErrorText(errno));
      }
      state->headerWritten = false;
   } else if (!derived) {
      if (!LogAdoptDescriptor(state, newFd)) {
         LogPostSwitchFailed(state, path);
         return false;
      }
      /* Another file: it gets its own header. */
      state->headerWritten = false;
   } else if (!LogSwitchDerived(state, newFd, path)) {
      return false;
   }
   LogSetCurrent(state, path, inTmp);
   return true;
}

bool
Log_Open(LogState *state, const char *path, const char *fileNamePref, bool derived)
{
   char *owned = nullptr;
   bool inTmp = false;
   bool ok = true;

   /*
    * The name is found before the log lock is taken: the preference layer
    * and the safe temporary directory have locks of their own, under
    * which they may log.
    */
   if (state->enabled && path == nullptr) {
      if (fileNamePref != nullptr) {
         owned = Preference_GetStringDupFmt(nullptr, "%s", fileNamePref);
      }
      if (owned == nullptr) {
         owned = LogMakeFileName(state, &inTmp);
      }
      path = owned;
   }

   LogLock(state);
   LogFlushHeld(state);
   if (state->enabled) {
      ok = LogOpenOrSwitch(state, path, derived, inTmp);
   }
   LogUnlock(state);
   free(owned);
   return ok;
}

/*
 *----------------------------------------------------------------------
 * Rotation
 *----------------------------------------------------------------------
 */

/*
 * Starts a new file under the same name. The old file is moved aside
 * while its descriptor is still open, and the new descriptor replaces it
 * on the same number with dup2, so the number never stands closed where
 * another thread's open could take it. With no old files to keep the
 * same file is reopened and emptied, so the rotate size still bounds it.
 */
bool
LogRotate(LogState *state)
{
   if (state->rotating || state->fileName == nullptr) {
      return true;
   }
   state->rotating = true;
   if (state->keepOld > 0) {
      LogBackup(state->fileName, state->keepOld, state->renumber);
   }
   int newFd = LogOpenFile(state->fileName);
   bool ok = newFd >= 0;
   if (ok && state->keepOld <= 0 && ftruncate(newFd, 0) != 0) {
      Log_Message("LOG failed to truncate %s: %s\n", state->fileName,
                  LogErrorText(errno));
   }
   if (ok) {
      ok = LogAdoptDescriptor(state, newFd);
   }
   if (ok) {
      (void)flock(state->fd, LOCK_SH | LOCK_NB);
      state->fileSize = 0;
      state->headerWritten = false;
   } else {
      Msg_Append(LOG_MSG_SWITCH_FAILED, state->fileName);
      close(state->fd);
      state->fd = -1;
   }
   state->rotating = false;
   return ok;
}
