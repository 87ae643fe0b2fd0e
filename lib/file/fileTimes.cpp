/*
 * fileTimes.cpp --
 *
 *    File times and the character-device test of a path, through a handle
 *    opened for the attributes alone. Times are FILETIMEs (100 ns units
 *    since 1601), passed and returned as the system gives them.
 */
#include "file/file.h"
#include "file/fileTraceInt.h"

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPath.h"

/* Closes a handle opened here; a failed close is logged and answers false. */
static bool
FileTimesClose(PlatFile *handle, const char *function, const char *path)
{
   if (!PlatFile_Close(handle)) {
      Log_Message("FILE: %s: closing \"%s\" failed: error %u\n", function, path,
                  PlatError_GetLast());
      return false;
   }
   return true;
}

bool
File_GetTimes(const char *path, int64_t *creation, int64_t *lastAccess, int64_t *lastWrite,
              int64_t *attrChange)
{
   if (path == nullptr) {
      return false;
   }
   PlatFile *handle = PlatFile_Create(path, PLAT_FILE_READ_ATTRIBUTES,
                                      PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_DELETE,
                                      PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_BACKUP_SEMANTICS);
   if (handle == nullptr) {
      Log_Message("FILE: File_GetTimes: cannot open \"%s\": error %u\n", path,
                  PlatError_GetLast());
      return false;
   }
   uint64_t c = 0;
   uint64_t a = 0;
   uint64_t w = 0;
   bool ok = PlatFile_GetTime(handle, &c, &a, &w);
   if (!ok) {
      Log_Message("FILE: File_GetTimes: cannot read the times of \"%s\": error %u\n", path,
                  PlatError_GetLast());
   }
   ok = FileTimesClose(handle, "File_GetTimes", path) && ok;
   if (!ok) {
      return false;
   }
   *creation = (int64_t)c;
   *lastAccess = (int64_t)a;
   *lastWrite = (int64_t)w;
   *attrChange = -1;  /* the system keeps no attribute-change time */
   return true;
}

bool
File_SetTimes(const char *path, int64_t creation, int64_t lastAccess, int64_t lastWrite,
              int64_t attrChange)
{
   (void)attrChange;
   if (path == nullptr) {
      return false;
   }
   PlatFile *handle =
      PlatFile_Create(path, PLAT_FILE_WRITE_ATTRIBUTES,
                      PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE | PLAT_FILE_SHARE_DELETE,
                      PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_BACKUP_SEMANTICS);
   if (handle == nullptr) {
      Log_Message("FILE: File_SetTimes: cannot open \"%s\": error %u\n", path,
                  PlatError_GetLast());
      return false;
   }
   /* A time of 0 or below leaves that time as it is. */
   uint64_t c = creation > 0 ? (uint64_t)creation : 0;
   uint64_t a = lastAccess > 0 ? (uint64_t)lastAccess : 0;
   uint64_t w = lastWrite > 0 ? (uint64_t)lastWrite : 0;
   bool ok = PlatFile_SetTime(handle, c != 0 ? &c : nullptr, a != 0 ? &a : nullptr,
                              w != 0 ? &w : nullptr);
   if (!ok) {
      Log_Message("FILE: File_SetTimes: cannot change the times of \"%s\": error %u\n", path,
                  PlatError_GetLast());
   }
   return FileTimesClose(handle, "File_SetTimes", path) && ok;
}

bool
FileIsCharacterDeviceDirect(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   PlatFile *handle = PlatFile_Create(path, 0, PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                      PLAT_OPEN_EXISTING, PLAT_FILE_ATTRIBUTE_NORMAL);
   if (handle == nullptr) {
      return false;
   }
   bool isChar = PlatFile_GetType(handle) == PLAT_FILE_TYPE_CHAR;
   PlatFile_Close(handle);
   return isChar;
}
