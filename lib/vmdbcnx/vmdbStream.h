/*
 * vmdbStream.h --
 *
 *    Stream channels: the bytes of a VMDB pipe stream over one named-pipe
 *    handle (kind 0, a PlatPipe) or one socket record of the secure-socket
 *    layer (kind 1, an SSLSock), without blocking. Each direction (0 read,
 *    1 write) starts an operation that completes at once or stays pending;
 *    a pending operation is finished by VmdbStream_Complete after the
 *    direction's event (a manual-reset event) was signalled, or simply
 *    retried: a completion of an operation that still cannot go on answers
 *    pending again.
 *
 *    Events: for a socket the read event carries the socket's read and
 *    close readiness, and the write event is tied to the socket's
 *    writability while a write is pending (readiness is level-triggered
 *    here, so it is tied only then). A named pipe of the platform layer
 *    exposes no descriptor: its events are not tied to it, so waits on
 *    them end by their time limits and the owner retries.
 *
 *    A channel is driven by one thread at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"

enum { VMDBSTREAM_KIND_PIPE = 0, VMDBSTREAM_KIND_SOCKET = 1 };
enum { VMDBSTREAM_READ = 0, VMDBSTREAM_WRITE = 1 };

/* Channel statuses (plain numbers, not VMDB statuses). */
enum {
   VMDBSTREAM_DONE = 0,
   VMDBSTREAM_PENDING = 1,
   VMDBSTREAM_BUSY = 2,
   VMDBSTREAM_NOTHING_PENDING = 3,
   OVL_STATUS_EOF = 4,
   VMDBSTREAM_NO_MEMORY = 5,
   VMDBSTREAM_BAD_ARG = 6,
   VMDBSTREAM_NOT_INITIALIZED = 7,
   VMDBSTREAM_SYSTEM_ERROR = 9,
};

struct VmdbStreamDirection {
   uint8_t pending;
   void *buffer;
   size_t length;
   PlatHandle event;
};

struct VmdbStreamChannel {
   uintptr_t handle;          /* PlatPipe * (kind 0) or SSLSock * (kind 1) */
   int32_t kind;
   VmdbStreamDirection dir[2];
   int32_t socketEvents;      /* kind 1: FD_READ | FD_WRITE | FD_CLOSE (35) */
};

/* Counts callers; the first does the one-time set-up. Always true. */
bool VmdbStream_ModuleInit(void);

/* 0 with a new channel that owns handle, or 7, 6, 5, 9. */
int VmdbStream_Open(uintptr_t handle, int32_t kind, VmdbStreamChannel **out);

/* Closes the handle (the socket record through the secure-socket layer), the events, the channel. */
int VmdbStream_Close(VmdbStreamChannel *channel);

/* The direction's event: 0, or 7 / 6 with *event set to -1 (all bits). */
int VmdbStream_GetEvent(VmdbStreamChannel *channel, int32_t direction, PlatHandle *event);

/* Starts a read of up to length bytes or a write of length bytes: 0 with *count, 1, 2, 4, 9, 7. */
int VmdbStream_Start(VmdbStreamChannel *channel, int32_t direction, void *buffer, size_t length,
                     size_t *count);

/*
 * Records an operation as pending without trying it, as a start that
 * found the descriptor not ready would: 1, or 2, 6, 7. For a caller that
 * knows nothing is there yet (a read of a pipe that came back short, the
 * pipe's byte stream then empty): the direction's event wakes on the
 * descriptor's readiness, which is level-triggered, so bytes that came in
 * meanwhile end the next wait at once.
 */
int VmdbStream_Await(VmdbStreamChannel *channel, int32_t direction, void *buffer, size_t length);

/* Completes the pending operation: 0 with *count, 1 still pending, 3, 4, 9, 7. */
int VmdbStream_Complete(VmdbStreamChannel *channel, int32_t direction, size_t *count);
