/*
 * win32auth.cpp --
 *
 *    Opening securables and requests over the authorization service's
 *    pipe (win32auth.h), and the host side's client of the service:
 *    connecting to its pipe and having it start a VM process.
 *    Securables and logons are in win32authOpen.cpp and win32authLogon.cpp.
 */
#include "win32auth/win32auth.h"
#include "win32auth/win32authInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "productState/productState.h"
#include "string/str.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "err/err.h"

namespace {

enum : uint32_t {
   WIN32AUTH_TIMEOUT_MS = 90000,
   WIN32AUTH_REPLY_SIZE = 1024,
   WIN32AUTH_BUSY_RETRY_MS = 20,
   WIN32AUTH_CONNECT_ROUNDS = 3,
   WIN32AUTH_CONNECT_WAIT_MS = 5000,
   WIN32AUTH_ERROR_TEXT_OFFSET = 6,   /* past the error word and its separator */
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

/*
 * Opens the authorization service's pipe name, kept only when its server
 * runs as LocalSystem's account (PlatPipe_SystemUid): whoever else serves
 * the name would be told the requests and answer them. NULL with the last
 * error of the open, or 5 for another server.
 */
PlatPipe *
Win32AuthOpenService(const char *name)
{
   PlatPipe *pipe = PlatPipe_Open(name, PLATPIPE_SECURITY_IDENTIFICATION);
   if (pipe == nullptr) {
      return nullptr;
   }
   uint32_t uid = 0;
   uint32_t pid = 0;
   if (!PlatPipe_GetServerIdentity(pipe, &uid, &pid) || uid != PlatPipe_SystemUid()) {
      Log_Message("The server of %s (process %u) runs as uid %u, not as the service's %u: "
                  "it is not used.\n",
                  name, pid, uid, PlatPipe_SystemUid());
      PlatPipe_Close(pipe);
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   return pipe;
}

}  // namespace

char *
Win32AuthFormat(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Str_FormatAllocOrDieV(nullptr, fmt, args);
   va_end(args);
   return text;
}

bool
Win32Auth_UseAuthService(void)
{
   return Win32AuthPipeName() != nullptr;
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
   PlatPipe *pipe = Win32AuthOpenService(name);
   while (pipe == nullptr && PlatError_GetLast() == ERROR_PIPE_BUSY &&
          PlatClock_MonotonicUs() < deadline) {
      PlatClock_SleepMs(WIN32AUTH_BUSY_RETRY_MS);
      pipe = Win32AuthOpenService(name);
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
   bool ok = Win32AuthThreadReply(reply, error);
   free(reply);
   return ok;
}

void
Win32AuthCopyError(char *error, size_t errorSize, const char *text)
{
   if (error != nullptr && errorSize > 0) {
      snprintf(error, errorSize, "%s", text);
   }
}

const char *
Win32AuthReplyText(const char *reply)
{
   return strlen(reply) >= WIN32AUTH_ERROR_TEXT_OFFSET ? reply + WIN32AUTH_ERROR_TEXT_OFFSET : "";
}

bool
Win32AuthThreadReply(const char *reply, char **error)
{
   *error = nullptr;
   if (strncmp(reply, kErrorWord, sizeof kErrorWord - 1) == 0) {
      *error = MEM_STRDUP_OR_DIE(reply + sizeof kErrorWord - 1);
      return false;
   }
   if (strcmp(reply, kSuccessWord) == 0) {
      return true;
   }
   *error = Win32AuthFormat("Unknown response \"%s\".", reply);
   return false;
}

namespace {

/* Formats a localized message into the caller's buffer. */
void
Win32AuthLocalizedError(char *error, size_t errorSize, const char *idFmt, ...)
{
   char idBuf[MSG_MAX_ID];
   const char *fmt = Msg_LocalizeFormat(idBuf, idFmt, false);
   va_list args;
   va_start(args, idFmt);
   char *text = Str_FormatAllocOrDieV(nullptr, fmt, args);
   va_end(args);
   Win32AuthCopyError(error, errorSize, text);
   free(text);
}

/*
 * One argument of the exec request: quoted as a command line's argument
 * when it holds a quote or a tab (so backslashes before a quote survive
 * the split), in plain double quotes when it holds a blank, else as is.
 */
std::string
Win32AuthRequestArgument(const char *arg)
{
   if (strpbrk(arg, "\"\t") != nullptr) {
      const char *one[] = {arg, nullptr};
      char *line = W32Util_ArgvToCommandLine(one);
      std::string quoted(line);
      free(line);
      while (!quoted.empty() && quoted.back() == ' ') {
         quoted.pop_back();   /* the separator after the argument */
      }
      return quoted;
   }
   if (strchr(arg, ' ') != nullptr) {
      return std::string("\"") + arg + "\"";
   }
   return arg;
}

}  // namespace

int
Win32AuthLaunchReply(const char *reply, char *error, size_t errorSize)
{
   if (Win32Auth_HasPrefix("ERROR", reply)) {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.launch.replyError)"
                              "W32AuthConnectionLaunch: Reply error \"%s\".",
                              Win32AuthReplyText(reply));
      return WIN32AUTH_RESULT_FAILED;
   }
   if (Win32Auth_HasPrefix(kSuccessWord, reply)) {
      return WIN32AUTH_RESULT_OK;
   }
   Win32AuthLocalizedError(error, errorSize,
                           "@&!*@*@(msg.win32auth.launch.unknownResponse)"
                           "W32AuthConnectionLaunch: Unknown response \"%s\".",
                           reply);
   return WIN32AUTH_RESULT_FAILED;
}

bool
Win32Auth_HasPrefix(const char *prefix, const char *text)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

int
Win32Auth_ConnectAuthService(PlatPipe **pipe, char *error, size_t errorSize)
{
   *pipe = nullptr;
   uint32_t systemError = 0;
   int opens = 0;
   for (int round = 0; round < (int)WIN32AUTH_CONNECT_ROUNDS; round++) {
      if (!PlatPipe_WaitNamed(WIN32AUTH_SERVICE_PIPE, WIN32AUTH_CONNECT_WAIT_MS)) {
         systemError = PlatError_GetLast();
         break;
      }
      PlatPipe *opened = Win32AuthOpenService(WIN32AUTH_SERVICE_PIPE);
      opens++;
      if (opened != nullptr) {
         *pipe = opened;
         return WIN32AUTH_RESULT_OK;
      }
      systemError = PlatError_GetLast();
      if (systemError != ERROR_PIPE_BUSY || opens >= (int)WIN32AUTH_CONNECT_ROUNDS) {
         break;
      }
   }
   char *reason = Err_Win32ErrorText(systemError);
   char *text = Win32AuthFormat("%s could not connect to %s for the following reason: %s\n",
                                ProductState_GetName(), "the Pelqar Authorization Service",
                                reason != nullptr ? reason : "");
   Win32AuthCopyError(error, errorSize, text);
   free(text);
   free(reason);
   PlatError_SetLast(systemError);
   return systemError == ERROR_ACCESS_DENIED ? WIN32AUTH_RESULT_DENIED
          : systemError == ERROR_PIPE_BUSY   ? WIN32AUTH_RESULT_BUSY
                                             : WIN32AUTH_RESULT_NOT_RUNNING;
}

char *
W32AuthMakeCmdline(const char *word, int argc, const char *const *argv, char *error,
                   size_t errorSize)
{
   if (word == nullptr || word[0] == '\0') {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.cmdline.badExecMsg)W32AuthMakeCmdline "
                              "failed: Empty exec message.");
      return nullptr;
   }
   std::string request(word);
   for (int i = 1; i < argc; i++) {
      request += ' ';
      request += Win32AuthRequestArgument(argv[i]);
   }
   char *text = (char *)malloc(request.size() + 1);
   if (text == nullptr) {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.cmdline.outofMemory)W32AuthMakeCmdline "
                              "failed: Out of memory allocating %d bytes\n",
                              (int)(request.size() + 1));
      return nullptr;
   }
   memcpy(text, request.c_str(), request.size() + 1);
   return text;
}

int
W32AuthConnectionLaunch(const char *const *argv, PlatPipe *pipe, char *error, size_t errorSize,
                        const char *word, int argc)
{
   char reason[1024] = "";
   char *request = W32AuthMakeCmdline(word, argc, argv, reason, sizeof reason);
   if (request == nullptr) {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.launch.makdCmdlineFail)"
                              "W32AuthConnectionLaunch: Failed to create the command line (%s).",
                              reason);
      return WIN32AUTH_RESULT_FAILED;
   }
   int result = WIN32AUTH_RESULT_FAILED;
   uint32_t length = (uint32_t)strlen(request);
   uint32_t written = 0;
   char reply[WIN32AUTH_REPLY_SIZE];
   uint32_t got = 0;
   if (!PlatPipe_Write(pipe, request, length, &written, WIN32AUTH_TIMEOUT_MS)) {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.launch.writeFileTimeout)"
                              "W32AuthConnectionLaunch: WriteFile failed (code %d).",
                              (int)PlatError_GetLast());
   } else if (written != length) {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.launch.writeFileFailed)"
                              "W32AuthConnectionLaunch: WriteFile failed to send required bytes "
                              "(sent:%d required:%d).",
                              (int)written, (int)length);
   } else if (!PlatPipe_Read(pipe, reply, sizeof reply - 1, &got, WIN32AUTH_TIMEOUT_MS)) {
      Win32AuthLocalizedError(error, errorSize,
                              "@&!*@*@(msg.win32auth.launch.readFileFailed)"
                              "W32AuthConnectionLaunch: ReadFile failed (code %d).",
                              (int)PlatError_GetLast());
   } else {
      reply[got] = '\0';
      result = Win32AuthLaunchReply(reply, error, errorSize);
   }
   free(request);
   return result;
}

int
Win32Auth_ExecVMProcess(int argc, const char *const *argv, bool debug, char *error,
                        size_t errorSize)
{
   PlatPipe *pipe = nullptr;
   int result = Win32Auth_ConnectAuthService(&pipe, error, errorSize);
   if (result != WIN32AUTH_RESULT_OK) {
      return result;
   }
   result = W32AuthConnectionLaunch(argv, pipe, error, errorSize,
                                    debug ? "vmexecdebug" : "vmexec", argc);
   PlatPipe_Close(pipe);
   return result;
}

