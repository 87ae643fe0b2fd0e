/*
 * mksThread.h --
 *
 *    The VM process's second user-interface thread, "mks" (thread-table
 *    entry 1), which runs the input side of the machine's screen beside
 *    the main thread: one input pass under the shared-state lock, then a
 *    wait of at most one second for the stop flag, until stopped. The
 *    thread polls the real-time class (QORPOLL_CS_REALTIME): its wait runs
 *    that class's due callbacks, each under the lock it was added with.
 *    While the thread does not run (no machine powered on) nothing polls
 *    the class; its entries wait for the next start.
 *
 *    Run state (in the VM's shared state record MKS_SHARED_RECORD):
 *       1 starting   MksThread_Start
 *       2 running    the thread, once set up
 *       3 stopped    the thread, at its end
 *
 *    MksThread_Start and MksThread_Stop run on the main thread;
 *    MksThread_Stop blocks until the thread has ended (at most about one
 *    second after the flag is set, sooner as the flag wakes the wait).
 */
#pragma once

#include <cstdint>

enum { MKS_RUN_STARTING = 1, MKS_RUN_RUNNING = 2, MKS_RUN_STOPPED = 3 };

bool MksThread_Start(void);
bool MksThread_Stop(void);
/* The run state word (0 before the first start). */
int32_t MksThread_GetRunState(void);
