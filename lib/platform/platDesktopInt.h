/*
 * platDesktopInt.h --
 *
 *    Between the desktop model (platDesktop.cpp) and the hand-over of
 *    desktop handles to other processes (platDesktopShare.cpp).
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platDesktop.h"

/* Handles given to other processes lie at and above this value; a process's own stay below. */
enum : uintptr_t { PLAT_DESKTOP_SHARED_FIRST = 0x40000000 };

/*
 * The name of the desktop that another process handed to this one under
 * the handle value, when it did; false when there is none. The model
 * adopts a value once: from then on it is an ordinary handle of this
 * process, and once closed it stays closed.
 */
bool PlatDesktopTakeGrant(PlatDesktop value, std::string *name);
