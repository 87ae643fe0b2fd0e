/*
 * channel.h --
 *
 *    The typed message channel: messages of a numeric identifier and a
 *    list of scalar and buffer arguments, framed over a byte stream, and
 *    a process-wide table of the handler registered per identifier. The
 *    console's message channel session and its test peer both build on it.
 *
 *    A frame, little-endian:
 *
 *       u32 length     bytes of the frame after this field
 *       u32 id         message identifier (0: the handshake's hello)
 *       u16 count      number of arguments
 *       count times:   u8 type, then the value:
 *                        1 i8, 2 u8 (1 byte); 3 i16, 4 u16 (2 bytes);
 *                        5 i32, 6 u32 (4 bytes);
 *                        7 buffer: u32 byte length, zero padding up to a
 *                          multiple of 4 from the frame's first byte, the
 *                          bytes
 *
 *    A frame is read whole into the channel's buffer before it is
 *    handled; one longer than the buffer size, a short or overlong
 *    argument list, or an unknown type is a channel error.
 *
 *    The handshake: each side sends a hello (id 0: a buffer with the
 *    protocol name, a u32 protocol version) and reads the other's; the
 *    names must be equal. Afterwards a hello is a channel error.
 *
 *    States of a channel (ChannelState in channel.cpp):
 *
 *       Channel_Create --> CHANNEL_MADE --Channel_Start--> CHANNEL_STARTED
 *       CHANNEL_STARTED --Channel_Handshake: the peer's hello, equal names,
 *          or Channel_Feed of the peer's hello--> CHANNEL_CONNECTED
 *       CHANNEL_STARTED --Channel_Handshake: a read or write failure, the
 *          time-out, another protocol name--> CHANNEL_FAILED (no callback:
 *          the handshake answers false)
 *       CHANNEL_STARTED, CHANNEL_CONNECTED --Channel_Feed or Channel_Pump:
 *          a bad frame or read error, Channel_SendArgs: a write failure
 *          (ChannelFail)--> CHANNEL_FAILED (error callback, error 0, after
 *          its cause was logged)
 *       CHANNEL_CONNECTED --Channel_Pump: the peer closes (ChannelClosed)-->
 *          CHANNEL_CLOSED (close callback, error 0)
 *       any --Channel_Release--> freed
 *
 *    CHANNEL_CLOSED and CHANNEL_FAILED are final: nothing reads or
 *    reports again.
 *
 *    Handlers run from Channel_Pump or Channel_Feed on the caller's
 *    thread; a handler may release its channel only from the close or
 *    error callback, which is the last thing the pump does. One thread
 *    uses a channel; the handler table is filled at start-up, before any
 *    channel reads.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum ChannelArgType : uint8_t {
   CHANNEL_I8 = 1,
   CHANNEL_U8 = 2,
   CHANNEL_I16 = 3,
   CHANNEL_U16 = 4,
   CHANNEL_I32 = 5,
   CHANNEL_U32 = 6,
   CHANNEL_BUFFER = 7,
};

enum {
   CHANNEL_MAX_ID = 1024,        /* identifiers 0 .. 1023 have handlers */
   CHANNEL_MAX_ARGS = 64,
   CHANNEL_HEADER_SIZE = 10,     /* length, id, count */
   CHANNEL_HANDSHAKE_TIMEOUT_MS = 30000,
};

/* One decoded argument: an integer (sign- or zero-extended) or a buffer inside the frame. */
struct ChannelArg {
   uint8_t type;
   int64_t value;
   const uint8_t *data;
   uint32_t length;
};

struct ChannelParams {
   char name[64];
   uint8_t flags;
   uint32_t bufferSize;
   uint8_t remote;
};

/*
 * The byte stream under a channel. read answers the byte count (> 0),
 * 0 when nothing is there now, -1 when the peer closed, any other
 * negative value on failure. write sends every byte or fails. wait
 * blocks until the stream is readable or timeoutMs passed (the handshake
 * only).
 *
 * Filled by the channel session over its transport (channelSession.cpp) and by
 * the channel's fed stream (Channel_FedStreamOps, channel.cpp), and handed to
 * Channel_Create.
 */
struct ChannelStreamOps {
   int (*read)(void *ctx, uint8_t *buffer, uint32_t length);
   bool (*write)(void *ctx, const uint8_t *bytes, uint32_t length);
   bool (*wait)(void *ctx, int timeoutMs);
};

/* A stream that never has bytes and takes every write: for channels fed by Channel_Feed. */
extern const ChannelStreamOps Channel_FedStreamOps;

struct Channel;

/* First form: the decoded arguments. Second form: the raw frame (its length field first). */
typedef void (*ChannelArgsHandler)(Channel *channel, uint32_t id, const ChannelArg *args,
                                   uint16_t count);
typedef void (*ChannelRawHandler)(Channel *channel, const uint8_t *frame, uint32_t length);
typedef void (*ChannelEventFn)(Channel *channel, int error, void *context);

/* The library with its options (both 0 by default); the local endpoint's record. */
bool Channel_InitLibrary(uint32_t option1, uint32_t option2);
bool Channel_CreateEndpoint(const ChannelParams *params);
const ChannelParams *Channel_LocalEndpoint(void);
void Channel_FillParams(ChannelParams *params, const char *name, uint8_t flags,
                        uint32_t bufferSize, uint8_t remote);

/* The handler table: cleared by Prepare, filled once per identifier. */
void Channel_PrepareRegistry(void);
bool Channel_Register(uint32_t id, uint8_t flags, ChannelArgsHandler handler);
bool Channel_RegisterRaw(uint32_t id, uint8_t flags, ChannelRawHandler handler);
/* The handler of identifiers without a registration (NULL: they are logged and dropped). */
void Channel_SetDefaultHandler(ChannelArgsHandler handler);
/* Whether id has a handler; its flags and form (1 or 2). */
bool Channel_GetRegistration(uint32_t id, uint8_t *flags, int *form);

Channel *Channel_Create(const ChannelParams *params, const ChannelStreamOps *ops, void *streamCtx);
void Channel_Release(Channel *channel);
/* 0 while the channel is usable. */
int Channel_Status(const Channel *channel);
void Channel_SetErrorCallback(Channel *channel, ChannelEventFn fn, void *context);
void Channel_SetCloseCallback(Channel *channel, ChannelEventFn fn, void *context);
bool Channel_Start(Channel *channel);
/*
 * Sends the hello and waits (at most the handshake timeout) for the
 * peer's; false with two detail values for Channel_ErrorText.
 */
bool Channel_Handshake(Channel *channel, const char *protocol, uint32_t version, int *detail1,
                       int *detail2);
const char *Channel_ErrorText(int detail1, int detail2);
bool Channel_IsConnected(const Channel *channel);
int32_t Channel_PeerVersion(const Channel *channel);
const char *Channel_Name(const Channel *channel);

/*
 * Sends a message; sig gives one character per argument: b i8, B u8,
 * h i16, H u16, i i32, I u32 (each passed as int or unsigned), y a
 * buffer (a pointer and a uint32_t length). False when not connected or
 * the frame is larger than the buffer size.
 */
bool Channel_Send(Channel *channel, uint32_t id, const char *sig, ...);
bool Channel_SendArgs(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count);
/* The frame of a message (its length field first) into out; its size, 0 when it does not fit. */
size_t Channel_Encode(uint32_t id, const ChannelArg *args, uint16_t count, uint8_t *out,
                      size_t capacity);
/* Decodes a whole frame (its length field first); false for a malformed one. */
bool Channel_Decode(const uint8_t *frame, uint32_t length, uint32_t *id, ChannelArg *args,
                    uint16_t *count);

/* Reads what the stream has and handles every whole frame. */
void Channel_Pump(Channel *channel);
/* The frame reader over bytes the caller read itself; false once the channel failed or closed. */
bool Channel_Feed(Channel *channel, const uint8_t *bytes, size_t length);

/* Argument helpers of handlers: the integer of an argument, 0 when absent or a buffer. */
int64_t Channel_ArgInt(const ChannelArg *args, uint16_t count, uint16_t index);
