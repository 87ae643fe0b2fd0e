/*
 * ruxWrapperInt.h --
 *
 *    Shared inside the wrapper: the loader notes each library it loads
 *    and unloads, so that RuxWrapper_LastLoadedLibrary can answer.
 */
#pragma once

#include "lib/ruxWrapper/ruxWrapper.h"

/* library becomes the most recently loaded one. */
void RuxWrapperNoteLoaded(RuxWrapperLibrary *library);
/* When library is the most recently loaded one, none is any more. */
void RuxWrapperNoteUnloaded(RuxWrapperLibrary *library);
