/*
 * guestChanConsts.h --
 *
 *    The names that the VM process's guest channel modules choose for
 *    themselves: settings, device and checkpoint item names, VMDB values
 *    and the record/replay module names. The modules, their tests and the
 *    guest harness include this one header so each name is written once.
 */
#pragma once

#include "qor/guestos/guestOSSettings.h"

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

/* ---- the core's commands on the channel (guestChan.cpp) ---- */

#define GUESTCHAN_DISABLE_16 "getTimeDisable"
#define GUESTCHAN_DISABLE_49 "stopCatchupDisable"
#define GUESTCHAN_DISABLE_51 "getApparentHzDisable"   /* also bulk entry 1 */
#define GUESTCHAN_DISABLE_53 "lazyTimerEmulationDisable"
#define GUESTCHAN_CORE_PRODUCTS 0x41ull              /* the products that have command 53 */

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
