/*
 * guestOSConsts.h --
 *
 *    The names the running machine's guest OS module (guestOS.cpp) chooses
 *    for itself: its configuration keys, the fallback guest, the notice
 *    setting and its messages.
 */
#pragma once

/* ---- guest OS at power-on (guestOS.cpp) ---- */

#define GUESTOS_KEY "guestOS"
#define GUESTOS_OLD_KEY "guestOS.name"               /* the older key, migrated */
#define GUESTOS_OLD_KEY_MIGRATED "migrated"          /* left under the older key */
/* The guest a machine without either key runs as at power-on: the name table's generic guest. */
#define GUESTOS_FALLBACK_NAME "other"
/* Where the power-on publishes the guest's data file path (GuestOS_GetDataFilePath). */
#define GUESTOS_DATA_FILE_NODE "qor/guestTools/customPath"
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
