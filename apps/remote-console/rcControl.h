/*
 * rcControl.h --
 *
 *    The control connection: the console's own VMDB database, served over
 *    the descriptor the connection argument names to the controlling
 *    process, which mounts the console's tree "/console/#NAME/" (schema
 *    remoteConsole.decl). Through it the console publishes "rc/rfbMode"
 *    and "rc/connected", watches "rc/stayAlive" and the command queue
 *    "rc/cmd/#/", hands its messages and questions to the controller
 *    ("rc/msg/#/", answered there), and ends when the controller's
 *    connection goes.
 *
 *    The connection argument: items "path=NAME", "kind=WORD", "a=N",
 *    "b=N" and "pipe=FD" separated by ";" or blanks. A key counts only at
 *    the start of the text or right behind a delimiter; its value runs to
 *    the next delimiter and is taken only when shorter than 256 bytes.
 *    "path" and "kind" are required; the numbers take base 0.
 *
 *    States: closed --ControlConnection_Open--> open --ControlConnection_Close--> closed.
 *    Callbacks run from the poll loop (class 0) holding the process lock.
 */
#pragma once

#include <cstdint>

enum { CONTROL_VALUE_MAX = 256, CONTROL_PATH_SIZE = 255 };

/* The reconnect command's name and the status a run command gets. */
#define CONTROL_CMD_RECONNECT "reconnect"
#define CONTROL_CMD_DONE "done"
/* The kind key's word. */
#define CONTROL_KIND_VIEWER "viewer"

struct ControlArgs {
   char path[CONTROL_VALUE_MAX];
   bool viewer;
   int64_t first;     /* "a=", -1 when absent */
   int64_t second;    /* "b=", 0 when absent */
   int64_t pipe;      /* "pipe=", -1 when absent */
};

/* Parses a connection argument; false (logged) when a required key fails. */
bool ControlConnection_ParseArgument(const char *text, ControlArgs *out);

/* The base module entry: opens the connection when a connection argument was given. */
bool ControlConnection_Init(void);
void ControlConnection_Close(void);
bool ControlConnection_Open(const char *argument);

/* Fatal on a database error. */
void ControlConnection_PublishRfbMode(bool on);
void ControlConnection_PublishConnected(bool on);
bool ControlConnection_GetStayAlive(void);

/* The base module entry of the message handlers. */
bool ControlConnection_InstallMessageHandlers(void);

/* "/console/#NAME/" and its "rc/" (empty while closed). */
const char *ControlConnection_BasePath(void);
const char *ControlConnection_SessionPath(void);

/*
 * Whether the controller's connection record still stands: 0 yes, 1 gone
 * (removed, or its last error set), negative on a database error.
 */
int ControlConnection_TestController(void);
