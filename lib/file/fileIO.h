/*
 * fileIO.h --
 *
 *    Open files behind a small descriptor. One word of open flags says
 *    what access, sharing, caching and locking the caller wants; results
 *    are a closed set of codes, each with a localizable message. Opening
 *    with FILEIO_OPEN_LOCK takes the file's lock (file/fileLock.h, waiting
 *    at most 2500 ms) before the file is opened and keeps it until the
 *    descriptor is closed.
 *
 *    Every function reports through its result and leaves the Win32 error
 *    as the thread's last error. A descriptor belongs to one thread at a
 *    time; the layer keeps no shared state.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platFile.h"

/* A closed descriptor is all zero. */
struct FileIODescriptor {
   PlatFile *win32;
   uint32_t flags;        /* the open flags given to FileIO_Create */
   char *fileName;        /* owned copy of the path */
   void *lockToken;       /* owned; the file's lock while the descriptor holds it */
   void *stats;           /* statistics area (file/fileIOStats.h), NULL unless hooks are set */
};

/* Open flags. */
enum : uint32_t {
   FILEIO_OPEN_ACCESS_READ = 0x1,
   FILEIO_OPEN_ACCESS_WRITE = 0x2,
   FILEIO_OPEN_SYNC = 0x4,
   FILEIO_OPEN_DELETE_ASAP = 0x8,
   FILEIO_OPEN_UNBUFFERED = 0x10,
   FILEIO_OPEN_LOCK = 0x20,
   FILEIO_ASYNCHRONOUS = 0x40,
   FILEIO_OPEN_EXCLUSIVE_READ = 0x200,
   FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400,
   FILEIO_OPEN_SEQUENTIAL_SCAN = 0x800,
};

/* Open actions. */
enum FileIOOpenAction {
   FILEIO_OPEN = 0,               /* an existing file */
   FILEIO_OPEN_EMPTY = 1,         /* an existing file, truncated */
   FILEIO_OPEN_CREATE = 2,        /* created when missing */
   FILEIO_OPEN_CREATE_SAFE = 3,   /* a new file; fails when it exists */
   FILEIO_OPEN_CREATE_EMPTY = 4,  /* created, or truncated when it exists */
};

enum FileIOSeekOrigin {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
};

/* Modes of FileIO_CheckAccess. */
enum : uint32_t {
   FILEIO_ACCESS_READ = 0x1,
   FILEIO_ACCESS_WRITE = 0x2,
   FILEIO_ACCESS_EXEC = 0x4,
   FILEIO_ACCESS_EXISTS = 0x8,
};

enum FileIOResult {
   FILEIO_SUCCESS = 0,
   FILEIO_CANCELLED = 1,
   FILEIO_ERROR = 2,
   FILEIO_OPEN_ERROR_EXIST = 3,
   FILEIO_LOCK_FAILED = 4,
   FILEIO_READ_ERROR_EOF = 5,
   FILEIO_FILE_NOT_FOUND = 6,
   FILEIO_NO_PERMISSION = 7,
   FILEIO_FILE_NAME_TOO_LONG = 8,
   FILEIO_WRITE_ERROR_FBIG = 9,
   FILEIO_WRITE_ERROR_NOSPC = 10,
   FILEIO_WRITE_ERROR_DQUOT = 11,
   FILEIO_ERROR_LAST = 12,        /* end of the set; no result */
};

/* One buffer of a vectored transfer. */
struct FileIOIovec {
   void *base;
   uint32_t length;
};

void FileIO_InitDescriptor(FileIODescriptor *fd);

/*
 * Opens path. The permission mode is accepted and not used on this
 * platform. Results: 0; 3 the file exists (FILEIO_OPEN_CREATE_SAFE); 4 the
 * lock was not obtained; 6 not found; 7 no permission; 8 the name is too
 * long (over 260 UTF-16 units without "\\?\"); 2 anything else (a sharing
 * violation included).
 */
FileIOResult FileIO_Create(FileIODescriptor *fd, const char *path, uint32_t flags,
                           FileIOOpenAction action, int mode);
FileIOResult FileIO_Open(FileIODescriptor *fd, const char *path, uint32_t flags,
                         FileIOOpenAction action);

/*
 * Opens the file now at the descriptor's name again, with its open flags
 * and share mode, behind the handle it holds (PlatFile_TakeOver: every
 * copy of the descriptor follows; its lock, name and statistics stay):
 * for a writer that has replaced the file under the name. False, the old
 * file kept and the last error set, when the new open fails (a sharing
 * violation included).
 */
bool FileIO_Reopen(FileIODescriptor *fd);

/*
 * Closes the file and releases its lock. Returns true when closing the
 * handle failed (the Win32 error is then the last error); the descriptor
 * is cleared in every case.
 */
bool FileIO_CloseDescriptor(FileIODescriptor *fd);

/*
 * Reads count bytes at the file pointer: 0 when all were read, 5 when the
 * file ended first, 2 when a read failed; *actual (optional) gets the bytes
 * transferred. count must be below 2^31 (the process stops otherwise).
 */
FileIOResult FileIO_ReadFull(FileIODescriptor *fd, void *buffer, size_t count, size_t *actual);

/* Writes count bytes at the file pointer: 0, or 2 (*actual: bytes written). */
FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buffer, size_t count,
                          size_t *actual);

/* The new position, or -1. */
int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t offset, FileIOSeekOrigin origin);

/* The size, or -1. */
int64_t FileIO_GetSize(const FileIODescriptor *fd);

/*
 * 0 when the path exists and, for FILEIO_ACCESS_WRITE, is a directory or a
 * file without the read-only attribute; 2 otherwise (NULL: 2 with the last
 * error 487).
 */
FileIOResult FileIO_CheckAccess(const char *path, uint32_t mode);

/*
 * The allocated size of an open file, and setting the size and the
 * allocation at once: this host has neither, so both stop the process
 * (NOT_IMPLEMENTED).
 */
uint64_t FileIO_GetAllocSize(const FileIODescriptor *fd);
bool FileIO_SetAllocSize(const FileIODescriptor *fd, uint64_t size, uint64_t allocSize);

/* Takes (FILEIO_OPEN_LOCK in flags) and releases the descriptor's file lock. */
FileIOResult FileIO_Lock(FileIODescriptor *fd, uint32_t flags);
FileIOResult FileIO_Unlock(FileIODescriptor *fd);

/* The whole message of a result ("@&!*@*@(msg.fileio.eof)Tried to ..."). */
const char *FileIO_MsgError(FileIOResult result);
/* The message without its identifier. */
const char *FileIO_ResultText(FileIOResult result);

void FileIO_SetPathName(FileIODescriptor *fd, const char *path);
void FileIO_FreePathName(FileIODescriptor *fd);

/* Truncates (or extends) the file; the file pointer stays where it was. */
bool FileIO_Truncate(FileIODescriptor *fd, uint64_t newLength);

/* 0, or -1 when flushing failed. */
int FileIO_Sync(const FileIODescriptor *fd);

/*
 * The entries read with FileIO_ReadFull (written with FileIO_Write) in
 * turn at the file pointer. The first failing entry's result is returned,
 * *actual (optional) being the bytes of the earlier entries and of the
 * failing one; on success *actual is totalSize. totalSize must be below
 * 2^31.
 */
FileIOResult FileIO_Readv(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Writev(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries,
                           size_t totalSize, size_t *actual);

/*
 * The entries transferred in turn from position offset on, whatever the
 * file pointer is. *actual (optional) gets the bytes transferred.
 *    reads:  0 when every byte was read; 5 (eof) when the file ended
 *            first: the bytes before the end are in the buffers and
 *            *actual says how many, so a caller that reads a whole
 *            aligned range past the end of a file may still use them;
 *            2 when a read failed.
 *    writes: 0 when every byte was written; 2 otherwise.
 * totalSize must be below 2^31.
 */
FileIOResult FileIO_Preadv(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries,
                           uint64_t offset, size_t totalSize, size_t *actual = nullptr);
FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries,
                            uint64_t offset, size_t totalSize, size_t *actual = nullptr);
FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buffer, size_t count, uint64_t offset,
                          size_t *actual = nullptr);
FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buffer, size_t count,
                           uint64_t offset, size_t *actual = nullptr);

/*
 * fd cleared and filled with a handle opened elsewhere (no name, no lock);
 * the open flags follow from the Win32 access and flags. Returns fd.
 */
FileIODescriptor *FileIO_DescriptorFromHandle(FileIODescriptor *fd, PlatFile *handle,
                                              uint32_t desiredAccess, uint32_t flagsAndAttributes);

/*
 * A standard library stream on a duplicate of the descriptor's handle
 * ("r", "w" or "r+" after its access), or NULL (logged). The descriptor
 * stays open and usable; closing the stream leaves it open. In text mode
 * the stream reads CR LF as LF and writes LF as CR LF (a lone CR passes);
 * in binary mode bytes pass as they are.
 */
FILE *FileIO_DescriptorToStream(FileIODescriptor *fd, bool textMode);

/*
 * Appends length bytes of text to *out with every LF written as CR LF,
 * as a text-mode stream writes them.
 */
void FileIO_AppendCrlfText(std::string *out, const char *text, size_t length);

/* Whether a file of that size fits on the descriptor's volume. */
bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64_t size);

/*
 * The whole file behind fd into *bytes, read from offset 0 whatever the
 * file pointer; false when it cannot be read whole.
 */
bool FileIO_ReadWhole(FileIODescriptor *fd, std::string *bytes);

/*
 * Puts bytes back as the whole file behind fd: written from offset 0,
 * truncated to their length and synced. For the writer in place that
 * kept a file's old bytes and must undo a rewrite that failed part way.
 */
bool FileIO_RestoreWhole(FileIODescriptor *fd, const std::string &bytes);
