/*
 * w32utilKiosk.cpp --
 *
 *    The kiosk player's Windows helpers: product and user directories,
 *    registry DWORDs, transfers with a time-out, UTF-16 conversion, the
 *    user group's security descriptor and the CD-ROM autorun setting.
 */
#include "user/w32utilKiosk.h"
#include "user/utilInt.h"

#include "err/err.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/win32u.h"
#include "misc/win32uRegistry.h"
#include "platform/platCodePage.h"
#include "platform/platError.h"
#include "platform/platIoTimeout.h"
#include "platform/platShellFolder.h"
#include "platform/platWinVersion.h"
#include "productState/productState.h"
#include "string/str.h"
#include "user/w32util.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kFallbackProduct[] = "Pelqar Benchra";
const char kMakerFolder[] = "Pelqar";
const char kUserGroup[] = "__pelqar__";
const char16_t kUserGroupDisplayName[] = u"Pelqar User Group";

const char kCdromKey[] = "SYSTEM\\CurrentControlSet\\Services\\Cdrom";
const char kAutorunValue[] = "Autorun";
const char kExplorerPolicyKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
const char kNoDriveTypeValue[] = "NoDriveTypeAutoRun";
const uint32_t kAutorunAllOff = 255;
const uint32_t kAutorunDefault = 149;

/*
 * A string value of the product key (the running product's, else the
 * fallback product's) as a new string, or NULL. Read into 520 bytes and
 * grown once to the size the registry reports.
 */
char *
W32UtilKioskReadProductValue(const char *name)
{
   HKEY key = W32Util_OpenProductKey(KEY_READ);
   if (key == nullptr) {
      char *fallback = ProductState_GetRegistryKeyFor(kFallbackProduct);
      if (fallback == nullptr ||
          Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, fallback, 0, KEY_READ, &key) != 0) {
         key = nullptr;
      }
      free(fallback);
      if (key == nullptr) {
         return nullptr;
      }
   }
   return W32UtilReadKeyString(key, name, 520);
}

/*
 * base (a new string, or NULL) joined with name by the separator of its
 * syntax, or base alone for a NULL name; base is consumed.
 */
char *
W32UtilKioskJoin(char *base, const char *name)
{
   if (base == nullptr || name == nullptr) {
      return base;
   }
   char *path = File_PathJoinSep(base, name);
   free(base);
   return path;
}

/* A folder of the shell as a new string, and the call's HRESULT. */
int32_t
W32UtilKioskFolder(int folder, char **path)
{
   *path = nullptr;
   int32_t hr = Win32U_SHGetFolderPath(nullptr, folder | CSIDL_FLAG_CREATE, nullptr, 0, path);
   if (hr != 0) {
      free(*path);
      *path = nullptr;
   }
   return hr;
}

/* The first failure's text for the caller of the descriptor builder. */
void
W32UtilKioskFail(char **errorText, const char *fmt, ...)
{
   if (errorText == nullptr || *errorText != nullptr) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   *errorText = Str_FormatAllocV(nullptr, fmt, args);
   va_end(args);
}

}  // namespace

char *
W32Util_GetInstallPath64(void)
{
   char *path = W32UtilKioskReadProductValue("InstallPath64");
   if (path == nullptr) {
      return MEM_STRDUP_OR_DIE("");
   }
   size_t len = strlen(path);
   if (len > 0 && path[len - 1] != '\\' && path[len - 1] != '/') {
      char *withSep = Str_FormatAllocOrDie(nullptr, "%s\\", path);
      free(path);
      return withSep;
   }
   return path;
}

char *
W32Util_GetInstallPath64With(const char *relativePath)
{
   char *base = W32Util_GetInstallPath64();
   if (relativePath == nullptr || base[0] == '\0') {
      return base;
   }
   char *joined = Str_FormatAllocOrDie(nullptr, "%s%s", base, relativePath);
   free(base);
   return joined;
}

char *
W32Util_GetLocalAppDataPath(void)
{
   char *local;
   if (W32UtilKioskFolder(CSIDL_LOCAL_APPDATA, &local) != 0) {
      return nullptr;
   }
   return W32UtilKioskJoin(local, kMakerFolder);
}

char *
W32Util_GetLocalAppDataPathWith(const char *relativePath)
{
   return W32UtilKioskJoin(W32Util_GetLocalAppDataPath(), relativePath);
}

char *
W32Util_GetAppDataPathJoin(const char *name)
{
   return W32UtilKioskJoin(W32Util_GetAppDataPath(), name);
}

char *
W32Util_GetMyDocumentsPath(void)
{
   char *path;
   int32_t hr = W32UtilKioskFolder(CSIDL_PERSONAL, &path);
   if (hr == 0 && path != nullptr) {
      return path;
   }
   Log_Message("UTIL: Failed to get 'My Documents' folder. hr = 0x%lx. Trying 'App Data'.\n",
               (unsigned long)(uint32_t)hr);
   hr = W32UtilKioskFolder(CSIDL_APPDATA, &path);
   if (hr == 0 && path != nullptr) {
      return path;
   }
   Log_Message("UTIL: Failed to get 'My Documents' and 'App Data' folders. hr = 0x%lx\n",
               (unsigned long)(uint32_t)hr);
   return W32Util_GetInstallPath();
}

char *
W32Util_GetDefaultVMDirectory(const char *preferred)
{
   if (preferred != nullptr && *preferred != '\0') {
      return MEM_STRDUP_OR_DIE(preferred);
   }
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   const char *folder = version.major > 5 ? "Virtual Machines" : "My Virtual Machines";
   return W32UtilKioskJoin(W32Util_GetMyDocumentsPath(), folder);
}

HKEY
W32Util_OpenProductKey(uint32_t access)
{
   HKEY key;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, ProductState_GetRegistryKey(), 0, access, &key) !=
       0) {
      return nullptr;
   }
   return key;
}

int
W32UtilGetRegDWORD(const char *subKey, HKEY root, const char *valueName, uint32_t *value)
{
   HKEY key;
   int32_t rc = PlatReg_OpenKey(root, subKey, 0, KEY_QUERY_VALUE, &key);
   if (rc == 0) {
      uint32_t type = 0;
      uint32_t data = 0;
      uint32_t size = sizeof data;
      rc = PlatReg_QueryValue(key, valueName, &type, (uint8_t *)&data, &size);
      PlatReg_CloseKey(key);
      if (rc == 0 && size == sizeof data) {
         *value = data;
         return W32UTIL_REG_OK;
      }
      if (rc == 0 || rc == (int32_t)ERROR_MORE_DATA) {
         return W32UTIL_REG_WRONG_SIZE;
      }
   }
   if (rc == (int32_t)ERROR_FILE_NOT_FOUND) {
      return W32UTIL_REG_NOT_FOUND;
   }
   if (rc == (int32_t)ERROR_ACCESS_DENIED) {
      return W32UTIL_REG_ACCESS_DENIED;
   }
   Log_Message("%s: A Windows registry operation failed: %d\n", "W32UtilGetRegDWORD", (int)rc);
   return W32UTIL_REG_FAILED;
}

int
W32UtilSetRegDWORD(HKEY root, const char *valueName, uint32_t value, const char *subKey)
{
   HKEY key;
   int32_t rc = PlatReg_CreateKey(root, subKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                  &key, nullptr);
   if (rc == 0) {
      rc = PlatReg_SetValue(key, valueName, REG_DWORD, (const uint8_t *)&value, sizeof value);
      PlatReg_CloseKey(key);
      if (rc == 0) {
         return W32UTIL_REG_OK;
      }
   }
   if (rc == (int32_t)ERROR_ACCESS_DENIED) {
      return W32UTIL_REG_ACCESS_DENIED;
   }
   Log_Message("%s: A Windows registry operation failed: %d\n", "W32UtilSetRegDWORD", (int)rc);
   return W32UTIL_REG_FAILED;
}

bool
W32Util_ReadFileTimeout(int handle, uint32_t *transferred, uint32_t length, void *buffer,
                        uint32_t timeoutMs)
{
   return PlatIo_ReadTimeout(handle, buffer, length, timeoutMs, transferred);
}

bool
W32Util_WriteFileTimeout(int handle, uint32_t *transferred, uint32_t length, const void *buffer,
                         uint32_t timeoutMs)
{
   return PlatIo_WriteTimeout(handle, buffer, length, timeoutMs, transferred);
}

char16_t *
W32Util_MultiByteToWide(uint32_t codePage, const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   int units = PlatCodePage_MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
   if (units <= 0) {
      return nullptr;
   }
   char16_t *wide = static_cast<char16_t *>(malloc((size_t)units * sizeof(char16_t)));
   if (wide == nullptr) {
      return nullptr;
   }
   if (PlatCodePage_MultiByteToWideChar(codePage, 0, text, -1, wide, units) <= 0) {
      free(wide);
      return nullptr;
   }
   return wide;
}

char16_t *
W32Util_Utf8ToWide(const char *text)
{
   return W32Util_MultiByteToWide(PLAT_CP_UTF8, text);
}

bool
W32Util_MakeGroupSecurityDescriptor(PlatSecurityDescriptor *sd, uint32_t mask, bool includeUser,
                                    PlatAcl **aclOut, char **errorText)
{
   if (errorText != nullptr) {
      *errorText = nullptr;
   }
   *aclOut = nullptr;
   uint8_t userSid[PLAT_SECURITY_MAX_SID_SIZE];
   uint8_t groupSid[128];
   char domain[260];
   void *adminSid = nullptr;
   PlatAcl *acl = nullptr;
   bool ok = false;

   do {
      if (includeUser) {
         PlatToken *token;
         if (!PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY, &token)) {
            W32UtilKioskFail(errorText, "Can't open process: %s\n", Err_LastErrorText());
            break;
         }
         uint32_t needed;
         bool have = PlatAccess_GetTokenUser(token, userSid, sizeof userSid, &needed);
         if (!have) {
            W32UtilKioskFail(errorText, "Can't get token info: %s\n", Err_LastErrorText());
         }
         PlatAccess_CloseToken(token);
         if (!have) {
            break;
         }
      }

      uint32_t sidSize = sizeof groupSid;
      uint32_t domainSize = sizeof domain;
      int use = 0;
      if (!PlatAccess_LookupAccountName(nullptr, kUserGroup, groupSid, &sidSize, domain,
                                        &domainSize, &use)) {
         W32UtilKioskFail(errorText, "Can't look up %S group: %s.\n", kUserGroupDisplayName,
                          Err_LastErrorText());
         break;
      }
      if (use != PLAT_SID_TYPE_ALIAS) {
         W32UtilKioskFail(errorText, "Bad account type for %S group.\n", kUserGroupDisplayName);
         break;
      }

      if (!PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2,
                                               PLAT_SECURITY_BUILTIN_DOMAIN_RID,
                                               PLAT_DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                               &adminSid)) {
         W32UtilKioskFail(errorText, "Can't look up Administrators group: %s\n",
                          Err_LastErrorText());
         break;
      }

      uint32_t entries = includeUser ? 3 : 2;
      uint32_t size = 8 + 8 * entries + PlatAccess_GetLengthSid(groupSid) +
                      PlatAccess_GetLengthSid(adminSid) +
                      (includeUser ? PlatAccess_GetLengthSid(userSid) : 0);
      acl = static_cast<PlatAcl *>(malloc(size));
      if (acl == nullptr || !PlatAccess_InitializeAcl(acl, size, PLAT_ACL_REVISION)) {
         if (acl == nullptr) {
            PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         }
         W32UtilKioskFail(errorText, "Can't initialize ACL: %s\n", Err_LastErrorText());
         break;
      }
      if (!PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, mask, groupSid)) {
         W32UtilKioskFail(errorText, "Can't add ACE (1): %s\n", Err_LastErrorText());
         break;
      }
      if (!PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, mask, adminSid)) {
         W32UtilKioskFail(errorText, "Can't add ACE (2): %s\n", Err_LastErrorText());
         break;
      }
      if (includeUser && !PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, mask, userSid)) {
         W32UtilKioskFail(errorText, "Can't add ACE for current user: %s\n", Err_LastErrorText());
         break;
      }

      if (!PlatAccess_InitializeSecurityDescriptor(sd, PLAT_SECURITY_DESCRIPTOR_REVISION)) {
         W32UtilKioskFail(errorText, "Can't init sec dec: %s\n", Err_LastErrorText());
         break;
      }
      if (!PlatAccess_SetSecurityDescriptorDacl(sd, true, acl, false)) {
         W32UtilKioskFail(errorText, "Can't set DACL: %s\n", Err_LastErrorText());
         break;
      }
      ok = true;
   } while (false);

   PlatAccess_FreeSid(adminSid);
   if (!ok) {
      free(acl);
      return false;
   }
   *aclOut = acl;
   return true;
}

bool
W32Util_GetCdromAutorunState(int *state)
{
   uint32_t value = 0;
   int rc = W32UtilGetRegDWORD(kCdromKey, HKEY_LOCAL_MACHINE, kAutorunValue, &value);
   if (rc == W32UTIL_REG_OK && value == 0) {
      *state = W32UTIL_AUTORUN_DISABLED;
      return true;
   }
   if (rc != W32UTIL_REG_OK && rc != W32UTIL_REG_NOT_FOUND) {
      return false;
   }
   rc = W32UtilGetRegDWORD(kExplorerPolicyKey, HKEY_LOCAL_MACHINE, kNoDriveTypeValue, &value);
   if (rc == W32UTIL_REG_NOT_FOUND) {
      *state = W32UTIL_AUTORUN_ENABLED;
      return true;
   }
   if (rc != W32UTIL_REG_OK) {
      return false;
   }
   *state = value == kAutorunAllOff   ? W32UTIL_AUTORUN_DISABLED
            : value == kAutorunDefault ? W32UTIL_AUTORUN_ENABLED
                                       : W32UTIL_AUTORUN_CUSTOM;
   return true;
}

bool
W32Util_SetCdromAutorunState(int state)
{
   if (state == W32UTIL_AUTORUN_CUSTOM) {
      return true;
   }
   uint32_t value = 0;
   int rc = W32UtilGetRegDWORD(kCdromKey, HKEY_LOCAL_MACHINE, kAutorunValue, &value);
   if (rc == W32UTIL_REG_OK && value == 0) {
      if (W32UtilSetRegDWORD(HKEY_LOCAL_MACHINE, kAutorunValue, 1, kCdromKey) != W32UTIL_REG_OK) {
         return false;
      }
   } else if (rc != W32UTIL_REG_OK && rc != W32UTIL_REG_NOT_FOUND) {
      return false;
   }
   uint32_t noDriveType = state == W32UTIL_AUTORUN_DISABLED ? kAutorunAllOff : kAutorunDefault;
   return W32UtilSetRegDWORD(HKEY_LOCAL_MACHINE, kNoDriveTypeValue, noDriveType,
                             kExplorerPolicyKey) == W32UTIL_REG_OK;
}
