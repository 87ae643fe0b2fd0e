/*
 * posixInt.cpp --
 *
 *    The run-time library wrappers, and the environment cache behind
 *    Win32U_GetEnv. The public wrappers call through a table of the
 *    implementations (misc/posixTrace.h) so that a recorder can time them.
 *
 *    The environment cache hands out pointers that callers keep without
 *    freeing them, so no text it ever handed out may be freed: a variable
 *    whose value changes while another thread still reads the old text
 *    must leave that text alone. Each variable has a lock-free list of
 *    every distinct value it has had (newest first); a value seen before
 *    is answered from the list, a new one is pushed with a
 *    compare-and-swap. Nothing is ever removed, so there is nothing two
 *    threads could both free, and the memory is bounded by the number of
 *    distinct values the variables take.
 */
#include "misc/win32uPosix.h"
#include "misc/posixTrace.h"
#include "misc/hashTable.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/crt.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "string/str.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

enum { WIN32POSIX_EOVERFLOW = 132 };

/* ------------------------------------------------------------------ */
/* Helpers. */

/* Records a failed host call: the CRT errno and the Windows last error. */
static int
Win32PosixFail(int posixErrno)
{
   PlatCrt_SetErrno(PlatCrt_ErrnoFromPosix(posixErrno));
   PlatError_SetLast(PlatError_FromErrno(posixErrno));
   return -1;
}

/*
 * The host path of a run-time library path argument, after the long-path
 * rule; NULL (errno and last error set) when it is refused.
 */
static char *
Win32PosixHostPath(const char *path)
{
   if (path == nullptr) {
      PlatCrt_SetErrno(CRT_EINVAL);
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if (!PlatPath_CheckRuntimeLength(path)) {
      return nullptr;
   }
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      PlatCrt_SetErrno(*path == '\0' ? CRT_ENOENT : CRT_EINVAL);
      PlatError_SetLast(*path == '\0' ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
   }
   return host;
}

/* ------------------------------------------------------------------ */
/* Files. */

static int
Win32PosixOpenDirect(const char *path, int flags, int mode)
{
   char *host = Win32PosixHostPath(path);
   if (host == nullptr) {
      return -1;
   }
   int fd = PlatCrt_Open(host, flags, mode);
   free(host);
   return fd;
}

static int
Win32PosixCreatDirect(const char *path, int mode)
{
   return Win32PosixOpenDirect(path, CRT_O_CREAT | CRT_O_TRUNC | CRT_O_RDWR, mode);
}

static int
Win32PosixCloseDirect(int fd)
{
   return close(fd) == 0 ? 0 : Win32PosixFail(errno);
}

static int
Win32PosixDupDirect(int fd)
{
   int copy = dup(fd);
   return copy >= 0 ? copy : Win32PosixFail(errno);
}

static int
Win32PosixDup2Direct(int fd, int target)
{
   int copy = dup2(fd, target);
   return copy >= 0 ? copy : Win32PosixFail(errno);
}

static int64_t
Win32PosixFileLengthDirect(int fd)
{
   struct stat hs;
   if (fstat(fd, &hs) != 0) {
      return Win32PosixFail(errno);
   }
   return (int64_t)hs.st_size;
}

/* The run time's text and binary letters mean nothing here. */
static std::string
Win32PosixHostMode(const char *mode)
{
   std::string hostMode;
   for (const char *m = mode != nullptr ? mode : ""; *m != '\0'; m++) {
      if (*m != 't' && *m != 'b') {
         hostMode += *m;
      }
   }
   return hostMode;
}

static FILE *
Win32PosixFdopenDirect(int fd, const char *mode)
{
   FILE *f = fdopen(fd, Win32PosixHostMode(mode).c_str());
   if (f == nullptr) {
      Win32PosixFail(errno);
   }
   return f;
}

static int
Win32PosixFcloseDirect(FILE *stream)
{
   if (stream == nullptr) {
      Win32PosixFail(EINVAL);
      return EOF;
   }
   if (fclose(stream) != 0) {
      Win32PosixFail(errno);
      return EOF;
   }
   return 0;
}

static FILE *
Win32PosixFopenDirect(const char *path, const char *mode)
{
   char *host = Win32PosixHostPath(path);
   if (host == nullptr) {
      return nullptr;
   }
   FILE *f = fopen(host, Win32PosixHostMode(mode).c_str());
   int saved = errno;
   free(host);
   if (f == nullptr) {
      Win32PosixFail(saved);
   }
   return f;
}

static int
Win32PosixStatDirect(const char *path, Win32PosixStat *st)
{
   char *host = Win32PosixHostPath(path);
   if (host == nullptr) {
      return -1;
   }
   struct stat hs;
   int rc = stat(host, &hs);
   int saved = errno;
   free(host);
   if (rc != 0) {
      return Win32PosixFail(saved);
   }
   if (hs.st_size > INT32_MAX) {
      PlatCrt_SetErrno(WIN32POSIX_EOVERFLOW);
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return -1;
   }
   memset(st, 0, sizeof *st);
   uint16_t mode = S_ISDIR(hs.st_mode) ? WIN32POSIX_S_IFDIR
                 : S_ISCHR(hs.st_mode) ? WIN32POSIX_S_IFCHR
                 : WIN32POSIX_S_IFREG;
   /* The run time repeats the owner's bits for group and others. */
   uint16_t perm = WIN32POSIX_S_IREAD;
   if ((hs.st_mode & S_IWUSR) != 0) {
      perm |= WIN32POSIX_S_IWRITE;
   }
   if (S_ISDIR(hs.st_mode) || (hs.st_mode & S_IXUSR) != 0) {
      perm |= WIN32POSIX_S_IEXEC;
   }
   st->dev = (uint32_t)hs.st_dev;
   st->rdev = (uint32_t)hs.st_dev;
   st->mode = (uint16_t)(mode | perm | (perm >> 3) | (perm >> 6));
   st->nlink = (int16_t)hs.st_nlink;
   st->size = (int32_t)hs.st_size;
   st->atime = hs.st_atim.tv_sec;
   st->mtime = hs.st_mtim.tv_sec;
   st->ctime = hs.st_ctim.tv_sec;
   return 0;
}

static int
Win32PosixRenameDirect(const char *from, const char *to)
{
   char *hostFrom = Win32PosixHostPath(from);
   if (hostFrom == nullptr) {
      return -1;
   }
   char *hostTo = Win32PosixHostPath(to);
   if (hostTo == nullptr) {
      free(hostFrom);
      return -1;
   }
   int rc = rename(hostFrom, hostTo);
   int saved = errno;
   free(hostFrom);
   free(hostTo);
   return rc == 0 ? 0 : Win32PosixFail(saved);
}

static int
Win32PosixUnlinkDirect(const char *path)
{
   char *host = Win32PosixHostPath(path);
   if (host == nullptr) {
      return -1;
   }
   int rc = unlink(host);
   int saved = errno;
   free(host);
   return rc == 0 ? 0 : Win32PosixFail(saved);
}

static int
Win32PosixAccessDirect(const char *path, int mode)
{
   char *host = Win32PosixHostPath(path);
   if (host == nullptr) {
      return -1;
   }
   int hostMode = F_OK;
   if ((mode & 2) != 0) {
      hostMode |= W_OK;
   }
   if ((mode & 4) != 0) {
      hostMode |= R_OK;
   }
   int rc = access(host, hostMode);
   int saved = errno;
   free(host);
   return rc == 0 ? 0 : Win32PosixFail(saved);
}

/* ------------------------------------------------------------------ */
/* The public calls, through the table a call-timing recorder may replace. */

static PosixTraceOps posixTraceOps = {
   Win32PosixOpenDirect,   Win32PosixCreatDirect,  Win32PosixCloseDirect,
   Win32PosixDupDirect,    Win32PosixDup2Direct,   Win32PosixFileLengthDirect,
   Win32PosixFopenDirect,  Win32PosixFdopenDirect, Win32PosixFcloseDirect,
   Win32PosixStatDirect,   Win32PosixRenameDirect, Win32PosixUnlinkDirect,
   Win32PosixAccessDirect,
};

static std::atomic<bool> posixTraceInstalled{false};

bool
PosixTrace_Install(const PosixTraceOps *wrappers, PosixTraceOps *underlying)
{
   if (posixTraceInstalled.exchange(true)) {
      return false;
   }
   *underlying = posixTraceOps;
   posixTraceOps = *wrappers;
   return true;
}

int
Win32Posix_Open(const char *path, int flags, ...)
{
   int mode = 0;
   if ((flags & CRT_O_CREAT) != 0) {
      va_list args;
      va_start(args, flags);
      mode = va_arg(args, int);
      va_end(args);
   }
   return posixTraceOps.open(path, flags, mode);
}

int
Win32Posix_Creat(const char *path, int mode)
{
   return posixTraceOps.creat(path, mode);
}

int
Win32Posix_Close(int fd)
{
   return posixTraceOps.close(fd);
}

int
Win32Posix_Dup(int fd)
{
   return posixTraceOps.dup(fd);
}

int
Win32Posix_Dup2(int fd, int target)
{
   return posixTraceOps.dup2(fd, target);
}

int64_t
Win32Posix_FileLength64(int fd)
{
   return posixTraceOps.fileLength(fd);
}

FILE *
Win32Posix_Fopen(const char *path, const char *mode)
{
   return posixTraceOps.fopen(path, mode);
}

FILE *
Win32Posix_Fdopen(int fd, const char *mode)
{
   return posixTraceOps.fdopen(fd, mode);
}

int
Win32Posix_Fclose(FILE *stream)
{
   return posixTraceOps.fclose(stream);
}

int
Win32Posix_Stat(const char *path, Win32PosixStat *st)
{
   return posixTraceOps.stat(path, st);
}

int
Win32Posix_Rename(const char *from, const char *to)
{
   return posixTraceOps.rename(from, to);
}

int
Win32Posix_Unlink(const char *path)
{
   return posixTraceOps.unlink(path);
}

int
Win32U_Access(const char *path, int mode)
{
   return posixTraceOps.access(path, mode);
}

/* ------------------------------------------------------------------ */
/* The environment cache. */

struct Win32PosixEnvValue {
   char *text;
   Win32PosixEnvValue *next;
};

struct Win32PosixEnvEntry {
   std::atomic<Win32PosixEnvValue *> newest;
};

static HashTable *win32PosixEnvCache;

/* Entries are never removed; a call here is a bug. */
static void
Win32PosixEnvFreeEntry(void *value)
{
   (void)value;
   NOT_REACHED();
}

/*
 * Win32PosixCacheString --
 *
 *    Keeps text (a new string, owned from here on) as the current value
 *    of key and returns the cached copy: the one stored before when the
 *    variable had this value already (text is freed), else text itself.
 *    The result is never freed.
 */
static const char *
Win32PosixCacheString(const char *key, char *text)
{
   HashTable *ht = HashTable_AllocOnce(&win32PosixEnvCache, 128,
                                       HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                       Win32PosixEnvFreeEntry);
   void *mem = MEM_CALLOC_OR_DIE(1, sizeof(Win32PosixEnvEntry));
   Win32PosixEnvEntry *fresh = new (mem) Win32PosixEnvEntry{};
   Win32PosixEnvEntry *entry = (Win32PosixEnvEntry *)HashTable_LookupOrInsert(ht, key, fresh);
   if (entry != fresh) {
      fresh->~Win32PosixEnvEntry();
      free(mem);
   }

   Win32PosixEnvValue *node = nullptr;
   Win32PosixEnvValue *head = entry->newest.load(std::memory_order_acquire);
   for (;;) {
      for (Win32PosixEnvValue *v = head; v != nullptr; v = v->next) {
         if (strcmp(v->text, text) == 0) {
            free(text);
            free(node);
            return v->text;
         }
      }
      if (node == nullptr) {
         node = (Win32PosixEnvValue *)MEM_ALLOC_OR_DIE(sizeof *node);
         node->text = text;
      }
      node->next = head;
      if (entry->newest.compare_exchange_weak(head, node, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
         return text;
      }
      /* Another thread stored a value meanwhile: look again from the new head. */
   }
}

const char *
Win32U_GetEnv(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   char *value = PlatEnv_Get(name);
   if (value == nullptr) {
      return nullptr;
   }
   return Win32PosixCacheString(name, value);
}

/* ------------------------------------------------------------------ */
/* Console output. */

int
Win32Posix_Fputs(FILE *stream, const char *text)
{
   if (stream == nullptr || text == nullptr) {
      PlatCrt_SetErrno(CRT_EINVAL);
      return EOF;
   }
   /* Consoles here take UTF-8 as it is, so both Windows paths are one. */
   if (fputs(text, stream) < 0) {
      Win32PosixFail(errno);
      return EOF;
   }
   return (int)strlen(text);
}

int
Win32Posix_Fprintf(FILE *stream, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Str_FormatAllocV(nullptr, fmt, args);
   va_end(args);
   if (text == nullptr) {
      PlatCrt_SetErrno(CRT_ENOMEM);
      return EOF;
   }
   int n = Win32Posix_Fputs(stream, text);
   free(text);
   return n;
}
