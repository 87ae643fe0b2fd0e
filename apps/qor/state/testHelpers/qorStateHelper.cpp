/*
 * qorStateHelper.cpp --
 *
 *    The second process of the suspend tests: powers the machine of the
 *    configuration given as its first argument on as the VM process does
 *    (checkpoint handle, the test participants, the memory device), runs
 *    the restore at power-on and prints what it found:
 *
 *       restore <0|1> devstate <0|1> memory <0|1> phase <n>
 *
 *    Its log goes to the file named by the second argument. With the
 *    first argument "--wait" it only waits (at most 60 s): a new VM
 *    process of a hand-over that never becomes ready.
 */
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/state/testHelpers/stateParticipants.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

int
main(int argc, char **argv)
{
   if (argc >= 2 && strcmp(argv[1], "--wait") == 0) {
      sleep(60);
      return 0;
   }
   if (argc < 3) {
      fprintf(stderr, "usage: qorStateHelper machine.qor log\n");
      return 2;
   }
   VThread_Init(-1, nullptr);
   if (!Log_Init(argv[2], nullptr, nullptr, "qorStateHelper", "1.0")) {
      return 3;
   }
   UserSync_Init();
   Config_InstallLayers(nullptr);
   if (!Config_Load(argv[1])) {
      fprintf(stderr, "the configuration does not load\n");
      return 4;
   }
   Poll_InitDefault();
   if (!Checkpoint_Init()) {
      printf("init failed\n");
      return 5;
   }
   stateTest::AddDevState();
   if (!GuestMem_Init()) {
      printf("memory failed\n");
      return 6;
   }
   bool restored = Checkpoint_PowerOnRestore();
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   printf("restore %d devstate %d memory %d phase %d\n", restored ? 1 : 0,
          stateTest::IsKnown(stateTest::devState) ? 1 : 0,
          stateTest::GuestMemoryIsKnown() ? 1 : 0, ctx != nullptr ? ctx->phase : -1);
   fflush(stdout);
   return 0;
}
