/*
 * platError.cpp --
 *
 *    The thread's last Windows error and the mapping from this host's errno
 *    values onto Windows error numbers.
 */
#include "platform/platError.h"

#include <cerrno>

static thread_local uint32_t lastError = ERROR_SUCCESS;

uint32_t
PlatError_GetLast(void)
{
   return lastError;
}

void
PlatError_SetLast(uint32_t err)
{
   lastError = err;
}

uint32_t
PlatError_FromErrno(int posixErrno)
{
   switch (posixErrno) {
   case 0: return ERROR_SUCCESS;
   case ENOENT: return ERROR_FILE_NOT_FOUND;
   case ENOTDIR: return ERROR_PATH_NOT_FOUND;
   case EACCES:
   case EPERM:
   case EISDIR:
   case EROFS: return ERROR_ACCESS_DENIED;
   case EBADF: return ERROR_INVALID_HANDLE;
   case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
   case EEXIST: return ERROR_ALREADY_EXISTS;
   case EINVAL: return ERROR_INVALID_PARAMETER;
   case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
   /* A file at the size limit or a user at the quota meets a full disk, as on Windows. */
   case ENOSPC:
   case EFBIG:
   case EDQUOT: return ERROR_DISK_FULL;
   case EMFILE:
   case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
   case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
   case EXDEV: return ERROR_NOT_SAME_DEVICE;
   case EPIPE: return ERROR_BROKEN_PIPE;
   case EAGAIN: return ERROR_LOCK_VIOLATION;
   case EBUSY: return ERROR_BUSY;
   case ENOSYS:
   case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
   case ETIMEDOUT: return ERROR_TIMEOUT;
   case EIO: return ERROR_GEN_FAILURE;
   case ESPIPE: return ERROR_SEEK;
   case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
   default: return ERROR_GEN_FAILURE;
   }
}

uint32_t
PlatError_SetFromErrno(void)
{
   uint32_t err = PlatError_FromErrno(errno);
   lastError = err;
   return err;
}
