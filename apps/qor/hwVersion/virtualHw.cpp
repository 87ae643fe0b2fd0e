/*
 * virtualHw.cpp --
 *
 *    The machine's virtual hardware version and its upgrade (virtualHw.h).
 */
#include "qor/hwVersion/virtualHw.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskUpgrade.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestos/guestOSConsts.h"
#include "qor/hwVersion/virtualHwConsts.h"
#include "qor/qorState.h"
#include "qor/state/startup.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsVersion.h"
#include "qor/legacyUndo/legacyUndo.h"
#include "string/str.h"
#include "undopoint/undopoint.h"
#include "user/helpLink.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "vmcfg/vmcfgHwCheck.h"
#include "config/configHwVersion.h"

namespace {

const char *const kYesNo[] = {HWUPGRADE_BUTTON_YES, HWUPGRADE_BUTTON_NO, nullptr};
const int32_t kToolsFirstGuests[] = HWUPGRADE_TOOLS_FIRST_GUESTS;

std::atomic<char *> gToolsImagePath{nullptr};

/* The address of a help topic; a topic without one is a fault of this program. */
std::string
HelpLink(int32_t topic)
{
   char *link = HelpLink_Build(topic, true);
   if (link == nullptr) {
      Panic("HWUPGRADE: help topic %d has no address\n", topic);
   }
   std::string text = link;
   free(link);
   return text;
}

/* True when the question is answered with its confirming answer (the first). */
bool
AskConfirm(const char *question, ...)
{
   va_list args;
   va_start(args, question);
   int answer = Msg_Question(kYesNo, 1, question, args);
   va_end(args);
   return answer == 0;
}

int32_t
ConfiguredHwVersion(void)
{
   return Config_GetLong(1, HWUPGRADE_SETTING_HW_VERSION);
}

bool
RecordedBelow(const char *version)
{
   return Config_CompareVersion(version) < 0;
}

void
RecordVersion(const char *version)
{
   Config_SetConfigVersion(version);
   (void)Config_Save();
}

bool
IsToolsVersionKnown(int32_t version)
{
   return version != TOOLS_VERSION_UNMANAGED;
}

bool
GuestInGroup(int32_t guestOS, uint64_t group)
{
   int32_t bit = guestOS - 0x5000;
   return bit >= 0 && bit < 64 && ((group >> bit) & 1) != 0;
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * The version the machine has
 *----------------------------------------------------------------------
 */

int
HwVersion_Resolve(void)
{
   bool explicitVersion = !Config_IsDefault(HWUPGRADE_SETTING_HW_VERSION);
   int32_t diskVersion = 0;
   int probe = 4;
   if (!explicitVersion) {
      probe = Disk_ProbeAll(&diskVersion);
      if (probe < 0 || probe > 4) {
         Panic("HWUPGRADE: the disk probe answered %d\n", probe);
      }
   }
   const char *product = ProductState_GetName();
   if (probe == 1) {
      char list[4096];
      (void)Disk_DescribeAll(list, sizeof list);
      Msg_PostFmt(MSG_ERROR, HWUPGRADE_MSG_DISKS_UNSUPPORTED, product, product, list);
      return HWVERSION_REFUSED;
   }
   if (probe == 2) {
      return HWVERSION_DISKS_DIFFER;
   }
   int32_t version = diskVersion;
   if (probe != 0) {
      if (explicitVersion) {
         version = ConfiguredHwVersion();
      } else {
         char *recorded = Config_GetString("1", "config.version");
         version = HwVersion_FromText(recorded);
         free(recorded);
      }
      if (version < 0 ||
          !VmCfgHwCheck_IsFeatureSupported((uint32_t)version, HWUPGRADE_MARKER_SUPPORTED) ||
          VmCfgHwCheck_IsFeatureSupported((uint32_t)version, HWUPGRADE_MARKER_TOO_NEW)) {
         std::string link = HelpLink(HWUPGRADE_TOPIC_UNSUPPORTED);
         Msg_PostFmt(MSG_ERROR, HWUPGRADE_MSG_CONFIG_UNSUPPORTED, product, product, link.c_str());
         return HWVERSION_REFUSED;
      }
   }
   bool changed = false;
   if (version != ConfiguredHwVersion()) {
      Config_ApplyHWVersion(version);
      changed = true;
   }
   /*
    * A recorded version older than "8" is left to the upgrade, which
    * records "7" and "8" once it has converted the state such a machine
    * keeps: recorded here, the upgrade would skip the conversions.
    */
   if (!RecordedBelow(HWUPGRADE_VERSION_8) && RecordedBelow(HWUPGRADE_CURRENT_VERSION)) {
      RecordVersion(HWUPGRADE_CURRENT_VERSION);
   } else if (changed) {
      (void)Config_Save();
   }
   return HWVERSION_OK;
}

/*
 *----------------------------------------------------------------------
 * Messages
 *----------------------------------------------------------------------
 */

bool
HwUpgrade_Confirm(void)
{
   return AskConfirm(HWUPGRADE_MSG_CONFIRM, ProductState_GetName());
}

bool
HwUpgrade_ToolsCdWanted(void)
{
   return !Config_GetBool(false, HWUPGRADE_SETTING_SKIP_TOOLS_CD) &&
          !Config_IsDevicePresent(HWUPGRADE_TOOLS_CD_DEVICE);
}

bool
HwUpgrade_GuestInList(int32_t guestOS)
{
   char *name = Config_GetStringOrNull(nullptr, "%s", GUESTOS_KEY);
   const char *shown = name != nullptr ? name : "";
   bool found = false;
   for (const int32_t *id = kToolsFirstGuests; *id != -1; id++) {
      found = found || *id == guestOS;
   }
   if (found) {
      Log_Message("HWUPGRADE: the guest \"%s\" (0x%X) must update its tools before the "
                  "upgrade.\n",
                  shown, (unsigned)guestOS);
   } else {
      Log_Message("HWUPGRADE: the guest \"%s\" (0x%X) may keep its tools for the upgrade.\n",
                  shown, (unsigned)guestOS);
   }
   free(name);
   return found;
}

void
HwUpgrade_PostToolsNote(void)
{
   int32_t tools = Tools_GetVersion();
   if (GuestOS_GetDataFilePath(nullptr) == nullptr ||
       (tools >= TOOLS_VERSION_THRESHOLD && IsToolsVersionKnown(tools))) {
      Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_UP_TO_DATE);
      return;
   }
   (void)Msg_Append(HWUPGRADE_MSG_UP_TO_DATE);
   std::string link = HelpLink(HWUPGRADE_TOPIC_TOOLS_UPDATE);
   Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_UPDATE_TOOLS, ProductState_GetName(), link.c_str());
}

void
HwUpgrade_PostGuestNote(void)
{
   std::string link = HelpLink(HWUPGRADE_TOPIC_TOOLS_UPDATE);
   switch (GuestOS_GetConfigured()) {
   case 0x5005:
      Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_GUEST_5005, link.c_str());
      break;
   case 0x5004:
      Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_GUEST_5004, link.c_str());
      break;
   case 0x5003:
      Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_GUEST_5003, link.c_str());
      break;
   default:
      if (GuestOS_GetDataFilePath(nullptr) != nullptr) {
         Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_GUEST_OTHER, link.c_str());
      }
      break;
   }
}

void
HwUpgrade_PostLegacyNote(void)
{
   std::string link = HelpLink(HWUPGRADE_TOPIC_TOOLS_FIRST);
   Msg_PostFmt(MSG_INFO, HWUPGRADE_MSG_LEGACY, link.c_str());
}

/*
 *----------------------------------------------------------------------
 * The decision
 *----------------------------------------------------------------------
 */

namespace {

/* The questions on the machine's saved and undo state; false when one is not confirmed. */
bool
AskStateQuestions(UndopointInfo *undo)
{
   if (Disk_NeedsConversion(nullptr) && !AskConfirm(HWUPGRADE_MSG_CONVERT_STATE)) {
      return false;
   }
   if (!Undopoint_HasUndoState(undo)) {
      return true;
   }
   char *checkpoint = nullptr;
   Undopoint_GetCheckpointFiles(undo, &checkpoint, nullptr, nullptr, nullptr);
   bool exists = checkpoint != nullptr && File_PathExists(checkpoint);
   free(checkpoint);
   return !exists || AskConfirm(HWUPGRADE_MSG_UNDO_STATE);
}

/* The guest tools' part of the decision, for a machine whose guest has tools to offer. */
int
DecideForTools(int32_t guestOS)
{
   int32_t tools = Tools_GetVersion();
   bool known = IsToolsVersionKnown(tools);
   if (HwUpgrade_GuestInList(guestOS) && (tools < TOOLS_VERSION_THRESHOLD || !known)) {
      std::string link = HelpLink(HWUPGRADE_TOPIC_TOOLS_FIRST);
      Msg_PostFmt(MSG_ERROR, HWUPGRADE_MSG_TOOLS_FIRST, link.c_str());
      return HWUPGRADE_REFUSED;
   }
   bool goOn = Config_IsDevicePresent(HWUPGRADE_TOOLS_DEVICE) ||
               !VmCfgHwCheck_IsFeatureSupported(7, HWUPGRADE_TOOLS_DEVICE) ||
               !GuestInGroup(guestOS, HWUPGRADE_GUESTS_TOOLS_QUESTION) ||
               GuestInGroup(guestOS, HWUPGRADE_GUESTS_NO_TOOLS) ||
               (tools > HWUPGRADE_TOOLS_AWARE_ABOVE && known) ||
               AskConfirm(HWUPGRADE_MSG_TOOLS_QUESTION);
   if (!goOn) {
      return HWUPGRADE_DECLINED;
   }
   return HwUpgrade_Confirm() ? HWUPGRADE_GO : HWUPGRADE_DECLINED;
}

}  // namespace

int
HwUpgrade_Decide(bool interactive)
{
   if (Main_GetStateSlot(0) == MAIN_STATE_POWERED_ON) {
      Msg_PostFmt(MSG_ERROR, HWUPGRADE_MSG_POWERED_ON);
      return HWUPGRADE_REFUSED;
   }
   int resolved = HwVersion_Resolve();
   if (resolved == HWVERSION_REFUSED || !Disk_CheckPhysicalBus()) {
      return HWUPGRADE_REFUSED;
   }
   bool before8 = RecordedBelow(HWUPGRADE_VERSION_8);
   if (resolved == HWVERSION_OK && !before8 && Config_IsDevicePresent(HWUPGRADE_CURRENT_DEVICE)) {
      return HWUPGRADE_NOTHING;
   }
   char *path = Config_GetFileNameCopy();
   if (path == nullptr) {
      Log_Message("HWUPGRADE: the configuration has no file.\n");
      return HWUPGRADE_REFUSED;
   }
   UndopointInfo *undo = Undopoint_Init(path, Config_GetKeyRing());
   free(path);
   if (undo == nullptr) {
      Msg_PostFmt(MSG_ERROR, HWUPGRADE_MSG_NO_UNDO_INFO);
      return HWUPGRADE_REFUSED;
   }
   bool asked = !before8 || AskStateQuestions(undo);
   Undopoint_Free(undo);
   if (!asked) {
      return HWUPGRADE_DECLINED;
   }
   int32_t guestOS = GuestOS_GetConfigured();
   if (!interactive || Config_GetBool(false, HWUPGRADE_SETTING_NO_TOOLS_CHECK) ||
       GuestOS_GetDataFilePath(nullptr) == nullptr || !HwUpgrade_ToolsCdWanted() ||
       guestOS < 0) {
      return HwUpgrade_Confirm() ? HWUPGRADE_GO : HWUPGRADE_DECLINED;
   }
   return DecideForTools(guestOS);
}

/*
 *----------------------------------------------------------------------
 * The upgrade
 *----------------------------------------------------------------------
 */

bool
HwUpgrade_Apply(void)
{
   char *path = Config_GetFileNameCopy();
   int32_t hwVersion = ConfiguredHwVersion();
   int32_t diskVersion = 0;
   if (Disk_ProbeAll(&diskVersion) != 0) {
      diskVersion = 7;
   }
   if (!Config_IsDevicePresent(HWUPGRADE_TOOLS_UPGRADE_DEVICE)) {
      Config_SetBool(true, "%s", HWUPGRADE_TOOLS_UPGRADE_DEVICE);
   }
   if (RecordedBelow(HWUPGRADE_VERSION_7)) {
      bool hadDisks = false;
      bool reopen = false;
      if (path == nullptr || !Undopoint_ConvertToCurrent(path, &hadDisks, &reopen)) {
         Log_Message("HWUPGRADE: the disks' undo state was not converted.\n");
      }
      (void)DevSlot_UpgradeDeviceType();
      RecordVersion(HWUPGRADE_VERSION_7);
      if (reopen) {
         (void)Undopoint_Reopen(path);
      }
   }
   if (RecordedBelow(HWUPGRADE_VERSION_8)) {
      (void)LegacyUndo_Convert();
      RecordVersion(HWUPGRADE_VERSION_8);
   }
   free(path);
   Dictionary *dict = Config_GetMainDict();
   VmCfgHwAddition *additions = nullptr;
   int count = VmCfgHwCheck_UpgradeAdditions(dict, (uint32_t)hwVersion, (uint32_t)diskVersion,
                                             VMCFG_HW_PLATFORM_HOSTED, &additions);
   VmCfgHwCheck_ApplyAdditions(dict, additions, count);
   VmCfgHwCheck_FreeAdditions(additions, count);
   Config_ApplyHWVersion(diskVersion);
   (void)Config_Save();
   return true;
}

bool
HwUpgrade_Run(bool interactive, bool *declined)
{
   if (declined != nullptr) {
      *declined = false;
   }
   char *path = Config_GetFileNameCopy();
   if (path == nullptr) {
      Panic("HWUPGRADE: the virtual machine has no configuration file\n");
   }
   free(path);
   switch (HwUpgrade_Decide(interactive)) {
   case HWUPGRADE_NOTHING:
      HwUpgrade_PostToolsNote();
      return true;
   case HWUPGRADE_REFUSED:
      return false;
   case HWUPGRADE_DECLINED:
      if (declined != nullptr) {
         *declined = true;
      }
      return false;
   case HWUPGRADE_GO:
      break;
   default:
      NOT_REACHED();
   }
   /* Every step runs, whatever an earlier one answered. */
   bool ok = Disk_PrepareUpgrade(false);
   ok = Disk_ConvertAll() && ok;
   ok = Disk_SetHWVersion7All() && ok;
   ok = HwUpgrade_Apply() && ok;
   ok = Disk_PrepareUpgrade(true) && ok;
   Log_Message("HWUPGRADE: the upgrade %s.\n", ok ? "succeeded" : "failed");
   if (ok) {
      HwUpgrade_PostToolsNote();
   }
   return ok;
}

/*
 *----------------------------------------------------------------------
 * Power-on
 *----------------------------------------------------------------------
 */

bool
HwUpgrade_PowerOnCheck(void)
{
   int resolved = HwVersion_Resolve();
   if (resolved == HWVERSION_REFUSED) {
      return false;
   }
   if (resolved == HWVERSION_DISKS_DIFFER) {
      int32_t version = 0;
      if (!Disk_UpgradeHWVersionAll(&version)) {
         return false;
      }
   }
   if (Config_GetLong(1, HWUPGRADE_SETTING_LEVEL) > 1 && RecordedBelow(HWUPGRADE_VERSION_8)) {
      RecordVersion(HWUPGRADE_VERSION_8);
   }
   if (RecordedBelow(HWUPGRADE_VERSION_8)) {
      char *path = Config_GetFileNameCopy();
      if (path == nullptr) {
         Log_Warning("HWUPGRADE: the configuration has no file.\n");
         return false;
      }
      if (Config_GetBool(false, DISK_SETTING_PROBE_UNCACHED)) {
         Log_Message("HWUPGRADE: the disks' undo state is not checked.\n");
      } else {
         UndopointInfo *undo = Undopoint_Init(path, Config_GetKeyRing());
         if (undo == nullptr) {
            Log_Warning("HWUPGRADE: the undo-point information of \"%s\" cannot be read.\n",
                        path);
            free(path);
            return false;
         }
         int kind = UndopointClassifyDisks(undo);
         Undopoint_Free(undo);
         if (kind == 6) {
            const char *product = ProductState_GetName();
            Msg_PostFmt(MSG_ERROR, HWUPGRADE_MSG_CANNOT_CONVERT, product, product);
            free(path);
            return false;
         }
      }
      free(path);
   }
   if (Config_GetBool(false, HWUPGRADE_SETTING_LOG_CHECK)) {
      Log_Message("HWUPGRADE: virtual hardware version %d passed the power-on check.\n",
                  ConfiguredHwVersion());
   }
   return true;
}

const char *
HwUpgrade_ToolsImagePath(void)
{
   char *published = gToolsImagePath.load(std::memory_order_acquire);
   if (published != nullptr) {
      return published;
   }
   char *install = W32Util_GetInstallPath();
   size_t length = install != nullptr ? strlen(install) : 0;
   while (length > 0 && install[length - 1] == '\\') {
      install[--length] = '\0';
   }
   char *path = Str_FormatAllocOrDie(nullptr, HWUPGRADE_TOOLS_IMAGE_FMT,
                                     install != nullptr ? install : "");
   free(install);
   char *expected = nullptr;
   if (!gToolsImagePath.compare_exchange_strong(expected, path, std::memory_order_acq_rel)) {
      free(path);
      return expected;
   }
   return path;
}
