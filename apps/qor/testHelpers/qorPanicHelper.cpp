/*
 * qorPanicHelper.cpp --
 *
 *    A program for the panic tests: installs the VM process's panic, logs
 *    to the file named by its second argument and panics as its first
 *    argument says: "first" once, "nested" again from the panic's hook,
 *    "thread" once on a second, watched thread while the main thread polls
 *    with the watch tick.
 */
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/qorPanic.h"
#include "qor/poll/qorPoll.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#include <atomic>
#include <cstring>
#include <thread>

static std::atomic<bool> panicNow{false};

static void
PanicOnThread(void *)
{
   while (!panicNow.load()) {
      std::this_thread::yield();
   }
   Panic("panic on thread %d\n", VThread_GetCurrentId());
}

/* The main thread polls as the run-state loop does; only the watch tick can end it. */
[[noreturn]] static void
PanicOnSecondThread(void)
{
   UserSync_Init();
   Poll_InitWithImpl(&qorPollImpl);
   const PollClassSet mainClasses = {{0xF, 0, 0, 0}};
   Poll_AddCallback(mainClasses, POLL_FLAG_PERIODIC, VThread_WatchTick, nullptr, POLL_REALTIME,
                    1000000, nullptr);
   VThread_ReserveIds(1);   /* id 4, as a virtual CPU thread has */
   VThreadID id = VThread_CreateThread(PanicOnThread, nullptr, 4, "panicker");
   VThread_SetStateByte(id, 1);
   panicNow = true;
   for (;;) {
      Poll_LoopOnce(POLL_CS_MAIN, 1000000, nullptr);
   }
}

static void
PanicAgain(bool before)
{
   if (before) {
      Panic("second panic from the hook\n");
   }
}

int
main(int argc, char **argv)
{
   Main_InstallPanic();
   VThread_Init(0, "qor");
   if (argc < 3 || !Log_Init(argv[2], nullptr, nullptr, "qorPanicHelper", "1")) {
      return 2;
   }
   Panic_SetCoreDumpOnPanic(false);
   if (strcmp(argv[1], "thread") == 0) {
      PanicOnSecondThread();
   }
   if (strcmp(argv[1], "nested") == 0) {
      Panic_SetHook(PanicAgain);
   }
   Panic("first panic %d\n", 42);
}
