/*
 * ruxServerStartup.cpp --
 *
 *    The automation server's life and the state reports it turns into
 *    answers:
 *
 *       process start --RuxServer_Init--> up, starting (requests wait)
 *       --RuxServer_PowerOnInit--> requests flow (the queue drains every 100 ms)
 *       --RuxServer_PowerOffCleanup--> not ready (or, in a suspend cycle, nothing)
 *       --RuxServer_Shutdown--> down; the connections handed over when the
 *                               machine continues in another process (slot 1 1972)
 *
 *    and the guest agents' state: the system agent gone for 60 s fails
 *    the program runs that need it, the session agent's start answers
 *    the waits on it.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/endpoint/endpoint.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/rux/ruxServerNotify.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxHandOver.h"
#include "qor/rux/ruxMsgForward.h"
#include "qor/rux/ruxListener.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxQuery.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerProgress.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/ruxUsbPatterns.h"
#include "qor/state/checkpoint.h"
#include "qor/stateSlots.h"
#include "qor/state/suspend.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

const int64_t RUX_DRAIN_PERIOD_US = 100000;
const int64_t RUX_AGENT_TIMEOUT_US = 60000000;

struct StartupState {
   bool listenerEnabled;
   bool cycleMode;
   Endpoint listener;
   Endpoint pidPipe;            /* where a process handing over learns this process's id */
   std::string pidPipeName;
   Endpoint namePipe;           /* where a client learns it: the listener's base name */
   std::string namePipeName;    /* empty: not served */
   bool listenerOpen;
   bool drainRegistered;
   bool watching;
   int systemState;     /* the last agent states seen (-1 none yet) */
   int sessionState;
   bool timeoutArmed[2];
   VmdbCtx *vmdbCtx;    /* the server's own context on the VM's subtree */
   int watchCount;      /* the entries of kWatches registered on it */
   DeviceDesc *device;  /* the checkpoint participant, NULL when not registered */
};

/* The values the server's context watches (relative to the VM's subtree unless absolute). */
struct Watch {
   const char *path;
   VmVmdbPathFn fn;
};
const Watch kWatches[] = {
   {RUX_PATH_AGENTS, RuxServer_OnToolsState},
   {RUX_PATH_ATTACHED_UIS, RuxServer_SendHeadlessState},
   {RUX_PATH_PLENAR_ACTIVE, RuxServer_SendPlenarState},
};

StartupState st;

const int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

void
AcceptClient(void *)
{
   RuxServer_Accept(&st.listener);
}

void
AnswerPid(void *)
{
   if (st.pidPipe.acceptFn != nullptr) {
      st.pidPipe.acceptFn(&st.pidPipe, nullptr);
      (void)Endpoint_UnwatchFailedPipe(&st.pidPipe, AnswerPid, kAcceptFlags,
                                       "RuxServer: the process-id pipe");
   }
}

void
AnswerName(void *)
{
   if (st.namePipe.acceptFn != nullptr) {
      st.namePipe.acceptFn(&st.namePipe, nullptr);
      (void)Endpoint_UnwatchFailedPipe(&st.namePipe, AnswerName, kAcceptFlags,
                                       "RuxServer: the name pipe");
   }
}

/*
 * Serves the process-id pipe of the base name. Another process serving
 * the same machine (one that hands its clients over to this one) may hold
 * the name still: that is logged, and the listener works without it.
 */
void
OpenNamePipe(const char *name)
{
   Endpoint_Init(&st.namePipe);
   if (!PidPipe_Set(name, true, &st.namePipe)) {
      Log_Message("RuxServer: clients cannot find this process by the pipe \"%s\"\n", name);
      return;
   }
   if (st.namePipe.connectEvent == 0 ||
       Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AnswerName, nullptr,
                        POLL_DEVICE, (intptr_t)st.namePipe.connectEvent,
                        nullptr) != POLL_STATUS_OK) {
      Log_Warning("RuxServer: the pipe \"%s\" cannot be watched\n", name);
      PidPipe_Set(name, false, &st.namePipe);
      return;
   }
   st.namePipeName = name;
}

void
CloseNamePipe(void)
{
   if (st.namePipeName.empty()) {
      return;
   }
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AnswerName, nullptr,
                       POLL_DEVICE);
   PidPipe_Set(st.namePipeName.c_str(), false, &st.namePipe);
   st.namePipeName.clear();
}

/* What the second step of a state report needs: the server can serve, or the VM starts. */
bool
CanReport(void)
{
   VMMain *vm = Main_GetVMMain();
   bool serve = RuxServer_IsUp() && !RuxServer_IsNotReady() && RuxServer_IsListenerPresent() &&
                vm != nullptr &&
                (vm->runState == MAIN_RUN_POWERING_ON || vm->runState == MAIN_RUN_RUNNING);
   return serve || RuxServer_IsStarting();
}

void
AgentTimeout(void *data)
{
   bool session = data != nullptr;
   st.timeoutArmed[session] = false;
   RuxServer_OnAgentTimeout(session);
}

/* The device's remove function: at power-off, when the core unlinks every device. */
void
RemoveDevice(DeviceDesc *desc)
{
   if (st.device == desc) {
      st.device = nullptr;
   }
   Device_Free(desc);
}

void
RemoveAgentTimeout(bool session)
{
   if (st.timeoutArmed[session]) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, AgentTimeout,
                          session ? reinterpret_cast<void *>(1) : nullptr, POLL_REALTIME);
      st.timeoutArmed[session] = false;
   }
}

}  // namespace

bool
RuxServer_Init(void)
{
   RuxServer_SetLogLevel(Config_GetLong(0, "rux.logLevel"));
   Log_Message("RuxServer: starting\n");
   RuxServer_SetUp(true, Config_GetLong(30, "rux.maxConnections"));
   RuxServer_SetStarting(true);
   RuxServer_SetNotReady(false);
   st.listenerEnabled = !Main_IsManagedVM() || Config_GetBool(false, "rux.listenAlways");
   Log_Message("RuxServer: the listener is %s\n", st.listenerEnabled ? "enabled" : "disabled");
   if (!Sock_Startup()) {
      Log_Warning("RuxServer: the socket layer does not start\n");
      return false;
   }
   if (!RuxServer_AddVmdbWatches() || !RuxServer_StartListener()) {
      return false;
   }
   RuxServerMsg_InstallHooks();
   RuxServer_InitResendQueue();
   return true;
}

bool
RuxServer_PowerOnInit(void)
{
   Log_Message("RuxServer: the machine powers on\n");
   RuxServer_SetNotReady(false);
   RuxServer_SetWaitInsteadOfFailing(false);
   if (!RuxServer_AddVmdbWatches()) {
      return false;
   }
   if (!st.drainRegistered) {
      int rc = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                                RuxServer_DrainDeferredPoll, nullptr, POLL_REALTIME,
                                RUX_DRAIN_PERIOD_US, nullptr);
      if (rc != POLL_STATUS_OK) {
         Panic("RuxServer: the deferred requests cannot be watched (%d)\n", rc);
      }
      st.drainRegistered = true;
   }
   RuxServer_RefreshMemoryHotAddInfo();
   RuxServer_RefreshUsbPatterns();
   RuxServer_SetStarting(false);
   RuxServer_RegisterGuestCommands(true);
   if (!RuxServer_StartListener()) {
      return false;
   }
   bool guestPath = Config_GetBool(false, "rux.guestPath");
   RuxServer_SetGuestPath(guestPath);
   Log_Message("RuxServer: the guest path is %s\n", guestPath ? "on" : "off");
   RuxServer_InstallProgressHooks();
   return RuxServer_RegisterCheckpointDevice();
}

bool
RuxServer_StartListener(void)
{
   if (st.listenerOpen || !st.listenerEnabled) {
      return true;
   }
   char *name = RuxServer_GetListenerName();
   if (name == nullptr) {
      Log_Message("RuxServer: no listener name is set; clients cannot connect\n");
      free(name);
      return true;
   }
   RuxEndpoint endpoint = {};
   endpoint.kind = RUX_ENDPOINT_PIPE;
   endpoint.pipeBaseName = name;
   endpoint.accessFlags = ENDPOINT_ACCESS_GROUPS_USER;
   Endpoint_Init(&st.listener);
   bool ok = RuxListener_Describe(&endpoint) && RuxListener_Open(&endpoint, &st.listener);
   char pidPipe[128];
   RuxHandOver_PidPipeName(name, (uint32_t)getpid(), pidPipe, sizeof pidPipe);
   Endpoint_Init(&st.pidPipe);
   if (ok) {
      ok = st.listener.connectEvent != 0 &&
           Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AcceptClient,
                            nullptr, POLL_DEVICE, (intptr_t)st.listener.connectEvent,
                            nullptr) == POLL_STATUS_OK;
      if (!ok) {
         RuxListener_Close(&st.listener);
      }
   }
   if (ok) {
      ok = PidPipe_Set(pidPipe, true, &st.pidPipe) && st.pidPipe.connectEvent != 0 &&
           Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AnswerPid,
                            nullptr, POLL_DEVICE, (intptr_t)st.pidPipe.connectEvent,
                            nullptr) == POLL_STATUS_OK;
      if (!ok) {
         PidPipe_Set(pidPipe, false, &st.pidPipe);
         Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AcceptClient,
                             nullptr, POLL_DEVICE);
         RuxListener_Close(&st.listener);
      }
   }
   if (!ok) {
      Log_Warning("RuxServer: the listener \"%s\" does not open\n", name);
      free(name);
      return false;
   }
   Log_Message("RuxServer: listening as \"%s\"\n", name);
   OpenNamePipe(name);
   free(name);
   st.listenerOpen = true;
   st.pidPipeName = pidPipe;
   RuxServer_SetListenerPresent(true);
   return true;
}

char *
RuxServer_GetListenerName(void)
{
   char *name = Config_GetString("", "rux.listener.name");
   if (name == nullptr || name[0] == '\0') {
      /* The modules start before the configuration is loaded: the link knows its path. */
      free(name);
      const char *path = VmVmdb_GetConfigPath();
      name = path != nullptr ? strdup(path) : Config_GetFileNameCopy();
   }
   if (name != nullptr && name[0] == '\0') {
      free(name);
      name = nullptr;
   }
   return name;
}

void
RuxServer_StopListener(void)
{
   if (!st.listenerOpen) {
      return;
   }
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AcceptClient, nullptr,
                       POLL_DEVICE);
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), kAcceptFlags, AnswerPid, nullptr,
                       POLL_DEVICE);
   PidPipe_Set(st.pidPipeName.c_str(), false, &st.pidPipe);
   CloseNamePipe();
   RuxListener_Close(&st.listener);
   st.listenerOpen = false;
   RuxServer_SetListenerPresent(false);
}

void
RuxServer_Shutdown(void)
{
   Log_Message("RuxServer: shutting down\n");
   RuxServerMsg_RemoveHooks();
   RuxServer_StopListener();
   if (Main_GetStateSlot(1) == MAIN_STATE_HANDED_OVER) {
      Log_Message("RuxServer: the machine continues in another process\n");
      RuxServerConnection *c;
      while ((c = RuxServer_LockConnections()) != nullptr) {
         RuxServer_CloseConnection(c, RUX_CLOSE_HAND_OVER);
         RuxServer_UnlockConnections();
      }
      RuxServer_UnlockConnections();
   }
   if (st.drainRegistered) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                          RuxServer_DrainDeferredPoll, nullptr, POLL_REALTIME);
      st.drainRegistered = false;
   }
   RemoveAgentTimeout(false);
   RemoveAgentTimeout(true);
   if (st.device != nullptr) {
      Device_Unlink(st.device);
   }
   RuxServer_SetUp(false, Config_GetLong(30, "rux.maxConnections"));
   RuxServer_RemoveVmdbWatches();
}

bool
RuxServer_AddVmdbWatches(void)
{
   if (st.vmdbCtx != nullptr) {
      return true;
   }
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &st.vmdbCtx);
   if (rc < 0) {
      Log_Warning("RuxServer: the VM's VMDB tree cannot be watched: %s\n", Vmdb_GetErrorText(rc));
      st.vmdbCtx = nullptr;
      return false;
   }
   RuxServer_SetVmdbCtx(st.vmdbCtx, VmVmdb_GetVmRoot());
   rc = Vmdb_SetCurrentPath(st.vmdbCtx, VmVmdb_GetVmRoot());
   st.watchCount = 0;
   for (const Watch &w : kWatches) {
      if (rc >= 0) {
         rc = Vmdb_AddPathCallback(st.vmdbCtx, w.path, VMDB_CB_SUBTREE,
                                   reinterpret_cast<void *>(w.fn));
      }
      if (rc < 0) {
         Log_Warning("RuxServer: \"%s\" cannot be watched: %s\n", w.path, Vmdb_GetErrorText(rc));
         RuxServer_RemoveVmdbWatches();
         return false;
      }
      st.watchCount++;
   }
   return true;
}

void
RuxServer_RemoveVmdbWatches(void)
{
   if (st.vmdbCtx == nullptr) {
      return;
   }
   if (Vmdb_SetCurrentPath(st.vmdbCtx, VmVmdb_GetVmRoot()) >= 0) {
      for (int i = 0; i < st.watchCount; i++) {
         (void)Vmdb_RemovePathCallback(st.vmdbCtx, kWatches[i].path,
                                       reinterpret_cast<void *>(kWatches[i].fn));
      }
   }
   st.watchCount = 0;
   if (RuxServer_GetVmdbCtx() == st.vmdbCtx) {
      RuxServer_SetVmdbCtx(nullptr, nullptr);
   }
   Vmdb_FreeCtx(st.vmdbCtx);
   st.vmdbCtx = nullptr;
}

void
RuxServer_OnToolsState(void *, VmdbChange *)
{
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   int32_t system = 0;
   int32_t session = 0;
   if (ctx == nullptr || !RuxServer_EnterVmdbRoot("tools state") ||
       Vmdb_GetInt(ctx, RUX_PATH_SYSTEM_AGENT, &system) < 0 ||
       Vmdb_GetInt(ctx, RUX_PATH_SESSION_AGENT, &session) < 0) {
      Log_Message("RuxServer: the guest agents' states cannot be read\n");
      return;
   }
   RuxServer_OnAgentStates(system, session);
}

bool
RuxServer_RegisterCheckpointDevice(void)
{
   if (st.device != nullptr) {
      return true;
   }
   DeviceDesc *desc = static_cast<DeviceDesc *>(calloc(1, sizeof *desc));
   if (desc == nullptr) {
      Log_Warning("RuxServer: no memory for the server's device\n");
      return false;
   }
   desc->name = RUX_DEVICE_NAME;
   desc->checkpoint.phase = RuxServer_OnCheckpointPhase;
   desc->remove = RemoveDevice;
   st.device = desc;
   Device_Register(desc);
   return true;
}

int
RuxServer_OnCheckpointPhase(CheckpointCtx *ctx, void *)
{
   if (ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_FINISHING) {
      /* The guest's channels may have started over during the checkpoint. */
      RuxServer_RunResendQueue();
   }
   return CHECKPOINT_DONE;
}

void
RuxServer_PowerOffCleanup(void)
{
   Log_Message("RuxServer: the machine powers off\n");
   if (Suspend_IsCycling()) {
      RuxServer_SetWaitInsteadOfFailing(true);
      st.cycleMode = true;
   }
   if (st.cycleMode) {
      Log_Message("RuxServer: part of a cycle: the server stays\n");
      st.cycleMode = false;
      return;
   }
   RuxServer_SetNotReady(true);
   RuxServer_FreeUsbPatterns();
   RuxServer_ClearMemoryHotAddInfo();
   RuxServer_RegisterGuestCommands(false);
   if (RuxServer_IsAgentRunning(false) || RuxServer_IsAgentRunning(true)) {
      RuxServer_SetAgentRunning(false, false);
      RuxServer_SetAgentRunning(true, false);
      RuxServer_CancelRequests(nullptr, 2);
   }
}

void
RuxServer_SetCycleMode(bool value)
{
   st.cycleMode = value;
}

void
RuxServer_OnStateChange(int slot, int code, bool succeeded, int reason)
{
   if (!CanReport()) {
      Log_Message("RuxServer: nobody to tell\n");
      return;
   }
   RuxError error = 0;
   if (!succeeded) {
      error = RUX_E_FAIL;
      if (code == MAIN_STATE_SUSPENDED) {
         error = reason == 1   ? RUX_E_DISK_FULL
                 : reason == 2 ? RUX_E_FILE_ACCESS_ERROR
                 : reason == 3 ? RUX_E_REQUIRES_LARGE_FILES
                               : RUX_E_FAIL;
      }
      RUX_LOG_ERROR(error);
   }
   VMMain *vm = Main_GetVMMain();
   if (slot == 0 && code == MAIN_STATE_POWERED_ON && vm != nullptr &&
       vm->runState == MAIN_RUN_RUNNING) {
      if (Checkpoint_GetPhase(vm) == 0) {
         Log_Message("RuxServer: the machine runs: the clients reread its snapshots\n");
         RuxServer_SendSnapshotEvent(nullptr);
      }
      RuxServer_CompleteByOpcode(0, false, (uint32_t)error, (uint32_t)(error >> 32));
      RuxServer_CompleteByOpcode(2, false, (uint32_t)error, (uint32_t)(error >> 32));
   } else if (slot == 0 && code == MAIN_STATE_RESTARTED) {
      /* A reset's power-on has run: the machine runs again. */
      RuxServer_CompleteByOpcode(2, false, (uint32_t)error, (uint32_t)(error >> 32));
   } else if (slot == 1 && (code == MAIN_STATE_SUSPENDED || code == MAIN_STATE_SUSPENDED_FLAGGED) &&
              error != 0) {
      RuxServer_CompleteByOpcode(3, false, (uint32_t)error, (uint32_t)(error >> 32));
   }
}

void
RuxServer_OnAgentStates(int systemState, int sessionState)
{
   bool systemRunning = systemState != 0;
   bool sessionRunning = sessionState != 0;
   if (systemRunning != RuxServer_IsAgentRunning(false)) {
      Log_Message("RuxServer: the system agent %s\n", systemRunning ? "runs" : "stopped");
      RuxServer_SetAgentRunning(false, systemRunning);
      if (systemRunning) {
         RuxServer_OnAgentStarted(false);
      } else {
         RuxServer_ArmAgentTimeout(false);
      }
      RuxServer_SendEvent(nullptr, nullptr, RUX_EVENTTYPE_TOOLS_STATE_CHANGED);
   }
   if (sessionRunning != RuxServer_IsAgentRunning(true)) {
      Log_Message("RuxServer: the session agent %s\n", sessionRunning ? "runs" : "stopped");
      RuxServer_SetAgentRunning(true, sessionRunning);
      if (sessionRunning) {
         RuxServer_OnAgentStarted(true);
      } else {
         RuxServer_ArmAgentTimeout(true);
      }
   }
}

void
RuxServer_OnAgentStarted(bool session)
{
   if (session) {
      RuxServer_CompleteSessionWaits(0, 0, 0, false, 0);
   } else {
      RuxServer_Lock();
      RuxServer_CompleteToolsWaits();
      RuxServer_Unlock();
   }
   RemoveAgentTimeout(session);
}

void
RuxServer_ArmAgentTimeout(bool session)
{
   if (!CanReport() || st.timeoutArmed[session]) {
      return;
   }
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, AgentTimeout,
                        session ? reinterpret_cast<void *>(1) : nullptr, POLL_REALTIME,
                        RUX_AGENT_TIMEOUT_US, nullptr) == POLL_STATUS_OK) {
      st.timeoutArmed[session] = true;
   }
}

bool
RuxServer_IsAgentTimeoutArmed(bool session)
{
   return st.timeoutArmed[session];
}

void
RuxServer_OnAgentTimeout(bool session)
{
   Log_Message("RuxServer: the %s agent did not come back\n", session ? "session" : "system");
   RuxServer_CancelRequests(nullptr, session ? 5 : 4);
}
