/*
 * companion.cpp --
 *
 *    The runner of the product's companion program: started from the
 *    product directory (or the second directory) with one command line,
 *    waited for in 31 steps, ended with 32 when it is still running, and
 *    its exit code mapped to an out success and an out flag.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"

namespace {

uint32_t waitStepMs = CLI_COMPANION_WAIT_STEP_MS;

}  // namespace

void
Tool_SetCompanionWaitStep(uint32_t milliseconds)
{
   waitStepMs = milliseconds != 0 ? milliseconds : (uint32_t)CLI_COMPANION_WAIT_STEP_MS;
}

bool
Tool_HasCompanion(void)
{
   char16_t directory[CLI_PATH_CHARS] = {};
   uint32_t capacity = CLI_PATH_CHARS;
   if (!Cfg_GetProductDir(directory, &capacity)) {
      return false;
   }
   std::string program = Cli_NarrowText(directory) + CLI_COMPANION_NAME;
   char *host = PlatPath_ToHost(program.c_str());
   bool found = host != nullptr && access(host, X_OK) == 0;
   free(host);
   return found;
}

int32_t
Tool_RunCompanion(int32_t mode, const char16_t *first, const char16_t *second,
                  int32_t *outSuccess, int32_t *outFlag)
{
   if (first == nullptr || outSuccess == nullptr || outFlag == nullptr) {
      CliLog_Print(CLILOG_ERROR, "Tool_RunCompanion: missing arguments");
      return 0;
   }
   *outSuccess = 0;
   char16_t directory[CLI_PATH_CHARS] = {};
   uint32_t capacity = CLI_PATH_CHARS;
   if (mode == CLI_COMPANION_MODE_SECOND) {
      if (!Cfg_GetSecondDir(directory, &capacity)) {
         CliLog_Print(CLILOG_OUTPUT, "no second directory: the product directory");
         capacity = CLI_PATH_CHARS;
         if (!Cfg_GetProductDir(directory, &capacity)) {
            CliLog_Print(CLILOG_ERROR, "no directory for the companion program");
            return 0;
         }
      }
   } else {
      if (mode != CLI_COMPANION_MODE_PRODUCT) {
         CliLog_Print(CLILOG_ERROR, "unknown companion mode %d: the product directory", mode);
      }
      if (!Cfg_GetProductDir(directory, &capacity)) {
         CliLog_Print(CLILOG_ERROR, "no product directory for the companion program");
         return 0;
      }
   }
   std::string program = Cli_NarrowText(directory) + CLI_COMPANION_NAME;
   std::string a = Cli_NarrowText(first), b = second != nullptr ? Cli_NarrowText(second) : "";
   char commandLine[CLI_PATH_CHARS];
   int n = second != nullptr
              ? snprintf(commandLine, sizeof commandLine, CLI_COMPANION_PATTERN2, program.c_str(),
                         a.c_str(), b.c_str())
              : snprintf(commandLine, sizeof commandLine, CLI_COMPANION_PATTERN1, program.c_str(),
                         a.c_str());
   if (program.size() >= CLI_PATH_CHARS || n < 0 || (size_t)n >= sizeof commandLine) {
      CliLog_Print(CLILOG_ERROR, "the companion's command line does not fit %d characters",
                   CLI_PATH_CHARS);
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "companion %s %s", a.c_str(), second != nullptr ? b.c_str() : "");
   PlatStartupInfo startup;
   memset(&startup, 0, sizeof startup);
   startup.cb = 104;
   startup.stdInput = startup.stdOutput = startup.stdError = -1;
   PlatProcessInformation info = {};
   if (!PlatProcess_Create(program.c_str(), commandLine, true, 0, nullptr, nullptr, &startup,
                           &info)) {
      CliLog_Print(CLILOG_ERROR, "cannot start %s (%u)", program.c_str(), PlatError_GetLast());
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "companion process %u, thread %u", info.processId, info.threadId);
   PlatHandle_Close(info.thread);
   for (int step = 1; step <= CLI_COMPANION_WAIT_STEPS; step++) {
      CliLog_Print(CLILOG_OUTPUT, "waiting for the companion (%d)", step);
      uint32_t wait = PlatWait_One(info.process, waitStepMs);
      if (wait != WAIT_TIMEOUT) {
         CliLog_Print(CLILOG_OUTPUT, "wait ended: %u", wait);
         break;
      }
      CliLog_Print(CLILOG_OUTPUT, "the companion still runs");
   }
   uint32_t code = 0;
   if (!PlatProcess_GetExitCode(info.process, &code)) {
      PlatHandle_Close(info.process);
      return 1;
   }
   CliLog_Print(CLILOG_DETAIL, "companion exit code %u", code);
   switch (code) {
   case PLAT_STILL_ACTIVE:
      CliLog_Print(CLILOG_OUTPUT, "the companion did not end: stopping it");
      PlatProcess_Terminate(info.process, 32);
      PlatWait_One(info.process, 0xFFFFFFFFu);
      break;
   case 4: CliLog_Print(CLILOG_OUTPUT, "the companion's operation failed"); break;
   case 12:
      CliLog_Print(CLILOG_OUTPUT, "the companion's operation succeeded");
      *outSuccess = 1;
      break;
   case 20:
      CliLog_Print(CLILOG_OUTPUT, "the companion's operation failed, flag set");
      *outFlag = 1;
      break;
   case 28:
      CliLog_Print(CLILOG_OUTPUT, "the companion's operation succeeded, flag set");
      *outFlag = 1;
      *outSuccess = 1;
      break;
   case 32: CliLog_Print(CLILOG_OUTPUT, "the companion was stopped"); break;
   default: CliLog_Print(CLILOG_OUTPUT, "the companion ended with %u", code); break;
   }
   PlatHandle_Close(info.process);
   return 1;
}
