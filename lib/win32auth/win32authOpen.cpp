/*
 * win32authOpen.cpp --
 *
 *    Opening a secured object (a file, a device, a named kernel object)
 *    either directly, when this process's user belongs to the product's
 *    user group, or through the authorization service's "opensecurable"
 *    request, whose reply hands the opened file to this process over the
 *    pipe. The group test is the one the host services make before they
 *    start a VM process.
 */
#include "win32auth/win32auth.h"
#include "win32auth/win32authInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/preference.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"

namespace {

enum : uint32_t {
   WIN32AUTH_OPEN_TIMEOUT_MS = 90000,
   WIN32AUTH_OPEN_REQUEST_SIZE = 500,
   WIN32AUTH_OPEN_REPLY_SIZE = 500,
   WIN32AUTH_CONNECT_ERROR_SIZE = 1024,
   WIN32AUTH_OWN_TOKEN_ACCESS = 0x2000A,
   ERROR_GEN_FAILURE_CODE = 31,
   ERROR_BUSY_CODE = 170,
};

const char kOpenWord[] = "opensecurable";
const char kTokenWord[] = "TOKEN";

/* The last error a failed service open leaves when nothing else set one. */
uint32_t
Win32AuthOpenError(int result)
{
   switch (result) {
   case WIN32AUTH_RESULT_NOT_RUNNING:
      return ERROR_FILE_NOT_FOUND;
   case WIN32AUTH_RESULT_DENIED:
      return ERROR_ACCESS_DENIED;
   case WIN32AUTH_RESULT_BUSY:
      return ERROR_BUSY_CODE;
   default:
      return ERROR_GEN_FAILURE_CODE;
   }
}

/*
 * The service's side of an open: the request, the reply and the file
 * that came with a "TOKEN" reply. 0 with *file, else a result code with
 * the text in error.
 */
int
Win32AuthOpenThroughService(int kind, const char *path, uint32_t access, uint32_t shareMode,
                            uint32_t disposition, uint32_t flags, PlatFile **file, char *error,
                            size_t errorSize)
{
   *file = nullptr;
   char request[WIN32AUTH_OPEN_REQUEST_SIZE];
   int length = snprintf(request, sizeof request, "%s%s|%d %d %d %d %d %d", kOpenWord, path, kind,
                         (int)access, (int)shareMode, (int)disposition, (int)flags,
                         (int)PlatProcess_GetId());
   if (length < 0 || length >= (int)sizeof request) {
      /* A request cut short would name another object: it is never sent. */
      char *text = Win32AuthFormat("The request to open \"%s\" does not fit in %d bytes", path,
                                   (int)sizeof request);
      Win32AuthCopyError(error, errorSize, text);
      free(text);
      PlatError_SetLast(0);
      return WIN32AUTH_RESULT_FAILED;
   }
   PlatPipe *pipe = nullptr;
   char connectError[WIN32AUTH_CONNECT_ERROR_SIZE] = "";
   int result = Win32Auth_ConnectAuthService(&pipe, connectError, sizeof connectError);
   if (result != WIN32AUTH_RESULT_OK) {
      Win32AuthCopyError(error, errorSize, connectError);
      PlatError_SetLast(0);   /* the result says why */
      return result;
   }
   char *text = nullptr;
   uint32_t written = 0;
   char reply[WIN32AUTH_OPEN_REPLY_SIZE];
   uint32_t got = 0;
   result = WIN32AUTH_RESULT_FAILED;
   if (!PlatPipe_Write(pipe, request, (uint32_t)length, &written, WIN32AUTH_OPEN_TIMEOUT_MS)) {
      text = Win32AuthFormat("WriteFile failed (code %d)", (int)PlatError_GetLast());
   } else if (written != (uint32_t)length) {
      text = Win32AuthFormat("WriteFile failed to send required bytes (sent:%d required:%d)",
                             (int)written, length);
   } else if (!PlatPipe_Read(pipe, reply, sizeof reply - 1, &got, WIN32AUTH_OPEN_TIMEOUT_MS)) {
      text = Win32AuthFormat("ReadFile failed (code %d)", (int)PlatError_GetLast());
   } else {
      reply[got] = '\0';
      if (Win32AuthOpenReply(reply, &text)) {
         *file = PlatPipe_TakeFile(pipe);
         if (*file != nullptr) {
            result = WIN32AUTH_RESULT_OK;
         } else {
            text = Win32AuthFormat("Malformed %s response: %s\n", kTokenWord,
                                   Win32AuthReplyText(reply));
         }
      }
      if (result != WIN32AUTH_RESULT_OK) {
         PlatError_SetLast(0);
      }
   }
   uint32_t lastError = PlatError_GetLast();
   PlatPipe_Close(pipe);
   PlatError_SetLast(lastError);
   if (text != nullptr) {
      Win32AuthCopyError(error, errorSize, text);
      free(text);
   }
   return result;
}

}  // namespace

bool
Win32AuthOpenReply(const char *reply, char **text)
{
   *text = nullptr;
   if (Win32Auth_HasPrefix(kTokenWord, reply)) {
      const char *value = Win32AuthReplyText(reply);
      char *end = nullptr;
      unsigned long handle = strtoul(value, &end, 16);
      if (handle != 0 && end != value && *end == '\0') {
         return true;
      }
      *text = Win32AuthFormat("Malformed %s response: %s\n", kTokenWord, value);
   } else if (Win32Auth_HasPrefix("ERROR", reply)) {
      *text = Win32AuthFormat("%s", Win32AuthReplyText(reply));
   } else {
      *text = Win32AuthFormat("Unknown response \"%s\".", reply);
   }
   return false;
}

char *
Win32Auth_UserGroupName(void)
{
   const char *name = getenv("PELQAR_USER_GROUP");
   return Win32AuthFormat("%s", name != nullptr && name[0] != '\0' ? name : WIN32AUTH_USER_GROUP);
}

bool
Win32Auth_CheckGroupMembership(char **error, PlatToken *token, bool *member)
{
   *error = nullptr;
   *member = false;
   char *group = Win32Auth_UserGroupName();
   uint8_t sid[PLAT_SECURITY_MAX_SID_SIZE];
   uint32_t sidSize = sizeof sid;
   char domain[256];
   uint32_t domainSize = sizeof domain;
   int use = 0;
   bool ok = PlatAccess_LookupAccountName(nullptr, group, sid, &sidSize, domain, &domainSize, &use);
   if (!ok) {
      *error = Win32AuthFormat("Cannot find the group \"%s\" (code %d).", group,
                               (int)PlatError_GetLast());
   } else if (!PlatAccess_CheckTokenMembership(token, sid, member)) {
      *error = Win32AuthFormat("Cannot test the membership of the group \"%s\" (code %d).", group,
                               (int)PlatError_GetLast());
      ok = false;
   }
   free(group);
   return ok;
}

bool
Win32Auth_MayOpenDirectly(void)
{
   if (Preference_GetBoolFmt(false, "authd.forceUseForStandaloneQOR")) {
      return false;
   }
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(WIN32AUTH_OWN_TOKEN_ACCESS, &token)) {
      Log_Message("Can't get our own token. %s.\n", "OpenProcessToken failed");
      return false;
   }
   char *error = nullptr;
   bool member = false;
   if (!Win32Auth_CheckGroupMembership(&error, token, &member)) {
      Log_Message("An error occurred while checking group membership:\n\n%s\n", error);
      member = false;
   }
   free(error);
   PlatAccess_CloseToken(token);
   return member;
}

PlatFile *
Win32Auth_OpenSecurable(int kind, const char *path, uint32_t access, uint32_t shareMode,
                        uint32_t disposition, uint32_t flagsAndAttributes)
{
   if (Win32Auth_MayOpenDirectly()) {
      PlatFile *file = nullptr;
      switch (kind) {
      case WIN32AUTH_SECURABLE_FILE:
      case WIN32AUTH_SECURABLE_DEVICE:
         file = PlatFile_Create(path, access, shareMode, disposition, flagsAndAttributes);
         break;
      case WIN32AUTH_SECURABLE_OTHER:
         /* No named kernel object of this host is a file handle. */
         PlatError_SetLast(ERROR_FILE_NOT_FOUND);
         break;
      default:
         NOT_IMPLEMENTED();
      }
      if (file != nullptr || PlatError_GetLast() == ERROR_FILE_NOT_FOUND) {
         return file;
      }
   }
   PlatFile *file = nullptr;
   char error[WIN32AUTH_CONNECT_ERROR_SIZE] = "";
   int result = Win32AuthOpenThroughService(kind, path, access, shareMode, disposition,
                                            flagsAndAttributes, &file, error, sizeof error);
   if (result == WIN32AUTH_RESULT_OK) {
      return file;
   }
   uint32_t lastError = PlatError_GetLast();
   if (lastError == 0) {
      lastError = Win32AuthOpenError(result);
   }
   Log_Message("%s", error);
   PlatError_SetLast(lastError);
   return nullptr;
}
