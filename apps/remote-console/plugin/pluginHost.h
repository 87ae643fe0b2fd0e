/*
 * pluginHost.h --
 *
 *    Mode 3 of the console: a display-protocol plug-in (rcPluginAbi.h)
 *    takes the remote connection. The host loads it and its optional
 *    companion, checks their versions, hands the plug-in the host
 *    operation table (display updates, cursor, timers, main-thread work,
 *    memory), keeps the connection's state, routes the console's input to
 *    the plug-in and unloads both at the end.
 *
 *    Preferences: "remoteConsole.plugin.name" (none: no plug-in),
 *    "remoteConsole.plugin.argument", "remoteConsole.plugin.dir" (default:
 *    the program's own directory), "remoteConsole.plugin.companion"
 *    (default "rccompanion"), "remoteConsole.keyboardLayout".
 *
 *    States of the connection (PLUGIN_STATE_*, prefix left out):
 *       not loaded --PlugIn_Probe--> loaded, DISCONNECTED
 *       DISCONNECTED --PlugIn_Connect--> CONNECTING
 *       CONNECTING, CONNECTED --the plug-in's notification (connected):
 *          HostNotifyState--> CONNECTED
 *       CONNECTING, CONNECTED --notification (disconnected): HostNotifyState
 *          --> DISCONNECTED (RemoteConsole_OnRemoteClosed)
 *       CONNECTING, CONNECTED --PlugIn_Disconnect--> DISCONNECTING
 *          --notification (disconnected), no remote close--> DISCONNECTED
 *       DISCONNECTED, DISCONNECTING --PlugIn_Unload--> not loaded, the state
 *          kept (CONNECTING or CONNECTED there is an assertion)
 *
 *    Everything runs on the main thread but the queue push, which any
 *    thread may call: its entries run on the main thread's poll loop.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct InputSenders;
struct PointerEvent;

enum {
   PLUGIN_QUEUE_CAPACITY = 128,
   PLUGIN_STATE_DISCONNECTED = 0,
   PLUGIN_STATE_CONNECTING = 1,
   PLUGIN_STATE_CONNECTED = 2,
   PLUGIN_STATE_DISCONNECTING = 3,
};

#define PLUGIN_NAME_PREF "remoteConsole.plugin.name"
#define PLUGIN_ARGUMENT_PREF "remoteConsole.plugin.argument"
#define PLUGIN_DIR_PREF "remoteConsole.plugin.dir"
#define PLUGIN_COMPANION_PREF "remoteConsole.plugin.companion"
#define PLUGIN_COMPANION_DEFAULT "rccompanion"
#define PLUGIN_KEYBOARD_PREF "remoteConsole.keyboardLayout"

/* Start-up: true when a plug-in is loaded (the mode becomes 3). */
bool PlugIn_Probe(void);
void PlugIn_Connect(const char *text);
void PlugIn_Disconnect(void);
void PlugIn_Unload(void);
bool PlugIn_IsLoaded(void);
int PlugIn_GetState(void);
const char *PlugIn_StateName(int state);
const char *PlugIn_StatusText(int code);

/* The console's input in mode 3. */
void PlugIn_SendKey(uint16_t code, bool down);
void PlugIn_SendPointer(const PointerEvent *event);
void PlugIn_SetPointerPosition(int32_t x, int32_t y);
void PlugIn_PointerLeft(void);
void PlugIn_SendClipboard(const char *text, size_t length);
void PlugIn_SendRecords(const uint8_t *records, uint32_t count);

/* The input routing's senders of mode 3 (the ones above). */
const InputSenders *PlugIn_InputSenders(void);

/* The main-thread queue's poll callback (and what tests look at). */
void PlugIn_DrainQueue(void *data);
uint32_t PlugIn_QueueCount(void);
/* Timers still registered for the plug-in. */
uint32_t PlugIn_TimerCount(void);
