/*
 * logonProbe.cpp --
 *
 *    Logs an account on with a password (Win32Auth_LogonUser) in a
 *    process of its own, so that a test can give it a PAM of its own
 *    (pam_wrapper is preloaded). Usage: logonProbe LOGFILE ACCOUNT
 *    PASSWORD; prints "TOKEN <user SID>" or "NONE" and logs to LOGFILE.
 */
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "platform/platAccessControl.h"
#include "win32auth/win32auth.h"

int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: logonProbe LOGFILE ACCOUNT PASSWORD\n");
      return 2;
   }
   Log_Init(argv[1], nullptr, nullptr, "logon", "1");
   PlatToken *token = Win32Auth_LogonUser(argv[2], argv[3]);
   if (token == nullptr) {
      printf("NONE\n");
   } else {
      uint8_t sid[PLAT_SECURITY_MAX_SID_SIZE];
      uint32_t needed = 0;
      char *text = PlatAccess_GetTokenUser(token, sid, sizeof sid, &needed)
                      ? PlatAccess_SidToString(sid)
                      : nullptr;
      printf("TOKEN %s\n", text != nullptr ? text : "?");
      free(text);
      PlatAccess_CloseToken(token);
   }
   fflush(stdout);
   Log_Exit();
   return 0;
}
