/*
 * stats.h --
 *
 *    The statistics counters of the host I/O services, in their least
 *    form: a counter is registered with its names, sampling period and
 *    history length and is fed by a listener list (each notification
 *    counts one event). Nothing is sampled yet; the totals can be read.
 *    Main thread only.
 */
#pragma once

#include <cstdint>

struct ListenerList;

/*
 * Registers a counter fed by list; false when the list is NULL, the name
 * is empty or a counter of that name exists.
 */
bool Stats_RegisterCounter(uint32_t kindFlags, const char *name, const char *group,
                           int32_t periodSeconds, int32_t historyLength, int32_t period2,
                           ListenerList *list, const char *name2);

/* The events counted so far by the named counter; false for an unknown name. */
bool Stats_GetCounter(const char *name, uint64_t *total, int32_t *periodSeconds,
                      int32_t *historyLength);

/* Forgets the named counter; its entry on the list stays and counts nothing. */
void Stats_UnregisterCounter(const char *name);

/* Forgets every counter (see Stats_UnregisterCounter). */
void Stats_Reset(void);
