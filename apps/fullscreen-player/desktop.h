/*
 * desktop.h --
 *
 *    The kiosk desktop as the VM list sees it: switching between the
 *    kiosk desktop (private) and the host desktop (public), and the kiosk
 *    desktop's handle that each VM process is given. Without a separate
 *    desktop a switch does nothing and succeeds, and there is no handle.
 */
#pragma once

#include <cstdint>

/* Switches to the kiosk desktop (private) or back to the host's; TRUE on success. */
bool Desktop_Switch(bool toPrivate);

/* The kiosk desktop's handle, 0 without a separate desktop. */
uintptr_t Desktop_GetKioskDesktop(void);
