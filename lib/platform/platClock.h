/*
 * platClock.h --
 *
 *    Clocks: a monotonic microsecond clock, the wall clock in microseconds
 *    since 1970, and local time.
 */
#pragma once

#include <cstdint>
#include <ctime>

/* Microseconds of a clock that never goes backwards (CLOCK_MONOTONIC). */
int64_t PlatClock_MonotonicUs(void);

/* Wall-clock microseconds since 1970-01-01 00:00:00 UTC. */
int64_t PlatClock_WallUs(void);

/* Local time of a time in seconds since 1970; false when it cannot be had. */
bool PlatClock_LocalTime(int64_t unixSeconds, struct tm *out);

/* Sleeps the calling thread for the given milliseconds. */
void PlatClock_SleepMs(uint32_t ms);
