/*
 * guestMsg.h --
 *
 *    The guest message channels: eight channels on which a guest program
 *    opens a conversation with a 32-bit protocol number, sends messages and
 *    takes the one reply the host has attached. Two protocol slots hold the
 *    host's receive and close functions.
 *
 *    A channel:
 *
 *        closed --GuestMsg_GuestOpen--> open --GuestMsg_GuestClose or
 *        GuestMsg_CloseFromHost--> closed
 *
 *    and its reply: none --GuestMsg_PostReply--> attached --taken by the
 *    guest (0x01), dropped (GuestMsg_CancelReply, 0x08), channel closed
 *    (0x04) or shutdown (GuestMsg_Shutdown, 0x20)--> none. The reply's
 *    completion runs exactly once, with the flags of how it ended.
 *
 *    The GuestMsg_Guest* calls are the guest's half (what the channel
 *    device does for the guest's port accesses); tests drive them through
 *    the guest double. Everything runs on the VM process's main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum {
   GUESTMSG_NUM_CHANNELS = 8,
   GUESTMSG_NUM_PROTOCOL_SLOTS = 2,
};

/* Outcome flags of a posted reply. */
enum : uint32_t {
   GUESTMSG_REPLY_TAKEN = 0x01,
   GUESTMSG_REPLY_CLOSED = 0x04,
   GUESTMSG_REPLY_DROPPED = 0x08,
   GUESTMSG_REPLY_RESET = 0x10,
   GUESTMSG_REPLY_SHUTDOWN = 0x20,
};

typedef bool (*GuestMsgReceiveFn)(void *context, int channel, const char *text, size_t length);
typedef bool (*GuestMsgCloseFn)(void *context, int channel);
/* data: the data given with the reply (the posting module's), channel, outcome flags. */
typedef void (*GuestMsgReplyDoneFn)(void *data, int channel, uint32_t flags);

/* Installs a protocol in slot 0 or 1; false for another slot or a slot in use. */
bool GuestMsg_RegisterProtocol(int slot, uint32_t protocol, GuestMsgReceiveFn receive,
                               void *context, GuestMsgCloseFn close, void *reserved);
void GuestMsg_UnregisterProtocol(int slot);

/*
 * Attaches a reply of length bytes (the buffer stays the caller's until
 * done runs) to an open channel; false when a reply is already attached or
 * the channel is not open.
 */
bool GuestMsg_PostReply(int channel, const void *buffer, size_t length, GuestMsgReplyDoneFn done,
                        void *data);

/* Drops the attached reply (its completion runs with 0x08). */
void GuestMsg_CancelReply(int channel);

/* Ends the attached reply with flags (a reset 0x10 or a shutdown 0x20 of this channel). */
void GuestMsg_EndReply(int channel, uint32_t flags);

/* Closes the channel (its reply ends with 0x04) and calls its protocol's close function. */
void GuestMsg_CloseFromHost(int channel);

/* The pending flag the guest polls. */
void GuestMsg_SetBusyFlag(uint32_t value, int channel);
uint32_t GuestMsg_GetBusyFlag(int channel);

/* Microseconds (of the clock below) of the channel's last activity. */
uint64_t GuestMsg_GetLastActivity(int channel);

/* The protocol number of an open channel, 0 when it is closed. */
uint32_t GuestMsg_GetProtocol(int channel);

/* The channel clock (monotonic microseconds); tests install their own. */
typedef uint64_t (*GuestMsgClockFn)(void);
void GuestMsg_SetClock(GuestMsgClockFn clock);
uint64_t GuestMsg_Now(void);

/* Ends every attached reply with 0x20 and closes every channel without calling close functions. */
void GuestMsg_Shutdown(void);

/* --- the guest's half --- */

/* Opens a free channel with protocol; its number, or -1 when none is free or no slot has the protocol. */
int GuestMsg_GuestOpen(uint32_t protocol);

/* Sends a message; the protocol's receive result (false on a closed channel). */
bool GuestMsg_GuestSend(int channel, const void *bytes, size_t length);

/* Takes the attached reply into *reply (completion 0x01); false when none is attached. */
bool GuestMsg_GuestTakeReply(int channel, std::string *reply);

/* Closes the channel from the guest's side. */
void GuestMsg_GuestClose(int channel);
