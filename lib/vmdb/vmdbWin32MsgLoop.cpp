/*
 * vmdbWin32MsgLoop.cpp --
 *
 *    Message-loop delivery of VMDB callbacks (see vmdbWin32MsgLoop.h): the
 *    detaching half, which contexts call when they are freed.
 */
#include "vmdb/vmdbWin32MsgLoop.h"

#include "vmdb/vmdbInt.h"

VmdbError
Vmdb_MsgLoopRegister(VmdbCtx *, uintptr_t)
{
   return VMDB_E_NOT_IMPLEMENTED;
}

void
Vmdb_MsgLoopUnregister(VmdbCtx *ctx)
{
   VmdbCtxState *state = ctx->state;
   state->msgWindow = 0;
   state->msg = 0;
   state->msgArg = 0;
}
