/*
 * ruxServerNotify.h --
 *
 *    Notifications of the automation server that reach it from other
 *    modules and threads (checkpoints, snapshots, progress) and are
 *    handled on the main thread: at once when the machine lock can be
 *    taken without waiting, otherwise from a one-shot poll callback.
 */
#pragma once

#include <cstdint>

/* Kinds: 0 and 4 snapshot tree changed, 1 progress, 2 take finished, 3 take failed, 5 changed. */
struct RuxServerNotification {
   int kind;
   int64_t key;     /* kind 1: the progress key */
   int64_t value;   /* kind 1: the progress value */
};

/*
 * Takes record (malloc()ed) over: handled now or later and freed, or, when
 * there is no machine or it is powered off, freed unhandled.
 */
void RuxServer_PostNotification(RuxServerNotification *record);
/* Handles record (the caller frees it); an unknown kind stops the process. */
void RuxServer_HandleNotification(const RuxServerNotification *record);
