/*
 * ruxCommandTable.cpp --
 *
 *    The opcode table of automation requests: one entry for every opcode
 *    from -1 to 175, in order, each {opcode, printable name, permission
 *    class, present}. Log lines of the client and the VM process's command
 *    server name opcodes from it; the server also reads the permission
 *    class (0: no entry of its own).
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
   {-1, "None", 0, true},
   {0, "PowerOn", 0, true},
   {1, "PowerOff", 0, true},
   {2, "Reset", 0, true},
   {3, "Suspend", 0, true},
   {4, "RunProgramInGuest", 0, true},
   {5, "Command5", 0, true},
   {6, "Command6", 0, true},
   {7, "TypeKeystrokes", 0, true},
   {8, "Command8", 0, true},
   {9, "Command9", 0, true},
   {10, "Command10", 0, true},
   {11, "Command11", 0, true},
   {12, "Command12", 0, true},
   {13, "Command13", 0, true},
   {14, "Command14", 0, true},
   {15, "RemoveSnapshot", 0, true},
   {16, "Command16", 0, true},
   {17, "Command17", 0, true},
   {18, "Command18", 0, true},
   {19, "Command19", 0, true},
   {20, "Command20", 0, true},
   {21, "Command21", 0, true},
   {22, "Command22", 0, true},
   {23, "Command23", 0, true},
   {24, "Command24", 0, true},
   {25, "InstallTools", 0, true},
   {26, "CancelInstallTools", 0, true},
   {27, "UpgradeVirtualHardware", 0, true},
   {28, "Command28", 0, true},
   {29, "Command29", 0, true},
   {30, "Command30", 0, true},
   {31, "SendMessageToMember", 0, true},
   {32, "DeleteVM", 0, true},
   {33, "Command33", 0, true},
   {34, "Command34", 0, true},
   {35, "HotAddDisk", 0, true},
   {36, "HotRemoveDisk", 0, true},
   {37, "Command37", 0, true},
   {38, "WaitForTools", 0, true},
   {39, "CreateSnapshot", 0, true},
   {40, "ConsolidateDisks", 0, true},
   {41, "Command41", 0, true},
   {42, "Command42", 0, true},
   {43, "AsyncChangeBegin", 0, true},
   {44, "AsyncChangeEnd", 0, true},
   {45, "AsyncChangeCancel", 0, true},
   {46, "RunScriptInGuest", 0, true},
   {47, "Command47", 0, true},
   {48, "Command48", 0, true},
   {49, "SessionCommand", 0, true},
   {50, "GetVMState", 0, true},
   {51, "Command51", 0, true},
   {52, "Command52", 0, true},
   {53, "Command53", 0, true},
   {54, "Command54", 0, true},
   {55, "Command55", 0, true},
   {56, "Command56", 0, true},
   {57, "Command57", 0, true},
   {58, "CaptureScreen", 0, true},
   {59, "Command59", 0, true},
   {60, "Command60", 0, true},
   {61, "Command61", 0, true},
   {62, "WaitForAgent", 0, true},
   {63, "Command63", 0, true},
   {64, "Command64", 0, true},
   {65, "Command65", 0, true},
   {66, "Command66", 0, true},
   {67, "Command67", 0, true},
   {68, "Command68", 0, true},
   {69, "Command69", 0, true},
   {70, "Command70", 0, true},
   {71, "Command71", 0, true},
   {72, "Command72", 0, true},
   {73, "Command73", 0, true},
   {74, "Command74", 0, true},
   {75, "Command75", 0, true},
   {76, "Command76", 0, true},
   {77, "Command77", 0, true},
   {78, "Command78", 0, true},
   {79, "Command79", 0, true},
   {80, "Command80", 0, true},
   {81, "Command81", 0, true},
   {82, "Command82", 0, true},
   {83, "CreateSession", 0, true},
   {84, "Command84", 0, true},
   {85, "Command85", 0, true},
   {86, "CloneRunningVM", 0, true},
   {87, "Command87", 0, true},
   {88, "ReadVariable", 0, true},
   {89, "WriteVariable", 0, true},
   {90, "Command90", 0, true},
   {91, "Command91", 0, true},
   {92, "ConnectDevice", 0, true},
   {93, "IsDeviceConnected", 0, true},
   {94, "Command94", 0, true},
   {95, "Command95", 0, true},
   {96, "SendInput", 0, true},
   {97, "Command97", 0, true},
   {98, "Command98", 0, true},
   {99, "Command99", 0, true},
   {100, "Command100", 0, true},
   {101, "Command101", 0, true},
   {102, "DiskOperation", 0, true},
   {103, "Command103", 0, true},
   {104, "Command104", 0, true},
   {105, "Command105", 0, true},
   {106, "Command106", 0, true},
   {107, "Command107", 0, true},
   {108, "Command108", 0, true},
   {109, "ListUsbDevices", 0, true},
   {110, "Command110", 0, true},
   {111, "Command111", 0, true},
   {112, "Command112", 0, true},
   {113, "Command113", 0, true},
   {114, "Command114", 0, true},
   {115, "Command115", 0, true},
   {116, "Command116", 0, true},
   {117, "Command117", 0, true},
   {118, "Command118", 0, true},
   {119, "Command119", 0, true},
   {120, "Command120", 0, true},
   {121, "Command121", 0, true},
   {122, "Pause", 0, true},
   {123, "Unpause", 0, true},
   {124, "Command124", 0, true},
   {125, "Command125", 0, true},
   {126, "AnswerQuestion", 0, true},
   {127, "SubscribeEvents", 0, true},
   {128, "GetPerformanceData", 0, true},
   {129, "GetVMStateChanges", 0, true},
   {130, "Command130", 0, true},
   {131, "Command131", 0, true},
   {132, "VMReady", 0, true},
   {133, "Command133", 0, true},
   {134, "Command134", 0, true},
   {135, "Command135", 0, true},
   {136, "Command136", 0, true},
   {137, "SetMemorySize", 0, true},
   {138, "BeginRecording", 0, true},
   {139, "EndRecording", 0, true},
   {140, "Command140", 0, true},
   {141, "Command141", 0, true},
   {142, "Command142", 0, true},
   {143, "Command143", 0, true},
   {144, "Command144", 0, true},
   {145, "Command145", 0, true},
   {146, "Command146", 0, true},
   {147, "Command147", 0, true},
   {148, "Command148", 0, true},
   {149, "Command149", 0, true},
   {150, "CancelOperation", 0, true},
   {151, "GetVMStateOnReady", 0, true},
   {152, "Command152", 0, true},
   {153, "Command153", 0, true},
   {154, "Command154", 0, true},
   {155, "SetSnapshotInfo", 0, true},
   {156, "PushSnapshotMRU", 0, true},
   {157, "Command157", 0, true},
   {158, "HotPlugBegin", 0, true},
   {159, "HotPlugCommit", 0, true},
   {160, "SocketConnect", 0, true},
   {161, "SocketSend", 0, true},
   {162, "SocketClose", 0, true},
   {163, "Command163", 0, true},
   {164, "Command164", 0, true},
   {165, "Command165", 0, true},
   {166, "AddRollingTier", 0, true},
   {167, "RemoveRollingTier", 0, true},
   {168, "ListRollingTiers", 0, true},
   {169, "Command169", 0, true},
   {170, "Command170", 0, true},
   {171, "Command171", 0, true},
   {172, "RemoveSnapshots", 0, true},
   {173, "Command173", 0, true},
   {174, "ChainNonce", 0, true},
   {175, "Command175", 0, true},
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
