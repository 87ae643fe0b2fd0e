/*
 * msgLink.h --
 *
 *    The guest's message channel: a channel of the VM process opened for
 *    a protocol number over command 30 of the low-bandwidth port, over
 *    which the guest sends one message and receives the host's pending
 *    message, four bytes per call or, where the host offers it, in one
 *    string transfer on the high-bandwidth port.
 *
 *    States: closed --MsgLink_Open--> open --MsgLink_Send/Receive--> open
 *    --MsgLink_Close--> freed. The host may ask for a restart (status bit
 *    4) at any step of a send or a receive; the whole transfer is then
 *    done again from its first step.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   MSGLINK_CMD = 30,
   MSGLINK_OPEN = 0,
   MSGLINK_SEND_SIZE = 1,
   MSGLINK_SEND_PAYLOAD = 2,
   MSGLINK_RECV_SIZE = 3,
   MSGLINK_RECV_PAYLOAD = 4,
   MSGLINK_RECV_STATUS = 5,
   MSGLINK_CLOSE = 6,

   MSGLINK_STATUS_SUCCESS = 0x0001,
   MSGLINK_STATUS_DORECV = 0x0002,
   MSGLINK_STATUS_CPT = 0x0010,      // restart the transfer from its first step
   MSGLINK_STATUS_HB = 0x0080,       // the body may go through the high-bandwidth port
   MSGLINK_OPEN_COOKIES = 0x80000000u,
   MSGLINK_TYPE_SIZE = 1,
   MSGLINK_TYPE_PAYLOAD = 2,
   /* The largest host message the guest takes (a larger one is an error quit). */
   MSGLINK_MAX_RECEIVE = 16u << 20,
};

/* One open channel; owned by its opener, freed by MsgLink_Close. */
struct MsgLink {
   uint16_t id;
   uint8_t *buffer;     // receive buffer, NULL until the first receive
   uint32_t capacity;   // its size in bytes
   uint32_t cookieA;    // ESI after the open
   uint32_t cookieB;    // EDI after the open
};

/* Opens a channel for protocol (with cookies when the host grants them); NULL on failure. */
MsgLink *MsgLink_Open(uint32_t protocol);

/* Sends length bytes as one message. */
bool MsgLink_Send(MsgLink *link, const void *bytes, size_t length);

/*
 * Receives the host's pending message: *bytes points into the channel's
 * buffer (valid until the next receive or the close), NUL-terminated
 * beyond *length. No message waiting: success with *length 0.
 */
bool MsgLink_Receive(MsgLink *link, const uint8_t **bytes, size_t *length);

/* Closes and frees link; true when the host confirmed the close. */
bool MsgLink_Close(MsgLink *link);
