/*
 * rfbServerConnection.h --
 *
 *    One remote viewer of the console, after its opening handshake: a
 *    display consumer (hub kind 3) whose changes its RfbEncoder turns into
 *    updates, and the reader of the viewer's messages, whose keys and
 *    pointer become reports of the connection's virtual HID devices.
 *
 *    States (the reading loop; every read completes from the poll loop):
 *
 *       RfbServerConnection_Serve / RfbServerConnection_Init --ReadType--> TYPE (1 byte)
 *       TYPE --OnMessageType: a known type--> BODY (the type's fixed part)
 *       BODY --its handler (OnSetPixelFormat, OnUpdateRequest, OnKeyEvent,
 *          OnPointerEvent...): ReadType--> TYPE                 (status 186)
 *       BODY (OnSetEncodings, OnCutText, OnVendor) --> TAIL (n bytes:
 *          OnEncodingList, OnCutTextBody, OnVendorKey, OnVendorPointer)
 *          --ReadType--> TYPE
 *       any --RfbServerConnection_Fail (a colour map or unknown message,
 *          a bad length, no memory), OnSocketError, Notify10 (registry
 *          slot 10): RfbServerConnection_Disconnect--> disconnected
 *          (socket closed, detached from the hub)
 *       disconnected --the hub's release: SinkRelease--> freed
 *
 *    A disconnected connection stays attached until the hub detaches it;
 *    its sink operations keep working against the encoder. Main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote-console/display/displaySink.h"
#include "remote-console/rfb/rfbEncoder.h"

struct HidDevice;
struct RfbServerConnection;

/* The socket layer the connection uses; the default is lib/ssl's SockConn. */
typedef void (*RfbSocketRecvFn)(void *data, int length, void *socket, void *ctx);
typedef void (*RfbSocketErrorFn)(int code, void *socket, void *ctx);
/*
 * Filled by this module with lib/ssl's calls (rfbServerConnection.cpp);
 * RfbServerConnection_SetSocketOps puts another in only for tests.
 */
struct RfbSocketOps {
   int (*recv)(void *socket, void *buffer, int length, RfbSocketRecvFn done, void *ctx);
   /* Takes over buffer (malloc'ed) and frees it once sent. */
   int (*send)(void *socket, void *buffer, int length);
   int (*setErrorFn)(void *socket, RfbSocketErrorFn fn, void *ctx);
   int (*state)(void *socket);
   int (*id)(void *socket);
   int (*pending)(void *socket);
   void (*setTimeLimit)(void *socket, uint32_t value);
   void (*close)(void *socket);
   const char *(*description)(void *socket);
};
/* NULL: the SockConn layer again. */
void RfbServerConnection_SetSocketOps(const RfbSocketOps *ops);
const RfbSocketOps *RfbServerConnection_SocketOps(void);

typedef void (*RfbNotifyFn)(RfbServerConnection *conn, const uint32_t *args);
enum { RFBSRV_NOTIFY_SLOTS = 11 };

struct RfbRecvBuffer {
   uint8_t *data;
   size_t used;
   size_t allocated;
};

struct RfbServerConnection {
   DisplaySink sink;
   RfbNotifyFn notify[RFBSRV_NOTIFY_SLOTS];
   void *socket;
   RfbRecvBuffer buffer;
   uint8_t pendingBatch;
   uint8_t requestOutstanding;
   uint8_t inSetPixelFormat;
   uint32_t updateCounter;
   DisplayMode mode;
   SurfaceRef surface;
   uint16_t reqX, reqY, reqWidth, reqHeight;
   RfbEncoder *encoder;
   uint8_t tableRegistered;
   uint8_t secondRegistration;
   uint8_t passThrough;
   uint8_t c2Seen;
   int32_t wheelSetting;
   uint8_t suppressNotify6;
   uint8_t dropClassA;
   uint8_t dropClassB;
   DisplayHub *hub;
   HubAttachment *attachment;
   HidDevice *keyboard;
   HidDevice *pointer;
   uint32_t encodingCount;         /* of the SetEncodings being read */
   uint32_t textLength;            /* of the ClientCutText being read */
   char prefix[96];                /* "<description> <id>" for log lines */
   int lastStatus;                 /* the status the connection failed with, 0 before */
};

RfbServerConnection *RfbServerConnection_Create(void *socket);
bool RfbServerConnection_Init(RfbServerConnection *conn, void *socket);
void RfbServerConnection_Fail(RfbServerConnection *conn, int status);
void RfbServerConnection_Disconnect(RfbServerConnection *conn);
int RfbServerConnection_SendUpdate(RfbServerConnection *conn, bool incremental);
bool RfbServerConnection_CanSendNow(const RfbServerConnection *conn);
/* The status the connection ended with (0 while it runs); tests and log lines. */
int RfbServerConnection_LastStatus(const RfbServerConnection *conn);

/*
 * The whole server side for an accepted, authenticated socket: the
 * connection, its attachment with kind 3 and the full refresh. NULL when
 * the connection cannot be made (the socket is closed then).
 */
RfbServerConnection *RfbServerConnection_Serve(void *socket);
