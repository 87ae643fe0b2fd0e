/*
 * policyScript.cpp --
 *
 *    Authentication scripts: a script the administrator ships in the
 *    machine's resources directory runs on the host with the instance's
 *    identifiers in its environment; what it prints on its standard output
 *    becomes the key that opens the machine, and a non-zero exit status
 *    denies access.
 *
 *    The runner: the command line is the prefix, the script's full path and
 *    the suffix joined with nothing between them (the prefix and suffix
 *    carry whatever quoting the path needs). The child writes into two
 *    pipes that the runner drains while it waits, so a script that prints
 *    more than a pipe holds never blocks; at the time-out (on the monotonic
 *    clock) the child and its process group are killed and reaped.
 */
#include "policy/policyInt.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platProcess.h"
#include "user/msg.h"

extern char **environ;

namespace {

const char *const kVariables[4] = {"PELQAR_MASTER_ID", "PELQAR_PACKAGE_ID", "PELQAR_INSTANCE_ID",
                                   "PELQAR_SETTING_UP_AUTHENTICATION"};

/* Whether an environment entry "NAME=value" sets one of the four variables. */
bool
IsScriptVariable(const char *entry)
{
   for (const char *name : kVariables) {
      size_t n = strlen(name);
      if (strncmp(entry, name, n) == 0 && entry[n] == '=') {
         return true;
      }
   }
   return false;
}

/* Appends what the pipe holds now; false at its end or on a failure. */
bool
Drain(int fd, std::string *out)
{
   char buffer[2047];
   uint32_t got = 0;
   if (!PlatProcess_ReadPipe(fd, buffer, sizeof buffer, &got) || got == 0) {
      return false;
   }
   out->append(buffer, got);
   return true;
}


}  // namespace

void
PolicyScriptErrorMessage(int result, char **message)
{
   if (result == POLICY_OK || message == nullptr || *message != nullptr) {
      return;
   }
   *message = result == POLICY_SCRIPT_TIMEOUT
                 ? Msg_FormatAlloc("@&!*@*@(msg.policyScript.timeoutError)Your Jexa's policy "
                                   "script timed out.")
                 : Msg_FormatAlloc("@&!*@*@(msg.policyScript.internalError)An internal error was "
                                   "encountered while running your Jexa's policy script.");
}

int
PolicyScriptBuildEnvironment(PolicyState *state, PolicyScriptEnvVar **pairs, int *count)
{
   const char *function = "PolicyScriptBuildEnvironment";
   if (state == nullptr || pairs == nullptr || count == nullptr) {
      Log_Message("%s: invalid argumetns to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *pairs = nullptr;
   *count = 0;
   char *ids[3] = {nullptr, nullptr, nullptr};
   int rc = Policy_GetProperties(state, POLICY_PROP_MVMTID, &ids[0], POLICY_PROP_PACKAGE_ID,
                                 &ids[1], POLICY_PROP_INSTANCE_ID, &ids[2], POLICY_PROP_END);
   if (rc != POLICY_OK) {
      Log_Message("%s: error getting properties: %d\n", function, rc);
      return rc;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == nullptr) {
      Log_Message("%s: unable to get MVM actions.\n", function);
      for (char *id : ids) {
         free(id);
      }
      return POLICY_BAD_VALUE;
   }
   bool settingUp = action->needsActivation || action->needsPolicyUpdate;
   free(action);
   PolicyScriptEnvVar *list =
      static_cast<PolicyScriptEnvVar *>(calloc(4, sizeof(PolicyScriptEnvVar)));
   for (int i = 0; i < 4; i++) {
      list[i].name = strdup(kVariables[i]);
      list[i].value = i < 3 ? (ids[i] != nullptr ? ids[i] : strdup(""))
                            : strdup(settingUp ? "TRUE" : "FALSE");
   }
   *pairs = list;
   *count = 4;
   return POLICY_OK;
}

void
PolicyScriptFreeEnvironment(PolicyScriptEnvVar *pairs, int count)
{
   for (int i = 0; pairs != nullptr && i < count; i++) {
      free(pairs[i].name);
      free(pairs[i].value);
   }
   free(pairs);
}

int
PolicyGetResourceDirs(PolicyState *, char **current, char **saved, char **update)
{
   for (char **out : {current, saved, update}) {
      if (out != nullptr) {
         *out = nullptr;
      }
   }
   char *dir = nullptr;
   if (!PolicyPath_Get(POLICYPATH_POLICY_DIR, &dir) || dir == nullptr) {
      free(dir);
      return POLICY_NO_MEMORY;
   }
   std::string base = std::string(dir) + POLICY_RESOURCES_DIR;
   free(dir);
   if (current != nullptr) {
      *current = strdup(base.c_str());
   }
   if (saved != nullptr) {
      *saved = strdup((base + "-sav").c_str());
   }
   if (update != nullptr) {
      *update = strdup((base + "-update").c_str());
   }
   return POLICY_OK;
}

int
PolicyScriptHostRun(const char *commandLine, int32_t timeoutMs, const PolicyScriptEnvVar *pairs,
                    int count, char **output, uint32_t *exitCode)
{
   const char *function = "PolicyScriptHostRun";
   if (commandLine == nullptr || output == nullptr || (count > 0 && pairs == nullptr)) {
      return POLICY_INVALID_ARGS;
   }
   *output = nullptr;
   if (exitCode != nullptr) {
      *exitCode = UINT32_MAX;
   }
   int outFds[2] = {-1, -1};
   int errFds[2] = {-1, -1};
   if (!PlatProcess_CreatePipe(&outFds[0], &outFds[1], 4096) ||
       !PlatProcess_CreatePipe(&errFds[0], &errFds[1], 4096)) {
      Log_Message("%s: Unable to create pipe.\n", function);
      for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) {
         PlatProcess_ClosePipe(fd);
      }
      return POLICY_SCRIPT_FAILED;
   }

   /*
    * The player's environment, then the instance's four variables. An
    * inherited entry of one of the four is left out: a program reads the
    * first entry of a name, which must be the instance's.
    */
   std::string block;
   for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      if (!IsScriptVariable(*e)) {
         block.append(*e).push_back('\0');
      }
   }
   for (int i = 0; i < count; i++) {
      block.append(pairs[i].name).append("=").append(pairs[i].value).push_back('\0');
   }
   block.push_back('\0');

   int result = POLICY_OK;
   char *workDir = nullptr;
   PolicyGetResourceDirs(nullptr, &workDir, nullptr, nullptr);
   PlatStartupInfo startup = {};
   startup.cb = sizeof startup;
   startup.flags = PLAT_STARTF_USESTDHANDLES | PLAT_STARTF_USESHOWWINDOW;
   startup.stdInput = -1;
   startup.stdOutput = outFds[1];
   startup.stdError = errFds[1];
   PlatProcessInformation info = {};
   if (workDir == nullptr) {
      Log_Message("PolicyScriptHostRun: Unable to query script exec dir.\n");
      result = POLICY_SCRIPT_FAILED;
   } else if (!Win32U_CreateProcess(nullptr, commandLine, nullptr, nullptr, true,
                                    PLAT_CREATE_NO_WINDOW | PLAT_CREATE_NEW_PROCESS_GROUP,
                                    block.data(), workDir, &startup, &info)) {
      Log_Message("%s: Unable to execute script: %u.\n", function, PlatError_GetLast());
      result = POLICY_SCRIPT_FAILED;
   }
   PlatProcess_ClosePipe(outFds[1]);
   PlatProcess_ClosePipe(errFds[1]);
   PolicyWipeBuffer(block.data(), block.size());
   free(workDir);

   std::string out;
   std::string err;
   if (result == POLICY_OK) {
      using Clock = std::chrono::steady_clock;
      auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
      bool outOpen = true, errOpen = true, ended = false;
      while (!ended) {
         uint32_t wait = 0xFFFFFFFFu;
         if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              Clock::now());
            wait = left.count() > 0 ? (uint32_t)left.count() : 0;
         }
         PlatWaitFd fds[2];
         uint32_t nfds = 0;
         int which[2];
         if (outOpen) {
            fds[nfds] = {outFds[0], POLLIN, 0};
            which[nfds++] = 0;
         }
         if (errOpen) {
            fds[nfds] = {errFds[0], POLLIN, 0};
            which[nfds++] = 1;
         }
         uint32_t w = PlatWait_AnyOrFds(1, &info.process, nfds, fds, wait);
         if (w == 0) {
            ended = true;
         } else if (w >= 1 && w < 1 + nfds) {
            int i = which[w - 1];
            if (!Drain(i == 0 ? outFds[0] : errFds[0], i == 0 ? &out : &err)) {
               (i == 0 ? outOpen : errOpen) = false;
            }
         } else if (w == 258) {
            Log_Message("%s: script '%s' timed out.\n", function, commandLine);
            PlatProcess_Terminate(info.process, 1);
            PlatWait_One(info.process, 0xFFFFFFFFu);
            result = POLICY_SCRIPT_TIMEOUT;
            break;
         } else {
            Log_Message("%s: script '%s' abandoned wait.\n", function, commandLine);
            PlatProcess_Terminate(info.process, 1);
            PlatWait_One(info.process, 0xFFFFFFFFu);
            result = POLICY_SCRIPT_FAILED;
            break;
         }
      }
      if (result == POLICY_OK) {
         uint32_t code = 0;
         if (!PlatProcess_GetExitCode(info.process, &code)) {
            Log_Message("%s failed to get script '%s' exit value.\n", function, commandLine);
            result = POLICY_SCRIPT_FAILED;
         } else {
            if (exitCode != nullptr) {
               *exitCode = code;
            }
            if (code != 0) {
               result = POLICY_SCRIPT_FAILED;
            }
         }
      }
      /* What is left in the pipes: only what is there now (a descendant may keep them open). */
      for (int i = 0; i < 2; i++) {
         int fd = i == 0 ? outFds[0] : errFds[0];
         bool open = i == 0 ? outOpen : errOpen;
         while (open) {
            PlatWaitFd f = {fd, POLLIN, 0};
            if (PlatWait_AnyOrFds(0, nullptr, 1, &f, 0) != 0 || !Drain(fd, i == 0 ? &out : &err)) {
               break;
            }
         }
      }
      PlatHandle_Close(info.process);
      PlatHandle_Close(info.thread);
   }
   PlatProcess_ClosePipe(outFds[0]);
   PlatProcess_ClosePipe(errFds[0]);
   if (!err.empty()) {
      Log_Message("%s: stderr from script: %s", function, err.c_str());
   }
   if (result == POLICY_OK || (exitCode != nullptr && *exitCode != UINT32_MAX)) {
      *output = strdup(out.c_str());
   }
   PolicyWipeBuffer(out.data(), out.size());
   return result;
}

int
PolicyScriptRun(PolicyState *state, KeyLocatorState *ring, int32_t timeoutSec, const char *dir,
                const char *file, const char *prefix, const char *suffix, char **output,
                char **message, uint32_t *exitCode)
{
   const char *function = "PolicyScriptRun";
   if (exitCode != nullptr) {
      *exitCode = UINT32_MAX;
   }
   if (state == nullptr || output == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *output = nullptr;
   if (file == nullptr || *file == '\0') {
      Log_Message("PolicyScriptRun: Path to script is missing.\n");
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policyScript.missingPath)No policy script "
                                          "has been specified for this platform."));
      return POLICY_BAD_VALUE;
   }
   PolicyScriptEnvVar *pairs = nullptr;
   int count = 0;
   if (PolicyScriptBuildEnvironment(state, &pairs, &count) != POLICY_OK) {
      Log_Message("%s: Error while building script env. vars\n", function);
      return POLICY_SCRIPT_FAILED;
   }
   std::string directory;
   int result = POLICY_OK;
   if (dir != nullptr) {
      directory = dir;
   } else {
      char *current = nullptr;
      result = PolicyGetResourceDirs(state, &current, nullptr, nullptr);
      if (current != nullptr) {
         directory = current;
      }
      free(current);
   }
   std::string path = directory + "/" + file;
   if (result == POLICY_OK && access(path.c_str(), F_OK) != 0) {
      Log_Message("%s: Path to script is missing.\n", function);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policyScript.missingFile)The policy script "
                                          "file '%s' does not exist.",
                                          path.c_str()));
      result = POLICY_FILE_ERROR;
   }
   if (result == POLICY_OK) {
      result = PolicyCheckResourcesSignatures(state, ring, path.c_str(), dir != nullptr, message);
      if (result != POLICY_OK) {
         Log_Message("%s: Resources failed signature check: %d.\n", function, result);
      }
   }
   if (result == POLICY_OK) {
      std::string command = std::string(prefix != nullptr ? prefix : "") + path +
                            (suffix != nullptr ? suffix : "");
      result = PolicyScriptHostRun(command.c_str(), timeoutSec * 1000, pairs, count, output,
                                   exitCode);
      if (result != POLICY_OK) {
         Log_Message("%s: Command '%s' failed to run: %d.\n", function, command.c_str(), result);
      }
   }
   PolicyScriptFreeEnvironment(pairs, count);
   return result;
}

int
PolicyRunAuthenticationScript(PolicyState *state, KeyLocatorState *ring, int choice,
                              CryptoKey **key, char **message)
{
   const char *function = "PolicyRunAuthenticationScript";
   if (state == nullptr || key == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   if (choice < 0 || choice > 2) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   char *type = nullptr;
   int rc = Policy_GetProperties(state, choice == 0 ? POLICY_PROP_CURRENT_AUTH
                                                    : POLICY_PROP_POLICY_AUTH,
                                 &type, POLICY_PROP_END);
   if (rc != POLICY_OK) {
      return rc;
   }
   bool script = Policy_AuthTypeFromString(type != nullptr ? type : "") == POLICY_AUTH_SCRIPT;
   free(type);
   if (!script) {
      return POLICY_INVALID_ARGS;
   }
   /* The Windows settings: in force (42-48) or the policy set's (34-40). */
   int first = choice == 0 ? 42 : 34;
   char *prefix = nullptr, *path = nullptr, *suffix = nullptr;
   int32_t timeout = 0;
   rc = Policy_GetProperties(state, first, &prefix, first + 2, &path, first + 4, &suffix,
                             first + 6, &timeout, POLICY_PROP_END);
   char *dir = nullptr;
   if (rc == POLICY_OK && choice != 0) {
      rc = PolicyGetResourceDirs(state, choice == 1 ? &dir : nullptr, nullptr,
                                 choice == 2 ? &dir : nullptr);
   }
   char *output = nullptr;
   if (rc == POLICY_OK) {
      rc = PolicyScriptRun(state, ring, timeout, dir, path, prefix, suffix, &output, message);
   }
   if (rc == POLICY_OK) {
      rc = PolicyScriptKeyFromOutput(output, key);
   }
   if (rc != POLICY_OK) {
      PolicyScriptErrorMessage(rc, message);
   }
   if (output != nullptr) {
      PolicyWipeBuffer(output, strlen(output));
      free(output);
   }
   free(prefix);
   free(path);
   free(suffix);
   free(dir);
   return rc;
}
