/*
 * ruxEngineFixture.h --
 *
 *    Test support: the client's core without a host. Types, jobs, the
 *    poll loop and an operation engine that delivers events in the
 *    posting thread; handles count their documents and free their own
 *    VMDB contexts, as in a started client.
 */
#pragma once

#include "pollDefault/poll.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxXmlDoc.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"

inline bool
RuxTest_StartCore()
{
   TestLog_Path();
   if (RuxClient_InitTypes() != RUX_OK) {
      return false;
   }
   RuxJob_InitType();
   Poll_InitDefault();
   if (RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0) != RUX_OK) {
      return false;
   }
   RuxHandleHooks hooks{};
   RuxOp_FillHooks(&hooks);
   hooks.documentAddRef = RuxXmlDoc_AddRef;
   hooks.documentRelease = RuxXmlDoc_Release;
   hooks.freeVmdbCtx = [](VmdbCtx *ctx) { Vmdb_FreeCtx(ctx); };
   RuxHandle_SetHooks(&hooks);
   return true;
}

/* After the test released its handles: destroys what is queued; the records left alive. */
inline uint32_t
RuxTest_StopCore()
{
   RuxHandle_DestroyPending();
   uint32_t live = RuxHandleTable_LiveCount();
   RuxOp_ShutdownEngine();
   Poll_Exit();
   return live;
}
