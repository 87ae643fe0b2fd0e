/*
 * snapshotError.cpp --
 *
 *    SnapshotError values: their catalogue messages and the mappings from
 *    the file layer's results, the disk library's errors, run-time error
 *    numbers and file-lock results.
 */
#include "snapshot/snapshotInt.h"

#include <cerrno>
#include <cstring>

#include "disklib/diskLib.h"
#include "file/encFile.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/msgfmt.h"

namespace {

// Indexed by error kind, so the order must follow the SNAPSHOT_ kinds exactly. Long texts are
// built from adjacent literals: a comma lost between two entries would join them and shift every
// later message by one. A kind added without a text here would leave a null entry at the end of
// the table. The part in parentheses is the catalogue id.
const char *const kMessages[SNAPSHOT_NUM_KINDS] = {
   "@&!*@*@(msg.snapshot.error-SUCCESS)The operation completed successfully",
   "@&!*@*@(msg.snapshot.error-INVAL)One of the parameters supplied is invalid",
   "@&!*@*@(msg.snapshot.error-MEM)Out of memory",
   "@&!*@*@(msg.snapshot.error-FILEIO)File IO problem",
   "@&!*@*@(msg.snapshot.error-DUMPER)Unable to open snapshot file",
   "@&!*@*@(msg.snapshot.error-DISKLIB)Disk problem",
   "@&!*@*@(msg.snapshot.error-DICTIONARY)Dictionary problem",
   "@&!*@*@(msg.snapshot.error-NOTFOUND)A needed file was not found",
   "@&!*@*@(msg.snapshot.error-EXISTS)A file by that name already exists",
   "@&!*@*@(msg.snapshot.error-VERSION)Snapshots are not allowed on this virtual machine",
   "@&!*@*@(msg.snapshot.error-NOPERM)Insufficient permissions",
   "@&!*@*@(msg.snapshot.error-CONFIG)Something is wrong with the configuration file",
   "@&!*@*@(msg.snapshot.error-NOCHANGE)The state of the virtual machine has not changed since "
   "the last snapshot operation",
   "@&!*@*@(msg.snapshot.error-CHECKPOINT)Unable to save snapshot file",
   "@&!*@*@(msg.snapshot.error-LOCKED)A snapshot operation is already in progress",
   "@&!*@*@(msg.snapshot.error-INCONSISTENT)The snapshot files are in an inconsistent state",
   "@&!*@*@(msg.snapshot.error-NAMETOOLONG)The filename is too long",
   "@&!*@*@(msg.snapshot.error-NOTPATH)The filename provided is incorrect",
   "@&!*@*@(msg.snapshot.error-TAMBLORFILE)Cannot snapshot all metadata files",
   "@&!*@*@(msg.snapshot.error-TEMPLATE)The virtual machine is a template",
   "@&!*@*@(msg.snapshot.error-DISKLOCKED)One or more of the disks are busy",
   "@&!*@*@(msg.snapshot.error-DUPLICATEDISK)One of the disks in this virtual machine is already "
   "in use by a virtual machine or by a snapshot",
   "@&!*@*@(msg.snapshot.error-ENCFILE)Encrypted file problem",
   "@&!*@*@(msg.snapshot.error-CRYPTO)Crypto libraries problem",
   "@&!*@*@(msg.snapshot.error-SHADOWCORRUPT)The cached copy of this virtual machine has been "
   "corrupted",
   "@&!*@*@(msg.snapshot.error-MASTERCORRUPT)The master copy of this virtual machine has been "
   "corrupted",
   "@&!*@*@(msg.snapshot.error-SESSCONFLICT)This virtual machine is already in use in another "
   "session",
   "@&!*@*@(msg.snapshot.error-SYNCINPROGRESS)This virtual machine is partially synchronized "
   "from an earlier session.  To avoid corruption of this virtual machine, you must return to "
   "the earlier session and finish the synchronization process.",
   "@&!*@*@(msg.snapshot.error-SHADOWWRITE)Unable to write to the cached copy of this virtual "
   "machine",
   "@&!*@*@(msg.snapshot.error-MASTERWRITE)Unable to write to the master copy of this virtual "
   "machine",
   "@&!*@*@(msg.snapshot.error-CACHECONFLICT)This virtual machine has a cache conflict",
   "@&!*@*@(msg.snapshot.error-SESSIONLOST)The current session of this virtual machine has been "
   "discarded. All data in this session has been lost",
   "@&!*@*@(msg.snapshot.error-MASTERMISSING)The master copy of this virtual machine can not be "
   "found",
   "@&!*@*@(msg.snapshot.error-INDEPDISK)Operation not allowed on VMs with independent disks",
   "@&!*@*@(msg.snapshot.error-NOSPACE)There is not enough available storage space to complete "
   "the requested operation",
   "@&!*@*@(msg.snapshot.error-MAXSNAPSHOTS)Exceeded the maximum number of permitted snapshots",
   "@&!*@*@(msg.snapshot.error-MINFREESPACE)Available free space is less than configured "
   "minimum free space",
   "@&!*@*@(msg.snapshot.error-UNKNOWNUID)The specified snapshot does not exist",
   "@&!*@*@(msg.snapshot.error-INUSE)The specified file or replay session is in use",
   "@&!*@*@(msg.snapshot.error-RRSUSPEND)Snapshots are not allowed on virtual machines that are "
   "suspended while recording or replaying",
};

const char kInvalid[] = "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error";

}  // namespace

// Splits the error into kind and code. For file, encrypted-file and disk errors the code belongs
// to another layer, which supplies a more exact text than the table; other kinds use the table.
// The result still carries its catalogue id, so use Snapshot_ErrorText where plain text is wanted.
const char *
Snapshot_ErrorMsg(SnapshotError err)
{
   uint32_t kind = SnapshotErrorKind(err);
   uint32_t code = SnapshotErrorCode(err);
   // The range is checked before the cast. A code of FILEIO_ERROR_LAST or more falls through to
   // the table and gives "File IO problem".
   if (kind == SNAPSHOT_FILEIO && code < FILEIO_ERROR_LAST) {
      return FileIO_MsgError((FileIOResult)code);
   }
   if (kind == SNAPSHOT_ENCFILE) {
      return EncFile_ErrorText((int)code);
   }
   if (kind == SNAPSHOT_DISKLIB) {
      return DiskLib_ErrorMsg(code);
   }
   // A kind beyond the table gets the fixed invalid-error text instead of reading past its end.
   return kind < SNAPSHOT_NUM_KINDS ? kMessages[kind] : kInvalid;
}

const char *
Snapshot_ErrorText(SnapshotError err)
{
   return MsgFmt_StripMsgId(Snapshot_ErrorMsg(err));
}

// A cancel can reach the caller from the disk library or from the file layer, each with its own
// number. Kind and code are tested together because the same code under another kind means
// something else.
bool
Snapshot_IsCancelError(SnapshotError err)
{
   uint32_t kind = SnapshotErrorKind(err);
   uint32_t code = SnapshotErrorCode(err);
   return (kind == SNAPSHOT_DISKLIB && code == DISKLIBERR_CANCELLED) ||
          (kind == SNAPSHOT_FILEIO && code == FILEIO_CANCELLED);
}

// Zero has to stay a plain 0: packed with the FILEIO kind it would no longer compare equal to
// success.
SnapshotError
SnapshotMakeFileIOError(int code)
{
   return code == 0 ? 0 : SnapshotMakeError(SNAPSHOT_FILEIO, (uint32_t)code);
}

// Success is judged by the low byte alone, while the whole value is kept as the code for
// DiskLib_ErrorMsg. So 0x300 gives 0, and 0x305 gives a DISKLIB error with code 0x305.
SnapshotError
SnapshotMakeDiskLibError(uint32_t diskError)
{
   return (diskError & 0xff) != 0 ? SnapshotMakeError(SNAPSHOT_DISKLIB, diskError) : 0;
}

// Call this only after a failure, since 0 is not treated as success: it takes the default branch
// like any unlisted number and comes back as NOPERM. The listed numbers become FILEIO errors, so
// their text comes from the file layer and not from the table.
SnapshotError
SnapshotErrnoToError(int err)
{
   switch (err) {
   case EPERM:
   case EACCES:
   case EROFS:
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_NO_PERMISSION);
   case ENOENT:
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_FILE_NOT_FOUND);
   case 38:   /* the Windows run time's ENAMETOOLONG */
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_FILE_NAME_TOO_LONG);
   default:
      return SnapshotMakeError(SNAPSHOT_NOPERM);
   }
}

// Unlike the mappings above, this one has no success value, and every branch returns an error. A
// caller must therefore deal with a lock it did obtain before coming here.
SnapshotError
SnapshotLockError(int lockResult)
{
   switch (lockResult) {
   // Zero stands for a lock that is held elsewhere, reported as "A snapshot operation is already
   // in progress".
   case 0:
      return SnapshotMakeError(SNAPSHOT_LOCKED);
   case 1:
   case 13:
      return SnapshotMakeError(SNAPSHOT_NOPERM);
   case 38:
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_FILE_NAME_TOO_LONG);
   default:
      // The number is logged because the general FILEIO_ERROR returned next no longer contains it.
      Log_Message("%s: Unrecognized error code: %d\n", "SnapshotLockError", lockResult);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
   }
}

// Hands err back unchanged, so a function can log and return in one statement. Success passes
// through without a log line. The kind is printed as a number beside the text, since for file and
// disk errors the text comes from another layer and does not show which kind it was.
SnapshotError
SnapshotLogFailure(const char *function, SnapshotError err)
{
   if (err != 0) {
      Log_Message("SNAPSHOT: %s failed: %s (%u)\n", function, Snapshot_ErrorText(err),
                  SnapshotErrorKind(err));
   }
   return err;
}
