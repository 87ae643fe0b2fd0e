/*
 * w32util.cpp --
 *
 *    The product's install and shared-data directories (from its registry
 *    key), the current user's and the administrators' SIDs, and safe
 *    directories. Every failure is logged with the function's name and the
 *    system error number.
 *
 *    A safe directory is checked in a fixed order and the first check
 *    that fails is the one logged: attributes (an existing directory, no
 *    link), the two SIDs, the directory's security, its owner (the user or
 *    the administrators), and then that nobody else may write it, which
 *    on this host stands for the DACL of exactly two grants.
 */
#include "user/w32util.h"
#include "user/utilInt.h"

#include "file/file.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platShellFolder.h"
#include "platform/platVolume.h"
#include "productState/productState.h"
#include "string/str.h"

#include <cstdlib>
#include <cstring>
#include <string>

/* The product used when the running product has no key of its own. */
static const char w32UtilFallbackProduct[] = "Pelqar Benchra";

/* The maker's folder below the shared application-data directory. */
static const char w32UtilMakerFolder[] = "Pelqar";

/* Opens the product's key for reading: the running product's, else the fallback's. */
static bool
W32UtilOpenProductKey(HKEY *key)
{
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, ProductState_GetRegistryKey(), 0, KEY_READ,
                           key) == 0) {
      return true;
   }
   char *fallback = ProductState_GetRegistryKeyFor(w32UtilFallbackProduct);
   bool ok = fallback != nullptr &&
             Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, fallback, 0, KEY_READ, key) == 0;
   free(fallback);
   return ok;
}

/*
 * A string value of an open key as a new string, or NULL; the key is
 * closed. The value is read into a buffer of initialSize bytes, grown
 * once to the size the registry reports when that is larger.
 */
char *
W32UtilReadKeyString(HKEY key, const char *name, uint32_t initialSize)
{
   uint32_t size = initialSize;
   char *data = (char *)malloc(size);
   uint32_t type = 0;
   int32_t rc = data != nullptr
                   ? Win32U_RegQueryValueEx(key, name, nullptr, &type, (uint8_t *)data, &size)
                   : (int32_t)ERROR_NOT_ENOUGH_MEMORY;
   if (rc == (int32_t)ERROR_MORE_DATA && size + 1 > initialSize) {
      uint32_t grown = size + 1;
      char *bigger = (char *)realloc(data, grown);
      if (bigger != nullptr) {
         data = bigger;
         size = grown;
         rc = Win32U_RegQueryValueEx(key, name, nullptr, &type, (uint8_t *)data, &size);
      }
   }
   PlatReg_CloseKey(key);
   if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      free(data);
      return nullptr;
   }
   return data;
}

/* A string value of the product key as a new string, or NULL. */
static char *
W32UtilReadProductValue(const char *name, uint32_t initialSize)
{
   HKEY key;
   if (!W32UtilOpenProductKey(&key)) {
      return nullptr;
   }
   return W32UtilReadKeyString(key, name, initialSize);
}

char *
W32Util_GetInstallPath(void)
{
   char *path = W32UtilReadProductValue("InstallPath", 520);
   if (path == nullptr) {
      return MEM_STRDUP_OR_DIE("");
   }
   size_t len = strlen(path);
   if (len > 0 && path[len - 1] != '\\' && path[len - 1] != '/') {
      char *withSep = Str_FormatAlloc(nullptr, "%s\\", path);
      free(path);
      return withSep != nullptr ? withSep : MEM_STRDUP_OR_DIE("");
   }
   return path;
}

char *
W32Util_GetInstallPathWith(const char *relativePath)
{
   char *base = W32Util_GetInstallPath();
   if (relativePath == nullptr || base[0] == '\0') {
      return base;
   }
   char *joined = Str_FormatAllocOrDie(nullptr, "%s%s", base, relativePath);
   free(base);
   return joined;
}

/* dir joined with name, dir created when missing; NULL (logged) on failure. */
static char *
W32UtilEnsureSubdir(const char *function, const char *dir, const char *name)
{
   char *path = File_PathJoinSep(dir, name);
   if (path == nullptr) {
      Log_Message("%s: Out of memory error.\n", function);
      return nullptr;
   }
   if (!File_EnsureDirectory(path)) {
      Log_Message("%s: Cannot create directory \"%s\": %d\n", function, path,
                  (int)PlatError_GetLast());
      free(path);
      return nullptr;
   }
   return path;
}

char *
W32Util_GetAppDataPath(void)
{
   char *base = W32UtilReadProductValue("AppDataPath", 520);
   if (base == nullptr) {
      if (Win32U_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                                 &base) != 0) {
         free(base);
         return nullptr;
      }
   }
   char *dir = W32UtilEnsureSubdir("W32Util_GetAppDataPath", base, w32UtilMakerFolder);
   free(base);
   return dir;
}

char *
W32Util_GetAppDataFilePath(const char *relativePath)
{
   char *dir = W32Util_GetAppDataPath();
   if (dir == nullptr || relativePath == nullptr) {
      return dir;
   }
   std::string relative = relativePath;
   for (char &c : relative) {
      if (c == '\\') {
         c = '/';
      }
   }
   char *path = File_PathJoinSep(dir, relative.c_str());
   free(dir);
   return path;
}

char *
W32Util_GetProductAppDataDir(const char *relativePath)
{
   char *maker = W32Util_GetAppDataPath();
   if (maker == nullptr) {
      return nullptr;
   }
   char *product =
      W32UtilEnsureSubdir("W32Util_GetProductAppDataDir", maker, ProductState_GetName());
   free(maker);
   if (product == nullptr || relativePath == nullptr) {
      return product;
   }
   char *path = File_PathJoinSep(product, relativePath);
   free(product);
   return path;
}

char *
W32Util_GetAppDataPathWith(const char *relativePath)
{
   char *dir = W32Util_GetAppDataDir();
   if (dir == nullptr || relativePath == nullptr) {
      return dir;
   }
   char *path = File_PathJoinSep(dir, relativePath);
   free(dir);
   return path;
}

bool
W32Util_GetCurrentUserSid(PlatSid **sid)
{
   if (!PlatSecurity_GetCurrentUserSid(sid)) {
      Log_Message("%s: GetTokenInformation: %d\n", "W32Util_GetCurrentUserSid",
                  (int)PlatError_GetLast());
      *sid = nullptr;
      return false;
   }
   return true;
}

bool
W32Util_GetLocalAdminGroupSid(PlatSid **sid)
{
   if (!PlatSecurity_GetAdminGroupSid(sid)) {
      Log_Message("%s: AllocateAndInitializeSid: %d\n", "W32Util_GetLocalAdminGroupSid",
                  (int)PlatError_GetLast());
      *sid = nullptr;
      return false;
   }
   return true;
}

/* A copy of path without trailing '/' and '\' (a lone separator is kept). */
static std::string
W32UtilTrimSeparators(const char *path)
{
   std::string p = path;
   while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) {
      p.pop_back();
   }
   return p;
}

/* Both SIDs, or false after logging "<function>: Couldn't get local admin or user SID". */
static bool
W32UtilGetBothSids(const char *function, PlatSid **admin, PlatSid **user)
{
   *admin = nullptr;
   *user = nullptr;
   if (W32Util_GetLocalAdminGroupSid(admin) && W32Util_GetCurrentUserSid(user)) {
      return true;
   }
   Log_Message("%s: Couldn't get local admin or user SID\n", function);
   PlatSecurity_FreeSid(*admin);
   PlatSecurity_FreeSid(*user);
   *admin = nullptr;
   *user = nullptr;
   return false;
}

bool
W32Util_IsDirectorySafe(const char *path)
{
   static const char fn[] = "W32Util_IsDirectorySafe";
   std::string dir = W32UtilTrimSeparators(path);
   const char *d = dir.c_str();

   PlatFileSecurity sec;
   if (!PlatSecurity_GetFileSecurity(d, &sec) || !sec.isDirectory || sec.isReparsePoint) {
      Log_Message("%s: Failed directory attributes check, \"%s\"\n", fn, d);
      PlatSecurity_FreeFileSecurity(&sec);
      return false;
   }

   PlatSid *admin;
   PlatSid *user;
   bool safe = false;
   if (!W32UtilGetBothSids(fn, &admin, &user)) {
      /* logged */
   } else if (!PlatSecurity_EqualSid(sec.owner, user) &&
              !PlatSecurity_EqualSid(sec.owner, admin)) {
      Log_Message("%s: Failed owner SID match, \"%s\"\n", fn, d);
   } else if (sec.writableByOthers) {
      Log_Message("%s: Failed DACL num entries check, \"%s\"\n", fn, d);
   } else {
      safe = true;
   }
   PlatSecurity_FreeSid(admin);
   PlatSecurity_FreeSid(user);
   PlatSecurity_FreeFileSecurity(&sec);
   return safe;
}

bool
W32Util_MakeSafeDirectory(const char *path)
{
   static const char fn[] = "W32Util_MakeSafeDirectory";
   std::string dir = W32UtilTrimSeparators(path);

   PlatSid *admin;
   PlatSid *user;
   if (!W32UtilGetBothSids(fn, &admin, &user)) {
      return false;
   }
   PlatSecurity_FreeSid(admin);
   PlatSecurity_FreeSid(user);

   if (!PlatSecurity_CreatePrivateDirectory(dir.c_str())) {
      Log_Message("%s: CreateDirectoryW failed: %d\n", fn, (int)PlatError_GetLast());
      return false;
   }
   return true;
}

bool
W32Util_DoesVolumeSupportAcls(const char *path)
{
   char *root = PlatVolume_GetPathName(path);
   PlatVolumeInfo info;
   bool ok = root != nullptr && PlatVolume_GetInformation(root, &info);
   free(root);
   if (!ok) {
      Log_Message("%s: GetVolumeInformation failed: %d\n", "W32Util_DoesVolumeSupportAcls",
                  (int)PlatError_GetLast());
      return false;
   }
   return (info.fileSystemFlags & PLAT_FILE_PERSISTENT_ACLS) != 0;
}

/* Characters that make an argument need quotes on a command line. */
static const char W32UTIL_QUOTE_CHARS[] = " \t\n\v\"";

char *
W32Util_ArgvToCommandLine(const char *const *argv)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   bool ok = true;
   for (const char *const *arg = argv; *arg != nullptr; arg++) {
      const char *a = *arg;
      if (a[0] != '\0' && strpbrk(a, W32UTIL_QUOTE_CHARS) == nullptr) {
         ok = ok && ByteBuf_Append(&buf, a, (uint32_t)strlen(a)) && ByteBuf_Append(&buf, " ", 1);
         continue;
      }
      ok = ok && ByteBuf_Append(&buf, "\"", 1);
      for (const char *p = a;; p++) {
         size_t backslashes = 0;
         while (*p == '\\') {
            backslashes++;
            p++;
         }
         if (*p == '\0') {
            /* Doubled, so that the closing quote stays a quote. */
            for (size_t i = 0; i < 2 * backslashes; i++) {
               ok = ok && ByteBuf_Append(&buf, "\\", 1);
            }
            break;
         }
         size_t count = *p == '"' ? 2 * backslashes + 1 : backslashes;
         for (size_t i = 0; i < count; i++) {
            ok = ok && ByteBuf_Append(&buf, "\\", 1);
         }
         ok = ok && ByteBuf_Append(&buf, p, 1);
      }
      ok = ok && ByteBuf_Append(&buf, "\" ", 2);
   }
   ok = ok && ByteBuf_Append(&buf, "", 1);
   if (!ok) {
      ByteBuf_Destroy(&buf);
      MEM_ALLOC_PANIC();
   }
   return static_cast<char *>(ByteBuf_Detach(&buf));
}

bool
W32Util_CreateProcessWithArgv(const char *application, const char *const *argv,
                              const void *processAttributes, const void *threadAttributes,
                              bool inheritHandles, uint32_t creationFlags, const void *environment,
                              const char *currentDirectory, const PlatStartupInfo *startup,
                              PlatProcessInformation *info)
{
   char *commandLine = W32Util_ArgvToCommandLine(argv);
   bool ok = Win32U_CreateProcess(application, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, creationFlags, environment, currentDirectory,
                                  startup, info);
   free(commandLine);
   return ok;
}
