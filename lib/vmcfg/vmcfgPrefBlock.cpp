/*
 * vmcfgPrefBlock.cpp --
 *
 *    The general preference block of the user's preference file and the
 *    group "vmui" of the preference tree. The block is one table of steps
 *    run in order in both directions: rows of single settings (key
 *    "pref." and the node's path with dots), the remembered lists of
 *    vmcfgPrefLists.cpp, the toolbar views and a few settings with rules
 *    of their own (the default VM folder, an old update switch, the
 *    detected product version). The first failure ends the block.
 */
#include "vmcfg/vmcfgPrefs.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>

#include "file/file.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "productState/productState.h"
#include "user/w32utilKiosk.h"
#include "vmcfg/vmcfgInt.h"
#include "vmcfg/vmcfgPrefLists.h"

namespace {

const char kPrefix[] = "pref.";
const char kGroup[] = "vmui";

#define SAME(text) {text, text}

const VmCfgChoiceMap kUpdateCheckMap[] = {
   SAME("none"), SAME("daily"), SAME("weekly"), SAME("monthly"), {nullptr, nullptr},
};
const VmCfgChoiceMap kHotKeyMap[] = {
   SAME("ctrlAlt"), SAME("ctrlShift"), SAME("ctrlAltShift"), SAME("default"), {nullptr, nullptr},
};
const VmCfgChoiceMap kComboMap[] = {
   SAME("ctrlAlt"), SAME("ctrlShift"), SAME("ctrlAltShift"), {nullptr, nullptr},
};
const VmCfgChoiceMap kYesNoMap[] = {
   SAME("yes"), SAME("no"), SAME("default"), {nullptr, nullptr},
};
const VmCfgChoiceMap kPowerOnMap[] = {
   SAME("onStart"), SAME("poweredOn"), SAME("off"), {nullptr, nullptr},
};
const VmCfgChoiceMap kImageFormatMap[] = {SAME("png"), SAME("bmp"), {nullptr, nullptr}};
const VmCfgChoiceMap kConfigTypeMap[] = {SAME("typical"), SAME("custom"), {nullptr, nullptr}};
const VmCfgChoiceMap kCdSourceMap[] = {
   SAME("physical"), SAME("image"), SAME("later"), {nullptr, nullptr},
};
const VmCfgChoiceMap kProductKindMap[] = {SAME("hosted"), SAME("keln"), {nullptr, nullptr}};
const VmCfgChoiceMap kHelpSourceMap[] = {
   SAME("host"), SAME("url"), SAME("none"), {nullptr, nullptr},
};

/* The shared default of the hot key and confirmation choices. */
const char kChoiceDefault[] = "default";

/* Rows: the key, its node (relative to "vmui", or to a list element for "%s" keys), the default. */
#define B(key, node, def) {VMCFG_ROW_BOOL, key, node, nullptr, def, nullptr, 0}
#define L(key, node, def) {VMCFG_ROW_LONG, key, node, nullptr, def, nullptr, 0}
#define S(key, node, def) {VMCFG_ROW_STRING, key, node, def, 0, nullptr, 0}
#define C(key, node, def, map) {VMCFG_ROW_CHOICE, key, node, def, 0, map, 0}

/*
 *----------------------------------------------------------------------
 * Single settings, by step
 *----------------------------------------------------------------------
 */

const VmCfgRow kRestoreTabs[] = {
   B("pref.restoreOpenedTabs", "restoreOpenedTabs", 0),
};

const VmCfgRow kWindowRows[] = {
   B("pref.confirmPowerOff", "confirmPowerOff", 1),
   B("pref.closeOnPowerOff", "closeOnPowerOff", 0),
   B("pref.fullScreenOnPowerOn", "fullScreenOnPowerOn", 0),
   C("pref.updateCheck", "updateCheck", "weekly", kUpdateCheckMap),
   B("pref.autoFitWindow", "autoFitWindow", 0),
};

const VmCfgRow kBehaviourRows[] = {
   L("pref.minWindowWidth", "minWindowWidth", 400),
   B("pref.rememberWindowSize", "rememberWindowSize", 1),
   L("pref.statusRefreshMs", "statusRefreshMs", 3),
   L("pref.minWindowHeight", "minWindowHeight", 400),
   L("pref.tooltipDelayMs", "tooltipDelayMs", 1000),
   L("pref.tooltipDurationMs", "tooltipDurationMs", 5000),
   B("pref.askBeforeRevert", "askBeforeRevert", 0),
   B("pref.hideStatusBar", "hideStatusBar", 0),
   B("pref.showDebugMenu", "showDebugMenu", 0),
   B("pref.enableLogging", "enableLogging", 0),
   B("pref.checkDiskSpace", "checkDiskSpace", 1),
   B("pref.showLedTooltips", "showLedTooltips", 1),
   S("pref.lastOpenedFolder", "lastOpenedFolder", ""),
   S("pref.fileDialog.lastDirectory", "fileDialog/lastDirectory", ""),
};

const VmCfgRow kViewRows[] = {
   B("pref.view.showToolbar", "view/showToolbar", 1),
   B("pref.view.sidebar", "view/sidebar", 1),
   L("pref.view.sidebar.width", "view/sidebar/width", 200),
   B("pref.view.statusBar", "view/statusBar", 1),
   S("pref.view.toolbars.layout", "view/toolbars/layout", ""),
   S("pref.view.toolbars.buttonStyle", "view/toolbars/buttonStyle", "default"),
   B("pref.view.toolbars.text", "view/toolbars/text", 1),
   B("pref.view.showThumbnails", "view/showThumbnails", 1),
};

const VmCfgRow kVmBehaviourRows[] = {
   B("pref.vmBehavior.powerOffOnClose", "vmBehavior/powerOffOnClose", 0),
   B("pref.vmBehavior.suspendOnClose", "vmBehavior/suspendOnClose", 0),
   B("pref.vmBehavior.showSnapshotProgress", "vmBehavior/showSnapshotProgress", 1),
   B("pref.vmBehavior.confirmSnapshot", "vmBehavior/confirmSnapshot", 0),
   B("pref.vmBehavior.askBeforeRevert", "vmBehavior/askBeforeRevert", 0),
   S("pref.vmBehavior.closeAction.whenRunning", "vmBehavior/closeAction/whenRunning", "suspend"),
   S("pref.vmBehavior.closeAction.snapshotPolicy", "vmBehavior/closeAction/snapshotPolicy", "keep"),
};

const VmCfgRow kVmBehaviourTail[] = {
   C("pref.vmBehavior.releaseHotKey", "vmBehavior/releaseHotKey", kChoiceDefault, kHotKeyMap),
   C("pref.vmBehavior.switchHotKey", "vmBehavior/switchHotKey", kChoiceDefault, kHotKeyMap),
   C("pref.vmBehavior.confirmSwitch", "vmBehavior/confirmSwitch", kChoiceDefault, kYesNoMap),
   L("pref.vmBehavior.checkInterval", "vmBehavior/checkInterval", 3600),
   L("pref.vmBehavior.retryInterval", "vmBehavior/retryInterval", 600),
   L("pref.vmBehavior.maxRetries", "vmBehavior/maxRetries", 5),
};

const VmCfgRow kShowVmList[] = {
   B("pref.showVmList", "showVmList", 1),
   S("pref.lastVmPath", "lastVmPath", nullptr),
   B("pref.confirmDelete", "confirmDelete", 1),
   B("pref.confirmExit", "confirmExit", 1),
};
const VmCfgRow kConsoleObject[] = {
   S("pref.console.currentObj.path", "console/currentObj/path", nullptr),
   S("pref.console.currentObj.type", "console/currentObj/type", "home"),
};
const VmCfgRow kTeamObject[] = {
   S("pref.bnx.currentObj.path", "bnx/currentObj/path", nullptr),
   S("pref.bnx.currentObj.type", "bnx/currentObj/type", "home"),
};
const VmCfgRow kConnectionRows[] = {
   S("pref.connectionType", "connectionType", "local"),
   B("pref.rememberHosts", "rememberHosts", 1),
   B("pref.rememberUsers", "rememberUsers", 1),
};

const VmCfgRow kGeometryRows[] = {
   L("pref.windowRect.left", "windowRect/left", 0),
   L("pref.windowRect.top", "windowRect/top", 0),
   L("pref.windowRect.right", "windowRect/right", 0),
   L("pref.windowRect.bottom", "windowRect/bottom", 0),
   L("pref.fullScreenRect.left", "fullScreenRect/left", 0),
   L("pref.fullScreenRect.top", "fullScreenRect/top", 0),
   L("pref.fullScreenRect.right", "fullScreenRect/right", 0),
   L("pref.fullScreenRect.bottom", "fullScreenRect/bottom", 0),
   L("pref.fullScreenRect.monitor", "fullScreenRect/monitor", 0),
   L("pref.splitter.left", "splitter/left", 0),
   L("pref.splitter.top", "splitter/top", 0),
   L("pref.splitter.width", "splitter/width", 0),
   L("pref.dialogPos.left", "dialogPos/left", 0),
   L("pref.dialogPos.top", "dialogPos/top", 0),
};

const VmCfgRow kWizardRows[] = {
   B("pref.maximized", "maximized", 0),
   B("pref.hideHome", "hideHome", 0),
   B("pref.compactView", "compactView", 0),
   C("pref.powerOnAtStart.enabled", "powerOnAtStart/enabled", "poweredOn", kPowerOnMap),
   B("pref.capture.includeCursor", "capture/includeCursor", 1),
   B("pref.capture.copyToClipboard", "capture/copyToClipboard", 1),
   B("pref.capture.saveToFile", "capture/saveToFile", 1),
   S("pref.capture.folder", "capture/folder", nullptr),
   C("pref.capture.format", "capture/format", "png", kImageFormatMap),
   C("pref.newVmWizard.configType", "newVmWizard/configType", "typical", kConfigTypeMap),
   C("pref.newVmWizard.cdSource", "newVmWizard/cdSource", "physical", kCdSourceMap),
   S("pref.newVmWizard.imagePath", "newVmWizard/imagePath", ""),
   B("pref.newVmWizard.createDisk", "newVmWizard/createDisk", 1),
};

const VmCfgRow kGuestOsRow[] = {
   S("pref.newVmWizard.guestOS", "newVmWizard/guestOS", "winXPPro"),
};

const VmCfgRow kDetectRow[] = {
   B("pref.targetProduct.detectProduct", "targetProduct/detectProduct", 1),
};
const VmCfgRow kVersionRow[] = {
   L("pref.targetProduct.version", "targetProduct/version", 7),
};
/* Read without a default: a file without the key leaves the node as it is. */
const VmCfgRow kKindReadRow[] = {
   C("pref.targetProduct.kind", "targetProduct/kind", nullptr, kProductKindMap),
};
const VmCfgRow kKindWriteRow[] = {
   C("pref.targetProduct.kind", "targetProduct/kind", "hosted", kProductKindMap),
};

const VmCfgRow kDebugRows[] = {
   B("pref.checkForUpdates", "checkForUpdates", 1),
   B("pref.releaseDebuggingEnabled", "releaseDebuggingEnabled", 0),
   B("pref.confirmSuspend", "confirmSuspend", 1),
   B("pref.confirmReset", "confirmReset", 1),
   B("pref.confirmShutdown", "confirmShutdown", 1),
   S("pref.helpLanguage", "helpLanguage", nullptr),
};

const VmCfgRow kHelpRows[] = {
   C("pref.hotKeyCombo", "hotKeyCombo", "ctrlShift", kComboMap),
   B("pref.confirmHotKey", "confirmHotKey", 1),
   C("pref.releaseHotKey", "releaseHotKey", kChoiceDefault, kHotKeyMap),
   C("pref.switchHotKey", "switchHotKey", kChoiceDefault, kHotKeyMap),
   C("pref.confirmSwitch", "confirmSwitch", kChoiceDefault, kYesNoMap),
   S("pref.startupCommand", "startupCommand", nullptr),
   C("pref.helpSource", "helpSource", "host", kHelpSourceMap),
   S("pref.helpUrl", "helpUrl", nullptr),
   S("pref.proxyHost", "proxyHost", nullptr),
   S("pref.proxyUser", "proxyUser", nullptr),
   L("pref.checkInterval", "checkInterval", 3600),
   L("pref.retryInterval", "retryInterval", 600),
   L("pref.maxRetries", "maxRetries", 5),
};

/*
 *----------------------------------------------------------------------
 * Lists
 *----------------------------------------------------------------------
 */

#define FIELDS(rows) rows, std::size(rows)

const VmCfgRow kOpenFields[] = {
   S("%slocation", "location", nullptr),
   L("%stabIndex", "tabIndex", 0),
};
const PrefList kOpenVms = {"openVms", nullptr, 0, "pref.openVms", FIELDS(kOpenFields), nullptr,
                           nullptr};

const VmCfgRow kObjectFields[] = {
   S("%stype", "type", "vm"),
   S("%spath", "path", nullptr),
   S("%sfile", "file", nullptr),
   S("%sname", "name", nullptr),
   S("%sdest", "dest", nullptr),
   S("%suser", "user", nullptr),
};
const PrefList kConsoleOpened = {"console/openedObj", nullptr, 0, "pref.console.openedObj",
                                 FIELDS(kObjectFields), nullptr, nullptr};
const PrefList kTeamOpened = {"bnx/openedObj", nullptr, 0, "pref.bnx.openedObj",
                              FIELDS(kObjectFields), nullptr, nullptr};

const VmCfgRow kRecentHostFields[] = {
   S("%shost", "host", nullptr),
   S("%suser", "user", nullptr),
};
const PrefList kRecentHosts = {"recentHosts/item", "recentHosts/size", 8, "pref.recentHosts",
                               FIELDS(kRecentHostFields), nullptr, nullptr};

const VmCfgRow kRemoteHostFields[] = {
   S("%saddress", "address", nullptr),
   S("%slabel", "label", nullptr),
   B("%ssecure", "secure", 0),
   S("%suser", "user", nullptr),
   L("%sport", "port", 0),
};
const PrefList kRemoteHosts = {"remoteHosts/item", "remoteHosts/size", 8, "pref.remoteHosts",
                               FIELDS(kRemoteHostFields), nullptr, nullptr};

const VmCfgRow kRecentFileFields[] = {
   S("%sfilename", "filename", ""),
   S("%sfileType", "fileType", nullptr),
};
const PrefList kRecentFiles = {"vmBehavior/recentFiles/item", "vmBehavior/recentFiles/size", 99,
                               "pref.vmBehavior.recentFiles", FIELDS(kRecentFileFields), nullptr,
                               nullptr};

const VmCfgRow kRecentImageFields[] = {
   S("%simageFile", "imageFile", ""),
};
const PrefList kRecentImages = {"newVmWizard/recentImages/item", "newVmWizard/recentImages/size",
                                10, "pref.newVmWizard.recentImages", FIELDS(kRecentImageFields),
                                nullptr, nullptr};

const VmCfgRow kPackageFields[] = {
   S("%sname", "name", nullptr),
   S("%sversion", "version", nullptr),
   S("%svendor", "vendor", nullptr),
   B("%sinstalled", "installed", 0),
   L("%ssizeMb", "sizeMb", 0),
   L("%smajorVersion", "majorVersion", 0),
   L("%sminorVersion", "minorVersion", 0),
   L("%sbuildNumber", "buildNumber", 0),
   L("%sorder", "order", 0),
   L("%spriority", "priority", 0),
   S("%sdescription", "description", nullptr),
   B("%srequired", "required", 0),
   S("%spackage", "package", nullptr),
   B("%ssigned", "signed", 0),
   S("%ssigner", "signer", nullptr),
   B("%sdownloaded", "downloaded", 0),
   S("%surl", "url", nullptr),
   S("%scachePath", "cachePath", nullptr),
   S("%sdisplayName", "displayName", nullptr),
   B("%sautoUpdate", "autoUpdate", 0),
   S("%schecksum", "checksum", nullptr),
   S("%slicense", "license", nullptr),
   S("%scategory", "category", nullptr),
   S("%siconPath", "iconPath", nullptr),
   S("%sinfoUrl", "infoUrl", nullptr),
   B("%shidden", "hidden", 0),
   S("%sinstallArgs", "installArgs", nullptr),
   B("%srebootRequired", "rebootRequired", 0),
   S("%suninstallArgs", "uninstallArgs", nullptr),
   B("%ssilent", "silent", 0),
   S("%spreScript", "preScript", nullptr),
   B("%spreScriptDone", "preScriptDone", 0),
   S("%spostScript", "postScript", nullptr),
   B("%spostScriptDone", "postScriptDone", 0),
   S("%srunAs", "runAs", nullptr),
   B("%selevated", "elevated", 0),
   S("%sworkDir", "workDir", nullptr),
   B("%swaitForExit", "waitForExit", 0),
   S("%slogFile", "logFile", nullptr),
   B("%skeepLog", "keepLog", 0),
   S("%snotes", "notes", nullptr),
   B("%slocked", "locked", 0),
};
const PrefList kPackages = {"packageList/item", nullptr, 0, "pref.packageList",
                            FIELDS(kPackageFields), nullptr, nullptr};

const VmCfgRow kColumnFields[] = {
   S("%stype", "type", nullptr),
   L("%swidth", "width", 0),
};
const PrefList kColumns = {"column/item", "column/count", 0, "column", FIELDS(kColumnFields),
                           nullptr, nullptr};
const VmCfgRow kInstanceFields[] = {
   S("%sserverID", "serverID", nullptr),
};
const PrefList kInstanceViews = {"instanceView2/item", "instanceView2/count", 0,
                                 "pref.instanceView2", FIELDS(kInstanceFields), &kColumns,
                                 nullptr};

const VmCfgRow kRecentVmFields[] = {
   L("%sindex", "index", -1),
   S("%svmPath", "vmPath", nullptr),
   S("%stitle", "title", nullptr),
   B("%spinned", "pinned", 0),
};
const PrefList kRecentVms = {"vmBehavior/recentVms", "vmBehavior/maxRecentVms", 8,
                             "pref.vmBehavior.recentVms", FIELDS(kRecentVmFields), nullptr,
                             nullptr};

const VmCfgRow kStartupFields[] = {
   B("%senabled", "enabled", 0),
   S("%svmPath", "vmPath", nullptr),
   S("%sdisplayName", "displayName", nullptr),
   S("%srunAsUser", "runAsUser", nullptr),
};
const PrefList kStartupVms = {"startupVms/item", "startupVms/delay", 0, "pref.startupVms",
                              FIELDS(kStartupFields), nullptr, nullptr};

const VmCfgRow kDeviceFields[] = {
   L("%slastSeen", "lastSeen", 0),
   B("%sautoConnect", "autoConnect", 1),
};
const PrefList kKnownDevices = {"knownDevices", nullptr, 0, "pref.knownDevices",
                                FIELDS(kDeviceFields), nullptr, "deviceId"};

const VmCfgRow kServerVmFields[] = {
   L("%svmId", "vmId", -1),
   B("%senabled", "enabled", 1),
   S("%svmName", "vmName", nullptr),
   S("%scfgFile", "cfgFile", nullptr),
};
const PrefList kServerVms = {"vms", nullptr, 0, "vms", FIELDS(kServerVmFields), nullptr,
                             nullptr};
const VmCfgRow kServerFields[] = {
   S("%sserverName", "serverName", nullptr),
   S("%slogin", "login", nullptr),
   B("%sconnectAtStart", "connectAtStart", 1),
   B("%sshowVms", "showVms", 1),
   B("%suseSsl", "useSsl", 1),
   S("%scertThumbprint", "certThumbprint", nullptr),
};
const PrefList kRemoteServers = {"remoteServers/server", nullptr, 0, "pref.remoteServers",
                                 FIELDS(kServerFields), &kServerVms, "remoteServers/lastServer"};

const VmCfgRow kExtraFields[] = {
   S("%skey", "key", nullptr),
   S("%svalue", "value", nullptr),
};
const PrefList kExtraSettings = {"extraSettings", nullptr, 0, "pref.extraSettings",
                                 FIELDS(kExtraFields), nullptr, nullptr};

/*
 *----------------------------------------------------------------------
 * Settings with rules of their own
 *----------------------------------------------------------------------
 */

/* The first setting's default follows the product's first capability. */
VmdbError
TipsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   return VmCfg_KeyToNodeBool(ctx, "showTipsAtStartup", ops, "pref.showTipsAtStartup",
                              ProductState_IsCapable(1));
}

VmdbError
TipsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   return VmCfg_NodeToKeyBool(ctx, "showTipsAtStartup", ops, "pref.showTipsAtStartup",
                              ProductState_IsCapable(1), changed);
}

const char kVmPathKey[] = "pref.defaultVMPath";

/*
 * The default VM folder: the file's path, or "default" with the user's
 * documents folder and the folder name of the system's generation.
 */
VmdbError
VmPathToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   char *path = ops->getString(ops->dictionary, "", kVmPathKey);
   VmdbError err;
   if (path != nullptr && path[0] != '\0') {
      err = VmCfg_SetTreeString(ctx, "defaultVMPath", "path");
      if (err >= 0) {
         err = VmCfg_SetTreeString(ctx, "defaultVMPath/path", path);
      }
   } else {
      char *documents = W32Util_GetMyDocumentsPath();
      const char *name = Hostinfo_OSVersion(0) > 5 ? "Virtual Machines" : "My Virtual Machines";
      char *folder = documents != nullptr ? File_PathJoinSep(documents, name) : nullptr;
      err = VmCfg_SetTreeString(ctx, "defaultVMPath", "default");
      if (err >= 0) {
         err = VmCfg_SetTreeString(ctx, "defaultVMPath/default", folder != nullptr ? folder : "");
      }
      free(folder);
      free(documents);
   }
   free(path);
   return err;
}

VmdbError
VmPathToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   char mode[16];
   VmdbError err = Vmdb_Get(ctx, "defaultVMPath", mode, sizeof mode);
   if (err < 0) {
      return err;
   }
   if (strcmp(mode, "path") == 0) {
      return VmCfg_NodeToKeyString(ctx, "defaultVMPath/path", ops, kVmPathKey, "", changed);
   }
   /* The empty path says "the default folder" in the file too. */
   if (ops->isUnset(ops->dictionary, kVmPathKey)) {
      ops->setString(ops->dictionary, "", kVmPathKey);
      *changed = 1;
      return VMDB_S_OK;
   }
   return VmCfg_SetDictString(ops, kVmPathKey, "", "", changed);
}

/* Files of an older version switched updates off with a key of its own. */
VmdbError
UpdateSwitchToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   if (ops->getBool(ops->dictionary, true, "pref.updateCheck.enabled")) {
      return VMDB_S_OK;
   }
   char current[16];
   VmdbError err = Vmdb_Get(ctx, "updateCheck", current, sizeof current);
   if (err >= 0 && strcasecmp(current, "weekly") == 0) {
      err = VmCfg_SetTreeString(ctx, "updateCheck", "none");
   }
   return err;
}

/* A detected product is taken as version 7, whatever the file says. */
VmdbError
ProductToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   VmdbError err = VmCfgPrefRowsToTree(ctx, ops, "", "", FIELDS(kDetectRow));
   bool detect = false;
   if (err >= 0) {
      err = Vmdb_GetBool(ctx, kDetectRow[0].node, &detect);
   }
   if (err >= 0 && detect) {
      ops->setLong(ops->dictionary, 7, kVersionRow[0].key);
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", FIELDS(kVersionRow));
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToTree(ctx, ops, "", "", FIELDS(kKindReadRow));
   }
   return err;
}

VmdbError
ProductToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   VmdbError err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", FIELDS(kDetectRow));
   if (err >= 0) {
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", FIELDS(kVersionRow));
   }
   if (err >= 0) {
      err = VmCfgPrefRowsToDict(ctx, ops, changed, "", "", FIELDS(kKindWriteRow));
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Toolbar views: where each toolbar stands, its buttons in order, its
 * text switch, then whether it is shown.
 *----------------------------------------------------------------------
 */

struct View {
   const char *name;
   bool shown;             /* default of the toolbar's own switch */
   bool positionOnly;      /* the menu bar has no buttons of its own */
   const char *qualifier;  /* added to the button keys' stem */
};

const View kViews[] = {
   {"menu", true, true, ""},   {"power", true, false, ""},  {"jexam", false, false, ""},
   {"snapshot", true, false, ""}, {"view", true, false, ""}, {"replay", true, false, ".v2"},
};

const VmCfgRow kPositionFields[] = {
   L("%sposition.ix", "position/ix", -1),
   B("%sposition.newLine", "position/newLine", 0),
   L("%sposition.length", "position/length", 0),
};

std::string
ViewNode(const View &v, const char *name = nullptr)
{
   std::string node = std::string("view/toolbars/") + v.name;
   return name != nullptr ? node + "/" + name : node;
}

/* The key of the toolbar's own switch; its other keys stand below it. */
std::string
ViewShownKey(const View &v)
{
   return std::string(kPrefix) + "view.toolbars." + v.name;
}

std::string
ViewKey(const View &v, const char *name)
{
   return ViewShownKey(v) + v.qualifier + "." + name;
}

VmdbError
ViewToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const View &v)
{
   std::string node = ViewNode(v);
   std::string keyPrefix = ViewShownKey(v) + ".";
   VmdbError err =
      VmCfgPrefRowsToTree(ctx, ops, node, keyPrefix.c_str(), FIELDS(kPositionFields));
   if (err < 0 || v.positionOnly) {
      return err;
   }
   int32_t count = ops->getLong(ops->dictionary, -1, ViewKey(v, "items.count").c_str());
   err = VmCfg_SetTreeInt(ctx, ViewNode(v, "items/count").c_str(), count);
   if (err >= 0) {
      err = Vmdb_Unset(ctx, ViewNode(v, "item").c_str());
   }
   for (int32_t i = 0; err >= 0 && i < count; i++) {
      char element[32];
      snprintf(element, sizeof element, "item/#%04x/id", (unsigned)i);
      std::string key = ViewKey(v, ("item" + std::to_string(i)).c_str());
      err = VmCfg_KeyToNodeString(ctx, ViewNode(v, element).c_str(), ops, key.c_str(), "");
   }
   if (err >= 0) {
      err = VmCfg_KeyToNodeBool(ctx, ViewNode(v, "text").c_str(), ops,
                                (keyPrefix + "text").c_str(), false);
   }
   return err;
}

VmdbError
ViewToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, const View &v, uint8_t *changed)
{
   std::string keyPrefix = ViewShownKey(v) + ".";
   VmdbError err = VmCfgPrefRowsToDict(ctx, ops, changed, ViewNode(v), keyPrefix.c_str(),
                                       FIELDS(kPositionFields));
   if (err < 0 || v.positionOnly) {
      return err;
   }
   int32_t count = -1;
   err = Vmdb_GetInt(ctx, ViewNode(v, "items/count").c_str(), &count);
   if (err >= 0 && count != -1) {
      err = VmCfg_SetDictLong(ops, ViewKey(v, "items.count").c_str(), -1, count, changed);
      char element[VMDB_PATH_SIZE];
      int32_t i = 0;
      VmdbError walk = err >= 0 ? Vmdb_GetNextSibling(ctx, ViewNode(v, "item/#").c_str(), element)
                                : err;
      while (walk == VMDB_S_OK) {
         std::string key = ViewKey(v, ("item" + std::to_string(i)).c_str());
         err = VmCfg_NodeToKeyString(ctx, VmCfgNode(element, "id").c_str(), ops, key.c_str(),
                                     "", changed);
         if (err < 0) {
            break;
         }
         i++;
         walk = Vmdb_GetNextSibling(ctx, element, element);
      }
      if (err >= 0 && walk < 0) {
         err = walk;
      }
   }
   if (err >= 0) {
      err = VmCfg_NodeToKeyBool(ctx, ViewNode(v, "text").c_str(), ops,
                                (keyPrefix + "text").c_str(), false, changed);
   }
   return err;
}

/* Runs step on each toolbar in turn until one fails; verb names the direction in the log. */
template <typename Step>
VmdbError
EachView(const char *verb, Step step)
{
   for (const View &v : kViews) {
      VmdbError err = step(v);
      if (err < 0) {
         Log_Message("VmCfg: cannot %s the toolbar %s: %s\n", verb, v.name,
                     Vmdb_GetErrorText(err));
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
ViewsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops)
{
   return EachView("load", [&](const View &v) {
      VmdbError err = ViewToTree(ctx, ops, v);
      if (err >= 0) {
         err = VmCfg_KeyToNodeBool(ctx, ViewNode(v).c_str(), ops, ViewShownKey(v).c_str(),
                                   v.shown);
      }
      return err;
   });
}

VmdbError
ViewsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   return EachView("save", [&](const View &v) {
      VmdbError err = ViewToDict(ctx, ops, v, changed);
      if (err >= 0) {
         err = VmCfg_NodeToKeyBool(ctx, ViewNode(v).c_str(), ops, ViewShownKey(v).c_str(),
                                   v.shown, changed);
      }
      return err;
   });
}

/* The file list is kept only by the product whose capability mask is exactly 8. */
bool
KeepsFileList()
{
   return ProductState_GetCapabilities() == 8;
}

/*
 *----------------------------------------------------------------------
 * The block
 *----------------------------------------------------------------------
 */

typedef VmdbError (*SpecialRead)(VmdbCtx *ctx, const VmCfgDictOps *ops);
typedef VmdbError (*SpecialWrite)(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed);

/* One step: rows, a list, or a setting with a rule of its own (either slot may be empty). */
struct BlockStep {
   const VmCfgRow *rows;
   size_t rowCount;
   const PrefList *list;
   PrefListRead listRead;
   PrefListWrite listWrite;
   SpecialRead read;
   SpecialWrite write;
   bool (*when)();
};

#define ROWS(r) {r, std::size(r), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}
#define LIST(l, shape)                                                                             \
   {                                                                                               \
      nullptr, 0, &l, Pref##shape##ToTree, Pref##shape##ToDict, nullptr, nullptr, nullptr          \
   }
#define LIST_WHEN(l, shape, when)                                                                  \
   {                                                                                               \
      nullptr, 0, &l, Pref##shape##ToTree, Pref##shape##ToDict, nullptr, nullptr, when             \
   }
#define SPECIAL(r, w) {nullptr, 0, nullptr, nullptr, nullptr, r, w, nullptr}

const BlockStep kBlock[] = {
   SPECIAL(TipsToTree, TipsToDict),
   ROWS(kRestoreTabs),
   LIST(kOpenVms, OpenList),
   SPECIAL(VmPathToTree, VmPathToDict),
   ROWS(kWindowRows),
   SPECIAL(UpdateSwitchToTree, nullptr),
   ROWS(kBehaviourRows),
   ROWS(kViewRows),
   SPECIAL(ViewsToTree, ViewsToDict),
   LIST(kInstanceViews, NestedList),
   LIST(kPackages, ItemList),
   ROWS(kVmBehaviourRows),
   LIST(kRecentVms, VmList),
   ROWS(kVmBehaviourTail),
   ROWS(kShowVmList),
   ROWS(kConsoleObject),
   LIST(kConsoleOpened, TypedList),
   ROWS(kTeamObject),
   LIST(kTeamOpened, TypedList),
   ROWS(kConnectionRows),
   LIST(kRecentHosts, IndexedList),
   LIST(kRemoteHosts, IndexedList),
   LIST_WHEN(kRecentFiles, FileList, KeepsFileList),
   ROWS(kGeometryRows),
   ROWS(kWizardRows),
   LIST(kRecentImages, ShortList),
   ROWS(kGuestOsRow),
   LIST(kStartupVms, PlainList),
   SPECIAL(ProductToTree, ProductToDict),
   ROWS(kDebugRows),
   LIST(kKnownDevices, IdList),
   LIST(kRemoteServers, HostList),
   ROWS(kHelpRows),
   LIST(kExtraSettings, KeyValueList),
};

/*
 * Runs step on each step of the block that applies, under the group, until
 * one fails; verb names the direction in the log.
 */
template <typename Step>
VmdbError
EachBlockStep(VmdbCtx *ctx, const char *verb, Step step)
{
   VmCfgSavedPath saved(ctx);
   VmdbError err = Vmdb_SetCurrentPath(ctx, kGroup);
   for (const BlockStep &s : kBlock) {
      if (err < 0) {
         break;
      }
      if (s.when == nullptr || s.when()) {
         err = step(s);
      }
   }
   if (err < 0) {
      Log_Message("VmCfg: cannot %s the user preferences: %s\n", verb, Vmdb_GetErrorText(err));
      return err;
   }
   return VMDB_S_OK;
}

}  // namespace

VmdbError
VmCfg_UserPrefBlockToTree(const VmCfgDictOps *ops, VmdbCtx *ctx)
{
   return EachBlockStep(ctx, "load", [&](const BlockStep &step) -> VmdbError {
      if (step.rows != nullptr) {
         return VmCfgPrefRowsToTree(ctx, ops, "", "", step.rows, step.rowCount);
      }
      if (step.list != nullptr) {
         return step.listRead(ctx, ops, *step.list);
      }
      return step.read != nullptr ? step.read(ctx, ops) : VMDB_S_OK;
   });
}

VmdbError
VmCfg_UserPrefBlockToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   return EachBlockStep(ctx, "save", [&](const BlockStep &step) -> VmdbError {
      if (step.rows != nullptr) {
         return VmCfgPrefRowsToDict(ctx, ops, changed, "", "", step.rows, step.rowCount);
      }
      if (step.list != nullptr) {
         return step.listWrite(ctx, ops, *step.list, changed);
      }
      return step.write != nullptr ? step.write(ctx, ops, changed) : VMDB_S_OK;
   });
}
