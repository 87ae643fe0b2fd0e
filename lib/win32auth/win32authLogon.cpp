/*
 * win32authLogon.cpp --
 *
 *    Checking a user's password by logging the user on: the logon types
 *    that may be granted are tried in turn (interactive, batch, network),
 *    and the token of the first that works is the answer. Used by the
 *    run-as feature of the host services before an account is stored.
 */
#include "win32auth/win32auth.h"
#include "win32auth/win32authInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "unicode/unicode.h"

namespace {

enum : uint32_t {
   WIN32AUTH_TOKEN_FULL_ACCESS = 0xF01FF,
};

}  // namespace

PlatToken *
Win32Auth_LogonUser(const char *account, const char *password)
{
   if (!Unicode_IsBufferValid(account, -1, STRING_ENCODING_UTF8)) {
      Log_Message("User not in UTF-8\n");
      return nullptr;
   }
   if (!Unicode_IsBufferValid(password, -1, STRING_ENCODING_UTF8)) {
      Log_Message("Password not in UTF-8\n");
      return nullptr;
   }
   std::string user = account;
   std::string domain;
   bool haveDomain = false;
   size_t backslash = user.find('\\');
   if (backslash != std::string::npos) {
      domain = user.substr(0, backslash);
      user = user.substr(backslash + 1);
      haveDomain = true;
   }
   const uint32_t types[] = {PLAT_LOGON32_LOGON_INTERACTIVE, PLAT_LOGON32_LOGON_BATCH,
                             PLAT_LOGON32_LOGON_NETWORK};
   for (uint32_t type : types) {
      PlatToken *token = nullptr;
      if (PlatAccess_LogonUser(user.c_str(), haveDomain ? domain.c_str() : nullptr, password,
                               type, PLAT_LOGON32_PROVIDER_DEFAULT, &token)) {
         if (type != PLAT_LOGON32_LOGON_NETWORK) {
            return token;
         }
         PlatToken *primary = nullptr;
         if (PlatAccess_DuplicateTokenEx(token, WIN32AUTH_TOKEN_FULL_ACCESS,
                                         PLAT_SECURITY_IMPERSONATION, true, &primary)) {
            Log_Message("Unable to log on locally as %s, so switched to NETWORK-style logon",
                        account);
         } else {
            Log_Message("DuplicateTokenEx failed with error code %d\n", (int)PlatError_GetLast());
         }
         PlatAccess_CloseToken(token);
         return primary;
      }
      uint32_t error = PlatError_GetLast();
      if (error == ERROR_LOGON_TYPE_NOT_GRANTED) {
         continue;
      }
      if (error == ERROR_ACCESS_DENIED) {
         Log_Message("Do not have the SE_CHANGE_NOTIFY_NAME privilege needed to authenticate "
                     "user %s.\n",
                     account);
      } else if (error == ERROR_PRIVILEGE_NOT_HELD) {
         Log_Message("Do not have the SE_TCB_NAME privilege needed to authenticate user %s.\n",
                     account);
      } else {
         Log_Message("Error %d authenticating user %s.\n", (int)error, account);
      }
      return nullptr;
   }
   Log_Message("Could not grant INTERACTIVE, BATCH or NETWORK logon type to user %s.\n"
               "The user must be given the 'Log on locally' right or at least the 'Access this "
               "computer from network' right.\n",
               account);
   return nullptr;
}
