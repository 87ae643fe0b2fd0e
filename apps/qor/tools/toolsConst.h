/*
 * toolsConst.h --
 *
 *    The fixed words of the guest tools service, shared by the service,
 *    its tests and the service's later handlers: the request words with
 *    their slots and disabling settings, the listener names, the texts
 *    queued to listeners, the option names, the guest variable, the
 *    checkpoint items, the VMDB nodes the service reads and writes, and
 *    the reply texts of the request handlers.
 */
#pragma once

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestVar.h"

/* --- the guest listeners --- */

#define TOOLS_LISTENER_SYSTEM GUESTRPC_LISTENER_SYSTEM    /* 7 characters */
#define TOOLS_LISTENER_UI "desktop-ui"                    /* 10 */
#define TOOLS_LISTENER_SESSION GUESTRPC_LISTENER_SESSION  /* 11 */
#define TOOLS_LISTENER_UPGRADER "tools-upgrader"          /* 14 */
#define TOOLS_LISTENER_SSO "sso-agent"                    /* 9 */
#define TOOLS_LISTENER_SHARES "filesharer"                /* 10 */

/* Queued to a listener on its first connection (20 characters). */
#define TOOLS_TEXT_GREETING "tools.hostHello v1.0"
/* Queued to every announcing listener while the configuration cannot be written (14). */
#define TOOLS_TEXT_READ_ONLY "readonly.cfg 1"
/* The one-time notice to the stored listener (14). */
#define TOOLS_TEXT_NOTICE "tools.notice 1"
/* Queued to the system agent when the host starts the staged procedure (14). */
#define TOOLS_TEXT_STAGE_START "proc.stage.run"

/* The guest variable that tells the guest its tools state. */
#define TOOLS_GUESTVAR_STATE GUESTVAR_PREFIX "toolsState"
#define TOOLS_GUESTVAR_UNKNOWN "unknown"

/* --- settings --- */

#define TOOLS_SETTING_STATS_PERIOD "tools.heartbeatStatsPeriod"  /* seconds, default 5 */
#define TOOLS_SETTING_RESEND_PERIOD "tools.optionResendPeriod"   /* seconds, default 30 */
#define TOOLS_SETTING_HIDE_FULL_CAP "tools.hideFullCapability"   /* boolean, default false */
#define TOOLS_SETTING_SHARED_FOLDERS "tools.sharedFolders.enabled"

/* --- names of the service's parts --- */

#define TOOLS_DEVICE_NAME "guestTools"
#define TOOLS_PASSTHROUGH_DEVICE_NAME "guestToolsPassthrough"
#define TOOLS_STATS_NAME "tools.heartbeats"
#define TOOLS_STATS_GROUP "tools"
#define TOOLS_STATS_DESCRIPTION "guest tools heartbeats"
#define TOOLS_STREAM_VERSION "tools.version"
#define TOOLS_STREAM_COUNTER "tools.counter"
#define TOOLS_SHARED_RECORD "toolsState"

/* Checkpoint items of the service's group. */
#define TOOLS_ITEM_STATE "tools.state"
#define TOOLS_ITEM_READY "tools.ready"
#define TOOLS_ITEM_COUNTER "tools.counter"

/* --- VMDB nodes, relative to the VM root --- */

#define TOOLS_NODE_BASE "qor/guestTools/"
#define TOOLS_PATH_COMMAND TOOLS_NODE_BASE "command/text"
#define TOOLS_PATH_PROCEDURE_REQUEST TOOLS_NODE_BASE "procedure/request"
#define TOOLS_PATH_ENCODED_SETTINGS TOOLS_NODE_BASE "encodedSettings"
#define TOOLS_PATH_COUNTER TOOLS_NODE_BASE "counter"
#define TOOLS_PATH_STAGE TOOLS_NODE_BASE "procedure/stage"
/* The siblings of the procedure request. */
#define TOOLS_PROCEDURE_START "start"
#define TOOLS_PROCEDURE_RESUME "resume"
/* The log ring: ten nodes 0 to 9. */
#define TOOLS_LOG_RING_FORMAT TOOLS_NODE_BASE "guestLog/line%d"
/* The flag of the passthrough device (30 characters). */
#define TOOLS_PATH_PASSTHROUGH_DONE TOOLS_NODE_BASE "passthroughDone"
/* The boolean slot 62 answers. */
#define TOOLS_PATH_WINDOW_ACTIVE TOOLS_NODE_BASE "currentStatus/plenarActive"
/* The listener states: 0 gone, 1 connected, 2 not answering. */
#define TOOLS_LISTENER_STATE_BASE TOOLS_NODE_BASE "toolsAppsRunning/"
/* The options' nodes. */
#define TOOLS_OPTION_NODE_BASE TOOLS_NODE_BASE "options/"

/* --- guest request words (slot: word) and their disabling settings --- */

#define TOOLS_CMD_BASIC_CAP "tools.caps.basicPower"          /* 10 */
#define TOOLS_CMD_READY "tools.ready"                        /* 11 */
#define TOOLS_CMD_VERSION "tools.version"                    /* 12 */
#define TOOLS_CMD_ANNOUNCE "tools.listener.announce"         /* 15 */
#define TOOLS_CMD_SET_OPTION "tools.option.set"              /* 16 */
#define TOOLS_CMD_POWER_DONE "tools.powerDone"               /* 17 */
#define TOOLS_CMD_FULL_CAP "tools.caps.fullPower"            /* 18 */
#define TOOLS_CMD_QUERY_TRUE "tools.query.alive"             /* 26 */
#define TOOLS_CMD_DISPLAY_SIZES "caps.displaySizes"          /* 27 */
#define TOOLS_CMD_LISTENER_DISPLAY "caps.listenerDisplay"    /* 28 */
#define TOOLS_CMD_MIN_DISPLAY "guest.minDisplaySize"         /* 29 */
#define TOOLS_CMD_COLOR_DEPTH "caps.colorDepth"              /* 30 */
#define TOOLS_CMD_PRINTERS "caps.printers"                   /* 31 */
#define TOOLS_CMD_DISPLAY_OFF "guest.displayOff"             /* 32 */
#define TOOLS_CMD_STORE_LISTENER "tools.notice.listener"     /* 33 */
#define TOOLS_CMD_GUEST_INFO "guest.info"                    /* 34 */
#define TOOLS_CMD_LISTENER_FLAG "tools.listener.flag"        /* 36 */
#define TOOLS_CMD_QUERY_UNMANAGED "tools.query.unmanaged"    /* 38 */
#define TOOLS_CMD_TEMP_DIR_VERSION "guest.tempDirVersion"    /* 41 */
#define TOOLS_CMD_QUERY_FIXED "tools.query.hostKind"         /* 42 */
#define TOOLS_CMD_SETUP_STATE "guest.setupState"             /* 43 */
#define TOOLS_CMD_QUERY_FIXED2 "tools.query.hostKind2"       /* 44 */
#define TOOLS_CMD_WINDOW_LEVEL "caps.windowLevel"            /* 50 */
#define TOOLS_CMD_HOST_VERSION "tools.query.hostVersion"     /* 51 */
#define TOOLS_CMD_INSTALL_NOTICE "guest.installNotice"       /* 52 */
#define TOOLS_CMD_SETUP_ERROR "guest.setupError"             /* 53 */
#define TOOLS_CMD_SHARED_FOLDERS "guest.sharedFolders"       /* 54 */
#define TOOLS_CMD_LOG "guest.log"                            /* 58 */
#define TOOLS_CMD_UPDATE "guest.update"                      /* 59 */
#define TOOLS_CMD_OPEN_URL "caps.openUrl"                    /* 60 */
#define TOOLS_CMD_SHUTDOWN_UPGRADE "caps.shutdownUpgrade"    /* 61 */
#define TOOLS_CMD_QUERY_WINDOW "tools.query.windowActive"    /* 62 */
#define TOOLS_CMD_REPORT_ALL "tools.reportAll"               /* 63 */
#define TOOLS_CMD_TEXT_LIST "guest.textList"                 /* 64 */
#define TOOLS_CMD_CAPS "caps.list"                           /* 65 */
#define TOOLS_CMD_UPGRADE_OFFERED "tools.query.upgrade"      /* 66 */
#define TOOLS_CMD_TEMP_DIR "guest.tempDir"                   /* 67 */
#define TOOLS_CMD_AUTO_UPGRADE "caps.autoUpgrade"            /* 70 */
#define TOOLS_CMD_COUNT_EVENT "guest.countEvent"             /* 71 */
#define TOOLS_CMD_ENCODED_ARRAY "guest.encodedArray"         /* 73 */
#define TOOLS_CMD_ENCODED_ENTRY "guest.encodedEntry"         /* 74 */
#define TOOLS_CMD_ENCODED_NODE "guest.encodedNode"           /* 77 */
#define TOOLS_CMD_STAGE "guest.stage"                        /* 78 */
#define TOOLS_CMD_DISABLED "guest.disabled"                  /* 79 */
#define TOOLS_CMD_ENCODED_BOOL "guest.encodedBool"           /* 81 */
#define TOOLS_CMD_ENCODED_RECORD "guest.encodedRecord"       /* 82 */
#define TOOLS_CMD_PASSTHROUGH "device.passthrough"           /* 83 */
#define TOOLS_CMD_PASSTHROUGH_DONE "device.passthroughDone"  /* 89 */
#define TOOLS_CMD_TRIPLE "guest.triple"                      /* 90 */
#define TOOLS_CMD_TRIPLE_ACK "guest.tripleAck"               /* 91 */
#define TOOLS_CMD_TRANSFER_BEGIN "transfer.begin"            /* 92 */
#define TOOLS_CMD_TRANSFER_CHUNK "transfer.chunk"            /* 93 */
#define TOOLS_CMD_TRANSFER_END "transfer.end"                /* 94 */

/* A request word's disabling setting: "guestrpc." word ".disable". */
#define TOOLS_DISABLE(word) "guestrpc." word ".disable"

/* --- guest update texts --- */

/* The prefix words of the twelve record kinds of an update batch. */
#define TOOLS_UPDATE_ADD "item.add "           /* 0 */
#define TOOLS_UPDATE_MOVE "item.move "         /* 1 */
#define TOOLS_UPDATE_REMOVE "item.remove "     /* 2 */
#define TOOLS_UPDATE_SHAPE "item.shape "       /* 3 */
#define TOOLS_UPDATE_TITLE "item.title "       /* 4 */
#define TOOLS_UPDATE_ORDER "item.order"        /* 5: the count follows the first space */
#define TOOLS_UPDATE_STATE "item.state "       /* 6 */
#define TOOLS_UPDATE_TYPE "item.type "         /* 7 */
#define TOOLS_UPDATE_ICON "item.icon "         /* 8 */
#define TOOLS_UPDATE_DESKTOP "item.desktop "   /* 9 */
#define TOOLS_UPDATE_VALUE "item.value "       /* 10 */
#define TOOLS_UPDATE_FOCUS "item.focus "       /* 11 */
/* The two keys of a kind-0 record's tokens (11 and 9 characters). */
#define TOOLS_UPDATE_KEY_FIRST "windowName="
#define TOOLS_UPDATE_KEY_SECOND "appClass="
/* The two commands that ask the session agent for an update batch, by variant. */
#define TOOLS_UPDATE_REQUEST_FULL "update.request full"
#define TOOLS_UPDATE_REQUEST_CHANGES "update.request changes"
/* The guest boolean that says updates are supported (slot 54's value). */
#define TOOLS_UPDATE_SUPPORTED_NODE "hgfsEnabled"
#define TOOLS_UPDATE_SUPPORTED_BASE TOOLS_NODE_BASE "currentStatus/"

/* --- structured guest information --- */

/* The guest information nodes, relative to the VM root (kind 7 has the second base). */
#define TOOLS_INFO_BASE "guest/guestInfo/config/"
#define TOOLS_INFO_BASE2 "guest/guestInfo/stats/"
#define TOOLS_INFO_DNS_NAME "dnsName"          /* 1 */
#define TOOLS_INFO_NICS "nicInfo"              /* 2 and 9 */
#define TOOLS_INFO_DISKS "diskInfo"            /* 3 */
#define TOOLS_INFO_BUILD "buildNumber"         /* 4 */
#define TOOLS_INFO_OS_FULL "osNameFull"        /* 5 */
#define TOOLS_INFO_OS "osName"                 /* 6 */
#define TOOLS_INFO_UPTIME "uptime"             /* 7 */
#define TOOLS_INFO_RESERVED "reserved"         /* 8: nothing is stored */
/* Element paths below the node (i: entry, j: its sub-item). */
#define TOOLS_INFO_NIC_NAME "%s%s/#%d/macAddress"
#define TOOLS_INFO_NIC_ITEM "%s%s/#%d/ipList/#%d/ipAddress"
#define TOOLS_INFO_NIC_FAMILY "%s%s/#%d/ipList/#%d/ipAddressFamily"
#define TOOLS_INFO_NIC_MASK "%s%s/#%d/ipList/#%d/ipSubnetMask"
#define TOOLS_INFO_DISK_NAME "%s%s/#%d/mountPoint"
#define TOOLS_INFO_DISK_FREE "%s%s/#%d/freeBytes"
#define TOOLS_INFO_DISK_TOTAL "%s%s/#%d/totalBytes"
/* The fixed nodes of slots 77, 73 and 74. */
#define TOOLS_PATH_ENCODED_FLAG TOOLS_NODE_BASE "encodedFlag"
#define TOOLS_PATH_MERGED TOOLS_NODE_BASE "mergedEntries/"
#define TOOLS_PATH_NAMED_LISTS TOOLS_NODE_BASE "namedLists/"
/* Slot 74 runs only with this setting (default false). */
#define TOOLS_SETTING_NAMED_LISTS "tools.namedLists.enabled"
/* The most an upload may hold (128 MiB). */
#define TOOLS_UPLOAD_MAX 0x8000000

/* Reply texts of the structured information requests. */
#define TOOLS_TEXT_TOO_SHORT "Argument too short"
#define TOOLS_TEXT_MALFORMED "Malformed argument"
#define TOOLS_TEXT_NO_MEMORY "Out of memory"
#define TOOLS_TEXT_BAD_KIND "Unknown information kind"
#define TOOLS_TEXT_BAD_TABLE "Invalid table"
#define TOOLS_TEXT_UNKNOWN_NODE "Unknown information node"
#define TOOLS_TEXT_INVALID_TEXT "Invalid text"
#define TOOLS_TEXT_STORE_FAILED "Could not store the information"
#define TOOLS_TEXT_DECODE_FAILED "Could not decode the argument"
#define TOOLS_TEXT_PUBLISH_FAILED "Could not publish"
#define TOOLS_TEXT_NOT_ALLOWED "Not allowed"
#define TOOLS_TEXT_UPLOAD_EMPTY "Empty upload"
#define TOOLS_TEXT_UPLOAD_TOO_LARGE "Upload too large"
#define TOOLS_TEXT_UPLOAD_WRONG "Wrong upload"
#define TOOLS_TEXT_UPLOAD_WRONG_CHUNK "Wrong chunk"
#define TOOLS_TEXT_UPLOAD_NONE "No upload"
#define TOOLS_TEXT_UPLOAD_TOO_MUCH "Too much data"
#define TOOLS_TEXT_UPLOAD_INCOMPLETE "Upload incomplete"

/* --- reply texts --- */

#define TOOLS_TEXT_UNEXPECTED_ARGUMENT GUESTRPC_TEXT_NO_ARGUMENT_EXPECTED
#define TOOLS_TEXT_MISSING_ARGUMENT "Missing argument"
#define TOOLS_TEXT_INVALID_ARGUMENT "Invalid argument"
#define TOOLS_TEXT_INVALID_INTEGER "Invalid integer argument"
#define TOOLS_TEXT_INVALID_SECOND "Invalid second integer argument"
#define TOOLS_TEXT_FAILED "Failed"
#define TOOLS_TEXT_BAD_ARGUMENT "Expected one character"
#define TOOLS_TEXT_BAD_STAGE "Expected one digit"
#define TOOLS_TEXT_MISSING_TEXT "Missing text"
#define TOOLS_TEXT_DEVICE_FAILED "Device command failed"
#define TOOLS_TEXT_FIXED_ANSWER "hosted"
#define TOOLS_TEXT_OPTION_SYNTAX "Expected an option name, its current value and a new value"
#define TOOLS_TEXT_OPTION_UNKNOWN "Unknown option"
#define TOOLS_TEXT_OPTION_NOT_SETTABLE "Option cannot be set by the guest"
#define TOOLS_TEXT_OPTION_CHANGED "Value changed meanwhile"
/* The two-number token of the capability list: index and value. */
#define TOOLS_CAPS_TOKEN_FORMAT "%u=%u"

/* --- tools options (guest-visible names) --- */

#define TOOLS_OPTION_SYNC_TIME "synctime"
#define TOOLS_OPTION_PERIODIC "periodic.report"       /* A, resent while the tools run */
#define TOOLS_OPTION_SYNC_PERIOD "synctime.period"    /* B */
#define TOOLS_OPTION_SCRIPT_ON "script.poweron"       /* C */
#define TOOLS_OPTION_SCRIPT_OFF "script.poweroff"     /* D */
#define TOOLS_OPTION_COPY_PASTE "copypaste"           /* E */
#define TOOLS_OPTION_UPGRADE_LEVEL "upgrade.level"    /* F */
#define TOOLS_OPTION_LOG_LEVEL "log.level"            /* G */
#define TOOLS_OPTION_DISPLAY_FREE "display.free"      /* H */
#define TOOLS_OPTION_RESERVED "reserved"              /* I */
#define TOOLS_OPTION_WINDOW_MODE "window.mode"        /* J */
#define TOOLS_OPTION_SHARES "share.enabled"           /* K */
#define TOOLS_OPTION_DND "dnd.enabled"                /* L */
#define TOOLS_OPTION_CLIPBOARD "clipboard.enabled"    /* M */
#define TOOLS_OPTION_AUTOLOGON "autologon.enabled"    /* N */
#define TOOLS_OPTION_PRINTERS "printer.enabled"       /* O */
#define TOOLS_OPTION_MONITOR "monitor.enabled"        /* P */
#define TOOLS_OPTION_SETUP_FINISHED "setup.finished"  /* Q */
#define TOOLS_OPTION_SETUP_COMPLETE "setup.complete"  /* Tools_IsSetupComplete */
/* The third answer of the window mode option. */
#define TOOLS_TEXT_WINDOW_PARTIAL "partial"

/* Configuration keys of the configuration-backed options. */
#define TOOLS_KEY_SYNC_TIME "tools.syncTime"
#define TOOLS_KEY_SYNC_TIME_PREF "pref.tools.syncTime"
#define TOOLS_KEY_PERIODIC "tools.periodicReport"
#define TOOLS_KEY_SYNC_PERIOD "tools.syncTime.period"
#define TOOLS_KEY_SCRIPT_ON "tools.script.powerOn"
#define TOOLS_KEY_SCRIPT_OFF "tools.script.powerOff"
#define TOOLS_KEY_COPY_PASTE "tools.copyPaste"
#define TOOLS_KEY_UPGRADE_LEVEL "tools.upgradeLevel"
#define TOOLS_KEY_LOG_LEVEL "tools.logLevel"

/* --- guest power operations --- */

/* The script commands to the system agent, by kind 1-5. */
#define TOOLS_POWER_CMD_HALT "power.halt"
#define TOOLS_POWER_CMD_REBOOT "power.reboot"
#define TOOLS_POWER_CMD_POWER_ON "power.poweron"
#define TOOLS_POWER_CMD_RESUME "power.resume"
#define TOOLS_POWER_CMD_SUSPEND "power.suspend"
/* The script command's time-out. */
#define TOOLS_POWER_TIMEOUT_US 30000000
/* The replies of slot 17. */
#define TOOLS_TEXT_POWER_BAD_KIND "Invalid power operation"
#define TOOLS_TEXT_POWER_NOTHING_PENDING "No power operation pending"
/* The warnings of a failed script, by kind (%s: the operation's localized name). */
#define TOOLS_MSG_POWER_FAILED_HALT                                                              \
   "@&!*@*@(tools.power.haltFailed)The guest's script before \"%s\" failed; the operation was " \
   "not carried out."
#define TOOLS_MSG_POWER_FAILED_REBOOT                                                              \
   "@&!*@*@(tools.power.rebootFailed)The guest's script before \"%s\" failed; the operation was " \
   "not carried out."
#define TOOLS_MSG_POWER_FAILED_POWER_ON \
   "@&!*@*@(tools.power.powerOnFailed)The guest's power-on script failed."
#define TOOLS_MSG_POWER_FAILED_RESUME \
   "@&!*@*@(tools.power.resumeFailed)The guest's resume script failed."
#define TOOLS_MSG_POWER_FAILED_SUSPEND                                                              \
   "@&!*@*@(tools.power.suspendFailed)The guest's script before \"%s\" failed; the operation was " \
   "not carried out."
/* The localized operation names of those warnings. */
#define TOOLS_MSG_OP_HALT "@&!*@*@(tools.power.opHalt)Power Off"
#define TOOLS_MSG_OP_REBOOT "@&!*@*@(tools.power.opReboot)Reset"
#define TOOLS_MSG_OP_SUSPEND "@&!*@*@(tools.power.opSuspend)Suspend"

/* --- host-to-guest senders --- */

/* Time-outs of the senders and of the guest command node. */
#define TOOLS_SEND_TIMEOUT_US 60000000
#define TOOLS_COMMAND_NODE_TIMEOUT_US 30000000
/* The text buffer of the senders that build their text in pieces. */
#define TOOLS_SEND_BUFFER 4096

/* Formatted senders: word and format (texts are queued with their NUL). */
#define TOOLS_SEND_WORD_INT_FORMAT "%s %d"
#define TOOLS_SEND_INT1 "display.mode"
#define TOOLS_SEND_INT2 "display.lock"
#define TOOLS_SEND_INT3 "guest.refresh"
#define TOOLS_SEND_INT4 "fetch.release"
#define TOOLS_SEND_INT2ARGS "display.move"
#define TOOLS_SEND_INT2ARGS_FORMAT "%s %d %d"
#define TOOLS_SEND_INT5ARGS "display.rect"
#define TOOLS_SEND_INT5ARGS_FORMAT "%s %d %d %d %d %d"
#define TOOLS_SEND_INT4SHORT "display.modeEx"
#define TOOLS_SEND_INT4SHORT_FORMAT "%s %d %d %d %d %u"
#define TOOLS_SEND_TEXT1 "guest.open"
#define TOOLS_SEND_TEXT2 "guest.locale"
#define TOOLS_SEND_TEXT3 "guest.run"
#define TOOLS_SEND_TEXT4 "guest.notifyText"
#define TOOLS_SEND_TEXT_FORMAT "%s %s"
#define TOOLS_SEND_BYTE "display.depth"
#define TOOLS_SEND_BYTE_FORMAT "%s %u"
#define TOOLS_SEND_INT_LIST "display.order"
#define TOOLS_SEND_INT_LIST_ITEM " %d"
#define TOOLS_SEND_RECTS "display.rects"
#define TOOLS_SEND_RECT_ITEM " %d %d %d %d"
#define TOOLS_SEND_NUMBER_FORMAT "%s %d"
/* The checkpoint layer's resume notice, sent with ToolsSend_Number. */
#define TOOLS_SEND_RESUME "resume"
/* Encoded senders: the command texts in front of the XDR data. */
#define TOOLS_SEND_ENCODED1 "display.values.v1 "              /* 18 bytes */
#define TOOLS_SEND_ENCODED2 "display.topology.encoded.list "  /* 30 bytes */
#define TOOLS_SEND_ENCODED3 "guest.values"
/* The 24-byte header of the third: the word in 12 bytes and the first value in 12. */
#define TOOLS_SEND_ENCODED3_HEADER "%-12.12s%12d"
#define TOOLS_SEND_ENCODED3_HEADER_SIZE 24
/* Fixed commands: 10 and 9 characters. */
#define TOOLS_SEND_FIXED1 "tools.sync"
#define TOOLS_SEND_FIXED2 "tools.ack"
/* Display senders. */
#define TOOLS_SEND_PAIR "display.origin"
#define TOOLS_SEND_PAIR_FORMAT "%s %d %d"
#define TOOLS_SEND_LAYOUT "display.layout"
#define TOOLS_SEND_LAYOUT_FORMAT "%s %d %d"
#define TOOLS_SEND_LAYOUT2 "display.layout2"
#define TOOLS_SEND_SIZES "display.sizes"
#define TOOLS_SEND_SIZES_FORMAT "%s %d %d %d"
#define TOOLS_SEND_SIZE_ITEM " %d %d"
#define TOOLS_SEND_TOGGLE "display.toggle"
/* The refusals of the guarded senders. */
#define TOOLS_TEXT_LAYOUT_UNSUPPORTED "The guest cannot set the display layout"
#define TOOLS_TEXT_LAYOUT_UNKNOWN "Whether the guest can set the display layout is not known"
#define TOOLS_TEXT_NEGATIVE_ORIGIN "The guest cannot place a display at a negative origin"
#define TOOLS_TEXT_SIZES_UNSUPPORTED "The guest cannot set the display sizes"
#define TOOLS_TEXT_SIZES_UNKNOWN "Whether the guest can set the display sizes is not known"
#define TOOLS_TEXT_TOGGLE_UNSUPPORTED "The guest cannot switch displays on and off"
#define TOOLS_TEXT_TOGGLE_UNKNOWN "Whether the guest can switch displays on and off is not known"
/* The multi-part retrieval: its first command (name, NUL, number), the part command, its failures. */
#define TOOLS_SEND_FETCH "fetch.begin"
#define TOOLS_SEND_FETCH_PART "fetch.part"
#define TOOLS_SEND_FETCH_PART_FORMAT "%s %u %u"
#define TOOLS_FETCH_PARTS_MAX 512
#define TOOLS_TEXT_FETCH_FAILED "The guest could not send the data"
#define TOOLS_TEXT_FETCH_NO_ANSWER "The guest sent no answer"
#define TOOLS_TEXT_FETCH_BAD_ANSWER "The guest's answer has no identifier"
#define TOOLS_TEXT_FETCH_BAD_COUNT "The guest's answer has no part count"
#define TOOLS_TEXT_FETCH_TOO_MANY "The guest's data has too many parts"
/* The guest command node: the reserved text (9 bytes compared), the status texts. */
#define TOOLS_PATH_COMMAND_STATUS TOOLS_NODE_BASE "command/status"
#define TOOLS_COMMAND_RESERVED "tools.nop"
#define TOOLS_COMMAND_STATUS_IDLE "idle"
#define TOOLS_COMMAND_STATUS_NOT_SENT "not sent"
#define TOOLS_COMMAND_STATUS_LONG "flags %#x status %d: %.*s"
#define TOOLS_COMMAND_STATUS_SHORT "%.*s"
#define TOOLS_COMMAND_STATUS_MAX 1024
/* The configured start-up command: its two settings, word and separator. */
#define TOOLS_KEY_START_COMMAND "tools.startCommand"
#define TOOLS_KEY_START_ARGUMENTS "tools.startCommand.arguments"
#define TOOLS_SEND_START "guest.start"
#define TOOLS_SEND_START_FORMAT "%s %s -- %s"

/* --- the tools images and their manifests --- */
#define TOOLS_MANIFEST_NAME "manifest.txt"        /* inside every image */
#define TOOLS_MANIFEST_EXT "manifest"             /* of the copies made of it */
#define TOOLS_MANIFEST_VERSION "tools.version"    /* the version entry */
#define TOOLS_MANIFEST_INSTALLED ".installed"     /* the guest's "<component>.installed" */
/* The manifest published for a guest without tools (4 bytes). */
#define TOOLS_MANIFEST_NONE "none"
/* The manifest information group: text, its length, configuration path, status, notify. */
#define TOOLS_PATH_MANIFEST_BASE "guest/guestInfo/toolsManifestInfo/"
#define TOOLS_PATH_MANIFEST_TEXT TOOLS_PATH_MANIFEST_BASE "dataBuffer"
#define TOOLS_PATH_MANIFEST_LENGTH TOOLS_PATH_MANIFEST_BASE "dataSize"
#define TOOLS_PATH_MANIFEST_CONFIG TOOLS_PATH_MANIFEST_BASE "vmCfgPath"
#define TOOLS_PATH_MANIFEST_STATUS TOOLS_PATH_MANIFEST_BASE "vmToolsStatus"
#define TOOLS_PATH_MANIFEST_NOTIFY TOOLS_PATH_MANIFEST_BASE "onInstallEvent"
/* The version status is not published when this is set (boolean, default false). */
#define TOOLS_SETTING_HIDE_VERSION_STATUS "tools.versionStatus.hidden"
#define TOOLS_TEXT_BAD_VERSION "Invalid version"
/*
 * The upgrade policy texts: the one that defers to the user's preference
 * (compared over 10 bytes), the user's default, and the two automatic ones
 * (compared over 14 and 20 bytes).
 */
#define TOOLS_POLICY_USER "usePrefers"
#define TOOLS_POLICY_MANUAL "manual"
#define TOOLS_POLICY_AT_POWER_ON "upgradeOnStart"
#define TOOLS_POLICY_AT_POWER_CYCLE "upgradeAtPowerCycle"
#define TOOLS_PREF_UPGRADE_POLICY "tools.upgradePolicy"

/* The share list: its node (elements "#N" with "name" and the flag), the word, the entries. */
#define TOOLS_PATH_SHARE_LIST TOOLS_NODE_BASE "shareList/"
#define TOOLS_SHARE_RESERVED "#0"
#define TOOLS_SHARE_NAME "name"
#define TOOLS_SHARE_FLAG "byTag"
#define TOOLS_SEND_SHARES "shares.list"
#define TOOLS_SHARE_SHORT_FORMAT "%s %s %d"
#define TOOLS_SHARE_LONG_FORMAT "%s %s %d %d %s"

/* --- the tools installation --- */

#define TOOLS_INSTALL_DEVICE_NAME "toolsInstall"
/* Settings: seconds before a drive is reconnected; the two command groups; the upgrader. */
#define TOOLS_SETTING_INSTALL_DELAY "tools.install.reconnectDelay"   /* default 1 */
#define TOOLS_SETTING_INSTALL_NO_GUEST_CMDS "tools.install.guestCommands.disable"
#define TOOLS_SETTING_INSTALL_NO_ACTIVE_CMDS "tools.install.activeCommands.disable"
#define TOOLS_SETTING_INSTALL_UPGRADER "tools.install.upgrader"
#define TOOLS_SETTING_INSTALL_REMIND "tools.install.remind"
#define TOOLS_SETTING_INSTALL_REMINDED "tools.install.reminded"
/* The drive's settings the switch saves and puts back. */
#define TOOLS_DRIVE_FILE_NAME "%s.fileName"
#define TOOLS_DRIVE_DEVICE_TYPE "%s.deviceType"
#define TOOLS_DRIVE_START_CONNECTED "%s.startConnected"
#define TOOLS_DRIVE_AUTODETECT "%s.autodetect"
#define TOOLS_DRIVE_IMAGE_TYPE "cdrom-image"
#define TOOLS_DRIVE_HOST_TYPE "cdrom-raw"
#define TOOLS_DRIVE_AUTO_DETECT "auto detect"
/* The signature beside an image ("<image>.sig") and the public key in its directory. */
#define TOOLS_IMAGE_SIGNATURE_EXT "sig"
#define TOOLS_IMAGE_PUBLIC_KEY "pqtools-key.pem"
/* The guest's requests of the installation (slots 39, 45, 75, 95, 5, 8, 9). */
#define TOOLS_CMD_INSTALL_ARGS "tools.install.args"
#define TOOLS_CMD_INSTALL_START_AUTO "tools.install.auto"
#define TOOLS_CMD_INSTALL_CAN_AUTO "tools.install.canAuto"
#define TOOLS_CMD_INSTALL_STATUS "tools.install.status"
#define TOOLS_CMD_INSTALL_DONE "tools.install.done"
#define TOOLS_CMD_INSTALL_QUERY "tools.install.query"
#define TOOLS_CMD_INSTALL_ACTIVE "tools.install.active"
/* The status words of slot 95 and the cancel answer of slot 5. */
#define TOOLS_INSTALL_WORD_RESTART "restart"
#define TOOLS_INSTALL_WORD_FINISHED "finished"
#define TOOLS_INSTALL_WORD_SUCCESS "success"
#define TOOLS_INSTALL_WORD_CANCEL "cancel"
#define TOOLS_INSTALL_WORD_FAILURE "failure"
#define TOOLS_INSTALL_DONE_CANCEL "c"
/* The commands to the system agent that run or cancel the upgrader. */
#define TOOLS_SEND_UPGRADER_RUN "upgrader.run %s"
#define TOOLS_SEND_UPGRADER_START "upgrader.start"
#define TOOLS_SEND_UPGRADER_CANCEL "upgrader.cancel"
/* The upgrader inside the guest: the Windows programs by family, and the others' command. */
#define TOOLS_UPGRADER_WINDOWS "setup.exe"
#define TOOLS_UPGRADER_WINDOWS64 "setup64.exe"
#define TOOLS_UPGRADER_WINDOWS_OLD "setupPre2k.exe"
#define TOOLS_UPGRADER_WINDOWS_ARGS "/s /upgrade /image \"%s\""
#define TOOLS_UPGRADER_OTHER_SCRIPT "upgrade.sh"
#define TOOLS_UPGRADER_OTHER "/bin/sh|%s/" TOOLS_UPGRADER_OTHER_SCRIPT "|--auto"
/* The room of the upgrader's command line (a guest path's length). */
enum { TOOLS_UPGRADER_BUFFER = 6144 };
/* Messages. */
#define TOOLS_MSG_INSTALL_NO_IMAGE \
   "@&!*@*@(tools.install.noImage)No guest tools image is available for this guest."
#define TOOLS_MSG_INSTALL_NO_IMAGE_GUEST                                                       \
   "@&!*@*@(tools.install.noImageGuest)No guest tools image is available for the guest " \
   "operating system \"%s\"."
#define TOOLS_MSG_INSTALL_NO_ACCESS \
   "@&!*@*@(tools.install.noAccess)The guest tools image \"%s\" cannot be read."
#define TOOLS_MSG_INSTALL_NO_DRIVE                                                            \
   "@&!*@*@(tools.install.noDrive)The machine has no CD-ROM drive that can take the guest " \
   "tools image."
#define TOOLS_MSG_INSTALL_RECONNECT \
   "@&!*@*@(tools.install.reconnect)The CD-ROM drive \"%s\" could not be connected again."
#define TOOLS_MSG_INSTALL_STARTED                                                              \
   "@&!*@*@(tools.install.started)The guest tools image is in the machine's CD-ROM drive; " \
   "finish the installation inside the guest."
#define TOOLS_MSG_INSTALL_HINT \
   "@&!*@*@(tools.install.hint)The guest tools can be installed into this machine while it " \
   "runs: they make its display, mouse and clock work better."
#define TOOLS_MSG_INSTALL_REMINDER \
   "@&!*@*@(tools.install.reminder)Installing the guest tools in this machine is recommended."
/* The install request's nodes: its value ("none" cancels), the image path and the question flag. */
#define TOOLS_REQUEST_VAL "val"
#define TOOLS_REQUEST_NONE "none"
#define TOOLS_REQUEST_INSTALL "initiated"
#define TOOLS_REQUEST_IMAGE "val/initiated/customPath"
#define TOOLS_REQUEST_ASK "val/initiated/prompt"
#define TOOLS_MSG_INSTALL_ASK_WINDOWS                                                            \
   "@&!*@*@(tools.install.askWindows)The guest tools image will be put into the machine's "     \
   "CD-ROM drive. Log in to the guest and run the setup program from the drive if it does not " \
   "start by itself."
#define TOOLS_MSG_INSTALL_ASK_OTHER                                                             \
   "@&!*@*@(tools.install.askOther)The guest tools image will be put into the machine's "     \
   "CD-ROM drive. Mount the drive in the guest and run the installer from it."
