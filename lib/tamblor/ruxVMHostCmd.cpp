/*
 * ruxVMHostCmd.cpp --
 *
 *    Machine operations the host services carry out: powering on,
 *    taking, reverting to and removing a snapshot, beginning and ending a
 *    recording, cloning. Each is one command
 *    element in the machine's "cmd/##" (its "op" and the op's "in/"
 *    values); the host services start the VM process or pass the command
 *    on to the running one, and the element's "status" finishes the
 *    operation with the error the command reports (the code the message
 *    table gives for its "errMsg", else RUX_E_FAIL). Registering and
 *    unregistering a machine are commands of the host's machine inventory
 *    ("vms/cmd/##" below the host's path) in the same form, posted only
 *    to a host whose "remoteCaps" say it serves them. The virtual-hardware
 *    upgrade is the machine provider's operation.
 *
 *    A power-on is done once the handle is connected to the new VM
 *    process and that process is ready: after the command's "done" the
 *    operation (opcode 0) starts the connection, whose end finishes it
 *    (RuxVMConn_FinishConnect finishes the active power-on).
 *
 *    Reset, suspend, the wait for the guest's tools, the tools'
 *    installation, the beginning and the end of a replay, pausing and
 *    unpausing and the machine's window have no command of their own
 *    here: they are requests to the VM process over the message
 *    connection, as power-off is.
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMPower.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

enum : int32_t {
   RUX_OPCODE_POWER_ON = 0,
   RUX_OPCODE_RESET = 2,
   /* A label of the client's own: no request of the VM process carries it. */
   RUX_OPCODE_REVERT_TO_SNAPSHOT = 14,
   RUX_OPCODE_REMOVE_SNAPSHOT = 15,
   RUX_OPCODE_WAIT_FOR_TOOLS = 38,
   RUX_OPCODE_CREATE_SNAPSHOT = 39,
   RUX_OPCODE_END_RECORDING = 113,
   RUX_OPCODE_END_REPLAY = 114,
   RUX_OPCODE_BEGIN_REPLAY = 111,
   RUX_OPCODE_ATTACH_UI = 121,
   RUX_OPCODE_UNPAUSE = 123,
   /* The client's own label too: 138 is the VM process's add-device request. */
   RUX_OPCODE_BEGIN_RECORDING = 112,
   RUX_OPCODE_INSTALL_TOOLS = 25,
   RUX_OPCODE_UPGRADE_VIRTUAL_HARDWARE = 27,
   RUX_OPCODE_PAUSE = 122,
   /* The client's own labels: host-services commands, no request of the VM process. */
   RUX_OPCODE_CLONE = 16,
   RUX_OPCODE_REGISTER_VM = 22,
   RUX_OPCODE_UNREGISTER_VM = 23,
};

/* The command an operation posts (the operation's args). */
struct RuxHostCmd {
   std::string op;
   std::vector<std::pair<std::string, std::string>> in;
   bool connectAfter = false;   /* power-on: finished by the connection */
   bool statusSeen = false;
};

void
RuxHostCmdFree(RuxOp *op)
{
   delete static_cast<RuxHostCmd *>(op->args);
   op->args = nullptr;
}

/*
 * The element's "status" callback: a failure or the end of a command
 * that needs no connection finishes the operation; a power-on that
 * succeeded connects the handle, and the connection's end finishes it.
 */
void
RuxHostCmdOnStatus(void *clientData, void *, VmdbChange *changes)
{
   RuxOp *op = static_cast<RuxOp *>(clientData);
   RuxHostCmd *cmd = static_cast<RuxHostCmd *>(op->args);
   RuxError error = RUX_OK;
   if (cmd == nullptr || cmd->statusSeen || !RuxOp_ReadVmdbStatus(changes, op, &error)) {
      return;
   }
   cmd->statusSeen = true;
   Log_Message("Rux: host command %s ends: %s\n", cmd->op.c_str(), Rux_GetErrorKind(error));
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (error != RUX_OK || !cmd->connectAfter || info == nullptr) {
      RuxOp_Finish(error, op);
      return;
   }
   RuxHandleRecord *record = info->record;
   RuxHandle_Lock(record);
   bool ready = info->live->socketConnection != nullptr &&
                (info->live->powerState & RUX_POWERSTATE_QOR_FINISHED_INIT) != 0;
   RuxError err = ready ? RUX_OK : RuxVMConn_StartConnect(info, false);
   RuxHandle_Unlock(record);
   if (ready || err != RUX_OK) {
      RuxOp_Finish(err, op);
   }
}

void RuxHostCmdPost(RuxOp *op, VmdbCtx *baseCtx, const char *basePath, const char *what);

/* The start function: writes the command below the machine's tree and watches its status. */
void
RuxHostCmdStart(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxHostCmd *cmd = static_cast<RuxHostCmd *>(op->args);
   if (info == nullptr || cmd == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   RuxHandleRecord *record = info->record;
   if (record->vmdbReadCtx == nullptr) {
      /*
       * A machine opened without its tree has it mounted now, and keeps
       * it: ending the mount would have the host services stop the VM
       * process that a power-on just started.
       */
      RuxHandle_Lock(record);
      RuxError err = RuxLocal_TempMount(info);
      if (err == RUX_OK && (record->vmdbReadCtx == nullptr || record->vmdbPath == nullptr)) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
      }
      if (err != RUX_OK) {
         RuxLocal_ReleaseTempMount(info);
      } else {
         info->openOptions &= ~(RUX_VMOPEN_TEMP_VMDB_MOUNT | RUX_VMOPEN_DONT_MOUNT_IN_VMDB);
      }
      RuxHandle_Unlock(record);
      if (err != RUX_OK) {
         RuxOp_Finish(err, op);
         return;
      }
   }
   RuxHostCmdPost(op, record->vmdbReadCtx, record->vmdbPath,
                  info->configPath != nullptr ? info->configPath : "");
}

/*
 * Writes the operation's command as a new element of "cmd/##" below
 * basePath (in a context cloned from baseCtx, which the operation keeps)
 * and watches the element's status; a failure finishes the operation.
 */
void
RuxHostCmdPost(RuxOp *op, VmdbCtx *baseCtx, const char *basePath, const char *what)
{
   RuxHostCmd *cmd = static_cast<RuxHostCmd *>(op->args);
   VmdbCtx *ctx = nullptr;
   if (Vmdb_CloneCtx(baseCtx, 0, &ctx) < 0) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_VMDB), op);
      return;
   }
   op->vmdbCtx = ctx;
   op->removeByUnset = true;
   char element[VMDB_PATH_SIZE] = "";
   char abs[VMDB_PATH_SIZE] = "";
   bool ok = Vmdb_SetCurrentPath(ctx, basePath) >= 0 && Vmdb_BeginTransaction(ctx) >= 0;
   if (!ok) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_VMDB), op);
      return;
   }
   ok = Vmdb_NewArrayIndex(ctx, "cmd/##", element) >= 0 && Vmdb_GetAbsPath(ctx, element, abs) >= 0;
   std::string e = abs;
   if (!e.empty() && e.back() != '/') {
      e += '/';
   }
   /* The op's choice first: its inputs exist only once it is chosen. */
   ok = ok && Vmdb_Set(ctx, (e + "op").c_str(), cmd->op.c_str()) >= 0;
   for (const auto &kv : cmd->in) {
      ok = ok && Vmdb_Set(ctx, (e + "op/" + cmd->op + "/in/" + kv.first).c_str(),
                          kv.second.c_str()) >= 0;
   }
   if (ok) {
      free(op->requestPath);
      op->requestPath = strdup(e.c_str());
      ok = op->requestPath != nullptr && Vmdb_SetCurrentPath(ctx, e.c_str()) >= 0 &&
           (RuxClient_GetPoll() == nullptr || Vmdb_PollRegister(ctx, RuxClient_GetPoll()) >= 0) &&
           Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)op) >= 0 &&
           Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)RuxHostCmdOnStatus) >= 0 &&
           Vmdb_AddPathCallback(ctx, "status", 2, op) >= 0;
   }
   if (Vmdb_EndTransaction(ctx, ok) < 0 || !ok) {
      free(op->requestPath);
      op->requestPath = nullptr;
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_VMDB), op);
      return;
   }
   Log_Message("Rux: host command %s for %s at %s\n", cmd->op.c_str(), what, e.c_str());
}

/* A job finished at once with error. */
RuxHandle
RuxHostCmdRefused(RuxError error, RuxEventProc callback, void *clientData)
{
   return RuxJob_CreateFinished(error, callback, clientData);
}

/* The start function of an operation on the machine of record (none: not supported). */
typedef RuxOpStartFn (*RuxStartOf)(const RuxHandleRecord *record);

RuxOpStartFn
HostCmdStartOf(const RuxHandleRecord *)
{
   return RuxHostCmdStart;
}

RuxOpStartFn
UpgradeStartOf(const RuxHandleRecord *record)
{
   return record->ops != nullptr && record->ops->provider != nullptr
             ? record->ops->provider->upgradeVirtualHardware
             : nullptr;
}

/*
 * The API's form of an operation on vm: a new job (with the callback)
 * that the operation finishes, the command (when there is one) its
 * arguments; at once with RUX_E_INVALID_HANDLE for a handle that is no
 * open machine and RUX_E_NOT_SUPPORTED for a machine without the
 * operation.
 */
RuxHandle
RuxVMOpJob(RuxHandle vm, int32_t opcode, RuxStartOf startOf, RuxHostCmd *cmd,
           RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      delete cmd;
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = static_cast<RuxVMInfo *>(data);
   RuxError err = RUX_OK;
   if (record == nullptr || info == nullptr || info->live == nullptr) {
      err = RUX_E_INVALID_HANDLE;
   } else {
      RuxHandle_Lock(record);
      RuxOpStartFn start = startOf(record);
      if ((record->flags & RUX_HANDLEFLAG_CLOSED) != 0) {
         err = RUX_E_INVALID_HANDLE;
      } else if (start == nullptr) {
         err = RUX_E_NOT_SUPPORTED;
      } else {
         RuxOp *op = RuxOp_Alloc(opcode, start, RuxOp_CompleteJob,
                                 info->host != nullptr ? info->host->record : nullptr, record, job);
         if (op == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            if (cmd != nullptr) {
               op->args = cmd;
               op->freeArgs = RuxHostCmdFree;
               cmd = nullptr;
            }
            RuxOp_Submit(op);
         }
      }
      RuxHandle_Unlock(record);
   }
   delete cmd;
   if (err != RUX_OK) {
      RuxJob_FinishOperation(job, 0, err);
   }
   return job;
}

/* A host command on vm (RuxVMOpJob). */
RuxHandle
RuxHostCmdJob(RuxHandle vm, int32_t opcode, RuxHostCmd *cmd, RuxEventProc callback,
              void *clientData)
{
   if (cmd == nullptr) {
      return RuxHostCmdRefused(RUX_E_INVALID_HANDLE, callback, clientData);
   }
   return RuxVMOpJob(vm, opcode, HostCmdStartOf, cmd, callback, clientData);
}

RuxHostCmd *
RuxHostCmdNew(const char *op, std::vector<std::pair<std::string, std::string>> in = {})
{
   RuxHostCmd *cmd = new RuxHostCmd;
   cmd->op = op;
   cmd->in = std::move(in);
   return cmd;
}

const char *
TextOr(const char *text)
{
   return text != nullptr ? text : "";
}

/* The uid of a snapshot handle as text, or false. */
bool
SnapshotUidText(RuxHandle snapshot, std::string *out)
{
   int32_t uid = 0;
   if (snapshot == RUX_INVALID_HANDLE ||
       ::Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_UID, &uid, RUX_PROPERTY_NONE) !=
          RUX_OK) {
      return false;
   }
   *out = std::to_string(uid);
   return true;
}

/* A request to the VM process with its body words (little-endian), then text and its NUL. */
RuxHandle
RuxWordsRequest(RuxHandle vm, int32_t opcode, std::initializer_list<uint32_t> words,
                RuxEventProc callback, void *clientData, const char *text = nullptr)
{
   std::vector<uint8_t> body;
   for (uint32_t w : words) {
      for (int i = 0; i < 4; i++) {
         body.push_back((uint8_t)(w >> (8 * i)));
      }
   }
   if (text != nullptr) {
      body.insert(body.end(), text, text + strlen(text) + 1);
   }
   return RuxVM_SendJobRequest(vm, opcode, body.data(), (uint32_t)body.size(), nullptr, callback,
                               clientData);
}

/* A request to the VM process with the options word alone. */
RuxHandle
RuxOptionsRequest(RuxHandle vm, int32_t opcode, int32_t options, RuxEventProc callback,
                  void *clientData)
{
   return RuxWordsRequest(vm, opcode, {(uint32_t)options}, callback, clientData);
}

/*
 * Ends the message connection of a machine known to be off or suspended: the
 * end of its old VM process may not have been seen yet, and seen later it
 * would cancel the power-on that waits for the new process's connection.
 */
void
RuxRetireStaleConnection(RuxHandle vm)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = static_cast<RuxVMInfo *>(data);
   if (record == nullptr || info == nullptr || info->live == nullptr) {
      return;
   }
   RuxHandle_Lock(record);
   RuxVMLive *live = info->live;
   if (live->socketConnection != nullptr && (live->powerState & (RUX_POWERSTATE_POWERED_OFF | RUX_POWERSTATE_SUSPENDED)) != 0 &&
       RuxOp_FindActive(record, RUX_OPCODE_POWER_ON, nullptr) == nullptr) {
      Log_Message("Rux: %s is off; its old connection ends before the power-on\n",
                  info->configPath != nullptr ? info->configPath : "");
      RuxVMPower_OnConnectionClosed(SOCKCONN_CLOSED, (SockConn *)live->socketConnection,
                                    (void *)(uintptr_t)record->handle.load());
   }
   RuxHandle_Unlock(record);
}

}  // namespace

RuxHandle
RuxVM_PowerOn(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   (void)options;   /* the window options: this host has no window of its own to show */
   RuxRetireStaleConnection(vm);
   RuxHostCmd *cmd = RuxHostCmdNew("powerOn");
   cmd->connectAfter = true;
   return RuxHostCmdJob(vm, RUX_OPCODE_POWER_ON, cmd, callback, clientData);
}

/* The VM process answers once the machine runs again. */
RuxHandle
RuxVM_Reset(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData)
{
   return RuxOptionsRequest(vm, RUX_OPCODE_RESET, options, callback, clientData);
}

/* The job ends once the suspended state is seen or the VM process has gone. */
RuxHandle
RuxVM_Suspend(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData)
{
   return RuxOptionsRequest(vm, RUX_OPCODE_SUSPEND, options, callback, clientData);
}

/* The VM process answers once the guest's tools run, or with its error after timeoutSeconds. */
RuxHandle
RuxVM_WaitForToolsInGuest(RuxHandle vm, int32_t timeoutSeconds, RuxEventProc callback,
                          void *clientData)
{
   return RuxOptionsRequest(vm, RUX_OPCODE_WAIT_FOR_TOOLS, timeoutSeconds, callback, clientData);
}

RuxHandle
RuxVM_CreateSnapshot(RuxHandle vm, const char *name, const char *description, int32_t options,
                     RuxHandle, RuxEventProc callback, void *clientData)
{
   /* Option 1 keeps the machine's memory with the snapshot. */
   return RuxHostCmdJob(vm, RUX_OPCODE_CREATE_SNAPSHOT,
                        RuxHostCmdNew("createSnapshot",
                                      {{"displayName", TextOr(name)},
                                       {"description", TextOr(description)},
                                       {"saveDeviceState", (options & 1) != 0 ? "1" : "0"}}),
                        callback, clientData);
}

RuxHandle
RuxVM_RevertToSnapshot(RuxHandle vm, RuxHandle snapshot, int32_t options, RuxHandle,
                       RuxEventProc callback, void *clientData)
{
   std::string uid;
   if (!SnapshotUidText(snapshot, &uid)) {
      return RuxHostCmdRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   /* Option 0x80 leaves a snapshot of a running machine powered off. */
   return RuxHostCmdJob(vm, RUX_OPCODE_REVERT_TO_SNAPSHOT,
                        RuxHostCmdNew("revertToSnapshot",
                                      {{"snapshotUID", uid},
                                       {"suppressPowerOn", (options & 0x80) != 0 ? "1" : "0"}}),
                        callback, clientData);
}

RuxHandle
RuxVM_RemoveSnapshot(RuxHandle vm, RuxHandle snapshot, int32_t, RuxEventProc callback,
                     void *clientData)
{
   std::string uid;
   if (!SnapshotUidText(snapshot, &uid)) {
      return RuxHostCmdRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   return RuxHostCmdJob(vm, RUX_OPCODE_REMOVE_SNAPSHOT,
                        RuxHostCmdNew("removeSnapshot", {{"list/#1/snapshotUID", uid}}), callback,
                        clientData);
}

RuxHandle
RuxVM_BeginRecording(RuxHandle vm, const char *name, const char *description, int32_t, RuxHandle,
                     RuxEventProc callback, void *clientData)
{
   return RuxHostCmdJob(vm, RUX_OPCODE_BEGIN_RECORDING,
                        RuxHostCmdNew("startLogging", {{"displayName", TextOr(name)},
                                                       {"description", TextOr(description)}}),
                        callback, clientData);
}

RuxHandle
RuxVM_EndRecording(RuxHandle vm, int32_t, RuxHandle, RuxEventProc callback, void *clientData)
{
   return RuxHostCmdJob(vm, RUX_OPCODE_END_RECORDING, RuxHostCmdNew("stopLogging"), callback,
                        clientData);
}

RuxHandle
RuxVM_EndReplay(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   return RuxOptionsRequest(vm, RUX_OPCODE_END_REPLAY, options, callback, clientData);
}

/*
 * Body: {u32 power options, u32 the snapshot's uid}. The VM process
 * answers once the machine replays from the snapshot (paused with
 * RUX_VMPOWEROP_START_VM_PAUSED), or with its error.
 */
RuxHandle
RuxVM_BeginReplay(RuxHandle vm, RuxHandle snapshot, int32_t options, RuxHandle,
                  RuxEventProc callback, void *clientData)
{
   int32_t uid = 0;
   if (snapshot == RUX_INVALID_HANDLE ||
       ::Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_UID, &uid, RUX_PROPERTY_NONE) !=
          RUX_OK) {
      return RuxHostCmdRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   return RuxWordsRequest(vm, RUX_OPCODE_BEGIN_REPLAY, {(uint32_t)options, (uint32_t)uid},
                          callback, clientData);
}

/* The VM process answers once a pause of the recording or the replay is lifted. */
RuxHandle
RuxVM_Unpause(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   return RuxOptionsRequest(vm, RUX_OPCODE_UNPAUSE, options, callback, clientData);
}

/*
 * The machine's own window, asked of its VM process; the call waits for
 * that process's answer (a machine without one: RUX_E_CANNOT_CONNECT_TO_-
 * VM). Not for the client's own threads, which carry the answer.
 */
RuxError
RuxVM_AttachUI(RuxHandle vm, int32_t options)
{
   if (RuxOp_IsWorkerThread()) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle job = RuxOptionsRequest(vm, RUX_OPCODE_ATTACH_UI, options, nullptr, nullptr);
   if (job == RUX_INVALID_HANDLE) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   RuxError error = ::RuxJob_Wait(job, RUX_PROPERTY_NONE);
   ::Rux_ReleaseHandle(job);
   return error;
}

/* The VM process answers once the machine is paused (a recording's or a replay's pause). */
RuxHandle
RuxVM_Pause(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   return RuxOptionsRequest(vm, RUX_OPCODE_PAUSE, options, callback, clientData);
}

/*
 * Body: {u32 options, u32 length of the command line with its NUL (0
 * without one), the command line}. The VM process answers once the
 * tools' installation has ended, or with its error.
 */
RuxHandle
RuxVM_InstallTools(RuxHandle vm, int32_t options, const char *commandLine,
                   RuxEventProc callback, void *clientData)
{
   bool args = commandLine != nullptr && commandLine[0] != '\0';
   return RuxWordsRequest(vm, RUX_OPCODE_INSTALL_TOOLS,
                          {(uint32_t)options, args ? (uint32_t)strlen(commandLine) + 1 : 0u},
                          callback, clientData, args ? commandLine : nullptr);
}

/*
 * The machine's provider upgrades its virtual hardware (a machine that
 * runs refuses with RUX_E_VM_IS_RUNNING).
 */
RuxHandle
RuxVM_UpgradeVirtualHardware(RuxHandle vm, int32_t, RuxEventProc callback, void *clientData)
{
   return RuxVMOpJob(vm, RUX_OPCODE_UPGRADE_VIRTUAL_HARDWARE, UpgradeStartOf, nullptr, callback,
                     clientData);
}

/*
 * The host services clone the machine at the snapshot (none: its current
 * one) into destConfigPath, full or linked; the job ends with their
 * answer.
 */
RuxHandle
RuxVM_Clone(RuxHandle vm, RuxHandle snapshot, int32_t cloneType, const char *destConfigPath,
            int32_t, RuxHandle, RuxEventProc callback, void *clientData)
{
   if (destConfigPath == nullptr || destConfigPath[0] == '\0' ||
       (cloneType != RUX_CLONETYPE_FULL && cloneType != RUX_CLONETYPE_LINKED)) {
      return RuxHostCmdRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   std::vector<std::pair<std::string, std::string>> in = {
      {"newCfgFilename", destConfigPath},
      {"linked", cloneType == RUX_CLONETYPE_LINKED ? "1" : "0"}};
   RuxHandle current = RUX_INVALID_HANDLE;
   if (snapshot == RUX_INVALID_HANDLE && ::RuxVM_GetCurrentSnapshot(vm, &current) == RUX_OK) {
      snapshot = current;
   }
   std::string uid;
   bool known = snapshot != RUX_INVALID_HANDLE && SnapshotUidText(snapshot, &uid);
   if (current != RUX_INVALID_HANDLE) {
      ::Rux_ReleaseHandle(current);
   }
   if (snapshot != RUX_INVALID_HANDLE && !known) {
      return RuxHostCmdRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   if (known) {
      in.emplace_back("snapshotUID", uid);
   }
   return RuxHostCmdJob(vm, RUX_OPCODE_CLONE, RuxHostCmdNew("snapshotClone", std::move(in)),
                        callback, clientData);
}

namespace {

/*
 * A register or unregister command of the host's machine inventory
 * ("vms/cmd/##" below the host's path), posted only when the host says
 * in its "remoteCaps" that it serves it; a host that does not answers
 * RUX_E_NOT_SUPPORTED.
 */
struct RuxHostRegisterCmd : RuxHostCmd {
   std::string capability;
   std::string path;
};

void
RuxHostRegisterStart(RuxOp *op)
{
   RuxHostRegisterCmd *cmd = static_cast<RuxHostRegisterCmd *>(op->args);
   VIRIContext *viri = RuxClient_GetHostServices();
   VmdbDb *db = RuxClient_GetDb();
   char hostPath[VMDB_PATH_SIZE] = "";
   VmdbCtx *ctx = nullptr;
   if (cmd == nullptr || viri == nullptr || db == nullptr ||
       VIRI_GetHostPath(viri, hostPath) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
      RuxOp_Finish(RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "no host services keep machines here"),
                   op);
      return;
   }
   std::string base = hostPath;
   if (!base.empty() && base.back() != '/') {
      base += '/';
   }
   bool capable = false;
   if (Vmdb_GetBool(ctx, (base + "remoteCaps/" + cmd->capability).c_str(), &capable) < 0 ||
       !capable) {
      Vmdb_FreeCtx(ctx);
      Log_Message("Rux: the host at %s does not %s machines\n", base.c_str(), cmd->op.c_str());
      RuxOp_Finish(RUX_E_NOT_SUPPORTED, op);
      return;
   }
   RuxHostCmdPost(op, ctx, (base + "vms/").c_str(), cmd->path.c_str());
   Vmdb_FreeCtx(ctx);
}

RuxHandle
RuxHostRegisterJob(RuxHandle host, const char *op, const char *capability, const char *path,
                   RuxEventProc callback, void *clientData)
{
   if (path == nullptr || path[0] == '\0') {
      return RuxHostCmdRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   RuxHandleRecord *record = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, nullptr);
   if (record == nullptr) {
      return RuxHostCmdRefused(RUX_E_INVALID_HANDLE, callback, clientData);
   }
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   RuxOp *o = RuxOp_Alloc(strcmp(op, "register") == 0 ? RUX_OPCODE_REGISTER_VM
                                                      : RUX_OPCODE_UNREGISTER_VM,
                          RuxHostRegisterStart, RuxOp_CompleteJob, record, nullptr, job);
   if (o == nullptr) {
      RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY));
      return job;
   }
   RuxHostRegisterCmd *cmd = new RuxHostRegisterCmd;
   cmd->op = op;
   cmd->in = {{"cfgPath", path}};
   cmd->capability = capability;
   cmd->path = path;
   o->args = static_cast<RuxHostCmd *>(cmd);
   o->freeArgs = [](RuxOp *done) {
      delete static_cast<RuxHostRegisterCmd *>(static_cast<RuxHostCmd *>(done->args));
      done->args = nullptr;
   };
   RuxHandle_Lock(record);
   RuxOp_Submit(o);
   RuxHandle_Unlock(record);
   return job;
}

}  // namespace

RuxHandle
RuxHost_RegisterVM(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   return RuxHostRegisterJob(host, "register", "registerVM", path, callback, clientData);
}

RuxHandle
RuxHost_UnregisterVM(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   return RuxHostRegisterJob(host, "unregister", "unregisterVM", path, callback, clientData);
}
