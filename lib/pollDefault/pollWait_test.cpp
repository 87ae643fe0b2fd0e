/*
 * pollWait_test.cpp --
 *
 *    Waiting for a variable to change: a writer on another thread ends the
 *    wait, for a 4-byte word (woken) and for a single byte (looked at
 *    again); an unchanged variable ends the wait after its second.
 */
#include "pollDefault/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(PollWaitTest, AWriterEndsTheWait)
{
   /* The writer keeps changing the variables until the waits have seen a change. */
   alignas(4) static volatile int32_t word = 0;
   static volatile uint8_t byte = 0;
   std::atomic<bool> done{false};
   std::thread writer([&] {
      /* Stores are atomic, as the waits' contract asks of a writer. */
      while (!done) {
         __atomic_store_n(&word, word + 1, __ATOMIC_RELEASE);
         Poll_NotifyChange(&word);
         __atomic_store_n(&byte, (uint8_t)(byte + 1), __ATOMIC_RELEASE);
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   });
   EXPECT_TRUE(Poll_WaitForChange(0, &word, sizeof word));
   EXPECT_TRUE(Poll_WaitForChange(0, &byte, sizeof byte));
   done = true;
   writer.join();
}

TEST(PollWaitTest, AnUnchangedVariableEndsTheWaitAfterASecond)
{
   alignas(4) volatile int32_t word = 3;
   auto start = std::chrono::steady_clock::now();
   EXPECT_FALSE(Poll_WaitForChange(0, &word, sizeof word));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(999));
   EXPECT_FALSE(Poll_WaitForChange(0, &word, 0));
}

}  // namespace
