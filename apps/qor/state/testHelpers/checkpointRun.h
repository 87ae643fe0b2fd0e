/*
 * checkpointRun.h --
 *
 *    Test support: a checkpoint operation run as the core runs it, step
 *    by step on the main loop: begin, prepare, save into a file, finish.
 *    Header-only.
 */
#pragma once

#include "qor/state/checkpoint.h"

#include "pollDefault/poll.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

/* Runs the main loop until no checkpoint step is pending. */
inline void
CheckpointRun_Steps()
{
   for (int i = 0; i < 100 && Main_GetPendingCheckpointStep() != 0; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
}

/* A full save into path: the result of the save step (the prepare and finish must give 1). */
inline int
CheckpointRun_Save(const std::string &path, const char *description)
{
   int prepared = -100, written = -100, finished = -100;
   Checkpoint_BeginSave(true, [](void *d, int r) { *static_cast<int *>(d) = r; }, &prepared);
   CheckpointRun_Steps();
   EXPECT_EQ(prepared, 1);
   Checkpoint_BeginSaveToFile(path.c_str(), description, nullptr, 0,
                              [](void *d, int r) { *static_cast<int *>(d) = r; }, &written);
   CheckpointRun_Steps();
   Checkpoint_Finish([](void *d, int r) { *static_cast<int *>(d) = r; }, &finished);
   CheckpointRun_Steps();
   EXPECT_EQ(finished, 1);
   return written;
}

/* A restore of every participant from the state file at path, as a resume runs it. */
inline int
CheckpointRun_Restore(const std::string &path)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   free(ctx->restorePath);
   ctx->restorePath = strdup(path.c_str());
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   ctx->fromStateFile = 1;
   int r = Checkpoint_RestoreAll(ctx);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   return r;
}

/* The processor's participant with its one item (a restore refuses a state without it). */
inline void
CheckpointRun_AddCpu()
{
   static const CheckpointFuncs cpu = {
      [](CheckpointCtx *ctx, void *) {
         uint32_t regs = 1;
         return Checkpoint_Item32(ctx, "regs", -1, -1, &regs) ? 1 : 0;
      },
      nullptr, nullptr, nullptr, 0};
   DeviceName_Add("cpu", &cpu, nullptr, nullptr);
}
