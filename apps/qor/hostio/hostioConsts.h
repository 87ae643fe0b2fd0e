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
#define VMSTATE_DEVICE_ARRAY "qor/cfgState/val/dev/#"
#define VMSTATE_DEVICE_NAME "name"
#define VMSTATE_DEVICE_GUEST_CONTROL "media/removable/allowGuestConnectionControl"

/* ---- guest OS at power-on (guestOS.cpp) ---- */

#define GUESTOS_KEY "guestOS"
#define GUESTOS_OLD_KEY "guestOS.name"               /* the older key, migrated */
#define GUESTOS_OLD_KEY_MIGRATED "migrated"          /* left under the older key */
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
