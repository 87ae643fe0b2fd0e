/*
 * vmdbWin32MsgLoop.h --
 *
 *    Callback delivery through a thread's message loop. A context attached
 *    to a thread is signalled by posting the registered thread message
 *    "Pelqar.vmdbSignalMsg" (parameters 0 and the context) to that thread;
 *    a get-message hook installed on the thread delivers the context's
 *    callbacks (Vmdb_FireCallbacks) when the thread retrieves the message,
 *    from whatever loop it runs. A context that was detached or freed
 *    before its message was retrieved is no longer known to the hook, so
 *    the late message does nothing.
 *
 *    The process keeps one record (a recursive mutex, the message number
 *    and a table of threads with attached contexts); each thread's record
 *    holds its hook and its attached contexts. The hook leaves the mutex
 *    before it delivers, so callbacks may attach and detach contexts.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbCtxState;

/*
 * Attaches the context to the calling thread, whose native id threadId
 * must be: 0, 1 when it is attached to that thread already, -3 for
 * another thread (nothing changes), -7 when the message cannot be
 * registered or the hook or a table entry cannot be made. A context
 * attached elsewhere is detached first. The context's wait function
 * (parameter 4) becomes VmdbMsgLoopWait.
 */
VmdbError Vmdb_MsgLoopRegister(VmdbCtx *ctx, uintptr_t threadId);
/* Detaches the context (its thread's hook goes with the thread's last context). */
void Vmdb_MsgLoopUnregister(VmdbCtx *ctx);

/* The wait function of attached contexts (context parameter 4). */
typedef void (*VmdbWaitFn)(int32_t *timeMs);
/*
 * Handles one signal message of the calling thread, waiting for it at
 * most *timeMs milliseconds (-1: without bound; 0: return at once).
 * *timeMs gets what is left of the time (0 when it ran out).
 */
void VmdbMsgLoopWait(int32_t *timeMs);

/* Posts the context's signal when it is attached (database lock held). */
void VmdbMsgLoopSignal(VmdbCtxState *state);
