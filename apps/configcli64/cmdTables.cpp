/*
 * cmdTables.cpp --
 *
 *    The tool's command tree. Every word that reaches a node is matched
 *    by its leading characters (configcli.h), so the names of one table
 *    differ, none begins with the first letter of a reserved word, and
 *    the tables of object names carry the names the tool builds itself
 *    (and the all-objects word where a command acts on all ten).
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

namespace {

/* ---- Object names ---- */

const CmdNode nodeObject0 = {CLI_OBJECT_PREFIX5 "0", nullptr, nullptr};
const CmdNode nodeObject1 = {CLI_OBJECT_PREFIX5 "1", nullptr, nullptr};
const CmdNode nodeObject2 = {CLI_OBJECT_PREFIX5 "2", nullptr, nullptr};
const CmdNode nodeObject3 = {CLI_OBJECT_PREFIX5 "3", nullptr, nullptr};
const CmdNode nodeObject4 = {CLI_OBJECT_PREFIX5 "4", nullptr, nullptr};
const CmdNode nodeObject5 = {CLI_OBJECT_PREFIX5 "5", nullptr, nullptr};
const CmdNode nodeObject6 = {CLI_OBJECT_PREFIX5 "6", nullptr, nullptr};
const CmdNode nodeObject7 = {CLI_OBJECT_PREFIX5 "7", nullptr, nullptr};
const CmdNode nodeObject8 = {CLI_OBJECT_PREFIX5 "8", nullptr, nullptr};
const CmdNode nodeObject9 = {CLI_OBJECT_PREFIX5 "9", nullptr, nullptr};
const CmdNode nodeAll = {CLI_ALL_OBJECTS, nullptr, nullptr};

}  // namespace

const CmdNode *const cmdObjectTable[] = {
   &nodeObject0, &nodeObject1, &nodeObject2, &nodeObject3, &nodeObject4,
   &nodeObject5, &nodeObject6, &nodeObject7, &nodeObject8, &nodeObject9, nullptr,
};

const CmdNode *const cmdObjectAllTable[] = {
   &nodeObject0, &nodeObject1, &nodeObject2, &nodeObject3, &nodeObject4, &nodeObject5,
   &nodeObject6, &nodeObject7, &nodeObject8, &nodeObject9, &nodeAll,     nullptr,
};

namespace {

/* ---- Product directories ---- */

const CmdNode nodeDirSet = {"set", Cmd_SetProductDir, nullptr};
const CmdNode nodeDirShow = {"show", Cmd_ShowProductDir, nullptr};
const CmdNode nodeDirSecond = {"second", Cmd_ShowSecondDir, nullptr};
const CmdNode *const dirTable[] = {&nodeDirSet, &nodeDirShow, &nodeDirSecond, nullptr};

/* ---- Shows ---- */

const CmdNode nodeShowAddresses = {"addresses", Cmd_ShowAddresses, cmdObjectAllTable};
const CmdNode nodeShowHosts = {"hosts", Cmd_ShowHostAddresses, cmdObjectAllTable};
const CmdNode nodeShowBridge = {"bridge", Cmd_ShowServiceC, nullptr};
const CmdNode nodeShowLists = {"lists", Cmd_DumpObjectLists, nullptr};
const CmdNode *const showTable[] = {&nodeShowAddresses, &nodeShowHosts, &nodeShowBridge,
                                    &nodeShowLists, nullptr};

/* ---- Settings record ---- */

const CmdNode nodeRecordDump = {"dump", Cmd_DumpRecord, nullptr};
const CmdNode nodeRecordRefresh = {"refresh", Cmd_RefreshRecord, nullptr};
const CmdNode nodeRecordMark64 = {"mark64", Cmd_MarkEntries64, nullptr};
const CmdNode nodeRecordMark128 = {"mark128", Cmd_MarkEntries128, nullptr};
const CmdNode nodeRecordMark256 = {"mark256", Cmd_MarkEntries256, nullptr};
const CmdNode nodeRecordMark512 = {"mark512", Cmd_MarkEntries512, nullptr};
const CmdNode *const recordTable[] = {&nodeRecordDump,    &nodeRecordRefresh, &nodeRecordMark64,
                                      &nodeRecordMark128, &nodeRecordMark256, &nodeRecordMark512,
                                      nullptr};

/* ---- The two services with parameters ---- */

const CmdNode nodeLeaseSet = {"set", Cmd_SetParamA, cmdObjectTable};
const CmdNode nodeLeaseClear = {"clear", Cmd_ClearParamA, cmdObjectTable};
const CmdNode nodeLeaseDump = {"dump", Cmd_DumpServiceA, cmdObjectAllTable};
const CmdNode *const leaseTable[] = {&nodeLeaseSet, &nodeLeaseClear, &nodeLeaseDump, nullptr};

const CmdNode nodeNatSet = {"set", Cmd_SetParamB, cmdObjectTable};
const CmdNode nodeNatClear = {"clear", Cmd_ClearParamB, cmdObjectTable};
const CmdNode nodeNatDump = {"dump", Cmd_DumpServiceB, cmdObjectAllTable};
const CmdNode *const natTable[] = {&nodeNatSet, &nodeNatClear, &nodeNatDump, nullptr};

/* ---- The service key ---- */

int32_t
CmdSaveServiceKey(const CmdNode *, char *)
{
   return Reg_SaveServiceKeyDefault();
}

int32_t
CmdKeepLiveKey(const CmdNode *, char *)
{
   return Reg_SyncLiveKey(true);
}

int32_t
CmdRevertLiveKey(const CmdNode *, char *)
{
   return Reg_SyncLiveKey(false);
}

const CmdNode nodeKeyBackup = {"backup", Cmd_BackupServiceKey, nullptr};
const CmdNode nodeKeyRestore = {"restore", Cmd_RestoreServiceKey, nullptr};
const CmdNode nodeKeyImport = {"import", Cmd_ImportServiceKey, nullptr};
const CmdNode nodeKeyExport = {"export", Cmd_ExportServiceKey, nullptr};
const CmdNode nodeKeyRepair = {"repair", Cmd_RepairKeySecurity, nullptr};
const CmdNode nodeKeySave = {"save", CmdSaveServiceKey, nullptr};
const CmdNode nodeKeyKeep = {"keep", CmdKeepLiveKey, nullptr};
const CmdNode nodeKeyRevert = {"revert", CmdRevertLiveKey, nullptr};
const CmdNode *const keyTable[] = {&nodeKeyBackup, &nodeKeyRestore, &nodeKeyImport,
                                   &nodeKeyExport, &nodeKeyRepair,  &nodeKeySave,
                                   &nodeKeyKeep,   &nodeKeyRevert,  nullptr};

/* ---- System facts ---- */

const CmdNode nodeSysPlatform = {"platform", Cmd_ShowPlatform, nullptr};
const CmdNode nodeSysVista = {"isvista", Cmd_ShowIsVista, nullptr};
const CmdNode nodeSysXp = {"isxp", Cmd_ShowIsXp, nullptr};
const CmdNode nodeSysPorts = {"maxports", Cmd_ShowLimitA, nullptr};
const CmdNode nodeSysObjects = {"maxobjects", Cmd_ShowLimitB, nullptr};
const CmdNode *const sysTable[] = {&nodeSysPlatform, &nodeSysVista, &nodeSysXp, &nodeSysPorts,
                                   &nodeSysObjects, nullptr};

/* ---- Root ---- */

const CmdNode nodeDir = {"dir", nullptr, dirTable};
const CmdNode nodeToggle = {"toggle", Cmd_SwitchFlag, nullptr};
const CmdNode nodeOptions = {"options", Cmd_SwitchFlags, nullptr};
const CmdNode nodeNet = {"net", Cmd_ObjectAddress, cmdObjectTable};
const CmdNode nodeHost = {"host", Cmd_ObjectHostAddress, cmdObjectTable};
const CmdNode nodeShow = {"show", nullptr, showTable};
const CmdNode nodeRecord = {"record", nullptr, recordTable};
const CmdNode nodeLease = {"lease", nullptr, leaseTable};
const CmdNode nodeNat = {"nat", nullptr, natTable};
const CmdNode nodeKey = {"key", nullptr, keyTable};
const CmdNode nodeSys = {"sys", nullptr, sysTable};
const CmdNode nodeRun = {"run", nullptr, cmdWorkerTable};
const CmdNode nodeReport = {"report", Cmd_WriteReport, nullptr};

}  // namespace

const CmdNode *const cmdRootTable[] = {
   &nodeDir,   &nodeToggle, &nodeOptions, &nodeNet, &nodeHost, &nodeShow,   &nodeRecord,
   &nodeLease, &nodeNat,    &nodeKey,     &nodeSys, &nodeRun,  &nodeReport, nullptr,
};
