/*
 * win32auth.cpp --
 *
 *    Opening securables and requests over the authorization service's
 *    pipe (win32auth.h). What the service opens for a process is handed
 *    over by the host services, which are not part of this module: such
 *    opens fail here with a log line.
 */
#include "win32auth/win32auth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "string/str.h"

namespace {

enum : uint32_t {
   WIN32AUTH_TIMEOUT_MS = 90000,
   WIN32AUTH_REPLY_SIZE = 1024,
   WIN32AUTH_BUSY_RETRY_MS = 20,
};

const char kSuccessWord[] = "OK";
const char kErrorWord[] = "ERROR ";   /* the word and its separator: six characters */
const char kThreadRequest[] = "THREAD";

const char *
Win32AuthPipeName(void)
{
   const char *name = getenv("PELQAR_AUTHD_PIPE");
   return name != nullptr && name[0] != '\0' ? name : nullptr;
}

char *
Win32AuthFormat(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Str_FormatAllocOrDieV(nullptr, fmt, args);
   va_end(args);
   return text;
}

}  // namespace

bool
Win32Auth_UseAuthService(void)
{
   return Win32AuthPipeName() != nullptr;
}

PlatFile *
Win32Auth_OpenSecurable(int kind, const char *path, uint32_t access, uint32_t shareMode,
                        uint32_t disposition, uint32_t flagsAndAttributes)
{
   if (kind < WIN32AUTH_SECURABLE_FILE || kind > WIN32AUTH_SECURABLE_OTHER) {
      NOT_IMPLEMENTED();
   }
   if (kind != WIN32AUTH_SECURABLE_OTHER && !Win32Auth_UseAuthService()) {
      PlatFile *file = PlatFile_Create(path, access, shareMode, disposition, flagsAndAttributes);
      if (file != nullptr || PlatError_GetLast() == ERROR_FILE_NOT_FOUND) {
         return file;
      }
   }
   uint32_t error = PlatError_GetLast();
   Log_Message("%s: the authorization service does not open \"%s\" for this process.\n",
               "Win32Auth_OpenSecurable", path);
   PlatError_SetLast(error != 0 ? error : ERROR_ACCESS_DENIED);
   return nullptr;
}

bool
Win32Auth_Transact(const char *request, char **reply, char **error)
{
   *reply = nullptr;
   *error = nullptr;
   const char *name = Win32AuthPipeName();
   if (name == nullptr) {
      *error = Win32AuthFormat("The authorization service is not in use.");
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return false;
   }
   /* Every instance busy: tried again until the time-out, as a wait for the pipe would. */
   int64_t deadline = PlatClock_MonotonicUs() + int64_t(WIN32AUTH_TIMEOUT_MS) * 1000;
   PlatPipe *pipe = PlatPipe_Open(name, PLATPIPE_SECURITY_IDENTIFICATION);
   while (pipe == nullptr && PlatError_GetLast() == ERROR_PIPE_BUSY &&
          PlatClock_MonotonicUs() < deadline) {
      PlatClock_SleepMs(WIN32AUTH_BUSY_RETRY_MS);
      pipe = PlatPipe_Open(name, PLATPIPE_SECURITY_IDENTIFICATION);
   }
   if (pipe == nullptr) {
      *error = Win32AuthFormat("Cannot connect to the authorization service (code %d)",
                               (int)PlatError_GetLast());
      return false;
   }
   bool ok = false;
   uint32_t length = (uint32_t)strlen(request);
   uint32_t written = 0;
   if (!PlatPipe_Write(pipe, request, length, &written, WIN32AUTH_TIMEOUT_MS)) {
      *error = Win32AuthFormat("WriteFile failed (code %d)", (int)PlatError_GetLast());
   } else if (written != length) {
      *error = Win32AuthFormat("WriteFile failed to send required bytes (sent:%d required:%d)",
                               (int)written, (int)length);
   } else {
      char buffer[WIN32AUTH_REPLY_SIZE];
      uint32_t got = 0;
      if (!PlatPipe_Read(pipe, buffer, sizeof buffer - 1, &got, WIN32AUTH_TIMEOUT_MS)) {
         *error = Win32AuthFormat("ReadFile failed (code %d)", (int)PlatError_GetLast());
      } else {
         buffer[got] = '\0';
         *reply = MEM_STRDUP_OR_DIE(buffer);
         ok = true;
      }
   }
   uint32_t lastError = PlatError_GetLast();
   PlatPipe_Close(pipe);
   PlatError_SetLast(lastError);
   return ok;
}

bool
Win32Auth_NotifyThread(uint32_t nativeThreadId, char **error)
{
   char request[64];
   snprintf(request, sizeof request, "%s %u %u", kThreadRequest, nativeThreadId,
            (unsigned)PlatProcess_GetId());
   char *reply = nullptr;
   if (!Win32Auth_Transact(request, &reply, error)) {
      return false;
   }
   bool ok = false;
   if (strncmp(reply, kErrorWord, sizeof kErrorWord - 1) == 0) {
      *error = MEM_STRDUP_OR_DIE(reply + sizeof kErrorWord - 1);
   } else if (strcmp(reply, kSuccessWord) == 0) {
      ok = true;
   } else {
      *error = Win32AuthFormat("Unknown response \"%s\".", reply);
   }
   free(reply);
   return ok;
}
