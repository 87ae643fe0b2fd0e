/*
 * ruxServerOpTable.cpp --
 *
 *    The dispatcher's opcode table: for every opcode that has a case of
 *    its own, the handler and the flags of ruxServerOps.h (exempt from
 *    the readiness checks, forwarding or the host-access check first,
 *    the agent path, answered at once, own reply). Opcodes marked
 *    special have a few lines of their own in the dispatcher (body words
 *    kept or switched on, a flag argument, the connection passed).
 *    Every other opcode takes the default path: forwarded to the guest
 *    when the request allows it, else 3001.
 */
#include "qor/rux/ruxServerOps.h"

#include <map>

#include "config/config.h"
#include "log/log.h"

namespace {

const uint16_t EX = RUX_OP_EXEMPT;
const uint16_t FWD = RUX_OP_FORWARD;
const uint16_t HOST = RUX_OP_HOST_ACCESS;
const uint16_t AGENT = RUX_OP_AGENT;
const uint16_t DONE = RUX_OP_DONE;
const uint16_t OWN = RUX_OP_OWN_REPLY;
const uint16_t SPECIAL = RUX_OP_SPECIAL;

const RuxServerOpCase opCases[] = {
   {1, 0, RuxServer_PowerOff},
   {2, 0, RuxServer_Reset},
   {3, 0, RuxServer_Suspend},
   {4, FWD | AGENT | SPECIAL, RuxServer_GuestRunProgram},
   {7, HOST | DONE, RuxServer_SendKeys},
   {8, FWD | SPECIAL, RuxServer_SendToGuestDefault},
   {15, 0, RuxServer_RemoveSnapshot},
   {25, 0, RuxServer_InstallTools},
   {26, 0, RuxServer_CancelToolsInstall},
   {27, DONE, RuxServer_UpgradeVirtualHw},
   {28, DONE, RuxServer_SetNicLimitsOp},
   {31, DONE, RuxServer_ApplyNicLimitItems},
   {33, 0, RuxServer_GuestTextCommand},
   {34, 0, RuxServer_GuestPlainCommand},
   {35, 0, RuxServer_ConnectDiskFile},
   {36, 0, RuxServer_DisconnectDisk},
   {38, 0, RuxServer_WaitForTools},
   {39, 0, RuxServer_TakeSnapshot},
   {40, 0, RuxServer_Consolidate},
   {41, 0, RuxServer_SharedFolderCount},
   {42, 0, RuxServer_SharedFolderInfo},
   {43, 0, RuxServer_SharedFolderSet},
   {44, 0, RuxServer_SharedFolderRemove},
   {45, 0, RuxServer_SharedFolderSet},
   {48, 0, RuxServer_GetDiskInfo},
   {49, FWD | AGENT, RuxServer_GuestSessionCommand},
   {50, EX, RuxServer_GetVmState},
   {51, SPECIAL, RuxServer_CheckVmProperties},
   {58, SPECIAL, RuxServer_GuestCredCommand},
   {62, 0, RuxServer_WaitForGuestAgent},
   {78, FWD | AGENT, RuxServer_GuestCredCommand},
   {83, EX, RuxServer_CreateSessionKey},
   {84, FWD, RuxServer_GuestRawCommand},
   {86, 0, RuxServer_CloneVM},
   {87, FWD | AGENT, RuxServer_GuestCredCommand},
   {88, SPECIAL, RuxServer_ReadGuestVariable},
   {89, SPECIAL, RuxServer_WriteGuestVariable},
   {92, 0, RuxServer_ConnectDevice},
   {93, 0, RuxServer_IsDeviceConnected},
   {96, DONE, RuxServer_SendPointer},
   {100, 0, RuxServer_SharedFoldersEnable},
   {102, 0, RuxServer_DiskOperation},
   {104, OWN, RuxServer_ListRecordsA},
   {105, OWN, RuxServer_ListRecordsB},
   {106, OWN, RuxServer_ListRecordsC},
   {107, OWN, RuxServer_TextQuery},
   {108, OWN, RuxServer_PlainRequest},
   {109, EX, RuxServer_ListUsbDevices},
   {113, 0, RuxServer_EndRecording},
   {114, 0, RuxServer_EndReplay},
   {115, 0, RuxServer_GetFixedText},
   {118, OWN, RuxServer_NotSupported},
   {119, OWN, RuxServer_NotSupported},
   {120, OWN, RuxServer_NotSupported},
   {122, OWN | SPECIAL, nullptr},
   {123, OWN | SPECIAL, nullptr},
   {125, DONE, RuxServer_SetReplayValue},
   {126, EX | DONE, RuxServer_AnswerMessage},
   {127, EX | SPECIAL, nullptr},
   {128, 0, RuxServer_GetPerformanceData},
   {129, 0, RuxServer_GetVmState},
   {131, OWN, RuxServer_SetTimeMarker},
   {132, 0, RuxServer_WaitForSessionAgent},
   {136, 0, RuxServer_SetCpuCount},
   {137, 0, RuxServer_SetMemorySize},
   {138, 0, RuxServer_AddDeviceOp},
   {139, 0, RuxServer_RemoveDeviceOp},
   {140, OWN, RuxServer_AttachDebugger},
   {141, OWN, RuxServer_DetachDebugger},
   {142, OWN, RuxServer_DebuggerCommand},
   {143, OWN, RuxServer_RecordingProperties},
   {144, OWN, RuxServer_RecordingProperties},
   {145, OWN, RuxServer_RecordingProperties},
   {146, OWN, RuxServer_RecordingProperties},
   {147, OWN, RuxServer_RecordingProperties},
   {148, OWN, RuxServer_RecordingProperties},
   {150, DONE, RuxServer_CancelMessage},
   {151, 0, RuxServer_GetVmState},
   {152, OWN, RuxServer_MarkerCount},
   {153, OWN, RuxServer_GetMarkers},
   {154, OWN, RuxServer_MarkerCount},
   {155, 0, RuxServer_SetSnapshotInfo},
   {156, DONE, RuxServer_PushSnapshotMRU},
   {158, DONE, RuxServer_BeginHotPlugBatch},
   {159, 0, RuxServer_EndHotPlugBatch},
   {160, EX | DONE, RuxServer_AttachSocket},
   {161, EX | DONE, RuxServer_QueueSocketData},
   {162, EX | DONE, RuxServer_StartAttachedConnection},
   {166, 0, RuxServer_AddRollingTier},
   {167, 0, RuxServer_RemoveRollingTier},
   {168, 0, RuxServer_ListRollingTiers},
   {172, 0, RuxServer_RemoveSnapshots},
   {174, EX | SPECIAL, nullptr},
   {998, 0, RuxServer_GuestCredCommand998},
};

const char RUX_HOST_ACCESS_SETTING[] = "rux.hostAccess";

/* Handlers put in place of an opcode's case (tests drive the dispatcher with them). */
std::map<uint32_t, RuxServerOpCase> overrides;

}  // namespace

const RuxServerOpCase *
RuxServer_FindOpCase(uint32_t opcode)
{
   if (!overrides.empty()) {
      auto it = overrides.find(opcode);
      if (it != overrides.end()) {
         return &it->second;
      }
   }
   for (const RuxServerOpCase &c : opCases) {
      if (c.opcode == opcode) {
         return &c;
      }
   }
   return nullptr;
}

bool
RuxServer_IsExemptOpcode(uint32_t opcode)
{
   const RuxServerOpCase *c = RuxServer_FindOpCase(opcode);
   return c != nullptr && (c->flags & RUX_OP_EXEMPT) != 0;
}

RuxError
RuxServer_CheckHostAccess(void)
{
   if (!Config_GetBool(false, "%s", RUX_HOST_ACCESS_SETTING)) {
      Log_Message("RuxServer: host access is not allowed (%s)\n", RUX_HOST_ACCESS_SETTING);
      return RUX_E_HOST_USER_PERMISSIONS;
   }
   return 0;
}

void
RuxServer_OverrideOpcode(uint32_t opcode, RuxServerHandlerFn handler, uint16_t flags)
{
   if (handler == nullptr) {
      overrides.erase(opcode);
   } else {
      overrides[opcode] = RuxServerOpCase{opcode, flags, handler};
   }
}
