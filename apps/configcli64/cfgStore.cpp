/*
 * cfgStore.cpp --
 *
 *    The registry store of the tool: object names, keys created with the
 *    tool's fixed access list, and the writers, readers and deleters of
 *    the values of the tool key and its object keys. Every key opened or
 *    created here is closed on every path (CliKey); failures are
 *    logged and give 0.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/objSvc.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "string/str.h"

namespace {

const char *
OrEmpty(const char *s)
{
   return s != nullptr ? s : "";
}

/* Widens a value name within 50 units (the narrow name is what the registry takes here). */
bool
CfgValueNameFits(const char *valueName)
{
   char16_t wide[CLI_VALUE_NAME_CHARS];
   return Cli_Widen(valueName, wide, CLI_VALUE_NAME_CHARS);
}

/*
 * The sub-path below the tool key: the object, and the sub-key after a
 * backslash when one is given and not empty; false when it exceeds the
 * 50-character buffer.
 */
bool
CfgSubPath(const char *object, const char *subKey, std::string *out)
{
   *out = object;
   if (subKey != nullptr && *subKey != '\0') {
      *out += "\\";
      *out += subKey;
   }
   return out->size() < CLI_SUBPATH_CHARS;
}

/* Creates or opens a key below parent with the access list, announcing a new or existing one. */
int32_t
CfgCreateAnnounced(HKEY parent, const std::string &path, uint32_t access, HKEY *key,
                   bool isSubKey)
{
   char16_t wide[CLI_PATH_CHARS];
   if (!Cli_Widen(path.c_str(), wide, CLI_PATH_CHARS)) {
      CliLog_Print(CLILOG_ERROR, "key path \"%s\" is too long", path.c_str());
      return ERROR_INVALID_PARAMETER;
   }
   uint32_t disposition = 0;
   int32_t status = Cfg_CreateKey(parent, wide, access, key, &disposition);
   if (status != ERROR_SUCCESS) {
      return status;
   }
   const char *marker = isSubKey ? " (sub-key)" : "";
   if (disposition == REG_CREATED_NEW_KEY) {
      CliLog_Print(CLILOG_OUTPUT, "created key \"%s\"%s", path.c_str(), marker);
   } else {
      CliLog_Print(CLILOG_INFO, "opened key \"%s\"%s", path.c_str(), marker);
   }
   return ERROR_SUCCESS;
}

}  // namespace

/* ---- Object names ---- */

namespace {

int32_t
CfgParseDigits(const char *p)
{
   if (p == nullptr || *p == '\0') {
      return -1;
   }
   int32_t value = 0;
   for (; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') {
         return -1;
      }
      int64_t next = (int64_t)value * 10 + (*p - '0');
      if (next > 214748364) {
         return -1;
      }
      value = (int32_t)next;
   }
   return value;
}

bool
CfgHasPrefix(const char *name, const char *prefix)
{
   size_t n = strlen(prefix);
   for (size_t i = 0; i < n; i++) {
      char c = name[i];
      if (c == '\0') {
         return false;
      }
      char a = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
      char b = (prefix[i] >= 'A' && prefix[i] <= 'Z') ? (char)(prefix[i] - 'A' + 'a') : prefix[i];
      if (a != b) {
         return false;
      }
   }
   return true;
}

}  // namespace

int32_t
Cmd_ParseObjectName(const char *name)
{
   if (name == nullptr) {
      CliLog_Print(CLILOG_ERROR, "no object name");
      return -1;
   }
   if (CfgHasPrefix(name, CLI_OBJECT_PREFIX5)) {
      return CfgParseDigits(name + strlen(CLI_OBJECT_PREFIX5));
   }
   if (CfgHasPrefix(name, CLI_OBJECT_PREFIX6)) {
      return CfgParseDigits(name + strlen(CLI_OBJECT_PREFIX6));
   }
   CliLog_Print(CLILOG_ERROR, "\"%s\" is no object name (%s<n> or %s<n>)", name,
                CLI_OBJECT_PREFIX5, CLI_OBJECT_PREFIX6);
   return -1;
}

int32_t
Cmd_ParseNumber(const char *text)
{
   return CfgParseDigits(text);
}

void
Cfg_ObjectName(int number, char *out, size_t outSize)
{
   snprintf(out, outSize, "%s%d", CLI_OBJECT_PREFIX5, number);
}

/* ---- Keys with the tool's access list ---- */

namespace {
bool accessListBroken = false;
}  // namespace

void
Cfg_BreakAccessList(bool broken)
{
   accessListBroken = broken;
}

namespace {

/*
 * The tool's access list as a security descriptor: Everyone read,
 * Administrators and Local System full, each set with no inheritance
 * and the trustee given by SID. ok() false (logged) when it could not be
 * built; everything is freed with the holder.
 */
class CfgAccessList {
public:
   CfgAccessList() { ok_ = Build(); }
   ~CfgAccessList()
   {
      PlatAccess_FreeSid(admins_);
      PlatAccess_FreeSid(system_);
      PlatAccess_FreeSid(everyone_);
      free(acl_);
      free(sd_);
   }
   CfgAccessList(const CfgAccessList &) = delete;
   CfgAccessList &operator=(const CfgAccessList &) = delete;

   bool ok() const { return ok_; }
   const PlatSecurityDescriptor *descriptor() const { return sd_; }

private:
   bool Build()
   {
      if (!PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2,
                                               PLAT_SECURITY_BUILTIN_DOMAIN_RID,
                                               PLAT_DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                               &admins_) ||
          !PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 1, 18, 0, 0, 0, 0, 0,
                                               0, 0, &system_) ||
          !PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_WORLD_AUTHORITY, 1, 0, 0, 0, 0, 0,
                                               0, 0, 0, &everyone_)) {
         CliLog_Print(CLILOG_ERROR, "cannot build the SIDs of the key's access list (%u)",
                      PlatError_GetLast());
         return false;
      }
      PlatExplicitAccess entries[3] = {};
      struct {
         void *sid;
         int type;
         uint32_t rights;
      } const rows[3] = {
         {everyone_, PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP, KEY_READ},
         {admins_, PLAT_TRUSTEE_IS_GROUP, KEY_ALL_ACCESS},
         {system_, PLAT_TRUSTEE_IS_USER, KEY_ALL_ACCESS},
      };
      for (int i = 0; i < 3; i++) {
         entries[i].accessPermissions = rows[i].rights;
         entries[i].accessMode = PLAT_SET_ACCESS;
         entries[i].inheritance = PLAT_NO_INHERITANCE;
         entries[i].trustee.multipleTrustee = nullptr;
         entries[i].trustee.multipleTrusteeOperation = PLAT_NO_MULTIPLE_TRUSTEE;
         entries[i].trustee.trusteeForm = PLAT_TRUSTEE_IS_SID;
         entries[i].trustee.trusteeType = rows[i].type;
         entries[i].trustee.name = rows[i].sid;
      }
      for (const PlatExplicitAccess &e : entries) {
         if (e.trustee.multipleTrustee != nullptr ||
             (e.trustee.trusteeForm != PLAT_TRUSTEE_IS_SID &&
              e.trustee.trusteeForm != PLAT_TRUSTEE_IS_NAME)) {
            Tool_Fatal("access entry with trustee form %d", e.trustee.trusteeForm);
         }
      }
      uint32_t status = accessListBroken
                           ? (uint32_t)ERROR_INVALID_PARAMETER
                           : PlatAccess_SetEntriesInAcl(3, entries, nullptr, &acl_);
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_ERROR, "cannot build the key's access list (%u, last error %u)",
                      status, PlatError_GetLast());
         return false;
      }
      if (!PlatAccess_IsValidAcl(acl_)) {
         CliLog_Print(CLILOG_OUTPUT, "the key's access list is not valid");
         return false;
      }
      if ((sd_ = (PlatSecurityDescriptor *)calloc(1, sizeof *sd_)) == nullptr ||
          !PlatAccess_InitializeSecurityDescriptor(sd_, PLAT_SECURITY_DESCRIPTOR_REVISION) ||
          !PlatAccess_SetSecurityDescriptorDacl(sd_, true, acl_, false)) {
         CliLog_Print(CLILOG_ERROR, "cannot build the key's security descriptor (%u)",
                      PlatError_GetLast());
         return false;
      }
      return true;
   }

   void *admins_ = nullptr;
   void *system_ = nullptr;
   void *everyone_ = nullptr;
   PlatAcl *acl_ = nullptr;
   PlatSecurityDescriptor *sd_ = nullptr;
   bool ok_ = false;
};

}  // namespace

int32_t
Cfg_CreateKey(HKEY parent, const char16_t *subKey, uint32_t access, HKEY *key,
              uint32_t *disposition)
{
   char *path = Cli_Narrow(subKey);
   CfgAccessList list;
   int32_t status;
   if (list.ok()) {
      CliLog_Print(CLILOG_DETAIL, "creating key \"%s\" with the tool's access list", path);
      status = PlatReg_CreateKeyWithSecurity(parent, path, nullptr, 0, access, list.descriptor(),
                                             key, disposition);
   } else {
      CliLog_Print(CLILOG_OUTPUT, "creating key \"%s\" without a security descriptor", path);
      status = PlatReg_CreateKey(parent, path, nullptr, 0, access, key, disposition);
   }
   free(path);
   return status;
}

int32_t
Cfg_ApplyAccessList(HKEY key)
{
   CfgAccessList list;
   if (!list.ok()) {
      return ERROR_INVALID_SECURITY_DESCR;
   }
   return PlatReg_SetKeySecurity(key, PLAT_DACL_SECURITY_INFORMATION, list.descriptor());
}

/* ---- Writers ---- */

int32_t
Cfg_SetValue(const char *object, const char *subKey, const char *valueName, bool isString,
             const void *data, uint32_t size)
{
   if (valueName == nullptr || data == nullptr || size == 0) {
      CliLog_Print(CLILOG_ERROR, "cannot set value \"%s\" (data %p, size %u)", OrEmpty(valueName),
                   data, size);
      return 0;
   }
   if (!CfgValueNameFits(valueName)) {
      CliLog_Print(CLILOG_ERROR, "value name \"%s\" is too long", valueName);
      return 0;
   }
   if (!isString && size != 4) {
      CliLog_Print(CLILOG_ERROR, "a number has %u bytes, not %u", 4u, size);
      return 0;
   }
   if (isString) {
      char *text = Cli_Narrow((const char16_t *)data);
      CliLog_Print(CLILOG_DETAIL, "set [%s] [%s] %s = \"%s\"", OrEmpty(object), OrEmpty(subKey),
                   valueName, text);
      free(text);
   } else {
      uint32_t number;
      memcpy(&number, data, 4);
      CliLog_Print(CLILOG_DETAIL, "set [%s] [%s] %s = %u", OrEmpty(object), OrEmpty(subKey),
                   valueName, number);
   }
   CliKey tool, sub;
   int32_t status = CfgCreateAnnounced(HKEY_LOCAL_MACHINE, CLI_TOOL_KEY, 7, &tool.h, false);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot create key \"%s\" (%d, last error %u)", CLI_TOOL_KEY,
                   status, PlatError_GetLast());
      return 0;
   }
   HKEY target = tool.h;
   if (object != nullptr) {
      std::string subPath;
      if (!CfgSubPath(object, subKey, &subPath)) {
         CliLog_Print(CLILOG_ERROR, "sub-path of \"%s\" is too long", object);
         return 0;
      }
      status = CfgCreateAnnounced(tool.h, subPath, 3, &sub.h, subKey != nullptr && *subKey);
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_ERROR, "cannot create key \"%s\" (%d, last error %u)",
                      subPath.c_str(), status, PlatError_GetLast());
         return 0;
      }
      target = sub.h;
   } else {
      CliLog_Print(CLILOG_DETAIL, "value goes into the tool key");
   }
   status = PlatReg_SetValue(target, valueName, isString ? REG_SZ : REG_DWORD,
                             (const uint8_t *)data, isString ? size * 2 : 4);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot write value \"%s\" (%d, last error %u)", valueName,
                   status, PlatError_GetLast());
      return 0;
   }
   return 1;
}

int32_t
Cfg_SetDword(const char *object, const char *subKey, const char *valueName, uint32_t number)
{
   CliLog_Print(CLILOG_DETAIL, "number %u for %s", number, OrEmpty(valueName));
   return Cfg_SetValue(object, subKey, valueName, false, &number, 4);
}

int32_t
Cfg_SetString(const char *object, const char *subKey, const char *valueName, const char *text)
{
   char16_t wide[100];
   if (!Cli_Widen(text, wide, 100)) {
      CliLog_Print(CLILOG_ERROR, "cannot convert the text for %s", OrEmpty(valueName));
      return 0;
   }
   return Cfg_SetValue(object, subKey, valueName, true, wide,
                       (uint32_t)Cli_WideLength(wide) + 1);
}

/* ---- Readers ---- */

namespace {

/*
 * Opens the tool key (and the object's sub-path) for query, reporting
 * as the readers do; false when either is not there.
 */
bool
CfgOpenForQuery(const char *object, const char *subKey, CliKey *tool, CliKey *sub,
                HKEY *target)
{
   int32_t status = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_TOOL_KEY, 0, KEY_QUERY_VALUE,
                                    &tool->h);
   if (status != ERROR_SUCCESS) {
      if (status == ERROR_FILE_NOT_FOUND) {
         CliLog_Print(CLILOG_WARNING, "key \"%s\" does not exist", CLI_TOOL_KEY);
      } else {
         CliLog_Print(CLILOG_WARNING, "cannot open key \"%s\" (%d, last error %u)",
                      CLI_TOOL_KEY, status, PlatError_GetLast());
      }
      return false;
   }
   *target = tool->h;
   if (object == nullptr) {
      return true;
   }
   std::string subPath;
   if (!CfgSubPath(object, subKey, &subPath)) {
      CliLog_Print(CLILOG_ERROR, "sub-path of \"%s\" is too long", object);
      return false;
   }
   status = PlatReg_OpenKey(tool->h, subPath.c_str(), 0, KEY_QUERY_VALUE, &sub->h);
   if (status != ERROR_SUCCESS) {
      if (status == ERROR_FILE_NOT_FOUND) {
         CliLog_Print(CLILOG_WARNING, "key \"%s\" does not exist", subPath.c_str());
      } else {
         CliLog_Print(CLILOG_ERROR, "cannot open key \"%s\" (%d, last error %u)",
                      subPath.c_str(), status, PlatError_GetLast());
      }
      return false;
   }
   *target = sub->h;
   return true;
}

/* Terminates wide text inside a buffer of size bytes whatever was read into it. */
void
CfgTerminateWide(void *buffer, uint32_t capacityBytes, uint32_t readBytes)
{
   char16_t *w = (char16_t *)buffer;
   uint32_t units = capacityBytes / 2;
   if (units == 0) {
      return;
   }
   uint32_t end = readBytes / 2;
   if (end >= units) {
      end = units - 1;
   }
   if (!(end > 0 && w[end - 1] == 0)) {
      w[end] = 0;
   }
}

}  // namespace

int32_t
Cfg_GetValue(const char *object, const char *subKey, const char *valueName, bool asText,
             void *buffer, uint32_t *size)
{
   if (valueName == nullptr || buffer == nullptr || size == nullptr) {
      CliLog_Print(CLILOG_ERROR, "cannot read a value: missing arguments");
      return 0;
   }
   if (!CfgValueNameFits(valueName)) {
      CliLog_Print(CLILOG_ERROR, "value name \"%s\" is too long", valueName);
      return 0;
   }
   CliLog_Print(CLILOG_DETAIL, "get [%s] [%s] %s as %s", OrEmpty(object), OrEmpty(subKey),
                valueName, asText ? "text" : "number");
   if (!asText && *size != 4) {
      CliLog_Print(CLILOG_ERROR, "a number is read into 4 bytes, not %u", *size);
      return 0;
   }
   CliKey tool, sub;
   HKEY target;
   if (!CfgOpenForQuery(object, subKey, &tool, &sub, &target)) {
      return 0;
   }
   uint32_t type = 0, needed = 0;
   int32_t status = PlatReg_QueryValue(target, valueName, &type, nullptr, &needed);
   if (status != ERROR_SUCCESS) {
      if (status == ERROR_FILE_NOT_FOUND) {
         CliLog_Print(CLILOG_WARNING, "value \"%s\" does not exist", valueName);
      } else {
         CliLog_Print(CLILOG_ERROR, "cannot query value \"%s\" (%d)", valueName, status);
      }
      return 0;
   }
   CliLog_Print(CLILOG_DETAIL, "value \"%s\" has type %u", valueName, type);
   bool isNumber = type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN;
   uint32_t got = 4;
   if (asText && isNumber) {
      uint32_t number = 0;
      status = PlatReg_QueryValue(target, valueName, nullptr, (uint8_t *)&number, &got);
      if (status == ERROR_SUCCESS) {
         char text[16];
         snprintf(text, sizeof text, "%u", number);
         uint32_t units = *size / 2;
         if (strlen(text) + 1 > units) {
            status = ERROR_MORE_DATA;
         } else {
            char16_t *w = (char16_t *)buffer;
            size_t i = 0;
            for (; text[i] != '\0'; i++) {
               w[i] = (char16_t)text[i];
            }
            w[i] = 0;
            *size = (uint32_t)(i + 1) * 2;
         }
      }
      if (status == ERROR_SUCCESS) {
         CliLog_Print(CLILOG_INFO | CLILOG_DETAIL, "value \"%s\" read as text", valueName);
         return 1;
      }
   } else if (asText) {
      uint32_t capacity = *size;
      got = capacity;
      status = PlatReg_QueryValue(target, valueName, nullptr, (uint8_t *)buffer, &got);
      if (status == ERROR_SUCCESS) {
         /* Any type is accepted; the text always ends inside the buffer. */
         CfgTerminateWide(buffer, capacity, got);
         *size = got;
      }
   } else {
      if (!isNumber) {
         CliLog_Print(CLILOG_ERROR, "value \"%s\" has type %u, not a number", valueName, type);
         return 0;
      }
      status = PlatReg_QueryValue(target, valueName, nullptr, (uint8_t *)buffer, &got);
      if (status == ERROR_SUCCESS && got != 4) {
         status = ERROR_INVALID_DATA;
      }
      if (status == ERROR_SUCCESS && type == REG_DWORD_BIG_ENDIAN) {
         uint32_t n;
         memcpy(&n, buffer, 4);
         n = __builtin_bswap32(n);
         memcpy(buffer, &n, 4);
      }
   }
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot read value \"%s\" (%d, last error %u)", valueName,
                   status, PlatError_GetLast());
      return 0;
   }
   CliLog_Print(CLILOG_INFO, "read value \"%s\"", valueName);
   return 1;
}

int32_t
Cfg_GetDword(const char *object, const char *subKey, const char *valueName, uint32_t *number)
{
   uint32_t size = 4;
   return Cfg_GetValue(object, subKey, valueName, false, number, &size);
}

int32_t
Cfg_GetText(const char *object, const char *subKey, const char *valueName, char *buffer,
            uint32_t *length)
{
   char16_t wide[100] = {};
   uint32_t size = sizeof wide;
   if (!Cfg_GetValue(object, subKey, valueName, true, wide, &size)) {
      CliLog_Print(CLILOG_WARNING, "no value \"%s\"", OrEmpty(valueName));
      return 0;
   }
   if (buffer == nullptr || length == nullptr || *length == 0) {
      CliLog_Print(CLILOG_ERROR, "no buffer for value \"%s\"", OrEmpty(valueName));
      return 0;
   }
   char *narrow = Cli_Narrow(wide);
   size_t n = narrow != nullptr ? strlen(narrow) : 0;
   if (narrow == nullptr || n + 1 > *length) {
      free(narrow);
      CliLog_Print(CLILOG_ERROR, "cannot convert value \"%s\" into %u bytes", valueName,
                   *length);
      return 0;
   }
   memcpy(buffer, narrow, n + 1);
   *length = (uint32_t)n + 1;
   free(narrow);
   return 1;
}

int32_t
Cfg_GetTextOrNumber(const char *object, const char *subKey, const char *valueName,
                    uint32_t defaultNumber, bool useDefault, char *buffer, uint32_t *length)
{
   if (object == nullptr || valueName == nullptr || buffer == nullptr || length == nullptr) {
      CliLog_Print(CLILOG_ERROR, "cannot read a value: missing arguments");
      return 0;
   }
   if (Cfg_GetText(object, subKey, valueName, buffer, length)) {
      return 1;
   }
   if (!useDefault) {
      CliLog_Print(CLILOG_DETAIL, "no value \"%s\" and no default", valueName);
      return 0;
   }
   CliLog_Print(CLILOG_DETAIL, "value \"%s\" takes its default %u", valueName, defaultNumber);
   char text[100];
   snprintf(text, sizeof text, "%u", defaultNumber);
   size_t n = strlen(text);
   if (n + 1 > *length) {
      CliLog_Print(CLILOG_ERROR, "the default of \"%s\" does not fit %u bytes", valueName,
                   *length);
      return 0;
   }
   memcpy(buffer, text, n + 1);
   *length = (uint32_t)n + 1;
   return 1;
}

int32_t
Cfg_GetString(const char *object, const char *subKey, const char *valueName, char *buffer,
              uint32_t *length)
{
   if (object == nullptr || valueName == nullptr || buffer == nullptr || length == nullptr ||
       *length == 0) {
      CliLog_Print(CLILOG_ERROR, "cannot read \"%s\" of \"%s\": missing arguments",
                   OrEmpty(valueName), OrEmpty(object));
      return 0;
   }
   CliKey tool, sub;
   int32_t status = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_TOOL_KEY, 0, KEY_QUERY_VALUE,
                                    &tool.h);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(status == ERROR_FILE_NOT_FOUND ? CLILOG_WARNING : CLILOG_ERROR,
                   "cannot open key \"%s\" (%d)", CLI_TOOL_KEY, status);
      return 0;
   }
   std::string subPath;
   if (!CfgSubPath(object, subKey, &subPath)) {
      CliLog_Print(CLILOG_ERROR, "sub-path of \"%s\" is too long", object);
      return 0;
   }
   status = PlatReg_OpenKey(tool.h, subPath.c_str(), 0, KEY_QUERY_VALUE, &sub.h);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(status == ERROR_FILE_NOT_FOUND ? CLILOG_WARNING : CLILOG_ERROR,
                   "cannot open key \"%s\" (%d)", subPath.c_str(), status);
      return 0;
   }
   /* The registry holds wide text: read it and hand out its narrow form. */
   char16_t wide[CLI_PATH_CHARS] = {};
   uint32_t got = sizeof wide - 2;
   status = PlatReg_QueryValue(sub.h, valueName, nullptr, (uint8_t *)wide, &got);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(status == ERROR_FILE_NOT_FOUND ? CLILOG_WARNING : CLILOG_ERROR,
                   "cannot read value \"%s\" of \"%s\" (%d)", valueName, object, status);
      return 0;
   }
   CfgTerminateWide(wide, sizeof wide, got);
   char *narrow = Cli_Narrow(wide);
   size_t n = narrow != nullptr ? strlen(narrow) : 0;
   if (narrow == nullptr || n + 1 > *length) {
      free(narrow);
      CliLog_Print(CLILOG_ERROR, "value \"%s\" of \"%s\" does not fit %u bytes", valueName,
                   object, *length);
      return 0;
   }
   memcpy(buffer, narrow, n + 1);
   *length = (uint32_t)n + 1;
   free(narrow);
   CliLog_Print(CLILOG_INFO, "\"%s\" of \"%s\" is \"%s\"", valueName, object, buffer);
   return 1;
}

/* ---- Deletion ---- */

int32_t
Cfg_DeleteEntry(const char *object, const char *subKey, const char *subKey2,
                const char *valueName)
{
   std::string path = CLI_TOOL_KEY;
   if (object != nullptr) {
      int32_t number = Cmd_ParseObjectName(object);
      if (number < 0) {
         CliLog_Print(CLILOG_ERROR, "cannot delete an entry of \"%s\"", object);
         return 0;
      }
      path += std::string("\\") + object;
      if (subKey != nullptr) {
         path += std::string("\\") + subKey;
         if (subKey2 != nullptr) {
            path += std::string("\\") + subKey2;
         }
      }
   }
   CliLog_Print(CLILOG_DETAIL, "delete in \"%s\"", path.c_str());
   if (valueName != nullptr) {
      CliKey key;
      int32_t status = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0x10002, &key.h);
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_WARNING, "cannot open \"%s\" (last error %d): nothing to delete",
                      path.c_str(), status);
         return 1;
      }
      status = PlatReg_DeleteValue(key.h, valueName);
      if (status == ERROR_SUCCESS) {
         CliLog_Print(CLILOG_OUTPUT, "deleted \"%s\" %s", path.c_str(), valueName);
         return 1;
      }
      if (status == ERROR_FILE_NOT_FOUND) {
         CliLog_Print(CLILOG_DETAIL, "no value \"%s\" in \"%s\"", valueName, path.c_str());
         return 1;
      }
      CliLog_Print(CLILOG_WARNING, "cannot delete value \"%s\" (%d)", valueName, status);
      return 0;
   }
   int32_t status = PlatReg_DeleteKey(HKEY_LOCAL_MACHINE, path.c_str());
   if (status == ERROR_SUCCESS) {
      CliLog_Print(CLILOG_OUTPUT, "deleted key \"%s\"", path.c_str());
      return 1;
   }
   if (status == ERROR_FILE_NOT_FOUND) {
      CliLog_Print(CLILOG_DETAIL, "no key \"%s\"", path.c_str());
      return 1;
   }
   CliLog_Print(CLILOG_WARNING, "cannot delete key \"%s\" (%d)", path.c_str(), status);
   return 0;
}

int32_t
Cfg_DeleteAll(bool withObjects)
{
   CliScope scope("Cfg_DeleteAll");
   CliLog_Print(CLILOG_TRACE, "with objects: %d", withObjects ? 1 : 0);
   if (withObjects) {
      for (int i = 0; i < CLI_OBJECT_COUNT; i++) {
         char name[CLI_OBJECT_NAME_CHARS];
         Cfg_ObjectName(i, name, sizeof name);
         CliScope objectScope(name);
         CliLog_Print(CLILOG_TRACE, "%s", name);
         int32_t number = Cmd_ParseObjectName(name);
         if (number < 0 || number > 9) {
            CliLog_Print(CLILOG_ERROR, "bad object name \"%s\"", name);
            continue;
         }
         for (const char *leaf : {CLI_GROUP1_SUB1, CLI_GROUP1_SUB2, CLI_GROUP1_SUB3,
                                  CLI_GROUP1_SUB4}) {
            Cfg_DeleteEntry(name, CLI_GROUP1_KEY, leaf, nullptr);
         }
         Cfg_DeleteEntry(name, CLI_GROUP1_KEY, nullptr, nullptr);
         Cfg_DeleteEntry(name, CLI_GROUP2_KEY, CLI_GROUP2_SUB1, nullptr);
         Cfg_DeleteEntry(name, CLI_GROUP2_KEY, nullptr, nullptr);
         Cfg_DeleteEntry(name, CLI_HOST_SUBKEY, nullptr, nullptr);
         Cfg_DeleteEntry(name, nullptr, nullptr, nullptr);
      }
   }
   char16_t live[CLI_PATH_CHARS];
   Cli_Widen(CLI_LIVE_KEY, live, CLI_PATH_CHARS);
   ObjSvc_Get()->release(live, withObjects ? 1 : 0, 1);
   int32_t toolDone = Cfg_DeleteEntry(nullptr, nullptr, nullptr, nullptr);
   int32_t status = PlatReg_DeleteKey(HKEY_LOCAL_MACHINE, CLI_SERVICE_KEY);
   bool serviceDone = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
   status = PlatReg_DeleteKey(HKEY_LOCAL_MACHINE, CLI_SECOND_KEY);
   bool secondDone = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
   CliLog_Print(CLILOG_DETAIL, "tool key %s, service key %s, second key %s",
                toolDone ? "gone" : "left", serviceDone ? "gone" : "left",
                secondDone ? "gone" : "left");
   return toolDone && serviceDone ? 1 : 0;
}
