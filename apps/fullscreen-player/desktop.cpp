/*
 * desktop.cpp --
 *
 *    The desktop calls without a separate desktop: every switch succeeds
 *    at once and there is no kiosk desktop handle.
 */
#include "fullscreen-player/desktop.h"

bool
Desktop_Switch(bool toPrivate)
{
   (void)toPrivate;
   return true;
}

uintptr_t
Desktop_GetKioskDesktop(void)
{
   return 0;
}
