// Shared by the fuzz targets of the automation server: the server up on
// the default poll loop with a machine that counts as running, and
// stand-ins for the handlers a target does not run for real.
#pragma once
#include <cstdint>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/state/checkpoint.h"

static inline void FuzzRuxServer_SetUp(void)
{
   static VMMain vm;
   static CheckpointCtx ckpt;
   Config_InstallLayers(nullptr);
   Poll_InitDefault();
   RuxServer_SetUp(true, 30);
   RuxServer_SetListenerPresent(true);
   RuxServer_SetStarting(false);
   RuxServer_SetNotReady(false);
   RuxServer_ResetBusyCount();
   vm.runState = MAIN_RUN_RUNNING;
   ckpt.vm = &vm;
   vm.checkpoint = &ckpt;
   (void)Main_ReplaceVMMain(&vm);
}

/* Every opcode's handler but those real() names becomes standIn, with the opcode's flags. */
static inline void FuzzRuxServer_StandIn(RuxServerHandlerFn standIn, bool (*real)(uint32_t))
{
   for (uint32_t op = 0; op <= 998; op++) {
      const RuxServerOpCase *c = RuxServer_FindOpCase(op);
      if (c != nullptr && !real(op)) {
         RuxServer_OverrideOpcode(op, standIn, c->flags);
      }
   }
}
