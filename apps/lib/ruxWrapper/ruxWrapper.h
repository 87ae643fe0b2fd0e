/*
 * ruxWrapper.h --
 *
 *    The automation-API wrapper: chooses, loads and keeps the automation
 *    API's implementation libraries, and maps a handle to the library that
 *    made it (its top byte is that library's identifier; 1 marks an error
 *    handle the wrapper made itself, whose low 24 bits are an error code).
 *
 *    The version table is one list of rows, each parsed row put at its
 *    front: the rows of "ruxwrapper-config.txt" come before the built-in
 *    ones, and later rows of a text before earlier ones. Rows and library
 *    records are never freed and libraries never unloaded, so a record a
 *    caller holds stays valid for the life of the process.
 *
 *    Selection, loading and the handle lookup hold the wrapper mutex; calls
 *    into a library are made without it. The current and the last loaded
 *    library are read without the lock (each only ever moves to a newer or
 *    higher-revision record).
 */
#pragma once

#include <cstdint>

#include "lib/ruxWrapper/ruxFunctionNames.h"
#include "tamblor/ruxApi.h"

/* The wrapper's own error codes (22001-22004) are among the API's (tamblor/ruxError.h). */

/* IPC types of the version table (stored, not used by selection). */
enum : int32_t {
   RUX_WRAPPER_IPC_NONE = 0,
   RUX_WRAPPER_IPC_VMDB = 1,
   RUX_WRAPPER_IPC_DAZUR = 2,
   RUX_WRAPPER_IPC_CIM = 3,
};

enum {
   /* Top byte of an error handle. */
   RUX_WRAPPER_ERROR_HANDLE_ID = 1,
   /* Identifiers handed to libraries: 2 upward; the top byte is signed. */
   RUX_WRAPPER_FIRST_LIBRARY_ID = 2,
   RUX_WRAPPER_LAST_LIBRARY_ID = 127,
   RUX_WRAPPER_INSTALLED_VERSION_MAX = 31,
   RUX_WRAPPER_CONFIG_MAX_BYTES = 50000000,
};

#define RUX_WRAPPER_CONFIG_FILE "ruxwrapper-config.txt"
#define RUX_WRAPPER_LIBRARY_FILE "rux.dll"
#define RUX_WRAPPER_BASE_LIBRARY_FILE "pelqarbase.dll"
#define RUX_WRAPPER_DEV_DIRECTORY_VAR "RUX_WRAPPER_DEV_DIRECTORY"
#define RUX_WRAPPER_INSTALL_KEY "SOFTWARE\\Pelqar, Inc.\\Pelqar Rux"
#define RUX_WRAPPER_DISCOVERY_PREF "ruxWrapper.discoveryDLL"
#define RUX_WRAPPER_DISCOVERY_DEFAULT "ruxWrapperDiscovery.dll"
#define RUX_WRAPPER_DISCOVERY_EXPORT "RuxWrapper_FindLibrary"

/* One loaded implementation library. */
struct RuxWrapperLibrary {
   void *module;        /* the platform's handle of the loaded library */
   int apiVersion;      /* the revision it was loaded for (may be -1) */
   char *path;          /* owned */
   int id;              /* the top byte of its handles */
   RuxWrapperLibrary *next;
   void *functions[RUX_WRAPPER_FUNCTION_COUNT];   /* by slot; NULL: missing */
};

/* One row of the version table. */
struct RuxWrapperVersionInfo {
   int hostType;
   int apiVersion;
   int ipcType;
   char installedVersion[RUX_WRAPPER_INSTALLED_VERSION_MAX + 1];
   char *implDirectory;   /* owned */
   bool usable;           /* its library file exists */
   char *libraryPath;     /* owned; set when usable */
   RuxWrapperLibrary *library;   /* loaded on first use, then reused */
   RuxWrapperVersionInfo *next;
};

/* The discovery library's export. */
typedef RuxError (*RuxWrapperFindLibraryFn)(int hostType, int apiVersion, int reserved,
                                            char **outPath);

/* The names of the function table, by slot, and their count (123). */
extern const char *const RuxWrapper_FunctionNames[RUX_WRAPPER_FUNCTION_COUNT];
int RuxWrapper_FunctionCount(void);

/*
 * Chooses, and loads when needed, the library serving a connection of
 * hostType at *apiVersion (which may be lowered) to hostName. NULL with
 * *error set when none serves it; *error is 0 with a library.
 */
RuxWrapperLibrary *RuxWrapper_SelectLibrary(int hostType, int *apiVersion, const char *hostName,
                                            int reserved, RuxError *error);

/* The library whose identifier is the handle's (signed) top byte; NULL for 0 or none. */
RuxWrapperLibrary *RuxWrapper_LibraryForHandle(RuxHandle handle);

/* The loaded library of the highest revision, and the last one loaded; NULL before any. */
RuxWrapperLibrary *RuxWrapper_CurrentLibrary(void);
RuxWrapperLibrary *RuxWrapper_LastLoadedLibrary(void);

bool RuxWrapper_IsErrorHandle(RuxHandle handle);
RuxError RuxWrapper_ErrorFromHandle(RuxHandle handle);
RuxHandle RuxWrapper_MakeErrorHandle(RuxError error);

/*
 * Adds the rows of a configuration text (NUL-terminated) at the front of
 * *list, logging each bad line; the text is modified.
 */
void RuxWrapper_ParseConfig(char *text, RuxWrapperVersionInfo **list);

/*
 * Builds the version list: the built-in rows, then those of the
 * configuration file of installDir (NULL: none), then each row's library.
 */
void RuxWrapper_LoadConfig(const char *installDir);

/* The file's text (NUL-terminated, freed with free()) or NULL, the failure logged. */
char *RuxWrapper_ReadConfigFile(const char *installDir);

/* The version list built by RuxWrapper_LoadConfig (list order). */
RuxWrapperVersionInfo *RuxWrapper_VersionList(void);

/*
 * The row of the list for a revision, the installed version (for -1 and
 * types 3 and 4) and a host type; NULL with 22002 when the list holds a
 * row of that type, else 22003.
 */
RuxWrapperVersionInfo *RuxWrapper_FindVersionInfo(RuxWrapperVersionInfo *list, int apiVersion,
                                                  const char *installedVersion, int hostType,
                                                  RuxError *error);

/* Loads path for apiVersion as a new library record; NULL on failure (logged). */
RuxWrapperLibrary *RuxWrapper_LoadLibrary(const char *path, int apiVersion);

/* The "InstallPath" of the wrapper's registry key, or NULL; freed with free(). */
char *RuxWrapper_GetInstallPath(void);
