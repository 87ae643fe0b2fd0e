/*
 * uiLocal.cpp --
 *
 *    The in-process user interface's state in its least form (see
 *    uiLocal.h).
 */
#include "qor/ui/uiLocal.h"

bool
UiLocal_IsActive(void)
{
   return false;
}

void
UiLocal_SetBusy(bool busy)
{
   (void)busy;
}

bool
Main_CanWait(void)
{
   return true;
}
