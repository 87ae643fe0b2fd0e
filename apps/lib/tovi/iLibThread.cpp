/*
 * iLibThread.cpp --
 *
 *    Debuggee thread objects (see iLibHandle.h): creation with their own
 *    library handle, reference counts under the module's lock, lookups
 *    through the handle table, exit, and their stack addresses read from
 *    the thread environment block.
 */

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibHandle.h"
#include "sync/userlock.h"

namespace {

UserRecMutex threadLock;
bool populateFailed = false;

constexpr PlatHandle kExited = 0xFFFFFFFFu;

bool
IsThread(void *object)
{
   return object != nullptr && ((ILibThread *)object)->magic == ILIB_THREAD_MAGIC;
}

}  // namespace

void
ILibThread_Init(void)
{
   static std::once_flag once;
   std::call_once(once, [] { UserRecMutex_Init(&threadLock, 0); });
}

ILibThread *
ILibThread_New(uint32_t threadId)
{
   ILibThread_Init();
   ILibThread *thread = (ILibThread *)calloc(1, sizeof *thread);
   if (thread == nullptr) {
      return nullptr;
   }
   thread->magic = ILIB_THREAD_MAGIC;
   UserRecMutex_Lock(&threadLock);
   thread->id = threadId;
   thread->nativeId = threadId;
   thread->refCount = 1;
   UserRecMutex_Unlock(&threadLock);
   thread->handle = ILibThread_NewHandle(thread);
   return thread;
}

PlatHandle
ILibThread_NewHandle(ILibThread *thread)
{
   return ILibHandle_New(thread, ILibThread_GetRef, ILibThread_Put);
}

void *
ILibThread_GetRef(void *object)
{
   ILibThread *thread = (ILibThread *)object;
   UserRecMutex_Lock(&threadLock);
   thread->refCount++;
   ILIB_LOG(ILIB_LOG_INFO, "get thread 0x%x (%d/%d) ref: %d", (unsigned)(uintptr_t)thread,
            thread->id, thread->nativeId, thread->refCount);
   UserRecMutex_Unlock(&threadLock);
   return thread;
}

void
ILibThreadPut(ILibThread *thread)
{
   if (--thread->refCount == 0) {
      ILIB_LOG(ILIB_LOG_INFO, "free thread 0x%x (%d/%d)", (unsigned)(uintptr_t)thread,
               thread->id, thread->nativeId);
      memset(thread, 0, sizeof *thread);
      free(thread);
      return;
   }
   ILIB_LOG(ILIB_LOG_INFO, "put thread 0x%x (%d/%d) ref: %d", (unsigned)(uintptr_t)thread,
            thread->id, thread->nativeId, thread->refCount);
}

void
ILibThread_Put(void *object)
{
   UserRecMutex_Lock(&threadLock);
   ILibThreadPut((ILibThread *)object);
   UserRecMutex_Unlock(&threadLock);
}

ILibThread *
ILibThread_Get(PlatHandle handle)
{
   if (handle == 0 || handle == kExited) {
      ILIB_LOG(ILIB_LOG_ERROR, "Attempting to lookup invalid handle");
      return nullptr;
   }
   void *object = ILibHandle_GetObject(handle);
   if (!IsThread(object)) {
      ILIB_LOG(ILIB_LOG_ERROR, "Didn't find thread handle: 0x%x", handle);
      return nullptr;
   }
   return (ILibThread *)object;
}

namespace {

/* The first thread object whose id (or native id) is value; the two lookups' lines. */
ILibThread *
FindThread(bool native, uint32_t value)
{
   struct Want {
      bool native;
      uint32_t value;
   } want = {native, value};
   ILibThread *thread = (ILibThread *)ILibHandle_ForEachObject(
      [](void *object, void *data) {
         const Want *w = (const Want *)data;
         return IsThread(object) &&
                (w->native ? ((ILibThread *)object)->nativeId : ((ILibThread *)object)->id) ==
                   w->value;
      },
      &want);
   if (thread == nullptr) {
      ILIB_LOG(ILIB_LOG_ERROR, "Didn't find thread: %d", value);
      return nullptr;
   }
   ILIB_LOG(ILIB_LOG_INFO, native ? "Found thread: %d/%d" : "Found thread: %d/%d ", thread->id,
            thread->nativeId);
   return thread;
}

}  // namespace

ILibThread *
ILibThread_LookupById(uint32_t id)
{
   return FindThread(false, id);
}

ILibThread *
ILibThread_LookupByNativeId(uint32_t nativeId)
{
   return nativeId == 0 ? nullptr : FindThread(true, nativeId);
}

ILibThread *
ILibThread_LookupByStackPage(bool useBase, uint32_t address)
{
   if (address == 0) {
      return nullptr;
   }
   struct Want {
      bool useBase;
      uint32_t page;
   } want = {useBase, address & ~0xFFFu};
   return (ILibThread *)ILibHandle_ForEachObject(
      [](void *object, void *data) {
         const Want *w = (const Want *)data;
         if (!IsThread(object)) {
            return false;
         }
         ILibThread *t = (ILibThread *)object;
         return ((w->useBase ? t->stackBase : t->stackLimit) & ~0xFFFu) == w->page;
      },
      &want);
}

void
ILibThread_MarkExited(ILibThread *thread, uint32_t exitCode)
{
   if (thread == nullptr || thread->handle == kExited) {
      return;
   }
   PlatHandle own = thread->handle;
   thread->handle = kExited;
   thread->exitCode = exitCode;
   if (own != 0) {
      ILibHandle_Set(own);
      ILibHandle_Close(own);   /* may free the thread: nothing touches it after this */
   }
}

bool
ILibUtilPopulateStackAddresses(void *object, void *read)
{
   if (IsThread(object)) {
      ILibThread *thread = (ILibThread *)object;
      uint8_t nt[8];
      if (((ILibReadMemoryFn)read)(thread->tebAddress + 4, nt, sizeof nt) < (int32_t)sizeof nt) {
         ILIB_LOG(ILIB_LOG_INFO, "Unable to populate stack addresses for thread %d/%d.",
                  thread->nativeId, thread->id);
         populateFailed = true;
      } else {
         memcpy(&thread->stackBase, nt, 4);
         memcpy(&thread->stackLimit, nt + 4, 4);
      }
   }
   return false;   /* never stops the visit */
}

bool
ILibThread_PopulateAllStacks(ILibReadMemoryFn read)
{
   populateFailed = false;
   ILibHandle_ForEachObject(ILibUtilPopulateStackAddresses, (void *)read);
   return !populateFailed;
}
