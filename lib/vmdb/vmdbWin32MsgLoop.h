/*
 * vmdbWin32MsgLoop.h --
 *
 *    Callback delivery through a thread's message loop. So far only
 *    detaching is carried out (it clears a context's delivery links);
 *    attaching answers VMDB_E_NOT_IMPLEMENTED until message-loop delivery
 *    is built.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

VmdbError Vmdb_MsgLoopRegister(VmdbCtx *ctx, uintptr_t threadId);
void Vmdb_MsgLoopUnregister(VmdbCtx *ctx);
