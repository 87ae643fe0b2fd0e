/*
 * viriExec.cpp --
 *
 *    Starting the VM process of a managed virtual machine and joining it
 *    to the host's database: the pipe name from the machine's key, the
 *    process's argument vector, a direct start for members of the user
 *    group (else the authorization service starts it), the wait for the
 *    process's end of the pipe, and the hand-over of the opened pipe.
 *
 *    The pipe's name can be predicted, so the process serving it is
 *    checked before anything is sent over it: it must be the child that
 *    was started, or (when the service started it and there is no process
 *    to compare with) run as this user, as LocalSystem or as the run-as
 *    account stored for the machine.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platAccessControl.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"
#include "productState/productState.h"
#include "err/err.h"
#include "string/str.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "vmcfg/vmcfgId.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmhostsvcs/viriInt.h"
#include "win32auth/win32auth.h"

namespace {

enum : uint32_t {
   VIRI_EXEC_SERVICE_ATTEMPTS = 200,
   VIRI_EXEC_PAUSE_MS = 100,
   VIRI_EXEC_ERROR_BYTES = 512,
   VIRI_EXEC_MESSAGE_BYTES = 1024,
   VIRI_OWN_TOKEN_ACCESS = 0x2000A,
   VIRI_GROUP_CHECK_RIGHT = 0x80000,
};

const char kServiceName[] = "Pelqar Authorization Service";

void
VIRIExecDefaultPause(void)
{
   usleep(VIRI_EXEC_PAUSE_MS * 1000);
}

VIRIExecPauseFn execPause = VIRIExecDefaultPause;

std::string
VIRIErrorText(uint32_t error)
{
   return VIRITake(Err_Win32ErrorText(error));
}

/* The uid of an account name ("DOMAIN\user" or "user"), or -1. */
int64_t
VIRIAccountUid(const char *account)
{
   const char *user = strrchr(account, '\\');
   user = user != nullptr ? user + 1 : account;
   struct passwd pw, *found = nullptr;
   std::vector<char> buffer(16384);
   if (getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return -1;
   }
   return found->pw_uid;
}

/*
 * Whether the pipe's server may be fed this machine's requests: the child
 * that was started (pid non-zero), else a process of this user,
 * LocalSystem or the machine's stored run-as account.
 */
bool
VIRIExecServerIsOurs(PlatPipe *pipe, uint32_t childPid, const char *cfgPath)
{
   uint32_t uid = 0, pid = 0;
   if (!PlatPipe_GetServerIdentity(pipe, &uid, &pid)) {
      return false;
   }
   if (childPid != 0) {
      return pid == childPid;
   }
   if (uid == (uint32_t)geteuid() || uid == PlatPipe_SystemUid()) {
      return true;
   }
   uint32_t flags = 0;
   char *name = nullptr, *password = nullptr;
   bool ours = false;
   if (AccountInfo_Retrieve(cfgPath, &flags, &name, &password) == 1) {
      ours = (flags & 1) != 0 ? uid == PlatPipe_SystemUid() : VIRIAccountUid(name) == (int64_t)uid;
   }
   if (password != nullptr) {
      explicit_bzero(password, strlen(password));
   }
   free(password);
   free(name);
   return ours;
}

/* Creates the VM process detached, its standard streams on /dev/null. */
bool
VIRIExecCreate(const char *qorPath, const char *commandLine, PlatProcessInformation *info)
{
   int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
   PlatStartupInfo startup = {};
   startup.cb = sizeof startup;
   startup.flags = PLAT_STARTF_USESTDHANDLES;
   startup.stdInput = startup.stdOutput = startup.stdError = devNull;
   bool ok = devNull >= 0 && PlatProcess_Create(qorPath, commandLine, false,
                                                PLAT_DETACHED_PROCESS, nullptr, nullptr,
                                                &startup, info);
   uint32_t error = PlatError_GetLast();
   if (devNull >= 0) {
      close(devNull);
   } else {
      error = PlatError_FromErrno(errno);
   }
   PlatError_SetLast(error);
   return ok;
}

/* The message for a refusal or failure of the authorization service. */
std::string
VIRIExecServiceMessage(int result, const char *serviceError)
{
   char idBuf[MSG_MAX_ID];
   const char *fmt;
   char *text;
   switch (result) {
   case WIN32AUTH_RESULT_NOT_RUNNING:
      fmt = Msg_LocalizeFormat(idBuf, "@&!*@*@(msg.vmhsexecqor.authd.notrunning)The %s is not running.", false);
      text = Str_FormatAllocOrDie(nullptr, fmt, kServiceName);
      break;
   case WIN32AUTH_RESULT_BUSY:
      fmt = Msg_LocalizeFormat(idBuf, "@&!*@*@(msg.vmhsexecqor.authd.busy)The %s is too busy to answer requests.", false);
      text = Str_FormatAllocOrDie(nullptr, fmt, kServiceName);
      break;
   case WIN32AUTH_RESULT_DENIED:
      fmt = Msg_LocalizeFormat(idBuf, "@&!*@*@(msg.vmhsexecqor.authd.nopermission)Cannot access the %s.  Permission denied.", false);
      text = Str_FormatAllocOrDie(nullptr, fmt, kServiceName);
      break;
   default:
      fmt = Msg_LocalizeFormat(idBuf, "@&!*@*@(msg.vmhsexecqor.authd.general)The following error occurred when starting %s.\n\n%s\n", false);
      text = Str_FormatAllocOrDie(nullptr, fmt, ProductState_GetName(), serviceError);
      break;
   }
   std::string message = text != nullptr ? text : "";
   free(text);
   if (message.size() >= VIRI_EXEC_MESSAGE_BYTES) {
      message.resize(VIRI_EXEC_MESSAGE_BYTES - 1);
   }
   return message;
}

}  // namespace

void
VIRIExecSetPauseHook(VIRIExecPauseFn fn)
{
   execPause = fn != nullptr ? fn : VIRIExecDefaultPause;
}

bool
VIRICheckGroupMembership(char **errorText, PlatToken *token, bool *member)
{
   return Win32Auth_CheckGroupMembership(errorText, token, member);
}

bool
VIRIEnableBasePriority(void)
{
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES | PLAT_TOKEN_QUERY, &token)) {
      Log_Message("OpenThreadToken failed: %s", VIRIErrorText(PlatError_GetLast()).c_str());
      return false;
   }
   uint64_t luid = 0;
   bool ok = false;
   if (!PlatAccess_LookupPrivilegeValue("SeIncreaseBasePriorityPrivilege", &luid)) {
      Log_Message("LookupPrivilegeValue(SE_INC_BASE_PRIORITY_NAME) failed: %s",
                  VIRIErrorText(PlatError_GetLast()).c_str());
   } else if (!PlatAccess_EnablePrivilege(token, luid)) {
      Log_Message("AdjustTokenPrivileges failed: %s", VIRIErrorText(PlatError_GetLast()).c_str());
   } else {
      ok = true;
   }
   PlatAccess_CloseToken(token);
   return ok;
}

bool
VIRIHostCheckLaunchPrivileges(void)
{
   PlatToken *token = nullptr;
   std::string text;
   bool result = false;
   if (!PlatAccess_OpenProcessToken(VIRI_OWN_TOKEN_ACCESS, &token)) {
      text = "Can't get our own token. " + VIRIErrorText(PlatError_GetLast()) + ".\n";
   } else {
      char *error = nullptr;
      bool member = false;
      if (VIRICheckGroupMembership(&error, token, &member)) {
         result = member && VIRIEnableBasePriority();
      } else {
         text = std::string("An error occurred while checking group membership:\n\n") +
                (error != nullptr ? error : "") + "\n";
         result = member;
      }
      free(error);
      PlatAccess_CloseToken(token);
   }
   if (!text.empty()) {
      Log_Message("VIRIHostCheckLaunchPrivileges failed: %s\n", text.c_str());
   }
   return result;
}

void
VIRIKeepLaunched(VIRIContext *ctx, PlatHandle process)
{
   SyncRecMutex_Lock(&ctx->vmLock);
   if (ctx->launched == nullptr) {
      ctx->launched = new std::vector<PlatHandle>;
   }
   std::erase_if(*ctx->launched, [](PlatHandle h) {
      bool ended = PlatWait_One(h, 0) == WAIT_OBJECT_0;
      if (ended) {
         PlatHandle_Close(h);
      }
      return ended;
   });
   ctx->launched->push_back(process);
   SyncRecMutex_Unlock(&ctx->vmLock);
}

void
VIRIEndLaunched(VIRIContext *ctx)
{
   SyncRecMutex_Lock(&ctx->vmLock);
   std::unique_ptr<std::vector<PlatHandle>> owned(ctx->launched);
   ctx->launched = nullptr;
   SyncRecMutex_Unlock(&ctx->vmLock);
   if (owned == nullptr) {
      return;
   }
   const std::vector<PlatHandle> &running = *owned;
   if ((ctx->modeFlags & VIRI_MODE_END_VMS) != 0) {
      std::vector<PlatHandle> asked;
      for (PlatHandle h : running) {
         if (PlatWait_One(h, 0) != WAIT_OBJECT_0) {
            Log_Message("VIRI: asking the VM process %u to end.\n", PlatProcess_GetIdOfHandle(h));
            PlatProcess_AskToEnd(h);
            asked.push_back(h);
         }
      }
      int64_t deadline = PlatClock_MonotonicUs() / 1000 + VIRI_END_VMS_WAIT_MS;
      for (PlatHandle h : asked) {
         int64_t now = PlatClock_MonotonicUs() / 1000;
         uint32_t left = now < deadline ? (uint32_t)(deadline - now) : 0;
         if (PlatWait_One(h, left) != WAIT_OBJECT_0) {
            Log_Message("VIRI: the VM process %u did not end within %d ms; ending it.\n",
                        PlatProcess_GetIdOfHandle(h), (int)VIRI_END_VMS_WAIT_MS);
            PlatProcess_Terminate(h, 1);
            PlatWait_One(h, INFINITE);
         }
      }
   }
   for (PlatHandle h : running) {
      PlatHandle_Close(h);
   }
}

VmdbError
VMHSVMExecQOR(VIRIContext *ctx, VIRIManagedVM *vm, const char *qorPath,
              const char *const *args, const char *cfgPath, bool forceAuthd, bool debug)
{
   char *key = VmCfg_MakeVmId(cfgPath, ctx->hostId);
   char *product = ProductState_Serialize(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                          PRODUCTSTATE_FLAG_VERSION |
                                          PRODUCTSTATE_FLAG_BUILDNUMBER);
   if (key == nullptr || product == nullptr) {
      free(key);
      free(product);
      return VMDB_E_NO_MEMORY;
   }
   std::string pipeName = std::string("\\\\.\\pipe\\qor") + key;
   std::string pipeArg = "pipe=" + pipeName + ";";
   free(key);

   std::vector<const char *> argv{qorPath};
   for (size_t i = 0; args != nullptr && args[i] != nullptr; i++) {
      argv.push_back(args[i]);
   }
   for (const char *a : {"-#", (const char *)product, "-@", pipeArg.c_str(), cfgPath}) {
      argv.push_back(a);
   }
   int argc = (int)argv.size();
   argv.push_back(nullptr);
   char *commandLine = W32Util_ArgvToCommandLine(argv.data());

   VmdbError status = VMDB_S_OK;
   PlatProcessInformation info = {};
   bool haveProcess = false;
   if (!forceAuthd && VIRIHostCheckLaunchPrivileges()) {
      if (!VIRIExecCreate(qorPath, commandLine, &info)) {
         Log_Message("VMHSVMExecQOR: Failed to launch the QOR process: %s [%s]\n",
                     VIRIErrorText(PlatError_GetLast()).c_str(), commandLine);
         status = VMDB_E_PEER_LAUNCH;
      } else {
         haveProcess = true;
         PlatHandle_Close(info.thread);
      }
   } else {
      char error[VIRI_EXEC_ERROR_BYTES] = "";
      int result = Win32Auth_ExecVMProcess(argc, argv.data(), debug, error, sizeof error);
      if (result != WIN32AUTH_RESULT_OK) {
         std::string message = VIRIExecServiceMessage(result, error);
         Log_Message("VMHSVMExecQOR failed:\n%s\n", message.c_str());
         VIRISetLastError(ctx, "%s", message.c_str());
         status = VMDB_E_MESSAGE;
      }
   }

   /* The wait for the pipe: without a process, 200 attempts; with one, until it ends. */
   PlatPipe *pipe = nullptr;
   uint32_t attempts = 0;
   uint32_t lastError = ERROR_SUCCESS;
   while (status == VMDB_S_OK) {
      if (pipe != nullptr) {
         VmdbPipe *stream = VmdbPipe_AllocOnStreams((uintptr_t)pipe, false);
         if (stream == nullptr) {
            Log_Message("VMHSVMExecQOR: VmdbPipe_AllocOnStreams failed\n");
            PlatPipe_Close(pipe);
            status = VMDB_E_NO_MEMORY;
         } else {
            /* The connection takes one reference over; VIRIConnectAndMount drops this one. */
            VIRIConnectAndMount(ctx, vm, stream->ops->addRef(stream));
         }
         break;
      }
      if (!haveProcess && attempts >= VIRI_EXEC_SERVICE_ATTEMPTS) {
         Log_Message("VMHSVMExecQOR: Failed to connect the pipe: %s\n",
                     VIRIErrorText(lastError).c_str());
         status = VMDB_E_PEER_CONNECT;
         break;
      }
      if (haveProcess && PlatWait_One(info.process, 0) == WAIT_OBJECT_0) {
         Log_Message("VMHSVMExecQOR: the QOR process terminated prematurely\n");
         status = VMDB_E_PEER_LAUNCH;
         break;
      }
      pipe = PlatPipe_Open(pipeName.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      if (pipe == nullptr) {
         lastError = PlatError_GetLast();
      } else if (!VIRIExecServerIsOurs(pipe, haveProcess ? info.processId : 0, cfgPath)) {
         Log_Message("VMHSVMExecQOR: %s is served by another process; not using it\n",
                     pipeName.c_str());
         PlatPipe_Close(pipe);
         pipe = nullptr;
         lastError = ERROR_ACCESS_DENIED;
      }
      attempts++;
      if (pipe == nullptr) {
         execPause();
      }
   }
   if (haveProcess) {
      VIRIKeepLaunched(ctx, info.process);
   }
   free(commandLine);
   free(product);
   return status;
}
