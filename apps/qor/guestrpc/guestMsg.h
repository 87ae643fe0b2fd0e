/*
 * guestMsg.h --
 *
 *    The guest message channels: eight channels that carry whole messages
 *    between guest software and the VM process over the guest I/O-port
 *    channel, four bytes per call on command 30 or in one string transfer
 *    on bulk entry 0. The guest opens a channel for a protocol number
 *    (optionally asking for two random cookies that every later call must
 *    carry), sends a message, which the protocol's message handler gets
 *    whole, and fetches the reply the host posted, if any.
 *
 *    A channel's states (GUESTMSG_STATE_*, prefix left out below) and the
 *    calls that move it:
 *
 *       FREE --GuestMsg_Open (subcommand 0; a free channel, or Reclaim
 *          closes the idlest with GUESTMSG_REPLY_RECLAIMED)--> IDLE
 *       IDLE --GuestMsg_SendSize 0: Deliver (the handler)--> IDLE
 *       IDLE --GuestMsg_SendSize n > 0--> RECEIVING --GuestMsg_SendPayload
 *          or GuestMsg_BulkTransfer, the last bytes: Deliver--> IDLE
 *       IDLE --GuestMsg_RecvSize, no reply--> IDLE
 *       IDLE --GuestMsg_RecvSize, a reply--> GIVING (GIVEN when it is empty)
 *       GIVING --GuestMsg_RecvPayload or GuestMsg_BulkTransfer, the last
 *          bytes--> GIVEN --GuestMsg_RecvStatus: completion(EBX & 1)--> IDLE
 *       GIVING --GuestMsg_RecvPayload with EBX bit 0 clear: completion(0)--> IDLE
 *       GIVING, GIVEN --GuestMsg_CancelReply: completion(GUESTMSG_REPLY_DROPPED)--> IDLE
 *       RECEIVING, GIVING, GIVEN --any step while cancelled (TakeCancel;
 *          GuestMsg_CheckpointPhase and GuestMsg_CheckpointItems cancel
 *          them): GUESTMSG_STATUS_RESTART--> IDLE
 *       any open --GuestMsg_Close (subcommand 6) or GuestMsg_CloseFromHost:
 *          GuestMsg_CloseChannel, GUESTMSG_REPLY_CLOSED--> FREE
 *       any open --GuestMsg_Shutdown / GuestMsg_Exit: GUESTMSG_REPLY_SHUTDOWN--> FREE
 *       any --GuestMsg_CheckpointItems (restore), GuestMsg_ReplayChannel-->
 *          the saved or recorded state
 *
 *    A posted reply stays the poster's; its completion runs exactly once
 *    with the status named after it (GUESTMSG_REPLY_*).
 *
 *    Concurrency: the guest's steps run under the global device lock
 *    (Main_GetPollLock); host-side calls are made with it held, and the
 *    completions and protocol handlers run with it held. The layer takes
 *    no lock of its own.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceDesc;

enum {
   GUESTMSG_NUM_CHANNELS = 8,
   GUESTMSG_NUM_PROTOCOL_SLOTS = 2,
   GUESTMSG_CMD = 30,               // low-bandwidth command
   GUESTMSG_BULK_ENTRY = 0,         // high-bandwidth entry
   GUESTMSG_MAX_MESSAGE = 0x10000,  // without the no-size-limit setting
   GUESTMSG_REPLAY_PIECE = 3072,    // guest bytes per recorded bulk entry
   GUESTMSG_DEFAULT_IDLE_TIMEOUT = 30,
};

/* Subcommands of command 30 (high 16 bits of ECX). */
enum {
   GUESTMSG_OPEN = 0,
   GUESTMSG_SEND_SIZE = 1,
   GUESTMSG_SEND_PAYLOAD = 2,
   GUESTMSG_RECV_SIZE = 3,
   GUESTMSG_RECV_PAYLOAD = 4,
   GUESTMSG_RECV_STATUS = 5,
   GUESTMSG_CLOSE = 6,
};

/* Channel states. */
enum {
   GUESTMSG_STATE_FREE = 0,
   GUESTMSG_STATE_IDLE = 1,
   GUESTMSG_STATE_RECEIVING = 2,
   GUESTMSG_STATE_GIVING = 3,
   GUESTMSG_STATE_GIVEN = 4,
};

/* Step status bits (high 16 bits of ECX, or of EBX for a bulk transfer); 0 is failure. */
enum : uint32_t {
   GUESTMSG_STATUS_SUCCESS = 0x0001,
   GUESTMSG_STATUS_REPLY = 0x0002,
   GUESTMSG_STATUS_RESTART = 0x0010,
   GUESTMSG_STATUS_HIGH_BANDWIDTH = 0x0080,
   GUESTMSG_OPEN_COOKIES = 0x80000000u,  // open: EBX bit 31 asks for cookies
   GUESTMSG_BULK_REQUEST = 0x10000,      // bulk: EBX bit 16 asks for the transfer
};

/* Completion statuses of a posted reply. */
enum : uint32_t {
   GUESTMSG_REPLY_GAVE_UP = 0x00,    // the guest reported a failure
   GUESTMSG_REPLY_TAKEN = 0x01,      // the guest acknowledged it
   GUESTMSG_REPLY_CLOSED = 0x04,     // the channel was closed
   GUESTMSG_REPLY_DROPPED = 0x08,    // GuestMsg_CancelReply
   GUESTMSG_REPLY_RESET = 0x10,      // a checkpoint dropped it
   GUESTMSG_REPLY_SHUTDOWN = 0x20,   // the layer went down
   GUESTMSG_REPLY_RECLAIMED = 0x44,  // the channel went to a new open
};

/* (data, channel, message NUL-terminated at length, owned by the channel) -> accepted. */
typedef bool (*GuestMsgReceiveFn)(void *context, int channel, const char *text, size_t length);
typedef bool (*GuestMsgCloseFn)(void *context, int channel);
/* data: the data given with the reply (the posting module's), channel, completion status. */
typedef void (*GuestMsgReplyDoneFn)(void *data, int channel, uint32_t status);

/*
 * Sets the layer up: every channel free, both protocol entries disabled,
 * the settings read, command 30 (and bulk entry 0 when the high-bandwidth
 * setting is on) registered under the global lock, the layer's device
 * (checkpoints, GuestMsg_Exit at power-off) registered unless one is, the
 * recorder modules opened. Called once while the devices are set up,
 * after GuestChan_Init and before any protocol is registered. True.
 */
bool GuestMsg_Init(void);
/* The device's remove operation: GuestMsg_Shutdown, then the descriptor is freed. */
void GuestMsg_Exit(DeviceDesc *desc);
/*
 * Completes every pending reply with 0x20 and frees every channel
 * (without calling close handlers); removes command 30 and bulk entry 0.
 */
void GuestMsg_Shutdown(void);

/* Installs a protocol in entry 0 or 1; false for another entry or one in use. */
bool GuestMsg_RegisterProtocol(int slot, uint32_t protocol, GuestMsgReceiveFn receive,
                               void *context, GuestMsgCloseFn close, void *closeData);
/* Disables the entry; channels already open keep their protocol index. */
void GuestMsg_UnregisterProtocol(int slot);

/*
 * Posts a reply of length bytes on an open channel (the buffer stays the
 * caller's until done runs) and sets the channel's reply byte; false when
 * a reply is already pending or the channel is not open.
 */
bool GuestMsg_PostReply(int channel, const void *buffer, size_t length, GuestMsgReplyDoneFn done,
                        void *data);
/* Forgets the pending reply (completion 0x08); false when none is pending. */
bool GuestMsg_CancelReply(int channel);
/* Ends the pending reply with status on behalf of its poster's own reset or shutdown. */
void GuestMsg_EndReply(int channel, uint32_t status);
/* Closes an open channel (completion 0x04) and calls its protocol's close handler. */
void GuestMsg_CloseFromHost(int channel);

/* The channel's request byte (the guest-request handlers') and reply byte in the channel state. */
void GuestMsg_SetBusyFlag(uint32_t value, int channel);
uint32_t GuestMsg_GetBusyFlag(int channel);
void GuestMsg_SetReplyFlag(uint32_t value, int channel);

/* Microseconds (of the channel clock) of the channel's last successful step. */
uint64_t GuestMsg_GetActivityTime(int channel);
/* The protocol number of an open channel, 0 when it is free. */
uint32_t GuestMsg_GetProtocol(int channel);
/* The channel's state (GUESTMSG_STATE_*); 0 for a number outside 0-7. */
int GuestMsg_GetState(int channel);

/*
 * The channel clock (monotonic microseconds of the core, advancing in steps
 * of a few milliseconds); tests install their own.
 */
typedef uint64_t (*GuestMsgClockFn)(void);
void GuestMsg_SetClock(GuestMsgClockFn clock);
uint64_t GuestMsg_Now(void);

/* Command 30 and bulk entry 0 (registered by GuestMsg_Init; public for the benchmarks). */
uint32_t GuestMsg_Dispatch(void *context);
void GuestMsg_BulkTransfer(void *context, uint32_t count, uint32_t direction, void *buffer);
