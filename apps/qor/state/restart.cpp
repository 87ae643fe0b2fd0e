/*
 * restart.cpp --
 *
 *    The process restart hand-over (see restart.h). The old side starts
 *    the VM process program again with its own arguments and a hand-over
 *    tail, keeps the child's process handle, and polls the driver every
 *    100 ms until it reports the new process ready; the new process reads
 *    the identifier from its command line.
 *
 *    The tail (seven words): "-T" "-s" "qor.handOver.newProcess=TRUE" "-s"
 *    "qor.handOver.restartIdentifier=<id>" "-s" "checkpoint.vmState=<state
 *    file>". Options end at the first word without a prefix, so the tail
 *    goes in front of a trailing configuration path.
 */
#include "qor/state/restart.h"

#include "qor/driver/driver.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/stateFile.h"
#include "qor/stateSlots.h"
#include "qor/state/suspend.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platEvent.h"
#include "platform/platProcess.h"
#include "pollDefault/poll.h"
#include "user/w32util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// These four words open each hand-over tail and are the same in every run, so both the writer
// (Restart_Begin) and the recogniser (IsTailAt) use this one table. The setting with the
// identifier comes right after them.
const char *const kFixed[] = {"-T", "-s", "qor.handOver.newProcess=TRUE", "-s"};
const char *const kFifth = "-s";
// RESTART_MARK counts characters, not words: 24 characters of RESTART_SETTING reach as far as
// "qor.handOver.restartIden". That ends before the "=", so a tail is recognised whatever
// identifier it carries.
enum { RESTART_FIXED = 4, RESTART_TAIL = 7, RESTART_MARK = 24 };

struct RestartState {
   int mode = RESTART_MODE_NONE;
   // On the old side this is the driver's answer, taken in Restart_Poll; on the new side it is the
   // number read from the command line.
   uint32_t id = 0;
   RestartCompletionFn completion = nullptr;
   void *completionData = nullptr;
   std::vector<std::string> own;     /* the process's arguments without a hand-over tail */
   std::vector<std::string> argv;    /* the new process's */
   // Pointers into the strings of argv, so they hold only until argv is next changed.
   std::vector<char *> argvPointers;
   uint32_t polls = 0;
   bool firstPoll = true;
   // Owned from a successful Restart_Begin until RestartEnd closes it; 0 means there is no child
   // to watch.
   PlatHandle child = 0;
   uint32_t childId = 0;
};

RestartState st;

bool
IsTailAt(const std::vector<std::string> &args, size_t i)
{
   // The word after the four fixed ones is read below, so it must exist too: with 9 arguments, i =
   // 4 is the last position tried.
   if (i + RESTART_FIXED >= args.size()) {
      return false;
   }
   for (int k = 0; k < RESTART_FIXED; k++) {
      if (args[i + k] != kFixed[k]) {
         return false;
      }
   }
   return args[i + RESTART_FIXED].compare(0, RESTART_MARK, RESTART_SETTING, RESTART_MARK) == 0;
}

// Common end of the old side for success and failure. It stops the poll, gives up the child's
// handle and reports through the completion. Restart_Poll may already have removed the callback,
// so the result of the removal is ignored.
void
RestartEnd(const char *text)
{
   (void)Poll_RemoveEventCallback(Restart_Poll, nullptr, true);
   if (st.child != 0) {
      PlatHandle_Close(st.child);
      st.child = 0;
   }
   RestartCompletionFn completion = st.completion;
   // Cleared before the call, so a second RestartEnd reports nothing and a completion runs at most
   // once per hand-over.
   st.completion = nullptr;
   if (completion != nullptr) {
      completion(st.completionData, 0, 0, text, nullptr);
   }
}

}  // namespace

void
Restart_BuildArguments(int argc, char **argv)
{
   // Starting empty makes a repeated call replace the arguments instead of adding to them.
   st.own.clear();
   for (int i = 0; i < argc; i++) {
      st.own.push_back(argv[i]);
   }
   for (size_t i = 0; i < st.own.size(); i++) {
      if (IsTailAt(st.own, i)) {
         // IsTailAt vouches for five words only, so the end is capped at the vector's size. With 9
         // arguments and a tail at 2, words 2 to 8 go and two remain; a configuration path at 9
         // would stay.
         size_t end = std::min(st.own.size(), i + RESTART_TAIL);
         st.own.erase(st.own.begin() + (long)i, st.own.begin() + (long)end);
         break;
      }
   }
}

// Rebuilds the pointer vector on each call. The result belongs to this module and is valid until
// the next call or the next Restart_Begin.
char **
Restart_GetArguments(void)
{
   st.argvPointers.clear();
   for (std::string &a : st.argv) {
      st.argvPointers.push_back(a.data());
   }
   st.argvPointers.push_back(nullptr);
   return st.argvPointers.data();
}

// Returns true once the child runs and the poll is set; only then will the completion be called.
// On every false return the caller gets no completion and must handle the refusal itself.
bool
Restart_Begin(RestartCompletionFn completion, void *data)
{
   if (Main_CoreValueTest()) {
      /* Such a machine cannot be suspended for the hand-over: refuse before a process starts. */
      Log_Warning("RESTART: this machine cannot be handed over.\n");
      return false;
   }
   char *state = StateFile_GetSuspendPath();
   Log_Message("RESTART: handing the machine over through \"%s\".\n", state);
   // Creating the file now shows that it can be written before a second process exists. Only the
   // path is used further, so the descriptor is closed at once.
   int fd = open(state, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      Log_Warning("RESTART: the state file \"%s\" cannot be written.\n", state);
      free(state);
      return false;
   }
   close(fd);
   if (st.own.empty()) {
      Log_Warning("RESTART: no arguments to start the new process with.\n");
      free(state);
      return false;
   }
   char setting[128];
   // The identifier handed to the child is this process's own id.
   snprintf(setting, sizeof setting, "%s=%u", RESTART_SETTING, PlatProcess_GetId());
   std::string stateArg = std::string(STATE_SETTING_VMSTATE) + "=" + state;
   free(state);
   std::vector<std::string> tail(kFixed, kFixed + RESTART_FIXED);
   tail.push_back(setting);
   tail.push_back(kFifth);
   tail.push_back(stateArg);
   st.argv = st.own;
   size_t at = st.argv.size();
   // A last word without "-" is taken for the configuration path. {"vmx", "/vm/a.cfg"} gives at =
   // 1 and the path stays last; {"vmx", "--wait"} gives at = 2 and the tail is appended. The test
   // at > 1 keeps a lone program name in front.
   if (at > 1 && st.argv.back()[0] != '-') {
      at--;   /* in front of the configuration path */
   }
   st.argv.insert(st.argv.begin() + (long)at, tail.begin(), tail.end());
   PlatProcessInformation info = {};
   if (!W32Util_CreateProcessWithArgv(st.argv[0].c_str(), Restart_GetArguments(), nullptr,
                                      nullptr, true, PLAT_DETACHED_PROCESS, nullptr, nullptr,
                                      nullptr, &info)) {
      Log_Warning("RESTART: the new process could not be started.\n");
      return false;
   }
   // Only the process handle is needed, to see whether the child has ended.
   PlatHandle_Close(info.thread);
   st.child = info.process;
   st.childId = info.processId;
   st.polls = 0;
   st.firstPoll = true;
   (void)Poll_AddEventCallback(Restart_Poll, nullptr, true, RESTART_POLL_US, nullptr);
   st.completion = completion;
   st.completionData = data;
   Log_Message("RESTART: the new process is %u.\n", st.childId);
   return true;
}

void
Restart_Poll(void *data)
{
   (void)data;
   if (st.firstPoll) {
      Log_Message("RESTART: waiting for the new process to be ready.\n");
      st.firstPoll = false;
   }
   st.polls++;
   uint32_t code = 0;
   // Looked at before the driver is asked, so a child that has died ends the hand-over while the
   // machine has not been touched.
   if (st.child != 0 && PlatProcess_GetExitCode(st.child, &code) && code != PLAT_STILL_ACTIVE) {
      Log_Warning("RESTART: the new process %u ended (%u) before it was ready; the machine "
                  "runs on.\n", st.childId, code);
      RestartEnd(RESTART_FAILED_TEXT);
      return;
   }
   int32_t id = Driver_GetIntParam(0);
   // Zero and negative answers both mean not ready: the callback stays and asks again next time.
   // Answers 0, 0, 7 give hand-over 7 after 3 polls.
   if (id < 1) {
      return;
   }
   st.id = (uint32_t)id;
   Log_Message("RESTART: hand-over %u ready after %u polls.\n", st.id, st.polls);
   (void)Poll_RemoveEventCallback(Restart_Poll, nullptr, true);
   // The poll has been removed by now, so the suspend is requested once. When the request is
   // accepted, the child's handle and the completion stay in place for Restart_FinishOld.
   if (Main_CoreValueTest() || !Suspend_RequestForCompanion(Main_GetVMMain(), true)) {
      Log_Warning("RESTART: the machine cannot be suspended for the hand-over.\n");
      // Reset before RestartEnd, so the completion already sees mode 0.
      st.mode = RESTART_MODE_NONE;
      RestartEnd("The machine could not be suspended for the hand-over.");
   }
}

bool
Restart_ReadHandover(void)
{
   if (!Config_IsDefault("%s", RESTART_SETTING)) {
      int32_t id = Config_GetLong(0, "%s", RESTART_SETTING);
      if (id != 0) {
         Log_Message("RESTART: this process takes over hand-over %d.\n", id);
         // Setting it back to 0 uses the identifier up: after 57 has been read, a second call
         // finds 0 and changes nothing.
         Config_SetLong(0, "%s", RESTART_SETTING);
         st.id = (uint32_t)id;
         st.mode = RESTART_MODE_NEW;
      }
   }
   return true;
}

bool
Restart_IsOldProcess(void)
{
   return st.mode == RESTART_MODE_OLD;
}

bool
Restart_IsNewProcess(void)
{
   return st.mode == RESTART_MODE_NEW;
}

// The only way into RESTART_MODE_OLD, since no function here sets that mode by itself.
void
Restart_SetMode(int mode)
{
   st.mode = mode;
}

int
Restart_GetMode(void)
{
   return st.mode;
}

uint32_t
Restart_GetId(void)
{
   return st.id;
}

uint32_t
Restart_GetChildId(void)
{
   return st.childId;
}

void
Restart_FinishOld(void)
{
   // Makes the call harmless for a process that is not handing over.
   if (st.mode != RESTART_MODE_OLD) {
      return;
   }
   (void)Driver_GetByteParam(st.id);
   Log_Message("RESTART: hand-over %u finished on the old side.\n", st.id);
   if (Driver_GetIntParam(1) > 0) {
      Log_Message("RESTART: the driver confirms the hand-over.\n");
   } else {
      Log_Message("RESTART: the driver does not confirm the hand-over.\n");
   }
   // The empty text tells the completion that the hand-over succeeded; it runs before the state
   // slots change.
   RestartEnd("");
   Main_SetStateSlot(2, MAIN_STATE_SLOT2_HANDED_OVER);
   Main_SetStateSlot(1, MAIN_STATE_HANDED_OVER);
}

void
Restart_FinishNew(void)
{
   if (st.mode != RESTART_MODE_NEW) {
      return;
   }
   Log_Message("RESTART: hand-over %u finished on the new side.\n", st.id);
   if (Driver_GetByteParam(st.id) != 0) {
      Log_Message("RESTART: the driver completed the hand-over.\n");
   } else {
      Log_Message("RESTART: the driver did not complete the hand-over.\n");
   }
   st.mode = RESTART_MODE_NONE;
}
