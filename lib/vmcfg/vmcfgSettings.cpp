/*
 * vmcfgSettings.cpp --
 *
 *    The machine-wide sections: general settings, rolling snapshot tiers,
 *    undo point protection, options, priorities, the managed update list,
 *    guest tools scripts and policies, power options, the guest isolation
 *    switches, shared folders and the processor identification masks.
 *
 *    Lists are written back numbered 0..n-1 in element order with the
 *    count of what was written, and key groups of numbers at or above the
 *    count are removed, so every element of the tree comes back on the
 *    next load whatever its element name.
 */
#include "vmcfg/vmcfgInt.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "log/log.h"
#include "productState/productState.h"

#define ROWS(r) r, sizeof r / sizeof r[0]

/* Choice maps whose file texts are the VMDB values. */
#define SAME(t) {t, t}
static const VmCfgChoiceMap kExitBehavior[] = {SAME("go"), SAME("prompt"), {nullptr, nullptr}};
static const VmCfgChoiceMap kPlatforms[] = {SAME("windows"), SAME("linux"), SAME("both"),
                                            {nullptr, nullptr}};
static const VmCfgChoiceMap kHosting[] = {SAME("hosted"), SAME("keln"), {nullptr, nullptr}};
static const VmCfgChoiceMap kKeyboardFilter[] = {SAME("allow"), SAME("off"), SAME("require"),
                                                 {nullptr, nullptr}};
static const VmCfgChoiceMap kAutomatic[] = {SAME("automatic"), SAME("hardware"),
                                            SAME("software"), {nullptr, nullptr}};
static const VmCfgChoiceMap kHostLocalSwap[] = {SAME("inherit"), SAME("enabled"),
                                                SAME("disabled"), {nullptr, nullptr}};
static const VmCfgChoiceMap kAutostart[] = {SAME("none"), SAME("poweron"), SAME("softpoweron"),
                                            {nullptr, nullptr}};
static const VmCfgChoiceMap kAutostop[] = {SAME("poweroff"), SAME("softpoweroff"),
                                           SAME("suspend"), SAME("softsuspend"),
                                           {nullptr, nullptr}};
static const VmCfgChoiceMap kUndoActions[] = {SAME("default"), SAME("prompt"), SAME("keep"),
                                              SAME("autoRevert"), SAME("autoCommit"),
                                              {nullptr, nullptr}};
static const VmCfgChoiceMap kMonitorTypes[] = {SAME("release"), SAME("debug"), SAME("stats"),
                                               SAME("default"), {nullptr, nullptr}};
static const VmCfgChoiceMap kViewModes[] = {SAME("windowed"), SAME("fullscreen"), SAME("plenar"),
                                            SAME("none"), {nullptr, nullptr}};
static const VmCfgChoiceMap kHostBuffer[] = {SAME("automatic"), SAME("enabled"),
                                             SAME("disabled"), {nullptr, nullptr}};
static const VmCfgChoiceMap kPageAlignment[] = {SAME("unknown"), SAME("aligned"),
                                                SAME("unaligned"), {nullptr, nullptr}};
static const VmCfgChoiceMap kPriorities[] = {SAME("high"), SAME("normal"), SAME("low"),
                                             SAME("default"), {nullptr, nullptr}};
static const VmCfgChoiceMap kToolsUpgrade[] = {SAME("manual"), SAME("upgradeAtPowerCycle"),
                                               SAME("useGlobal"), {nullptr, nullptr}};
static const VmCfgChoiceMap kPowerTypes[] = {SAME("default"), SAME("hard"), SAME("soft"),
                                             {nullptr, nullptr}};
static const VmCfgChoiceMap kExpiration[] = {SAME("never"), SAME("session"), {nullptr, nullptr}};
#undef SAME

enum { R = VMCFG_ROW_READ_ONLY };
#define STR(k, n, d) {VMCFG_ROW_STRING, k, n, d, 0, nullptr, 0}
#define STR_R(k, n) {VMCFG_ROW_STRING, k, n, nullptr, 0, nullptr, R}
#define BOOL(k, n, d) {VMCFG_ROW_BOOL, k, n, nullptr, d, nullptr, 0}
#define BOOL_R(k, n, d) {VMCFG_ROW_BOOL, k, n, nullptr, d, nullptr, R}
#define LONG(k, n, d) {VMCFG_ROW_LONG, k, n, nullptr, d, nullptr, 0}
#define CHOICE(k, n, d, m) {VMCFG_ROW_CHOICE, k, n, d, 0, m, 0}

/*
 *----------------------------------------------------------------------
 * General section (the tree root)
 *----------------------------------------------------------------------
 */

static const VmCfgRow kGeneralRows[] = {
   BOOL("tools.syncTime", "toolsSyncTime", 0),
   {VMCFG_ROW_BOOL_DEFAULT, "roamingVM.enabled", "roamingVM/enabled", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL_DEFAULT, "roamingVM.useBackgroundSync", "roamingVM/useBackgroundSync",
    nullptr, 0, nullptr, 0},
   CHOICE("roamingVM.exitBehavior", "roamingVM/exitBehavior", "prompt", kExitBehavior),
   STR("annotation", "annotation", nullptr),
   STR("uuid.location", "uuid/location", nullptr),
   STR("uuid.bios", "uuid/bios", nullptr),
   STR("uuid.action", "uuid/action", nullptr),
   STR("vc.uuid", "tirsa/uuid", nullptr),
   STR("log.fileName", "logFileName", nullptr),
   STR("nvram", "nvramFileName", "nvram"),
   STR("migrate.hostlog", "migrateHostlog", nullptr),
   BOOL("inVMTeam", "inVMTeam", 0),
   BOOL("policy.vm.managedVMTemplate", "policy/vm/managedVMTemplate", 0),
   STR("policy.vm.mvmtid", "policy/vm/mvmtid", nullptr),
   STR_R("cryptoState", "cryptoState"),
   STR_R("dataFileKey", "dataFileKey"),
   STR_R("ancestorDataFileKeys", "parentDataFileKeys"),
   CHOICE("deploymentPlatform", "deploymentPlatform", "windows", kPlatforms),
   BOOL_R("vur.present", "vur/present", 0),
   CHOICE("productCompatibility", "productCompatibility", nullptr, kHosting),
   LONG("statelog.session.maxMB", "replay/sessionMaxMB", 0),
   STR("uuid.ft", "ft/uuid", nullptr),
   BOOL("stream.persistReadCaches", "stream/persistReadCaches", 0),
   /* Further settings of the machine. */
   STR_R("stdin", "stdinfile"),
   STR_R("stdout", "stdoutfile"),
   STR_R("stderr", "stderrfile"),
   STR("config.baseUrl", "config/baseUrl", nullptr),
   STR("wwn.node", "wwn/node", nullptr),
   STR("wwn.port", "wwn/port", nullptr),
   STR("wwn.type", "wwn/type", nullptr),
   STR("bios.bootOrder", "bios/bootOrder", nullptr),
   STR("bios.hddOrder", "bios/hddOrder", nullptr),
   STR("bios.bootDeviceClasses", "bios/bootDeviceClasses", nullptr),
   STR("firmware", "firmware", "bios"),
   STR("keyboardAndMouseProfile", "keyboardAndMouseProfile", nullptr),
   STR("vassert.logFile", "vassert/logFile", nullptr),
   STR("policy.vm.instanceid", "policy/vm/instanceid", nullptr),
   STR("sched.cpu.units", "sched/cpu/units", "mhz"),
   BOOL("cleanShutdown", "cleanPowerOff", 1),
   BOOL("wwn.enabled", "wwn/enabled", 0),
   BOOL("ctkEnabled", "ctkEnabled", 0),
   BOOL("ctkDisallowed", "ctkDisallowed", 0),
   BOOL("bios.forceSetupOnce", "bios/forceSetupOnce", 0),
   BOOL("autostart.continueWhenToolsRun", "autostartContinueWhenToolsRun", 1),
   BOOL("acpi.battery.present", "virtualBattery", 0),
   BOOL("usb.mouse.present", "virtualMouseUSB", 0),
   BOOL("suspend.disabled", "suspendDisabled", 0),
   BOOL("smc.present", "smcPresent", 0),
   BOOL("ich7m.present", "ich7mPresent", 0),
   BOOL("bootcamp.remind", "remindBootcamp", 0),
   BOOL("buslogic.needed", "buslogicNeeded", 1),
   BOOL("lsilogic.needed", "lsilogicNeeded", 1),
   BOOL("disk.EnableUUID", "diskUuidEnabled", 0),
   BOOL("replay.needed", "needReplay", 0),
   BOOL("debugStub.allow", "debugStubAllow", 1),
   BOOL_R("isolation.tools.dervask.disable", "isolationToolsDervaskDisable", 0),
   BOOL("ethernet.useToe", "useToe", 0),
   BOOL("onlineStandby", "onlineStandby", 0),
   BOOL("devices.hotplug", "hotAddDeviceEnabled", 0),
   BOOL("printers.enabled", "printers/enabled", 0),
   BOOL("printers.matchDefault", "printers/matchDefault", 1),
   BOOL("vassert.enabled", "vassert/enabled", 0),
   BOOL("stream.deleteAtPowerOff", "stream/deleteAtPowerOff", 0),
   BOOL("ft.enabled", "ft/enabled", 0),
   BOOL("policy.vm.setupComplete", "policy/vm/setupComplete", 0),
   BOOL("xpMode.enabled", "xpMode/enabled", 0),
   BOOL("skipAntivirusCheck", "skipAntivirusCheck", 0),
   BOOL("replay.supported", "replay/supported", 1),
   LONG("autostart.order", "autostartOrder", 0),
   LONG("autostop.order", "autostopOrder", 0),
   LONG("bios.bootDelay", "bios/bootDelay", 0),
   LONG("bios.bootRetry.delay", "bios/bootRetryDelay", 0),
   LONG("autostart.delay", "autostartDelay", -1),
   LONG("autostop.delay", "autostopDelay", -1),
   LONG("dataCache.maxReadAheadSize", "dataCacheMaxRAIOSize", -1),
   LONG("printers.updateInterval", "printers/updateIntervalSecs", 60),
   CHOICE("keyboard.filter", "keyboardFilter", "off", kKeyboardFilter),
   CHOICE("monitor.virtual_mmu", "useVirtualMmu", "automatic", kAutomatic),
   CHOICE("monitor.virtual_exec", "useVirtualExec", "automatic", kAutomatic),
   CHOICE("sched.swap.hostLocal", "hostLocalSwap", "inherit", kHostLocalSwap),
   CHOICE("autostart", "autostart", "none", kAutostart),
   CHOICE("autostop", "autostop", "poweroff", kAutostop),
};

/* Legacy guest identifiers and what they are called now. */
static const struct {
   const char *legacy;
   const char *current;
} kGuestRenames[] = {
   {"win2000", "win2000pro"},
   {"winnt4", "winnt"},
   {"linux", "otherlinux"},
   {"linux-2.4", "otherlinux"},
};

static VmdbError
NormaliseGuestOS(VmdbCtx *ctx)
{
   char value[256];
   VmdbError err = Vmdb_Get(ctx, "guestOS", value, sizeof value);
   if (err < 0) {
      return err;
   }
   std::string normal = value;
   bool renamed = false;
   for (const auto &r : kGuestRenames) {
      if (strcasecmp(value, r.legacy) == 0) {
         normal = r.current;
         renamed = true;
      }
   }
   if (!renamed) {
      for (char &c : normal) {
         c = (char)tolower((unsigned char)c);
      }
   }
   return VmCfg_SetTreeString(ctx, "guestOS", normal.c_str());
}

static const char *const kManagedVMValues[] = {"UNKNOWN", "TRUE", "FALSE", nullptr};

VmdbError
VmCfgReadGeneral(VmCfgReadArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   VmdbCtx *ctx = a->ctx;
   VmdbError err = VMDB_S_OK;
   if (a->fallbackName != nullptr) {
      VmCfgText name(ops->getStringDefault(ops->dictionary, a->fallbackName, "displayName"));
      err = VmCfg_SetTreeString(ctx, "name", name.empty() ? a->fallbackName : name.p);
   }
   if (err >= 0) {
      err = VmCfg_KeyToNodeString(ctx, "guestOS", ops, "guestOS", nullptr);
   }
   if (err >= 0) {
      err = NormaliseGuestOS(ctx);
   }
   if (err >= 0) {
      err = VmCfgRowsToTree(a, "", "", ROWS(kGeneralRows));
   }
   if (err >= 0) {
      /* The newer key wins when both are there. */
      VmCfgText ext(ops->getString(ops->dictionary, nullptr, "extendedConfigFile"));
      VmCfgText tamblor(ops->getString(ops->dictionary, ext.p, "tamblorFile"));
      err = VmCfg_SetTreeString(ctx, "extendedConfigFile", tamblor.p);
   }
   if (err >= 0) {
      VmCfgText managed(
         ops->getChoice(ops->dictionary, "UNKNOWN", kManagedVMValues, "policy.vm.managedVM"));
      err = VmCfg_SetTreeString(ctx, "policy/vm/managedVM", managed.c_str());
   }
   return err;
}

VmdbError
VmCfgWriteGeneral(const VmCfgWriteArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   VmdbCtx *ctx = a->ctx;
   VmdbError err = VmCfg_NodeToKeyStringDefault(ctx, "name", ops, "displayName", nullptr,
                                                a->changed);
   if (err >= 0) {
      err = VmCfg_NodeToKeyString(ctx, "guestOSAltName", ops, "guestOS", nullptr, a->changed);
   }
   if (err >= 0) {
      err = VmCfgRowsToDict(a, "", "", ROWS(kGeneralRows));
   }
   if (err >= 0) {
      err = VmCfg_NodeToKeyString(ctx, "extendedConfigFile", ops, "extendedConfigFile", nullptr,
                                  a->changed);
   }
   std::string managed;
   if (err >= 0) {
      err = VmCfgReadNode(ctx, "policy/vm/managedVM", &managed);
   }
   for (const char *const *v = kManagedVMValues; err >= 0 && *v != nullptr; v++) {
      if (strcasecmp(managed.c_str(), *v) == 0) {
         err = VmCfg_SetDictString(ops, "policy.vm.managedVM", "UNKNOWN", *v, a->changed);
         break;
      }
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Rolling snapshot tiers
 *----------------------------------------------------------------------
 */

static const VmCfgRow kTierRows[] = {
   LONG("rollingTier%s.uid", "uid", 0),
   LONG("rollingTier%s.interval", "interval", 0),
   LONG("rollingTier%s.baseTier", "baseTier", 0),
   LONG("rollingTier%s.baseTierInterval", "baseTierInterval", 0),
   LONG("rollingTier%s.maximum", "maximum", 0),
   BOOL("rollingTier%s.recording", "recording", 0),
   BOOL("rollingTier%s.replaying", "replaying", 0),
   BOOL("rollingTier%s.live", "live", 0),
   LONG("rollingTier%s.clientFlags", "clientFlags/", 0),
   STR("rollingTier%s.displayName", "displayName", ""),
   STR("rollingTier%s.description", "description", ""),
};


VmdbError
VmCfgReadRollingTiers(VmCfgReadArgs *a)
{
   int32_t count = a->ops->getLong(a->ops->dictionary, 0, "snapshot.numRollingTiers");
   VmdbError err = VmCfg_SetTreeInt(a->ctx, "snapshot/numRollingTiers", count);
   std::set<std::string> created;
   for (int32_t i = 0; i < count && err >= 0; i++) {
      std::string element = VmCfgHexElement("snapshot/rollingTier/", i);
      std::string n = std::to_string(i);
      created.insert(element);
      err = VmCfg_SetTreeInt(a->ctx, (element + "index").c_str(), i);
      if (err >= 0) {
         err = VmCfgRowsToTree(a, element, n.c_str(), ROWS(kTierRows));
      }
   }
   std::vector<std::string> elements;
   if (err >= 0) {
      err = VmCfgListElements(a->ctx, "snapshot/rollingTier/#", &elements);
   }
   for (size_t i = 0; i < elements.size() && err >= 0; i++) {
      if (created.count(elements[i]) == 0) {
         err = Vmdb_Unset(a->ctx, elements[i].c_str());
      }
   }
   return err;
}

VmdbError
VmCfgWriteRollingTiers(const VmCfgWriteArgs *a)
{
   std::vector<std::string> elements;
   VmdbError err = VmCfgListElements(a->ctx, "snapshot/rollingTier/#", &elements);
   for (size_t i = 0; i < elements.size() && err >= 0; i++) {
      int32_t index = 0;
      err = Vmdb_GetInt(a->ctx, (elements[i] + "index").c_str(), &index);
      std::string n = std::to_string(index);
      if (err >= 0) {
         err = VmCfgRowsToDict(a, elements[i], n.c_str(), ROWS(kTierRows));
      }
   }
   if (err >= 0) {
      err = VmCfg_SetDictLong(a->ops, "snapshot.numRollingTiers", 0, (int32_t)elements.size(),
                              a->changed);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Undo point and snapshot protection; options; priorities
 *----------------------------------------------------------------------
 */

static const VmCfgRow kUndoRowsOld[] = {
   BOOL("undopoint.protected", "undopoint/protected", 0),
   CHOICE("undopoint.action", "undopoint/action", nullptr, kUndoActions),
};
static const VmCfgRow kUndoRowsNew[] = {
   BOOL("snapshot.protected", "undopoint/protected", 0),
   CHOICE("snapshot.action", "undopoint/action", nullptr, kUndoActions),
};

VmdbError
VmCfgReadUndoPoint(VmCfgReadArgs *a)
{
   if (VmCfg_IsConfigVersion8(a->configVersion)) {
      return VmCfgRowsToTree(a, "", "", ROWS(kUndoRowsNew));
   }
   return VmCfgRowsToTree(a, "", "", ROWS(kUndoRowsOld));
}

VmdbError
VmCfgWriteUndoPoint(const VmCfgWriteArgs *a)
{
   if (VmCfg_IsConfigVersion8(a->configVersion)) {
      return VmCfgRowsToDict(a, "", "", ROWS(kUndoRowsNew));
   }
   return VmCfgRowsToDict(a, "", "", ROWS(kUndoRowsOld));
}

static const VmCfgRow kOptionRows[] = {
   STR("fileSearchPath", "fileSearchPath", "."),
   BOOL("templateVM", "templateVM", 0),
   BOOL("logging", "enableLogging", 1),
   STR("checkpoint.cptConfigName", "checkpointCptConfigName", "PQSN"),
   BOOL("gui.restricted", "guiRestricted", 0),
   CHOICE("monitor.debugLevel", "monitorType", "release", kMonitorTypes),
   CHOICE("gui.viewModeAtPowerOn", "viewModeAtPowerOn", "windowed", kViewModes),
   BOOL("gui.fullScreenAtPowerOn", "fullScreenAtPowerOn", 0),
   BOOL("gui.fullScreenOnAllHostDisplays", "fullScreenOnAllHostDisplays", 0),
   BOOL("monitor.exitOnCliHlt", "exitOnCliHlt", 0),
   BOOL("hideTypeOfReadOnlyPartitions", "hideTypeOfReadOnlyPartitions", 0),
   BOOL("disable_acceleration", "disableAcceleration", 0),
   BOOL("logVmSample", "logVmSample", 0),
   BOOL("keepEasyInstallFloppy", "keepEasyInstallFloppy", 0),
   BOOL("legacyRepeatableResume", "legacyRepeatableResume", 0),
   BOOL("gui.allowWirelessDialog", "allowWirelessDialog", 0),
   BOOL_R("proxyApps.publishToGuest", "proxyApps/publishToGuest", 0),
   BOOL("proxyApps.publishToHost", "proxyApps/publishToHost", 1),
   STR("proxyApps.hostPublishDirectory", "proxyApps/hostPublishDirectory", nullptr),
   STR_R("kvm.directKey", "kvmDirectKey"),
   STR("suspend.directory", "suspendDirectory", "."),
   LONG("MemTrimRate", "memTrimRate", 30),
   CHOICE("hardDiskHostBuffer", "hardDiskHostBuffer", "automatic", kHostBuffer),
   CHOICE("hardDiskPageAlignment", "hardDiskPageAlignment", "unknown", kPageAlignment),
};

/* The options whose key or default depends on the configuration or the product. */
static void
OptionRows(uint32_t configVersion, VmCfgRow rows[2])
{
   rows[0] = STR(VmCfg_IsConfigVersion8(configVersion) ? "workingDir" : "redoLogDir",
                 "redoLogDir", nullptr);
   rows[1] = BOOL("gui.exitAtPowerOff", "exitAtPowerOff",
                  ProductState_GetCapabilities() == 8 ? 1 : 0);
}

VmdbError
VmCfgReadOptions(VmCfgReadArgs *a)
{
   VmCfgRow rows[2];
   OptionRows(a->configVersion, rows);
   VmdbError err = VmCfgRowsToTree(a, "opt/", "", rows, 2);
   return err < 0 ? err : VmCfgRowsToTree(a, "opt/", "", ROWS(kOptionRows));
}

VmdbError
VmCfgWriteOptions(const VmCfgWriteArgs *a)
{
   VmCfgRow rows[2];
   OptionRows(a->configVersion, rows);
   VmdbError err = VmCfgRowsToDict(a, "opt/", "", rows, 2);
   return err < 0 ? err : VmCfgRowsToDict(a, "opt/", "", ROWS(kOptionRows));
}

static const VmCfgRow kPriorityRows[] = {
   CHOICE("priority.grabbed", "grabbed", nullptr, kPriorities),
   CHOICE("priority.ungrabbed", "ungrabbed", nullptr, kPriorities),
};

VmdbError
VmCfgReadPriority(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "priority/", "", ROWS(kPriorityRows));
}

VmdbError
VmCfgWritePriority(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "priority/", "", ROWS(kPriorityRows));
}

/*
 *----------------------------------------------------------------------
 * Managed update list
 *----------------------------------------------------------------------
 */

static const VmCfgRow kUpdateRows[] = {
   LONG("managedUpdate.version", "version/value", 1),
   STR("managedUpdate.updateKey", "version/updateKey", ""),
};
static const VmCfgRow kUpdateHistoryRows[] = {
   BOOL("managedUpdate.history%s.present", "present", 0),
   LONG("managedUpdate.history%s.version", "version", 1),
   STR("managedUpdate.history%s.name", "name", ""),
   STR("managedUpdate.history%s.description", "description", ""),
   LONG("managedUpdate.history%s.token", "token", 1),
   STR("managedUpdate.history%s.deployedDate", "deployedDate", ""),
   LONG("managedUpdate.history%s.deployDate", "deployDate", 0),
   LONG("managedUpdate.history%s.updateDate", "updateDate", 0),
};
static const VmCfgRow kUpdateCustomRows[] = {
   STR("managedUpdate.custom", "custom/value", ""),
};
static const char kUpdateHistory[] = "managedUpdate/version/history/";
static const char kUpdateCount[] = "managedUpdate.history.count";

VmdbError
VmCfgReadManagedUpdate(VmCfgReadArgs *a)
{
   VmdbError err = VmCfgRowsToTree(a, "managedUpdate/", "", ROWS(kUpdateRows));
   if (err >= 0) {
      err = Vmdb_Unset(a->ctx, kUpdateHistory);
   }
   int32_t count = a->ops->getLong(a->ops->dictionary, 0, kUpdateCount);
   for (int32_t i = 0; i < count && err >= 0; i++) {
      std::string n = std::to_string(i);
      err = VmCfgRowsToTree(a, VmCfgHexElement(kUpdateHistory, i), n.c_str(), ROWS(kUpdateHistoryRows));
   }
   return err < 0 ? err : VmCfgRowsToTree(a, "managedUpdate/", "", ROWS(kUpdateCustomRows));
}

VmdbError
VmCfgWriteManagedUpdate(const VmCfgWriteArgs *a)
{
   VmdbError err = VmCfgRowsToDict(a, "managedUpdate/", "", ROWS(kUpdateRows));
   std::vector<std::string> elements;
   if (err >= 0) {
      err = VmCfgListElements(a->ctx, std::string(kUpdateHistory) + "#", &elements);
   }
   for (size_t i = 0; i < elements.size() && err >= 0; i++) {
      if (VmCfgElementNumber(elements[i]) != (long)i) {
         VmCfgRemoveKeyGroup(a, "managedUpdate.history", (int)i);
      }
      std::string n = std::to_string(i);
      err = VmCfgRowsToDict(a, elements[i], n.c_str(), ROWS(kUpdateHistoryRows));
   }
   if (err >= 0) {
      VmCfgRemoveKeyGroupsFrom(a, "managedUpdate.history", (int)elements.size());
      err = VmCfg_SetDictLong(a->ops, kUpdateCount, 0, (int32_t)elements.size(), a->changed);
   }
   return err < 0 ? err : VmCfgRowsToDict(a, "managedUpdate/", "", ROWS(kUpdateCustomRows));
}

/*
 *----------------------------------------------------------------------
 * Tools scripts and policies, power options
 *----------------------------------------------------------------------
 */

static const VmCfgRow kToolScriptRows[] = {
   BOOL("toolScripts.afterPowerOn", "afterPowerOn", 1),
   BOOL("toolScripts.afterResume", "afterResume", 1),
   BOOL("toolScripts.beforeSuspend", "beforeSuspend", 1),
   BOOL("toolScripts.beforePowerOff", "beforePowerOff", 1),
};
static const VmCfgRow kToolPolicyRows[] = {
   CHOICE("tools.upgrade.policy", "upgrade", "useGlobal", kToolsUpgrade),
};
static const VmCfgRow kToolsMarlitRows[] = {
   STR("toolsMarlit.pendingPackage", "pendingPackage", ""),
};
static const VmCfgRow kPowerRows[] = {
   CHOICE("powerType.powerOff", "powerOff", "hard", kPowerTypes),
   CHOICE("powerType.powerOn", "powerOn", "hard", kPowerTypes),
   CHOICE("powerType.suspend", "suspend", "hard", kPowerTypes),
   CHOICE("powerType.reset", "reset", "hard", kPowerTypes),
};

VmdbError
VmCfgReadToolScripts(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "toolScripts/", "", ROWS(kToolScriptRows));
}

VmdbError
VmCfgWriteToolScripts(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "toolScripts/", "", ROWS(kToolScriptRows));
}

VmdbError
VmCfgReadToolPolicies(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "toolPolicies/", "", ROWS(kToolPolicyRows));
}

VmdbError
VmCfgWriteToolPolicies(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "toolPolicies/", "", ROWS(kToolPolicyRows));
}

VmdbError
VmCfgReadToolsMarlit(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "toolsMarlit/", "", ROWS(kToolsMarlitRows));
}

VmdbError
VmCfgWriteToolsMarlit(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "toolsMarlit/", "", ROWS(kToolsMarlitRows));
}

VmdbError
VmCfgReadPowerOptions(VmCfgReadArgs *a)
{
   VmdbError err = VmCfgRowsToTree(a, "powerType/", "", ROWS(kPowerRows));
   for (const VmCfgRow &r : kPowerRows) {
      std::string node = VmCfgNode("powerType/", r.node);
      std::string value;
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, node, &value);
      }
      if (err >= 0 && value == "default") {
         err = VmCfg_SetTreeString(a->ctx, node.c_str(), "hard");
      }
   }
   return err;
}

VmdbError
VmCfgWritePowerOptions(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "powerType/", "", ROWS(kPowerRows));
}

/*
 *----------------------------------------------------------------------
 * Guest isolation switches, processor identification masks
 *----------------------------------------------------------------------
 */

static const VmCfgRow kIsolationRows[] = {
   BOOL("isolation.tools.getMhz.disable", "getMhzDisable", 0),
   BOOL("isolation.tools.apmFunction.disable", "apmFunctionDisable", 0),
   BOOL("isolation.tools.getDiskGeo.disable", "getDiskGeoDisable", 0),
   BOOL("isolation.tools.getPtrLocation.disable", "getPtrLocationDisable", 0),
   BOOL("isolation.tools.setPtrLocation.disable", "setPtrLocationDisable", 0),
   BOOL("isolation.tools.copy.disable", "copyDisable", 0),
   BOOL("isolation.tools.paste.disable", "pasteDisable", 0),
   BOOL("isolation.tools.deviceConnectable.disable", "deviceConnectableDisable", 0),
   BOOL("isolation.tools.deviceEdit.disable", "deviceEditDisable", 0),
   BOOL("isolation.tools.getVersion.disable", "getVersionDisable", 0),
   BOOL("isolation.tools.getGuiOptions.disable", "getGuiOptionsDisable", 0),
   BOOL("isolation.tools.setGuiOptions.disable", "setGuiOptionsDisable", 0),
   BOOL("isolation.tools.getScreenSize.disable", "getScreenSizeDisable", 0),
   BOOL("isolation.tools.getHWVersion.disable", "getHWVersionDisable", 0),
   BOOL("isolation.tools.osNotFound.disable", "osNotFoundDisable", 0),
   BOOL("isolation.tools.acpiHotplugDeviceRequest", "acpiHotplugDeviceRequest", 0),
   BOOL("isolation.tools.acpiHotplugMemoryRequest", "acpiHotplugMemoryRequest", 0),
   BOOL("isolation.tools.acpiHotplugCPURequest", "acpiHotplugCPURequest", 0),
   BOOL_R("isolation.tools.hotplugRequestCBRet", "hotplugRequestCBRet", 0),
   BOOL("isolation.tools.acpiHotplugRequest", "acpiHotplugRequest", 0),
   BOOL("isolation.tools.osNotMacOSXServer.disable", "osNotMacOSXServerDisable", 0),
   BOOL("isolation.tools.getUUId.disable", "getUUIdDisable", 0),
   BOOL("isolation.tools.getMemSize.disable", "getMemSizeDisable", 0),
   BOOL("isolation.tools.hostCopy.disable", "hostCopyDisable", 0),
   BOOL("isolation.tools.getOS2IntCursor.disable", "getOS2IntCursorDisable", 0),
   BOOL("isolation.tools.getTime.disable", "getTimeDisable", 0),
   BOOL("isolation.tools.stopCatchup.disable", "stopCatchupDisable", 0),
   BOOL("isolation.tools.getApparentHz.disable", "getApparentHzDisable", 0),
   BOOL("isolation.tools.lazyTimerEmulation.disable", "lazyTimerEmulationDisable", 0),
   BOOL("isolation.tools.dbgPutChr.disable", "dbgPutChrDisable", 0),
   BOOL("isolation.tools.dbgMsg.disable", "dbgMsgDisable", 0),
   BOOL("isolation.tools.dbgGotoTcl.disable", "dbgGotoTclDisable", 0),
   BOOL("isolation.tools.dbgMapMem.disable", "dbgMapMemDisable", 0),
   BOOL("isolation.tools.initScsiIoprom.disable", "initScsiIopromDisable", 0),
   BOOL("isolation.tools.Int13.disable", "Int13Disable", 0),
   BOOL("isolation.tools.message.disable", "messageDisable", 0),
   BOOL("isolation.tools.rsvd0.disable", "rsvd0Disable", 0),
   BOOL("isolation.tools.rsvd1.disable", "rsvd1Disable", 0),
   BOOL("isolation.tools.rsvd2.disable", "rsvd2Disable", 0),
   BOOL("isolation.tools.ACPI.disable", "ACPIDisable", 0),
   BOOL("isolation.tools.diskWiper.disable", "diskWiperDisable", 0),
   BOOL("isolation.tools.diskShrink.disable", "diskShrinkDisable", 0),
   BOOL("isolation.tools.removeImage.disable", "removeImageDisable", 0),
   BOOL("isolation.tools.log.disable", "logDisable", 0),
   BOOL("isolation.tools.getMachineId.disable", "getMachineIdDisable", 0),
   BOOL("isolation.tools.isToolsImageInserted.disable", "isToolsImageInsertedDisable", 0),
   BOOL("isolation.tools.haltReboot.disable", "haltRebootDisable", 0),
   BOOL("isolation.tools.haltRebootStatus.disable", "haltRebootStatusDisable", 0),
   BOOL("isolation.tools.setVersion.disable", "setVersionDisable", 0),
   BOOL("isolation.tools.updateTools.disable", "updateToolsDisable", 0),
   BOOL("isolation.tools.autoConnect.disable", "autoConnectDisable", 0),
   BOOL("isolation.tools.getInfo.disable", "getInfoDisable", 0),
   BOOL("isolation.tools.setInfo.disable", "setInfoDisable", 0),
   BOOL("isolation.tools.unifiedLoop.disable", "unifiedLoopDisable", 0),
   BOOL("isolation.tools.setOption.disable", "setOptionDisable", 0),
   BOOL("isolation.tools.osStateChangeStatus.disable", "osStateChangeStatusDisable", 0),
   BOOL("isolation.tools.osStateChange.disable", "osStateChangeDisable", 0),
   BOOL("isolation.tools.vmdbpipeSend.disable", "vmdbpipeSendDisable", 0),
   BOOL("isolation.tools.scriptEdit.disable", "scriptEditDisable", 0),
   BOOL("isolation.tools.resolutionSet.disable", "resolutionSetDisable", 0),
   BOOL("isolation.tools.resolutionMin.disable", "resolutionMinDisable", 0),
   BOOL("isolation.tools.printerSet.disable", "printerSetDisable", 0),
   BOOL("isolation.tools.ptrGrab.disable", "ptrGrabDisable", 0),
   BOOL("isolation.tools.hgfsServerSet.disable", "hgfsServerSetDisable", 0),
   BOOL("isolation.tools.dervask.disable", "dervaskDisable", 0),
   BOOL("isolation.tools.monitorControl.disable", "monitorControlDisable", 1),
   BOOL("isolation.tools.PatchSMBIOS", "PatchSMBIOS", 0),
   BOOL("isolation.tools.PatchACPITables", "PatchACPITables", 0),
   BOOL("isolation.tools.absMouseData.disable", "absMouseDataDisable", 0),
   BOOL("isolation.tools.absMouseStatus.disable", "absMouseStatusDisable", 0),
   BOOL("isolation.tools.absMouseCommand.disable", "absMouseCommandDisable", 0),
   BOOL("isolation.tools.timerSponge.disable", "timerSpongeDisable", 0),
   BOOL("isolation.tools.fakeHardware.disable", "fakeHardwareDisable", 0),
   BOOL_R("isolation.tools.toolsRunProgramDone", "toolsRunProgramDone", 0),
   BOOL("isolation.tools.guestlibGetInfo.disable", "guestlibGetInfoDisable", 0),
   BOOL("isolation.tools.openUrl.disable", "openUrlDisable", 0),
   BOOL("isolation.tools.autoUpgrade.disable", "autoUpgradeDisable", 0),
   BOOL("isolation.tools.toolsAutoInstall.disable", "toolsAutoInstallDisable", 0),
   BOOL("isolation.tools.ruxMessage.disable", "ruxMessageDisable", 0),
   BOOL("isolation.tools.toolsMarlit.disable", "toolsMarlitDisable", 0),
   BOOL("isolation.tools.toolsSupportStatus.disable", "toolsSupportStatusDisable", 0),
   BOOL("isolation.tools.dnd.disable", "dndDisable", 0),
   BOOL("isolation.tools.hgfs.disable", "hgfsDisable", 1),
   BOOL("isolation.tools.nqSet.disable", "nqSetDisable", 0),
   BOOL("isolation.tools.getCreds.disable", "getCredsDisable", 0),
   BOOL("isolation.tools.guestDnDVersionSet.disable", "guestDnDVersionSetDisable", 0),
   BOOL("isolation.tools.qorDnDVersionGet.disable", "qorDnDVersionGetDisable", 0),
   BOOL("isolation.tools.guestCopyPasteVersionSet.disable", "guestCopyPasteVersionSetDisable", 0),
   BOOL("isolation.tools.qorCopyPasteVersionGet.disable", "qorCopyPasteVersionGetDisable", 0),
   BOOL("isolation.tools.memSchedFakeSampleStats.disable", "memSchedFakeSampleStatsDisable", 0),
   BOOL("isolation.tools.imgCust.disable", "imgCustDisable", 0),
   BOOL("isolation.tools.displayTopologySet.disable", "displayTopologySetDisable", 0),
   BOOL("isolation.tools.displayTopologyModesSet.disable", "displayTopologyModesSetDisable", 0),
   BOOL("isolation.tools.displayGlobalOffset.disable", "displayGlobalOffsetDisable", 0),
   BOOL("isolation.tools.qorGetToolsPkgVersion.disable", "qorGetToolsPkgVersionDisable", 0),
   BOOL("isolation.tools.upgraderParameters.disable", "upgraderParametersDisable", 0),
   BOOL("isolation.tools.guestTempDirectory.disable", "guestTempDirectoryDisable", 0),
   BOOL("isolation.tools.plenar.disable", "plenarDisable", 0),
   BOOL("isolation.tools.plenarTaskbar.disable", "plenarTaskbarDisable", 0),
   BOOL("isolation.tools.plenarPushUpdate.disable", "plenarPushUpdateDisable", 0),
   BOOL("isolation.tools.guestFeatures.disable", "guestFeaturesDisable", 0),
   BOOL("isolation.tools.launchMenuChange.disable", "launchMenuChangeDisable", 0),
   BOOL("isolation.tools.colorDepthSet.disable", "colorDepthSetDisable", 0),
   BOOL("isolation.tools.backupEvent.disable", "backupEventDisable", 0),
   BOOL("isolation.tools.stateLoggerControl.disable", "stateLoggerControlDisable", 1),
   BOOL("isolation.tools.vassert.disable", "vassertDisable", 1),
   BOOL("isolation.tools.checkForceBIOSSetup.disable", "checkForceBIOSSetupDisable", 0),
   BOOL("isolation.tools.biosBBS.disable", "biosBBSDisable", 0),
   BOOL("isolation.tools.firmwareInit.disable", "firmwareInitDisable", 0),
   BOOL("isolation.tools.biosIsGOSDarwin", "biosIsGOSDarwin", 0),
   BOOL("isolation.tools.softPowerOpRetry.disable", "softPowerOpRetryDisable", 0),
   BOOL("isolation.tools.statusMsgs.disable", "statusMsgsDisable", 0),
   BOOL("isolation.tools.qorGetToolsIsUpgradable.disable", "qorGetToolsIsUpgradableDisable", 0),
   BOOL("isolation.tools.guestConfDirectory.disable", "guestConfDirectoryDisable", 0),
   BOOL("isolation.tools.statsNewPhase.disable", "statsNewPhaseDisable", 0),
   BOOL("isolation.tools.showWirelessConfig.disable", "showWirelessConfigDisable", 0),
   BOOL("isolation.tools.setProtocolHandlerInfo.disable", "setProtocolHandlerInfoDisable", 0),
   BOOL("isolation.tools.setHostShellAction.disable", "setHostShellActionDisable", 0),
   BOOL("isolation.tools.plenarActive.disable", "plenarActiveDisable", 0),
   BOOL("isolation.tools.absoluteMouseCheck.disable", "absoluteMouseCheckDisable", 0),
   BOOL("isolation.tools.getQorTimes.disable", "getQorTimesDisable", 0),
   BOOL("isolation.tools.powerPolicies.disable", "powerPoliciesDisable", 0),
   BOOL("isolation.tools.getDisplayTopo.disable", "getDisplayTopoDisable", 0),
   BOOL("isolation.tools.setDisplayTopo.disable", "setDisplayTopoDisable", 0),
   BOOL("isolation.tools.trashFolderState.disable", "trashFolderStateDisable", 0),
   BOOL("isolation.tools.trayIcon.disable", "trayIconDisable", 0),
   BOOL("isolation.tools.getTouchpadTrackpoint.disable", "getTouchpadTrackpointDisable", 0),
   BOOL("isolation.tools.setTouchpadTrackpoint.disable", "setTouchpadTrackpointDisable", 0),
   BOOL("isolation.tools.getCStRes.disable", "getCStResDisable", 1),
   BOOL("isolation.tools.xpMode.disable", "xpModeDisable", 0),
   BOOL("isolation.tools.autologon.disable", "autologonDisable", 0),
   BOOL("isolation.tools.plenarInterlockOperation.disable", "plenarInterlockOperationDisable", 0),
   BOOL("isolation.tools.plenarWindowContents.disable", "plenarWindowContentsDisable", 0),
};

VmdbError
VmCfgReadGuestIsolation(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "guestIsolation/", "", ROWS(kIsolationRows));
}

VmdbError
VmCfgWriteGuestIsolation(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "guestIsolation/", "", ROWS(kIsolationRows));
}

static const VmCfgRow kCpuidRows[] = {
   STR("cpuid.0.eax", "cpuid_0_eax", nullptr),
   STR("cpuid.0.ebx", "cpuid_0_ebx", nullptr),
   STR("cpuid.0.ecx", "cpuid_0_ecx", nullptr),
   STR("cpuid.0.edx", "cpuid_0_edx", nullptr),
   STR("cpuid.0.eax.amd", "cpuid_0_eax_amd", nullptr),
   STR("cpuid.0.ebx.amd", "cpuid_0_ebx_amd", nullptr),
   STR("cpuid.0.ecx.amd", "cpuid_0_ecx_amd", nullptr),
   STR("cpuid.0.edx.amd", "cpuid_0_edx_amd", nullptr),
   STR("cpuid.1.eax", "cpuid_1_eax", nullptr),
   STR("cpuid.1.ebx", "cpuid_1_ebx", nullptr),
   STR("cpuid.1.ecx", "cpuid_1_ecx", nullptr),
   STR("cpuid.1.edx", "cpuid_1_edx", nullptr),
   STR("cpuid.1.eax.amd", "cpuid_1_eax_amd", nullptr),
   STR("cpuid.1.ebx.amd", "cpuid_1_ebx_amd", nullptr),
   STR("cpuid.1.ecx.amd", "cpuid_1_ecx_amd", nullptr),
   STR("cpuid.1.edx.amd", "cpuid_1_edx_amd", nullptr),
   STR("cpuid.80.eax", "cpuid_80_eax", nullptr),
   STR("cpuid.80.ebx", "cpuid_80_ebx", nullptr),
   STR("cpuid.80.ecx", "cpuid_80_ecx", nullptr),
   STR("cpuid.80.edx", "cpuid_80_edx", nullptr),
   STR("cpuid.80.eax.amd", "cpuid_80_eax_amd", nullptr),
   STR("cpuid.80.ebx.amd", "cpuid_80_ebx_amd", nullptr),
   STR("cpuid.80.ecx.amd", "cpuid_80_ecx_amd", nullptr),
   STR("cpuid.80.edx.amd", "cpuid_80_edx_amd", nullptr),
   STR("cpuid.81.eax", "cpuid_81_eax", nullptr),
   STR("cpuid.81.ebx", "cpuid_81_ebx", nullptr),
   STR("cpuid.81.ecx", "cpuid_81_ecx", nullptr),
   STR("cpuid.81.edx", "cpuid_81_edx", nullptr),
   STR("cpuid.81.eax.amd", "cpuid_81_eax_amd", nullptr),
   STR("cpuid.81.ebx.amd", "cpuid_81_ebx_amd", nullptr),
   STR("cpuid.81.ecx.amd", "cpuid_81_ecx_amd", nullptr),
   STR("cpuid.81.edx.amd", "cpuid_81_edx_amd", nullptr),
   STR("cpuid.88.eax", "cpuid_88_eax", nullptr),
   STR("cpuid.88.ebx", "cpuid_88_ebx", nullptr),
   STR("cpuid.88.ecx", "cpuid_88_ecx", nullptr),
   STR("cpuid.88.edx", "cpuid_88_edx", nullptr),
   STR("cpuid.88.eax.amd", "cpuid_88_eax_amd", nullptr),
   STR("cpuid.88.ebx.amd", "cpuid_88_ebx_amd", nullptr),
   STR("cpuid.88.ecx.amd", "cpuid_88_ecx_amd", nullptr),
   STR("cpuid.88.edx.amd", "cpuid_88_edx_amd", nullptr),
};

VmdbError
VmCfgReadCpuidMasks(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "cpuid/", "", ROWS(kCpuidRows));
}

VmdbError
VmCfgWriteCpuidMasks(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "cpuid/", "", ROWS(kCpuidRows));
}

/*
 *----------------------------------------------------------------------
 * Shared folders (entries that expire)
 *----------------------------------------------------------------------
 */

static const VmCfgRow kFolderRows[] = {
   BOOL("sharedFolder%s.enabled", "enabled", 0),
   BOOL("sharedFolder%s.readAccess", "readAccess", 0),
   BOOL("sharedFolder%s.writeAccess", "writeAccess", 0),
   STR("sharedFolder%s.hostPath", "hostPath", nullptr),
   STR("sharedFolder%s.guestName", "guestName", nullptr),
   CHOICE("sharedFolder%s.expiration", "expiration", nullptr, kExpiration),
   STR("sharedFolder%s.shareTags", "shareTags", nullptr),
   BOOL("sharedFolder%s.hostDefaultCase", "hostDefaultCase", 0),
   BOOL("sharedFolder%s.followSymlinks", "followSymlinks", 0),
};
static const VmCfgRow kFolderPresentRow[] = {
   BOOL("sharedFolder%s.present", "present", 0),
};
static const char kFolderCount[] = "sharedFolder.maxNum";

VmdbError
VmCfgReadSharedFolders(VmCfgReadArgs *a)
{
   VmdbError err = Vmdb_Unset(a->ctx, "sharedFolder/");
   int32_t count = a->ops->getLong(a->ops->dictionary, 0, kFolderCount);
   for (int32_t i = 0; i < count && err >= 0; i++) {
      std::string n = std::to_string(i);
      if (!a->ops->getBool(a->ops->dictionary, false, VmCfgKey("sharedFolder%s.present", n.c_str()).c_str())) {
         continue;
      }
      std::string element = VmCfgHexElement("sharedFolder/", i);
      err = VmCfgRowsToTree(a, element, n.c_str(), ROWS(kFolderPresentRow));
      if (err >= 0) {
         err = VmCfgRowsToTree(a, element, n.c_str(), ROWS(kFolderRows));
      }
   }
   return err;
}

VmdbError
VmCfgWriteSharedFolders(const VmCfgWriteArgs *a)
{
   std::vector<std::string> elements;
   VmdbError err = VmCfgListElements(a->ctx, "sharedFolder/#", &elements);
   for (size_t i = 0; i < elements.size() && err >= 0; i++) {
      if (VmCfgElementNumber(elements[i]) != (long)i) {
         VmCfgRemoveKeyGroup(a, "sharedFolder", (int)i);
      }
      std::string n = std::to_string(i);
      err = VmCfgRowsToDict(a, elements[i], n.c_str(), ROWS(kFolderPresentRow));
      if (err >= 0) {
         err = VmCfgRowsToDict(a, elements[i], n.c_str(), ROWS(kFolderRows));
      }
   }
   if (err >= 0) {
      VmCfgRemoveKeyGroupsFrom(a, "sharedFolder", (int)elements.size());
      err = VmCfg_SetDictLong(a->ops, kFolderCount, 0, (int32_t)elements.size(), a->changed);
   }
   return err;
}
