/*
 * platFile.h --
 *
 *    Files as CreateFileW and its kin give them: the five open
 *    dispositions, share modes that hold between every two opens of a file
 *    (in one process or in several), write-through and unbuffered I/O with
 *    the unbuffered alignment rule, delete-on-close, transfers at the file
 *    pointer or at a given position, end of file and flushing, the
 *    identity and times of an open file, and the path calls that Windows
 *    checks against open handles (DeleteFileW, MoveFileW) or answers from
 *    a file's attributes (GetFileAttributesW, GetFileAttributesExW).
 *
 *    Paths are UTF-8 in either syntax of platform/platPath.h. Every call
 *    that fails returns false / NULL / PLAT_INVALID_FILE_ATTRIBUTES and
 *    leaves the Windows error as the thread's last error: 2 not found, 3
 *    path not found, 5 access denied, 32 sharing violation, 38 end of
 *    file, 80 file exists, 87 invalid parameter, 112 disk full, 183
 *    already exists, 206 name too long.
 *
 *    Share modes: while a handle is open, another open of the same file
 *    fails with 32 when it asks for an access that the handle does not
 *    share, or when it refuses to share an access that the handle holds.
 *    Read, write and delete are checked; a handle opened with no access at
 *    all neither conflicts nor denies. DeleteFileW and MoveFileW ask for
 *    delete access. docs/platform.md ("Files and sharing") describes how
 *    this is kept between processes.
 *
 *    A handle belongs to one thread at a time (as a Windows handle used
 *    without overlapped I/O may be used by several, but then its file
 *    pointer is shared and racy); handles of one file may be used by any
 *    threads at once.
 */
#pragma once

#include <cstdint>

#include "platform/platPath.h"

typedef struct PlatFile PlatFile;

/* Access rights. */
constexpr uint32_t PLAT_DELETE = 0x00010000;
constexpr uint32_t PLAT_GENERIC_READ = 0x80000000;
constexpr uint32_t PLAT_GENERIC_WRITE = 0x40000000;
constexpr uint32_t PLAT_GENERIC_EXECUTE = 0x20000000;

/* Share modes. */
constexpr uint32_t PLAT_FILE_SHARE_READ = 0x1;
constexpr uint32_t PLAT_FILE_SHARE_WRITE = 0x2;
constexpr uint32_t PLAT_FILE_SHARE_DELETE = 0x4;

/* Creation dispositions. */
constexpr uint32_t PLAT_CREATE_NEW = 1;
constexpr uint32_t PLAT_CREATE_ALWAYS = 2;
constexpr uint32_t PLAT_OPEN_EXISTING = 3;
constexpr uint32_t PLAT_OPEN_ALWAYS = 4;
constexpr uint32_t PLAT_TRUNCATE_EXISTING = 5;

/* Flags of the flags-and-attributes word (the attributes are platPath.h's). */
constexpr uint32_t PLAT_FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr uint32_t PLAT_FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr uint32_t PLAT_FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr uint32_t PLAT_FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr uint32_t PLAT_FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr uint32_t PLAT_FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr uint32_t PLAT_FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr uint32_t PLAT_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

/* Seek origins of PlatFile_SetPointer. */
constexpr uint32_t PLAT_FILE_BEGIN = 0;
constexpr uint32_t PLAT_FILE_CURRENT = 1;
constexpr uint32_t PLAT_FILE_END = 2;

/*
 * The sector size of every volume: transfers on a handle opened with
 * PLAT_FILE_FLAG_NO_BUFFERING must start at a position, have a length
 * and use a buffer address that are multiples of it (else 87).
 */
constexpr uint32_t PLATFILE_SECTOR_SIZE = 512;

/*
 * Windows error numbers of the file calls that platform/platError.h does
 * not name.
 */
constexpr uint32_t PLATFILE_ERROR_INVALID_ACCESS = 12;
constexpr uint32_t PLATFILE_ERROR_SECTOR_NOT_FOUND = 27;
constexpr uint32_t PLATFILE_ERROR_PATH_BUSY = 148;
constexpr uint32_t PLATFILE_ERROR_BAD_ARGUMENTS = 160;
constexpr uint32_t PLATFILE_ERROR_DELETE_PENDING = 303;
constexpr uint32_t PLATFILE_ERROR_INVALID_ADDRESS = 487;

/*
 * GetFileInformationByHandle. The volume serial number and file index
 * together name the file (this host's device and inode numbers); times
 * are FILETIMEs (100 ns units since 1601-01-01 UTC).
 */
struct PlatFileInfo {
   uint32_t attributes;
   uint64_t creationTime;
   uint64_t lastAccessTime;
   uint64_t lastWriteTime;
   uint64_t volumeSerialNumber;
   uint64_t fileSize;
   uint32_t numberOfLinks;
   uint64_t fileIndex;
};

/* GetFileAttributesExW's record (GetFileExInfoStandard). */
struct PlatFileAttributeData {
   uint32_t attributes;
   uint64_t creationTime;
   uint64_t lastAccessTime;
   uint64_t lastWriteTime;
   uint64_t fileSize;
};

/*
 * CreateFileW. access: PLAT_GENERIC_READ / WRITE, PLAT_DELETE or 0 (only
 * the attributes may be asked for). A directory opens only with
 * PLAT_FILE_FLAG_BACKUP_SEMANTICS (else 5). PLAT_CREATE_ALWAYS and
 * PLAT_OPEN_ALWAYS on an existing file succeed with the last error 183,
 * else 0; PLAT_TRUNCATE_EXISTING needs write access (else 87). A file
 * that exists is truncated only after the share check passed. A new file
 * gets the read-only attribute when the flags ask for it.
 */
PlatFile *PlatFile_Create(const char *path, uint32_t access, uint32_t shareMode,
                          uint32_t disposition, uint32_t flagsAndAttributes);

/*
 * CloseHandle. The last handle of a delete-on-close file removes its name
 * (when the name still names that file). False with 6 for NULL.
 */
bool PlatFile_Close(PlatFile *file);

/*
 * ReadFile and WriteFile at the file pointer, which moves by the bytes
 * transferred. A read at or after the end of the file succeeds with 0
 * bytes. *done (optional) gets the bytes transferred, also on failure.
 * Without read (write) access: 5.
 */
bool PlatFile_Read(PlatFile *file, void *buffer, uint32_t count, uint32_t *done);
bool PlatFile_Write(PlatFile *file, const void *buffer, uint32_t count, uint32_t *done);

/*
 * ReadFile and WriteFile with the position given in an OVERLAPPED record.
 * The transfer completes before the call returns, also on a handle opened
 * with PLAT_FILE_FLAG_OVERLAPPED. On other handles the file pointer is
 * left after the bytes transferred, as Windows leaves it. A read that
 * starts at or after the end of the file fails with 38 (ERROR_HANDLE_EOF);
 * one that reaches the end succeeds with fewer bytes.
 */
bool PlatFile_ReadAt(PlatFile *file, void *buffer, uint32_t count, uint64_t offset,
                     uint32_t *done);
bool PlatFile_WriteAt(PlatFile *file, const void *buffer, uint32_t count, uint64_t offset,
                      uint32_t *done);

/*
 * SetFilePointerEx: moves the file pointer; *newPosition (optional) gets
 * it. A position before the start fails with 131 (ERROR_NEGATIVE_SEEK).
 */
bool PlatFile_SetPointer(PlatFile *file, int64_t distance, uint32_t origin,
                         uint64_t *newPosition);

/* SetEndOfFile: the file ends at the file pointer. Needs write access. */
bool PlatFile_SetEndOfFile(PlatFile *file);

/* FlushFileBuffers: data and size reach the disk. Needs write access (else 5). */
bool PlatFile_Flush(PlatFile *file);

bool PlatFile_GetInfo(PlatFile *file, PlatFileInfo *info);

/* GetFileSizeEx. */
bool PlatFile_GetSize(PlatFile *file, uint64_t *size);

/*
 * Puts the open file of `from` behind `file` (its descriptor, access,
 * share mode and file pointer) and closes what `file` held; `from` is
 * gone. Every holder of `file` then reaches the new open file: for a
 * writer that has put a new file in place of the old one under its name.
 * Only handles on files (not devices, nor ones on a completion port):
 * else false with 87, both handles as they were.
 */
bool PlatFile_TakeOver(PlatFile *file, PlatFile *from);

/*
 * DuplicateHandle within the process: the new handle shares the file
 * pointer, the access and the share mode of the old one; the file's share
 * mode holds until the last of them is closed.
 */
PlatFile *PlatFile_Duplicate(PlatFile *file);

/*
 * _open_osfhandle: turns the handle into a run-time library descriptor
 * (the kind PlatCrt_Open returns), which then owns the open file; the
 * handle is gone. Returns -1 with the last error on failure (the handle
 * then stays open).
 */
int PlatFile_ToCrtDescriptor(PlatFile *file);

/*
 * GetFileAttributesW: PLAT_FILE_ATTRIBUTE_DIRECTORY or ..._ARCHIVE, with
 * ..._READONLY when nobody may write the file; PLAT_INVALID_FILE_ATTRIBUTES
 * with 2 or 3 when it does not exist.
 */
uint32_t PlatFile_GetAttributes(const char *path);

/* GetFileAttributesExW (the size of a directory is 0). */
bool PlatFile_GetAttributesEx(const char *path, PlatFileAttributeData *data);

/*
 * Appends count bytes to path in one write (O_APPEND) and closes it again,
 * the file made when missing: what a log does for each of its lines. The
 * open takes and tests no share mode, so it neither waits for nor refuses
 * other openers; false with the Windows error of the open or the write.
 */
bool PlatFile_AppendOnce(const char *path, const void *bytes, uint32_t count);

/*
 * DeleteFileW: 5 for a directory or a read-only file, 32 while a handle
 * that does not share delete access is open.
 */
bool PlatFile_Delete(const char *path);

/*
 * MoveFileW: renames a file or a directory; 183 when the new name exists,
 * 32 when the file is open without delete sharing, 17 (not same device)
 * across file systems.
 */
bool PlatFile_Move(const char *from, const char *to);

/*
 * AccessCheck of the calling thread's token against a file's security:
 * *granted says whether every right of access (PLAT_GENERIC_READ, _WRITE,
 * _EXECUTE) is allowed; write access to a directory means that entries
 * may be created in it. False (with the last error) when the file's
 * security cannot be read.
 */
bool PlatFile_AccessCheck(const char *path, uint32_t access, bool *granted);

/*
 * Sets a file's security so that everyone may read it (and, with
 * everyoneWrite, change it; for a directory: create and remove entries).
 * ownerOnlyDelete restricts the removal of a directory's entries to their
 * owners (the directory's "creator owner" rule).
 */
bool PlatFile_SetEveryoneAccess(const char *path, bool everyoneWrite, bool ownerOnlyDelete);

/* Access rights that ask only for a file's attributes and times. */
constexpr uint32_t PLAT_FILE_READ_ATTRIBUTES = 0x80;
constexpr uint32_t PLAT_FILE_WRITE_ATTRIBUTES = 0x100;

/*
 * GetFileTime: the FILETIMEs of an open file; each out pointer may be
 * NULL. The creation time is the birth time where the file system keeps
 * one, else the last status change.
 */
bool PlatFile_GetTime(PlatFile *file, uint64_t *creation, uint64_t *lastAccess,
                      uint64_t *lastWrite);

/*
 * SetFileTime: a NULL pointer, or a time of 0, leaves that time as it is.
 * The host cannot set a creation time; it is ignored. Fails with 5 when
 * the caller may not change the times.
 */
bool PlatFile_SetTime(PlatFile *file, const uint64_t *creation, const uint64_t *lastAccess,
                      const uint64_t *lastWrite);

/* GetFileType: what kind of object an open handle is. */
enum : uint32_t {
   PLAT_FILE_TYPE_UNKNOWN = 0,
   PLAT_FILE_TYPE_DISK = 1,   /* a regular file or a directory */
   PLAT_FILE_TYPE_CHAR = 2,   /* a character device */
   PLAT_FILE_TYPE_PIPE = 3,   /* a pipe or a socket */
};
uint32_t PlatFile_GetType(PlatFile *file);

/*
 * Not Windows calls: for a caller that takes only data files (a disk, a
 * hive, a store), why the open handle or the path is none: "a directory",
 * "a FIFO", "a socket", "a character device", "a block device" (unless
 * blockDevices admits them; a host device node opened through its drive
 * name is one), "not a file". NULL for a regular file, and for a path that
 * does not exist (its open says why). Neither changes the last error.
 */
const char *PlatFile_NotRegularKind(PlatFile *file, bool blockDevices);
const char *PlatFile_PathNotRegularKind(const char *path, bool blockDevices);

/* The FILETIME of a time given in seconds and nanoseconds since 1970. */
uint64_t PlatFile_FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

/* The file-system control that marks a file sparse (FSCTL_SET_SPARSE). */
constexpr uint32_t PLAT_FSCTL_SET_SPARSE = 0x900C4;

/* The disk controls of physical drives. */
constexpr uint32_t PLAT_SMART_RCV_DRIVE_DATA = 0x7C088;
constexpr uint32_t PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr uint32_t PLAT_IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;

/*
 * DeviceIoControl on a file handle. PLAT_FSCTL_SET_SPARSE: this host's
 * file systems keep every file sparse already, so it succeeds on a
 * regular file (0 bytes returned). On a handle opened as
 * "\\.\PhysicalDriveN" (its image file standing in): the length (8 bytes,
 * the image's size) and the geometry (24 bytes: 64-bit cylinders, media
 * type 12, 255 tracks per cylinder, 63 sectors per track, 512 bytes per
 * sector; as many cylinders as the size holds); an output buffer too
 * small fails with 122. The SMART query fails with 1: an image has no ATA
 * identity. Any other code, or a disk control on another handle, fails
 * with 1 (invalid function).
 */
bool PlatFile_DeviceIoControl(PlatFile *file, uint32_t code, const void *input,
                              uint32_t inputLength, void *output, uint32_t outputLength,
                              uint32_t *returned);

/*
 * The logical block size of the device behind an open file: a block
 * device's own (BLKSSZGET), else the direct-I/O alignment the file system
 * reports for the file (statx), else 512. False with the last error when
 * the handle is bad.
 */
bool PlatFile_GetLogicalSectorSize(PlatFile *file, uint32_t *bytesPerSector);
