/*
 * pollWait.cpp --
 *
 *    Waiting for a variable to change (see poll.h): a futex wait on
 *    4-byte aligned variables, a millisecond re-check on others.
 */
#include "pollDefault/poll.h"

#include "platform/platClock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int64_t kWaitUs = 1000000;

bool
IsFutexWord(const volatile void *variable, size_t size)
{
   return size == 4 && (reinterpret_cast<uintptr_t>(variable) & 3) == 0;
}

}  // namespace

bool
Poll_WaitForChange(int pollClass, const volatile void *variable, size_t size)
{
   (void)pollClass;
   if (size == 0 || size > 64) {
      return false;
   }
   unsigned char before[64];
   memcpy(before, const_cast<const void *>(variable), size);
   const int64_t end = PlatClock_MonotonicUs() + kWaitUs;
   for (;;) {
      if (memcmp(before, const_cast<const void *>(variable), size) != 0) {
         return true;
      }
      int64_t left = end - PlatClock_MonotonicUs();
      if (left <= 0) {
         return false;
      }
      if (IsFutexWord(variable, size)) {
         uint32_t expected;
         memcpy(&expected, before, 4);
         struct timespec timeout = {(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
         (void)syscall(SYS_futex, const_cast<void *>(variable), FUTEX_WAIT_PRIVATE, expected,
                       &timeout, nullptr, 0);
      } else {
         struct timespec step = {0, 1000000};
         nanosleep(&step, nullptr);
      }
   }
}

void
Poll_NotifyChange(const volatile void *variable)
{
   if (IsFutexWord(variable, 4)) {
      (void)syscall(SYS_futex, const_cast<void *>(variable), FUTEX_WAKE_PRIVATE, INT32_MAX,
                    nullptr, nullptr, 0);
   }
}
