/*
 * channelSession.h --
 *
 *    Mode 1 of the console: the typed message channel (channel.h) on the
 *    socket the parent handed over. This module owns the identifier
 *    space and the handler table (registered at start-up in every mode),
 *    the session (creation, handshake, teardown), the paced update
 *    requests, the handlers that write the peer's screen mode, pixels,
 *    colour map, fills, copies and cursor into the guest framebuffer
 *    (lib/mks/screenBuffer.h), and the senders of the console's input.
 *
 *    Pacing: a tick every 15 ms; the first sends 190, later ones send 191
 *    (sequence, time) once the request interval (40 to 1280 ms) passed,
 *    while fewer than the maximum (preference, 15) are unacknowledged.
 *    The peer's 211 acknowledges and gives the round trip, which doubles
 *    the interval when above half of it and halves it when below a
 *    quarter.
 *
 *    States:
 *       stopped --ChannelSession_Start--> running (channel connected)
 *       running --the peer closes: ChannelSession_OnClose (channel
 *          released, RemoteConsole_OnRemoteClosed)--> running without
 *          channel (senders idle)
 *       running --a channel or transport error: ChannelSession_OnError
 *          (also from TransportClosed)--> RemoteConsole_Exit(0)
 *       running --the peer's exit message: OnExit--> RemoteConsole_Exit(0)
 *       any --ChannelSession_Stop--> stopped
 *    Handlers, senders and the tick run on the main thread's poll loop.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct Channel;
struct PointerEvent;

enum {
   CHANNEL_SESSION_TICK_US = 15000,
   CHANNEL_SESSION_TICK_MS = 15,
   CHANNEL_SESSION_MIN_INTERVAL = 40,
   CHANNEL_SESSION_MAX_INTERVAL = 1280,
   CHANNEL_SESSION_CLIPBOARD_MAX = 65436,
   CHANNEL_SESSION_VERSION = 7,
   CHANNEL_SESSION_PROCESS_BUFFER = 0x100000,
   CHANNEL_SESSION_BUFFER = 0x80000,
};

#define CHANNEL_SESSION_PROTOCOL "rc-channel"
#define CHANNEL_SESSION_NAME "rc-session"
#define CHANNEL_SESSION_MAX_OUTSTANDING_PREF "remoteConsole.channel.maxOutstanding"

struct ChannelSessionState {
   Channel *channel;
   uint32_t colourMap[256];
   uint8_t cursorVisible;
   int32_t cursorX;
   int32_t cursorY;
   int32_t cursorExtra;
   uint32_t requestsSent;
   uint32_t requestsAcknowledged;
   int32_t peerProcessingTime;
   int32_t smoothedRoundTrip;
   int32_t requestInterval;
   int32_t elapsed;
   uint8_t firstRequestPending;
   int32_t maximumOutstanding;
};

/* Start-up, every mode: the library and the process's endpoint; then the handler table. */
bool Channel_InitProcess(void);
void Channel_RegisterHandlers(void);

bool ChannelSession_Start(int socket, bool secure);
void ChannelSession_Stop(void);
/*
 * Stop, and the channel and its stream closed and released too (the
 * console's exit ends the process instead; tests start sessions one
 * after another in one process).
 */
void ChannelSession_Close(void);
void ChannelSession_OnError(Channel *channel, int error, void *context);
void ChannelSession_OnClose(Channel *channel, int error, void *context);
void ChannelSession_Tick(void *state);

void ChannelSession_SendKey(uint16_t code, bool down);
void ChannelSession_SendPointer(const PointerEvent *event);
void ChannelSession_SendPair(int32_t a, int32_t b);
void ChannelSession_SendClipboard(const char *text, size_t length);

/*
 * The shared handler of 140, 150, 160, 161, 164, 171, 179 and 180, which
 * the input path also calls with 1 before and 0 after delivering input:
 * it keeps the nesting depth (ChannelSession_InputDepth).
 */
void ChannelSession_SharedHandler(int64_t value);
int32_t ChannelSession_InputDepth(void);

/* The session's state (tests), and the clock of the pacing (microseconds; NULL: the system's). */
ChannelSessionState *ChannelSession_GetState(void);
void ChannelSession_SetClock(uint64_t (*nowUs)(void));
/* The pixel decoders: encodings 1 (runs) and 2 (zlib); 0, or -1 for malformed data. */
int ChannelSession_Decode(int encoding, const uint8_t *data, size_t length, uint8_t *out,
                          size_t outLength, uint32_t bytesPerPixel);
