/*
 * guestCmdDeferred.h --
 *
 *    Deferrable host-to-guest commands: binary packets sent through the
 *    command queue behind a fixed prefix. When the queue reports that the
 *    channels were reset without closing (0x10, after a checkpoint save) a
 *    command is kept on the process-wide deferred list and sent again by
 *    GuestCmd_ResendDeferred instead of failing. Each command ends exactly
 *    once: through its completion after an answer or a loss, or through
 *    GuestCmd_CancelDeferred. Main thread only; the list is not locked.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestCmdMsg;

/* The caller's record: listener name in, the queue's outcome out. */
struct GuestCmdStatus {
   const char *listener;
   uint16_t flags;
   int32_t status;
};

/* success: the guest answered with success in time. */
typedef void (*GuestCmdDeferredFn)(bool success, void *data, const char *answer, size_t length);

/*
 * Sends prefix and packet to status->listener. On failure (no record or
 * listener name, the queue refused it) done has run with failure and NULL
 * is returned.
 */
GuestCmdMsg *GuestCmd_SendDeferrable(const void *packet, size_t length, GuestCmdStatus *status,
                                     GuestCmdDeferredFn done, void *data, uint64_t timeoutUs);

/* Sends every deferred command again, oldest first. */
void GuestCmd_ResendDeferred(void);

/* Ends every deferred command with failure (flags 0x20, status 1 in its record). */
void GuestCmd_CancelDeferred(void);

/* Empties the list (at set-up). */
void GuestCmd_InitDeferred(void);

/* The number of commands on the deferred list. */
size_t GuestCmd_DeferredCount(void);
