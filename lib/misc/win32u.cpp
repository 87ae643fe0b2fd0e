/*
 * win32u.cpp --
 *
 *    UTF-8 wrappers of Win32 calls over the platform layer. The platform
 *    already speaks UTF-8 for names, so most wrappers here carry the
 *    Windows contract (result forms, buffer rules, refused argument
 *    combinations) rather than a conversion.
 */
#include "misc/win32u.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "platform/platChangeNotify.h"
#include "platform/platDebug.h"
#include "platform/platError.h"
#include "platform/platFileOps.h"
#include "platform/platMessageBox.h"
#include "platform/platMsgTable.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"
#include "platform/platRoot.h"
#include "platform/platShellFolder.h"
#include "platform/platVolume.h"
#include "platform/platWinVersion.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <strings.h>
#include <vector>

/* ------------------------------------------------------------------ */
/* Buffer forms. */

/*
 * Copies a wrapper's UTF-8 result into the caller's buffer as the narrow
 * call would: with no buffer (or size 0) returns the length needed with
 * the terminator; otherwise copies and returns the length, with the
 * terminator when withTerminator. A result that does not fit panics.
 */
static size_t
Win32UCopyOut(const char *text, char *buffer, size_t size, bool withTerminator)
{
   size_t len = strlen(text);
   if (buffer == nullptr || size == 0) {
      return len + 1;
   }
   if (len + 1 > size) {
      NOT_IMPLEMENTED();
   }
   memcpy(buffer, text, len + 1);
   return withTerminator ? len + 1 : len;
}

/* Win32UCopyOut of a new result that it then frees; 0 for a failed (NULL) one. */
static size_t
Win32UCopyOutFree(char *text, char *buffer, size_t size, bool withTerminator)
{
   if (text == nullptr) {
      return 0;
   }
   size_t n = Win32UCopyOut(text, buffer, size, withTerminator);
   free(text);
   return n;
}

/* ------------------------------------------------------------------ */
/* Debugger output and modules. */

void
Win32U_OutputDebugString(const char *text)
{
   if (text == nullptr) {
      return;
   }
   if (Unicode_IsBufferValid(text, -1, STRING_ENCODING_US_ASCII)) {
      PlatDebug_Output(text);
      return;
   }
   char *escaped = Unicode_EscapeBuffer(text, -1, STRING_ENCODING_UTF8);
   if (escaped == nullptr) {
      return;
   }
   char *line = Str_FormatAlloc(nullptr, "%s: String with invalid encoding: %s",
                                "Win32U_OutputDebugString", escaped);
   PlatDebug_Output(line != nullptr ? line : escaped);
   free(line);
   free(escaped);
}

/* What Win32UFindModuleByName looks for, and the base it finds. */
struct Win32UModuleName {
   const char *baseName;     /* a bare name, or NULL */
   std::string realPath;     /* a path's real form, or "" */
   std::string exePath;      /* the executable's real path */
   void *base;
};

/* The final component of a host path. */
static const char *
Win32UBaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

static int
Win32UFindModuleByName(struct dl_phdr_info *info, size_t size, void *data)
{
   (void)size;
   Win32UModuleName *want = (Win32UModuleName *)data;
   /* The module's file as the loader names it, and its real path (a link resolved). */
   std::string named;
   std::string file;
   if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
      named = file = want->exePath;   /* the executable */
   } else {
      named = info->dlpi_name;
      char *real = realpath(info->dlpi_name, nullptr);
      file = real != nullptr ? real : named;
      free(real);
   }
   bool match = want->baseName != nullptr
                   ? strcasecmp(Win32UBaseName(named), want->baseName) == 0 ||
                        strcasecmp(Win32UBaseName(file), want->baseName) == 0
                   : file == want->realPath;
   if (!match) {
      return 0;
   }
   for (int i = 0; i < info->dlpi_phnum; i++) {
      if (info->dlpi_phdr[i].p_type == PT_LOAD) {
         const void *segment = (const void *)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
         want->base = Win32U_GetModuleHandleFromAddress(segment);
         return want->base != nullptr ? 1 : 0;
      }
   }
   return 0;
}

void *
Win32U_GetModuleHandle(const char *name)
{
   Win32UModuleName want = {nullptr, "", "", nullptr};
   char *exe = PlatProcess_GetExePath();
   if (exe != nullptr) {
      want.exePath = exe;
      free(exe);
   }
   if (name == nullptr) {
      want.realPath = want.exePath;
   } else if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr) {
      char *host = PlatPath_ToHost(name);
      char *real = host != nullptr ? realpath(host, nullptr) : nullptr;
      free(host);
      if (real == nullptr) {
         PlatError_SetLast(ERROR_MOD_NOT_FOUND);
         return nullptr;
      }
      want.realPath = real;
      free(real);
   } else {
      /* kernel32 is in every Windows process: the platform's built-in. */
      if (PlatModule builtin = PlatDynLib_GetBuiltinHandle(name)) {
         return builtin;
      }
      want.baseName = name;
   }
   if (want.baseName == nullptr && want.realPath.empty()) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   dl_iterate_phdr(Win32UFindModuleByName, &want);
   if (want.base == nullptr) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
   }
   return want.base;
}

/* LoadLibraryExW flags that only choose where a library is searched for. */
enum : uint32_t {
   WIN32U_LOAD_SEARCH_FLAGS = 0x00000008 /* LOAD_WITH_ALTERED_SEARCH_PATH */ |
                              0x00000100 /* LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR */ |
                              0x00000200 /* LOAD_LIBRARY_SEARCH_APPLICATION_DIR */ |
                              0x00000400 /* LOAD_LIBRARY_SEARCH_USER_DIRS */ |
                              0x00000800 /* LOAD_LIBRARY_SEARCH_SYSTEM32 */ |
                              0x00001000 /* LOAD_LIBRARY_SEARCH_DEFAULT_DIRS */,
};

PlatModule
Win32U_LoadLibraryEx(const char *path, void *file, uint32_t flags)
{
   if (file != nullptr || (flags & ~WIN32U_LOAD_SEARCH_FLAGS) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   return PlatDynLib_Load(path);
}

PlatModule
Win32U_LoadLibrary(const char *path)
{
   return Win32U_LoadLibraryEx(path, nullptr, 0);
}

void *
Win32U_GetModuleHandleFromAddress(const void *address)
{
   Dl_info info;
   if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   return info.dli_fbase;
}

/* What Win32UFindModule learns about the object that holds an address. */
struct Win32UModuleSearch {
   uintptr_t address;
   bool found;
   bool isProgram;
   std::string name;
};

static int
Win32UFindModule(struct dl_phdr_info *info, size_t size, void *data)
{
   (void)size;
   Win32UModuleSearch *search = (Win32UModuleSearch *)data;
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) {
         continue;
      }
      uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      if (search->address >= start && search->address < start + ph.p_memsz) {
         search->found = true;
         search->isProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
         search->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
         return 1;
      }
   }
   return 0;
}

char *
Win32U_GetModuleFileName(void *module)
{
   if (module == nullptr) {
      return PlatProcess_GetExePath();
   }
   Win32UModuleSearch search = {(uintptr_t)module, false, false, ""};
   dl_iterate_phdr(Win32UFindModule, &search);
   if (!search.found) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   if (search.isProgram) {
      return PlatProcess_GetExePath();
   }
   char *full = realpath(search.name.c_str(), nullptr);
   if (full == nullptr) {
      PlatError_SetFromErrno();
   }
   return full;
}

/* ------------------------------------------------------------------ */
/* Paths and names. */

PlatHandle
Win32U_FindFirstChangeNotification(const char *path, bool watchSubtree, uint32_t filter)
{
   if (path == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   if (strncmp(path, "\\\\?\\", 4) == 0) {
      return PlatChangeNotify_FindFirst(path, watchSubtree, filter);
   }
   std::string prefixed = std::string("\\\\?\\") + path;
   return PlatChangeNotify_FindFirst(prefixed.c_str(), watchSubtree, filter);
}

char *
Win32U_GetFullPathName(const char *path)
{
   return PlatPath_GetFullPathName(path);
}

PlatFind *
Win32U_FindFirstFile(const char *pattern, PlatFindData *data)
{
   return PlatPath_FindFirst(pattern, data);
}

char *
Win32U_GetComputerNameEx(int nameType)
{
   return PlatHostFacts_GetComputerName(nameType);
}

char *
Win32U_GetComputerName(void)
{
   return Win32U_GetComputerNameEx(PLAT_COMPUTER_NAME_NETBIOS);
}

bool
Win32U_CreateDirectory(const char *path, const void *securityAttributes)
{
   (void)securityAttributes;
   return PlatPath_CreateDirectory(path);
}

char *
Win32U_GetTempPath(void)
{
   char *dir = PlatRoot_EnsureDir("temp");
   if (dir == nullptr) {
      return nullptr;
   }
   char *withSep = Str_FormatAlloc(nullptr, "%s/", dir);
   free(dir);
   if (withSep == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return withSep;
}

uint32_t
Win32U_GetTempPathBuf(uint32_t size, char *buffer)
{
   return (uint32_t)Win32UCopyOutFree(Win32U_GetTempPath(), buffer, size, false);
}

char *
Win32U_GetUserName(void)
{
   return PlatHostFacts_GetUserName();
}

bool
Win32U_GetUserNameBuf(char *buffer, uint32_t *size)
{
   char *name = Win32U_GetUserName();
   if (name == nullptr) {
      return false;
   }
   if (buffer == nullptr || *size == 0) {
      *size = (uint32_t)strlen(name) + 1;
      free(name);
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   *size = (uint32_t)Win32UCopyOut(name, buffer, *size, true);
   free(name);
   return true;
}

char *
Win32U_GetLongPathName(const char *path)
{
   return PlatPath_GetLongPathName(path);
}

uint32_t
Win32U_GetLongPathNameBuf(const char *path, char *buffer, uint32_t size)
{
   return (uint32_t)Win32UCopyOutFree(Win32U_GetLongPathName(path), buffer, size, false);
}

/* ------------------------------------------------------------------ */
/* Messages, folders, locale formats, version. */

char *
Win32U_FormatMessage(uint32_t flags, const void *source, uint32_t messageId,
                     uint32_t languageId, va_list *arguments)
{
   (void)source;
   if ((flags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)) != 0 ||
       arguments != nullptr ||
       (languageId != 0 && languageId != LANG_USER_DEFAULT && languageId != LANG_ENGLISH_US)) {
      NOT_IMPLEMENTED();
   }
   if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
      /* No module carries a message table on this host. */
      PlatError_SetLast(ERROR_MR_MID_NOT_FOUND);
      return nullptr;
   }
   return PlatMsgTable_Lookup(messageId, languageId);
}

int32_t
Win32U_SHGetFolderPath(void *window, int folder, void *token, uint32_t flags, char **path)
{
   (void)window;
   (void)token;
   (void)flags;
   *path = nullptr;
   return (int32_t)PlatShellFolder_GetPath(folder, path);
}

/* The one locale the date and time wrappers know. */
static void
Win32UCheckLocale(uint32_t locale, uint32_t flags)
{
   if (locale != LOCALE_USER_DEFAULT || (flags & LOCALE_USE_CP_ACP) != 0) {
      NOT_IMPLEMENTED();
   }
}

char *
Win32U_GetDateFormat(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                     const char *format)
{
   Win32UCheckLocale(locale, flags);
   return PlatHostFacts_FormatDate(flags, time, format);
}

int
Win32U_GetDateFormatBuf(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                        const char *format, char *buffer, int size)
{
   return (int)Win32UCopyOutFree(Win32U_GetDateFormat(locale, flags, time, format), buffer,
                                 size > 0 ? (size_t)size : 0, true);
}

char *
Win32U_GetTimeFormat(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                     const char *format)
{
   Win32UCheckLocale(locale, flags);
   return PlatHostFacts_FormatTime(flags, time, format);
}

int
Win32U_GetTimeFormatBuf(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                        const char *format, char *buffer, int size)
{
   return (int)Win32UCopyOutFree(Win32U_GetTimeFormat(locale, flags, time, format), buffer,
                                 size > 0 ? (size_t)size : 0, true);
}

bool
Win32U_GetVersionEx(Win32UOSVersionInfo *info)
{
   uint32_t size = info->osVersionInfoSize;
   if (size != WIN32U_OSVERSIONINFO_SIZE && size != WIN32U_OSVERSIONINFOEX_SIZE) {
      NOT_IMPLEMENTED();
   }
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   if (!v.available || (size == WIN32U_OSVERSIONINFOEX_SIZE && !v.hasExtended)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   info->majorVersion = v.major;
   info->minorVersion = v.minor;
   info->buildNumber = v.build;
   info->platformId = v.platformId;
   memset(info->csdVersion, 0, sizeof info->csdVersion);
   Unicode_ConvertToBuffer(info->csdVersion, v.csdVersion, sizeof info->csdVersion, nullptr,
                           STRING_ENCODING_DEFAULT);
   if (size == WIN32U_OSVERSIONINFOEX_SIZE) {
      info->servicePackMajor = v.servicePackMajor;
      info->servicePackMinor = v.servicePackMinor;
      info->suiteMask = v.suiteMask;
      info->productType = v.productType;
      info->reserved = 0;
   }
   return true;
}

static_assert(offsetof(Win32UOSVersionInfo, servicePackMajor) == WIN32U_OSVERSIONINFO_SIZE,
              "the narrow version record ends its plain part at 148 bytes");
static_assert(sizeof(Win32UOSVersionInfo) == WIN32U_OSVERSIONINFOEX_SIZE,
              "the extended narrow version record is 156 bytes");

/* ------------------------------------------------------------------ */
/* Message boxes, random numbers, files and volumes. */

int
Win32U_MessageBox(void *window, const char *text, const char *caption, uint32_t type)
{
   return PlatMessageBox_Show(window, text, caption, type);
}

bool
Win32U_CryptAcquireContext(HCRYPTPROV *provider, const char *container, const char *providerName,
                           uint32_t providerType, uint32_t flags)
{
   return PlatRandom_AcquireContext(provider, container, providerName, providerType, flags);
}

PlatFile *
Win32U_CreateFile(const char *path, uint32_t access, uint32_t shareMode,
                  const void *securityAttributes, uint32_t disposition,
                  uint32_t flagsAndAttributes, PlatFile *templateFile)
{
   (void)securityAttributes;
   if (templateFile != nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   return PlatFile_Create(path, access, shareMode, disposition, flagsAndAttributes);
}

PlatFileMapping *
Win32U_CreateNamedMapping(intptr_t file, const void *securityAttributes, uint32_t protection,
                          uint32_t sizeHigh, uint32_t sizeLow, const char *name)
{
   (void)securityAttributes;
   if (file != -1) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   return PlatFileMapping_Create(name, protection, (uint64_t)sizeHigh << 32 | sizeLow);
}

uint32_t
Win32U_GetFileAttributes(const char *path)
{
   return PlatFile_GetAttributes(path);
}

bool
Win32U_SetFileAttributes(const char *path, uint32_t attributes)
{
   return PlatFileOps_SetAttributes(path, attributes);
}

bool
Win32U_GetFileSecurity(const char *path, uint32_t information, void *descriptor,
                       uint32_t length, uint32_t *needed)
{
   return PlatAccess_GetFileSecurity(path, information, descriptor, length, needed);
}

bool
Win32U_GetDiskFreeSpace(const char *root, uint32_t *sectorsPerCluster, uint32_t *bytesPerSector,
                        uint32_t *freeClusters, uint32_t *totalClusters)
{
   return PlatVolume_GetFreeSpace(root, sectorsPerCluster, bytesPerSector, freeClusters,
                                  totalClusters);
}

/* A new copy of text for an optional out; false (8) when memory runs out. */
static bool
Win32UPutName(const char *text, char **out)
{
   if (out == nullptr) {
      return true;
   }
   *out = strdup(text);
   if (*out == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   return true;
}

bool
Win32U_GetVolumeInformation(const char *root, char **volumeName, uint32_t *serialNumber,
                            uint32_t *maxComponentLength, uint32_t *fileSystemFlags,
                            char **fileSystemName)
{
   char **names[2] = {volumeName, fileSystemName};
   for (char **name : names) {
      if (name != nullptr) {
         *name = nullptr;
      }
   }
   PlatVolumeInfo info;
   if (!PlatVolume_GetInformation(root, &info)) {
      return false;
   }
   if (!Win32UPutName("", volumeName) || !Win32UPutName(info.fileSystemName, fileSystemName)) {
      for (char **name : names) {
         if (name != nullptr) {
            free(*name);
            *name = nullptr;
         }
      }
      return false;
   }
   if (serialNumber != nullptr) {
      *serialNumber = info.serialNumber;
   }
   if (maxComponentLength != nullptr) {
      *maxComponentLength = info.maxComponentLength;
   }
   if (fileSystemFlags != nullptr) {
      *fileSystemFlags = info.fileSystemFlags;
   }
   return true;
}

/*
 * The entries of a NUL-separated list that ends with an empty entry, as a
 * new NULL-terminated array in *out; the count, or -1 (8) when memory runs out.
 */
static int
Win32USplitList(const char *list, char ***out)
{
   std::vector<const char *> entries;
   for (const char *p = list; *p != '\0'; p += strlen(p) + 1) {
      entries.push_back(p);
   }
   char **array = (char **)calloc(entries.size() + 1, sizeof(char *));
   if (array == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return -1;
   }
   for (size_t i = 0; i < entries.size(); i++) {
      array[i] = strdup(entries[i]);
      if (array[i] == nullptr) {
         Unicode_FreeList(array, -1);
         PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         return -1;
      }
   }
   *out = array;
   return (int)entries.size();
}

int
Win32U_GetLogicalDriveStrings(char ***roots)
{
   *roots = nullptr;
   std::vector<char> buffer(4 * 26 + 1);
   for (;;) {
      uint32_t n = PlatVolume_GetLogicalDriveStrings((uint32_t)buffer.size(), buffer.data());
      if (n == 0) {
         return -1;
      }
      if (n < buffer.size()) {
         return Win32USplitList(buffer.data(), roots);
      }
      buffer.resize(n);   /* the table grew between the calls */
   }
}

int
Win32U_QueryDosDevice(const char *name, char ***targets)
{
   *targets = nullptr;
   std::vector<char> buffer(PLATPATH_MAX_PATH);
   for (;;) {
      uint32_t n = PlatVolume_QueryDosDevice(name, buffer.data(), (uint32_t)buffer.size());
      if (n != 0) {
         return Win32USplitList(buffer.data(), targets);
      }
      if (PlatError_GetLast() != ERROR_INSUFFICIENT_BUFFER) {
         return -1;
      }
      buffer.resize(buffer.size() * 2);
   }
}

uint32_t
Win32U_QueryDosDeviceBuf(const char *name, char *buffer, uint32_t size)
{
   return PlatVolume_QueryDosDevice(name, buffer, size);
}

/* ------------------------------------------------------------------ */
/* Processes, pipes, named objects and accounts. */

bool
Win32U_CreateProcess(const char *application, const char *commandLine,
                     const void *processAttributes, const void *threadAttributes,
                     bool inheritHandles, uint32_t creationFlags, const void *environment,
                     const char *currentDirectory, const PlatStartupInfo *startup,
                     PlatProcessInformation *info)
{
   (void)processAttributes;
   (void)threadAttributes;
   return PlatProcess_Create(application, commandLine, inheritHandles, creationFlags,
                             environment, currentDirectory, startup, info);
}

bool
Win32U_WaitNamedPipe(const char *name, uint32_t timeoutMs)
{
   return PlatPipe_WaitNamed(name, timeoutMs);
}

PlatHandle
Win32U_OpenNamedObject(uint32_t access, bool inherit, const char *name)
{
   (void)access;
   (void)inherit;
   return PlatEvent_Open(name);
}

void *
Win32U_LookupAccountName(const char *account)
{
   uint32_t sidSize = 0;
   uint32_t domainSize = 0;
   int use;
   if (PlatAccess_LookupAccountName(nullptr, account, nullptr, &sidSize, nullptr, &domainSize,
                                    &use) ||
       PlatError_GetLast() != ERROR_INSUFFICIENT_BUFFER) {
      return nullptr;
   }
   void *sid = malloc(sidSize);
   char *domain = (char *)malloc(domainSize);
   if (sid == nullptr || domain == nullptr) {
      free(sid);
      free(domain);
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   bool ok = PlatAccess_LookupAccountName(nullptr, account, sid, &sidSize, domain, &domainSize,
                                          &use);
   free(domain);
   if (!ok) {
      free(sid);
      return nullptr;
   }
   return sid;
}

bool
Win32U_SetCurrentDirectory(const char *path)
{
   return PlatPath_SetCurrentDirectory(path);
}

bool
Win32U_DeleteFile(const char *path)
{
   return PlatFile_Delete(path);
}

PlatPipe *
Win32U_CreateNamedPipe(const char *name, uint32_t openMode, uint32_t pipeMode,
                       uint32_t maxInstances, uint32_t outSize, uint32_t inSize,
                       uint32_t timeoutMs, const void *securityAttributes)
{
   (void)openMode;
   (void)pipeMode;
   (void)outSize;
   (void)inSize;
   (void)timeoutMs;
   (void)securityAttributes;
   return PlatPipe_Create(name, maxInstances);
}

PlatHandle
Win32U_CreateNamedObject(const void *securityAttributes, uint32_t manualReset,
                         uint32_t initialState, const char *name)
{
   (void)securityAttributes;
   return PlatEvent_Create(manualReset != 0, initialState != 0, name);
}

const PlatResource *
Win32U_FindResource(PlatModule module, const char *name, const char *type)
{
   return PlatResource_Find(module, name, type);
}

const PlatResource *
Win32U_LoadUserResource(PlatModule module, const char *name)
{
   return PlatResource_Find(module, name, PlatResource_Id(PLAT_RT_GROUP_ICON));
}

char *
Win32U_LoadString(PlatModule module, uint32_t id)
{
   std::vector<char16_t> buffer(256);
   for (;;) {
      int n = PlatResource_LoadString(module, id, buffer.data(), (int)buffer.size());
      if (n < 1) {
         return nullptr;
      }
      if ((size_t)n < buffer.size() - 1) {
         return Unicode_AllocWithLength(buffer.data(), (UnicodeIndex)n * 2,
                                        STRING_ENCODING_UTF16_LE);
      }
      buffer.assign(buffer.size() * 2, u'\0');
   }
}

void
Win32U_LoadStringToBuffer(PlatModule module, uint32_t id, char *buffer, int size)
{
   if (size <= 0) {
      NOT_IMPLEMENTED();
   }
   char *text = Win32U_LoadString(module, id);
   if (text != nullptr) {
      Unicode_ConvertToBuffer(buffer, text, (size_t)size, nullptr, STRING_ENCODING_UTF8);
      free(text);
   }
}
