/*
 * ruxWrapper.h --
 *
 *    The automation-API wrapper: the library that loads an implementation
 *    library of the automation API and forwards its entry points to it.
 *    So far only the record of a loaded implementation library and the
 *    accessor of the most recently loaded one are defined.
 */
#pragma once

/* An implementation library the wrapper has loaded. */
struct RuxWrapperLibrary {
   void *module;   /* the platform's handle of the loaded library */
};

/*
 * The implementation library loaded most recently, or NULL when none is
 * loaded; the entry points use it when they are called without a handle.
 */
RuxWrapperLibrary *RuxWrapper_LastLoadedLibrary(void);
