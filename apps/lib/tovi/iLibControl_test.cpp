/*
 * iLibControl_test.cpp --
 *
 *    The control API: the log path sent at open, the refusals of a
 *    prepare, the process list, the cancel (twice, while the debugger
 *    waits, every long operation failing with its own message meanwhile),
 *    the module locator's answers and its question to the add-in, and the
 *    exports of "tovi.dll".
 */

#include "lib/tovi/iLibReplayTest.h"

#include <dlfcn.h>

#include <filesystem>

#include "log/log.h"
#include "testsupport/logCapture.h"

using namespace ILibReplay;
using ToviEvents::At;

namespace {

class ControlTest : public ReplayTest {
protected:
   void SetCancel(bool on)
   {
      ILibState &s = ILibGet();
      UserRecMutex_Lock(&s.syncLock);
      s.cancel = on;
      UserRecMutex_Unlock(&s.syncLock);
   }
   /* A new session after the fixture's (cancelled and closed). */
   void Reopen()
   {
      ASSERT_TRUE(ILib_CancelReplay());
      ASSERT_TRUE(ILib_Close());
      ASSERT_TRUE(ILib_Open(plugin_.hwnd()));
   }
};

TEST_F(ControlTest, OpenSendsTheLogPathWhenTheLogHasAFile)
{
   LogCapture log;   /* the process log has its file from here on */
   ASSERT_NE(Log_GetFileName(), nullptr);
   ASSERT_TRUE(ILib_Close());
   plugin_.Take();
   ASSERT_TRUE(ILib_Open(plugin_.hwnd()));
   /* Sent: handled on the window's thread before the open returned. */
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{std::string("log path ") +
                                                       Log_GetFileName()});
   EXPECT_FALSE(plugin_.wrongThread);
}

TEST_F(ControlTest, PrepareRefusals)
{
   uint32_t error[2] = {0, 0};
   /* One session at a time. */
   EXPECT_FALSE(ILib_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, plugin_.hwnd(),
                                    "", error));
   ILibGet().prepareRunning = true;
   EXPECT_FALSE(ILib_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, plugin_.hwnd(),
                                    "", error));
   EXPECT_EQ(error[0], 3030u);
   ILibGet().prepareRunning = false;
   SetCancel(true);
   EXPECT_FALSE(ILib_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, plugin_.hwnd(),
                                    "", error));
   EXPECT_EQ(error[0], 3017u);
   SetCancel(false);
   /* The core's "no such checkpoint" becomes the automation API's error. */
   ASSERT_NO_FATAL_FAILURE(Reopen());
   EXPECT_FALSE(ILib_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", "snap", plugin_.hwnd(),
                                    "", error));
   EXPECT_EQ(error[0], 13003u);
   EXPECT_EQ(error[1], 0u);
}

TEST_F(ControlTest, ProcessListEndsWithNoMoreFiles)
{
   dbl_.script(ToviSession::Monitor("int-fprocinfo").c_str(),
               ToviSession::Output("0000002a,app.exe").c_str());
   dbl_.script(ToviSession::Monitor("int-nprocinfo").c_str(), ToviSession::Output("l").c_str());
   uint32_t pid = 0;
   char name[16];
   EXPECT_EQ(ILib_GetProcInfo(1, &pid, name, sizeof name), 0u);
   EXPECT_EQ(pid, 42u);
   EXPECT_STREQ(name, "app.exe");
   EXPECT_EQ(ILib_GetProcInfo(0, &pid, name, sizeof name), 18u);
   EXPECT_FALSE(ILib_SetExecToRelTime(100, 1));
}

TEST_F(ControlTest, CancelTwiceStartsOneThread)
{
   LogCapture log;
   EXPECT_TRUE(ILib_CancelReplay());
   EXPECT_TRUE(ILib_CancelReplay());
   ASSERT_TRUE(ILib_Close());
   EXPECT_EQ(log.Count("Created thread"), 1u);
   EXPECT_EQ(log.Count("Failed to call ILib_CancelReplay, because it was already called"), 1u);
   EXPECT_TRUE(log.Has("ILibCancelReplayThread => 0x0"));
   ASSERT_TRUE(ILib_Open(plugin_.hwnd()));
}

TEST_F(ControlTest, DuringACancelEveryLongOperationFailsWithItsOwnMessage)
{
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   Debug([](NativeDebugger &d) { d.Wait(); });
   LogCapture log;
   SetCancel(true);
   Debug([](NativeDebugger &d) {
      uint8_t buffer[4];
      uint32_t done = 0;
      EXPECT_FALSE(PlatDebugApi_ReadProcessMemory(d.info.process, 0x401000, buffer, 4, &done));
      EXPECT_EQ(PlatError_GetLast(), 998u);
      DEBUG_EVENT e;
      EXPECT_FALSE(PlatDebugApi_WaitForDebugEvent(&e, 10));
      EXPECT_EQ(PlatError_GetLast(), 121u);
      EXPECT_FALSE(PlatDebugApi_ContinueDebugEvent(kPid, kMain, 0));
      CONTEXT c;
      c.ContextFlags = CONTEXT_CONTROL;
      EXPECT_FALSE(PlatDebugApi_GetThreadContext(d.ThreadOf(kMain), &c));
      EXPECT_EQ(PlatDebugApi_SuspendThread(d.ThreadOf(kMain)), 0xFFFFFFFFu);
      EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, kMain), 0u);
      uint32_t wow64 = 0;
      EXPECT_EQ((uint32_t)PlatDebugApi_NtQueryInformationProcess(d.info.process, 26, &wow64, 4,
                                                                 nullptr),
                0xC0000022u);
   });
   EXPECT_FALSE(ILib_SnapshotTake("a", "b"));
   EXPECT_EQ(ILib_GetProcInfo(1, nullptr, nullptr, 0), 31u);
   EXPECT_FALSE(ILib_StartDebugging("C:\\prog\\app.exe", kPid));
   SetCancel(false);
   for (const char *name :
        {"ILib_ReadProcessMemory", "ILib_WaitForDebugEvent", "ILib_ContinueDebugEvent",
         "ILib_GetThreadContext", "ILib_SuspendThread", "ILib_OpenThread",
         "ILib_NtQueryInformationProcess", "ILib_SnapshotTake", "ILib_GetProcInfo",
         "ILib_StartDebugging"}) {
      EXPECT_TRUE(log.Has(std::string("Failing ") + name + " because a cancel is going on."))
         << name;
   }
}

TEST_F(ControlTest, ACancelWaitsForTheDebuggersWait)
{
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   Debug([](NativeDebugger &d) {
      d.Wait();
      d.Continue();
   });
   LogCapture log;
   bool delivered = true;
   debug_.RunAsync([&delivered] {
      DEBUG_EVENT e;
      delivered = PlatDebugApi_WaitForDebugEvent(&e, 2000) != 0;
   });
   /* The wait is a long operation from its start: the cancel must wait for its end. */
   ILibState &s = ILibGet();
   for (;;) {
      UserRecMutex_Lock(&s.syncLock);
      int32_t running = s.longOperations;
      UserRecMutex_Unlock(&s.syncLock);
      if (running > 0) {
         break;
      }
      std::this_thread::yield();
   }
   EXPECT_TRUE(ILib_CancelReplay());
   debug_.Join();
   EXPECT_FALSE(delivered);
   ASSERT_TRUE(ILib_Close());
   EXPECT_TRUE(log.Has("ILibCancelReplayThread => 0x0"));
   EXPECT_EQ(ILibGet().session, nullptr);
   EXPECT_EQ(ILibGet().current, nullptr);
   ASSERT_TRUE(ILib_Open(plugin_.hwnd()));
}

/* The PE fixtures at the host place of "C:\Windows". */
std::string
Fixtures(ToviDouble &dbl)
{
   std::string dir = dbl.root->path("drives/c/Windows");
   std::filesystem::create_directories(dir);
   std::string cmd = std::string(PQ_DEBIAN_PYTHON) + " " + PE_FIXTURES_SCRIPT + " " + dir;
   EXPECT_EQ(system(cmd.c_str()), 0);
   return dir;
}

TEST_F(ControlTest, TheModuleLocatorFindsAsksAndGivesUp)
{
   std::string dir = Fixtures(dbl_);
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   Debug([](NativeDebugger &d) {
      d.Wait();
      d.Continue();
   });
   plugin_.Take();
   struct Case {
      std::string guestName;
      std::string answer;                   /* to the question, when one is asked */
      std::vector<std::string> messages;    /* at the window */
      std::string delivered;                /* the name the debugger reads */
   } cases[] = {
      /* Not found, the add-in answers nothing: the search ends. */
      {"C:\\Windows\\rsds.dll", "",
       {"signal 8 rsds.dll", "signal 9 C:\\Windows\\rsds.dll"},
       "< \"C:\\Windows\\rsds.dll\" not found on host >"},
      /* Not found, the add-in names a directory: found there, kept for the next search. */
      {"C:\\Windows\\rsds.dll", dir,
       {"signal 8 rsds.dll", "signal 10 C:\\Windows\\rsds.dll " + dir + "\\rsds.dll 1"},
       dir + "\\rsds.dll"},
      {"C:\\Windows\\nb10.dll", "",
       {"signal 10 C:\\Windows\\nb10.dll " + dir + "\\nb10.dll 1"}, dir + "\\nb10.dll"},
      /* A long name is cut to the buffer. */
      {"C:\\" + std::string(250, 'x') + ".dll", "",
       {"signal 8 " + std::string(250, 'x') + ".dll",
        "signal 9 C:\\" + std::string(250, 'x') + ".dll"},
       ("< \"C:\\" + std::string(250, 'x') + ".dll\" not found on host >").substr(0, 260)},
   };
   uint32_t base = 0x10000000;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.guestName.substr(0, 24));
      std::string name = ToviSession::Hex(c.guestName);
      dbl_.script("m500000,4", ToviSession::HexLE(0x600000, 4).c_str());
      dbl_.script("m600000,105", (name + std::string(2 * 261 - name.size(), '0')).c_str());
      plugin_.answer = c.answer;
      Push(ToviEvents::LoadDll(At(kMain), base, 0x500000, false));
      base += 0x10000;
      std::u16string read;
      Debug([&read](NativeDebugger &d) {
         /* The loader breakpoint that the second load brings comes first. */
         while (d.Wait() && d.event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            d.Continue();
         }
         uint32_t pointer = 0;
         d.Read(d.event.u.LoadDll.lpImageName, &pointer, 4);
         char16_t text[261] = {};
         d.Read(pointer, text, sizeof text);
         read = text;
         d.Continue();
      });
      EXPECT_TRUE(dbg_.event.u.LoadDll.fUnicode);
      std::u16string expected(c.delivered.begin(), c.delivered.end());
      EXPECT_EQ(read, expected);
      ASSERT_TRUE(plugin_.WaitFor(c.messages));
      EXPECT_EQ(plugin_.Take(), c.messages);
   }
   EXPECT_FALSE(plugin_.wrongThread);
}

TEST_F(ControlTest, TheProgramsHostImageIsFoundInItsOwnDirectory)
{
   std::string dir = Fixtures(dbl_);
   ASSERT_TRUE(ILib_StartDebugging("C:\\Windows\\rsds.dll", kPid));
   auto record = [] {
      ILibAttachRecord *r = (ILibAttachRecord *)calloc(1, sizeof(ILibAttachRecord));
      r->event = (DEBUG_EVENT *)calloc(1, sizeof(DEBUG_EVENT));
      r->event->dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
      r->event->u.CreateProcessInfo.lpBaseOfImage = 0x10000000;
      r->programPath = strdup("C:\\Windows\\rsds.dll");
      r->programName = strdup("rsds.dll");
      return r;
   };
   ILibExeVersionResult result{};
   EXPECT_TRUE(ILib_ExeVersionCheck(record(), &result));
   EXPECT_STREQ(result.programPath, "C:\\Windows\\rsds.dll");
   ASSERT_NE(result.hostPath, nullptr);
   EXPECT_STREQ(result.hostPath, "C:\\Windows\\rsds.dll");
   /* The guest's debug records could not be read for the comparison. */
   EXPECT_EQ(result.unverified, 1);
   free(result.programPath);
   free(result.hostPath);
   /* No question to the add-in was asked. */
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{});
   /* During a cancel: empty texts, unverified, and the record stays the caller's. */
   SetCancel(true);
   ILibAttachRecord *kept = record();
   EXPECT_FALSE(ILib_ExeVersionCheck(kept, &result));
   SetCancel(false);
   EXPECT_STREQ(result.programPath, "");
   EXPECT_STREQ(result.hostPath, "");
   EXPECT_EQ(result.unverified, 1);
   free(result.programPath);
   free(result.hostPath);
   free(kept->event);
   free(kept->programPath);
   free(kept->programName);
   free(kept);
}

TEST_F(ControlTest, TheCoresCallbacksBecomeMessages)
{
   const TOVICallbacks &cb = TOVIChannelGet().callbacks;
   ASSERT_NE(cb.lostQorConnection, nullptr);
   cb.lostQorConnection();
   cb.guestGoingLive();       /* no process yet: before its beginning */
   cb.driverIncompatible();
   cb.status(4, 5, 6);
   const std::vector<std::string> callbacks = {"signal 5", "signal 3", "signal 7",
                                               "message 20 4 5", "message 21 6 0"};
   ASSERT_TRUE(plugin_.WaitFor(callbacks));
   EXPECT_EQ(plugin_.Take(), callbacks);
   /* A process: going live ends it early. */
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   plugin_.Take();
   cb.guestGoingLive();
   ASSERT_TRUE(plugin_.WaitFor({"signal 6"}));
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{"signal 6"});
   /* After a cancel the add-in is not asked to end the session. */
   ASSERT_TRUE(ILib_CancelReplay());
   LogCapture log;
   cb.lostQorConnection();
   EXPECT_TRUE(log.Has("Not requesting termination from plugin."));
   /* The connecting thread's id lives from the connection's begin to its issue. */
   cb.connectBegin();
   EXPECT_EQ(iLibConnectingThread.load(), PlatThread_GetCurrentId());
   cb.connectIssued();
   EXPECT_EQ(iLibConnectingThread.load(), 0u);
}

TEST(ToviDllExports, TheControlApiAndTheWin32View)
{
   void *lib = dlopen(TOVI_DLL, RTLD_NOW | RTLD_LOCAL);
   ASSERT_NE(lib, nullptr) << dlerror();
   for (const char *name :
        {"ILib_Open", "ILib_Close", "ILib_SetActive", "ILib_SetContinueDirection",
         "ILib_SetHostSearchPath", "ILib_SetExecToRelTime", "ILib_Connect", "ILib_Disconnect",
         "ILib_PrepareToDebug", "ILib_StartDebugging", "ILib_AttachToProcess",
         "ILib_CancelReplay", "ILib_GetProcInfo", "ILib_SnapshotTake", "ILib_IgnoreProcess",
         "ILib_ExeVersionCheck", "TOVIWin_PrepareToDebug", "TOVIWin_GetNextEvent",
         "TOVIWin_Cancel"}) {
      EXPECT_NE(dlsym(lib, name), nullptr) << name;
   }
   /* The replacements stay inside: callers reach them through the table only. */
   for (const char *name : {"ILib_ReadProcessMemory", "ILib_WaitForDebugEvent", "ST_EventOpen",
                            "TOVIWinRecordEvent"}) {
      EXPECT_EQ(dlsym(lib, name), nullptr) << name;
   }
   /* Left loaded: its static objects stay reachable for LeakSanitizer. */
}

}  // namespace
