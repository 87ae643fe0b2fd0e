/*
 * win32uPosix.h --
 *
 *    The run-time library calls of the code base in UTF-8: open, fopen,
 *    stat, rename, unlink, access, getenv and console output. Each applies
 *    the long-path rule first: a path without "\\?\" whose UTF-16 form is
 *    longer than 260 units is refused with the CRT errno 38
 *    (CRT_ENAMETOOLONG) and the last error 206 (ERROR_FILENAME_EXCED_RANGE)
 *    before anything is called. Paths in Windows syntax are mapped onto
 *    this host's paths (platform/platPath.h). Failures leave the CRT errno
 *    (PlatCrt_GetErrno) and the last Windows error set.
 */
#pragma once

#include <cstdint>
#include <cstdio>

/* The run time's stat record with 64-bit times and a 32-bit size. */
struct Win32PosixStat {
   uint32_t dev;
   uint16_t ino;
   uint16_t mode;
   int16_t nlink;
   int16_t uid;
   int16_t gid;
   uint32_t rdev;
   int32_t size;
   int64_t atime;
   int64_t mtime;
   int64_t ctime;
};

/* Mode bits of Win32PosixStat.mode, as the run time has them. */
enum : uint16_t {
   WIN32POSIX_S_IFMT = 0xF000,
   WIN32POSIX_S_IFDIR = 0x4000,
   WIN32POSIX_S_IFCHR = 0x2000,
   WIN32POSIX_S_IFREG = 0x8000,
   WIN32POSIX_S_IREAD = 0x0100,
   WIN32POSIX_S_IWRITE = 0x0080,
   WIN32POSIX_S_IEXEC = 0x0040,
};

/* _wopen: CRT flags (platform/crt.h); the mode is read only with CRT_O_CREAT. */
int Win32Posix_Open(const char *path, int flags, ...);

/* _wcreat: Win32Posix_Open with CRT_O_CREAT | CRT_O_TRUNC | CRT_O_RDWR. */
int Win32Posix_Creat(const char *path, int mode);

/* _close: 0, or -1 with EBADF. */
int Win32Posix_Close(int fd);

/* _dup and _dup2: the new descriptor (target for _dup2), or -1. */
int Win32Posix_Dup(int fd);
int Win32Posix_Dup2(int fd, int target);

/* _filelengthi64: the open file's size, or -1. */
int64_t Win32Posix_FileLength64(int fd);

/* _wfopen: the stream, or NULL. */
FILE *Win32Posix_Fopen(const char *path, const char *mode);

/* _fdopen: a stream over an open descriptor, or NULL. */
FILE *Win32Posix_Fdopen(int fd, const char *mode);

/* fclose of a stream of Win32Posix_Fopen or Win32Posix_Fdopen: 0, or EOF. */
int Win32Posix_Fclose(FILE *stream);

/*
 * _wstat64i32: 0 with the record filled, or -1. A file larger than the
 * record's 32-bit size can hold fails with EOVERFLOW (132) rather than
 * report a wrong size.
 */
int Win32Posix_Stat(const char *path, Win32PosixStat *st);

/* _wrename: 0, or -1. The rule applies to both paths. */
int Win32Posix_Rename(const char *from, const char *to);

/* _wunlink: 0, or -1. */
int Win32Posix_Unlink(const char *path);

/* _waccess: mode 0 exists, 2 writable, 4 readable, 6 both; 0 or -1. */
int Win32U_Access(const char *path, int mode);

/*
 * _wgetenv: the variable's value, or NULL when it is not set. The text is
 * kept by the process's environment cache and stays valid for the life
 * of the process, however often the variable changes afterwards; the
 * caller must not free it.
 */
const char *Win32U_GetEnv(const char *name);

/* Writes text to stream; the characters written, or -1 (EOF). */
int Win32Posix_Fputs(FILE *stream, const char *text);

/* Formats (the code base's format language), then Win32Posix_Fputs. */
int Win32Posix_Fprintf(FILE *stream, const char *fmt, ...);
