/*
 * fileCopy.cpp --
 *
 *    Copying files with user-visible messages, creating a file with the
 *    overwrite question, and moving with a copy fallback. Every failure
 *    shown to the user is appended to the pending messages with the
 *    FileIO result's text or the last Windows error's. A copy onto the
 *    source file itself is refused before the target is created, since
 *    creating it would truncate the source.
 */
#include "file/fileCopy.h"

#include "err/err.h"
#include "file/fileInt.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "user/msg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kCopyChunk = 8192;

/* Where the two copy entry points differ: their message texts. */
struct FileCopyTexts {
   const char *openFailure;
   const char *closeFailure;
};

const FileCopyTexts kCopyTexts = {
   "@&!*@*@(msg.File.Copy.open.failure)Unable to open the '%s' file for read access: %s.\n\n",
   "@&!*@*@(msg.File.Copy.close.failure)Unable to close the '%s' file: %s.\n\n",
};

const FileCopyTexts kNameToNameTexts = {
   "@&!*@*@(msg.File.CopyFromNameToName.open.failure)Unable to open the '%s' file for read "
   "access: %s.\n\n",
   "@&!*@*@(msg.File.CopyFromNameToName.close.failure)Unable to close the '%s' file: %s.\n\n",
};

const char kCreateFailure[] =
   "@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new '%s' file: %s.\n\n";
const char kTargetCloseFailure[] =
   "@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: %s.\n\n";

/*
 * Whether target is the very file source has open. Creating (and so
 * truncating) it would destroy the data before a byte is copied.
 */
bool
FileCopyOntoItself(FileIODescriptor *source, const char *target)
{
   PlatFileInfo info;
   if (source->win32 == nullptr || !PlatFile_GetInfo(source->win32, &info)) {
      return false;
   }
   const uint32_t share = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE | PLAT_FILE_SHARE_DELETE;
   PlatFile *other = PlatFile_Create(target, 0, share, PLAT_OPEN_EXISTING, 0);
   if (other == nullptr) {
      return false;
   }
   PlatFileInfo otherInfo;
   bool same = PlatFile_GetInfo(other, &otherInfo) &&
               otherInfo.volumeSerialNumber == info.volumeSerialNumber &&
               otherInfo.fileIndex == info.fileIndex;
   PlatFile_Close(other);
   return same;
}

/*
 * Copies source into the already created target descriptor, closes it,
 * and deletes the target when anything failed.
 */
bool
FileCopyIntoCreated(FileIODescriptor *source, FileIODescriptor *target, const char *targetName)
{
   bool ok = File_CopyFromFdToFd(source, target);
   if (FileIO_CloseDescriptor(target)) {
      Msg_Append(kTargetCloseFailure, targetName, Err_LastErrorText());
      ok = false;
   }
   if (!ok) {
      File_Unlink(targetName);
   }
   return ok;
}

/*
 * Creates the target with createFn (a cancelled creation fails without a
 * message) and copies source into it. A target that is the source itself
 * is refused first.
 */
template <typename CreateFn>
bool
FileCopyToNewTarget(FileIODescriptor *source, const char *target, CreateFn createFn)
{
   if (FileCopyOntoItself(source, target)) {
      Msg_Append(kCreateFailure, target, FileIO_ResultText(FILEIO_ERROR));
      return false;
   }
   FileIODescriptor dst;
   FileIO_InitDescriptor(&dst);
   FileIOResult r = createFn(&dst);
   if (r == FILEIO_CANCELLED) {
      return false;
   }
   if (r != FILEIO_SUCCESS) {
      Msg_Append(kCreateFailure, target, FileIO_ResultText(r));
      return false;
   }
   return FileCopyIntoCreated(source, &dst, target);
}

/* Opens source for reading, copies it with copyFn, closes it. */
template <typename CopyFn>
bool
FileCopyFromName(const char *source, const FileCopyTexts &texts, CopyFn copyFn)
{
   FileIODescriptor src;
   FileIO_InitDescriptor(&src);
   FileIOResult r = FileIO_Open(&src, source, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append(texts.openFailure, source, FileIO_ResultText(r));
      return false;
   }
   bool ok = copyFn(&src);
   if (FileIO_CloseDescriptor(&src)) {
      Msg_Append(texts.closeFailure, source, Err_LastErrorText());
      ok = false;
   }
   return ok;
}

}  // namespace

bool
File_CopyFromFdToFd(FileIODescriptor *source, FileIODescriptor *target)
{
   char buffer[kCopyChunk];
   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_ReadFull(source, buffer, sizeof buffer, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                    FileIO_ResultText(r));
         return false;
      }
      if (got > 0) {
         FileIOResult w = FileIO_Write(target, buffer, got, nullptr);
         if (w != FILEIO_SUCCESS) {
            Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                       FileIO_ResultText(w));
            return false;
         }
      }
      if (r == FILEIO_READ_ERROR_EOF) {
         return true;
      }
   }
}

bool
File_CopyFromFdToName(FileIODescriptor *source, const char *target, bool overwrite)
{
   return FileCopyToNewTarget(source, target, [&](FileIODescriptor *dst) {
      return FileIO_Open(dst, target, FILEIO_OPEN_ACCESS_WRITE,
                         overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE);
   });
}

FileIOResult
File_CreatePrompt(FileIODescriptor *fd, const char *path, uint32_t access, int promptAnswer)
{
   static const char *const buttons[] = {
      "@&!*@*@(button.file.create.retry)Retry",
      "@&!*@*@(button.file.create.overwrite)Overwrite",
      "@&!*@*@(button.cancel)Cancel",
      nullptr,
   };
   FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
   bool retried = false;
   for (;;) {
      FileIOResult r = FileIO_Open(fd, path, access | FILEIO_OPEN_ACCESS_WRITE, action);
      if (r != FILEIO_OPEN_ERROR_EXIST) {
         return r;
      }
      int answer = promptAnswer;
      if (answer == FILE_PROMPT_ASK) {
         answer = Msg_QuestionF(buttons, FILE_PROMPT_CANCEL,
                                "@&!*@*@(msg.File.CreatePrompt.question)The file '%s' already "
                                "exists.\nTo overwrite the content of the file, select "
                                "Overwrite.\nTo retry the operation after you have moved the "
                                "file to another location, select Retry.\nTo cancel the "
                                "operation, select Cancel.\n",
                                path);
      } else if (answer == FILE_PROMPT_RETRY) {
         /* Nobody would move the file away in between: one retry, not forever. */
         if (retried) {
            return r;
         }
         retried = true;
      }
      if (answer == FILE_PROMPT_OVERWRITE) {
         action = FILEIO_OPEN_CREATE_EMPTY;
      } else if (answer == FILE_PROMPT_RETRY) {
         action = FILEIO_OPEN_CREATE_SAFE;
      } else {
         return FILEIO_CANCELLED;
      }
   }
}

bool
File_CopyFromFdToNamePrompt(FileIODescriptor *source, const char *target, int promptAnswer)
{
   return FileCopyToNewTarget(source, target, [&](FileIODescriptor *dst) {
      return File_CreatePrompt(dst, target, 0, promptAnswer);
   });
}

bool
File_Copy(const char *source, const char *target, bool overwrite)
{
   return FileCopyFromName(source, kCopyTexts, [&](FileIODescriptor *src) {
      return File_CopyFromFdToName(src, target, overwrite);
   });
}

bool
File_CopyFromNameToName(const char *source, const char *target, int promptAnswer)
{
   return FileCopyFromName(source, kNameToNameTexts, [&](FileIODescriptor *src) {
      return File_CopyFromFdToNamePrompt(src, target, promptAnswer);
   });
}

bool
File_Move(const char *source, const char *target)
{
   if (FileRenameRetry(source, target, 0) == 0) {
      return true;
   }
   if (File_IsSameFile(source, target)) {
      return true;   /* already there; a copy onto itself would only destroy it */
   }
   if (!File_Copy(source, target, true)) {
      return false;
   }
   /*
    * A source that cannot go (held open without sharing its deletion, say)
    * makes no move: the copy goes again, and the deletion's error is the
    * last error, so that a caller does not go on with two files. A source
    * that someone else removed meanwhile leaves the file at the target.
    */
   if (FileDeletionRetry(source, false, 0) != 0 && File_PathExists(source)) {
      uint32_t why = PlatError_GetLast();
      FileDeletionRetry(target, false, 0);
      PlatError_SetLast(why);
      return false;
   }
   return true;
}

bool
File_MoveOver(const char *source, const char *target)
{
   if (!File_MoveIntoPlace(target, source) && !File_Move(source, target)) {
      return false;
   }
   if (!File_SyncDirectoryOf(target)) {
      Log_Message("FILE: %s: Failed to commit the move of '%s' to disk: %s\n", "File_MoveOver",
                  target, strerror(errno));
   }
   return true;
}
