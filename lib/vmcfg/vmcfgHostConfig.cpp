/*
 * vmcfgHostConfig.cpp --
 *
 *    The host's configuration file and a host element's settings tree
 *    ("settingsState/val"): memory sizing, automatic start, the default
 *    VM folder, snapshot memory behaviour, the tools upgrade policy, the
 *    host's CD-ROM autorun switch (kept in the system registry, not in
 *    the file), the component download and installer switches (read
 *    only), and the priority of the VM processes below "qor".
 *
 *    The settings tree carries a generation counter: every read raises
 *    "generationNo". Clients change the settings through copies of the
 *    tree (a request's value, a command's input); a copy whose counter is
 *    not the live tree's was made from settings that were loaded again
 *    since, and writing it would undo that load, so the write refuses it.
 */
#include "vmcfg/vmcfgPrefs.h"

#include <cstring>
#include <iterator>
#include <string>

#include "log/log.h"
#include "user/w32utilKiosk.h"
#include "vmcfg/vmcfgInt.h"
#include "vmcfg/vmcfgTranslate.h"

namespace {

/* The memory limit of all VMs: a child selector over these two names. */
const char kMemLimitNode[] = "allVMMemoryLimit";
const char kMemLimitAuto[] = "useDefault";
const char kMemLimitSized[] = "sizeMb";
const char kMemLimitSizeNode[] = "allVMMemoryLimit/sizeMb";
const char kMemAutoKey[] = "hostMem.autoLimit";
const char kMemSizeKey[] = "hostMem.limitMb";
enum { MEM_SIZE_DEFAULT = 32 };

const char kGenerationNode[] = "generationNo";

/*
 * Whether the VMs keep running while their tools run, at a host stop. It
 * is read from its own key; the write puts the value under that key and
 * under the key the VM processes read.
 */
const char kToolsRunKey[] = "autoStart.continueWhenToolsRun";
const char kToolsRunVmKey[] = "autoStart.waitForTools";

/* The tools upgrade policy: a VM's own key and file texts, without its "useGlobal". */
const VmCfgChoiceMap kUpgradeMap[] = {
   {"manual", "manual"},
   {"upgradeAtPowerCycle", "upgradeAtPowerCycle"},
   {nullptr, nullptr},
};


/* The autorun node's texts by the registry state (0 undefined, 1 on, 2 off). */
const char kAutorunNode[] = "autorun";
const char *const kAutorunTexts[] = {"undefined", "on", "off"};

/* Read and written, in this order; "defaultVMPath" is written after them. */
const VmCfgRow kRows[] = {
   {VMCFG_ROW_LONG, "hostMem.minVmMemPct", "minVmMemPct", nullptr, 50, nullptr, 0},
   {VMCFG_ROW_BOOL, "autoStart.enabled", "autoStartEnabled", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_LONG, "autoStart.startDelay", "autoStartDefaultStartDelay", nullptr, 180, nullptr,
     0},
   {VMCFG_ROW_LONG, "autoStart.stopDelay", "autoStartDefaultStopDelay", nullptr, 180, nullptr, 0},
   {VMCFG_ROW_BOOL, kToolsRunKey, "autoStartDefaultContinueWhenToolsRun", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_STRING, "defaultVMPath", "defaultVMPath", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "mainMem.partialLazySave", "qor/snapshot/lazySave", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "mainMem.partialLazyRestore", "qor/snapshot/lazyRestore", nullptr, 0, nullptr,
     0},
};

const VmCfgRow kUpgradeRow = {VMCFG_ROW_CHOICE, "tools.upgrade.policy", "toolPolicies/upgrade",
                              "manual", 0, kUpgradeMap, 0};

/* Read only. */
const VmCfgRow kReadOnlyRows[] = {
   {VMCFG_ROW_STRING, "componentDownload.server", "componentDownloadServer", "", 0, nullptr,
     VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_STRING, "componentDownload.permission", "componentDownloadPermission", "allow", 0,
     nullptr, VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_BOOL, "componentDownload.exactMatch", "componentDownloadExactMatch", nullptr, 1,
     nullptr, VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_BOOL, "installer.autoSoftwareUpdateEnabled",
     "installerDefaults/autoSoftwareUpdateEnabled", nullptr, 0, nullptr, VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_BOOL, "installer.componentDownloadEnabled",
     "installerDefaults/componentDownloadEnabled", nullptr, 0, nullptr, VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_BOOL, "installer.dataCollectionEnabled", "installerDefaults/dataCollectionEnabled",
     nullptr, 0, nullptr, VMCFG_ROW_READ_ONLY},
};

/*
 * The live settings tree of the host element the current path lies in
 * ("/host2/<element>/settingsState/val/"); false when the current path is
 * not inside a host element.
 */
bool
LiveSettingsPath(VmdbCtx *ctx, std::string *live, std::string *current)
{
   char path[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, path) < 0) {
      return false;
   }
   *current = path;
   static const char kHosts[] = "/host2/";
   if (strncmp(path, kHosts, sizeof kHosts - 1) != 0) {
      return false;
   }
   const char *element = path + sizeof kHosts - 1;
   const char *end = strchr(element, '/');
   if (end == nullptr || end == element) {
      return false;
   }
   *live = std::string(path, (size_t)(end + 1 - path)) + "settingsState/val/";
   return true;
}

/* VMDB_E_STALE when the tree is a copy whose generation is not the live settings' one. */
VmdbError
CheckGeneration(VmdbCtx *ctx)
{
   std::string live, current;
   if (!LiveSettingsPath(ctx, &live, &current) || live == current) {
      return VMDB_S_OK;
   }
   int32_t mine = 0;
   int32_t theirs = 0;
   VmdbError err = Vmdb_GetInt(ctx, kGenerationNode, &mine);
   if (err >= 0) {
      err = Vmdb_GetInt(ctx, (live + kGenerationNode).c_str(), &theirs);
   }
   if (err < 0) {
      return err;
   }
   if (mine != theirs) {
      Log_Message("VmCfg: host settings of generation %d are older than the loaded ones (%d)\n",
                  mine, theirs);
      return VMDB_E_STALE;
   }
   return VMDB_S_OK;
}

VmdbError
AutorunToTree(VmdbCtx *ctx)
{
   int state = W32UTIL_AUTORUN_CUSTOM;
   if (!W32Util_GetCdromAutorunState(&state)) {
      Log_Message("VmCfg: cannot read the host's CD-ROM autorun state\n");
      return VMDB_S_OK;
   }
   if (state < 0 || state > W32UTIL_AUTORUN_DISABLED) {
      state = W32UTIL_AUTORUN_CUSTOM;
   }
   return VmCfg_SetTreeString(ctx, kAutorunNode, kAutorunTexts[state]);
}

VmdbError
AutorunToHost(VmdbCtx *ctx)
{
   char text[32];
   VmdbError err = Vmdb_Get(ctx, kAutorunNode, text, sizeof text);
   if (err < 0) {
      return err;
   }
   int state = strcmp(text, "on") == 0    ? W32UTIL_AUTORUN_ENABLED
               : strcmp(text, "off") == 0 ? W32UTIL_AUTORUN_DISABLED
                                          : W32UTIL_AUTORUN_CUSTOM;
   if (!W32Util_SetCdromAutorunState(state)) {
      Log_Message("VmCfg: cannot set the host's CD-ROM autorun state to \"%s\"\n", text);
   }
   return VMDB_S_OK;
}

/* The priority of the VM processes: the VM configuration's own section, at "qor". */
VmdbError
PriorityToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmCfgReadArgs args = {};
   args.ctx = ctx;
   args.ops = ops;
   return VmCfgReadPriority(&args);
}

VmdbError
PriorityToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   VmCfgWriteArgs args = {ctx, ops, 0, 0, changed, nullptr};
   return VmCfgWritePriority(&args);
}

/* Runs a section inside sub (relative), coming back to the entry path whatever it returns. */
template <typename Fn>
VmdbError
InSubtree(VmdbCtx *ctx, const char *sub, Fn fn)
{
   VmCfgSavedPath saved(ctx);
   VmdbError err = Vmdb_SetCurrentPath(ctx, sub);
   return err < 0 ? err : fn();
}

}  // namespace

VmdbError
VmCfg_HostGeneralToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmdbError err;
   if (ops->getBool(ops->dictionary, true, kMemAutoKey)) {
      err = VmCfg_SetTreeString(ctx, kMemLimitNode, kMemLimitAuto);
   } else {
      err = VmCfg_SetTreeString(ctx, kMemLimitNode, kMemLimitSized);
      if (err >= 0) {
         err = VmCfg_KeyToNodeLong(ctx, kMemLimitSizeNode, ops, kMemSizeKey, MEM_SIZE_DEFAULT);
      }
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", kRows, std::size(kRows));
   }
   if (err < 0) {
      return err;
   }

   int32_t generation = 0;
   err = Vmdb_GetInt(ctx, kGenerationNode, &generation);
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, kGenerationNode, generation + 1);
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", &kUpgradeRow, 1);
   }
   if (err >= 0) {
      err = AutorunToTree(ctx);
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", kReadOnlyRows, std::size(kReadOnlyRows));
   }
   return err;
}

VmdbError
VmCfg_HostGeneralToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   VmdbError err = CheckGeneration(ctx);
   if (err < 0) {
      return err;
   }
   char mode[32];
   err = Vmdb_Get(ctx, kMemLimitNode, mode, sizeof mode);
   if (err < 0) {
      return err;
   }
   if (strcmp(mode, kMemLimitAuto) == 0) {
      err = VmCfg_SetDictBool(ops, kMemAutoKey, true, true, changed);
   } else {
      err = VmCfg_SetDictBool(ops, kMemAutoKey, true, false, changed);
      if (err >= 0) {
         err = VmCfg_NodeToKeyLong(ctx, kMemLimitSizeNode, ops, kMemSizeKey, MEM_SIZE_DEFAULT,
                                   changed);
      }
   }
   const VmCfgRow *pathRow = nullptr;
   for (const VmCfgRow &row : kRows) {
      if (err < 0) {
         return err;
      }
      if (row.type == VMCFG_ROW_STRING) {
         pathRow = &row;
         continue;
      }
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", &row, 1);
      if (err >= 0 && strcmp(row.key, kToolsRunKey) == 0) {
         VmCfgRow second = row;
         second.key = kToolsRunVmKey;
         err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", &second, 1);
      }
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", pathRow, 1);
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", &kUpgradeRow, 1);
   }
   if (err >= 0) {
      err = AutorunToHost(ctx);
   }
   return err;
}

VmdbError
VmCfg_HostConfigToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmCfgRequireCurrentPath(ctx);
   VmCfgSavedPath saved(ctx);
   VmdbError err = VmCfg_HostGeneralToTree(ctx, ops);
   if (err >= 0) {
      err = InSubtree(ctx, "qor", [&] { return PriorityToTree(ctx, ops); });
   }
   return err < 0 ? err : VMDB_S_OK;
}

VmdbError
VmCfg_HostConfigToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   VmCfgRequireCurrentPath(ctx);
   VmCfgSavedPath saved(ctx);
   VmdbError err = VmCfg_HostGeneralToDict(ctx, ops, changed);
   if (err >= 0) {
      err = InSubtree(ctx, "qor", [&] { return PriorityToDict(ctx, ops, changed); });
   }
   return err < 0 ? err : VMDB_S_OK;
}
