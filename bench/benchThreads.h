/*
 * benchThreads.h --
 *
 *    Once per benchmark program: the thread library and the lock module
 *    set up as the VM process sets them up, so that its locks and poll
 *    loop can be used from the benchmark's threads.
 */
#pragma once

#include "sync/userlock.h"
#include "thread/vthread.h"

inline void
BenchThreads_Setup(void)
{
   static bool ready = [] {
      VThread_Init(0, "bench");
      UserSync_Init();
      return true;
   }();
   (void)ready;
}
