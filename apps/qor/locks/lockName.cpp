/*
 * lockName.cpp --
 *
 *    The installed namer of the VM process's user mutexes (see
 *    lockName.h).
 */
#include "qor/locks/lockName.h"

#include <atomic>

namespace {

std::atomic<QorLockNamer> gNamer{nullptr};

}  // namespace

void
QorLock_SetNamer(QorLockNamer namer)
{
   gNamer.store(namer, std::memory_order_release);
}

void
QorLock_Name(const char *name, const UserMutex *mutex)
{
   QorLockNamer namer = gNamer.load(std::memory_order_acquire);
   if (namer != nullptr) {
      namer(name, mutex);
   }
}
