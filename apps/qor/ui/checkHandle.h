/*
 * checkHandle.h --
 *
 *    The handle the host I/O services keep for the user-interface glue's
 *    handle check (uiForward.h): 0, none, until the services set it. The
 *    services own the handle; the check only tests it.
 */
#pragma once

#include "platform/platEvent.h"

/* Sets the handle (0: none); the caller keeps owning it. */
void HostIo_SetCheckHandle(PlatHandle handle);
PlatHandle HostIo_GetCheckHandle(void);
