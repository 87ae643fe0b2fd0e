/*
 * fileWin32.cpp --
 *
 *    The retrying wrappers of the Win32 file-system calls, the mapping of
 *    Win32 errors onto errno-style numbers, the random retry sleep, and
 *    the question whether the user may write a directory.
 *
 *    A virus scanner, an indexer or another process that holds a file
 *    makes Win32 calls fail for a moment with a sharing violation or with
 *    access denied; the wrappers repeat the call with random sleeps of 10
 *    to 100 ms (so that competing processes do not retry in step) until
 *    the caller's time limit.
 */
#include "file/fileInt.h"

#include "log/log.h"
#include "misc/random.h"
#include "platform/crt.h"
#include "platform/platClock.h"
#include "platform/platDir.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platProcess.h"
#include "unicode/unicode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* ------------------------------------------------------------------ */
/* Errors. */

int
File_MapWin32Error(const char *functionName, uint32_t win32Error)
{
   int result;
   switch (win32Error) {
   case ERROR_SUCCESS:
      result = 0;
      break;
   case ERROR_INVALID_FUNCTION:
   case PLATFILE_ERROR_INVALID_ACCESS:
   case ERROR_INVALID_PARAMETER:
   case ERROR_INVALID_NAME:
   case PLATFILE_ERROR_BAD_ARGUMENTS:
      result = CRT_EINVAL;
      break;
   case ERROR_FILE_NOT_FOUND:
   case ERROR_PATH_NOT_FOUND:
   case PLATFILE_ERROR_DELETE_PENDING:
      result = CRT_ENOENT;
      break;
   case ERROR_TOO_MANY_OPEN_FILES:
      result = CRT_EMFILE;
      break;
   case ERROR_ACCESS_DENIED:
   case ERROR_CANNOT_MAKE:
      result = CRT_EACCES;
      break;
   case ERROR_INVALID_HANDLE:
      result = CRT_EBADF;
      break;
   case ERROR_NOT_ENOUGH_MEMORY:
   case ERROR_OUTOFMEMORY:
      result = CRT_ENOMEM;
      break;
   case ERROR_CURRENT_DIRECTORY:
   case PLATFILE_ERROR_PATH_BUSY:
      result = CRT_EBUSY;
      break;
   case ERROR_WRITE_PROTECT:
      result = CRT_EROFS;
      break;
   case PLATFILE_ERROR_SECTOR_NOT_FOUND:
   case ERROR_WRITE_FAULT:
   case ERROR_READ_FAULT:
   case ERROR_GEN_FAILURE:
      result = CRT_EIO;
      break;
   case ERROR_NOT_SUPPORTED:
      result = CRT_ENOSYS;
      break;
   case ERROR_FILE_EXISTS:
   case ERROR_ALREADY_EXISTS:
      result = CRT_EEXIST;
      break;
   case ERROR_DISK_FULL:
      result = CRT_ENOSPC;
      break;
   case ERROR_DIR_NOT_EMPTY:
      result = CRT_ENOTEMPTY;
      break;
   case ERROR_FILENAME_EXCED_RANGE:
      result = CRT_ENAMETOOLONG;
      break;
   case ERROR_DIRECTORY:
      result = CRT_ENOTDIR;
      break;
   case PLATFILE_ERROR_INVALID_ADDRESS:
      result = CRT_EFAULT;
      break;
   default:
      Log_Message("FILE: %s unmapped error code %d\n", functionName, (int)win32Error);
      result = CRT_EIO;
      break;
   }
   PlatError_SetLast(win32Error);
   return result;
}

const char *
FileErrorText(int err)
{
   switch (err) {
   case 0: return "No error";
   case CRT_EPERM: return "Operation not permitted";
   case CRT_ENOENT: return "No such file or directory";
   case CRT_EIO: return "Input/output error";
   case CRT_EBADF: return "Bad file descriptor";
   case CRT_EAGAIN: return "Resource temporarily unavailable";
   case CRT_ENOMEM: return "Not enough space";
   case CRT_EACCES: return "Permission denied";
   case CRT_EFAULT: return "Bad address";
   case CRT_EBUSY: return "Resource device";
   case CRT_EEXIST: return "File exists";
   case CRT_ENOTDIR: return "Not a directory";
   case CRT_EISDIR: return "Is a directory";
   case CRT_EINVAL: return "Invalid argument";
   case CRT_EMFILE: return "Too many open files";
   case CRT_ENOSPC: return "No space left on device";
   case CRT_EROFS: return "Read-only file system";
   case CRT_EDOM: return "Domain error";
   case CRT_ENAMETOOLONG: return "Filename too long";
   case CRT_ENOSYS: return "Function not implemented";
   case CRT_ENOTEMPTY: return "Directory not empty";
   default: return "Unknown error";
   }
}

/* ------------------------------------------------------------------ */
/* Sleeping. */

static std::atomic<FileSleepFn> fileSleepFn{nullptr};

void
FileSetSleepFunction(FileSleepFn fn)
{
   fileSleepFn.store(fn);
}

void
FileSleepMs(uint32_t ms)
{
   FileSleepFn fn = fileSleepFn.load();
   if (fn != nullptr) {
      fn(ms);
   } else {
      PlatClock_SleepMs(ms);
   }
}

uint32_t
FileSleepRandom(uint32_t minMs, uint32_t maxMs)
{
   uint32_t ms = minMs;
   if (minMs != maxMs) {
      /*
       * Process-wide and unlocked: two threads may draw the same value,
       * which does no harm.
       */
      static std::atomic<uint32_t> state{0};
      uint32_t x = state.load(std::memory_order_relaxed);
      if (x == 0) {
         x = PlatProcess_GetId();
      }
      x = Random_ParkMiller(x);
      state.store(x, std::memory_order_relaxed);
      double fraction = (double)x / 2147483648.0;
      ms = minMs + (uint32_t)(fraction * (double)(maxMs - minMs));
   }
   FileSleepMs(ms);
   return ms;
}

/* ------------------------------------------------------------------ */
/* The retry loop. */

/*
 * Runs attempt (which returns 0 or the Win32 error) until it succeeds, it
 * fails with something other than 32 or 5, or the time slept reaches the
 * maximum wait. Returns the last outcome.
 */
template <typename Attempt>
static uint32_t
FileRetry(const char *functionName, const char *pathForLog, uint32_t maxWaitMs, Attempt attempt)
{
   uint32_t slept = 0;
   uint32_t outcome;
   for (;;) {
      outcome = attempt();
      if (slept >= maxWaitMs) {
         break;
      }
      if (outcome != ERROR_SHARING_VIOLATION && outcome != ERROR_ACCESS_DENIED) {
         break;
      }
      slept += FileSleepRandom(10, 100);
   }
   if (maxWaitMs != 0 && slept >= maxWaitMs && outcome != ERROR_SUCCESS) {
      if (pathForLog != nullptr) {
         Log_Message("FILE: %s: retry time expired (%s); last error %d\n", functionName,
                     pathForLog, (int)outcome);
      } else {
         Log_Message("FILE: %s: retry time expired; last error %d\n", functionName,
                     (int)outcome);
      }
   }
   PlatError_SetLast(outcome);
   return outcome;
}

/* The outcome of a call: 0 on success, else the last error. */
static uint32_t
FileOutcome(bool ok)
{
   return ok ? ERROR_SUCCESS : PlatError_GetLast();
}

static int
FileNullPath(void)
{
   PlatError_SetLast(PLATFILE_ERROR_INVALID_ADDRESS);
   return CRT_EFAULT;
}

/*
 * The common shape of the path wrappers: a NULL path gives 14 without a
 * call; otherwise call (a platform call returning success) is retried and
 * its outcome mapped under the wrapper's name.
 */
template <typename Call>
static int
FileRetryPath(const char *func, const char *path, uint32_t maxWaitMs, Call call)
{
   if (path == nullptr) {
      return FileNullPath();
   }
   uint32_t outcome = FileRetry(func, nullptr, maxWaitMs, [&] { return FileOutcome(call()); });
   return File_MapWin32Error(func, outcome);
}

int
FileRenameRetry(const char *from, const char *to, uint32_t maxWaitMs)
{
   if (to == nullptr) {
      return FileNullPath();
   }
   return FileRetryPath("FileRenameRetry", from, maxWaitMs,
                        [&] { return PlatFile_Move(from, to); });
}

int
FileDeletionRetry(const char *path, bool handleLink, uint32_t maxWaitMs)
{
   (void)handleLink;
   return FileRetryPath("FileDeletionRetry", path, maxWaitMs,
                        [&] { return PlatFile_Delete(path); });
}

int
FileCreateDirectoryRetry(const char *path, uint32_t maxWaitMs)
{
   if (path != nullptr && FileNameTooLong(path)) {
      PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
      return CRT_ENAMETOOLONG;
   }
   return FileRetryPath("FileCreateDirectoryRetry", path, maxWaitMs,
                        [&] { return PlatPath_CreateDirectory(path); });
}

int
FileRemoveDirectoryRetry(const char *path, uint32_t maxWaitMs)
{
   return FileRetryPath("FileRemoveDirectoryRetry", path, maxWaitMs,
                        [&] { return PlatDir_Remove(path); });
}

int
FileAttributesRetry(const char *path, uint32_t maxWaitMs, FileAttrRecord *attrs)
{
   PlatFileAttributeData data;
   int err = FileRetryPath("FileAttributesRetry", path, maxWaitMs,
                           [&] { return PlatFile_GetAttributesEx(path, &data); });
   if (err == 0 && attrs != nullptr) {
      bool isDir = (data.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool readOnly = (data.attributes & PLAT_FILE_ATTRIBUTE_READONLY) != 0;
      attrs->lastAccessTime = data.lastAccessTime;
      attrs->creationTime = data.creationTime;
      attrs->lastWriteTime = data.lastWriteTime;
      attrs->size = data.fileSize;
      attrs->type = isDir ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
      attrs->mode = isDir ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);
      attrs->reserved = 0;
   }
   return err;
}

PlatFind *
FileFindFirstRetry(const char *functionName, const char *path, uint32_t maxWaitMs,
                   PlatFindData *data, uint32_t *win32Error)
{
   if (path == nullptr) {
      *win32Error = PLATFILE_ERROR_INVALID_ADDRESS;
      PlatError_SetLast(*win32Error);
      return nullptr;
   }
   char *stripped = FileStripDirSeparators(path);
   if (stripped == nullptr) {
      *win32Error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
   }
   PlatFind *find = nullptr;
   *win32Error = FileRetry(functionName, stripped, maxWaitMs, [&] {
      find = PlatPath_FindFirst(stripped, data);
      return FileOutcome(find != nullptr);
   });
   free(stripped);
   return find;
}

int
FileListDirectoryRetry(const char *dir, uint32_t maxWaitMs, char ***names)
{
   static const char func[] = "FileListDirectoryRetry";
   if (names != nullptr) {
      *names = nullptr;
   }
   if (dir == nullptr) {
      FileNullPath();
      return -1;
   }
   char *pattern = File_PathJoinSep(dir, "*.*");
   if (pattern == nullptr) {
      return -1;
   }
   PlatFindData data;
   uint32_t err;
   PlatFind *find = FileFindFirstRetry(func, pattern, maxWaitMs, &data, &err);
   free(pattern);
   if (find == nullptr) {
      PlatError_SetLast(err);
      return -1;
   }

   std::vector<char *> list;
   int count = 0;
   uint32_t end;
   do {
      Unicode name = Unicode_AllocWithUTF16(data.fileName);
      if (name == nullptr) {
         PlatError_SetLast(ERROR_NO_UNICODE_TRANSLATION);
         break;
      }
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
         free(name);
         continue;
      }
      count++;
      if (names != nullptr) {
         list.push_back(name);
      } else {
         free(name);
      }
   } while (PlatPath_FindNext(find, &data));
   end = PlatError_GetLast();

   if (!PlatPath_FindClose(find)) {
      Log_Message("FILE: %s: FindClose failure (%d) on (%s)\n", func,
                  (int)PlatError_GetLast(), dir);
   }
   if (end != ERROR_NO_MORE_FILES) {
      Log_Message("FILE: %s: FindNextFile failure (%d) on (%s)\n", func, (int)end, dir);
      for (char *n : list) {
         free(n);
      }
      PlatError_SetLast(end);
      return -1;
   }

   if (names != nullptr) {
      char **out = (char **)malloc(sizeof(char *) * (list.size() + 1));
      if (out == nullptr) {
         for (char *n : list) {
            free(n);
         }
         PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         return -1;
      }
      for (size_t i = 0; i < list.size(); i++) {
         out[i] = list[i];
      }
      out[list.size()] = nullptr;
      *names = out;
   }
   PlatError_SetLast(end);
   return count;
}

/* ------------------------------------------------------------------ */
/* Access rights. */

bool
FileIsWritableDir(const char *path)
{
   static const char func[] = "FileIsWritableDir";
   if (path == nullptr) {
      return false;
   }
   uint32_t attrs = PlatFile_GetAttributes(path);
   if (attrs == PLAT_INVALID_FILE_ATTRIBUTES || (attrs & PLAT_FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return false;
   }
   /*
    * The thread's token is the process's effective user and groups, the
    * directory's security its owner, group and mode: AccessCheck of
    * FILE_GENERIC_WRITE is whether entries may be created in it.
    */
   bool granted = false;
   if (!PlatFile_AccessCheck(path, PLAT_GENERIC_WRITE, &granted)) {
      char16_t *wide = Unicode_ToUtf16(path);
      Log_Message("FILE: %s: Cannot get the directory's security descriptor.Directory is "
                  "\"%S\", error is %d.\n", func, wide, (int)PlatError_GetLast());
      free(wide);
      return false;
   }
   return granted;
}
