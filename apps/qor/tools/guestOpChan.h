/*
 * guestOpChan.h --
 *
 *    The guest-operation channel of the data exchange with the guest
 *    tools (guestXfer.h): the way its guest operations reach the guest's
 *    session agent (GUESTRPC_LISTENER_SESSION) over the host-to-guest
 *    command queue. The data exchange probes it at its start, opens it,
 *    hands it the text requests while it is open and closes it at its
 *    stop.
 *
 *    Its status byte sums up the session agent's listener as the queue
 *    knows it (0: no agent known and nothing waiting for one):
 *
 *       GUESTOPCHAN_BOUND    an agent announced itself and is bound to a
 *                            message channel (listener state 1 or 2)
 *       GUESTOPCHAN_SILENT   it missed its last keep-alive (state 2)
 *       GUESTOPCHAN_WAITING  commands wait for it (queued, or sent and not
 *                            answered yet): the channel is busy
 *
 *    Its identity value is the message channel (0 to 7) the agent is
 *    bound to, -1 when none. Main thread, as the queue is; no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/tools/toolsSend.h"

enum : uint8_t {
   GUESTOPCHAN_BOUND = 0x01,
   GUESTOPCHAN_SILENT = 0x02,
   GUESTOPCHAN_WAITING = 0x80,
};

uint8_t GuestOpChan_Status(void);
int32_t GuestOpChan_Identity(void);

/* Opens (closes) the channel; a second open or close changes nothing. */
void GuestOpChan_Open(void);
void GuestOpChan_Close(void);
bool GuestOpChan_IsOpen(void);

/*
 * Hands text to the session agent as the guest text command word with
 * the text as its argument (ToolsSend_RawSession); reply gets the
 * guest's answer. False (nothing sent) while the channel is closed or
 * when the command cannot be queued.
 */
bool GuestOpChan_SendText(const char *word, const char *text, size_t length, ToolsSendFn reply,
                          void *data);
