/*
 * iLibReplace_test.cpp --
 *
 *    The process, thread, memory and handle replacements as the tests'
 *    native debugger meets them at the loader breakpoint of a scripted
 *    recording: memory reads and their refusals, writes taken as
 *    breakpoints, contexts and the requests a context change stands for
 *    (watchpoints, single steps), DR6 from watch hits, suspensions, handles
 *    and the native queries, and the platform's own answers while the
 *    interposition is off.
 */

#include "lib/tovi/iLibReplayTest.h"
#include "testsupport/logCapture.h"

using namespace ILibReplay;
using ToviEvents::At;

namespace {

class ReplaceTest : public ReplayTest {
protected:
   /* The program started and stopped at its loader breakpoint. */
   void AtLoaderBreakpoint()
   {
      /* The main thread's environment block: its stack from 0x130000 down to 0x12d000. */
      dbl_.script("m7ffdf004,8", "0000130000d01200");
      ASSERT_NO_FATAL_FAILURE(StartProgram());
      Push(ToviEvents::LoadDll(At(kMain), 0x7c900000, 0, false));
      Push(ToviEvents::LoadDll(At(kMain), 0x7c800000, 0, false));
      Debug([](NativeDebugger &d) {
         for (int i = 0; i < 3; i++) {
            d.Wait();
            d.Continue();
         }
         d.Wait();
      });
      ASSERT_EQ(dbg_.event.u.Exception.ExceptionRecord.ExceptionCode, EXCEPTION_BREAKPOINT);
      /* The attach record and the two modules not found on the host. */
      ASSERT_TRUE(plugin_.WaitFor(
         {kAttached, "signal 9 Image at 0x7c900000", "signal 9 Image at 0x7c800000"}));
      plugin_.Take();
      Commands();
   }
   /* A watch hit reported by the stub as a single step of the main thread. */
   void Hit(uint64_t address)
   {
      Debug([](NativeDebugger &d) { d.Continue(); });
      Push(ToviEvents::Exception(At(kMain), EXCEPTION_SINGLE_STEP, 0x401010, {}, {address}));
      Debug([](NativeDebugger &d) { d.Wait(); });
   }
   CONTEXT Get(uint32_t flags)
   {
      CONTEXT c;
      Debug([&](NativeDebugger &d) {
         memset(&c, 0xAA, sizeof c);
         c.ContextFlags = flags;
         EXPECT_TRUE(PlatDebugApi_GetThreadContext(d.ThreadOf(kMain), &c));
      });
      return c;
   }
   bool Set(const CONTEXT &c)
   {
      bool ok = false;
      Debug([&](NativeDebugger &d) { ok = d.SetContext(c); });
      return ok;
   }
};

TEST_F(ReplaceTest, MemoryReadsAndTheirRefusals)
{
   dbl_.script("m7ffdf004,8", "0000130000d01200");
   dbl_.script("m130010,4", "E01");
   dbl_.script("m500000,8", "E01");
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   Debug([](NativeDebugger &d) {
      ASSERT_TRUE(d.Wait());   /* CREATE_PROCESS: the threads' stacks are read */
      uint8_t buffer[8];
      uint32_t done = 99;
      memset(buffer, 0xAA, sizeof buffer);
      EXPECT_FALSE(PlatDebugApi_ReadProcessMemory(d.info.process, 0xFFFF, buffer, 4, &done));
      EXPECT_EQ(PlatError_GetLast(), 998u);
      EXPECT_EQ(done, 0u);
      EXPECT_EQ(buffer[0], 0);
      /* An address in a thread's stack base page that the recording lacks. */
      EXPECT_FALSE(PlatDebugApi_ReadProcessMemory(d.info.process, 0x130010, buffer, 4, &done));
      EXPECT_EQ(PlatError_GetLast(), 998u);
      EXPECT_EQ(done, 0u);
      /* Absent from the recording, before the loader exception was handled: zeros, whole. */
      memset(buffer, 0xAA, sizeof buffer);
      EXPECT_TRUE(PlatDebugApi_ReadProcessMemory(d.info.process, 0x500000, buffer, 8, &done));
      EXPECT_EQ(done, 8u);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), std::vector<uint8_t>(8, 0));
   });
}

TEST_F(ReplaceTest, WritesAreBreakpoints)
{
   ASSERT_NO_FATAL_FAILURE(AtLoaderBreakpoint());
   Debug([](NativeDebugger &d) {
      uint8_t two[2] = {0xCC, 0xCC};
      uint32_t done = 0;
      EXPECT_FALSE(PlatDebugApi_WriteProcessMemory(d.info.process, 0x401050, two, 2, &done));
      EXPECT_EQ(PlatError_GetLast(), 5u);
      /* The stub refuses: the add-in hears of it. */
      EXPECT_FALSE(d.Write(0x401050, 0xCC));
   });
   EXPECT_TRUE(HasLine(Commands(), "Z1,401050,1"));
   ASSERT_TRUE(plugin_.WaitFor({"signal 11"}));
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{"signal 11"});
   dbl_.script("Z1,401050,1", "OK");
   dbl_.script("z1,401050,1", "OK");
   Debug([](NativeDebugger &d) {
      EXPECT_TRUE(d.Write(0x401050, 0xCC));
      EXPECT_TRUE(d.Write(0x401050, 0x55));
      /* A byte where no breakpoint is: accepted, nothing sent. */
      EXPECT_TRUE(d.Write(0x401060, 0x55));
   });
   std::string sent = Commands();
   EXPECT_TRUE(HasLine(sent, "Z1,401050,1"));
   EXPECT_TRUE(HasLine(sent, "z1,401050,1"));
   EXPECT_EQ(sent.find("401060"), std::string::npos);
}

TEST_F(ReplaceTest, ContextsForEachFlagGroup)
{
   ASSERT_NO_FATAL_FAILURE(AtLoaderBreakpoint());
   struct Case {
      uint32_t flags;
      bool floatZeroed;   /* FloatSave written */
      bool debugWritten;  /* Dr0-Dr7 written */
   } cases[] = {
      {CONTEXT_CONTROL, false, false},
      {CONTEXT_CONTROL | CONTEXT_FLOATING_POINT, true, false},
      {CONTEXT_DEBUG_REGISTERS, false, true},
      {CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT |
          CONTEXT_DEBUG_REGISTERS,
       true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      CONTEXT got = Get(c.flags);
      /* The registers come whatever the flags say; the flags stay as they were. */
      EXPECT_EQ(got.ContextFlags, c.flags);
      EXPECT_EQ(got.Eip, 0x401000u);
      EXPECT_EQ(got.Eax, 0x11u);
      EXPECT_EQ(got.SegFs, 0x3bu);
      EXPECT_EQ(got.FloatSave.ControlWord, c.floatZeroed ? 0u : 0xAAAAAAAAu);
      EXPECT_EQ(got.Dr7, c.debugWritten ? 0u : 0xAAAAAAAAu);
      EXPECT_EQ(got.ExtendedRegisters[0], 0xAA);
   }
   /* The trap flag is the thread's single-step flag. */
   CONTEXT c = Get(CONTEXT_CONTROL);
   EXPECT_EQ(c.EFlags & EFLAGS_TRAP, 0u);
   c.EFlags |= EFLAGS_TRAP;
   EXPECT_TRUE(Set(c));
   EXPECT_EQ(Get(CONTEXT_CONTROL).EFlags & EFLAGS_TRAP, EFLAGS_TRAP);
   /* A reverse single step does not move the guest: the same address again, no stub command. */
   EXPECT_TRUE(ILib_SetContinueDirection(0));
   Commands();
   Debug([](NativeDebugger &d) {
      d.Continue();
      d.Wait();
   });
   EXPECT_EQ(dbg_.event.u.Exception.ExceptionRecord.ExceptionCode, EXCEPTION_SINGLE_STEP);
   EXPECT_EQ(dbg_.event.u.Exception.ExceptionRecord.ExceptionAddress, 0x401000u);
   EXPECT_FALSE(HasLine(Commands(), "s"));
}

TEST_F(ReplaceTest, ContextChangesAreTakenForWhatTheyMean)
{
   ASSERT_NO_FATAL_FAILURE(AtLoaderBreakpoint());
   LogCapture log;
   CONTEXT c = Get(CONTEXT_INTEGER);
   c.Eax = 0x99;
   EXPECT_TRUE(Set(c));
   EXPECT_TRUE(log.Has("Unsupported register update TOVI_REG_EAX: 0x99 (old: 0x11)"));
   /* DR0 and DR7 enabling a 4-byte write watchpoint: one watchpoint set. */
   dbl_.script("Z2,403000,4", "OK");
   c = Get(CONTEXT_DEBUG_REGISTERS);
   c.Dr0 = 0x403000;
   c.Dr7 = 0x1u | (0x1u << 16) | (0x3u << 18);
   Commands();
   EXPECT_TRUE(Set(c));
   EXPECT_EQ(Count(Commands(), "Z2,403000,4"), 1u);
   EXPECT_TRUE(Set(c));
   EXPECT_TRUE(log.Has("Not setting context for thread 1 since no wpts changed"));
   std::string again = Commands();
   EXPECT_EQ(Count(again, "Z2,403000,4"), 0u);
   EXPECT_FALSE(HasLine(again, "g"));

   /* A hit outside every watched range: DR6 bit 14 and the breakpoint rewind. */
   Hit(0x999999);
   EXPECT_EQ(Get(CONTEXT_DEBUG_REGISTERS).Dr6, 0x4000u);
   /* Rewinding EIP by one is then accepted silently. */
   Registers(0x401011);
   LogCapture rewind;
   c = Get(CONTEXT_CONTROL);
   c.Eip = 0x401010;
   EXPECT_TRUE(Set(c));
   EXPECT_TRUE(rewind.Has("update eip after breakpoint"));
   EXPECT_FALSE(rewind.Has("Unsupported"));
}

TEST_F(ReplaceTest, WatchHitsBecomeDebugStatusBits)
{
   ASSERT_NO_FATAL_FAILURE(AtLoaderBreakpoint());
   dbl_.script("Z2,404000,4", "OK");
   struct Case {
      uint64_t hit;
      uint32_t dr6;
   } cases[] = {
      {0x404001, 0x2},        /* inside DR1's range: bit 1 only */
      {0x404004, 0x4000},     /* just past it: outside every range */
      {0x999999, 0x4000},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.hit);
      CONTEXT c = Get(CONTEXT_DEBUG_REGISTERS);
      c.ContextFlags = CONTEXT_DEBUG_REGISTERS;
      c.Dr1 = 0x404000;
      c.Dr6 = 0;
      c.Dr7 = (0x1u << 2) | (0x1u << 20) | (0x3u << 22);
      EXPECT_TRUE(Set(c));
      Hit(k.hit);
      EXPECT_EQ(Get(CONTEXT_DEBUG_REGISTERS).Dr6, k.dr6);
   }
}

TEST_F(ReplaceTest, SuspensionsHandlesAndQueries)
{
   ASSERT_NO_FATAL_FAILURE(AtLoaderBreakpoint());
   Debug([](NativeDebugger &d) {
      PlatHandle thread = d.ThreadOf(kMain);
      /* The guest stands at the event: suspensions are counted, no stub call. */
      for (uint32_t i = 0; i < 127; i++) {
         ASSERT_EQ(PlatDebugApi_SuspendThread(thread), i);
      }
      EXPECT_EQ(PlatDebugApi_SuspendThread(thread), 0xFFFFFFFFu);
      EXPECT_EQ(PlatError_GetLast(), 156u);
      for (uint32_t i = 127; i > 0; i--) {
         ASSERT_EQ(PlatDebugApi_ResumeThread(thread), i);
      }
      /* The environment's own threads are no debuggee's. */
      EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, PlatThread_GetCurrentId()), 0u);
      EXPECT_EQ(PlatError_GetLast(), 6u);
      PlatHandle opened = PlatDebugApi_OpenThread(0, 0, kMain);
      EXPECT_NE(opened, 0u);
      EXPECT_TRUE(PlatDebugApi_CloseHandle(opened));
      /* A library handle duplicated within the process works; to another process it does not. */
      PlatHandle copy = 0;
      ASSERT_TRUE(PlatDebugApi_DuplicateHandle(PLAT_CURRENT_PROCESS, thread, PLAT_CURRENT_PROCESS,
                                               &copy, 0, 0, PLAT_DUPLICATE_SAME_ACCESS));
      CONTEXT c;
      c.ContextFlags = CONTEXT_CONTROL;
      EXPECT_TRUE(PlatDebugApi_GetThreadContext(copy, &c));
      EXPECT_EQ(c.Eip, 0x401000u);
      EXPECT_TRUE(PlatDebugApi_CloseHandle(copy));
      EXPECT_FALSE(PlatDebugApi_DuplicateHandle(PLAT_CURRENT_PROCESS, thread, d.info.process,
                                                &copy, 0, 0, PLAT_DUPLICATE_SAME_ACCESS));
      /* The native queries. */
      uint32_t returned = 0;
      uint8_t small[2];
      EXPECT_EQ((uint32_t)PlatDebugApi_NtQueryInformationProcess(d.info.process, 26, small, 2,
                                                                 &returned),
                0xC0000023u);
      EXPECT_EQ(returned, 4u);
      THREAD_BASIC_INFORMATION basic;
      EXPECT_EQ(PlatDebugApi_NtQueryInformationThread(thread, 0, &basic, sizeof basic, &returned),
                0);
      EXPECT_EQ(returned, 28u);
      EXPECT_EQ(basic.ExitStatus, 259u);
      EXPECT_EQ(basic.TebBaseAddress, 0x7ffdf000u);
      EXPECT_EQ(basic.UniqueProcess, kPid);
      EXPECT_EQ(basic.UniqueThread, kMain);
      EXPECT_EQ((uint32_t)PlatDebugApi_NtQueryInformationThread(thread, 5, &basic, sizeof basic,
                                                                &returned),
                STATUS_NOT_IMPLEMENTED);
      /* While the core connects to the host, its thread gets no snapshot, active or not. */
      iLibConnectingThread = PlatThread_GetCurrentId();
      EXPECT_EQ(PlatDebugApi_CreateToolhelp32Snapshot(0, 1), 0xFFFFFFFFu);
      EXPECT_EQ(PlatError_GetLast(), 50u);
      iLibConnectingThread = 0;
   });
   EXPECT_FALSE(HasLine(Commands(), "qIntr;"));
   /* A suspension while the guest runs stops it. */
   dbl_.script("qIntr;", "OK");
   Debug([](NativeDebugger &d) {
      d.Continue();
      EXPECT_EQ(d.Suspend(d.ThreadOf(kMain)), 0u);
   });
   EXPECT_TRUE(HasLine(Commands(), "qIntr;"));
}

TEST_F(ReplaceTest, OnlyTheSessionsProgramWithADebugFlagIsFaked)
{
   ASSERT_TRUE(ILib_StartDebugging("C:\\prog\\app.exe", kPid));
   Debug([](NativeDebugger &) {
      struct Case {
         std::u16string application;
         uint32_t flags;
         bool faked;
      } cases[] = {
         {u"C:\\prog\\APP.EXE", PLAT_DEBUG_PROCESS, true},
         {u"D:\\other\\App.Exe", PLAT_DEBUG_ONLY_THIS_PROCESS, true},
         {u"C:\\prog\\app2.exe", PLAT_DEBUG_PROCESS, false},
         {u"app.exe", PLAT_DEBUG_PROCESS, false},
         {u"C:\\prog\\app.exe", 0, false},
      };
      for (const Case &c : cases) {
         std::u16string command = c.application;
         PlatStartupInfo startup{};
         PlatProcessInformation info{};
         PlatBool ok = PlatDebugApi_CreateProcessW(c.application.c_str(), command.data(),
                                                   nullptr, nullptr, 0, c.flags, nullptr, nullptr,
                                                   &startup, &info);
         EXPECT_EQ(ok != 0, c.faked);
         EXPECT_EQ(ILibHandle_IsValid(info.process), c.faked);
         if (c.faked) {
            EXPECT_EQ(info.processId, kPid);
            EXPECT_EQ(ILibGet().current->state, (uint32_t)ILIB_PROCESS_CREATED);
         }
      }
   });
}

TEST_F(ReplaceTest, InactiveCallsAreThePlatformsOwn)
{
   ASSERT_NO_FATAL_FAILURE(AtLoaderBreakpoint());
   ASSERT_TRUE(ILib_SetActive(0));
   Debug([](NativeDebugger &d) {
      uint8_t buffer[4];
      uint32_t done = 7;
      EXPECT_FALSE(PlatDebugApi_ReadProcessMemory(d.info.process, 0x401000, buffer, 4, &done));
      EXPECT_EQ(PlatError_GetLast(), 50u);
      DEBUG_EVENT e;
      EXPECT_FALSE(PlatDebugApi_WaitForDebugEvent(&e, 0));
      EXPECT_EQ(PlatError_GetLast(), 50u);
      EXPECT_EQ(PlatDebugApi_SuspendThread(d.ThreadOf(kMain)), 0xFFFFFFFFu);
   });
   EXPECT_EQ(Commands(), "");
   ASSERT_TRUE(ILib_SetActive(1));
}

}  // namespace
