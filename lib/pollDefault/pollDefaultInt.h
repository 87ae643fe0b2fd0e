/*
 * pollDefaultInt.h --
 *
 *    Declarations shared by the files of the poll module and its tests
 *    only. Nothing outside lib/pollDefault includes this file.
 */
#pragma once

#include <cstdint>

/*
 * The clock of timer due times (microseconds that never go backwards).
 * Tests set their own to step time by hand; NULL restores the real one.
 * Only while no timer is registered.
 */
typedef int64_t (*PollDefaultClockFn)(void);
void PollDefaultSetClock(PollDefaultClockFn clock);

/*
 * How shut-down stops slave wait threads: the time each is given before
 * it is terminated (15000 ms), and whether it is asked to exit first.
 * Tests shorten the time and skip the request to get a slave that does
 * not end by itself. Only while no slave runs.
 */
void PollDefaultSetSlaveStop(uint32_t ms, bool sendExit);
