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

/*
 * The variable's bytes now. Its writer stores while the waiter reads: a
 * 4-byte aligned word is read as one atomic load (as the futex compares
 * it), other sizes byte by byte, each byte an atomic load.
 */
void
ReadNow(const volatile void *variable, size_t size, unsigned char *out)
{
   if (IsFutexWord(variable, size)) {
      uint32_t word = __atomic_load_n(static_cast<const volatile uint32_t *>(variable),
                                      __ATOMIC_ACQUIRE);
      memcpy(out, &word, 4);
      return;
   }
   const volatile unsigned char *bytes = static_cast<const volatile unsigned char *>(variable);
   for (size_t i = 0; i < size; i++) {
      out[i] = __atomic_load_n(&bytes[i], __ATOMIC_ACQUIRE);
   }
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
   unsigned char now[64];
   ReadNow(variable, size, before);
   const int64_t end = PlatClock_MonotonicUs() + kWaitUs;
   for (;;) {
      ReadNow(variable, size, now);
      if (memcmp(before, now, size) != 0) {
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
