/*
 * platProcess_test.cpp --
 *
 *    Tests of child processes: the command line split as the Windows C
 *    run time splits it, exit codes (a normal exit and a signal), the
 *    environment block in both forms, and the handles of a child.
 */
#include "platform/platDebugTypes.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string>
Split(const char *commandLine)
{
   std::vector<std::string> out;
   char **argv = PlatProcess_SplitCommandLine(commandLine);
   for (char **p = argv; p != nullptr && *p != nullptr; p++) {
      out.emplace_back(*p);
   }
   PlatProcess_FreeArgv(argv);
   return out;
}

/* Runs a shell command line to its end; its exit code. */
uint32_t
RunToEnd(const std::string &commandLine, const void *environment = nullptr, uint32_t flags = 0)
{
   PlatProcessInformation pi;
   if (!PlatProcess_Create(nullptr, commandLine.c_str(), false, flags, environment, nullptr,
                           nullptr, &pi)) {
      ADD_FAILURE() << commandLine << ": " << PlatError_GetLast();
      return 0xFFFFFFFF;
   }
   EXPECT_EQ(PlatWait_One(pi.process, 30000), WAIT_OBJECT_0) << commandLine;
   uint32_t code = 0xFFFFFFFF;
   EXPECT_TRUE(PlatProcess_GetExitCode(pi.process, &code));
   PlatHandle_Close(pi.thread);
   PlatHandle_Close(pi.process);
   return code;
}

}  // namespace

TEST(PlatProcess, CommandLinesSplitAsTheWindowsRunTimeSplitsThem)
{
   using V = std::vector<std::string>;
   struct {
      const char *line;
      V args;
   } rows[] = {
      {"", V{}},
      {"  \t ", V{}},
      {"prog", V{"prog"}},
      {"  prog  a  b ", V{"prog", "a", "b"}},
      {"\"C:\\Program Files\\p.exe\" x", V{"C:\\Program Files\\p.exe", "x"}},
      {"C:\\dir\\\"quoted part\"\\p.exe x", V{"C:\\dir\\quoted part\\p.exe", "x"}},
      {"p \"a b\" c", V{"p", "a b", "c"}},
      {"p a\\b c\\\\d", V{"p", "a\\b", "c\\\\d"}},            /* no quote after: kept */
      {"p a\\\"b", V{"p", "a\"b"}},                          /* 1 backslash: a quote */
      {"p a\\\\\"b c\"", V{"p", "a\\b c"}},                   /* 2: one, and a group */
      {"p a\\\\\\\"b", V{"p", "a\\\"b"}},                     /* 3: one and a quote */
      {"p \"x\"\"y\"", V{"p", "x\"y"}},                      /* "" inside quotes */
      {"p \"\" \"\"", V{"p", "", ""}},
      {"p \"open to the end", V{"p", "open to the end"}},
      {"p a\"b\"c", V{"p", "abc"}},
      {"p\ttab\targs", V{"p", "tab", "args"}},
   };
   for (const auto &r : rows) {
      EXPECT_EQ(Split(r.line), r.args) << r.line;
   }
   EXPECT_EQ(Split(nullptr), V{});
}

TEST(PlatProcess, ExitCodesAndEnvironmentBlocks)
{
   EXPECT_EQ(RunToEnd("/bin/sh -c \"exit 3\""), 3u);
   EXPECT_EQ(RunToEnd("/bin/sh -c \"kill -9 $$\""), 128u + 9u);

   const char narrow[] = "V=caf\xC3\xA9\0";
   EXPECT_EQ(RunToEnd("/bin/sh -c \"test \\\"$V\\\" = caf\xC3\xA9\"", narrow), 0u);
   const char16_t wide[] = u"V=caf\u00e9\0W=2\0";
   EXPECT_EQ(RunToEnd("/bin/sh -c \"test \\\"$V$W\\\" = caf\xC3\xA9\x32\"", wide,
                 PLAT_CREATE_UNICODE_ENVIRONMENT),
             0u);
   /* Without a block the child has the parent's environment. */
   setenv("PQ_PLATPROCESS_VALUE", "inherited", 1);
   EXPECT_EQ(RunToEnd("/bin/sh -c \"test \\\"$PQ_PLATPROCESS_VALUE\\\" = inherited\""), 0u);
   unsetenv("PQ_PLATPROCESS_VALUE");
}

/* A child of a thread that blocks a signal starts with it unblocked: it ends of it. */
TEST(PlatProcess, AChildStartsWithNoSignalBlocked)
{
   uint32_t code = 0;
   std::thread([&code] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      code = RunToEnd("/bin/sh -c \"kill -TERM $$; exit 7\"");
   }).join();
   EXPECT_EQ(code, 128u + SIGTERM);
}

/*
 * A child's records are found by its event's descriptor: once the child's
 * handles are closed, an object that gets the same descriptor is no process.
 */
TEST(PlatProcess, AnObjectOnTheDescriptorOfAClosedChildIsNoProcess)
{
   PlatProcessInformation pi;
   ASSERT_TRUE(PlatProcess_Create("/bin/true", "true", false, 0, nullptr, nullptr, nullptr, &pi));
   ASSERT_EQ(PlatWait_One(pi.process, 30000), (uint32_t)WAIT_OBJECT_0);
   int fd = PlatHandle_GetFd(pi.process);
   ASSERT_GE(fd, 0);
   uint64_t id = PlatHandle_GetObjectId(pi.process);
   EXPECT_NE(id, 0u);
   EXPECT_EQ(PlatHandle_GetObjectId(pi.thread), id);   /* both handles name the one event */
   PlatHandle_Close(pi.process);
   PlatHandle_Close(pi.thread);
   /*
    * The reaper closes its own handle of the event just after setting it:
    * new events until one gets fd, those below it kept (they fill the
    * lower free numbers), those above it closed again (fd is not free yet).
    */
   std::vector<PlatHandle> events;
   PlatHandle onFd = 0;
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (onFd == 0 && std::chrono::steady_clock::now() < end) {
      PlatHandle e = PlatEvent_Create(true, false, nullptr);
      ASSERT_NE(e, 0u);
      int got = PlatHandle_GetFd(e);
      if (got == fd) {
         onFd = e;
      } else if (got < fd) {
         events.push_back(e);
      } else {
         PlatHandle_Close(e);
         std::this_thread::yield();
      }
   }
   ASSERT_NE(onFd, 0u) << "descriptor " << fd << " never came back";
   EXPECT_NE(PlatHandle_GetObjectId(onFd), id);
   uint32_t code = 0;
   EXPECT_FALSE(PlatProcess_GetExitCode(onFd, &code));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
   EXPECT_EQ(PlatProcess_GetIdOfHandle(onFd), 0u);
   PlatHandle_Close(onFd);
   for (PlatHandle e : events) {
      PlatHandle_Close(e);
   }
   EXPECT_EQ(PlatHandle_GetObjectId(0xFFFFF), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
}

TEST(PlatProcess, TheChildsHandlesAndItsExitCodeWhileItRuns)
{
   PlatHandle gate = PlatEvent_Create(true, false, nullptr);
   ASSERT_NE(gate, 0u);
   PlatProcessInformation pi;
   /* A child that runs until its standard input closes. */
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   PlatStartupInfo startup = {sizeof startup, PLAT_STARTF_USESTDHANDLES, 0, fds[0], -1, -1};
   ASSERT_TRUE(PlatProcess_Create("/bin/cat", "cat", false, 0, nullptr, nullptr, &startup, &pi));
   close(fds[0]);
   EXPECT_EQ(pi.threadId, pi.processId);
   EXPECT_EQ(PlatWait_One(pi.process, 0), WAIT_TIMEOUT);
   uint32_t code = 0;
   ASSERT_TRUE(PlatProcess_GetExitCode(pi.process, &code));
   EXPECT_EQ(code, (uint32_t)PLAT_STILL_ACTIVE);
   /* GetProcessId, also as kernel32's export. */
   EXPECT_EQ(PlatProcess_GetIdOfHandle(pi.process), pi.processId);
   EXPECT_EQ(PlatProcess_GetIdOfHandle(PLAT_CURRENT_PROCESS), PlatProcess_GetId());
   auto getProcessId = (uint32_t (*)(void *))PlatDynLib_GetProc(
      PlatDynLib_GetBuiltinHandle("kernel32"), "GetProcessId");
   ASSERT_NE(getProcessId, nullptr);
   EXPECT_EQ(getProcessId((void *)(uintptr_t)pi.thread), pi.processId);
   close(fds[1]);   /* the child holds no copy of it: its input ends */
   uint32_t ended = PlatWait_One(pi.thread, 30000);
   EXPECT_EQ(ended, WAIT_OBJECT_0);
   if (ended != WAIT_OBJECT_0) {
      kill((pid_t)pi.processId, SIGKILL);
      PlatWait_One(pi.thread, 30000);
   }
   ASSERT_TRUE(PlatProcess_GetExitCode(pi.thread, &code));
   EXPECT_EQ(code, 0u);
   PlatHandle_Close(pi.process);
   PlatHandle_Close(pi.thread);

   EXPECT_FALSE(PlatProcess_GetExitCode(gate, &code));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
   EXPECT_EQ(PlatProcess_GetIdOfHandle(gate), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
   PlatHandle_Close(gate);
}

TEST(PlatProcess, ADetachedChildHasASessionOfItsOwn)
{
   struct {
      uint32_t flags;
      bool ownSession, ownGroup;
   } rows[] = {
      {0, false, false},
      {PLAT_CREATE_NEW_PROCESS_GROUP, false, true},
      {PLAT_DETACHED_PROCESS, true, true},
      {PLAT_DETACHED_PROCESS | PLAT_CREATE_NEW_PROCESS_GROUP, true, true},
   };
   for (const auto &r : rows) {
      SCOPED_TRACE(r.flags);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      PlatStartupInfo startup = {sizeof startup, PLAT_STARTF_USESTDHANDLES, 0, fds[0], -1, -1};
      PlatProcessInformation pi;
      ASSERT_TRUE(
         PlatProcess_Create("/bin/cat", "cat", false, r.flags, nullptr, nullptr, &startup, &pi));
      close(fds[0]);
      pid_t pid = (pid_t)pi.processId;
      EXPECT_EQ(getsid(pid) == pid, r.ownSession);
      EXPECT_EQ(getsid(pid) == getsid(0), !r.ownSession);
      EXPECT_EQ(getpgid(pid) == pid, r.ownGroup);
      close(fds[1]);
      EXPECT_EQ(PlatWait_One(pi.process, 30000), WAIT_OBJECT_0);
      PlatHandle_Close(pi.process);
      PlatHandle_Close(pi.thread);
   }
}

TEST(PlatProcess, JoinedCommandLinesSplitBackIntoTheSameArguments)
{
   using V = std::vector<std::string>;
   struct {
      V args;
      const char *line;
   } rows[] = {
      {{"/opt/x/setup", "/help"}, "/opt/x/setup /help"},
      {{"/opt/my dir/setup", "/T", "C:\\My Temp"}, "\"/opt/my dir/setup\" /T \"C:\\My Temp\""},
      {{"p", ""}, "p \"\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "tail\\ "}, "p \"tail\\ \""},
      {{"p", "dir\\"}, "p dir\\"},
      {{"p", "d ir\\"}, "p \"d ir\\\\\""},
      {{"p", "a\\\\\"b c"}, "p \"a\\\\\\\\\\\"b c\""},
   };
   for (const auto &row : rows) {
      std::vector<const char *> argv;
      for (const std::string &a : row.args) {
         argv.push_back(a.c_str());
      }
      char *line = PlatProcess_JoinCommandLine(static_cast<int>(argv.size()), argv.data());
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(std::string(line), row.line);
      EXPECT_EQ(Split(line), row.args) << line;
      free(line);
   }
   char *own = PlatProcess_GetCommandLine();
   ASSERT_NE(own, nullptr);
   EXPECT_FALSE(Split(own).empty());
   free(own);
}
