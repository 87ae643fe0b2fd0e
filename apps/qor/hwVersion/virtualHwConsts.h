/*
 * virtualHwConsts.h --
 *
 *    The names the virtual hardware upgrade (virtualHw.cpp) chooses for
 *    itself: versions, device-table entries, settings, help topics, guest
 *    groups and its messages.
 */
#pragma once

/* ---- the virtual hardware upgrade (virtualHw.cpp) ---- */

/* The product version this process records, and the two fixed versions of the upgrade. */
#define HWUPGRADE_CURRENT_VERSION "8"
#define HWUPGRADE_VERSION_7 "7"
#define HWUPGRADE_VERSION_8 "8"
/* Guest tools above this version know the new virtual hardware. */
#define HWUPGRADE_TOOLS_AWARE_ABOVE 8191

/* Device-table entries: the supported window's two markers and the devices of the upgrade. */
#define HWUPGRADE_MARKER_SUPPORTED "virtualHW.wasVersioned"
#define HWUPGRADE_MARKER_TOO_NEW "virtualHW.beyondSupported"
#define HWUPGRADE_CURRENT_DEVICE "virtualHW.productCompatible"
#define HWUPGRADE_TOOLS_DEVICE "tools.upgradeAware"
#define HWUPGRADE_TOOLS_UPGRADE_DEVICE "tools.autoUpgrade"
#define HWUPGRADE_TOOLS_CD_DEVICE "tools.cdImage"

/* Settings. */
#define HWUPGRADE_SETTING_HW_VERSION "virtualHW.version"          /* integer, 1 */
#define HWUPGRADE_SETTING_NO_TOOLS_CHECK "hwUpgrade.noToolsCheck"  /* boolean, FALSE */
#define HWUPGRADE_SETTING_SKIP_TOOLS_CD "hwUpgrade.skipToolsCd"    /* boolean, FALSE */
#define HWUPGRADE_SETTING_LEVEL "hwUpgrade.level"                  /* integer, 1 */
#define HWUPGRADE_SETTING_LOG_CHECK "hwUpgrade.logPowerOnCheck"    /* boolean, FALSE */

/* Help topics of the messages. */
#define HWUPGRADE_TOPIC_TOOLS_FIRST 98
#define HWUPGRADE_TOPIC_TOOLS_UPDATE 99
#define HWUPGRADE_TOPIC_UNSUPPORTED 100

/* The guests whose tools must be updated before the upgrade (ended by -1). */
#define HWUPGRADE_TOOLS_FIRST_GUESTS {0x500B, 0x500C, 0x500D, -1}
/* The guest-table groups of the tools question: a guest outside the first or in the second goes on. */
#define HWUPGRADE_GUESTS_TOOLS_QUESTION 0x000780000000FFF8ull
#define HWUPGRADE_GUESTS_NO_TOOLS 0x0000000070000000ull

/* The tools images under the installation directory. */
#define HWUPGRADE_TOOLS_IMAGE_FMT "%s\\toolsImages\\"

#define HWUPGRADE_BUTTON_YES "@&!*@*@(button.yes)_Yes"
#define HWUPGRADE_BUTTON_NO "@&!*@*@(button.no)_No"

#define HWUPGRADE_MSG_POWERED_ON                                                         \
   "@&!*@*@(msg.hwUpgrade.poweredOn)The virtual hardware cannot be upgraded while the "  \
   "virtual machine is powered on.\n"
#define HWUPGRADE_MSG_DISKS_UNSUPPORTED                                                  \
   "@&!*@*@(msg.hwUpgrade.disksUnsupported)A disk of this virtual machine was made by a " \
   "version of %s that this %s does not support. The disks and their versions:\n%s"
#define HWUPGRADE_MSG_CONFIG_UNSUPPORTED                                                 \
   "@&!*@*@(msg.hwUpgrade.configUnsupported)This %s does not support the virtual "        \
   "hardware of this virtual machine. Open it with a version of %s that does. See %s\n"
#define HWUPGRADE_MSG_NO_UNDO_INFO                                                       \
   "@&!*@*@(msg.hwUpgrade.noUndoInfo)The state files of this virtual machine cannot be "  \
   "read.\n"
#define HWUPGRADE_MSG_CONVERT_STATE                                                      \
   "@&!*@*@(msg.hwUpgrade.convertState)The suspended state of this virtual machine must " \
   "be converted for the new virtual hardware. Convert it and go on?"
#define HWUPGRADE_MSG_UNDO_STATE                                                         \
   "@&!*@*@(msg.hwUpgrade.undoState)This virtual machine keeps undo state that cannot "   \
   "be reverted to after the upgrade. Go on?"
#define HWUPGRADE_MSG_TOOLS_FIRST                                                        \
   "@&!*@*@(msg.hwUpgrade.toolsFirst)Update the guest tools of this virtual machine "     \
   "before upgrading its virtual hardware. See %s\n"
#define HWUPGRADE_MSG_TOOLS_QUESTION                                                     \
   "@&!*@*@(msg.hwUpgrade.toolsQuestion)The guest tools of this virtual machine may not " \
   "work with the new virtual hardware. Upgrade anyway?"
#define HWUPGRADE_MSG_CONFIRM                                                            \
   "@&!*@*@(msg.hwUpgrade.confirm)The upgrade of the virtual hardware cannot be undone, " \
   "and older versions of %s cannot run this virtual machine afterwards. Upgrade now?"
#define HWUPGRADE_MSG_UP_TO_DATE                                                         \
   "@&!*@*@(msg.hwUpgrade.upToDate)The virtual hardware of this virtual machine is up "   \
   "to date.\n"
#define HWUPGRADE_MSG_UPDATE_TOOLS                                                       \
   "@&!*@*@(msg.hwUpgrade.updateTools)Update the guest tools of this virtual machine to " \
   "use its virtual hardware with %s. See %s\n"
#define HWUPGRADE_MSG_GUEST_5005                                                         \
   "@&!*@*@(msg.hwUpgrade.guest5005)Reinstall the guest tools after the guest has found " \
   "its new devices. See %s\n"
#define HWUPGRADE_MSG_GUEST_5004                                                         \
   "@&!*@*@(msg.hwUpgrade.guest5004)Let the guest install its new devices, then update " \
   "its guest tools. See %s\n"
#define HWUPGRADE_MSG_GUEST_5003                                                         \
   "@&!*@*@(msg.hwUpgrade.guest5003)The guest asks for its installation disc for the "   \
   "new devices; update the guest tools afterwards. See %s\n"
#define HWUPGRADE_MSG_GUEST_OTHER                                                        \
   "@&!*@*@(msg.hwUpgrade.guestOther)Update the guest tools once the guest has started " \
   "on its new virtual hardware. See %s\n"
#define HWUPGRADE_MSG_LEGACY                                                             \
   "@&!*@*@(msg.hwUpgrade.legacy)The devices of the older virtual hardware stay in this " \
   "virtual machine. See %s\n"
#define HWUPGRADE_MSG_CANNOT_CONVERT                                                     \
   "@&!*@*@(msg.hwUpgrade.cannotConvert)The disks of this virtual machine are in an "     \
   "undo mode that this %s cannot convert. Make them persistent with the version of %s "  \
   "that made them.\n"
