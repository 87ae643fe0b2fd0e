/*
 * platDynLib.cpp --
 *
 *    LoadLibraryW / GetProcAddress / FreeLibrary over the host's dynamic
 *    loader. The loader's own handles stay in a small table keyed by the
 *    module's base address (the Windows module handle); the table counts
 *    the loads, since dlopen gives the same handle for each load of one
 *    object and counts them itself.
 */
#include "platform/platDirectDraw.h"
#include "platform/platDynLib.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <mutex>

#include "platform/platAccessControl.h"
#include "platform/platResource.h"
#include "platform/platCodePage.h"
#include "platform/platDataProtect.h"
#include "platform/platDebug.h"
#include "platform/platError.h"
#include "platform/platD3d9.h"
#include "platform/platGl.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"
#include "platform/platRegistry.h"
#include "platform/platSpooler.h"
#include "platform/platSspi.h"
#include "platform/platWinVersion.h"

#include <strings.h>
#include <unistd.h>

namespace {

/* ---- Built-in system modules ---- */

/* The Windows forms of the exports (BOOL is a 32-bit int). */
int
PlatDynLibCreateWellKnownSid(int type, void *domainSid, void *sid, uint32_t *size)
{
   return PlatAccess_CreateWellKnownSid(type, domainSid, sid, size) ? 1 : 0;
}

int
PlatDynLibIsDebuggerPresent(void)
{
   return PlatDebug_IsDebuggerPresent() ? 1 : 0;
}

/*
 * IsWow64Process: the version record's answer for any process of this
 * host (they all run natively, or all under the emulated WOW64); no
 * handle (NULL) is ERROR_INVALID_HANDLE.
 */
int
PlatDynLibIsWow64Process(void *process, int *wow64)
{
   if (process == nullptr || wow64 == nullptr) {
      PlatError_SetLast(process == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   *wow64 = version.isWow64 ? 1 : 0;
   return 1;
}

/* GetProcessId: see PlatProcess_GetIdOfHandle (a HANDLE holds a platform handle). */
uint32_t
PlatDynLibGetProcessId(void *process)
{
   return PlatProcess_GetIdOfHandle((PlatHandle)(uintptr_t)process);
}

/* RegDeleteKeyExW: the registry has one view, so the view bits of the
 * access mask change nothing; reserved must be 0. */
int32_t
PlatDynLibRegDeleteKeyExW(HKEY key, const char16_t *subKey, uint32_t access, uint32_t reserved)
{
   (void)access;
   if (subKey == nullptr || reserved != 0) {
      return ERROR_INVALID_PARAMETER;
   }
   int size = PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, subKey, -1, nullptr, 0, nullptr,
                                               nullptr);
   if (size <= 0) {
      return ERROR_INVALID_PARAMETER;
   }
   std::string name(size, '\0');
   PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, subKey, -1, name.data(), size, nullptr,
                                    nullptr);
   return PlatReg_DeleteKey(key, name.c_str());
}

/* Wide key names of the registry calls, as the UTF-8 the registry takes. */
bool
PlatDynLibKeyName(const char16_t *subKey, std::string *name)
{
   name->clear();
   if (subKey == nullptr) {
      return true;
   }
   int size = PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, subKey, -1, nullptr, 0, nullptr,
                                               nullptr);
   if (size <= 0) {
      return false;
   }
   name->assign(size, '\0');
   PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, subKey, -1, name->data(), size, nullptr,
                                    nullptr);
   name->pop_back();
   return true;
}

/*
 * RegDeleteTreeW: with a sub-key, that key and everything below it;
 * without one (NULL), the key's sub-keys and values, the key itself
 * staying.
 */
int32_t
PlatDynLibRegDeleteTreeW(HKEY key, const char16_t *subKey)
{
   std::string name;
   if (!PlatDynLibKeyName(subKey, &name)) {
      return ERROR_INVALID_PARAMETER;
   }
   if (subKey != nullptr) {
      return PlatReg_DeleteTree(key, name.c_str());
   }
   for (;;) {
      char *child = nullptr;
      int32_t err = PlatReg_EnumKey(key, 0, &child, nullptr, nullptr);
      if (err == ERROR_NO_MORE_ITEMS) {
         break;
      }
      if (err == ERROR_SUCCESS) {
         err = PlatReg_DeleteTree(key, child);
      }
      free(child);
      if (err != ERROR_SUCCESS) {
         return err;
      }
   }
   for (;;) {
      char *value = nullptr;
      int32_t err = PlatReg_EnumValue(key, 0, &value, nullptr, nullptr, nullptr);
      if (err == ERROR_NO_MORE_ITEMS) {
         return ERROR_SUCCESS;
      }
      if (err == ERROR_SUCCESS) {
         err = PlatReg_DeleteValue(key, value);
      }
      free(value);
      if (err != ERROR_SUCCESS) {
         return err;
      }
   }
}

int32_t
PlatDynLibRegCopyTreeW(HKEY key, const char16_t *subKey, HKEY destination)
{
   std::string name;
   if (!PlatDynLibKeyName(subKey, &name)) {
      return ERROR_INVALID_PARAMETER;
   }
   return PlatReg_CopyTree(key, name.c_str(), destination);
}

bool
PlatDynLibIs64BitArchitecture(uint16_t architecture)
{
   return architecture == PLAT_PROCESSOR_ARCHITECTURE_AMD64 ||
          architecture == PLAT_PROCESSOR_ARCHITECTURE_IA64 ||
          architecture == PLAT_PROCESSOR_ARCHITECTURE_ARM64;
}

/* GetNativeSystemInfo: the version record's native architecture with the host's sizes. */
void
PlatDynLibGetNativeSystemInfo(PlatSystemInfo *info)
{
   if (info == nullptr) {
      return;
   }
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   memset(info, 0, sizeof *info);
   info->processorArchitecture = version.nativeArchitecture;
   long page = sysconf(_SC_PAGESIZE);
   long cpus = sysconf(_SC_NPROCESSORS_ONLN);
   info->pageSize = page > 0 ? (uint32_t)page : 4096;
   info->minimumApplicationAddress = (void *)(uintptr_t)0x10000;
   info->maximumApplicationAddress = (void *)(uintptr_t)(PlatDynLibIs64BitArchitecture(
                                                            version.nativeArchitecture)
                                                            ? 0x7FFFFFFEFFFFull
                                                            : 0x7FFEFFFFull);
   info->numberOfProcessors = cpus > 0 ? (uint32_t)cpus : 1;
   info->activeProcessorMask =
      info->numberOfProcessors >= sizeof(uintptr_t) * 8
         ? ~(uintptr_t)0 : (((uintptr_t)1 << info->numberOfProcessors) - 1);
   info->allocationGranularity = 65536;
}

/*
 * The file-system redirection of a process under WOW64: there is none to
 * switch on this host, so the calls succeed for an emulated process and
 * fail with ERROR_INVALID_FUNCTION for a native one, as on Windows.
 */
int
PlatDynLibWow64DisableWow64FsRedirection(void **oldValue)
{
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   if (!version.isWow64) {
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return 0;
   }
   if (oldValue != nullptr) {
      *oldValue = (void *)(uintptr_t)1;
   }
   return 1;
}

int
PlatDynLibWow64RevertWow64FsRedirection(void *oldValue)
{
   (void)oldValue;
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   if (!version.isWow64) {
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return 0;
   }
   return 1;
}

/*
 * GetSystemWow64DirectoryW: "C:\Windows\SysWOW64" on a 64-bit system (the
 * units without the NUL when they fit size, else the size needed with
 * it); 0 with ERROR_CALL_NOT_IMPLEMENTED on a 32-bit one.
 */
uint32_t
PlatDynLibGetSystemWow64DirectoryW(char16_t *buffer, uint32_t size)
{
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   if (!PlatDynLibIs64BitArchitecture(version.nativeArchitecture)) {
      PlatError_SetLast(ERROR_CALL_NOT_IMPLEMENTED);
      return 0;
   }
   static const char16_t directory[] = u"C:\\Windows\\SysWOW64";
   uint32_t units = sizeof directory / sizeof directory[0];
   if (buffer == nullptr || size < units) {
      return units;
   }
   memcpy(buffer, directory, sizeof directory);
   return units - 1;
}

/* The exports whose presence the version record decides. */
bool
PlatDynLibHasWow64Calls(void)
{
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   return version.hasWow64Calls;
}

int
PlatDynLibCryptProtectData(PlatDataBlob *in, const char16_t *description, PlatDataBlob *entropy,
                           void *reserved, void *prompt, uint32_t flags, PlatDataBlob *out)
{
   return PlatDataProtect_Protect(in, description, entropy, reserved, prompt, flags, out) ? 1 : 0;
}

int
PlatDynLibCryptUnprotectData(PlatDataBlob *in, char16_t **description, PlatDataBlob *entropy,
                             void *reserved, void *prompt, uint32_t flags, PlatDataBlob *out)
{
   return PlatDataProtect_Unprotect(in, description, entropy, reserved, prompt, flags, out) ? 1
                                                                                            : 0;
}

int
PlatDynLibGetDefaultPrinterA(char *buffer, uint32_t *size)
{
   return PlatSpooler_GetDefaultPrinter(buffer, size) ? 1 : 0;
}

int
PlatDynLibSetDefaultPrinterA(const char *name)
{
   return PlatSpooler_SetDefaultPrinter(name) ? 1 : 0;
}

int
PlatDynLibAddPrinterConnectionA(const char *name)
{
   return PlatSpooler_AddPrinterConnection(name) ? 1 : 0;
}

struct PlatDynLibExport {
   const char *name;
   void *address;
   bool (*present)(void);   /* NULL: always exported */
};

struct PlatDynLibBuiltin {
   const char *name;
   const PlatDynLibExport *exports;
   size_t count;
   void *(*resolve)(const char *name);   /* exports found at run time; NULL: none */
};

const PlatDynLibExport advapi32Exports[] = {
   {"CreateWellKnownSid", (void *)&PlatDynLibCreateWellKnownSid, nullptr},
   {"RegDeleteKeyExW", (void *)&PlatDynLibRegDeleteKeyExW, nullptr},
   {"RegDeleteTreeW", (void *)&PlatDynLibRegDeleteTreeW, nullptr},
   {"RegCopyTreeW", (void *)&PlatDynLibRegCopyTreeW, nullptr},
};
const PlatDynLibExport crypt32Exports[] = {
   {"CryptProtectData", (void *)&PlatDynLibCryptProtectData, nullptr},
   {"CryptUnprotectData", (void *)&PlatDynLibCryptUnprotectData, nullptr},
};
const PlatDynLibExport kernel32Exports[] = {
   {"IsDebuggerPresent", (void *)&PlatDynLibIsDebuggerPresent, nullptr},
   {"IsWow64Process", (void *)&PlatDynLibIsWow64Process, &PlatDynLibHasWow64Calls},
   {"GetProcessId", (void *)&PlatDynLibGetProcessId, nullptr},
   {"GetNativeSystemInfo", (void *)&PlatDynLibGetNativeSystemInfo, &PlatDynLibHasWow64Calls},
   {"Wow64DisableWow64FsRedirection", (void *)&PlatDynLibWow64DisableWow64FsRedirection,
    &PlatDynLibHasWow64Calls},
   {"Wow64RevertWow64FsRedirection", (void *)&PlatDynLibWow64RevertWow64FsRedirection,
    &PlatDynLibHasWow64Calls},
   {"GetSystemWow64DirectoryW", (void *)&PlatDynLibGetSystemWow64DirectoryW,
    &PlatDynLibHasWow64Calls},
};
const PlatDynLibExport ddrawExports[] = {
   {"DirectDrawCreateEx", (void *)&PlatDDraw_Create, nullptr},
};
const PlatDynLibExport winspoolExports[] = {
   {"GetDefaultPrinterA", (void *)&PlatDynLibGetDefaultPrinterA, nullptr},
   {"SetDefaultPrinterA", (void *)&PlatDynLibSetDefaultPrinterA, nullptr},
   {"AddPrinterConnectionA", (void *)&PlatDynLibAddPrinterConnectionA, nullptr},
};
const PlatDynLibExport secur32Exports[] = {
   {"InitSecurityInterfaceA", (void *)&PlatSspi_InitSecurityInterfaceA, nullptr},
};
/* A module handle of a built-in is the address of its entry here. */
const PlatDynLibBuiltin dynLibBuiltins[] = {
   {"advapi32.dll", advapi32Exports, sizeof advapi32Exports / sizeof advapi32Exports[0], nullptr},
   {"crypt32.dll", crypt32Exports, sizeof crypt32Exports / sizeof crypt32Exports[0], nullptr},
   {"ddraw.dll", ddrawExports, sizeof ddrawExports / sizeof ddrawExports[0], nullptr},
   {"kernel32.dll", kernel32Exports, sizeof kernel32Exports / sizeof kernel32Exports[0], nullptr},
   {"winspool.drv", winspoolExports, sizeof winspoolExports / sizeof winspoolExports[0], nullptr},
   {"winspool.dll", winspoolExports, sizeof winspoolExports / sizeof winspoolExports[0], nullptr},
   {"opengl32.dll", nullptr, 0, &PlatGl_ResolveOpenGl},
   {"glu32.dll", nullptr, 0, &PlatGl_ResolveGlu},
   {"d3d9.dll", nullptr, 0, &PlatD3d9_ResolveD3d9},
   {"d3dx9_40.dll", nullptr, 0, &PlatD3d9_ResolveD3dx},
   {"secur32.dll", secur32Exports, sizeof secur32Exports / sizeof secur32Exports[0], nullptr},
};

std::mutex dynLibLock;

/* Built-in modules ("name") and exports ("name!export") that tests made missing. */
std::set<std::string> *dynLibHidden;   /* under dynLibLock; never freed */

bool
PlatDynLibIsHidden(const PlatDynLibBuiltin &b, const char *exportName)
{
   std::lock_guard<std::mutex> guard(dynLibLock);
   if (dynLibHidden == nullptr) {
      return false;
   }
   std::string key = b.name;
   if (exportName != nullptr) {
      key += "!";
      key += exportName;
   }
   return dynLibHidden->count(key) != 0;
}

/* A built-in (hidden or not) by its name, any case; a name without an extension gets ".dll". */
const PlatDynLibBuiltin *
PlatDynLibFindBuiltinByName(const char *path)
{
   std::string name = path;
   if (name.find('.') == std::string::npos) {
      name += ".dll";
   }
   for (const PlatDynLibBuiltin &b : dynLibBuiltins) {
      if (strcasecmp(name.c_str(), b.name) == 0) {
         return &b;
      }
   }
   return nullptr;
}

const PlatDynLibBuiltin *
PlatDynLibFindBuiltin(PlatModule module)
{
   for (const PlatDynLibBuiltin &b : dynLibBuiltins) {
      if (module == (PlatModule)&b) {
         return &b;
      }
   }
   return nullptr;
}

struct PlatDynLibEntry {
   void *handle;       /* dlopen's handle */
   uint32_t loads;     /* PlatDynLib_Load calls not yet freed */
};

std::map<uintptr_t, PlatDynLibEntry> *dynLibTable;   /* by base address; never freed */

/* The base address of the object behind a dlopen handle, or 0. */
uintptr_t
PlatDynLibBase(void *handle)
{
   struct link_map *map = nullptr;
   if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      return 0;
   }
   Dl_info info;
   if (map->l_ld != nullptr && dladdr(map->l_ld, &info) != 0 && info.dli_fbase != nullptr) {
      return (uintptr_t)info.dli_fbase;
   }
   return (uintptr_t)map->l_addr;
}

/* The Windows error for a failed dlopen: a file that exists but is no library is 193. */
uint32_t
PlatDynLibLoadError(const char *path)
{
   const char *text = dlerror();
   if (text != nullptr && strchr(path, '/') != nullptr &&
       (strstr(text, "invalid ELF header") != nullptr ||
        strstr(text, "file too short") != nullptr || strstr(text, "wrong ELF class") != nullptr)) {
      return PLATDYNLIB_ERROR_BAD_EXE_FORMAT;
   }
   return ERROR_MOD_NOT_FOUND;
}

/* What PlatDynLibFindLoaded looks for (a base) and finds (the object's file). */
struct PlatDynLibSearch {
   uintptr_t base;
   bool found;
   std::string name;   /* "" for the executable */
};

int
PlatDynLibFindLoaded(struct dl_phdr_info *info, size_t size, void *data)
{
   (void)size;
   auto *search = static_cast<PlatDynLibSearch *>(data);
   for (int i = 0; i < info->dlpi_phnum; i++) {
      if (info->dlpi_phdr[i].p_type != PT_LOAD) {
         continue;
      }
      Dl_info dl;
      const void *segment = (const void *)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
      if (dladdr(segment, &dl) != 0 && (uintptr_t)dl.dli_fbase == search->base) {
         search->found = true;
         search->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
         return 1;
      }
      return 0;   /* the first loaded segment decides */
   }
   return 0;
}

/*
 * A new dlopen reference to a module loaded some other way (by the
 * program's own links, or by a library): found by its base, opened
 * without loading anything. NULL when no loaded object has that base.
 */
void *
PlatDynLibOpenLoaded(PlatModule module)
{
   PlatDynLibSearch search = {(uintptr_t)module, false, ""};
   dl_iterate_phdr(PlatDynLibFindLoaded, &search);
   if (!search.found) {
      return nullptr;
   }
   return dlopen(search.name.empty() ? nullptr : search.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

}  // namespace

PlatModule
PlatDynLib_Load(const char *path)
{
   if (path == nullptr || *path == '\0') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if (const PlatDynLibBuiltin *builtin = PlatDynLibFindBuiltinByName(path)) {
      if (PlatDynLibIsHidden(*builtin, nullptr)) {
         PlatError_SetLast(ERROR_MOD_NOT_FOUND);   /* a name never searched on the host */
         return nullptr;
      }
      return (PlatModule)builtin;
   }
   /* A path (either syntax) names a file; a bare name is searched by the loader. */
   char *host = nullptr;
   if (strchr(path, '/') != nullptr || strchr(path, '\\') != nullptr) {
      host = PlatPath_ToHost(path);
      if (host == nullptr) {
         PlatError_SetLast(ERROR_MOD_NOT_FOUND);
         return nullptr;
      }
   }
   const char *name = host != nullptr ? host : path;
   void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
   if (handle == nullptr) {
      uint32_t err = PlatDynLibLoadError(name);
      free(host);
      PlatError_SetLast(err);
      return nullptr;
   }
   free(host);
   uintptr_t base = PlatDynLibBase(handle);
   if (base == 0) {
      dlclose(handle);
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   std::lock_guard<std::mutex> guard(dynLibLock);
   if (dynLibTable == nullptr) {
      dynLibTable = new std::map<uintptr_t, PlatDynLibEntry>();
   }
   auto it = dynLibTable->find(base);
   if (it != dynLibTable->end()) {
      /* dlopen counted this load too; one dlclose per free keeps both counts even. */
      it->second.loads++;
   } else {
      (*dynLibTable)[base] = PlatDynLibEntry{handle, 1};
   }
   return (PlatModule)base;
}

void *
PlatDynLib_GetProc(PlatModule module, const char *name)
{
   if (const PlatDynLibBuiltin *builtin = PlatDynLibFindBuiltin(module)) {
      for (size_t i = 0; name != nullptr && i < builtin->count; i++) {
         const PlatDynLibExport &e = builtin->exports[i];
         if (strcmp(name, e.name) == 0 && !PlatDynLibIsHidden(*builtin, name) &&
             (e.present == nullptr || e.present())) {
            return builtin->exports[i].address;
         }
      }
      if (name != nullptr && builtin->resolve != nullptr && !PlatDynLibIsHidden(*builtin, name)) {
         if (void *address = builtin->resolve(name)) {
            return address;
         }
      }
      PlatError_SetLast(ERROR_PROC_NOT_FOUND);
      return nullptr;
   }
   void *handle = nullptr;
   {
      std::lock_guard<std::mutex> guard(dynLibLock);
      if (dynLibTable != nullptr) {
         auto it = dynLibTable->find((uintptr_t)module);
         if (it != dynLibTable->end()) {
            handle = it->second.handle;
         }
      }
   }
   void *extra = nullptr;
   if (handle == nullptr && module != nullptr) {
      extra = handle = PlatDynLibOpenLoaded(module);
   }
   if (handle == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   void *address = nullptr;
   if (name != nullptr) {
      dlerror();
      address = dlsym(handle, name);
   }
   if (extra != nullptr) {
      dlclose(extra);   /* the module stays: it was loaded before */
   }
   if (address == nullptr) {
      PlatError_SetLast(ERROR_PROC_NOT_FOUND);
   }
   return address;
}

PlatModule
PlatDynLib_GetBuiltinHandle(const char *name)
{
   const PlatDynLibBuiltin *builtin = name != nullptr ? PlatDynLibFindBuiltinByName(name) : nullptr;
   if (builtin == nullptr || strcasecmp(builtin->name, "kernel32.dll") != 0 ||
       PlatDynLibIsHidden(*builtin, nullptr)) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   return (PlatModule)builtin;
}

bool
PlatDynLib_PinModuleOf(const void *address)
{
   Dl_info info{};
   if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return false;
   }
   /* The image's own load (NOLOAD finds it) turned undeletable, then dropped again. */
   void *handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
   if (handle == nullptr) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return false;
   }
   dlclose(handle);
   return true;
}

bool
PlatDynLib_Free(PlatModule module)
{
   if (PlatDynLibFindBuiltin(module) != nullptr) {
      return true;
   }
   void *handle = nullptr;
   {
      std::lock_guard<std::mutex> guard(dynLibLock);
      if (dynLibTable != nullptr) {
         auto it = dynLibTable->find((uintptr_t)module);
         if (it != dynLibTable->end()) {
            handle = it->second.handle;
            if (--it->second.loads == 0) {
               dynLibTable->erase(it);
            }
         }
      }
   }
   if (handle == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   /* What the resource table remembers of the module goes before the module may. */
   PlatResource_ForgetModule(module);
   dlclose(handle);
   return true;
}

void
PlatDynLib_HideBuiltin(const char *module, const char *exportName, bool hidden)
{
   const PlatDynLibBuiltin *builtin = PlatDynLibFindBuiltinByName(module);
   if (builtin == nullptr) {
      return;
   }
   std::string key = builtin->name;
   if (exportName != nullptr) {
      key += "!";
      key += exportName;
   }
   std::lock_guard<std::mutex> guard(dynLibLock);
   if (dynLibHidden == nullptr) {
      dynLibHidden = new std::set<std::string>();
   }
   if (hidden) {
      dynLibHidden->insert(key);
   } else {
      dynLibHidden->erase(key);
   }
}
