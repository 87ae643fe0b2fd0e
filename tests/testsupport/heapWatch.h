/*
 * heapWatch.h --
 *
 *    Test support: counts what the heap is asked for while a piece of
 *    code runs, through AddressSanitizer's hooks on every allocation and
 *    free (installed once per test program): the blocks still live and the
 *    largest size asked for while the watch is on. Without AddressSanitizer
 *    nothing is counted: HEAPWATCH_COUNTS is 0 and tests check the counts
 *    only when it is 1.
 */
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
   void (*onMalloc)(const volatile void *, size_t), void (*onFree)(const volatile void *));
#define HEAPWATCH_COUNTS 1
#else
#define HEAPWATCH_COUNTS 0
#endif

struct HeapWatch {
   static inline std::atomic<bool> on{false};
   static inline std::atomic<long> live{0};
   static inline std::atomic<size_t> largest{0};

   /* Counts from now on, from zero. */
   static void Start()
   {
      largest = 0;
      live = 0;
      on = true;
   }
   static void Stop() { on = false; }

   static void OnMalloc(const volatile void *, size_t size)
   {
      if (on.load(std::memory_order_relaxed)) {
         live++;
         size_t seen = largest.load(std::memory_order_relaxed);
         while (size > seen && !largest.compare_exchange_weak(seen, size)) {
         }
      }
   }
   static void OnFree(const volatile void *)
   {
      if (on.load(std::memory_order_relaxed)) {
         live--;
      }
   }
};

#if HEAPWATCH_COUNTS
struct HeapWatchInstall {
   HeapWatchInstall() { __sanitizer_install_malloc_and_free_hooks(HeapWatch::OnMalloc, HeapWatch::OnFree); }
};
inline HeapWatchInstall heapWatchInstall;
#endif
