/*
 * toviWinInt.h --
 *
 *    What the Win32 view's two files share: the state cache's answers to
 *    the view's memory and context questions, and the event source the
 *    view takes raw events from.
 */

#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platDebugTypes.h"

/* A thread context as the core reads it: 16 registers, then the floating-point area. */
struct TOVIWinContext {
   uint64_t registers[16];
   FLOATING_SAVE_AREA fp;
};

bool TOVIWinDefaultModuleName(uint8_t *name, bool *unicode, const char *exportedName,
                              uint32_t base);

/*
 * From the current snapshot: -1 when it does not hold every byte of the
 * range (or there is none); else 0 with the data, or 1 with zeros and
 * nothing read when a byte is held as not present.
 */
int TOVIWinCacheReadMemory(uint64_t address, uint32_t length, void *buffer, uint32_t *lengthRead);
/*
 * The snapshot's context of tid (an any-thread one when none names it;
 * zeros for an item whose caching failed): 0; -1 without a snapshot or
 * an item, unless fetch and forwards, when it is read into a new item.
 */
int TOVIWinCacheGetContext(uint32_t tid, bool fetch, TOVIWinContext *context);
void TOVIWinWatchRange(uint64_t address, uint32_t length);
void TOVIWinForgetWatched(void);
void TOVIWinStateCacheCancel(void);

/*
 * Where the view takes its raw events: TOVI_GetNextRawEvent and
 * TOVI_FreeRawEvent unless a test replaces them (NULL restores them).
 */
typedef int (*TOVIWinRawEventFn)(char **text, size_t *length, int *direction, int timeoutMs);
typedef int (*TOVIWinFreeRawEventFn)(char *text, size_t length);
void TOVIWinSetEventSource(TOVIWinRawEventFn next, TOVIWinFreeRawEventFn release);
