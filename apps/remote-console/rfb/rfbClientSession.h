/*
 * rfbClientSession.h --
 *
 *    Mode 2 of the console: an RFB viewer on the socket the parent handed
 *    over. The session wraps the socket in its stream (rfbStream.h),
 *    optionally secured with the start-up block's check record, runs the
 *    protocol engine (rfbEngine.h) on it and connects the engine's
 *    callbacks to the guest framebuffer and cursor (lib/mks/screenBuffer.h).
 *    It builds every client message itself: SetEncodings (the engine's
 *    list filtered by the option settings), FramebufferUpdateRequest,
 *    ClientCutText and the vendor key and pointer messages (rfbVendor.h).
 *
 *    Sends made while no transport exists (a reconnection) or before the
 *    server's init arrived are queued, at most 500 of them and 5 MB in
 *    all; beyond that the session ends the process. They go out in order
 *    once the server's init arrived, the encodings first after a
 *    reconnection.
 *
 *    States:
 *       stopped --RfbClientSession_Start--> started
 *       started --RfbClientSession_Finish--> running
 *       running --RfbClientSession_OnTransportClosed (sessionClosed,
 *          RemoteConsole_OnRfbClosed)--> running without transport (queued)
 *       running without transport --RfbClientSession_Start(reconnect),
 *          from RemoteConsole_Reconnect--> running
 *       any --RfbClientSession_Stop--> stopped (record zero)
 *    Everything runs on the main thread's poll loop; no locks.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/mks/pointerEvent.h"
#include "ssl/sslSock.h"


/* The settings the session reads (all booleans FALSE but allowZrle, limits 0). */
#define RFB_SETTING_IMMEDIATE_DAMAGE "remoteConsole.rfb.immediateDamage"
#define RFB_SETTING_DROP_GROUP "remoteConsole.rfb.dropGroup"
#define RFB_SETTING_DROP_72 "remoteConsole.rfb.drop72"
#define RFB_SETTING_DROP_12 "remoteConsole.rfb.drop12"
#define RFB_SETTING_DROP_11 "remoteConsole.rfb.drop11"
#define RFB_SETTING_ALLOW_ZRLE "remoteConsole.rfb.allowZrle"
#define RFB_SETTING_DROP_64 "remoteConsole.rfb.drop64"
#define RFB_SETTING_NO_DELAY "remoteConsole.rfb.noDelay"
#define RFB_SETTING_REPEAT_LIMIT "remoteConsole.rfb.repeatLimit"
#define RFB_SETTING_REPEAT_LIMIT_BUTTONS "remoteConsole.rfb.repeatLimitButtons"

enum {
   RFB_SEND_QUEUE_MAX = 500,
   RFB_SEND_QUEUE_BYTES = 0x500000,
};

bool RfbClientSession_Start(int socket, bool secure, const SSLCheckRecord *parameters,
                            bool reconnect);
bool RfbClientSession_Finish(void);
void RfbClientSession_Stop(void);

void RfbClientSession_SendKey(uint16_t code, bool down);
void RfbClientSession_SendPointer(const PointerEvent *event);
void RfbClientSession_SetPointerPosition(int32_t x, int32_t y);
void RfbClientSession_PointerLeft(void);
void RfbClientSession_SendClipboard(const char *text, size_t length);
void RfbClientSession_Pump(void);

/*
 * Where the session's ends go: the process's exit (status 0 after a
 * fatal failure) and the closed-connection decision. The program's own
 * (RemoteConsole_Exit, RemoteConsole_OnRfbClosed) by default; a test
 * of the library in process puts its own in place.
 */
typedef void (*RfbSessionExitFn)(int status);
typedef void (*RfbSessionClosedFn)(void);
void RfbClientSession_SetEnds(RfbSessionExitFn exitFn, RfbSessionClosedFn closedFn);

/* What tests look at: the frame buffer's geometry and the queue. */
struct RfbClientSessionInfo {
   bool running;
   bool connected;
   bool ready;                 /* the server's init arrived */
   int32_t width;
   int32_t height;
   int32_t depth;
   int32_t bitsPerPixel;
   uint32_t stride;
   uint32_t queuedCount;
   uint32_t queuedBytes;
   uint32_t updatesCompleted;
   const uint8_t *frameBuffer;
};
void RfbClientSession_GetInfo(RfbClientSessionInfo *info);
/* Replaces the engine's encodings list (tests lead it with another encoding). */
void RfbClientSession_SetEngineEncodings(const int32_t *list, uint32_t count);
