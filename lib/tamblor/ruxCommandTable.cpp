/*
 * ruxCommandTable.cpp --
 *
 *    The opcode table of automation requests: one entry for every opcode
 *    from -1 to 175, in order, each {opcode, printable name, permission
 *    class, present}. Log lines of the client and the VM process's command
 *    server name opcodes from it; the server also reads the permission
 *    class, which decides what a connection that is not trusted (a
 *    program in the guest) may run (docs/automationPermissions.md):
 *    1 acts inside its own guest or asks about the machine, 2 only while
 *    the setting "rux.permission.<name>" is on, 3 reaches the host or
 *    the server itself and is refused. Names follow the VM process's
 *    handlers; 112 is the client's own label of a recording's beginning,
 *    which is a host-services command and no request of the VM process.
 */
#include "tamblor/ruxMsg.h"

namespace {

struct RuxCommandInfo {
   int32_t opcode;
   const char *name;
   uint32_t permission;
   bool present;
};

const RuxCommandInfo ruxCommands[] = {
   {-1, "None", 3, true},
   {0, "PowerOn", 3, true},
   {1, "PowerOff", 3, true},
   {2, "Reset", 3, true},
   {3, "Suspend", 3, true},
   {4, "RunProgramInGuest", 1, true},
   {5, "Command5", 1, true},
   {6, "Command6", 1, true},
   {7, "TypeKeystrokes", 3, true},
   {8, "Command8", 1, true},
   {9, "Command9", 1, true},
   {10, "Command10", 1, true},
   {11, "Command11", 1, true},
   {12, "Command12", 1, true},
   {13, "Command13", 1, true},
   {14, "Command14", 1, true},
   {15, "RemoveSnapshot", 3, true},
   {16, "Command16", 1, true},
   {17, "Command17", 1, true},
   {18, "Command18", 1, true},
   {19, "Command19", 1, true},
   {20, "Command20", 1, true},
   {21, "Command21", 1, true},
   {22, "Command22", 1, true},
   {23, "Command23", 1, true},
   {24, "Command24", 1, true},
   {25, "InstallTools", 2, true},
   {26, "CancelInstallTools", 2, true},
   {27, "UpgradeVirtualHardware", 3, true},
   {28, "Command28", 3, true},
   {29, "Command29", 1, true},
   {30, "Command30", 1, true},
   {31, "SendMessageToMember", 3, true},
   {32, "DeleteVM", 3, true},
   {33, "Command33", 1, true},
   {34, "Command34", 1, true},
   {35, "HotAddDisk", 3, true},
   {36, "HotRemoveDisk", 3, true},
   {37, "Command37", 1, true},
   {38, "WaitForTools", 1, true},
   {39, "CreateSnapshot", 3, true},
   {40, "ConsolidateDisks", 3, true},
   {41, "Command41", 3, true},
   {42, "Command42", 3, true},
   {43, "AsyncChangeBegin", 3, true},
   {44, "AsyncChangeEnd", 3, true},
   {45, "AsyncChangeCancel", 3, true},
   {46, "RunScriptInGuest", 1, true},
   {47, "Command47", 1, true},
   {48, "Command48", 1, true},
   {49, "SessionCommand", 1, true},
   {50, "GetVMState", 1, true},
   {51, "Command51", 1, true},
   {52, "Command52", 1, true},
   {53, "Command53", 1, true},
   {54, "Command54", 1, true},
   {55, "Command55", 1, true},
   {56, "Command56", 1, true},
   {57, "Command57", 1, true},
   {58, "CaptureScreen", 3, true},
   {59, "Command59", 1, true},
   {60, "Command60", 1, true},
   {61, "Command61", 1, true},
   {62, "WaitForAgent", 1, true},
   {63, "Command63", 1, true},
   {64, "Command64", 1, true},
   {65, "Command65", 1, true},
   {66, "Command66", 1, true},
   {67, "Command67", 1, true},
   {68, "Command68", 1, true},
   {69, "Command69", 1, true},
   {70, "Command70", 1, true},
   {71, "Command71", 1, true},
   {72, "Command72", 1, true},
   {73, "Command73", 1, true},
   {74, "Command74", 1, true},
   {75, "Command75", 1, true},
   {76, "Command76", 1, true},
   {77, "Command77", 1, true},
   {78, "Command78", 1, true},
   {79, "Command79", 1, true},
   {80, "Command80", 1, true},
   {81, "Command81", 1, true},
   {82, "Command82", 1, true},
   {83, "CreateSession", 1, true},
   {84, "Command84", 1, true},
   {85, "Command85", 1, true},
   {86, "CloneRunningVM", 3, true},
   {87, "Command87", 1, true},
   {88, "ReadVariable", 1, true},
   {89, "WriteVariable", 2, true},
   {90, "Command90", 1, true},
   {91, "Command91", 1, true},
   {92, "ConnectDevice", 3, true},
   {93, "IsDeviceConnected", 1, true},
   {94, "Command94", 1, true},
   {95, "Command95", 1, true},
   {96, "SendInput", 3, true},
   {97, "Command97", 1, true},
   {98, "Command98", 1, true},
   {99, "Command99", 1, true},
   {100, "Command100", 3, true},
   {101, "Command101", 1, true},
   {102, "DiskOperation", 3, true},
   {103, "Command103", 1, true},
   {104, "Command104", 3, true},
   {105, "Command105", 3, true},
   {106, "Command106", 3, true},
   {107, "Command107", 3, true},
   {108, "Command108", 3, true},
   {109, "ListUsbDevices", 2, true},
   {110, "Command110", 1, true},
   {111, "Command111", 1, true},
   {112, "BeginRecording", 1, true},
   {113, "EndRecording", 3, true},
   {114, "EndReplay", 3, true},
   {115, "Command115", 1, true},
   {116, "Command116", 1, true},
   {117, "Command117", 1, true},
   {118, "Command118", 3, true},
   {119, "Command119", 3, true},
   {120, "Command120", 3, true},
   {121, "Command121", 1, true},
   {122, "Pause", 3, true},
   {123, "Unpause", 3, true},
   {124, "Command124", 1, true},
   {125, "Command125", 3, true},
   {126, "AnswerQuestion", 2, true},
   {127, "SubscribeEvents", 1, true},
   {128, "GetPerformanceData", 1, true},
   {129, "GetVMStateChanges", 1, true},
   {130, "Command130", 1, true},
   {131, "Command131", 3, true},
   {132, "VMReady", 1, true},
   {133, "Command133", 1, true},
   {134, "Command134", 1, true},
   {135, "Command135", 1, true},
   {136, "SetCpuCount", 3, true},
   {137, "SetMemorySize", 3, true},
   {138, "AddDevice", 3, true},
   {139, "RemoveDevice", 3, true},
   {140, "AttachDebugger", 3, true},
   {141, "DetachDebugger", 3, true},
   {142, "DebuggerCommand", 3, true},
   {143, "Command143", 3, true},
   {144, "Command144", 3, true},
   {145, "Command145", 3, true},
   {146, "Command146", 3, true},
   {147, "Command147", 3, true},
   {148, "Command148", 3, true},
   {149, "Command149", 1, true},
   {150, "CancelOperation", 2, true},
   {151, "GetVMStateOnReady", 1, true},
   {152, "Command152", 3, true},
   {153, "Command153", 3, true},
   {154, "Command154", 3, true},
   {155, "SetSnapshotInfo", 3, true},
   {156, "PushSnapshotMRU", 3, true},
   {157, "Command157", 1, true},
   {158, "HotPlugBegin", 3, true},
   {159, "HotPlugCommit", 3, true},
   {160, "SocketConnect", 3, true},
   {161, "SocketSend", 3, true},
   {162, "SocketClose", 3, true},
   {163, "Command163", 1, true},
   {164, "Command164", 1, true},
   {165, "Command165", 1, true},
   {166, "AddRollingTier", 3, true},
   {167, "RemoveRollingTier", 3, true},
   {168, "ListRollingTiers", 3, true},
   {169, "Command169", 1, true},
   {170, "Command170", 1, true},
   {171, "Command171", 1, true},
   {172, "RemoveSnapshots", 3, true},
   {173, "Command173", 1, true},
   {174, "ChainNonce", 1, true},
   {175, "Command175", 3, true},
};

static_assert(sizeof ruxCommands / sizeof ruxCommands[0] == 177, "opcodes -1 to 175");

const char ruxUnknownCommand[] = "UnknownCommand";

const RuxCommandInfo *
RuxMsgFindCommand(int32_t opcode)
{
   if (opcode < -1 || opcode > (int32_t)RUX_OPCODE_LAST) {
      return nullptr;
   }
   const RuxCommandInfo *info = &ruxCommands[opcode + 1];
   return info->present ? info : nullptr;
}

}  // namespace

const char *
RuxMsg_GetOpcodeName(int32_t opcode)
{
   const RuxCommandInfo *info = RuxMsgFindCommand(opcode);
   return info != nullptr ? info->name : ruxUnknownCommand;
}

uint32_t
RuxMsg_GetOpcodePermission(int32_t opcode)
{
   const RuxCommandInfo *info = RuxMsgFindCommand(opcode);
   return info != nullptr ? info->permission : 0;
}
