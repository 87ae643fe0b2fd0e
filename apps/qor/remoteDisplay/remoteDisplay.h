/*
 * remoteDisplay.h --
 *
 *    The remote display server: RFB viewers connect on the remote-display
 *    TCP port, go through the opening handshake (protocol version,
 *    security type, the DES challenge of VNC authentication, the client's
 *    init byte) and are then handed to the display back end's session
 *    (Display_StartSession, qor/remoteDisplay/rfbSession.h), which registers
 *    each client here. The server keeps the list of attached clients and
 *    fans the display's events out to them.
 *
 *    Viewers also come through the console endpoint, handed over by the
 *    local service broker with their user and peer texts (below).
 *
 *    The port's states:
 *
 *       closed --RemoteDisplay_Start (listen ok)--> running
 *       closed --RemoteDisplay_Start (address in use)--> closed, 5 retries
 *       closed, retries > 0 --RemoteDisplay_Poll--> RemoteDisplay_Start once
 *       running --RemoteDisplay_Stop--> closed (port clients closed)
 *       running --RemoteDisplay_ApplySettings, settings changed--> closed --> running
 *
 *    Everything runs on the VM's main thread, from its poll loop.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmcfg/vmcfgDes.h"

struct SockConn;

/* The active settings, compared and copied whole. */
struct RemoteDisplayConfig {
   int32_t port;
   char listenAddress[16];          /* "" = every address */
   int32_t hasPassword;             /* 1 when a key is configured */
   uint8_t keySchedule[VMCFG_DES_SCHEDULE_WORDS * 4];   /* little-endian words */
   char keymapPath[256];
};

enum {
   REMOTEDISPLAY_MODE_REMOVED = 0,
   REMOTEDISPLAY_MODE_PORT = 1,
   REMOTEDISPLAY_MODE_CONSOLE = 2,
   REMOTEDISPLAY_SLOTS = 10,
};

struct RemoteDisplayClient;
/* An event slot of a client: the broadcast's arguments, unused ones 0. */
typedef void (*RemoteDisplaySlotFn)(RemoteDisplayClient *client, uintptr_t a, uintptr_t b,
                                    uintptr_t c);

/* One attached display client: made by the display back end, registered here. */
struct RemoteDisplayClient {
   RemoteDisplaySlotFn slots[REMOTEDISPLAY_SLOTS];
   void (*close)(RemoteDisplayClient *client);   /* closes it; it then removes itself */
   void *data;                                   /* the back end's */
   char *user;                                   /* owned copies, set by AddClient */
   char *peer;
   char *vmdbEntry;                              /* its VMDB element, owned */
   uint64_t stamp;
   int32_t mode;                                 /* REMOTEDISPLAY_MODE_* */
};

/* The keymap the session uses: the file's bytes (empty for the built-in one). */
struct RemoteDisplayKeymap {
   uint8_t *bytes;
   size_t length;
};

bool RemoteDisplay_Setup(void);
bool RemoteDisplay_Init(void);
bool RemoteDisplay_ApplySettings(int *error);
bool RemoteDisplay_Start(int *error);
void RemoteDisplay_Stop(void);
void RemoteDisplay_Poll(void);
void RemoteDisplay_Shutdown(void);
void RemoteDisplay_Free(void);

/*
 * The console endpoint (remoteDisplayConsole.cpp): opened by Setup,
 * watched on the poll loop from Init until Shutdown, closed by Free. A
 * viewer the broker hands over there (its socket, user and peer texts and
 * SSL word in an accepted Endpoint) becomes a client of mode 2, at the
 * maximum of clients it is refused. RemoteDisplay_AcceptHandedOver takes
 * the socket out of accepted when it uses it.
 */
struct Endpoint;
bool RemoteDisplay_OpenEndpoint(void);
bool RemoteDisplay_WatchEndpoint(bool add);
void RemoteDisplay_CloseEndpoint(void);
void RemoteDisplay_EndpointAccept(void *data);
void RemoteDisplay_AcceptHandedOver(Endpoint *accepted);

/* The module's start and exit in the VM process: Setup and Init, Shutdown and Free. */
bool RemoteDisplay_ModuleStart(void);
void RemoteDisplay_ModuleStop(void);

/* Copies the active settings (the port actually bound when it runs): true while running. */
bool RemoteDisplay_GetConfig(RemoteDisplayConfig *out, int *error);
const RemoteDisplayKeymap *RemoteDisplay_GetKeymap(void);

void RemoteDisplay_AddClient(RemoteDisplayClient *client);
void RemoteDisplay_RemoveClient(RemoteDisplayClient *client);
int RemoteDisplay_ClientCount(void);
/* The attached client at index in list order; NULL past the end. */
const RemoteDisplayClient *RemoteDisplay_GetClient(int index);
int RemoteDisplay_MaxClients(void);

/* The connection being started: its user and peer texts and its mode (while a session starts). */
const char *RemoteDisplay_CurrentUser(void);
const char *RemoteDisplay_CurrentPeer(void);
int RemoteDisplay_CurrentMode(void);

/*
 * Starts the display back end's session of a connection that passed its
 * handshake, with the user and peer texts and the mode current while it
 * registers.
 */
void RemoteDisplay_StartSessionOf(SockConn *conn, const char *user, const char *peer, int mode);

/* Fan-outs, in list order; slots 4 and 5 must be present. */
void RemoteDisplay_BroadcastSlot0(uintptr_t a, uintptr_t b, uintptr_t c);
void RemoteDisplay_BroadcastSlot1(uintptr_t a);
void RemoteDisplay_BroadcastSlot2(uintptr_t a);
void RemoteDisplay_BroadcastSlot3(const void *buffer, size_t length);
void RemoteDisplay_BroadcastSlot4(uintptr_t a, uintptr_t b);
int RemoteDisplay_BroadcastSlot5(uintptr_t a, uintptr_t b);
void RemoteDisplay_BroadcastSlot6(uintptr_t a, uintptr_t b, uintptr_t c);
void RemoteDisplay_BroadcastSlot8(uintptr_t p);
void RemoteDisplay_BroadcastSlot9(void);

const char *RemoteDisplay_HostName(void);
void RemoteDisplay_FillHostName(void);
/* A name the process presets for itself (NULL: the host's own). */
void RemoteDisplay_PresetHostName(const char *name);

uint64_t RemoteDisplay_Stamp(void);

/* Use counters: the first starts and stops the display updates. */
void RemoteDisplay_Acquire(void);
void RemoteDisplay_Release(void);
void RemoteDisplay_Sync(void);
int RemoteDisplay_UseCount(void);
void RemoteDisplay_IncSecondary(void);
void RemoteDisplay_DecSecondary(void);
int RemoteDisplay_SecondaryCount(void);

/*
 * The opening handshake of one connection (remoteDisplayAuth.cpp), as a
 * machine fed with exactly the bytes it asks for: Begin gives the
 * server's version to send and asks for 12 bytes; every Input gives the
 * bytes to send next (out, outLength), then asks for `need` more, or
 * ends (done: the client's init byte was read; close: the connection is
 * to close once the output went out).
 */
enum RemoteDisplayStep {
   REMOTEDISPLAY_STEP_RECV = 0,
   REMOTEDISPLAY_STEP_DONE = 1,
   REMOTEDISPLAY_STEP_CLOSE = 2,
};

struct RemoteDisplayHandshake {
   int32_t state;
   int32_t major, minor;
   bool hasPassword;
   uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS];
   uint8_t challenge[16];
   uint8_t out[24];
   int32_t outLength;
   int32_t need;
   uint8_t sharedFlag;
   bool wrongResponse;       /* it closes on a wrong authentication response */
   const char *endReason;    /* why it closes otherwise (a log line), or NULL */
};

/* A random fill for the challenge (tests replace it): true when it filled. */
typedef bool (*RemoteDisplayRandomFn)(uint8_t *buffer, size_t length);

void RemoteDisplayAuth_Begin(RemoteDisplayHandshake *hs, const RemoteDisplayConfig *config,
                             RemoteDisplayRandomFn random);
RemoteDisplayStep RemoteDisplayAuth_Input(RemoteDisplayHandshake *hs, const uint8_t *data,
                                          int length);
/* Wipes the key schedule and challenge. */
void RemoteDisplayAuth_End(RemoteDisplayHandshake *hs);

/* Runs the handshake of an accepted connection on the poll loop, then the session. */
void RemoteDisplayAuth_Run(SockConn *conn, const char *peer);

/*
 * Against guessing: each wrong response from an address is answered
 * after a delay that grows with that address's failures, an address that
 * failed a few times is refused for a while, the handshakes of all
 * viewers are bounded per second, and the log keeps one line for a run of
 * refusals or failures ("... and N more"). Admit decides for a new
 * connection from the peer address text (false: refused, logged); a
 * started port begins with no failures counted (ResetThrottle); Poll
 * writes the sums of runs that ended.
 */
bool RemoteDisplayAuth_Admit(const char *peer);
void RemoteDisplayAuth_ResetThrottle(void);
void RemoteDisplayAuth_Poll(void);
/* One refusal line of the accept path, kept to one line for a run of them. */
void RemoteDisplayAuth_LogRefusal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Milliseconds of a clock that does not go back (tests drive their own). */
typedef uint64_t (*RemoteDisplayClockFn)(void);
struct LoginThrottleLimits;
/* The limits and clock of the next ResetThrottle; NULL for the built-in ones. */
void RemoteDisplayAuth_SetThrottle(const LoginThrottleLimits *limits, RemoteDisplayClockFn clock);
