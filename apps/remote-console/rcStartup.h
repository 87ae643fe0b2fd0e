/*
 * rcStartup.h --
 *
 *    The remote console's spine: the command line, the start-up block
 *    its parent writes on the inherited carrier (a Unix-domain stream
 *    socket here, see below), the choice of the session mode, the two
 *    module tables, the main poll loop, the orderly exit and the
 *    process's own panic.
 *
 *    The start-up block (948 bytes, little-endian):
 *
 *       0    372  protocol information of the socket the parent duplicated
 *                 for this process (PlatSocket_Duplicate); the socket
 *                 itself travels with these bytes on the carrier
 *       372  512  security text A (the TLS peer's host name)
 *       884   61  security text B (the TLS peer's pinned thumbprint)
 *       945    3  padding
 *
 *    and the reply: one 32-bit status, 1 when the socket was taken over,
 *    0 when not. A reconnection reads a new block on the same carrier.
 *
 *    States of the process (RemoteConsole_Main, on the main thread), and
 *    the session mode (rcState.mode, a RemoteConsoleMode) it fixes:
 *
 *       start --RemoteConsole_ParseOptions (-P sets the mode)--> options
 *       options --RemoteConsole_InitLog--> log started
 *       log started --PlugIn_Probe finds a plug-in--> REMOTE_CONSOLE_MODE_PLUGIN
 *          (RcReadPluginText)
 *       log started --no plug-in: RemoteConsole_ReadStartupBlock-->
 *          block read (REMOTE_CONSOLE_MODE_CHANNEL or REMOTE_CONSOLE_MODE_RFB)
 *       --RemoteConsole_RunModules(kBaseModules)--> base modules up
 *       --RcStartSession: ChannelSession_Start / RfbClientSession_Start /
 *          PlugIn_Connect, RemoteConsole_RunModules(kSessionModules)-->
 *          sessions started --Poll_LoopOnce until exitRequested--> main loop
 *       main loop --RemoteConsole_OnRemoteClosed / RemoteConsole_OnRfbClosed
 *          with the controller's stay-alive--> main loop (disconnected)
 *       main loop (RFB) --RemoteConsole_Reconnect: a new block on the
 *          carrier, RfbClientSession_Start--> main loop
 *       main loop --exitRequested, a close without stay-alive, a failed
 *          reconnection--> RemoteConsole_Exit (never returns)
 *
 *    A failing step before the main loop makes RemoteConsole_Main answer 1;
 *    a mode outside 1-3 (or 3 without a plug-in) panics. Everything runs
 *    on the main thread (thread 1) except a panic, which may come from any
 *    thread.
 */
#pragma once

#include <cstdint>

#include "ssl/sslSock.h"

enum RemoteConsoleMode {
   REMOTE_CONSOLE_MODE_CHANNEL = 1,
   REMOTE_CONSOLE_MODE_RFB = 2,
   REMOTE_CONSOLE_MODE_PLUGIN = 3,
};

enum {
   RC_STARTUP_BLOCK_SIZE = 948,
   RC_PROTOCOL_INFO_SIZE = 372,
   RC_SECURITY_TEXT_A_SIZE = 512,
   RC_SECURITY_TEXT_B_SIZE = 61,
   RC_SECURITY_TEXT_A_OFFSET = 372,
   RC_SECURITY_TEXT_B_OFFSET = 884,
   RC_PLUGIN_TEXT_SIZE = 1025,
   RC_PANIC_MSG_SIZE = 1024,
};

/* The program's short name: its thread, its log's default suffix, its control path. */
#define RC_SHORT_NAME "rc"
/* The message catalogue of the program. */
#define RC_CATALOGUE "remoteConsole"
/* The preference naming the log file when -L is not given. */
#define RC_LOG_FILE_PREF "remoteConsole.log.fileName"
/* The preference holding the plug-in session's connection text. */
#define RC_PLUGIN_TEXT_PREF "remoteConsole.plugin.connection"
/* The preference that keeps the message bridge out. */
#define RC_NO_MESSAGE_BRIDGE_PREF "remoteConsole.localMessages"

/* One entry of a module table; a table ends with an entry whose name is NULL. */
struct RemoteConsoleModule {
   const char *name;
   bool (*init)(void);        /* or NULL */
   void (*cleanup)(void);     /* or NULL */
};

/* The process-wide start-up state (one instance; the session parts read it). */
struct RemoteConsoleState {
   const char *programPath;
   const char *logFile;
   char *locale;                         /* owned */
   const char *connectionArg;            /* -@, required */
   int64_t pipeHandle;                   /* -H: the inherited carrier */
   int32_t socket;                       /* the remote connection, -1 none */
   uint32_t instance;                    /* -l */
   uint8_t secure;                       /* cleared by -I */
   char securityTextA[RC_SECURITY_TEXT_A_SIZE];
   char securityTextB[RC_SECURITY_TEXT_B_SIZE];
   int32_t mode;
   uint8_t optionM;
   char pluginText[RC_PLUGIN_TEXT_SIZE];
   uint8_t sessionsStarted;
   bool exitRequested;
   int32_t cursorSetting;                /* -C: +1, -1 or 0 */
};

RemoteConsoleState *RemoteConsole_GetState(void);
int RemoteConsole_GetMode(void);

/* The start-up sequence; 1 on every failure, else it does not return. */
int RemoteConsole_Main(int argc, char **argv);

/* Parses the command line into the state; the usage exit on any error. */
void RemoteConsole_ParseOptions(int argc, char **argv);

/* Starts the log: the file, else the preference with the instance's or the short name's suffix. */
bool RemoteConsole_InitLog(const char *logFile, uint32_t instance);

/* Reads the start-up block from the carrier, takes the socket over, replies. */
bool RemoteConsole_ReadStartupBlock(void);

/* The record of the TLS check built from the two security texts. */
void RemoteConsole_SecurityRecord(SSLCheckRecord *record);

/*
 * Runs a table's initialisers in order (unwinding the entries before a
 * failing one, nearest first) or, with initialise false, its clean-ups
 * from the last entry to the first.
 */
bool RemoteConsole_RunModules(const RemoteConsoleModule *table, bool initialise);

/* Ends the process in order; status counts in mode 3 only (else 0). */
[[noreturn]] void RemoteConsole_Exit(int status);

/* The remote side closed: connected goes false; stays when stay-alive is set. */
void RemoteConsole_OnRemoteClosed(int reason);
void RemoteConsole_OnRfbClosed(void);

/* Takes a new socket over in RFB mode (a queued reconnect command). */
void RemoteConsole_Reconnect(bool secure, const SSLCheckRecord *parameters);

/* The process flag that channel message 162 sets. */
void RemoteConsole_SetHandlerFlag(uint8_t value);
uint8_t RemoteConsole_GetHandlerFlag(void);

/* The final display step of start-up (channel message 165 runs it again). */
void RemoteConsole_FinalDisplayStep(void);

/* The display start-up of a session (the display model and the back-end chooser, once). */
bool RemoteConsole_DisplayStart(void);

/* The process's panic: every assertion of the program ends here. */
[[noreturn]] void Panic_ConsoleAbort(const char *fmt, ...);

/* The usage exit: the usage message, then status 1. */
[[noreturn]] void RemoteConsole_UsageExit(void);

/* A test's hook run inside the first panic's steps (NULL: none). */
void RemoteConsole_SetPanicStepHook(void (*hook)(void));
