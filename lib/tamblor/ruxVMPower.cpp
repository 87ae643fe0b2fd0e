/*
 * ruxVMPower.cpp --
 *
 *    The power-state word of a VM handle: the execution and tools state
 *    in VMDB, the state properties of the VM process, the readiness, the
 *    tools-state reply and the loss of the message connection; power-off
 *    and suspend operations end when the state is seen or the connection
 *    ends. Everything here runs with the VM handle locked.
 */
#include "tamblor/ruxVMPower.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "log/log.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEdit.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMMsg.h"
#include "tamblor/ruxWorkingCopy.h"
#include "vmdb/vmdb.h"

namespace {

/* Whether text ends with suffix, without regard to case. */
bool
EndsWithNoCase(const char *text, const char *suffix)
{
   // Trailing separators are cut from the text but not from the suffix, which must therefore come
   // without one. For "/a/state/val/" and "state/val", n falls from 13 to 12, m is 9, and the
   // comparison starts at offset 3.
   size_t n = strlen(text);
   while (n > 0 && text[n - 1] == '/') {
      n--;   /* a node's path may end with its separator */
   }
   size_t m = strlen(suffix);
   return n >= m && strncasecmp(text + n - m, suffix, m) == 0;
}

// Only the beginning is compared, so a value with anything after the prefix matches as well.
bool
StartsWithNoCase(const char *text, const char *prefix)
{
   return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

/* Finishes the machine's active operations of opcode whose test holds, with error. */
template <typename Test>
int
FinishActive(RuxHandleRecord *vm, int32_t opcode, RuxError error, Test test)
{
   int finished = 0;
   // Each turn looks up the active operation afresh, because RuxOp_Finish may change the list. The
   // loop stops at the first operation that fails the test, and it relies on a finished operation
   // no longer being found.
   for (RuxOp *op; (op = RuxOp_FindActive(vm, opcode, nullptr)) != nullptr && test(op);) {
      RuxOp_Finish(error, op);
      finished++;
   }
   return finished;
}

/* The execution state a value stands for, given the word (0: none). */
uint32_t
ExecStateOf(const char *value, uint32_t word)
{
   // "poweredOn" yields POWERING_ON, since the tree says that the process runs and not that it is
   // ready; RuxVMPower_SetPoweredOn takes the last step. When the word already shows on, powering
   // on or resetting, the result is 0 and the caller changes nothing.
   if (StartsWithNoCase(value, "poweredOn")) {
      return (word & (RUX_POWERSTATE_POWERED_ON | RUX_POWERSTATE_POWERING_ON |
                      RUX_POWERSTATE_RESETTING)) == 0
                ? (uint32_t)RUX_POWERSTATE_POWERING_ON
                : 0u;
   }
   if (StartsWithNoCase(value, "poweredOff")) {
      return RUX_POWERSTATE_POWERED_OFF;
   }
   if (StartsWithNoCase(value, "suspended")) {
      return RUX_POWERSTATE_SUSPENDED;
   }
   // A machine in this state counts as on its way up unless it is on already. If POWERING_ON is
   // set, the same bit is returned and the caller drops it as no change.
   if (StartsWithNoCase(value, "fastSuspended")) {
      return (word & RUX_POWERSTATE_POWERED_ON) == 0 ? (uint32_t)RUX_POWERSTATE_POWERING_ON : 0u;
   }
   return 0;
}

/* Finishes waiting power-off and suspend operations of the machine with success. */
void
FinishWaitingPowerOps(RuxHandleRecord *vm)
{
   for (int32_t opcode : {RUX_OPCODE_POWER_OFF, RUX_OPCODE_SUSPEND}) {
      // Operations without the wait flag are left alone. RuxVMPower_OnConnectionLost sets it on
      // those whose connection ended while the tree still said "poweredOn".
      int n = FinishActive(vm, opcode, RUX_OK, [](RuxOp *op) {
         return (op->flags & RUX_OPFLAG_WAIT_POWER_STATE) != 0;
      });
      if (n > 0 && RuxClient_GetVerbosity() >= 9) {
         Log_Message("Rux: %d waiting operation(s) of opcode %d end with the state\n", n, opcode);
      }
   }
}

}  // namespace

// The caller saves the word before changing it and passes it here, so a change that sets bits
// already set posts no event.
void
RuxVMPower_PostIfChanged(RuxVMInfo *info, uint32_t before)
{
   if (info->live->powerState != before) {
      RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_POWER_STATE_CHANGED, 0);
   }
}

void
RuxVMPower_OnVmdbState(RuxVMInfo *info, VmdbChange *changes)
{
   RuxHandleRecord *record = info->record;
   // Without a read context the paths cannot be resolved, as on a handle that has no mounted tree.
   if (record->vmdbReadCtx == nullptr) {
      return;
   }
   RuxVMLive *live = info->live;
   bool post = false;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      char path[VMDB_PATH_SIZE];
      char value[1025];
      // A change whose value cannot be read is skipped and the rest of the list is still handled.
      // The value is the one in the tree now, not one carried by the notification.
      if (c->path == nullptr || Vmdb_GetAbsPath(record->vmdbReadCtx, c->path, path) < 0 ||
          Vmdb_Get(record->vmdbReadCtx, path, value, sizeof value) != 0) {
         continue;
      }
      if (EndsWithNoCase(path, RUX_VMPOWER_EXEC_STATE_SUFFIX)) {
         Log_Message("Rux: execution state of %s: %s\n",
                     info->configPath != nullptr ? info->configPath : "", value);
         uint32_t state = ExecStateOf(value, live->powerState);
         // Done before the test below, so waiting operations end even when the word already shows
         // the state and is not changed again.
         if ((state & (RUX_POWERSTATE_POWERED_OFF | RUX_POWERSTATE_SUSPENDED)) != 0) {
            FinishWaitingPowerOps(record);
         }
         // A state already in the word is ignored. Changes other than a set count just while the
         // machine is powering off, so a notification of another kind cannot move a machine that
         // is at rest.
         if (state != 0 && (live->powerState & state) == 0 &&
             (c->op == VMDB_OP_SET || (live->powerState & RUX_POWERSTATE_POWERING_OFF) != 0)) {
            // These states exclude one another, so the old ones all go before the new one is set.
            live->powerState &= ~(RUX_POWERSTATE_TRANSIENT | RUX_POWERSTATE_POWERED_ON |
                                  RUX_POWERSTATE_QOR_FINISHED_INIT | RUX_POWERSTATE_POWERED_OFF |
                                  RUX_POWERSTATE_SUSPENDED);
            live->powerState |= state;
            post = true;
            // With no active operation of opcode 0, the start was not asked for through this
            // handle. A connection that is still recorded is then ended first, by the same path as
            // a socket that closes, so its operations are dealt with before the new connect
            // begins.
            if ((state & RUX_POWERSTATE_POWERING_ON) != 0 &&
                RuxOp_FindActive(record, 0, nullptr) == nullptr) {
               Log_Message("Rux: the machine powers on by itself; connecting\n");
               if (live->socketConnection != nullptr) {
                  RuxVMPower_OnConnectionClosed(SOCKCONN_CLOSED,
                                                (SockConn *)live->socketConnection,
                                                (void *)(uintptr_t)record->handle.load());
               }
               RuxVMConn_StartConnect(info, false);
            }
         }
      } else if (EndsWithNoCase(path, RUX_VMPOWER_TOOLS_STATE_SUFFIX)) {
         if (StartsWithNoCase(value, "running")) {
            live->powerState |= RUX_POWERSTATE_TOOLS_RUNNING;
         } else if (StartsWithNoCase(value, "notRunning")) {
            live->powerState &= ~RUX_POWERSTATE_TOOLS_RUNNING;
         }
      }
   }
   // Tools cannot run in a machine that is not on. This is enforced after the whole list, so it
   // also undoes a "running" that arrived in the same batch as a power-off, whatever their order.
   if ((live->powerState & RUX_POWERSTATE_POWERED_ON) == 0) {
      live->powerState &= ~RUX_POWERSTATE_TOOLS_RUNNING;
      RuxVMResetGuestInfo(info);
   }
   // One event for the whole list, after the word has its final value, so a listener does not see
   // a state between two changes.
   if (post) {
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_POWER_STATE_CHANGED, 0);
   }
}

// Takes the word to POWERED_ON from any state that excludes it. Bits outside the mask, such as
// PAUSED and TOOLS_RUNNING, are kept, and a repeated call posts no event.
void
RuxVMPower_SetPoweredOn(RuxVMInfo *info)
{
   RuxVMLive *live = info->live;
   uint32_t before = live->powerState;
   /*
    * RESETTING goes too: it is what a connect to a machine of unknown
    * state starts with, and left set it would keep every request with a
    * body from being sent.
    */
   live->powerState &= ~(RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_RESUMING |
                         RUX_POWERSTATE_POWERED_OFF | RUX_POWERSTATE_SUSPENDED |
                         RUX_POWERSTATE_RESETTING);
   live->powerState |= RUX_POWERSTATE_POWERED_ON;
   if (live->powerState != before) {
      Log_Message("Rux: %s is powered on\n", info->configPath != nullptr ? info->configPath : "");
   }
   RuxVMPower_PostIfChanged(info, before);
}

RuxError
RuxVMPower_ImportState(RuxVMInfo *info, const uint8_t *data, uint32_t length)
{
   // Null data is accepted when the length is 0, which stands for an empty state.
   if (info == nullptr || info->record == nullptr || (data == nullptr && length > 0)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxPropList *list = &info->record->properties;
   RuxVMLive *live = info->live;
   /*
    * Read apart first: a damaged list changes nothing, and only an uptime
    * that came with this state becomes the power-on time (the list keeps
    * the power-on time of an earlier state).
    */
   RuxPropList incoming{nullptr};
   RuxError err = RuxPropList_Deserialize(&incoming, data, length, true);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   int64_t now = (int64_t)time(nullptr);
   int64_t uptime = 0;
   int64_t kept = 0;
   // The property arrives as a duration and is stored as the moment of power-on: an uptime of 100
   // at time 1000 becomes 900. If none came and none was kept earlier, the present time is taken;
   // an earlier one is left as it is.
   if (RuxPropList_GetInt64(&incoming, RUX_PROPERTY_VM_UPTIME, 0, &uptime) == RUX_OK) {
      RuxPropList_SetInt64(&incoming, RUX_PROPERTY_VM_UPTIME, now - uptime);
   } else if (RuxPropList_GetInt64(list, RUX_PROPERTY_VM_UPTIME, 0, &kept) != RUX_OK) {
      RuxPropList_SetInt64(&incoming, RUX_PROPERTY_VM_UPTIME, now);
   }
   // From here on the values are read from the merged list, so a property missing from this state
   // can still be found there from an earlier one.
   err = RuxPropList_MergeFrom(list, &incoming);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   int32_t power = 0;
   // On is tested before powering on, so a word with both bits counts as on. Other states are just
   // logged: off and suspended are taken from the tree or from the end of the connection.
   if (RuxPropList_GetInt(list, RUX_PROPERTY_VM_POWER_STATE, 0, &power) != RUX_OK) {
      Log_Message("Rux: the state carries no power state\n");
   } else if ((power & RUX_POWERSTATE_POWERED_ON) != 0) {
      RuxVMPower_SetPoweredOn(info);
   } else if ((power & RUX_POWERSTATE_POWERING_ON) != 0) {
      uint32_t before = live->powerState;
      live->powerState &= ~RUX_POWERSTATE_POWERED_ON;
      live->powerState |= RUX_POWERSTATE_POWERING_ON;
      RuxVMPower_PostIfChanged(info, before);
   } else {
      Log_Message("Rux: the VM process reports power state 0x%x\n", (unsigned)power);
   }
   int32_t replay = 0;
   if (RuxPropList_GetInt(list, RUX_PROPERTY_VM_RECORD_REPLAY_STATE, 0, &replay) != RUX_OK) {
      replay = 0;
   }
   live->recordReplayState = (uint32_t)replay;
   // The two bits are tested separately, so a value of 3 posts both events.
   if ((replay & 1) != 0) {
      RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_VM_START_RECORDING, 0);
   }
   if ((replay & 2) != 0) {
      RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_VM_START_PLAYBACK, 0);
   }
   bool attached = false;
   if (RuxPropList_GetBool(list, RUX_PROPERTY_VM_REPLAY_DEBUGGER_ATTACHED, 0, &attached) !=
       RUX_OK) {
      attached = false;
   }
   live->debuggerAttached = attached ? 1 : 0;
   if (attached) {
      RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_DEBUGGER_ATTACHED, 0);
   }
   bool paused = false;
   // A state without this property leaves the PAUSED bit as it was, and the event is posted only
   // when the bit really changes.
   if (RuxPropList_GetBool(list, RUX_PROPERTY_VM_PAUSE_STATE, 0, &paused) == RUX_OK) {
      uint32_t before = live->powerState;
      if (paused) {
         live->powerState |= RUX_POWERSTATE_PAUSED;
      } else {
         live->powerState &= ~RUX_POWERSTATE_PAUSED;
      }
      if (live->powerState != before) {
         RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED, 0);
      }
   }
   bool found = false;
   err = RuxVM_TakeStateTexts(info, list, &found);
   // Carrying no text is normal and clears the error. If a text was found but could not be used,
   // its error is returned at the end, after the rest of the state has been applied.
   if (!found) {
      Log_Message("Rux: the state carries no configuration or snapshot-database text\n");
      err = RUX_OK;
   }
   // These describe one moment and are taken out once used. Left in the list, the power or pause
   // state would be read again as part of a later state that does not carry it.
   for (int32_t id : {(int32_t)RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT,
                      (int32_t)RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT,
                      (int32_t)RUX_PROPERTY_VM_PAUSE_STATE, (int32_t)RUX_PROPERTY_VM_POWER_STATE}) {
      RuxPropList_Remove(list, id);
   }
   return err;
}

void
RuxVMPower_OnToolsState(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info == nullptr) {
      return;
   }
   RuxVMLive *live = info->live;
   int32_t state = 0;
   uint32_t length = 0;
   const uint8_t *reply = RuxVMConn_ReplyOf(info, op, &length);
   // The reply counts just while the machine is on, because it may arrive after a power-off. In
   // that case state stays 0 and the tools bit is not set.
   if ((live->powerState & RUX_POWERSTATE_POWERED_ON) != 0 && reply != nullptr) {
      const uint8_t *data = nullptr;
      uint32_t size = 0;
      // The conditions run in order and the last one fills in state. If the reply fails, is cut
      // short or cannot be merged, the chain stops early and state keeps its initial 0.
      if (error == RUX_OK &&
          RuxMsg_GetCountedData(reply, length, RUX_REPLY_DATA_OFFSET, &data, &size) &&
          RuxPropList_DeserializeMerge(&info->guestInfo, data, size) == RUX_OK &&
          RuxPropList_GetInt(&info->guestInfo, RUX_PROPERTY_VM_TOOLS_STATE, 0, &state) !=
             RUX_OK) {
         state = 0;
      }
   } else {
      Log_Message("Rux: tools state while the machine is not powered on: %s\n",
                  Rux_GetErrorKind(error));
   }
   // The bit is set here but not cleared; clearing it is left to the tree's tools state and to the
   // power changes.
   if ((state & RUX_TOOLSSTATE_RUNNING) != 0) {
      live->powerState |= RUX_POWERSTATE_TOOLS_RUNNING;
   }
   // Stored before the event is posted, so that a listener can read the error. The event is posted
   // for failures too, which lets someone waiting for the tools state go on.
   live->lastToolsError = error;
   RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_TOOLS_STATE_CHANGED, 0);
}

void
RuxVMPower_OnConnectionClosed(int code, SockConn *conn, void *data)
{
   RuxHandle handle = (RuxHandle)(uintptr_t)data;
   RuxVMInfo *info = nullptr;
   // The connection carries the handle's number and not a pointer, so a callback that comes after
   // the VM handle is gone finds nothing and returns.
   RuxHandleRecord *record = RuxHandle_Lookup(handle, RUX_HANDLETYPE_VM, (void **)&info);
   if (record == nullptr || info == nullptr) {
      return;
   }
   Log_Message("Rux: the message connection of %s ends (%d)\n",
               info->configPath != nullptr ? info->configPath : "", code);
   RuxHandle_Lock(record);
   RuxVMLive *live = info->live;
   // A connection that has been replaced or closed in the meantime no longer matches, so its late
   // callback cannot switch off the machine of the present one.
   if (conn != nullptr && live->socketConnection == conn) {
      RuxVMConn_CloseSocket(info);
      RuxVMMsg_DropQuestions(info);
      RuxVMMsg_DropWindows(info);
      /*
       * What the VM process changed while it ran is in the configuration
       * now: bind it again and rebuild the device list, asking nothing of
       * the process that is gone.
       */
      RuxError rebind = RuxVMBaseCommitted(record, nullptr);
      if (rebind != RUX_OK) {
         Log_Message("Rux: the configuration of %s was not read again: %s\n",
                     info->configPath != nullptr ? info->configPath : "",
                     Rux_GetErrorKind(rebind));
      }
      // The pointers are set to null as well, so that neither a later reader nor a later free
      // meets released memory.
      free(info->configText);
      free(info->snapshotDbText);
      info->configText = nullptr;
      info->snapshotDbText = nullptr;
      // Decided before the mask below clears the transient bits: a machine that was suspending
      // ends as suspended, and in all other cases the lost process means that it is off. Each
      // branch removes the opposite bit, so both cannot be set.
      if ((live->powerState & (RUX_POWERSTATE_SUSPENDING | RUX_POWERSTATE_SUSPENDED)) != 0) {
         live->powerState &= ~RUX_POWERSTATE_POWERED_OFF;
         live->powerState |= RUX_POWERSTATE_SUSPENDED;
      } else {
         live->powerState &= ~RUX_POWERSTATE_SUSPENDED;
         live->powerState |= RUX_POWERSTATE_POWERED_OFF;
      }
      live->powerState &= ~(RUX_POWERSTATE_POWERED_ON | RUX_POWERSTATE_QOR_FINISHED_INIT |
                            RUX_POWERSTATE_PAUSED | RUX_POWERSTATE_TRANSIENT |
                            RUX_POWERSTATE_TOOLS_RUNNING | RUX_POWERSTATE_BLOCKED_ON_MSG);
      RuxVMResetGuestInfo(info);
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_POWER_STATE_CHANGED, 0);
      live->recordReplayState = 0;
      // Comes after the word is settled, so completions that run from here see the final state.
      // RUX_OK makes a waiting power-off or suspend succeed, since the end of the connection is
      // what it waited for.
      RuxVMPower_OnConnectionLost(RUX_OK, info, nullptr);
   }
   RuxHandle_Unlock(record);
}

// Ends what can no longer proceed once the connection is gone, for the machine and for its partner
// if there is one. Operations of opcode 0 are cancelled, power-off and suspend finish with the
// given error or keep waiting for the tree, and a commit under way fails. info must not be null;
// partner may be.
void
RuxVMPower_OnConnectionLost(RuxError error, RuxVMInfo *info, RuxVMInfo *partner)
{
   RuxVMInfo *both[2] = {info, partner};
   for (RuxVMInfo *vm : both) {
      if (vm != nullptr) {
         int n = FinishActive(vm->record, 0, RUX_E_CANCELLED, [](RuxOp *) { return true; });
         if (n > 0) {
            Log_Message("Rux: %d power-on operation(s) cancelled\n", n);
         }
         RuxOp_FailVm(vm->record);
      }
   }
   // Off is assumed unless the tree says "poweredOn", so a handle without a tree, or with an
   // unreadable state, does not keep its operations waiting for a notification.
   bool off = true;
   RuxHandleRecord *record = info->record;
   if (record->vmdbReadCtx != nullptr && record->vmdbPath != nullptr) {
      char path[VMDB_PATH_SIZE];
      snprintf(path, sizeof path, "%s%s", record->vmdbPath, RUX_VMPOWER_EXEC_STATE_PATH);
      char value[64];
      if (Vmdb_Get(record->vmdbReadCtx, path, value, sizeof value) == 0) {
         off = strcmp(value, "poweredOn") != 0;
      } else {
         Log_Message("Rux: the execution state cannot be read; the machine counts as off\n");
      }
   }
   // A pass finishes at most one operation per opcode and machine, so passes repeat until one
   // finishes nothing. When the tree still says "poweredOn" nothing is finished and a single pass
   // is made.
   bool again = true;
   while (again) {
      again = false;
      for (RuxVMInfo *vm : both) {
         if (vm == nullptr) {
            continue;
         }
         for (int32_t opcode : {RUX_OPCODE_POWER_OFF, RUX_OPCODE_SUSPEND}) {
            RuxOp *op = RuxOp_FindActive(vm->record, opcode, nullptr);
            if (op == nullptr) {
               continue;
            }
            // Set even when the operation ends right below. When it does not, this flag is what
            // lets RuxVMPower_OnVmdbState finish it once the tree shows off or suspended.
            op->flags |= RUX_OPFLAG_WAIT_POWER_STATE;
            op->argWord |= RUX_POWEROP_ARG_CONNECTION_GONE;
            if (off) {
               RuxOp_Finish(error, op);
               again = true;
            }
         }
      }
   }
   /* A commit under way cannot reach the machine any more. */
   for (RuxVMInfo *vm : both) {
      RuxHandleRecord *copy = vm != nullptr ? vm->record->workingCopy : nullptr;
      // A copy that is merely open has sent nothing yet and remains usable; those past that state
      // are waiting for an answer and are ended with an error.
      if (copy != nullptr && copy->editState > RUX_EDITSTATE_OPEN) {
         Log_Message("Rux: the commit of %s ends with the connection\n",
                     vm->configPath != nullptr ? vm->configPath : "");
         RuxHandle_CommitStep(copy, RUX_E_VM_NOT_RUNNING);
      }
   }
}

/*
 * Request 1 to the machine's process with {options} (no property list);
 * the job finishes once the powered-off state is seen or the connection
 * ends (above), with the process's error when it refuses.
 */
RuxHandle
RuxVM_PowerOff(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData)
{
   uint8_t body[4];
   for (int i = 0; i < 4; i++) {
      // The options go out with the lowest byte first, whatever the byte order of the host:
      // 0x00000102 becomes 02 01 00 00. The cast to unsigned keeps the shift well defined for
      // negative values.
      body[i] = (uint8_t)((uint32_t)options >> (8 * i));
   }
   return RuxVM_SendJobRequest(vm, RUX_OPCODE_POWER_OFF, body, sizeof body, nullptr, callback,
                               clientData);
}
