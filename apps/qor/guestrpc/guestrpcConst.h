/*
 * guestrpcConst.h --
 *
 *    The words of the guest message protocols, shared by the host end and
 *    the guest side of tests: protocol numbers, status prefixes, the fixed
 *    replies, the built-in request words and their disabling settings.
 */
#pragma once

/* Protocol numbers: the four letters in little-endian order. */
#define GUESTRPC_PROTO_RPCI 0x49435052u  /* "RPCI": guest-to-host requests */
#define GUESTRPC_PROTO_TCLO 0x4F4C4354u  /* "TCLO": host-to-guest commands */

#define GUESTRPC_STATUS_OK "1 "
#define GUESTRPC_STATUS_FAIL "0 "
#define GUESTRPC_UNKNOWN_COMMAND "Unknown command"

/* Built-in request words (slots 6, 7, 13, 14, 37, 48). */
#define GUESTRPC_CMD_LOG "log"
#define GUESTRPC_CMD_HOST_CONFIG "host.getconfig"
#define GUESTRPC_CMD_VAR_GET "vars.get"
#define GUESTRPC_CMD_VAR_SET "vars.set"
#define GUESTRPC_CMD_NOTIFY "notify"
#define GUESTRPC_CMD_POLICY "imgCustRequest"

/*
 * The nodes of the guest isolation group that disable them (boolean,
 * default false). The group has no node for host.getconfig and notify:
 * these two are never disabled.
 */
#define GUESTRPC_DISABLE_LOG "logDisable"
#define GUESTRPC_DISABLE_HOST_CONFIG "hostConfigDisable"
#define GUESTRPC_DISABLE_VAR_GET "getInfoDisable"
#define GUESTRPC_DISABLE_VAR_SET "setInfoDisable"
#define GUESTRPC_DISABLE_NOTIFY "notifyDisable"
#define GUESTRPC_DISABLE_POLICY "imgCustDisable"

/* The string setting that host.getconfig answers with. */
#define GUESTRPC_HOST_CONFIG_SETTING "guestrpc.hostConfig"

/* A notify text that begins with this marker is shown without it, flag 0. */
#define GUESTRPC_NOTIFY_MARKER "!! "

/* Fixed failure replies of the built-ins. */
#define GUESTRPC_TEXT_NO_ARGUMENT_EXPECTED "No argument expected"
#define GUESTRPC_TEXT_NOT_SET "Not set"
#define GUESTRPC_TEXT_NO_NAME "No name given"
#define GUESTRPC_TEXT_NO_VALUE "Expected a name, a space and a value"
#define GUESTRPC_TEXT_NO_MESSAGE "No message given"
#define GUESTRPC_TEXT_NOT_SHOWN "The message could not be shown"
#define GUESTRPC_TEXT_POLICY_FAILED "The policy request failed"

/* The host-to-guest dialogue. */
#define GUESTRPC_TCLO_RESET "reset"               /* 5 bytes, no NUL */
#define GUESTRPC_TCLO_ANNOUNCE "attach "          /* 7: then the listener name */
#define GUESTRPC_TCLO_SUCCESS "OK "               /* 3 */
#define GUESTRPC_TCLO_FAILURE "ERROR "            /* 6 */
#define GUESTRPC_TCLO_UNKNOWN "?? unknown command" /* 18: the guest does not know the command */
#define GUESTRPC_TCLO_KEEPALIVE "alive"           /* 5 */

/* The guest tools' listeners. */
#define GUESTRPC_LISTENER_SYSTEM "machine"        /* 7 */
#define GUESTRPC_LISTENER_SESSION "usersession"   /* 11 */

/* Seconds a listener's old channel must be silent before a new channel takes it over (default 60). */
#define GUESTRPC_TAKEOVER_SETTING "guestrpc.takeoverSeconds"

/* The prefix in front of every packet sent by GuestCmd_SendDeferrable. */
#define GUESTRPC_PACKET_PREFIX "f "

/* The module's device (and checkpoint group) and its checkpoint item names. */
#define GUESTRPC_DEVICE_NAME "guestRpc"
#define GUESTRPC_ITEM_SLOT_COUNT "answerSlots"
#define GUESTRPC_ITEM_BUSY "answerBusy"
#define GUESTRPC_ITEM_LENGTH "answerLength"
#define GUESTRPC_ITEM_ANSWER "answer"

/* A recorded answer slot: entries of at most this many answer bytes. */
#define GUESTRPC_RECORD_PIECE 3072
