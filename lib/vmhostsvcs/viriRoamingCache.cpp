/*
 * viriRoamingCache.cpp --
 *
 *    The roaming machine's cache commands: commit the session's changes
 *    to the master copy (all of it, or the disks only and keep going),
 *    discard the session (and open a new one), and fold the pending disks
 *    into the master's disks. Each runs on a worker thread while the
 *    machine is offline and holds the machine's busy marker throughout;
 *    the test of the marker and its setting are one step under the
 *    managed-VM table's lock, so two commands posted together cannot both
 *    pass.
 */
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotRoaming.h"
#include "string/str.h"
#include "user/msg.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kCommitInternal[] = "@&!*@*@(msg.vmhsvm.roamingVMCommitInternalError)There was an "
                               "internal error during synchronization.";
const char kDiscardInternal[] = "@&!*@*@(msg.vmhsvm.roamingVMDiscardInternalError)There was an "
                                "internal error discarding your session.";
const char kCombineInternal[] = "@&!*@*@(msg.vmhsvm.roamingVMCombineInternalError)There was an "
                                "internal error during pending disk combination.";

/*
 * The common guard: a roaming machine, offline, not busy; then its busy
 * marker set with opPath, and opPath current. -6 or a VMDB failure.
 */
VmdbError
VIRIRoamingGuard(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm, const char *fn,
                 bool combine)
{
   VIRIContext *owner = vm->owner;
   SyncRecMutex_Lock(&owner->vmLock);
   VmdbError err = VMDB_S_OK;
   if (vm->roaming == nullptr) {
      if (combine) {
         Log_Message("%s: called on non-roaming VM.\n", fn);
      } else {
         Log_Message("%s: %s: called on non-roaming VM.\n", vm->cfgPath, fn);
      }
      err = VMDB_E_INVALID_ARG;
   } else if (vm->state != VIRI_VM_OFFLINE) {
      if (combine) {
         Log_Message("%s: called on VM that is not offline.\n", fn);
      } else {
         Log_Message("%s: %s: called on VM that is not offline.\n", vm->cfgPath, fn);
      }
      err = VMDB_E_INVALID_ARG;
   } else if ((err = VIRIMarkBusyIfIdle(ctx, vm, opPath)) == VMDB_E_INVALID_ARG && combine) {
      Log_Message("%s: VM is busy.\n", fn);
   }
   SyncRecMutex_Unlock(&owner->vmLock);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, opPath);
   }
   return err;
}

/* Clears the marker (when this command set it) and completes the command. */
void
VIRIRoamingFinish(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm, bool marked,
                  VmdbError err, const std::string &message)
{
   if (marked) {
      VIRISetBusy(ctx, vm->path, opPath, false);
   }
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, ctx);
}

/* The localized message of fmt filled with the snapshot error's localized message. */
std::string
VIRIRoamingMessage(const char *fmt, SnapshotError serr)
{
   std::string text = VIRITake(Msg_LocalizeCopy(Snapshot_ErrorMsg(serr)));
   return VIRITake(Msg_FormatAlloc(fmt, text.c_str()));
}

bool
VIRIRoamingProgress(void *data, int percent)
{
   return VIRISnapshotProgress(static_cast<VmdbCtx *>(data), percent);
}

bool
VIRIInBool(VmdbCtx *ctx, const char *name, VmdbError *err)
{
   bool value = false;
   VmdbError e = Vmdb_GetBool(ctx, name, &value);
   if (e < 0 && *err >= 0) {
      *err = e;
   }
   return value;
}

}  // namespace

void
VMHSVMCbCommitRoamingVMCache(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbCommitRoamingVMCache";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   VmdbError err = VIRIRoamingGuard(ctx, opPath, vm, fn, false);
   bool marked = err >= 0;
   std::string message;
   bool commitDisks = false, partial = false;
   if (err >= 0) {
      commitDisks = VIRIInBool(ctx, "in/commitDisks/", &err);
      partial = VIRIInBool(ctx, "in/partialCommit/", &err);
   }
   if (err >= 0) {
      SnapshotError serr =
         partial ? Snapshot_SessionCommitPartial(vm->roaming, commitDisks, VIRIRoamingProgress, ctx)
                 : Snapshot_SessionCommit(vm->roaming, VIRIRoamingProgress, ctx);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         Log_Message("%s: %s: failed %scommit session: %s.\n", vm->cfgPath, fn,
                     partial ? "partial " : "", Snapshot_ErrorText(serr));
         message = VIRIRoamingMessage("@&!*@*@(msg.vmhsvm.roamingVMCommitSynchronizationError)"
                                      "Synchronization error: %s",
                                      serr);
         err = VMDB_E_FAIL;
      }
   } else {
      message = VIRITake(Msg_LocalizeCopy(kCommitInternal));
   }
   VIRIRoamingFinish(ctx, opPath, vm, marked, err, message);
}

void
VMHSVMCbDiscardRoamingVMCache(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbDiscardRoamingVMCache";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   VmdbError err = VIRIRoamingGuard(ctx, opPath, vm, fn, false);
   bool marked = err >= 0;
   std::string message;
   bool reopen = false;
   if (err >= 0) {
      reopen = VIRIInBool(ctx, "in/reopen/", &err);
   }
   if (err >= 0) {
      SnapshotError serr = Snapshot_SessionDiscard(vm->roaming);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         Log_Message("%s: %s: failed to discard session: %s.\n", vm->cfgPath, fn,
                     Snapshot_ErrorText(serr));
         message = VIRIRoamingMessage(
            "@&!*@*@(msg.vmhsvm.roamingVMDiscardError)Error discarding your session: %s", serr);
         err = VMDB_E_FAIL;
      } else if (reopen) {
         serr = Snapshot_SessionShadow(vm->roaming, 2, nullptr, nullptr);
         if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
            Log_Message("%s: %s: failed to reopen session: %s.\n", vm->cfgPath, fn,
                        Snapshot_ErrorText(serr));
            message = VIRIRoamingMessage(
               "@&!*@*@(msg.vmhsvm.roamingVMOpenError)Error opening a new session: %s", serr);
            err = VMDB_E_FAIL;
         }
      }
   } else {
      message = VIRITake(Msg_LocalizeCopy(kDiscardInternal));
   }
   VIRIRoamingFinish(ctx, opPath, vm, marked, err, message);
}

void
VMHSVMCbCombineRoamingVMPendingDisks(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbCombineRoamingVMPendingDisks";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   VmdbError err = VIRIRoamingGuard(ctx, opPath, vm, fn, true);
   bool marked = err >= 0;
   std::string message;
   if (err >= 0) {
      Msg_Progress(-1, false, "@&!*@*@(msg.vmhsvm.roamingVMCombinePendingDiskProgress)Sync in "
                              "progress...\nDo not remove the portable device!");
      SnapshotError serr = Snapshot_CombinePendingDisks(vm->roaming, VIRIRoamingProgress, ctx);
      Msg_Progress(101, false, nullptr);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         Log_Message("%s: failed pending disk combination: %s.\n", fn, Snapshot_ErrorText(serr));
         message = VIRIRoamingMessage(
            "@&!*@*@(msg.vmhsvm.roamingVMCombinePendingDiskError)Pending disk error: %s", serr);
         err = VMDB_E_FAIL;
      }
   } else {
      message = VIRITake(Msg_LocalizeCopy(kCombineInternal));
   }
   VIRIRoamingFinish(ctx, opPath, vm, marked, err, message);
}
