/*
 * qorLocks.cpp --
 *
 *    The global lock, the machine lock and the state lock of the VM process
 *    (see qorLocks.h).
 */
#include "qor/locks/qorLocks.h"
#include "qor/locks/lockName.h"

#include "log/log.h"
#include "misc/mem.h"
#include "sync/userlock.h"

#include <atomic>
#include <mutex>

// Holds two recursive mutexes with different lifetimes. Main_EnableGlobalLock initialises and
// destroys the global lock, and globalLockEnabled tells the other global-lock functions whether
// that mutex exists. The machine lock is made once, on first need, and is not destroyed here;
// machineLockLive only decides whether Main_GetMachineLock hands it out. The records made by
// CallbackNode_New are independent of both locks.
static UserRecMutex globalLock;
static std::atomic<bool> globalLockEnabled{false};

/* The machine's shared-state record: the machine lock, which is also the state lock. */
static UserRecMutex machineLock;
static std::once_flag machineLockMade;
static std::atomic<bool> machineLockLive{false};

static UserRecMutex *
MainMachineLock(void)
{
   std::call_once(machineLockMade, [] {
      UserRecMutex_Init(&machineLock, 0);
      QorLock_NameRec("machine", &machineLock);
   });
   return &machineLock;
}

UserRecMutex *
Main_GetMachineLock(void)
{
   return machineLockLive.load(std::memory_order_acquire) ? &machineLock : nullptr;
}

void
Main_SetMachineLockLive(bool live)
{
   // The mutex is made before the release store below, so a reader whose acquire load sees true
   // also sees an initialised mutex. Going not live leaves the mutex in place for the next
   // power-on.
   if (live) {
      MainMachineLock();
   }
   machineLockLive.store(live, std::memory_order_release);
}

void
Main_SetStateLock(bool take)
{
   // Goes past machineLockLive on purpose of its own: the state lock can be taken while no machine
   // is live, and the first use makes the mutex.
   UserRecMutex *lock = MainMachineLock();
   if (take) {
      UserRecMutex_Lock(lock);
   } else {
      UserRecMutex_Unlock(lock);
   }
}

void
Main_EnableGlobalLock(bool enable)
{
   // A repeated call changes nothing, so the mutex is neither initialised twice nor destroyed when
   // it was not made.
   if (enable == globalLockEnabled.load()) {
      return;
   }
   if (enable) {
      UserRecMutex_Init(&globalLock, MAIN_GLOBAL_LOCK_RANK);
      QorLock_NameRec("global", &globalLock);
      // The flag goes up after the mutex is initialised and, in the other branch, comes down
      // before it is destroyed.
      globalLockEnabled.store(true);
   } else {
      globalLockEnabled.store(false);
      UserRecMutex_Destroy(&globalLock);
   }
}

void
Main_SetGlobalLock(bool take)
{
   if (!globalLockEnabled.load()) {
      Log_Message("QOR: global lock %s while it is disabled.\n", take ? "taken" : "released");
      return;
   }
   if (take) {
      UserRecMutex_Lock(&globalLock);
   } else {
      UserRecMutex_Unlock(&globalLock);
   }
}

bool
Main_TryGlobalLock(void)
{
   if (!globalLockEnabled.load()) {
      Log_Message("QOR: global lock tried while it is disabled.\n");
      return true;
   }
   return UserRecMutex_TryLock(&globalLock);
}

bool
Main_HoldsGlobalLock(void)
{
   // The flag is tested first, so the mutex is not queried while it does not exist.
   return !globalLockEnabled.load() || UserRecMutex_IsLockedByCaller(&globalLock);
}

void
Main_SetGlobalLockIfEnabled(bool take)
{
   if (globalLockEnabled.load()) {
      Main_SetGlobalLock(take);
   }
}

UserRecMutex *
Main_GetGlobalLock(void)
{
   return globalLockEnabled.load() ? &globalLock : nullptr;
}

CallbackNode *
CallbackNode_New(int kind, CallbackNodeFn function, void *data)
{
   CallbackNode *node =
      static_cast<CallbackNode *>(Mem_AllocOrDie(-1, sizeof(CallbackNode), __FILE__, __LINE__));
   node->kind = kind;
   node->function = function;
   node->data = data;
   return node;
}
