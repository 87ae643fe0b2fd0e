/*
 * vmdbWait.h --
 *
 *    Waiting for a value: a context's wait function (context parameter 4,
 *    void fn(int32_t *remainingMs)) is called until the value at a path
 *    equals, or differs from, a given text. The wait function runs the
 *    caller's poll loop once and counts the time down; the wait itself
 *    keeps no state between calls.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

/* The wait function a context carries as its parameter 4. */
typedef void (*VmdbWaitFn)(int32_t *remainingMs);

/*
 * Waits until the value at path equals value (untilEqual) or differs from
 * it, calling the context's wait function with the remaining milliseconds
 * (-1: no limit) between tests: 0 when it does, 1 when the time ran out,
 * -40 without a wait function, -14 when the connection that serves the
 * path went away meanwhile, a read's failure otherwise.
 */
VmdbError Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value, bool untilEqual,
                            int32_t remainingMs);
