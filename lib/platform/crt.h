/*
 * crt.h --
 *
 *    The Windows C runtime's errno numbers and open flags as the system
 *    uses them. These are project constants: this host's <errno.h> and
 *    <fcntl.h> values differ and never appear in the system's interfaces.
 */
#pragma once

enum {
   CRT_EPERM = 1,
   CRT_ENOENT = 2,
   CRT_ESRCH = 3,
   CRT_EINTR = 4,
   CRT_EIO = 5,
   CRT_ENXIO = 6,
   CRT_E2BIG = 7,
   CRT_ENOEXEC = 8,
   CRT_EBADF = 9,
   CRT_ECHILD = 10,
   CRT_EAGAIN = 11,
   CRT_ENOMEM = 12,
   CRT_EACCES = 13,
   CRT_EFAULT = 14,
   CRT_EBUSY = 16,
   CRT_EEXIST = 17,
   CRT_EXDEV = 18,
   CRT_ENODEV = 19,
   CRT_ENOTDIR = 20,
   CRT_EISDIR = 21,
   CRT_EINVAL = 22,
   CRT_ENFILE = 23,
   CRT_EMFILE = 24,
   CRT_ENOTTY = 25,
   CRT_EFBIG = 27,
   CRT_ENOSPC = 28,
   CRT_ESPIPE = 29,
   CRT_EROFS = 30,
   CRT_EMLINK = 31,
   CRT_EPIPE = 32,
   CRT_EDOM = 33,
   CRT_ERANGE = 34,
   CRT_EDEADLK = 36,
   CRT_ENAMETOOLONG = 38,
   CRT_ENOLCK = 39,
   CRT_ENOSYS = 40,
   CRT_ENOTEMPTY = 41,
   CRT_EILSEQ = 42,
};

/* Open flags of the runtime's _open. */
enum {
   CRT_O_RDONLY = 0x0000,
   CRT_O_WRONLY = 0x0001,
   CRT_O_RDWR = 0x0002,
   CRT_O_APPEND = 0x0008,
   CRT_O_RANDOM = 0x0010,
   CRT_O_SEQUENTIAL = 0x0020,
   CRT_O_TEMPORARY = 0x0040,
   CRT_O_NOINHERIT = 0x0080,
   CRT_O_CREAT = 0x0100,
   CRT_O_TRUNC = 0x0200,
   CRT_O_EXCL = 0x0400,
   CRT_O_SHORT_LIVED = 0x1000,
   CRT_O_TEXT = 0x4000,
   CRT_O_BINARY = 0x8000,
};

/* The CRT errno number for a POSIX errno value of this host. */
int PlatCrt_ErrnoFromPosix(int posixErrno);

/* The calling thread's CRT errno, as the runtime's errno. */
int PlatCrt_GetErrno(void);
void PlatCrt_SetErrno(int crtErrno);

/*
 * The runtime's _open: CRT flags in, a host file descriptor out (-1 with
 * the CRT errno and the last Windows error set on failure). Text mode is
 * accepted and ignored: callers that need CRLF handling do it themselves.
 */
int PlatCrt_Open(const char *path, int crtFlags, int mode);

/*
 * The runtime's locale calls. _configthreadlocale's modes: in per-thread
 * mode PlatCrt_SetLocale changes only the calling thread's locale (POSIX
 * uselocale); otherwise the process's. A thread enters per-thread mode
 * with a copy of the process's locale and leaves it with the locale it
 * had before.
 */
enum {
   CRT_ENABLE_PER_THREAD_LOCALE = 1,
   CRT_DISABLE_PER_THREAD_LOCALE = 2,
};
enum { CRT_LC_ALL = 0 };

/* _configthreadlocale: 0 only asks; the previous mode, or -1 for another type. */
int PlatCrt_ConfigThreadLocale(int type);

/*
 * setlocale for CRT_LC_ALL: ".<code page>" is a locale whose character
 * conversions are that code page (the platform's code-page layer does
 * them; numbers and collation are the "C" locale's), "" the user default
 * (the host's environment locale, conversions in the ANSI code page),
 * NULL asks. The locale's name, valid until the thread's next call, or
 * NULL for an unknown category, code page or name.
 */
const char *PlatCrt_SetLocale(int category, const char *locale);
