/*
 * ruxLibLoad.cpp --
 *
 *    The wrapper's loader (ruxWrapper/ruxWrapper.h): the version table
 *    from the built-in text and "ruxwrapper-config.txt", the choice of an
 *    implementation library for a host type and API revision, loading a
 *    library and binding its functions, and the map from a handle to the
 *    library that made it.
 *
 *    Per process:
 *       first use --RuxWrapper_SelectLibrary (log opened, discovery library
 *         loaded, RuxWrapper_LoadConfig)--> table built
 *       table built --RuxWrapper_SelectLibrary--> a library chosen (loaded
 *         the first time a row is used; override and discovery libraries
 *         loaded anew on every selection that reaches them)
 *    A first use whose log cannot be opened stays a first use.
 */
#include "lib/ruxWrapper/ruxWrapperInt.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctype.h>
#include <initializer_list>
#include <string>
#include <strings.h>

#include "config/preference.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "misc/win32uPosix.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "pollDefault/poll.h"
#include "sync/syncMutex.h"

const char *const RuxWrapper_FunctionNames[RUX_WRAPPER_FUNCTION_COUNT] = {
#define RUX_WRAPPER_NAME(name) #name,
   RUX_WRAPPER_FUNCTIONS(RUX_WRAPPER_NAME)
#undef RUX_WRAPPER_NAME
};

namespace {

/* LoadLibraryEx's flag: dependencies are found beside the library. */
constexpr uint32_t RUX_LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;

struct RuxWordEntry {
   const char *word;
   int value;
};

const RuxWordEntry ruxHostWords[] = {
   {"server", RUX_SERVICEPROVIDER_PELQAR_SERVER},
   {"bnx", RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
   {"ondex", RUX_SERVICEPROVIDER_PELQAR_ONDEX},
   {"keln", RUX_SERVICEPROVIDER_PELQAR_KELN},
   {"sarnet", 6},
   {"guest", RUX_SERVICEPROVIDER_GUEST},
   {"provider8", RUX_SERVICEPROVIDER_OTHER_VIRTUAL_SERVER},
   {"cim", RUX_SERVICEPROVIDER_CIM},
   {"calderserver", RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER},
};

const RuxWordEntry ruxIpcWords[] = {
   {"none", RUX_WRAPPER_IPC_NONE},
   {"vmdb", RUX_WRAPPER_IPC_VMDB},
   {"dazur", RUX_WRAPPER_IPC_DAZUR},
   {"cim", RUX_WRAPPER_IPC_CIM},
};

const char ruxBuiltInConfig[] =
   "\n"
   "#@Version-Info\n"
   "# XXX hack to support transient names XXX\n"
   "server 1 vmdb 1.0.3 server-1\n"
   "bnx 2 vmdb 6.0.0 bnx-2\n"
   "bnx 3 vmdb 6.0.1 bnx-3\n"
   "bnx 3 vmdb 6.0.2 bnx-3\n"
   "bnx 3 vmdb 6.0.3 bnx-5\n"
   "keln 4 none 3.1.0 bnx_server_keln-4\n"
   "calderserver 4 none 2.0.0 bnx_server_keln-4\n"
   "bnx 4 vmdb e.x.p bnx_server_keln-4\n"
   "bnx 4 vmdb 6.5.0 bnx_server_keln-4\n"
   "\n";

/* The wrapper state of the process; fields written under the mutex unless noted. */
struct RuxWrapperState {
   RuxWrapperVersionInfo *versions = nullptr;
   RuxWrapperLibrary *libraries = nullptr;
   std::atomic<RuxWrapperLibrary *> current{nullptr};   /* read without the lock */
   int nextId = RUX_WRAPPER_FIRST_LIBRARY_ID;
   char *discoveryPath = nullptr;
   PlatModule discoveryModule = nullptr;
   char *installDir = nullptr;
   bool firstUse = true;
   bool servicesStarted = false;   /* poll loop and preferences set up by the first use */
   std::atomic<SyncMutex *> mutex{nullptr};
};

RuxWrapperState ruxWrapper;

/* The value of the first entry with whose text word begins, or -1. */
int
RuxWrapperMatchWord(const RuxWordEntry *table, size_t count, const char *word)
{
   for (size_t i = 0; i < count; i++) {
      if (strncmp(word, table[i].word, strlen(table[i].word)) == 0) {
         return table[i].value;
      }
   }
   return -1;
}

/*
 * The next field of *cursor: its start, NUL-terminated in place, *cursor
 * past it; NULL when the line has ended.
 */
char *
RuxWrapperNextField(char **cursor)
{
   char *p = *cursor;
   while (*p != '\0' && isspace((unsigned char)*p)) {
      p++;
   }
   if (*p == '\0') {
      *cursor = p;
      return nullptr;
   }
   char *start = p;
   while (*p != '\0' && !isspace((unsigned char)*p)) {
      p++;
   }
   if (*p != '\0') {
      *p++ = '\0';
   }
   *cursor = p;
   return start;
}

/* Parses one line (comment and trailing blanks already cut) into a row at the front of *list. */
void
RuxWrapperParseLine(char *line, RuxWrapperVersionInfo **list)
{
   if (line[0] == '#') {
      if (line[1] == '@' && strcasecmp(line, "#@Version-Info") != 0) {
         Log_Message("Unrecognized escape '%s'\n", line);
      }
      return;
   }
   /* The line as read, for the parse message; fields are cut in the copy. */
   char *copy = strdup(line);
   if (copy == nullptr) {
      return;
   }
   char *cursor = copy;
   char *stop = cursor;
   RuxWrapperVersionInfo row = {};
   bool ok = false;
   do {
      char *word = RuxWrapperNextField(&cursor);
      if (word == nullptr) {
         stop = cursor;
         break;
      }
      row.hostType = RuxWrapperMatchWord(ruxHostWords, sizeof ruxHostWords / sizeof ruxHostWords[0],
                                         word);
      if (row.hostType < 0) {
         Log_Message("Unrecognized provider type '%s'\n", word);
         stop = word;
         break;
      }
      char *revision = RuxWrapperNextField(&cursor);
      if (revision == nullptr) {
         stop = cursor;
         break;
      }
      row.apiVersion = atoi(revision);
      char *ipc = RuxWrapperNextField(&cursor);
      if (ipc == nullptr) {
         stop = cursor;
         break;
      }
      row.ipcType = RuxWrapperMatchWord(ruxIpcWords, sizeof ruxIpcWords / sizeof ruxIpcWords[0], ipc);
      if (row.ipcType < 0) {
         Log_Message("Unrecognized IPC type '%s'\n", ipc);
         stop = ipc;
         break;
      }
      char *installed = RuxWrapperNextField(&cursor);
      if (installed == nullptr) {
         stop = cursor;
         break;
      }
      if (strlen(installed) > RUX_WRAPPER_INSTALLED_VERSION_MAX) {
         stop = installed;
         break;
      }
      strcpy(row.installedVersion, installed);
      /* The directory is the rest of the line from its first character. */
      while (*cursor != '\0' && isspace((unsigned char)*cursor)) {
         cursor++;
      }
      if (*cursor == '\0') {
         stop = cursor;
         break;
      }
      row.implDirectory = strdup(cursor);
      ok = row.implDirectory != nullptr;
   } while (false);
   if (!ok) {
      /* The place where parsing stopped, in the text of the line as read. */
      Log_Message("error parsing version line starting with '%s' at '%s'\n", line,
                  line + (stop - copy));
      free(copy);
      return;
   }
   free(copy);
   RuxWrapperVersionInfo *added = (RuxWrapperVersionInfo *)malloc(sizeof *added);
   if (added == nullptr) {
      free(row.implDirectory);
      return;
   }
   *added = row;
   added->next = *list;
   *list = added;
}

/* Joins parts with '\' into a new string. */
char *
RuxWrapperJoin(std::initializer_list<const char *> parts)
{
   size_t length = 1;
   for (const char *part : parts) {
      length += strlen(part) + 1;
   }
   char *path = (char *)malloc(length);
   if (path == nullptr) {
      return nullptr;
   }
   path[0] = '\0';
   bool first = true;
   for (const char *part : parts) {
      if (!first) {
         strcat(path, "\\");
      }
      strcat(path, part);
      first = false;
   }
   return path;
}

SyncMutex *
RuxWrapperMutex(bool create)
{
   SyncMutex *mutex = ruxWrapper.mutex.load();
   if (mutex != nullptr || !create) {
      return mutex;
   }
   SyncMutex *made = (SyncMutex *)calloc(1, sizeof *made);
   if (made == nullptr || !SyncMutex_Init(made, nullptr)) {
      free(made);
      return nullptr;
   }
   if (!ruxWrapper.mutex.compare_exchange_strong(mutex, made)) {
      SyncMutex_Destroy(made);
      free(made);
      return mutex;
   }
   return made;
}

/* The discovery library at path, searched for beside itself; NULL (logged) when it fails to load. */
PlatModule
RuxWrapper_LoadDiscoveryLibrary(const char *path)
{
   PlatModule module = Win32U_LoadLibraryEx(path, nullptr, RUX_LOAD_WITH_ALTERED_SEARCH_PATH);
   if (module == nullptr) {
      Log_Message("failed to load library %s (%d)\n", path, (int)PlatError_GetLast());
   }
   return module;
}

/* The first-use steps; false when the log could not be opened (they run again). */
bool
RuxWrapperFirstUse(void)
{
   if (!ruxWrapper.servicesStarted) {
      Poll_InitDefault();
      Preference_Init();
      ruxWrapper.servicesStarted = true;
   }
   if (!Log_Init(nullptr, "RuxWrapper.log.filename", "ruxWrapper", "RuxWrapper", "1")) {
      return false;
   }
   ruxWrapper.discoveryPath =
      Preference_GetStringValue(RUX_WRAPPER_DISCOVERY_PREF, RUX_WRAPPER_DISCOVERY_DEFAULT);
   if (ruxWrapper.discoveryPath != nullptr && File_PathExists(ruxWrapper.discoveryPath)) {
      ruxWrapper.discoveryModule = RuxWrapper_LoadDiscoveryLibrary(ruxWrapper.discoveryPath);
   }
   ruxWrapper.firstUse = false;
   ruxWrapper.installDir = RuxWrapper_GetInstallPath();
   RuxWrapper_LoadConfig(ruxWrapper.installDir);
   return true;
}

/* The selection itself, under the mutex. */
RuxWrapperLibrary *
RuxWrapperSelectLocked(int hostType, int *apiVersion, const char *hostName, int reserved,
                       RuxError *error, char **installed)
{
   if (ruxWrapper.firstUse && !RuxWrapperFirstUse()) {
      *error = RUX_E_FAIL;
      return nullptr;
   }
   if (hostType == RUX_SERVICEPROVIDER_DEFAULT) {
      hostType = RuxConfig_GetHostType(hostName);
      Log_Message("passed in RUX_SERVICEPROVIDER_DEFAULT, computed hostType as %d\n", hostType);
   }

   const char *dev = Win32U_GetEnv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
   if (dev != nullptr) {
      Log_Message("Using RUX_WRAPPER_DEV_DIRECTORY override of \"%s\"\n", dev);
      std::string dir = dev;
      if (!dir.empty() && dir[0] == '"') {
         /* Drop the first and the last character (one character: none is left). */
         dir = dir.size() >= 2 ? dir.substr(1, dir.size() - 2) : std::string();
      }
      char *path = RuxWrapperJoin({dir.c_str(), RUX_WRAPPER_LIBRARY_FILE});
      RuxWrapperLibrary *library = path != nullptr ? RuxWrapper_LoadLibrary(path, *apiVersion)
                                                   : nullptr;
      free(path);
      if (library != nullptr) {
         *error = RUX_OK;
         return library;
      }
      Log_Message("ERROR RUX_WRAPPER_DEV_DIRECTORY override of \"%s\" failed to load\n", dev);
   }

   if (ruxWrapper.discoveryModule != nullptr) {
      RuxWrapperFindLibraryFn find = (RuxWrapperFindLibraryFn)PlatDynLib_GetProc(
         ruxWrapper.discoveryModule, RUX_WRAPPER_DISCOVERY_EXPORT);
      if (find == nullptr) {
         Log_Message("unable to load func %s from library %s (%d)\n", RUX_WRAPPER_DISCOVERY_EXPORT,
                     ruxWrapper.discoveryPath, (int)PlatError_GetLast());
      } else {
         char *path = nullptr;
         if (find(hostType, *apiVersion, reserved, &path) == RUX_OK && path != nullptr) {
            RuxWrapperLibrary *library = RuxWrapper_LoadLibrary(path, *apiVersion);
            free(path);
            if (library != nullptr) {
               *error = RUX_OK;
               return library;
            }
         }
      }
   }

   if (hostType == RUX_SERVICEPROVIDER_PELQAR_BENCHRA) {
      *installed = RuxConfig_GetBenchraVersion();
      if (*installed == nullptr) {
         Log_Message("Trying to use provider Benchra but no installedVersion info available\n");
         *error = RUX_E_WRAPPER_BENCHRA_NOT_INSTALLED;
         return nullptr;
      }
      Log_Message("Benchra installed version is %s\n", *installed);
   } else if (hostType == RUX_SERVICEPROVIDER_PELQAR_ONDEX) {
      *installed = RuxConfig_GetOndexVersion();
      if (*installed == nullptr) {
         Log_Message("Trying to use provider Ondex but no installedVersion info available\n");
         *error = RUX_E_WRAPPER_ONDEX_NOT_INSTALLED;
         return nullptr;
      }
      Log_Message("Ondex installed version is %s\n", *installed);
   } else if (hostType == RUX_SERVICEPROVIDER_PELQAR_SERVER && *apiVersion > 1) {
      Log_Message("Using RUX_SERVICEPROVIDER_PELQAR_SERVER with an unsupported apiVersion of %d, "
                  "slamming to 1\n",
                  *apiVersion);
      *apiVersion = 1;
   }

   RuxWrapperVersionInfo *row =
      RuxWrapper_FindVersionInfo(ruxWrapper.versions, *apiVersion, *installed, hostType, error);
   if (row == nullptr) {
      Log_Message("No implementation found for service provider %d, apiVersion %d "
                  "installedVersion %s\n",
                  hostType, *apiVersion, *installed != nullptr ? *installed : "(null)");
      return nullptr;
   }
   if (row->library == nullptr) {
      row->library = RuxWrapper_LoadLibrary(row->libraryPath, row->apiVersion);
   }
   *error = row->library != nullptr ? RUX_OK : RUX_E_FAIL;
   return row->library;
}

}  // namespace

int
RuxWrapper_FunctionCount(void)
{
   return RUX_WRAPPER_FUNCTION_COUNT;
}

bool
RuxWrapper_IsErrorHandle(RuxHandle handle)
{
   return (handle >> 24) == RUX_WRAPPER_ERROR_HANDLE_ID;
}

RuxError
RuxWrapper_ErrorFromHandle(RuxHandle handle)
{
   return handle & 0xFFFFFFu;
}

RuxHandle
RuxWrapper_MakeErrorHandle(RuxError error)
{
   return ((RuxHandle)RUX_WRAPPER_ERROR_HANDLE_ID << 24) | (RuxHandle)(error & 0xFFFFFFu);
}

void
RuxWrapper_ParseConfig(char *text, RuxWrapperVersionInfo **list)
{
   char *p = text;
   while (*p != '\0') {
      /* Leading white space, blank lines included. */
      while (*p != '\0' && isspace((unsigned char)*p)) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      char *line = p;
      while (*p != '\0' && *p != '\n') {
         p++;
      }
      if (*p == '\n') {
         *p++ = '\0';
      }
      /* A trailing comment starts at the last '#' after the first character. */
      char *hash = strrchr(line + 1, '#');
      if (hash != nullptr) {
         *hash = '\0';
      }
      size_t length = strlen(line);
      while (length > 0 && isspace((unsigned char)line[length - 1])) {
         line[--length] = '\0';
      }
      RuxWrapperParseLine(line, list);
   }
}

char *
RuxWrapper_ReadConfigFile(const char *installDir)
{
   char *path = RuxWrapperJoin({installDir, RUX_WRAPPER_CONFIG_FILE});
   if (path == nullptr) {
      return nullptr;
   }
   char *text = nullptr;
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   if (!File_PathExists(path)) {
      Log_Message("Error: RUX wrapper config file %s not found.\n", path);
   } else {
      FileIOResult result = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
      if (result != FILEIO_SUCCESS) {
         Log_Message("Error: could not open RUX wrapper config file %s (%s).\n", path,
                     FileIO_ResultText(result));
      } else {
         int64_t size = FileIO_GetSize(&fd);
         if (size < 0) {
            Log_Message("Error: could not get the size of RUX wrapper config file %s.\n", path);
         } else if (size > RUX_WRAPPER_CONFIG_MAX_BYTES) {
            Log_Message("Error: RUX wrapper config file %s is too large (%" PRId64 " bytes).\n",
                        path, size);
         } else {
            text = (char *)malloc((size_t)size + 1);
            if (text != nullptr) {
               result = FileIO_ReadFull(&fd, text, (size_t)size, nullptr);
               if (result != FILEIO_SUCCESS) {
                  Log_Message("Error: could not read RUX wrapper config file %s (%s).\n", path,
                              FileIO_ResultText(result));
                  free(text);
                  text = nullptr;
               } else {
                  text[size] = '\0';
               }
            }
         }
         FileIO_CloseDescriptor(&fd);
      }
   }
   if (text == nullptr) {
      Log_Message("Failed to load wrapper configuration file\n");
   }
   free(path);
   return text;
}

void
RuxWrapper_LoadConfig(const char *installDir)
{
   char *builtIn = strdup(ruxBuiltInConfig);
   if (builtIn != nullptr) {
      RuxWrapper_ParseConfig(builtIn, &ruxWrapper.versions);
      free(builtIn);
   }
   if (installDir == nullptr) {
      /* Without an installation there is no file and no row's library. */
      return;
   }
   char *text = RuxWrapper_ReadConfigFile(installDir);
   if (text != nullptr) {
      RuxWrapper_ParseConfig(text, &ruxWrapper.versions);
      free(text);
   }
   for (RuxWrapperVersionInfo *row = ruxWrapper.versions; row != nullptr; row = row->next) {
      char *base = RuxWrapperJoin({installDir, row->implDirectory, "32bit",
                                   RUX_WRAPPER_BASE_LIBRARY_FILE});
      char *rux = RuxWrapperJoin({installDir, row->implDirectory, "32bit", RUX_WRAPPER_LIBRARY_FILE});
      if (base != nullptr && File_PathExists(base)) {
         row->usable = true;
         row->libraryPath = base;
         base = nullptr;
      } else if (rux != nullptr && File_PathExists(rux)) {
         row->usable = true;
         row->libraryPath = rux;
         rux = nullptr;
      } else {
         Log_Message("config points to non-existent implementation library '%s'\n",
                     rux != nullptr ? rux : "");
      }
      free(base);
      free(rux);
   }
}

RuxWrapperVersionInfo *
RuxWrapper_VersionList(void)
{
   return ruxWrapper.versions;
}

RuxWrapperVersionInfo *
RuxWrapper_FindVersionInfo(RuxWrapperVersionInfo *list, int apiVersion,
                           const char *installedVersion, int hostType, RuxError *error)
{
   RuxWrapperVersionInfo *found = nullptr;
   bool anyOfType = false;
   for (RuxWrapperVersionInfo *row = list; row != nullptr; row = row->next) {
      if (row->hostType != hostType) {
         continue;
      }
      anyOfType = true;
      if (!row->usable) {
         continue;
      }
      if (apiVersion != RUX_API_VERSION) {
         if (row->apiVersion == apiVersion) {
            found = row;
            break;
         }
      } else if (hostType == RUX_SERVICEPROVIDER_PELQAR_BENCHRA ||
                 hostType == RUX_SERVICEPROVIDER_PELQAR_ONDEX) {
         if (installedVersion != nullptr && strcmp(row->installedVersion, installedVersion) == 0) {
            found = row;
            break;
         }
      } else if (found == nullptr || row->apiVersion > found->apiVersion) {
         found = row;
      }
   }
   if (found != nullptr) {
      *error = RUX_OK;
   } else {
      *error = anyOfType ? RUX_E_WRAPPER_VERSION_NOT_FOUND : RUX_E_WRAPPER_SERVICEPROVIDER_NOT_FOUND;
   }
   return found;
}

RuxWrapperLibrary *
RuxWrapper_LoadLibrary(const char *path, int apiVersion)
{
   if (ruxWrapper.nextId > RUX_WRAPPER_LAST_LIBRARY_ID) {
      Log_Message("too many implementation libraries loaded\n");
      return nullptr;
   }
   Log_Message("Loading Rux implementation library %s\n", path);
   PlatModule module = Win32U_LoadLibraryEx(path, nullptr, RUX_LOAD_WITH_ALTERED_SEARCH_PATH);
   if (module == nullptr) {
      Log_Message("failed to load library %s (%d)\n", path, (int)PlatError_GetLast());
      return nullptr;
   }
   RuxWrapperLibrary *library = (RuxWrapperLibrary *)calloc(1, sizeof *library);
   if (library == nullptr) {
      return nullptr;
   }
   library->module = module;
   library->apiVersion = apiVersion;
   library->path = strdup(path);
   for (int slot = 0; slot < RUX_WRAPPER_FUNCTION_COUNT; slot++) {
      library->functions[slot] = PlatDynLib_GetProc(module, RuxWrapper_FunctionNames[slot]);
      if (library->functions[slot] == nullptr) {
         Log_Message("unable to load func %s from library %s (%d)\n",
                     RuxWrapper_FunctionNames[slot], path, (int)PlatError_GetLast());
      }
   }
   /* The identifier is used up even when the library refuses it. */
   library->id = ruxWrapper.nextId++;
   typedef RuxError (*InitFn)(uint32_t);
   InitFn init = (InitFn)library->functions[RUX_SLOT_TamblorInitializeHandleDllID];
   if (init == nullptr || init((uint32_t)library->id << 24) != RUX_OK) {
      Log_Message("failed to do library preinit for %s\n", path);
      free(library->path);
      free(library);
      return nullptr;
   }
   RuxWrapperLibrary *current = ruxWrapper.current.load();
   if (current == nullptr || library->apiVersion > current->apiVersion) {
      ruxWrapper.current.store(library);
   }
   library->next = ruxWrapper.libraries;
   ruxWrapper.libraries = library;
   RuxWrapperNoteLoaded(library);
   return library;
}

char *
RuxWrapper_GetInstallPath(void)
{
   return RuxConfig_ReadMachineString(RUX_WRAPPER_INSTALL_KEY, "InstallPath");
}

RuxWrapperLibrary *
RuxWrapper_SelectLibrary(int hostType, int *apiVersion, const char *hostName, int reserved,
                         RuxError *error)
{
   SyncMutex *mutex = RuxWrapperMutex(true);
   if (mutex == nullptr) {
      *error = RUX_E_FAIL;
      return nullptr;
   }
   char *installed = nullptr;
   SyncMutex_Lock(mutex);
   RuxWrapperLibrary *library =
      RuxWrapperSelectLocked(hostType, apiVersion, hostName, reserved, error, &installed);
   SyncMutex_Unlock(mutex);
   free(installed);
   return library;
}

RuxWrapperLibrary *
RuxWrapper_LibraryForHandle(RuxHandle handle)
{
   if (handle == RUX_INVALID_HANDLE) {
      return nullptr;
   }
   SyncMutex *mutex = RuxWrapperMutex(false);
   if (mutex == nullptr) {
      return nullptr;
   }
   int id = (int8_t)(handle >> 24);
   SyncMutex_Lock(mutex);
   RuxWrapperLibrary *library = ruxWrapper.libraries;
   while (library != nullptr && library->id != id) {
      library = library->next;
   }
   SyncMutex_Unlock(mutex);
   return library;
}

RuxWrapperLibrary *
RuxWrapper_CurrentLibrary(void)
{
   return ruxWrapper.current.load();
}

void
RuxWrapperResetForTest(void)
{
   while (ruxWrapper.versions != nullptr) {
      RuxWrapperVersionInfo *row = ruxWrapper.versions;
      ruxWrapper.versions = row->next;
      free(row->implDirectory);
      free(row->libraryPath);
      free(row);
   }
   while (ruxWrapper.libraries != nullptr) {
      RuxWrapperLibrary *library = ruxWrapper.libraries;
      ruxWrapper.libraries = library->next;
      RuxWrapperNoteUnloaded(library);
      free(library->path);
      free(library);
   }
   ruxWrapper.current.store(nullptr);
   ruxWrapper.nextId = RUX_WRAPPER_FIRST_LIBRARY_ID;
   free(ruxWrapper.discoveryPath);
   ruxWrapper.discoveryPath = nullptr;
   ruxWrapper.discoveryModule = nullptr;
   free(ruxWrapper.installDir);
   ruxWrapper.installDir = nullptr;
   ruxWrapper.firstUse = true;
   if (ruxWrapper.servicesStarted) {
      Preference_Exit();
      Poll_Exit();
      ruxWrapper.servicesStarted = false;
   }
}
