/*
 * remoteDisplayConsts.h --
 *
 *    The names the remote display server chooses for itself: its
 *    settings, the server's protocol version, the user word and fallback
 *    peer text of the remote-display port, and the default keymap file.
 */
#pragma once

/* Settings (typed configuration reads). */
#define REMOTEDISPLAY_SETTING_ENABLED "RemoteDisplay.vnc.enabled"     /* boolean, FALSE */
#define REMOTEDISPLAY_SETTING_PORT "RemoteDisplay.vnc.port"           /* integer, 5900 */
#define REMOTEDISPLAY_SETTING_IP "RemoteDisplay.vnc.ip"               /* address, none */
#define REMOTEDISPLAY_SETTING_KEY "RemoteDisplay.vnc.key"             /* Base64, none */
#define REMOTEDISPLAY_SETTING_KEYMAP "RemoteDisplay.vnc.keyMap"       /* path */
#define REMOTEDISPLAY_SETTING_KEYMAP_FILE "RemoteDisplay.vnc.keyMapFile"
#define REMOTEDISPLAY_SETTING_MAX_CLIENTS "RemoteDisplay.maxConnections"

enum {
   REMOTEDISPLAY_DEFAULT_PORT = 5900,
   REMOTEDISPLAY_MAX_CLIENTS = 40,
   REMOTEDISPLAY_START_RETRIES = 5,
};

/* The keymap file's default name, looked up in the product's library directory. */
#define REMOTEDISPLAY_DEFAULT_KEYMAP_FILE "us.keymap"

/* The 12 bytes of the server's protocol version. */
#define REMOTEDISPLAY_VERSION "RFB 003.008\n"

/* The user word of a viewer on the remote-display port, and its peer text when none is had. */
#define REMOTEDISPLAY_PORT_USER "vncviewer"
#define REMOTEDISPLAY_UNKNOWN_PEER "unknown"

/* The machine's name in the server init message (the host name when it is unset). */
#define REMOTEDISPLAY_SETTING_NAME "displayName"

/*
 * The console endpoint's name: the base name of its hand-off pipe and of
 * its process-id pipe, the automation server's way (qor/rux), through
 * which the local service broker hands viewers over with their user and
 * peer texts.
 */
#define REMOTEDISPLAY_CONSOLE_ENDPOINT "mks-console"
