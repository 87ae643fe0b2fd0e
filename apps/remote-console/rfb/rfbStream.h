/*
 * rfbStream.h --
 *
 *    The RFB session's stream, secure channel and transport: a small
 *    layer over lib/ssl's socket record. Reads are non-blocking and taken
 *    from the poll loop; sends go out at once as far as the socket takes
 *    them and the rest is queued and completed from the poll loop, in
 *    order. A failed send or a peer's close reaches the close callback
 *    once, from the poll loop.
 *
 *    States (RfbStream_State):
 *
 *       1 made  --RfbStream_StartTls (optional)--> 1 made
 *       1 made  --RfbStream_Attach--> 2 connected
 *       2 connected --peer close / error--> 3 closed (callback told)
 *       any --RfbStream_Close--> freed
 *
 *    Read statuses: 0 data, 2 nothing now, 4 closed by the peer, else the
 *    socket error (a Winsock number, RfbStream_StatusText gives its text).
 *    Everything runs on the main thread's poll loop.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl/sslSock.h"

enum {
   RFB_STREAM_MADE = 1,
   RFB_STREAM_CONNECTED = 2,
   RFB_STREAM_CLOSED = 3,

   RFB_READ_DATA = 0,
   RFB_READ_NOTHING = 2,
   RFB_READ_CLOSED = 4,

   RFB_STREAM_OPTION_NODELAY = 1,
   RFB_STREAM_READ_CHUNK = 4096,
};

struct RfbStream;

typedef void (*RfbStreamCloseFn)(int status, RfbStream *stream, void *context);
/* A send's completion: result is the byte count sent, 0 when it never went. */
typedef void (*RfbSendDoneFn)(void *context, uint8_t *buffer, int result);
/* The readable callback (the session's pump). */
typedef void (*RfbStreamReadableFn)(void *context);

/* A stream over a connected socket (owned from here on); NULL when it cannot be made. */
RfbStream *RfbStream_Create(int socket);
/* The TLS client handshake checked with the record; false (record's text set) when refused. */
bool RfbStream_StartTls(RfbStream *stream, SSLCheckRecord *check);
/*
 * The transport: switches to non-blocking and registers the readable
 * callback on the poll loop; false with the socket error in *error.
 */
bool RfbStream_Attach(RfbStream *stream, RfbStreamReadableFn readable, void *context,
                      int *error);
int RfbStream_State(const RfbStream *stream);
void RfbStream_SetCloseCallback(RfbStream *stream, RfbStreamCloseFn fn, void *context);
/* Option 1: TCP_NODELAY (accepted without effect on a Unix socket). True when accepted. */
bool RfbStream_SetOption(RfbStream *stream, int option, bool on);
/* Up to length bytes: *got and a read status. */
int RfbStream_Read(RfbStream *stream, void *buffer, int length, int *got);
/* Sends buffer (the caller's until done runs; done may be NULL). */
void RfbStream_Send(RfbStream *stream, uint8_t *buffer, size_t length, RfbSendDoneFn done,
                    void *context);
/* Bytes queued and not yet sent. */
size_t RfbStream_Queued(const RfbStream *stream);
/* Unregisters, completes queued sends with 0, closes the socket and frees. NULL does nothing. */
void RfbStream_Close(RfbStream *stream);
const char *RfbStream_StatusText(int status);
