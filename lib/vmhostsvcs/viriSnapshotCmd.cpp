/*
 * viriSnapshotCmd.cpp --
 *
 *    The snapshot commands of a managed machine: what the snapshot
 *    library's results become as a command's status and message.
 */
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"
#include "vmhostsvcs/viriInt.h"

VmdbError
VIRISnapshotMakeError(uint64_t snapshotError, VmdbError vmdbStatus, std::string *message,
                      const char *fmt, ...)
{
   if (vmdbStatus == VMDB_E_MESSAGE) {
      return vmdbStatus;
   }
   message->clear();
   if (vmdbStatus < 0) {
      return vmdbStatus;
   }
   SnapshotError err = snapshotError;
   uint32_t kind = SnapshotErrorKind(err);
   if (kind == SNAPSHOT_SUCCESS) {
      return VMDB_S_OK;
   }
   if (Snapshot_IsCancelError(err)) {
      return VMDB_E_CANCELED;
   }
   std::string text;
   uint32_t wrapped = SnapshotErrorCode(err);
   if (kind == SNAPSHOT_DISKLIB && (wrapped & 0xff) == 13 && (wrapped >> 8) != 0) {
      char *size = Msg_FormatSizeInBytes(static_cast<uint64_t>(wrapped >> 8) * 65536);
      text = VIRITake(Msg_FormatAlloc(
         "@&!*@*@(msg.snapshot.nospace)There is not enough space on the file system for the "
         "selected operation, free %s on the file system and try again",
         size));
      free(size);
   } else if (kind == SNAPSHOT_LOCKED) {
      text = VIRITake(Msg_FormatAlloc("@&!*@*@(msg.viri.deleteVM.locked)One or more disks are in use"));
   } else if (kind == SNAPSHOT_FILEIO && wrapped == 4) {
      return VMDB_E_VM_IN_USE;
   } else {
      text = VIRITake(Msg_LocalizeCopy(Snapshot_ErrorMsg(err)));
   }
   va_list args;
   va_start(args, fmt);
   std::string prefix = VIRITake(Msg_VFormat(fmt, args));
   va_end(args);
   *message = VIRITake(
      Msg_FormatAlloc("@&!*@*@(msg.snapshot.error.format)%s%s.", prefix.c_str(), text.c_str()));
   return VMDB_E_MESSAGE;
}
