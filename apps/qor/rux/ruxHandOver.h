/*
 * ruxHandOver.h --
 *
 *    Handing client connections over to the VM process that continues
 *    the machine. The old process reaches the new one's listener (its
 *    process-id pipe "rux-<base>-pid-<pid>" and hand-off pipe), hands it
 *    one end of a Unix-domain socket pair, and on the near end sends per
 *    client connection
 *
 *       160 attach   u8 trusted, u32 key length k, u32 P, k key bytes,
 *                    P bytes of the client socket's protocol information
 *                    (the socket travels with them)
 *       161 queue    u32 n, u32 P (0), n bytes: one deferred request
 *       162 start    u32 n, u32 P (0), n bytes received and not dispatched
 *
 *    each answered by a reply whose error is the result. The new process
 *    rebuilds the connection around the socket: its key, its deferred
 *    requests ahead of anything new, and the half-received message
 *    completed without the client sending it again.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platSocket.h"
#include "qor/rux/ruxServerConn.h"
#include "tamblor/ruxError.h"

struct RuxHandOverEndpoint {
   PlatSocket pipe;              /* the near end */
   bool broken;                  /* a transfer failed: every later exchange fails */
   std::atomic<uint64_t> cookie;
   uint32_t pid;                 /* the new process */
};

enum { RUX_HANDOVER_TIMEOUT_MS = 10000 };

/* The process-id pipe the listener of base name serves in process pid. */
void RuxHandOver_PidPipeName(const char *baseName, uint32_t pid, char *name, size_t size);

/* Hands one socket connection over: 0, or -1 (logged; the connection then closes as any other). */
int RuxServer_HandOver(RuxServerConnection *conn);

/*
 * Reaches the listener of base name in process pid (the peer must run
 * under this process's account and be that process): 0 or RUX_E_FAIL.
 */
RuxError RuxHandOver_Connect(RuxHandOverEndpoint *endpoint, const char *baseName, uint32_t pid,
                             uint32_t timeoutMs);
void RuxHandOver_Close(RuxHandOverEndpoint *endpoint);
RuxError RuxHandOver_SendAttach(RuxHandOverEndpoint *endpoint, PlatSocket socket, bool trusted,
                                const uint8_t *key, uint32_t keyLength);
RuxError RuxHandOver_SendQueued(RuxHandOverEndpoint *endpoint, const uint8_t *message,
                                uint32_t length);
RuxError RuxHandOver_SendStart(RuxHandOverEndpoint *endpoint, const uint8_t *bytes,
                               uint32_t length);
RuxError RuxServer_ForwardDeferred(RuxHandOverEndpoint *endpoint, RuxServerConnection *conn);

/*
 * The receiving side: the rebuilt connection joins the list with its
 * carried requests moved into the deferred queue and the bytes received
 * so far (a whole message is deferred, a part is completed by the
 * transport). 0, or RUX_E_FAIL (the connection closed).
 */
RuxError RuxServer_StartConnection(RuxServerConnection *conn, const uint8_t *bytes,
                                   uint32_t length, PlatSocket passedHandle);
