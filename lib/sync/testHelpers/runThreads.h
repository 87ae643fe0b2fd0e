/*
 * runThreads.h --
 *
 *    Test support for the lock tests: runs a body on several threads that
 *    start together, so that they really contend.
 */
#pragma once

#include <atomic>
#include <thread>
#include <vector>

/* Runs body (thread index) on n threads released together; returns when all end. */
template <typename Body>
void
RunThreads(int n, Body body)
{
   std::atomic<int> ready{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < n; t++) {
      threads.emplace_back([&, t] {
         ready++;
         while (ready.load() < n) {
            std::this_thread::yield();
         }
         body(t);
      });
   }
   for (auto &t : threads) {
      t.join();
   }
}
