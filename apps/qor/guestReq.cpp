/*
 * guestReq.cpp --
 *
 *    The guest-request handlers' activity record (contract in guestReq.h).
 *    Written from the poll loop's tick, read from any thread: atomics.
 */
#include "qor/guestReq.h"

#include <atomic>

#include "misc/hostinfo.h"
#include "pollDefault/poll.h"

namespace {

std::atomic<uint64_t> activityTime{0};
std::atomic<uint32_t> state{0};

}  // namespace

void
GuestReq_NoteActivity(void)
{
   activityTime.store(Hostinfo_SystemTimerUs());
   state.fetch_or(GUESTREQ_TOOLS_ACTIVE);
   Poll_NotifyChange(&state);
}

uint64_t
GuestReq_GetActivityTime(void)
{
   return activityTime.load();
}

uint32_t
GuestReq_GetState(void)
{
   return state.load();
}

void
GuestReq_ClearState(uint32_t bits)
{
   state.fetch_and(~bits);
}
