/*
 * diskOpen.cpp --
 *
 *    Every chain the running machine opens goes through Disk_OpenChain:
 *    the disk library's open with user messages for the failures a user
 *    can act on, a consistency check with an offer to repair, a second
 *    attempt after a failing parent was opened on its own, and, while
 *    this process is the source of a live migration (whose peer may still
 *    hold the locks), bounded retries with growing sleeps.
 *
 *    Messages are appended to the pending list; the caller decides when
 *    to post them.
 */
#include "qor/disk/disk.h"

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "productState/productState.h"
#include "qor/disk/diskInt.h"
#include "qor/state/migrate.h"
#include "user/msg.h"

namespace {

// A null-terminated button list. Msg_QuestionF gives its answer as an index into this list, so its
// order has to match ANSWER_YES and ANSWER_NO.
const char *const yesNo[] = {DISK_BUTTON_YES, DISK_BUTTON_NO, nullptr};
enum { ANSWER_YES = 0, ANSWER_NO = 1 };

KeySafeUserRing *
VmKeys(void)
{
   return Config_GetKeyCache();
}

// Goes through the operations table at call time, so a table installed with Disk_SetLibOps takes
// effect here, and fetches the key cache anew for each attempt.
DiskLibError
OpenOnce(const char *path, uint32_t flags, DiskLibHandle **handle)
{
   return Disk_LibOps()->open(path, flags, VmKeys(), handle);
}

/* Step 4: an inconsistent disk; checked, perhaps repaired, opened again. */
DiskLibError
OpenInconsistent(const char *path, uint32_t flags, DiskLibError err, DiskLibHandle **handle)
{
   const char *product = ProductState_GetName();
   // OpenAfterParent adds this flag for a parent. The error returned is the one from the failed
   // open, not the access failure, so the caller still sees an inconsistent disk.
   if ((flags & DISK_OPEN_CHECK_WRITABLE) != 0 &&
       FileIO_CheckAccess(path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      Msg_Append(DISK_MSG_NOT_WRITABLE, path, product);
      return err;
   }
   const DiskLibOps *ops = Disk_LibOps();
   // Stays null when the check yields no report. The pointer goes to freeReport on both ways out,
   // so freeReport has to accept null.
   DiskCheckReport *report = nullptr;
   DiskLibError check = ops->check(path, VmKeys(), &report);
   if (!DiskLib_IsSuccess(check)) {
      Log_Warning("DISK: checking \"%s\" failed: %s\n", path, DiskLib_ErrorText(check));
      ops->freeReport(report);
      return check;
   }
   if (report != nullptr && report->needsRepair) {
      // Picks between the questions. With 3 entries and data lost, the user is asked with the
      // counts and No is the default; with 3 entries and no loss, Yes is the default. With nothing
      // counted and nothing lost, repair stays true and runs without a question.
      bool counted = report->entries != 0 || report->unreferenced != 0;
      bool repair = true;
      if (report->cannotRepair) {
         Msg_Append(DISK_MSG_CANNOT_REPAIR, path);
         Log_Message("DISK: \"%s\" cannot be repaired.\n", path);
         repair = false;
      } else if (report->dataLost) {
         int answer = counted
                         ? Msg_QuestionF(yesNo, ANSWER_NO, DISK_MSG_REPAIR_LOSS, path, product,
                                         (unsigned long long)report->entries,
                                         (unsigned long long)report->unreferenced)
                         : Msg_QuestionF(yesNo, ANSWER_NO, DISK_MSG_REPAIR_LOSS_PLAIN, path,
                                         product);
         repair = answer != ANSWER_NO;
      } else if (counted) {
         repair = Msg_QuestionF(yesNo, ANSWER_YES, DISK_MSG_REPAIR, path, product) != ANSWER_NO;
      }
      if (repair) {
         // A failed repair is only logged; the open that follows decides the result.
         DiskLibError fixed = ops->repair(path, VmKeys(), report);
         Log_Message("DISK: repair of \"%s\": %s\n", path, DiskLib_ErrorText(fixed));
      }
   }
   ops->freeReport(report);
   // Uses OpenOnce and not Disk_OpenChecked, so a disk that is still inconsistent returns its
   // error instead of being checked again without end.
   return OpenOnce(path, flags, handle);
}

/* The parent's file: a hint without a directory lies beside the child. */
std::string
ParentPath(const char *child, const char *hint)
{
   // A leading slash or backslash, or a drive such as "C:", makes the hint complete. Otherwise
   // "parent.pqdk" beside "/vm/child.pqdk" becomes "/vm/parent.pqdk". The test for an empty hint
   // keeps hint[1] within the string.
   if (hint[0] == '/' || hint[0] == '\\' || (hint[0] != '\0' && hint[1] == ':')) {
      return hint;
   }
   return DiskLibDirectoryOf(child) + "/" + hint;
}

/* Step 5: a parent link needs attention; it is opened on its own first. */
DiskLibError
OpenAfterParent(const char *path, uint32_t flags, DiskLibHandle **handle)
{
   const DiskLibOps *ops = Disk_LibOps();
   DiskLibHandle *top = nullptr;
   // Without the whole-chain flag the child opens by itself, which is enough to read its parent
   // hint.
   DiskLibError err = Disk_OpenChain(path, flags & ~DISK_OPEN_WHOLE_CHAIN, &top);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: opening \"%s\" alone failed: %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = ops->getInfo(top, &info);
   // Without a hint there is no path to try, so a successful getInfo is turned into a failure
   // here.
   if (DiskLib_IsSuccess(err) && (info->parentHint == nullptr || info->parentHint[0] == '\0')) {
      err = DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: the parent of \"%s\" is unknown: %s\n", path, DiskLib_ErrorText(err));
   } else {
      std::string parentPath = ParentPath(path, info->parentHint);
      DiskLibHandle *parent = nullptr;
      // The caller's flags are kept, so a parent whose own parent fails is recovered the same way,
      // one level further up.
      err = Disk_OpenChain(parentPath.c_str(), flags | DISK_OPEN_CHECK_WRITABLE, &parent);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISK: opening the parent \"%s\" failed: %s\n", parentPath.c_str(),
                     DiskLib_ErrorText(err));
      } else {
         // The parent was opened only so that its own recovery could run; the last open below goes
         // through the chain again by itself.
         ops->close(parent);
      }
   }
   if (info != nullptr) {
      ops->freeInfo(info);
   }
   // Closed on failure too, and before the path is opened again with the full flags.
   ops->close(top);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   err = OpenOnce(path, flags, handle);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: opening \"%s\" again failed: %s\n", path, DiskLib_ErrorText(err));
   }
   return err;
}

}  // namespace

// One attempt with its recovery. DISK_OPEN_QUIET skips the first group of messages, but not the
// missing-key message, the repair or its questions.
DiskLibError
Disk_OpenChecked(const char *path, uint32_t flags, DiskLibHandle **handle)
{
   *handle = nullptr;
   DiskLibError err = OpenOnce(path, flags, handle);
   if (DiskLib_IsSuccess(err)) {
      return err;
   }
   const char *product = ProductState_GetName();
   uint32_t kind = DiskLib_ErrorKind(err);
   if ((flags & DISK_OPEN_QUIET) == 0) {
      // A file error carries a class in its higher bits beside the kind, so both are compared.
      // File errors of other classes end in the log line of the last switch.
      if (kind == DISKLIBERR_FILEIO && (err & DISK_ERROR_CLASS_MASK) == DISK_ERROR_CLASS_TOO_LARGE) {
         Msg_Append(DISK_MSG_FILE_TOO_LARGE, product);
         return err;
      }
      switch (kind) {
      case DISKLIBERR_UNSUPPORTED_VERSION:
         Msg_Append(DISK_MSG_UNSUPPORTED_VERSION, path, product, product);
         return err;
      case DISKLIBERR_NOT_FOUND:
         Msg_Append(DISK_MSG_NOT_FOUND, product, path);
         return err;
      case 49:
         Msg_Append(DISK_MSG_KIND_49, product, path);
         return err;
      default:
         break;
      }
   }
   switch (kind) {
   case DISKLIBERR_NEED_KEY:
      Msg_Append(DISK_MSG_NEED_KEY, path);
      return err;
   case DISKLIBERR_UNSUPPORTED_FORM:
      return OpenInconsistent(path, flags, err, handle);
   case DISKLIBERR_PARENT_OPEN:
      return OpenAfterParent(path, flags, handle);
   default:
      Log_Message("DISK: opening \"%s\" failed: %s (0x%x)\n", path, DiskLib_ErrorText(err), err);
      return err;
   }
}

// The first attempt is made whether or not this process is a migration source; only the retries
// depend on it.
DiskLibError
Disk_OpenChain(const char *path, uint32_t flags, DiskLibHandle **handle)
{
   DiskLibError err = Disk_OpenChecked(path, flags, handle);
   if (!Migrate_IsSource()) {
      return err;
   }
   int32_t count = Config_GetLong(DISK_LOCKED_RETRIES_DEFAULT, DISK_SETTING_LOCKED_RETRIES);
   // A count of 15 allows 16 attempts and 1 + 2 + ... + 15 = 120 seconds of sleep. A count of 0 or
   // less adds no retry, and an error of another class ends the loop.
   for (int32_t i = 1; i <= count && (err & DISK_ERROR_CLASS_MASK) == DISK_ERROR_CLASS_LOCKED;
        i++) {
      Disk_SleepMs(1000u * (uint32_t)i);
      Msg_Reset(false);
      // The attempt before the loop is number 1, so the first retry is logged as attempt 2.
      Log_Message("DISK: \"%s\" is locked; attempt %d of %d.\n", path, i + 1, count + 1);
      err = Disk_OpenChecked(path, flags, handle);
   }
   return err;
}
