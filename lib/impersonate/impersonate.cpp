/*
 * impersonate.cpp --
 *
 *    The impersonation layer (impersonate.h): every call succeeds and the
 *    thread keeps the process's identity.
 */
#include "impersonate/impersonate.h"

bool
Impersonate_Do(const char *, PlatToken *)
{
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
