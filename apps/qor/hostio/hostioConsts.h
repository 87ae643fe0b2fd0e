/*
 * hostioConsts.h --
 *
 *    The names that the VM process's guest channel modules choose for
 *    themselves: settings, device and checkpoint item names and the
 *    record/replay module names. The modules, their tests and the guest
 *    harness include this one header so each name is written once.
 */
#pragma once

/* ---- message channels (guestMsg.cpp) ---- */

/* Settings (typed configuration reads). */
#define GUESTMSG_SETTING_NO_SIZE_LIMIT "guestMsg.noSizeLimit"     /* boolean, FALSE */
#define GUESTMSG_SETTING_HIGH_BANDWIDTH "guestMsg.highBandwidth"  /* boolean, TRUE */
#define GUESTMSG_SETTING_IDLE_TIMEOUT "guestMsg.idleTimeout"      /* seconds, 30 */

/* The disabling setting of command 30 and of bulk entry 0 (no "guestIsolation" node). */
#define GUESTMSG_SETTING_DISABLE "guestMsgDisable"

/* The layer's device (its checkpoint group). */
#define GUESTMSG_DEVICE_NAME "guestMsg"

/* Checkpoint items of the device's group. */
#define GUESTMSG_ITEM_COUNT "channels"
#define GUESTMSG_ITEM_STATE "state"
#define GUESTMSG_ITEM_PROTOCOL "protocol"
#define GUESTMSG_ITEM_ACTIVITY "lastActivity"
#define GUESTMSG_ITEM_COOKIES_ON "cookiesOn"
#define GUESTMSG_ITEM_COOKIES "cookies"

/* Recorder modules: the bulk-transfer stream and the channel-state stream/object. */
#define GUESTMSG_REPLAY_BULK "guestMsg.bulk"
#define GUESTMSG_REPLAY_CHANNELS "guestMsg.channels"

/* ---- built-in guest-channel commands (guestCmds.cpp) ---- */

/* Disabling settings ("guestIsolation" nodes where the group has one). */
#define GUESTCMD_DISABLE_17 "osNotMacOSXServerDisable"
#define GUESTCMD_DISABLE_18 "osNotFoundDisable"
#define GUESTCMD_DISABLE_19 "getUUIdDisable"
#define GUESTCMD_DISABLE_25 "dbgPutChrDisable"
#define GUESTCMD_DISABLE_31 "getGdtrDisable"
#define GUESTCMD_DISABLE_32 "getIdtrDisable"
#define GUESTCMD_DISABLE_33 "getSelectorsDisable"
#define GUESTCMD_DISABLE_34 "idleHintDisable"
#define GUESTCMD_DISABLE_47 "backupEventDisable"
#define GUESTCMD_DISABLE_48 "checkForceBIOSSetupDisable"
#define GUESTCMD_DISABLE_50 "biosBBSDisable"
#define GUESTCMD_DISABLE_52 "biosIsGOSDarwin"
#define GUESTCMD_DISABLE_54 "firmwareInitDisable"
#define GUESTCMD_DISABLE_64 "toolsAutoInstallDisable"

/* Settings the commands read. */
#define GUESTCMD_SETTING_DEBUG_CHAR "guestChan.debugChar"     /* boolean, FALSE: registers 25 */
#define GUESTCMD_DEVICE_17 "smc.present"   /* the device setting of command 17 */
#define GUESTCMD_SETTING_IDLE_HINT "guestChan.idleHint"       /* per-guest-OS boolean (34) */
#define GUESTCMD_SETTING_IDLE_HINT_SMP "guestChan.idleHintSmp"  /* boolean, TRUE (34) */

/* VMDB values under the VM's tree. */
#define GUESTCMD_VMDB_OS_NOT_FOUND "qor/gosInstalledStatus"   /* command 18 writes "notFound" */
#define GUESTCMD_VMDB_OS_NOT_FOUND_TEXT "notFound"
#define GUESTCMD_VMDB_SNAPSHOT_ALLOWED "qor/snapshot/powerOffActionEnabled"   /* 47 subcommand 0 */
#define GUESTCMD_VMDB_FIRMWARE "qor/cfgState/val/bios/"       /* 48 and 50 */
#define GUESTCMD_VMDB_ONE_SHOT "forceSetupOnce"               /* 48: boolean B */
#define GUESTCMD_VMDB_NUMBER "bootDelay"                      /* 48: integer N */
#define GUESTCMD_VMDB_CLASSES "bootDeviceClasses"             /* 50/0: T0 */
#define GUESTCMD_VMDB_ORDER_A "bootOrder"                     /* 50/1: T1 */
#define GUESTCMD_VMDB_ORDER_B "hddOrder"                      /* 50/2: T2 */
#define GUESTCMD_VMDB_NUMBER_3 "bootRetryDelay"               /* 50/3: N3 */

/* Command 50's words. */
#define GUESTCMD_ALLOW_PREFIX "allow:"
#define GUESTCMD_DENY_PREFIX "deny:"
#define GUESTCMD_CLASS_WORD_1 "cdrom"
#define GUESTCMD_CLASS_WORD_2 "hdd"
#define GUESTCMD_CLASS_WORD_3 "floppy"
#define GUESTCMD_ORDER_B_PREFIX_3 "ata"    /* "ata<a>:<b>" */
#define GUESTCMD_ORDER_B_PREFIX_4 "scsi"   /* "scsi<n> <unit>": a PCI device name and a unit */
#define GUESTCMD_LIST_DELIMITERS " ,;\t"
#define GUESTCMD_ENTRY_DELIMITERS ":. "

/* Command 47's snapshot. */
#define GUESTCMD_SNAPSHOT_NAME "Guest snapshot"
#define GUESTCMD_SNAPSHOT_DESCRIPTION "Taken at the guest's request"

/* Command 18's two messages (a device's file locked by another program, or not). */
#define GUESTCMD_MSG_OS_NOT_FOUND_LOCKED                                                 \
   "[msg.guestChan.osNotFoundLocked]No operating system was found. A disk of this "      \
   "virtual machine is locked by another program."
#define GUESTCMD_MSG_OS_NOT_FOUND                                                        \
   "[msg.guestChan.osNotFound]No operating system was found. If you have an "            \
   "installation disc, insert it and restart the virtual machine."

/* ---- VM state values (vmState.cpp): nodes under the VM's tree ---- */

#define VMSTATE_INSTALL_STATE "qor/guestTools/installState/val"
#define VMSTATE_INSTALL_TEXT_NONE "none"            /* kind 0 */
#define VMSTATE_INSTALL_TEXT_INITIATED "initiated"  /* kind 12 */
#define VMSTATE_INSTALL_TEXT_OTHER "none"           /* any other kind but 5 */
#define VMSTATE_INSTALL_FLAG "qor/guestTools/installerActive"
#define VMSTATE_TOOLS_VERSION "guest/guestInfo/config/toolsVersion"
#define VMSTATE_DATA_FILE_PATH "qor/guestTools/customPath"
#define VMSTATE_DEVICE_RECORD "qor/guestTools/marlitState/"   /* state, errorCode, errorMsgSize, errorMsg */
/*
 * The request handlers' single values (VmState_*LevelA ... VmState_*StringL).
 * The two levels are the guest tools' levels of the two directions of the
 * data exchange (guestXfer.h), which refuses its requests below level 3.
 */
#define VMSTATE_LEVEL_A "qor/guestXfer/a/toolsLevel"
#define VMSTATE_LEVEL_B "qor/guestXfer/b/toolsLevel"
#define VMSTATE_INT_C "qor/guestTools/guestRequest/intC"
#define VMSTATE_BOOL_D "qor/guestTools/guestRequest/boolD"
#define VMSTATE_STRING_G "qor/guestTools/guestRequest/stringG"
#define VMSTATE_STRING_H "qor/guestTools/guestRequest/stringH"
#define VMSTATE_INT_I "qor/guestTools/guestRequest/intI"
#define VMSTATE_STRING_L "qor/guestTools/guestRequest/stringL"
/* The platform device's text, from the tree root. */
#define VMSTATE_DEVICE_TEXT "qor/guestTools/deviceText"
#define VMSTATE_DEVICE_ARRAY "qor/cfgState/val/dev/#"
#define VMSTATE_DEVICE_NAME "name"
#define VMSTATE_DEVICE_GUEST_CONTROL "media/removable/allowGuestConnectionControl"

/* ---- guest OS at power-on (guestOS.cpp) ---- */

#define GUESTOS_KEY "guestOS"
#define GUESTOS_OLD_KEY "guestOS.name"               /* the older key, migrated */
#define GUESTOS_OLD_KEY_MIGRATED "migrated"          /* left under the older key */
/* The guest a machine without either key runs as at power-on: the name table's generic guest. */
#define GUESTOS_FALLBACK_NAME "other"
#define GUESTOS_NOTICE_SETTING "guestOS.notice"      /* boolean, FALSE: the one-time notice */
#define GUESTOS_NOTICE_MASK 0x000780000000FFF8ull   /* bits 3-15 and 47-50 */
#define GUESTOS_MSG_MIGRATE                                                              \
   "@&!*@*@(msg.guestOS.migrate)The guest operating system \"%s\" is kept under an "     \
   "older setting. It will be moved to the current one."
#define GUESTOS_MSG_NONE                                                                 \
   "@&!*@*@(msg.guestOS.none)No guest operating system is configured. Set one in the "   \
   "virtual machine's settings."
#define GUESTOS_MSG_UNKNOWN                                                              \
   "@&!*@*@(msg.guestOS.unknown)The guest operating system \"%s\" is not known. Set "    \
   "one in the virtual machine's settings."
#define GUESTOS_MSG_NOTICE                                                               \
   "@&!*@*@(msg.guestOS.notice)%s: install the guest tools in this virtual machine for "  \
   "the best performance."

/* ---- VM identity (vmUuid.cpp) ---- */

#define VMUUID_SETTING_MACHINE "uuid.bios"
#define VMUUID_SETTING_LOCATION "uuid.location"
#define VMUUID_SETTING_ACTION "uuid.action"
#define VMUUID_ACTION_KEEP "keep"
#define VMUUID_ACTION_CREATE "create"
#define VMUUID_ACTION_ASK "ask"
#define VMUUID_SETTING_NEW_SCHEME "uuid.locationScheme3"   /* device setting: scheme 3 for new locations */
#define VMUUID_DEVICE_NAME "vmUuid"
#define VMUUID_ITEM "uuid"
#define VMUUID_MSG_MOVED                                                                 \
   "@&!*@*@(msg.uuid.moved)The virtual machine \"%s\" may have been moved or copied. "   \
   "To configure certain management and networking features, the product needs to know " \
   "which. Did you move this virtual machine, or did you copy it?"

/* ---- the core's commands on the channel (guestChan.cpp) ---- */

#define GUESTCHAN_DISABLE_16 "getTimeDisable"
#define GUESTCHAN_DISABLE_49 "stopCatchupDisable"
#define GUESTCHAN_DISABLE_51 "getApparentHzDisable"   /* also bulk entry 1 */
#define GUESTCHAN_DISABLE_53 "lazyTimerEmulationDisable"
#define GUESTCHAN_CORE_PRODUCTS 0x41ull              /* the products that have command 53 */

/* ---- paced character back end (pacedChar.cpp) ---- */

/* The marker setting: the name of the device whose paced back end is open. */
#define PACEDCHAR_SETTING_MARKER "pacedChar.openDevice"
/* Options read at open for the device's use. */
#define PACEDCHAR_SETTING_OPTION_A "pacedChar.keepOpen"     /* boolean, FALSE */
#define PACEDCHAR_SETTING_OPTION_B "pacedChar.hardwareFlow" /* boolean, TRUE */
#define PACEDCHAR_SETTING_OPTION_C "pacedChar.timeout"      /* integer, 60 */
/* The back end's name text. */
#define PACEDCHAR_NAME "pacedChar"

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

/* ---- guest variables (guestVar.cpp) ---- */

/* A variable's configuration name: the prefix and its own name. */
#define GUESTVAR_PREFIX CONFIG_GUESTVAR_PREFIX
/* The limit of all variables' sizes together: integer, 0 none, negative counts as 0. */
#define GUESTVAR_SETTING_LIMIT "guestVariables.maxSize"
#define GUESTVAR_DEFAULT_LIMIT 1048576
/* The mirror below the VM root: one element "#<own name>" a variable. */
#define GUESTVAR_PATH_WORD "guestVariableList"
#define GUESTVAR_VMDB_PATH "guest/" GUESTVAR_PATH_WORD "/var/"
/* The reply texts of the result codes 1-5, and of any other. */
#define GUESTVAR_TEXT_TOO_LARGE "Too much data"
#define GUESTVAR_TEXT_BAD_NAME "Invalid name"
#define GUESTVAR_TEXT_BAD_VALUE "Invalid value"
#define GUESTVAR_TEXT_NOT_SET "No value found"
#define GUESTVAR_TEXT_STORE_FAILED "Store failed"
#define GUESTVAR_TEXT_UNKNOWN "Unknown status"

/* ---- host session window (sessionWindow.cpp) ---- */

/* The window thread's name, the window class and the window's title. */
#define SESSIONWIN_THREAD_NAME "sessionWindow"
#define SESSIONWIN_CLASS_NAME "PelqarQorSessionWindow"
#define SESSIONWIN_TITLE "Pelqar VM session window"
/* Whether a host shutdown stops the machine and waits for it: boolean, FALSE. */
#define SESSIONWIN_SETTING_SHUTDOWN_WAIT "hostShutdown.waitForStop"
/* The reason shown while the shutdown waits, formatted with the display name setting. */
#define SESSIONWIN_SETTING_NAME "displayName"
#define SESSIONWIN_REASON_FORMAT "Stopping the virtual machine \"%s\"."
/* The system's window library and its shutdown-block reason functions. */
#define SESSIONWIN_WINDOW_LIBRARY "user32.dll"
#define SESSIONWIN_REASON_CREATE "ShutdownBlockReasonCreate"
#define SESSIONWIN_REASON_DESTROY "ShutdownBlockReasonDestroy"
/* The stop request's message. */
#define SESSIONWIN_STOP_MESSAGE "The host is shutting down: stopping the virtual machine.\n"
/* The timer's id and period, and the longest shutdown wait (milliseconds). */
#define SESSIONWIN_TIMER_ID 1
#define SESSIONWIN_TIMER_MS 1000
#define SESSIONWIN_SHUTDOWN_WAIT_MS 120000

/* ---- the core's handlers run from the poll loop (namedHandler.cpp) ---- */

/* The item name of handler n: the prefix and the number. */
#define NAMEDHANDLER_PREFIX "coreHandler"
/* Handler 0: the core's resume after the host slept. */
#define NAMEDHANDLER_RESUME 0

/* ---- the host's session notices on the system bus (sessionNotices.cpp) ---- */

/* The login manager's bus name, object, interface and signals. */
#define SESSIONNOTICE_BUS_NAME "org.freedesktop.login1"
#define SESSIONNOTICE_PATH "/org/freedesktop/login1"
#define SESSIONNOTICE_INTERFACE "org.freedesktop.login1.Manager"
#define SESSIONNOTICE_SHUTDOWN "PrepareForShutdown"
#define SESSIONNOTICE_SLEEP "PrepareForSleep"
/* How long one wait for the bus lasts before the listener looks at its stop flag (ms). */
#define SESSIONNOTICE_WAIT_MS 100
/* How long the bus may take to name the login manager's owner. */
#define SESSIONNOTICE_OWNER_WAIT_MS 5000
