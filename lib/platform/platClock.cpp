/*
 * platClock.cpp --
 *
 *    Clocks over clock_gettime and localtime_r.
 */
#include "platform/platClock.h"

#include <cerrno>
#include <time.h>

int64_t
PlatClock_MonotonicUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t
PlatClock_WallUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool
PlatClock_LocalTime(int64_t unixSeconds, struct tm *out)
{
   time_t t = (time_t)unixSeconds;
   return localtime_r(&t, out) != nullptr;
}

void
PlatClock_SleepMs(uint32_t ms)
{
   struct timespec ts;
   ts.tv_sec = ms / 1000;
   ts.tv_nsec = (long)(ms % 1000) * 1000000;
   while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
   }
}
