/*
 * platDynLib.h --
 *
 *    Shared libraries as LoadLibraryW, GetProcAddress and FreeLibrary give
 *    them, over dlopen/dlsym/dlclose. A module handle is what Windows
 *    makes it: the base address of the loaded object, so that it also
 *    works with the module calls of the UTF-8 wrappers
 *    (Win32U_GetModuleFileName, Win32U_GetModuleHandleFromAddress).
 *
 *    A path with a separator (in either syntax of platform/platPath.h)
 *    loads that file; a bare name is searched where the host's loader
 *    searches system libraries. Libraries are
 *    loaded with every symbol bound at once and kept private to the
 *    loader (the objects they bring in are found by their names), as a
 *    library loaded on Windows does not lend its exports to others.
 *
 *    Some system library names are built in: "advapi32.dll",
 *    "crypt32.dll", "ddraw.dll" (platform/platDirectDraw.h), "kernel32.dll",
 *    "winspool.drv" and "winspool.dll"
 *    (any case; a name without an extension gets ".dll") load modules of
 *    the platform itself whose exports are its own implementations of the
 *    calls looked up at run time (CreateWellKnownSid, IsDebuggerPresent,
 *    the spooler's calls of platform/platSpooler.h); their handles are not
 *    loaded objects and their loads are not counted. "opengl32.dll" and
 *    "glu32.dll" are OpenGL over Mesa (platform/platGl.h), their exports
 *    found at run time.
 *
 *    Failures return NULL / false with the Windows error as the thread's
 *    last error: 126 module not found, 127 procedure not found, 193 not a
 *    loadable image, 6 a handle that is not a loaded module.
 */
#pragma once

#include <cstdint>

typedef void *PlatModule;

/* Windows error numbers of the loader that platform/platError.h does not name. */
enum : uint32_t {
   PLATDYNLIB_ERROR_BAD_EXE_FORMAT = 193,
};

/*
 * LoadLibraryW (no flags). Loading a library twice gives the same handle
 * and counts the loads; each needs its PlatDynLib_Free.
 */
PlatModule PlatDynLib_Load(const char *path);

/*
 * GetProcAddress by name, in a module loaded by PlatDynLib_Load or in any
 * other module of the process (the executable, the libraries it links),
 * given by its handle (Win32U_GetModuleHandle); NULL with 127 when the
 * module does not export it, 6 when the handle is no loaded module.
 */
void *PlatDynLib_GetProc(PlatModule module, const char *name);

/*
 * GetModuleHandleA of a built-in system module that every Windows process
 * has loaded from its start: "kernel32" (any case, ".dll" optional). NULL
 * with 126 for any other name, or when a test hid the module.
 */
PlatModule PlatDynLib_GetBuiltinHandle(const char *name);

/* FreeLibrary: drops one load; the library goes with the last. */
bool PlatDynLib_Free(PlatModule module);

/*
 * GetModuleHandleExW with the flags FROM_ADDRESS and PIN: the loaded
 * library (or program) whose image holds address stays loaded for the rest
 * of the process, whatever PlatDynLib_Free is called later; its detach
 * runs at the process's exit. False with 126 when no loaded image holds
 * address.
 */
bool PlatDynLib_PinModuleOf(const void *address);

/*
 * Makes a built-in module (exportName NULL) or one of its exports missing
 * (hidden true) or present again; for tests of a host without them. A
 * hidden module fails to load with 126, a hidden export is not found (127).
 */
void PlatDynLib_HideBuiltin(const char *module, const char *exportName, bool hidden);
