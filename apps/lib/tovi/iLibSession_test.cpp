/*
 * iLibSession_test.cpp --
 *
 *    A native debugger debugs a scripted recording through the platform's
 *    debugging functions while the library serves them: the golden log of
 *    its calls and events from the faked process creation to the end of
 *    the process and its termination, with the stub commands and window
 *    messages they caused.
 */

#include "lib/tovi/iLibReplayTest.h"

using namespace ILibReplay;
using ToviEvents::At;

namespace {

class SessionTest : public ReplayTest {};

TEST_F(SessionTest, GoldenDebugLog)
{
   dbl_.script("m401000,4", "558bec83");
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{
                                "attach pid=42 tid=1 path=C:\\prog\\app.exe name=app.exe"});
   /* The creation and the first resume make no core call. */
   EXPECT_EQ(Commands(), "");
   Push(ToviEvents::LoadDll(At(kMain), 0x7c900000, 0, false));
   Push(ToviEvents::LoadDll(At(kMain), 0x7c800000, 0, false));
   Debug([](NativeDebugger &d) {
      d.Wait();   /* CREATE_PROCESS */
      d.Continue();
      d.Wait();   /* the first DLL */
      d.Continue();
      d.Wait();   /* the second DLL: the loader breakpoint is due */
      d.Continue();
      d.Wait();   /* the loader breakpoint */
      CONTEXT c;
      d.Context(CONTEXT_CONTROL | CONTEXT_INTEGER, &c);
      uint8_t code[4];
      d.Read(0x401000, code, sizeof code);
      d.SetWatchpoint(0x403000);
      d.Continue();
   });
   /*
    * The images' signals are posted; the main thread's exit further on is
    * sent, and a sent message is served before the posted ones still
    * queued: the window has these first.
    */
   ASSERT_TRUE(plugin_.WaitFor({"signal 9 Image at 0x7c900000", "signal 9 Image at 0x7c800000"}));
   Push(ToviEvents::Exception(At(kMain), EXCEPTION_SINGLE_STEP, 0x401010, {}, {0x403002}));
   Debug([](NativeDebugger &d) {
      d.Wait();
      CONTEXT c;
      d.Context(CONTEXT_DEBUG_REGISTERS, &c);
      d.Continue();
   });
   Push(ToviEvents::CreateThread(At(2), 0x7ffde000, 0x401200));
   Push(ToviEvents::ExitThread(At(2), 7));
   Push(ToviEvents::CreateThread(At(3), 0x7ffdd000, 0x401300));
   Push(ToviEvents::DebugString(At(kMain), 0x402000, false, 5));
   Push(ToviEvents::ExitThread(At(kMain), 3));
   Push(ToviEvents::ExitThread(At(3), 4));
   Debug([](NativeDebugger &d) {
      for (int i = 0; i < 4; i++) {
         d.Wait();
         d.Continue();
      }
      /* The main thread's exit is no event: the next is the end of the process. */
      d.Wait();
      d.Continue();
      d.Wait();   /* every forward continue stops there again */
      d.Terminate(9);
      d.Terminate(9);
      d.Wait();
      d.Wait(10, 1);
   });
   EXPECT_EQ(dbg_.Text(),
             "CreateProcessW -> 1 pid=42 tid=1 process=h1 thread=h2\n"
             "ResumeThread h2 -> 1\n"
             "CREATE_PROCESS pid=42 tid=1 process=h3 thread=h4 base=0x400000 tls=0x7ffdf000 "
             "start=0x401000\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "LOAD_DLL pid=42 tid=1 base=0x7c900000 name=0x7ff0abc8 unicode=1\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "LOAD_DLL pid=42 tid=1 base=0x7c800000 name=0x7ff0abc8 unicode=1\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "EXCEPTION pid=42 tid=1 code=0x80000003 addr=0x7c901230 params=[0,0,1] first=1\n"
             "GetThreadContext h4 0x10003 -> 1 eip=0x401000 esp=0x12ff00 eflags=0x202 dr6=0x0 "
             "dr7=0x0\n"
             "ReadProcessMemory 0x401000 4 -> 1 read=4 error=0 first=0x55\n"
             "GetThreadContext h4 0x10010 -> 1 eip=0x401000 esp=0x12ff00 eflags=0x202 dr6=0x0 "
             "dr7=0x0\n"
             "SetThreadContext h4 0x10010 -> 1\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "EXCEPTION pid=42 tid=1 code=0x80000004 addr=0x401010 params=[] first=1\n"
             "GetThreadContext h4 0x10010 -> 1 eip=0x401000 esp=0x12ff00 eflags=0x202 dr6=0x1 "
             "dr7=0xd0001\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "CREATE_THREAD pid=42 tid=2 thread=h5 tls=0x7ffde000 start=0x401200\n"
             "ContinueDebugEvent 42 2 -> 1\n"
             "EXIT_THREAD pid=42 tid=2 code=7\n"
             "ContinueDebugEvent 42 2 -> 1\n"
             "CREATE_THREAD pid=42 tid=3 thread=h6 tls=0x7ffdd000 start=0x401300\n"
             "ContinueDebugEvent 42 3 -> 1\n"
             "OUTPUT_DEBUG_STRING pid=42 tid=1 addr=0x402000 length=5\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "EXCEPTION pid=42 tid=3 code=0x80000004 addr=0x401000 params=[] first=1\n"
             "ContinueDebugEvent 42 3 -> 1\n"
             "EXCEPTION pid=42 tid=3 code=0x80000004 addr=0x401000 params=[] first=1\n"
             "TerminateProcess h1 9 -> 1\n"
             "TerminateProcess h1 9 -> 1\n"
             "EXIT_PROCESS pid=42 tid=1 code=9\n"
             "WaitForDebugEvent -> 0 error=0\n");
   const std::vector<std::string> messages = {
      "signal 9 Image at 0x7c900000",
      "signal 9 Image at 0x7c800000",
      "main thread 1 exit 3",
      "signal 0",
      "signal 0",
   };
   ASSERT_TRUE(plugin_.WaitFor(messages));
   EXPECT_FALSE(plugin_.wrongThread);
   EXPECT_EQ(plugin_.Take(), messages);
   /* The watchpoint went to the stub once. */
   EXPECT_NE(Commands().find("Z2,403000,4\n"), std::string::npos);
}

}  // namespace
