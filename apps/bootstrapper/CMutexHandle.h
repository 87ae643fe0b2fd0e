/*
 * CMutexHandle.h --
 *
 *    One mutex handle of the installer: a named mutex shared by every
 *    process under the same machine root (the platform's named mutex), or,
 *    without a name, a recursive mutex of this process. Both wait with a
 *    time-out (0, n ms, INFINITE) and are released by their owning thread.
 */
#pragma once

#include <cstdint>
#include <mutex>

#include "bootstrapper/CString.h"

struct PlatMutex;

class CMutexHandle {
public:
   CMutexHandle() = default;
   ~CMutexHandle();
   CMutexHandle(const CMutexHandle &) = delete;
   CMutexHandle &operator=(const CMutexHandle &) = delete;

   /* CreateMutexW; raises fatal error 25 (payload one the name) when no
    * handle can be made. An empty name makes a mutex of this process. */
   void Create(const void *securityAttributes, bool initiallyOwned, const CString &name);

   /* The wait's own result: WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT
    * or WAIT_FAILED (also without a handle). */
   uint32_t WaitResult(uint32_t milliseconds);
   /* True when a handle is held and the wait returned WAIT_OBJECT_0. */
   bool Wait(uint32_t milliseconds) { return WaitResult(milliseconds) == 0; }
   /* False without a handle; otherwise a zero wait that gives back what it
    * took; true for every result but WAIT_OBJECT_0. */
   bool IsHeldElsewhere();
   void Release();
   void Close();
   bool IsOpen() const { return named_ != nullptr || local_ != nullptr; }

private:
   PlatMutex *named_ = nullptr;
   std::recursive_timed_mutex *local_ = nullptr;
};
