/*
 * replaySession.h --
 *
 *    What the replay debugging session's files share (replaySession.cpp,
 *    reverseExec.cpp, noDebugStart.cpp): their message texts and the
 *    worker requests of a replay start.
 */
#pragma once

#include <cstdint>

/* The worker's requests: the replay start (lParam the snapshot handle) and the library's load. */
enum : uint32_t {
   HALDEN_WM_WORKER_START_REPLAY = 0x800F,
   HALDEN_WM_WORKER_LOAD_LIBRARY = 0x8010,
};

/* Adds the texts of the start without debugging, the replay session and reverse execution. */
void ReplaySession_AddResources(void);
