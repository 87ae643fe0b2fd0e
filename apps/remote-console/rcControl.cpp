/*
 * rcControl.cpp --
 *
 *    The control connection (see rcControl.h).
 */
#include "remote-console/rcControl.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <strings.h>

#include "config/preference.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/hostinfo.h"
#include "misc/textUtil.h"
#include "platform/platHandleInfo.h"
#include "pollDefault/poll.h"
#include "remote-console/rcStartup.h"
#include "ssl/sslSock.h"
#include "string/str.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

const char kDelimiters[] = "; ";
const char kBaseFormat[] = "/console/#%s/";

/* The work a registration does; the registration's value names it. */
typedef void (*ControlWorkFn)(VmdbChange *changes);

struct ControlState {
   VmdbDb *db;
   VmdbPoll *flagPoll;
   VmdbPoll *callbackPoll;
   VmdbCtx *flagCtx;
   VmdbCtx *callbackCtx;
   char basePath[CONTROL_PATH_SIZE];
   char sessionPath[CONTROL_PATH_SIZE];
   char controllerPath[VMDB_PATH_SIZE];
   char *rootPath;
   VmdbPipe *pipe;       /* one reference, for the flush at close */
   ControlArgs args;
};

ControlState control;
/* The process lock: held by every VMDB callback of the console while it runs. */
std::recursive_mutex processLock;

/*
 * The value of key in text: the key counts at the start of the text or
 * right after a delimiter. 1 found (value copied), 0 absent, -1 too long.
 */
int
ControlFindKey(const char *text, const char *key, char *value)
{
   size_t keyLength = strlen(key);
   for (const char *p = text; (p = strstr(p, key)) != nullptr; p++) {
      if (p != text && strchr(kDelimiters, p[-1]) == nullptr) {
         continue;
      }
      const char *start = p + keyLength;
      size_t length = strcspn(start, kDelimiters);
      if (length >= CONTROL_VALUE_MAX) {
         return -1;
      }
      memcpy(value, start, length);
      value[length] = '\0';
      return 1;
   }
   return 0;
}

/* An optional number key: absent or too long keeps the default; trailing characters fail. */
bool
ControlNumberKey(const char *text, const char *key, int64_t defaultValue, int64_t *out)
{
   char value[CONTROL_VALUE_MAX];
   *out = defaultValue;
   if (ControlFindKey(text, key, value) != 1) {
      return true;
   }
   int64_t number = 0;
   if (value[0] == '\0' || !TextUtil_StrToInt64(&number, value)) {
      Log_Warning("CONTROL: the value \"%s\" of \"%s\" is not a number.\n", value, key);
      return false;
   }
   *out = number;
   return true;
}

/* Every callback of the console runs here, under the process lock. */
void
ControlCallbackWrapper(void *clientData, void *value, VmdbChange *changes)
{
   (void)clientData;
   std::lock_guard<std::recursive_mutex> hold(processLock);
   if (value != nullptr) {
      reinterpret_cast<ControlWorkFn>(value)(changes);
   }
}

/* The completion check of every context: nothing outside waits for one here. */
void
ControlCompletionCheck(void *clientData, void *value, void *token, VmdbError status)
{
   (void)clientData;
   (void)value;
   (void)token;
   ASSERT(status == -1);
}

VmdbError
ControlAllocCtx(VmdbCtx **out)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = Vmdb_AllocCtx(control.db, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_COMPLETION_FN,
                            reinterpret_cast<uintptr_t>(&ControlCompletionCheck));
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, control.rootPath);
   }
   if (rc < 0) {
      Vmdb_FreeCtx(ctx);
      ctx = nullptr;
   }
   *out = ctx;
   return rc;
}

/* A context with the wrapper as its callback function, on poll, at the base path. */
VmdbError
ControlAllocCallbackCtx(VmdbPoll *poll, VmdbCtx **out)
{
   VmdbError rc = ControlAllocCtx(out);
   if (rc >= 0) {
      rc = Vmdb_SetCtxParam(*out, VMDB_CTXPARAM_CALLBACK_FN,
                            reinterpret_cast<uintptr_t>(&ControlCallbackWrapper));
   }
   if (rc >= 0) {
      rc = Vmdb_PollRegister(*out, poll);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(*out, control.basePath);
   }
   return rc;
}

/* A fresh context moved to the base path and then to the session path (NULL on failure). */
VmdbError
ControlAllocSessionCtx(VmdbCtx **out)
{
   VmdbError rc = ControlAllocCtx(out);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(*out, control.basePath);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(*out, control.sessionPath);
   }
   if (rc < 0) {
      Vmdb_FreeCtx(*out);
      *out = nullptr;
   }
   return rc;
}

/* ControlAllocSessionCtx, a failure fatal. */
VmdbCtx *
ControlSessionCtx(const char *what)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = ControlAllocSessionCtx(&ctx);
   if (rc < 0) {
      Panic_ConsoleAbort("CONTROL: %s: %s (%d)\n", what, Vmdb_GetErrorText(rc), (int)rc);
   }
   return ctx;
}

void
ControlPublish(const char *name, bool on)
{
   VmdbCtx *ctx = ControlSessionCtx(name);
   VmdbError rc = Vmdb_SetBool(ctx, name, on);
   Vmdb_FreeCtx(ctx);
   if (rc < 0) {
      Panic_ConsoleAbort("CONTROL: \"%s\" cannot be published: %s (%d)\n", name,
                         Vmdb_GetErrorText(rc), (int)rc);
   }
   Log_Message("CONTROL: %s %s.\n", name, on ? "true" : "false");
}

bool
ControlReadBool(const char *name)
{
   VmdbCtx *ctx = ControlSessionCtx(name);
   bool value = false;
   VmdbError rc = Vmdb_GetBool(ctx, name, &value);
   Vmdb_FreeCtx(ctx);
   if (rc < 0) {
      Panic_ConsoleAbort("CONTROL: \"%s\" cannot be read: %s (%d)\n", name,
                         Vmdb_GetErrorText(rc), (int)rc);
   }
   return value;
}

void
ControlLiveness(VmdbChange *changes)
{
   (void)changes;
   int result = ControlConnection_TestController();
   if (result < 0) {
      Panic_ConsoleAbort("CONTROL: the controller's connection cannot be tested (%d)\n", result);
   }
   if (result > 0) {
      Log_Message("CONTROL: the controller has gone; ending.\n");
      RemoteConsole_Exit(0);
   }
}

void
ControlStayAliveChanged(VmdbChange *changes)
{
   (void)changes;
   bool connected = ControlReadBool("connected");
   bool stayAlive = ControlReadBool("stayAlive");
   Log_Message("CONTROL: connected %d, stay-alive %d.\n", connected, stayAlive);
   if (connected || stayAlive) {
      return;
   }
   switch (RemoteConsole_GetMode()) {
   case REMOTE_CONSOLE_MODE_RFB:
      Log_Message("CONTROL: disconnected and no longer asked to stay; ending.\n");
      RemoteConsole_Exit(0);
   default:
      Log_Message("CONTROL: disconnected and no longer asked to stay.\n");
      break;
   }
}

/* Reads a reconnect command's parameters into a zero-filled record; false logged. */
bool
ControlReadReconnect(VmdbCtx *ctx, int32_t *secure, SSLCheckRecord *record)
{
   memset(record, 0, sizeof *record);
   VmdbError rc = Vmdb_GetInt(ctx, "secure", secure);
   if (rc >= 0) {
      rc = Vmdb_Get(ctx, "hostName", record->hostName, sizeof record->hostName);
   }
   if (rc >= 0) {
      rc = Vmdb_Get(ctx, "thumbprint", record->thumbprint, sizeof record->thumbprint);
   }
   if (rc < 0) {
      Log_Message("CONTROL: the reconnect command's parameters cannot be read: %s (%d)\n",
                  Vmdb_GetErrorText(rc), (int)rc);
      return false;
   }
   return true;
}

void
ControlCommands(VmdbChange *changes)
{
   (void)changes;
   VmdbCtx *ctx = nullptr;
   VmdbError rc = ControlAllocCtx(&ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, control.basePath);
   }
   if (rc < 0) {
      Log_Message("CONTROL: no context for the commands: %s (%d)\n", Vmdb_GetErrorText(rc),
                  (int)rc);
      Vmdb_FreeCtx(ctx);
      return;
   }
   char pattern[VMDB_PATH_SIZE * 2];
   char entry[VMDB_PATH_SIZE];
   snprintf(pattern, sizeof pattern, "%scmd/#", control.sessionPath);
   rc = Vmdb_SetCurrentPath(ctx, control.sessionPath);
   while (rc >= 0) {
      rc = Vmdb_GetNextSibling(ctx, pattern, entry);
      if (rc != 0) {
         break;   /* 1: no more entries */
      }
      char absolute[VMDB_PATH_SIZE];
      rc = Vmdb_GetAbsPath(ctx, entry, absolute);
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, absolute);
      }
      char name[64] = "";
      if (rc >= 0) {
         rc = Vmdb_Get(ctx, "name", name, sizeof name);
      }
      if (rc < 0) {
         break;
      }
      Log_Message("CONTROL: command \"%s\" (%s).\n", name, absolute);
      if (strncmp(name, CONTROL_CMD_RECONNECT, 10) == 0) {
         int32_t secure = 1;
         SSLCheckRecord record;
         if (ControlReadReconnect(ctx, &secure, &record)) {
            RemoteConsole_Reconnect(secure != 0, &record);
         }
         explicit_bzero(&record, sizeof record);
      }
      VmdbError done = Vmdb_Set(ctx, "status", CONTROL_CMD_DONE);
      ASSERT(done >= 0);
      rc = Vmdb_SetCurrentPath(ctx, control.sessionPath);
      if (rc >= 0) {
         rc = Vmdb_Unset(ctx, absolute);
      }
   }
   if (rc < 0) {
      Log_Message("CONTROL: the command queue: %s (%d)\n", Vmdb_GetErrorText(rc), (int)rc);
   }
   Vmdb_FreeCtx(ctx);
}

/*
 *----------------------------------------------------------------------
 * The message bridge: the process's messages and questions become
 * entries "msg/#N/" (N the sequence number in hexadecimal) that the
 * controller shows and answers; the caller waits, running the poll
 * loop, until the controller sets "answered".
 *----------------------------------------------------------------------
 */

const int kMsgKept = 19;
uint64_t msgNewest;        /* the last sequence number given out */
uint64_t msgOldest = 1;    /* the oldest one that may still stand */

std::string
MsgEntry(uint64_t seq)
{
   char name[32];
   snprintf(name, sizeof name, "msg/#%llx/", (unsigned long long)seq);
   return std::string(control.sessionPath) + name;
}

const char *
MsgKind(int severity)
{
   switch (severity) {
   case 0:
   case 1:
      return "info";
   case 2:
   case 4:
      return "warning";
   case 3:
   case 5:
   case 6:
      return "error";
   default:
      return nullptr;
   }
}

/* Drops answered entries from the oldest on while more than 19 stand behind the newest. */
VmdbError
MsgTrim(VmdbCtx *ctx)
{
   while (msgNewest > msgOldest + kMsgKept) {
      std::string entry = MsgEntry(msgOldest);
      VmdbError rc = Vmdb_Exists(ctx, entry.c_str());
      if (rc < 0) {
         return rc;
      }
      if (rc == 0) {
         bool answered = false;
         rc = Vmdb_GetBool(ctx, (entry + "answered").c_str(), &answered);
         if (rc < 0) {
            return rc;
         }
         if (!answered) {
            break;
         }
         rc = Vmdb_Unset(ctx, entry.c_str());
         if (rc < 0) {
            return rc;
         }
      }
      msgOldest++;
   }
   return VMDB_S_OK;
}

/*
 * One bridged message: the entry with its text, identifier and kind
 * (fill adds what the handler needs), committed, then the wait for the
 * controller's answer; read takes the answer out. False when the
 * database failed (logged).
 */
bool
MsgBridge(const char *msgId, const char *text, const char *kind,
          const std::function<VmdbError(VmdbCtx *, const std::string &)> &fill,
          const std::function<VmdbError(VmdbCtx *, const std::string &)> &read)
{
   if (control.db == nullptr) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> hold(processLock);
   VmdbCtx *ctx = nullptr;
   VmdbError rc = ControlAllocSessionCtx(&ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
   }
   std::string entry;
   if (rc >= 0) {
      rc = MsgTrim(ctx);
      msgNewest++;
      entry = MsgEntry(msgNewest);
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, (entry + "text").c_str(), text != nullptr ? text : "");
      }
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, (entry + "id").c_str(), msgId != nullptr ? msgId : "");
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (entry + "seq").c_str(), 0);
      }
      if (rc >= 0 && kind != nullptr) {
         rc = Vmdb_Set(ctx, (entry + "kind").c_str(), kind);
      }
      if (rc >= 0) {
         rc = fill(ctx, entry);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (entry + "answer").c_str(), -1);
      }
      if (rc >= 0) {
         rc = Vmdb_SetBool(ctx, (entry + "answered").c_str(), false);
      }
      if (rc >= 0) {
         rc = Vmdb_SetBool(ctx, (entry + "ready").c_str(), true);
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   /* No time limit: the controller answers, or its going ends the process (liveness). */
   bool answered = false;
   while (rc >= 0 && !answered) {
      rc = Vmdb_GetBool(ctx, (entry + "answered").c_str(), &answered);
      if (rc >= 0 && !answered) {
         Poll_LoopOnce(0, 100000, nullptr);
      }
   }
   if (rc >= 0) {
      rc = read(ctx, entry);
   }
   if (rc < 0) {
      Log_Message("CONTROL: a message for the controller failed: %s (%d)\n",
                  Vmdb_GetErrorText(rc), (int)rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc >= 0;
}

VmdbError
MsgNothing(VmdbCtx *, const std::string &)
{
   return VMDB_S_OK;
}

/* Without the controller (before the connection, after it closed) the process shows it itself. */
void
BridgePost(int severity, const char *msgId, const char *text)
{
   if (!MsgBridge(msgId, text, MsgKind(severity), MsgNothing, MsgNothing)) {
      Msg_DefaultPost(severity, msgId, text);
   }
}

/* A known pair of standard buttons: its kind value, else NULL. */
const char *
MsgButtonSet(const char *const *names, int count)
{
   static const struct {
      const char *first, *second, *set;
   } kPairs[] = {{"OK", "Cancel", "okCancel"}, {"Yes", "No", "yesNo"}};
   if (count != 2) {
      return nullptr;
   }
   for (const auto &pair : kPairs) {
      if (strcasecmp(Msg_LocalizeFormat(nullptr, names[0], true), pair.first) == 0 &&
          strcasecmp(Msg_LocalizeFormat(nullptr, names[1], true), pair.second) == 0) {
         return pair.set;
      }
   }
   return nullptr;
}

int
BridgeQuestion(const char *const *names, int defaultAnswer, const char *msgId, const char *text)
{
   int count = 0;
   while (count < MSG_MAX_CHOICES && names[count] != nullptr) {
      count++;
   }
   int32_t answer = defaultAnswer;
   auto fill = [&](VmdbCtx *ctx, const std::string &entry) -> VmdbError {
      VmdbError rc = Vmdb_SetInt(ctx, (entry + "default").c_str(), defaultAnswer);
      const char *set = MsgButtonSet(names, count);
      if (rc >= 0 && set != nullptr) {
         return Vmdb_Set(ctx, (entry + "buttonSet").c_str(), set);
      }
      for (int i = 0; rc >= 0 && i < count; i++) {
         std::string button = entry + "button/#" + std::to_string(i + 1) + "/";
         rc = Vmdb_Set(ctx, (button + "text").c_str(),
                       Msg_LocalizeFormat(nullptr, names[i], false));
         if (rc >= 0) {
            rc = Vmdb_SetInt(ctx, (button + "index").c_str(), i);
         }
      }
      return rc;
   };
   auto read = [&](VmdbCtx *ctx, const std::string &entry) -> VmdbError {
      return Vmdb_GetInt(ctx, (entry + "answer").c_str(), &answer);
   };
   if (!MsgBridge(msgId, text, "question", fill, read) || answer < 0 || answer >= count) {
      return defaultAnswer;
   }
   return answer;
}

[[noreturn]] int
BridgeProgress(const char *, const char *, int, bool)
{
   Panic_ConsoleAbort("ASSERT %s:%d progress is not bridged\n", __FILE__, __LINE__);
}

int
BridgeHint(int hintType, const char *msgId, const char *text)
{
   int32_t answer = 0;
   bool result = false;
   auto fill = [&](VmdbCtx *ctx, const std::string &entry) -> VmdbError {
      return Vmdb_SetInt(ctx, (entry + "default").c_str(), 0);
   };
   auto read = [&](VmdbCtx *ctx, const std::string &entry) -> VmdbError {
      VmdbError rc = Vmdb_GetInt(ctx, (entry + "answer").c_str(), &answer);
      return rc >= 0 ? Vmdb_GetBool(ctx, (entry + "result").c_str(), &result) : rc;
   };
   const char *kind = hintType == MSG_HINT_OKCANCEL ? "hintOkCancel" : "hintOk";
   if (!MsgBridge(msgId, text, kind, fill, read)) {
      return hintType == MSG_HINT_OKCANCEL ? 1 : 0;
   }
   Log_Message("CONTROL: the hint was answered %d (%s).\n", answer, result ? "true" : "false");
   return answer;
}

/* Connects the database over the descriptor; the controller's record path on success. */
VmdbError
ControlConnect(int64_t handle)
{
   if (!PlatHandle_GetInformation(handle, nullptr)) {
      Log_Warning("CONTROL: the database handle %lld is not valid.\n", (long long)handle);
      return VMDB_E_FAIL;
   }
   VmdbStream_ModuleInit();
   SSLSock *sock = SSLSock_Alloc((PlatSocket)handle, true);
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(sock), true);
   if (pipe == nullptr) {
      SSLSock_Free(sock);
      Log_Warning("CONTROL: no pipe stream on the handle %lld.\n", (long long)handle);
      return VMDB_E_NO_MEMORY;
   }
   pipe->ops->addRef(pipe);
   VmdbError rc = VmdbCnx_Connect(control.db, VMDB_CNX_PUBLISHER, pipe, control.callbackPoll,
                                  "/", control.controllerPath);
   if (rc >= 0) {
      control.pipe = pipe;
   } else {
      pipe->ops->release(pipe);
   }
   if (rc < 0) {
      Log_Warning("CONTROL: the connection over the handle %lld failed: %s (%d)\n",
                  (long long)handle, Vmdb_GetErrorText(rc), (int)rc);
   }
   return rc;
}

}  // namespace

bool
ControlConnection_ParseArgument(const char *text, ControlArgs *out)
{
   memset(out, 0, sizeof *out);
   char kind[CONTROL_VALUE_MAX] = "";
   if (ControlFindKey(text, "path=", out->path) != 1) {
      Log_Warning("CONTROL: the connection argument has no usable \"path=\".\n");
      return false;
   }
   if (ControlFindKey(text, "kind=", kind) != 1) {
      Log_Warning("CONTROL: the connection argument has no usable \"kind=\".\n");
      return false;
   }
   out->viewer = strcmp(kind, CONTROL_KIND_VIEWER) == 0;
   return ControlNumberKey(text, "a=", -1, &out->first) &&
          ControlNumberKey(text, "b=", 0, &out->second) &&
          ControlNumberKey(text, "pipe=", -1, &out->pipe);
}

const char *
ControlConnection_BasePath(void)
{
   return control.basePath;
}

const char *
ControlConnection_SessionPath(void)
{
   return control.sessionPath;
}

int
ControlConnection_TestController(void)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = ControlAllocCtx(&ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, control.basePath);
   }
   int result = rc;
   if (rc >= 0) {
      rc = Vmdb_Exists(ctx, control.controllerPath);
      result = rc;
      if (rc == 0) {
         char lastError[VMDB_PATH_SIZE + 16];
         snprintf(lastError, sizeof lastError, "%slastError", control.controllerPath);
         int32_t error = 0;
         rc = Vmdb_GetInt(ctx, lastError, &error);
         result = rc < 0 ? rc : (error < 0 ? 1 : 0);
      } else if (rc == 1) {
         result = 1;
      }
   }
   Vmdb_FreeCtx(ctx);
   return result;
}

bool
ControlConnection_Init(void)
{
   const char *argument = RemoteConsole_GetState()->connectionArg;
   if (argument == nullptr) {
      return true;
   }
   if (!ControlConnection_Open(argument)) {
      Log_Warning("CONTROL: the control connection cannot be opened.\n");
      return false;
   }
   return true;
}

bool
ControlConnection_Open(const char *argument)
{
   if (!ControlConnection_ParseArgument(argument, &control.args)) {
      return false;
   }
   Str_FormatToBuffer(control.basePath, sizeof control.basePath, kBaseFormat, control.args.path);
   Str_FormatToBuffer(control.sessionPath, sizeof control.sessionPath, "%s%s/", control.basePath,
                      RC_SHORT_NAME);
   Log_Message("CONTROL: base path \"%s\", kind %s, a %lld, b %lld, pipe %lld.\n",
               control.basePath, control.args.viewer ? "viewer" : "other",
               (long long)control.args.first, (long long)control.args.second,
               (long long)control.args.pipe);

   const uint32_t flagClasses[4] = {3, 0, 0, 0};
   const uint32_t callbackClasses[4] = {7, 0, 0, 0};
   const char *step = "the poll objects";
   VmdbError rc = VMDB_S_OK;
   control.flagPoll = VmdbPoll_Alloc(flagClasses);
   control.callbackPoll = VmdbPoll_Alloc(callbackClasses);
   if (control.flagPoll == nullptr || control.callbackPoll == nullptr) {
      rc = VMDB_E_NO_MEMORY;
   }
   if (rc >= 0) {
      step = "the database";
      rc = Vmdb_AllocDb(&control.db);
   }
   if (rc >= 0) {
      Vmdb_SetDbMode(control.db, 1);
      VmdbError schema = VmdbSchema_DeclareRemoteConsoleDb(control.db);
      ASSERT(schema >= 0);
      control.rootPath = Str_FormatAlloc(nullptr, "/");
      step = "the flag context";
      rc = ControlAllocCallbackCtx(control.flagPoll, &control.flagCtx);
   }
   if (rc >= 0) {
      step = "the callback context";
      rc = ControlAllocCallbackCtx(control.callbackPoll, &control.callbackCtx);
   }
   if (rc >= 0) {
      step = "the connection";
      rc = ControlConnect(control.args.pipe);
   }
   if (rc >= 0) {
      step = "the callbacks";
      Log_Message("CONTROL: the controller's record is \"%s\".\n", control.controllerPath);
      rc = Vmdb_AddPathCallback(control.callbackCtx, control.controllerPath, VMDB_CB_SUBTREE,
                                reinterpret_cast<void *>(&ControlLiveness));
   }
   char path[VMDB_PATH_SIZE * 2];
   if (rc >= 0) {
      snprintf(path, sizeof path, "%sstayAlive", control.sessionPath);
      rc = Vmdb_AddPathCallback(control.callbackCtx, path, 0,
                                reinterpret_cast<void *>(&ControlStayAliveChanged));
   }
   if (rc >= 0) {
      snprintf(path, sizeof path, "%scmd/", control.sessionPath);
      rc = Vmdb_AddPathCallback(control.callbackCtx, path, VMDB_CB_SUBTREE,
                                reinterpret_cast<void *>(&ControlCommands));
   }
   if (rc < 0) {
      Log_Warning("CONTROL: %s: %s (%d)\n", step, Vmdb_GetErrorText(rc), (int)rc);
      ControlConnection_Close();
      return false;
   }
   ControlLiveness(nullptr);
   return true;
}

namespace {

/*
 * The last changes (the connected flag of a closing session) reach the
 * controller before the connection goes: the poll loop runs the
 * connection's deliveries until its pipe has written everything, within
 * a bound for a controller that no longer reads.
 */
void
ControlFlush(void)
{
   if (control.pipe == nullptr || !Poll_IsInitialized()) {
      return;
   }
   const int kTurns = 3;
   uint64_t end = Hostinfo_SystemTimerUs() + 2000000;
   for (int turn = 0; Hostinfo_SystemTimerUs() < end; turn++) {
      uint32_t state = control.pipe->ops->getState(control.pipe);
      if ((state & VMDBPIPE_BROKEN) != 0 || (turn >= kTurns && (state & VMDBPIPE_WRITE_IDLE))) {
         break;
      }
      Poll_LoopOnce(0, turn < kTurns ? 0 : 10000, nullptr);
   }
}

}  // namespace

void
ControlConnection_Close(void)
{
   ControlFlush();
   if (control.pipe != nullptr) {
      control.pipe->ops->release(control.pipe);
      control.pipe = nullptr;
   }
   if (control.db != nullptr) {
      VmdbCnx_Disconnect(control.db, nullptr);
   }
   Vmdb_FreeCtx(control.callbackCtx);
   Vmdb_FreeCtx(control.flagCtx);
   control.callbackCtx = nullptr;
   control.flagCtx = nullptr;
   for (VmdbPoll **poll : {&control.flagPoll, &control.callbackPoll}) {
      if (*poll != nullptr) {
         (*poll)->ops->release(*poll);
         *poll = nullptr;
      }
   }
   if (control.db != nullptr) {
      Vmdb_ReleaseDb(control.db);
      control.db = nullptr;
   }
   free(control.rootPath);
   control.rootPath = nullptr;
}

void
ControlConnection_PublishRfbMode(bool on)
{
   ControlPublish("rfbMode", on);
}

void
ControlConnection_PublishConnected(bool on)
{
   ControlPublish("connected", on);
}

bool
ControlConnection_GetStayAlive(void)
{
   return ControlReadBool("stayAlive");
}

bool
ControlConnection_InstallMessageHandlers(void)
{
   if (Preference_GetBoolValue(RC_NO_MESSAGE_BRIDGE_PREF, false)) {
      Log_Message("CONTROL: messages stay local (the preference says so).\n");
      return true;
   }
   MsgCallback callback = {};
   callback.post = BridgePost;
   callback.question = BridgeQuestion;
   callback.progress = BridgeProgress;
   callback.hint = BridgeHint;
   Msg_SetHandlers(&callback);
   Log_Message("CONTROL: messages go to the controller.\n");
   return true;
}
