/*
 * ruxConst.h --
 *
 *    The words the automation server shares with the guest agents and its
 *    own settings: the command words of the requests it hands to the
 *    system agent and the interactive-session agent, the format of the
 *    agents' answers, and the names of the settings that bound the waits
 *    and the retries of that traffic.
 *
 *    Every agent answer starts with two decimal numbers, the 64-bit
 *    automation error and a 32-bit additional error, separated by
 *    spaces; what follows the second number (after its spaces) is the
 *    result text.
 */
#pragma once

/* The encoded form: the word, a space and the request's token as one text, then the message. */
#define RUX_AGENT_CMD_REQUEST "rux.request"
/* Host-built forms, one word per form. */
#define RUX_AGENT_CMD_RUN_PROGRAM "rux.runProgram"
#define RUX_AGENT_CMD_TEXT "rux.textCommand"
#define RUX_AGENT_CMD_PLAIN "rux.plainCommand"
#define RUX_AGENT_CMD_SESSION "rux.sessionCommand"
#define RUX_AGENT_CMD_CAPTURE "rux.captureScreen"       /* opcode 58 */
#define RUX_AGENT_CMD_LOGIN "rux.login"                 /* opcode 78 */
#define RUX_AGENT_CMD_LOGOUT "rux.logout"               /* opcode 87 */
#define RUX_AGENT_CMD_998 "rux.credCheck"               /* opcode 998 */
#define RUX_AGENT_CMD_RAW "rux.rawCommand"
#define RUX_AGENT_CMD_FOLDER_REFRESH "rux.refreshFolders"
/* The older agents' tools-state query (sent when the encoded wait is not understood). */
#define RUX_AGENT_CMD_TOOLS_STATE "rux.toolsState"

/* The session-command's fixed desktop argument. */
#define RUX_AGENT_SESSION_DESKTOP "default"
/* The folder refresh's argument. */
#define RUX_AGENT_FOLDER_REFRESH_ALL 3

/* Seconds opcode 62 waits for the agent (default 180) and the resend limit (default 5). */
#define RUX_AGENT_WAIT_SETTING "rux.agentWaitSeconds"
#define RUX_RESEND_LIMIT_SETTING "rux.guestResendLimit"
#define RUX_AGENT_WAIT_DEFAULT_SECONDS 180
#define RUX_RESEND_LIMIT_DEFAULT 5

/* The guest request word of the program-exit report (slot 35), and its fixed reply. */
#define RUX_GUEST_REQ_PROGRAM_EXITED "rux.programExited"
#define RUX_GUEST_REQ_PROGRAM_EXITED_SETTING "guestrpc.rux.programExited.disable"
#define RUX_GUEST_REQ_REPLY_OK "OK"
#define RUX_GUEST_REQ_PROGRAM_EXITED_SLOT 35

/*
 * Requests from programs in the guest (slot 40), taken only with the
 * setting on (default off). The argument is {u32 peer id 1, u32 peer id
 * 2, the request message}; replies and events go back as host-to-guest
 * commands "rux.reply <message>" to the peer's listener name.
 */
#define RUX_GUEST_REQ_REQUEST "rux.request"
#define RUX_GUEST_REQ_REQUEST_SETTING "guestrpc.rux.request.disable"
#define RUX_GUEST_REQ_REQUEST_SLOT 40
#define RUX_GUEST_REQUESTS_ENABLE_SETTING "rux.guestRequests"
#define RUX_GUEST_PEER_NAME_FMT "rux.peer.%u.%u"
#define RUX_GUEST_PEER_REPLY "rux.reply"

/* The machine's sharing values below its VMDB root: written by opcode 100, read after changes. */
#define RUX_SHAREDFOLDERS_DISABLED_PATH "qor/cfgState/val/sharedFoldersDisabled"
#define RUX_SHAREDFOLDERS_ENABLED_PATH "qor/sharedFoldersEnabled"

/* With the message hooks on: the message layer's own display handlers are silenced (default true). */
#define RUX_MSGHOOKS_REPLACE_UI_SETTING "rux.messageHooks.replaceUi"

/*
 * The automation server takes the messages the process shows its user
 * (default false); the VMDB routing of those messages then stays out.
 */
#define UIMSG_SETTING_AUTOMATION "rux.messageHooks.enabled"
