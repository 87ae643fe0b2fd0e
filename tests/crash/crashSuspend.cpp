/*
 * crashSuspend.cpp --
 *
 *    The suspend's side of the crash-state tests (crash_test.cpp), a
 *    program of its own so that only it links the VM process's library:
 *
 *      crashSuspend QOR LOG
 *          powers the machine of the configuration QOR on as the VM
 *          process does (the checkpoint handle, the state tests'
 *          participants with their known values, the guest memory with
 *          its pattern; qor/state/testHelpers/stateParticipants.h) and
 *          suspends it through the suspend request and the checkpoint
 *          steps on the main loop; "suspended" once the suspend reported
 *          itself done (the machine stopping with its state recorded),
 *          through write(), which the crash shim keeps in order with the
 *          file calls. Its log goes to LOG.
 *
 *    The resume side is the state tests' own second process
 *    (qorStateHelper), which powers the same machine on and restores it.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/stateSlots.h"
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/state/stateFile.h"
#include "qor/state/suspend.h"
#include "qor/state/testHelpers/stateParticipants.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

int
main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: crashSuspend machine.qor log\n");
      return 2;
   }
   VThread_Init(-1, nullptr);
   if (!Log_Init(argv[2], nullptr, nullptr, "crashSuspend", "1.0")) {
      return 3;
   }
   UserSync_Init();
   Config_InstallLayers(nullptr);
   if (!Config_Load(argv[1])) {
      return 4;
   }
   Poll_InitDefault();
   if (!Checkpoint_Init()) {
      return 5;
   }
   stateTest::AddDevState();
   if (!GuestMem_Init()) {
      return 6;
   }
   stateTest::FillKnown(&stateTest::devState);
   stateTest::FillGuestMemory();
   if (!Suspend_Request(nullptr, true)) {
      return 7;
   }
   for (int i = 0; i < 100 && Main_GetPendingCheckpointStep() != 0; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   char *state = Config_GetString("", "%s", STATE_SETTING_VMSTATE);
   bool recorded = state != nullptr && state[0] != '\0';
   free(state);
   if (Main_GetStateSlot(1) != MAIN_STATE_SUSPENDED_FLAGGED || !recorded) {
      return 8;
   }
   const char done[] = "suspended\n";
   return write(STDOUT_FILENO, done, sizeof done - 1) == (ssize_t)sizeof done - 1 ? 0 : 9;
}
