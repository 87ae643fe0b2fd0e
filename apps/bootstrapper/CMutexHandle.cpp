/*
 * CMutexHandle.cpp --
 *
 *    Named and process-local mutex handles.
 */
#include "bootstrapper/CMutexHandle.h"

#include <chrono>

#include "bootstrapper/CFatalException.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platMutex.h"

CMutexHandle::~CMutexHandle()
{
   Close();
}

void
CMutexHandle::Create(const void *securityAttributes, bool initiallyOwned, const CString &name)
{
   (void)securityAttributes;
   Close();
   if (name.empty()) {
      local_ = new std::recursive_timed_mutex;
      if (initiallyOwned) {
         local_->lock();
      }
      return;
   }
   named_ = PlatMutex_Create(CStr::ToUtf8(name).c_str(), initiallyOwned);
   if (named_ == nullptr) {
      throw CFatalException(25, name, PlatError_GetLast());
   }
   if (initiallyOwned) {
      PlatMutex_Wait(named_, INFINITE);
   }
}

uint32_t
CMutexHandle::WaitResult(uint32_t milliseconds)
{
   if (named_ != nullptr) {
      return PlatMutex_Wait(named_, milliseconds);
   }
   if (local_ == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
   }
   if (milliseconds == INFINITE) {
      local_->lock();
      return WAIT_OBJECT_0;
   }
   bool taken = milliseconds == 0 ? local_->try_lock()
                                  : local_->try_lock_for(std::chrono::milliseconds(milliseconds));
   return taken ? (uint32_t)WAIT_OBJECT_0 : (uint32_t)WAIT_TIMEOUT;
}

bool
CMutexHandle::IsHeldElsewhere()
{
   if (!IsOpen()) {
      return false;
   }
   uint32_t result = WaitResult(0);
   if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
      Release();
   }
   return result != WAIT_OBJECT_0;
}

void
CMutexHandle::Release()
{
   if (named_ != nullptr) {
      PlatMutex_Release(named_);
   } else if (local_ != nullptr) {
      local_->unlock();
   }
}

void
CMutexHandle::Close()
{
   PlatMutex_Close(named_);
   named_ = nullptr;
   delete local_;
   local_ = nullptr;
}
