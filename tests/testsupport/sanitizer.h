/*
 * sanitizer.h --
 *
 *    Test support: which sanitizer the test program was built with, for
 *    the few tests whose subject a sanitizer changes (crash handlers that
 *    allocate, allocations meant to fail, a process's peak memory).
 */
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define PQ_TSAN_BUILD 1
#else
#define PQ_TSAN_BUILD 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define PQ_ASAN_BUILD 1
#else
#define PQ_ASAN_BUILD 0
#endif

/*
 * ThreadSanitizer reports every allocation inside a signal handler and
 * changes the exit status of a process that crashed; the crash tests
 * run in the other builds.
 */
#define PQ_SKIP_UNDER_TSAN()                                                       \
   do {                                                                            \
      if (PQ_TSAN_BUILD) {                                                         \
         GTEST_SKIP() << "crash handling is tested without ThreadSanitizer";     \
      }                                                                            \
   } while (0)
