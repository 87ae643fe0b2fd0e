/*
 * fileInt.h --
 *
 *    Declarations shared by the files of the file module: the retrying
 *    wrappers of the Win32 file-system calls, path helpers, and the parts
 *    of the lock protocol that lock removal uses too.
 *
 *    Retrying wrappers: each repeats its call while it fails with a
 *    sharing violation (32) or access denied (5), sleeping 10 to 100 ms at
 *    random between attempts, until the time slept reaches maxWaitMs
 *    (0: exactly one attempt). The result is 0 or the errno-style number
 *    of the last failure (File_MapWin32Error); the Win32 error stays as
 *    the thread's last error. A NULL path gives 14 without any call.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file.h"
#include "platform/platPath.h"

int FileRenameRetry(const char *from, const char *to, uint32_t maxWaitMs);
int FileDeletionRetry(const char *path, bool handleLink, uint32_t maxWaitMs);

/* A path longer than 260 UTF-16 units without "\\?\" gives 38 at once. */
int FileCreateDirectoryRetry(const char *path, uint32_t maxWaitMs);
int FileRemoveDirectoryRetry(const char *path, uint32_t maxWaitMs);
int FileAttributesRetry(const char *path, uint32_t maxWaitMs, FileAttrRecord *attrs);

/*
 * FindFirstFileW on path without trailing separators: the search handle
 * or NULL; *win32Error gets the outcome. functionName names the caller in
 * the retry log line.
 */
PlatFind *FileFindFirstRetry(const char *functionName, const char *path, uint32_t maxWaitMs,
                             PlatFindData *data, uint32_t *win32Error);

/* The names of a directory (see File_ListDir): the count or -1. */
int FileListDirectoryRetry(const char *dir, uint32_t maxWaitMs, char ***names);

/* The index of the first '/' or '\' at or after start, -1 when none. */
int FileFirstSeparator(const char *path, int start);

/* A directory path without trailing separators when the base name is empty. */
char *FileStripDirSeparators(const char *path);

/* Whether the calling thread may create files in the directory. */
bool FileIsWritableDir(const char *path);


/* Whether path is over 260 UTF-16 units without the long-path prefix "\\?\". */
bool FileNameTooLong(const char *path);

/*
 * Sleeps minMs plus a random part of (maxMs - minMs) milliseconds, from a
 * process-wide Park-Miller generator seeded with the process id; returns
 * the milliseconds slept.
 */
uint32_t FileSleepRandom(uint32_t minMs, uint32_t maxMs);

/*
 * Every sleep of the module (retries, lock waits, lock scans) goes through
 * FileSleepMs. Tests install a function that accounts for the time
 * without sleeping, or that hands each sleep to a test driver; NULL puts
 * the real sleep back. The function may be called from any thread.
 */
typedef void (*FileSleepFn)(uint32_t ms);
void FileSetSleepFunction(FileSleepFn fn);
void FileSleepMs(uint32_t ms);

/* The text of an errno-style number, for log lines ("No such file or directory"). */
const char *FileErrorText(int err);

/* ---- The lock protocol (fileLockPrimitive.cpp), shared with lock removal. ---- */

enum {
   FILELOCK_MEMBER_SIZE = 512,
   FILELOCK_WAIT_FOREVER = 0xFFFFFFFF,
};

/* One entry directory seen by a scan. */
struct LockEntrySeen {
   std::string name;
   uint32_t ageMs = 0;
   bool seen = false;
};

/* The values of one member file (or of the own request). */
struct LockMemberRecord {
   std::string hostId;
   std::string executionId;
   std::string processStart;      /* "" when unknown */
   bool hasProcessStart = false;
   std::string mode;              /* "S" or "X" */
   std::string dirChecksum;
   bool hasDirChecksum = false;
   std::string memberName;        /* "M%05u.lck" */
   uint32_t ticket = 0;
   uint32_t waitedMs = 0;
   uint32_t maxWaitMs = 0;
   std::vector<LockEntrySeen> entries;   /* the own record only: this scan's entry directories */
   bool everyone = false;         /* lock directory shared by every user */
};

/* The host id of this host ("uuid=..." or the legacy form), computed once. */
const char *FileMachineId(void);
/* The legacy host id (Base64 of the machine id), computed once. */
const char *FileMachineIdLegacy(void);
/*
 * Forgets both host ids, so the next call computes them again (tests: a
 * process whose machine identity changed). No caller may hold one.
 */
void FileResetMachineIds(void);
/* Whether host ids first and second name the same host. */
bool FileMachineIdsMatch(const char *first, const char *second);

/* Whether name is "M", "D" or "E", five digits, ".lck". */
bool FileLockValidName(const char *name);

/* 0, 2 (gone, or removed as damaged) or an error; see fileLockPrimitive.cpp. */
int FileLockMemberValues(const char *lockDir, const char *name, LockMemberRecord *member);

/* Whether the owner of a member of this host is alive. */
bool FileLockValidOwner(const char *executionId, const char *processStart);

/* Deletes one entry of a lock directory (retrying up to 2000 ms); missing is success. */
int RemoveLockingFile(const char *name, const char *lockDir);

/*
 * Runs action on every entry of dir for which filter sets *match, in the
 * order listed, until a filter or an action returns non-zero; returns that
 * number, or 0. A directory that cannot be listed counts as empty.
 */
typedef int (*FileLockEntryFilter)(const char *dir, const char *name, bool *match);
typedef int (*FileLockEntryAction)(const char *dir, const char *name, void *data);
int FileLockForEachEntry(const char *dir, FileLockEntryFilter filter, FileLockEntryAction action,
                         void *data);

/* ---- Acquiring and releasing (fileLockPrimitive.cpp). ---- */

/* The token of the implicit read lock (a fixed address, no member). */
extern void *const FILELOCK_IMPLICIT_READ_TOKEN;

/*
 * Takes the lock of the resolved path: the token (a new string, the member
 * file's path) or NULL with *err (0: not obtained within maxWaitMs).
 */
void *FileLockIntrinsic(const char *path, bool exclusive, uint32_t maxWaitMs,
                        const char *processStart, int *err);

/* Releases a token of the resolved path (freed); the result of the deletion. */
int FileLock_Release(const char *path, void *token);

/* The machine-wide lock directory of physical drives ($PELQAR_ROOT/locks), or NULL. */
char *FileLockMachineDir(void);

/*
 * A text-mode stream (fileIOText.cpp) over a run-time descriptor, which
 * it owns from then on (fclose closes it); NULL when none can be made.
 */
FILE *FileIOOpenTextStream(int crt, const char *mode);
