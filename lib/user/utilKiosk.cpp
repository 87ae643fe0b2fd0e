/*
 * utilKiosk.cpp --
 *
 *    The administrator test (an access check of the user's token against
 *    a descriptor that grants only the Administrators group), dotted
 *    versions, and string lists escaped with '#'.
 */
#include "user/utilKiosk.h"

#include "misc/escape.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t kAdminCheckAccess = 1;
const uint32_t kAdminAceMask = 3;
const PlatGenericMapping kAdminMapping = {1, 2, 0, 3};

/* The token to check: the thread's, else the process's (when the thread has none). */
int
UtilOpenToken(PlatToken **token)
{
   if (PlatAccess_OpenThreadToken(PLAT_TOKEN_DUPLICATE, true, token)) {
      return 0;
   }
   if (PlatError_GetLast() != ERROR_NO_TOKEN) {
      return -1;
   }
   return PlatAccess_OpenProcessToken(PLAT_TOKEN_DUPLICATE, token) ? 0 : -2;
}

/* The access check of Util_IsUserAdmin with the admin SID and the duplicated token. */
int
UtilCheckAdminAccess(void *adminSid, PlatToken *impersonation)
{
   PlatSecurityDescriptor sd;
   if (!PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION)) {
      return -5;
   }
   uint32_t size = 8 + 8 + PlatAccess_GetLengthSid(adminSid);
   PlatAcl *acl = static_cast<PlatAcl *>(malloc(size));
   if (acl == nullptr) {
      return -6;
   }
   int result;
   if (!PlatAccess_InitializeAcl(acl, size, PLAT_ACL_REVISION)) {
      result = -7;
   } else if (!PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, kAdminAceMask, adminSid)) {
      result = -8;
   } else if (!PlatAccess_SetSecurityDescriptorDacl(&sd, true, acl, false)) {
      result = -9;
   } else if (!PlatAccess_SetSecurityDescriptorGroup(&sd, adminSid, false)) {
      result = -10;
   } else if (!PlatAccess_SetSecurityDescriptorOwner(&sd, adminSid, false)) {
      result = -11;
   } else {
      uint32_t granted = 0;
      bool status = false;
      result = PlatAccess_AccessCheck(&sd, impersonation, kAdminCheckAccess, &kAdminMapping,
                                      &granted, &status)
                  ? (status ? 1 : 0)
                  : -12;
   }
   free(acl);
   return result;
}

}  // namespace

int
Util_IsUserAdmin(void)
{
   PlatToken *token = nullptr;
   int result = UtilOpenToken(&token);
   if (result < 0) {
      return result;
   }
   void *adminSid = nullptr;
   PlatToken *impersonation = nullptr;
   if (!PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2,
                                            PLAT_SECURITY_BUILTIN_DOMAIN_RID,
                                            PLAT_DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                            &adminSid)) {
      result = -4;
   } else if (!PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &impersonation)) {
      result = -3;
   } else {
      result = UtilCheckAdminAccess(adminSid, impersonation);
   }
   PlatAccess_FreeSid(adminSid);
   if (impersonation != nullptr && !PlatAccess_CloseToken(impersonation) && result >= 0) {
      result = -14;
   }
   if (!PlatAccess_CloseToken(token) && result >= 0) {
      result = -13;
   }
   return result;
}

static void
UtilParseVersion(const char *text, int parts[5])
{
   for (int i = 0; i < 5; i++) {
      parts[i] = 0;
   }
   if (text == nullptr ||
       sscanf(text, "%d.%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4]) <
          1) {
      parts[0] = 1;
   }
}

int
Util_CompareDottedVersion(const char *v1, const char *v2)
{
   int a[5], b[5];
   UtilParseVersion(v1, a);
   UtilParseVersion(v2, b);
   for (int i = 0; i < 5; i++) {
      if (a[i] != b[i]) {
         return a[i] < b[i] ? -1 : 1;
      }
   }
   return 0;
}

char *
Util_EncodeStringList(const char *const *list, size_t count)
{
   std::vector<char> joined;
   for (size_t i = 0; i < count; i++) {
      joined.insert(joined.end(), list[i], list[i] + strlen(list[i]) + 1);
   }
   int table[256] = {};
   table[0] = 1;
   table[(unsigned char)'#'] = 1;
   return Escape_Encode("#", table, joined.data(), joined.size(), nullptr);
}

char **
Util_DecodeStringList(const char *text, size_t *count)
{
   size_t length = 0;
   char *decoded = Escape_Decode('#', text, strlen(text), &length);
   if (decoded == nullptr) {
      return nullptr;
   }
   std::vector<char *> items;
   bool ok = true;
   for (size_t start = 0, i = 0; i < length && ok; i++) {
      if (decoded[i] == '\0') {
         char *item = strdup(decoded + start);
         ok = item != nullptr;
         if (ok) {
            items.push_back(item);
         }
         start = i + 1;
      }
   }
   free(decoded);
   char **list = ok ? static_cast<char **>(malloc((items.size() + 1) * sizeof(char *))) : nullptr;
   if (list == nullptr) {
      for (char *item : items) {
         free(item);
      }
      return nullptr;
   }
   for (size_t i = 0; i < items.size(); i++) {
      list[i] = items[i];
   }
   list[items.size()] = nullptr;
   *count = items.size();
   return list;
}
