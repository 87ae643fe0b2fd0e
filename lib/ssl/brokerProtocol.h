/*
 * brokerProtocol.h --
 *
 *    The words of the authorization service's protocol, which both ends
 *    must spell alike: its pipe requests and acknowledgments, the TCP
 *    greeting and its feature words, the line commands, the reply texts
 *    the client looks for, and the socket hand-off message.
 *
 *    TCP: every command and reply line ends with CR LF. A reply is one or
 *    more lines "NNN-text" ending with "NNN text"; lines between may begin
 *    with the continuation marker instead of the number.
 */
#pragma once

/* The service's pipe and its default TCP port. */
#define BROKER_PIPE_NAME "\\\\.\\pipe\\pelqar-authdpipe"
#define BROKER_DEFAULT_PORT 902

/* Pipe requests (no line end) and their acknowledgments. */
#define BROKER_PIPE_ASK_PORT "GETPORT"
#define BROKER_PIPE_ASK_PORT_TOKEN "GETPORTTOKEN"
#define BROKER_PIPE_ACK_PORT "OK LOCALPORT "          /* then "%d" */
#define BROKER_PIPE_ACK_PORT_TOKEN "OK LOGINTOKEN "   /* then "%d %s" */
#define BROKER_PIPE_HANDOFF "HANDOFF"                 /* "HANDOFF <pid> <option> <config path>" */
#define BROKER_PIPE_ACK_HANDOFF "OK SOCKETINFO"       /* then blanks, a 4-byte big-endian length, the information */
#define BROKER_PIPE_ERROR "ERROR"                     /* "ERROR <text>" */

/* The greeting: the 41-character banner, the version key and the feature words. */
#define BROKER_GREETING_BANNER "220 Pelqar Authorization Service is ready"
#define BROKER_GREETING_VERSION_KEY "VERSION:"        /* then "%d.%d" */
#define BROKER_GREETING_SSL "SSLRequired"
#define BROKER_GREETING_ARGLIST "StartArgs"
#define BROKER_GREETING_PROTOCOLS "PROTOCOLS:"
#define BROKER_GREETING_PROTOCOL_1 "LINE"
#define BROKER_GREETING_PROTOCOL_2 "BINARY"
#define BROKER_GREETING_FLAG "Tickets"
#define BROKER_VERSION_MAJOR 1
#define BROKER_VERSION_MINOR_MAX 10

/* Line commands (an argument follows the blank). */
#define BROKER_CMD_USER "USER "
#define BROKER_CMD_PASS "PASS "
#define BROKER_CMD_PASS_SCRAMBLED "SPASS "
#define BROKER_CMD_TOKEN "TOKEN "
#define BROKER_CMD_CONNECT "CONNECT "
#define BROKER_CMD_START "START "                     /* "<config path> <service>[ <n>]" */
#define BROKER_CMD_START_VARIANT "STARTX "
#define BROKER_CMD_START_ARGS "STARTARGS "            /* escaped: args, path, service, each + " " */
#define BROKER_CMD_START_ARGS_DEBUG "STARTARGSDEBUG "

/* Reply texts (after the number and its blank). */
#define BROKER_CONTINUATION "    "
#define BROKER_REPLY_ACK "Connected"
#define BROKER_REPLY_REDIRECT "Redir: "              /* then "<ticket>,<host>,<port>" */

/* The key the password scrambling shares with the service (a setting, this its default). */
#define BROKER_SCRAMBLE_KEY "PelqarAuthd"
#define BROKER_SCRAMBLE_KEY_PREF "broker.scrambleKey"

/* The service named when neither a service nor a configuration path is given. */
#define BROKER_DEFAULT_SERVICE "qor-vmdb"

/* Socket hand-off: the per-process pipe and the flag words of the description. */
#define BROKER_PEER_PIPE_FORMAT "\\\\.\\pipe\\pqpeer-%s-%u"
#define BROKER_HANDOFF_FLAG_B "Tunnel"
/* The description after the protocol information is under this many bytes: the receiving
 * pipe refuses a longer one. */
#define BROKER_HANDOFF_INFO_MAX 1024
