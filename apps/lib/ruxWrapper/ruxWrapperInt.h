/*
 * ruxWrapperInt.h --
 *
 *    Shared inside the wrapper: the loader notes each library it loads, so
 *    that RuxWrapper_LastLoadedLibrary can answer without the lock, and
 *    tests start over from the state of a new process.
 */
#pragma once

#include "lib/ruxWrapper/ruxWrapper.h"

/* library becomes the most recently loaded one. */
void RuxWrapperNoteLoaded(RuxWrapperLibrary *library);
/* When library is the most recently loaded one, none is any more. */
void RuxWrapperNoteUnloaded(RuxWrapperLibrary *library);

/*
 * Tests only: forgets the version list, the libraries (their modules stay
 * loaded), the identifiers and the first-use steps, as in a new process.
 * No other thread may be in the wrapper.
 */
void RuxWrapperResetForTest(void);
