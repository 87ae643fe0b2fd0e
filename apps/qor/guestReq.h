/*
 * guestReq.h --
 *
 *    The guest-request handlers' record of guest activity: when the guest
 *    last showed activity on its channel, and the state bits that the
 *    handlers read (the tools-activity bit among them). Waiters on the
 *    state word (Poll_WaitForChange) are woken by every note.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   GUESTREQ_TOOLS_ACTIVE = 0x10,   /* the guest was active since the bit was last cleared */
};

/* Records now as the time of guest activity, sets GUESTREQ_TOOLS_ACTIVE and wakes the waiters. */
void GuestReq_NoteActivity(void);
/* The time of the last note (Hostinfo_SystemTimerUs), 0 before any. */
uint64_t GuestReq_GetActivityTime(void);
/* The state bits. */
uint32_t GuestReq_GetState(void);
/* Clears bits of the state (a handler that has taken note of them). */
void GuestReq_ClearState(uint32_t bits);
