/*
 * platError.h --
 *
 *    The thread's last Windows error. Every platform call that fails leaves
 *    the Windows error number that the system's code branches on (2 not
 *    found, 5 access denied, 32 sharing violation, 183 already exists, ...)
 *    as the calling thread's last error, so the system's own mappings from
 *    those numbers stay as they are.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   ERROR_SUCCESS = 0,
   ERROR_INVALID_FUNCTION = 1,
   ERROR_FILE_NOT_FOUND = 2,
   ERROR_PATH_NOT_FOUND = 3,
   ERROR_TOO_MANY_OPEN_FILES = 4,
   ERROR_ACCESS_DENIED = 5,
   ERROR_INVALID_HANDLE = 6,
   ERROR_NOT_ENOUGH_MEMORY = 8,
   ERROR_INVALID_DATA = 13,
   ERROR_OUTOFMEMORY = 14,
   ERROR_INVALID_DRIVE = 15,
   ERROR_CURRENT_DIRECTORY = 16,
   ERROR_NOT_SAME_DEVICE = 17,
   ERROR_NO_MORE_FILES = 18,
   ERROR_WRITE_PROTECT = 19,
   ERROR_NOT_READY = 21,
   ERROR_SEEK = 25,
   ERROR_WRITE_FAULT = 29,
   ERROR_READ_FAULT = 30,
   ERROR_GEN_FAILURE = 31,
   ERROR_SHARING_VIOLATION = 32,
   ERROR_LOCK_VIOLATION = 33,
   ERROR_HANDLE_EOF = 38,
   ERROR_HANDLE_DISK_FULL = 39,
   ERROR_NOT_SUPPORTED = 50,
   ERROR_BAD_NETPATH = 53,
   ERROR_NETNAME_DELETED = 64,
   ERROR_BAD_NET_NAME = 67,
   ERROR_FILE_EXISTS = 80,
   ERROR_CANNOT_MAKE = 82,
   ERROR_INVALID_PARAMETER = 87,
   ERROR_BROKEN_PIPE = 109,
   ERROR_OPEN_FAILED = 110,
   ERROR_BUFFER_OVERFLOW = 111,
   ERROR_DISK_FULL = 112,
   ERROR_CALL_NOT_IMPLEMENTED = 120,
   ERROR_SEM_TIMEOUT = 121,
   ERROR_INSUFFICIENT_BUFFER = 122,
   ERROR_INVALID_NAME = 123,
   ERROR_MOD_NOT_FOUND = 126,
   ERROR_PROC_NOT_FOUND = 127,
   ERROR_NEGATIVE_SEEK = 131,
   ERROR_DIR_NOT_EMPTY = 145,
   ERROR_BAD_PATHNAME = 161,
   ERROR_BUSY = 170,
   ERROR_ALREADY_EXISTS = 183,
   ERROR_ENVVAR_NOT_FOUND = 203,
   ERROR_FILENAME_EXCED_RANGE = 206,
   ERROR_PIPE_BUSY = 231,
   ERROR_NO_DATA = 232,
   ERROR_PIPE_NOT_CONNECTED = 233,
   ERROR_MORE_DATA = 234,
   WAIT_TIMEOUT = 258,
   ERROR_NO_MORE_ITEMS = 259,
   ERROR_DIRECTORY = 267,
   ERROR_NOT_OWNER = 288,
   ERROR_PARTIAL_COPY = 299,
   ERROR_INVALID_ADDRESS = 487,
   ERROR_PIPE_CONNECTED = 535,
   ERROR_OPERATION_ABORTED = 995,
   ERROR_IO_INCOMPLETE = 996,
   ERROR_IO_PENDING = 997,
   ERROR_NOACCESS = 998,
   ERROR_INVALID_FLAGS = 1004,
   ERROR_CANTOPEN = 1011,
   ERROR_CANTREAD = 1012,
   ERROR_CANTWRITE = 1013,
   ERROR_SERVICE_DOES_NOT_EXIST = 1060,
   ERROR_NO_UNICODE_TRANSLATION = 1113,
   ERROR_NO_ASSOCIATION = 1155,
   ERROR_NOT_FOUND = 1168,
   ERROR_PRIVILEGE_NOT_HELD = 1314,
   ERROR_LOGON_FAILURE = 1326,
   ERROR_NONE_MAPPED = 1332,
   ERROR_CANT_RESOLVE_FILENAME = 1921,
   ERROR_TIMEOUT = 1460,
};

/* The calling thread's last Windows error. */
uint32_t PlatError_GetLast(void);
void PlatError_SetLast(uint32_t err);

/*
 * The Windows error that stands for a POSIX errno value of this host
 * (ENOENT -> 2, EACCES -> 5, EEXIST -> 183, ...). Unknown values give
 * ERROR_GEN_FAILURE.
 */
uint32_t PlatError_FromErrno(int posixErrno);

/* Sets the last error from the current errno; returns the Windows error. */
uint32_t PlatError_SetFromErrno(void);
