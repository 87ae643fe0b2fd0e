/*
 * displayCounter.h --
 *
 *    Process-wide named event counters of the display code ("display.messages",
 *    "display.updateRects", ...). A counter is created on first use and
 *    lives until the process ends; increments are atomic, so any thread may
 *    count.
 */
#pragma once

#include <atomic>
#include <cstdint>

typedef std::atomic<uint64_t> DisplayCounter;

/* The counter of that name, created at 0 on first use (the name is copied). */
DisplayCounter *DisplayCounter_Get(const char *name);
void DisplayCounter_Inc(DisplayCounter *counter);
/* The value of the named counter, 0 for one never created. */
uint64_t DisplayCounter_Read(const char *name);
