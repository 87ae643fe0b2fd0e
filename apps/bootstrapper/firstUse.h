/*
 * firstUse.h --
 *
 *    The installer's process-wide objects (the context, the log) are made
 *    on first use behind a spin flag of their own: exchange it with 1,
 *    yield while it was 1, make the object when it does not exist (an
 *    allocation failure leaves it absent), store 0.
 */
#pragma once

#include <atomic>
#include <new>
#include <thread>

template <typename T>
T *
FirstUse(std::atomic<int> &spin, T *&object)
{
   while (spin.exchange(1) == 1) {
      std::this_thread::yield();
   }
   if (object == nullptr) {
      object = new (std::nothrow) T;
   }
   T *result = object;
   spin.store(0);
   return result;
}
