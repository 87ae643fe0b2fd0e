/*
 * ruxServerOps.h --
 *
 *    The opcode handlers of the automation server. A handler gets the
 *    request and its message (a few also the connection) and returns an
 *    automation error: the dispatcher answers a non-zero result, and a
 *    zero one when the opcode's table entry says done; otherwise the
 *    request stays pending until its handler, a completion, a timer or
 *    the guest agent answers it (finding it by id or token). Handlers
 *    marked "own reply" answer and free the request themselves and their
 *    result is not looked at.
 *
 *    The table that maps opcodes to handlers is ruxServerOpTable.cpp.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "tamblor/ruxError.h"

typedef RuxError (*RuxServerHandlerFn)(RuxServerRequest *request, const uint8_t *message);

/* How the dispatcher treats the handler's result and what it runs first. */
enum : uint16_t {
   RUX_OP_EXEMPT = 0x1,         /* runs while the machine is not ready */
   RUX_OP_FORWARD = 0x2,        /* RuxServer_ForwardToGuest first; its error stops it */
   RUX_OP_HOST_ACCESS = 0x4,    /* RuxServer_CheckHostAccess first */
   RUX_OP_AGENT = 0x8,          /* to the guest agent when the guest path is ready */
   RUX_OP_DONE = 0x10,          /* answered at once on success */
   RUX_OP_OWN_REPLY = 0x20,     /* the handler answers; its result is not used */
   RUX_OP_SPECIAL = 0x40,       /* the dispatcher's own code for the opcode */
};

struct RuxServerOpCase {
   uint32_t opcode;
   uint16_t flags;
   RuxServerHandlerFn handler;
};

/* The case of an opcode of 1-174 (and 998), or NULL for the default path. */
const RuxServerOpCase *RuxServer_FindOpCase(uint32_t opcode);
/* Puts a handler with flags in place of the opcode's case (NULL: the table's again). */
void RuxServer_OverrideOpcode(uint32_t opcode, RuxServerHandlerFn handler, uint16_t flags);
/* Whether the opcode is exempt from the readiness checks. */
bool RuxServer_IsExemptOpcode(uint32_t opcode);

/* Fails with 3014 unless the host-access setting is on. */
RuxError RuxServer_CheckHostAccess(void);

/*
 * Answers a request this server does not support: logs name and gives 6
 * (the request answered and freed when ownReply). Nothing calls it.
 */
RuxError RuxServerNotBuilt(RuxServerRequest *request, const char *name, bool ownReply);

/* Session security and the receiving side of a hand-over (ruxSessionReq.cpp). */
RuxError RuxServer_GetSessionNonce(RuxServerRequest *request, const uint8_t *message,
                                   RuxServerConnection *conn);
RuxError RuxServer_CreateSessionKey(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_AttachSocket(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_QueueSocketData(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_StartAttachedConnection(RuxServerRequest *request, const uint8_t *message);

/* Opcode 132 (ruxServerState.cpp). */
RuxError RuxServer_WaitForSessionAgent(RuxServerRequest *request, const uint8_t *message);

/* Guest forwarding (ruxServerGuest.cpp). */
RuxError RuxServer_ForwardToGuest(RuxServerConnection *conn, RuxServerRequest *request);
/* Forgets the anonymous account read from the settings (read again on next use). */
void RuxServer_ForgetAnonAccount(void);

/* The request no longer waits for the tools: its wait timer goes (ruxToolsReq.cpp). */
void RuxServer_OnToolsRunning(RuxServerRequest *request);

/* ruxPowerReq.cpp */
RuxError RuxServer_PowerOff(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_Reset(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_Suspend(RuxServerRequest *request, const uint8_t *message);

/* ruxSnapshotReq.cpp */
RuxError RuxServer_RemoveSnapshot(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_TakeSnapshot(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_Consolidate(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_CloneVM(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SetSnapshotInfo(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_PushSnapshotMRU(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_AddRollingTier(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_RemoveRollingTier(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_ListRollingTiers(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_RemoveSnapshots(RuxServerRequest *request, const uint8_t *message);

/* ruxToolsReq.cpp */
RuxError RuxServer_InstallTools(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_CancelToolsInstall(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_UpgradeVirtualHw(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_WaitForTools(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_ReadGuestVariable(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_ReadConfigVariable(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_WriteGuestVariable(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_WriteConfigVariable(RuxServerRequest *request, const uint8_t *message);

/* ruxInputReq.cpp */
RuxError RuxServer_SendKeys(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SendPointer(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_CaptureScreen(RuxServerRequest *request, const uint8_t *message);   /* own reply */

/* ruxDeviceReq.cpp */
RuxError RuxServer_ConnectDiskFile(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_DisconnectDisk(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_ConnectDevice(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_IsDeviceConnected(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_DiskOperation(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SetCpuCount(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SetMemorySize(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_BeginHotPlugBatch(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_EndHotPlugBatch(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_AddDeviceOp(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_RemoveDeviceOp(RuxServerRequest *request, const uint8_t *message);

/* ruxReplayReq.cpp */
RuxError RuxServer_EndRecording(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_EndReplay(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_PauseOp(RuxServerRequest *request, const uint8_t *message, bool pause);
RuxError RuxServer_SetReplayValue(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SetTimeMarker(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_AttachDebugger(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_DetachDebugger(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_DebuggerCommand(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_RecordingProperties(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_MarkerCount(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_GetMarkers(RuxServerRequest *request, const uint8_t *message);   /* own reply */

/* ruxQueryReq.cpp */
RuxError RuxServer_GetVmState(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_CheckVmProperties(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GetDiskInfo(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_ListRecordsA(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_ListRecordsB(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_ListRecordsC(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_TextQuery(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_PlainRequest(RuxServerRequest *request, const uint8_t *message);   /* own reply */
RuxError RuxServer_ListUsbDevices(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GetFixedText(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GetPerformanceData(RuxServerRequest *request, const uint8_t *message);

/* ruxGuestAgent.cpp */
RuxError RuxServer_GuestRunProgram(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GuestTextCommand(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GuestPlainCommand(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GuestSessionCommand(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GuestCredCommand(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GuestRawCommand(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_GuestCredCommand998(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_WaitForGuestAgent(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SendToGuestDefault(RuxServerRequest *request, const uint8_t *message);

/* ruxMsgForward.cpp */
RuxError RuxServer_AnswerMessage(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SubscribeMessages(RuxServerRequest *request, const uint8_t *message, RuxServerConnection *conn);
RuxError RuxServer_CancelMessage(RuxServerRequest *request, const uint8_t *message);

/* ruxSharedFolderReq.cpp */
RuxError RuxServer_SharedFolderCount(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SharedFolderInfo(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SharedFolderSet(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SharedFolderRemove(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_SharedFoldersEnable(RuxServerRequest *request, const uint8_t *message);

/* ruxNicLimitReq.cpp */
RuxError RuxServer_SetNicLimitsOp(RuxServerRequest *request, const uint8_t *message);
RuxError RuxServer_ApplyNicLimitItems(RuxServerRequest *request, const uint8_t *message);

/* ruxExecStateReq.cpp */
RuxError RuxServer_NotSupported(RuxServerRequest *request, const uint8_t *message);   /* own reply */
