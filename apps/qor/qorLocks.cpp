/*
 * qorLocks.cpp --
 *
 *    The global lock of the VM process (see qorLocks.h).
 */
#include "qor/qorLocks.h"

#include "log/log.h"
#include "misc/mem.h"
#include "sync/userlock.h"

#include <atomic>

static UserRecMutex globalLock;
static std::atomic<bool> globalLockEnabled{false};

void
Main_EnableGlobalLock(bool enable)
{
   if (enable == globalLockEnabled.load()) {
      return;
   }
   if (enable) {
      UserRecMutex_Init(&globalLock, MAIN_GLOBAL_LOCK_RANK);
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
   return !globalLockEnabled.load() || UserRecMutex_IsLockedByCaller(&globalLock);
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
