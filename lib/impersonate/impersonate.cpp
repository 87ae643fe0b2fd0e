/*
 * impersonate.cpp --
 *
 *    The impersonation layer (impersonate.h): every call succeeds and the
 *    thread keeps the process's identity; a test may watch the calls.
 */
#include <atomic>

#include "impersonate/impersonate.h"

namespace {
std::atomic<ImpersonateObserverFn> observer{nullptr};
}

void
Impersonate_SetObserver(ImpersonateObserverFn fn)
{
   observer.store(fn);
}

bool
Impersonate_Do(const char *userName, PlatToken *)
{
   ImpersonateObserverFn fn = observer.load();
   if (fn != nullptr) {
      fn(userName);
   }
   return true;
}

bool
Impersonate_Undo(void)
{
   return true;
}

bool
Impersonate_ForceRoot(void)
{
   return true;
}

bool
Impersonate_UnforceRoot(void)
{
   return true;
}

bool
Impersonate_RunAsForVM(const char *, const char *, PlatToken *)
{
   return true;
}
