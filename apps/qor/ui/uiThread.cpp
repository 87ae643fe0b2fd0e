/*
 * uiThread.cpp --
 *
 *    The user-interface thread's record and its stop signal (contract in
 *    uiThread.h).
 */
#include "qor/ui/uiThread.h"
#include "qor/locks/lockName.h"

#include "sync/userlock.h"

#include <mutex>

namespace {

// The state is read and written under the mutex, and the word is advanced after each change so
// that waiting threads look again.
struct UiThreadRecord {
   UserMutex mutex;
   UserCondVar word;
   int state;
};

UiThreadRecord *
UiThreadGet(void)
{
   static UiThreadRecord record;
   static std::once_flag made;
   // Any thread may be the first to get here; the others wait until the mutex and the word are
   // ready.
   std::call_once(made, [] {
      UserMutex_Init(&record.mutex, 0);
      QorLock_Name("uiThread", &record.mutex);
      UserCondVar_Init(&record.word);
      record.state = UI_THREAD_IDLE;
   });
   return &record;
}

}  // namespace

void
UiThread_SetState(int state)
{
   UiThreadRecord *t = UiThreadGet();
   UserMutex_Lock(&t->mutex);
   t->state = state;
   UserMutex_Unlock(&t->mutex);
   LockWord_AdvanceAll(&t->word);
}

int
UiThread_GetState(void)
{
   UiThreadRecord *t = UiThreadGet();
   UserMutex_Lock(&t->mutex);
   int state = t->state;
   UserMutex_Unlock(&t->mutex);
   return state;
}

void
UiThread_SignalStop(void)
{
   UiThread_SetState(UI_THREAD_STOP);
}

void
UiThread_WaitForState(int state)
{
   UiThreadRecord *t = UiThreadGet();
   UserMutex_Lock(&t->mutex);
   // An advance tells only that some state was set, so the wanted one is checked again after each
   // wait. A state that is quickly replaced can be missed.
   while (t->state != state) {
      LockWord_Wait(&t->word, &t->mutex);
   }
   UserMutex_Unlock(&t->mutex);
}
