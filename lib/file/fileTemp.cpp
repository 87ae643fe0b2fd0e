/*
 * fileTemp.cpp --
 *
 *    Temporary files: the numbered exclusive creation "<prefix><n>" and
 *    its form in the process's safe temporary directory.
 */
#include "file/fileCopy.h"

#include "err/err.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "platform/crt.h"
#include "string/str.h"
#include "user/msg.h"
#include "user/util.h"

#include <cstdlib>
#include <cstring>

int
File_MakeTemp(const char *directory, const char *prefix, char **path)
{
   if (directory == nullptr || prefix == nullptr) {
      PlatCrt_SetErrno(CRT_EFAULT);
      return -1;
   }
   const int flags = CRT_O_CREAT | CRT_O_EXCL | CRT_O_RDWR | CRT_O_BINARY;
   uint32_t n = 0;
   do {
      char *leaf = Str_FormatAlloc(nullptr, "%s%u", prefix, n);
      char *name = leaf != nullptr ? File_PathJoinSep(directory, leaf) : nullptr;
      free(leaf);
      if (name == nullptr) {
         PlatCrt_SetErrno(CRT_ENOMEM);
         return -1;
      }
      int fd = PlatCrt_Open(name, flags, 0600);
      if (fd >= 0) {
         if (path != nullptr) {
            *path = name;
         } else {
            free(name);
         }
         return fd;
      }
      int err = PlatCrt_GetErrno();
      if (err != CRT_EEXIST) {
         Msg_Append("@&!*@*@(msg.file.maketemp.openFailed)Failed to create temporary file "
                    "\"%s\": %s.\n",
                    name, Err_LastErrorText());
         free(name);
         PlatCrt_SetErrno(err);
         return -1;
      }
      free(name);
   } while (++n != 0);

   char *pattern = File_PathJoinSep(directory, prefix);
   Msg_Append("@&!*@*@(msg.file.maketemp.fullNamespace)Failed to create temporary file \"%s\": "
              "The name space is full.\n",
              pattern != nullptr ? pattern : prefix);
   free(pattern);
   PlatCrt_SetErrno(CRT_EAGAIN);
   return -1;
}

int
File_MakeSafeTemp(const char *name, char **path)
{
   char *dir = nullptr;
   char *base = nullptr;
   if (name != nullptr && File_IsFullPath(name)) {
      File_SplitDirBase(name, &dir, &base);
      if (dir != nullptr && *dir == '\0') {
         /* A file in the root: the root is its directory. */
         free(dir);
         dir = strndup(name, 1);
      }
   } else {
      dir = Util_GetSafeTmpDir(true);
      base = strdup(name != nullptr ? name : "pelqar");
   }
   int fd = -1;
   if (dir == nullptr || base == nullptr) {
      PlatCrt_SetErrno(dir == nullptr && base != nullptr ? CRT_ENOENT : CRT_ENOMEM);
   } else {
      fd = File_MakeTemp(dir, base, path);
   }
   int err = PlatCrt_GetErrno();
   free(dir);
   free(base);
   PlatCrt_SetErrno(err);
   return fd;
}
