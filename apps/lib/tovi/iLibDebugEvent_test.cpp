/*
 * iLibDebugEvent_test.cpp --
 *
 *    Running backwards through the debug-event replacement: a table of
 *    what the debugger receives as the recorded events come back in
 *    reverse (threads that come back to life with new handles and end
 *    again with their recorded exit codes, one exit crossed both ways),
 *    and the stop at the beginning of the process that turns the
 *    direction forwards, again at every reverse continue.
 */

#include "lib/tovi/iLibReplayTest.h"
#include "lib/tovi/toviStateTracker.h"
#include "lib/tovi/toviWinInt.h"

#include <deque>
#include <set>

using namespace ILibReplay;
using ToviEvents::At;

namespace {

/* The recorded events handed back by the reverse execution, with their direction. */
std::deque<std::pair<std::string, int>> replayed;

int
ReplaySource(char **text, size_t *length, int *direction, int)
{
   if (replayed.empty()) {
      return TOVI_TIMEOUT;
   }
   *text = strdup(replayed.front().first.c_str());
   *length = replayed.front().first.size();
   *direction = replayed.front().second;
   replayed.pop_front();
   return TOVI_SUCCESS;
}

int
FreeReplayed(char *text, size_t)
{
   free(text);
   return TOVI_SUCCESS;
}

class ReverseTest : public ReplayTest {
protected:
   void TearDown() override
   {
      TOVIWinSetEventSource(nullptr, nullptr);
      replayed.clear();
      ReplayTest::TearDown();
   }
};

TEST_F(ReverseTest, CreationsAndExitsBackwardsAndTheBeginningOfTheProcess)
{
   ASSERT_NO_FATAL_FAILURE(StartProgram());
   const ToviEvents::Message created2 = ToviEvents::CreateThread(At(2), 0x7ffde000, 0x401200);
   const ToviEvents::Message exited2 = ToviEvents::ExitThread(At(2), 7);
   const ToviEvents::Message created3 = ToviEvents::CreateThread(At(3), 0x7ffdd000, 0x401300);
   const ToviEvents::Message loadB = ToviEvents::LoadDll(At(kMain), 0x7c800000, 0, false);
   Push(ToviEvents::LoadDll(At(kMain), 0x7c900000, 0, false));
   Push(loadB);
   Push(created2);
   Push(exited2);
   Push(created3);
   Debug([](NativeDebugger &d) {
      for (int i = 0; i < 7; i++) {
         d.Wait();
         if (i < 6) {
            d.Continue();
         }
      }
   });
   ASSERT_EQ(dbg_.event.dwDebugEventCode, CREATE_THREAD_DEBUG_EVENT);
   ASSERT_EQ(dbg_.event.dwThreadId, 3u);
   dbg_.log.clear();
   /*
    * The two image loads' signals reach the plug-in's window on its own
    * thread; they are taken below, before the signal of the beginning.
    */
   const std::vector<std::string> imagesNotFound = {"signal 9 Image at 0x7c900000",
                                                    "signal 9 Image at 0x7c800000"};
   ASSERT_TRUE(plugin_.WaitFor(imagesNotFound));

   /* Backwards from here; the reverse execution hands the recorded events back. */
   ASSERT_TRUE(ILib_SetContinueDirection(0));
   TOVIWinSetEventSource(ReplaySource, FreeReplayed);
   DEBUG_EVENT exit2;
   memset(&exit2, 0, sizeof exit2);
   exit2.dwDebugEventCode = EXIT_THREAD_DEBUG_EVENT;
   exit2.dwProcessId = kPid;
   exit2.dwThreadId = 2;
   struct Step {
      const ToviEvents::Message *event;
      int direction;
      const char *delivered;   /* the debugger's log line of it */
      int32_t open, close;     /* thread 2's node after it; -1: freed */
   } steps[] = {
      {&created3, 0, "EXIT_THREAD pid=42 tid=3 code=0", 1, 1},
      {&exited2, 0, "CREATE_THREAD pid=42 tid=2 thread=h7 tls=0x7ffde000 start=0x401200", 1, 0},
      {&exited2, 1, "EXIT_THREAD pid=42 tid=2 code=7", 1, 1},
      {&exited2, 0, "CREATE_THREAD pid=42 tid=2 thread=h8 tls=0x7ffde000 start=0x401200", 1, 0},
      {&created2, 0, "EXIT_THREAD pid=42 tid=2 code=7", -1, -1},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.delivered);
      replayed.emplace_back(s.event->Body(), s.direction);
      Debug([](NativeDebugger &d) {
         d.log.clear();
         d.Continue();
         d.log.clear();
         d.Wait();
      });
      ASSERT_EQ(dbg_.log.size(), 1u);
      EXPECT_EQ(dbg_.log[0], s.delivered);
      STNode *node = ST_FindNode(stThreadHandlers.match, &exit2);
      if (s.open < 0) {
         EXPECT_EQ(node, nullptr);
      } else {
         ASSERT_NE(node, nullptr);
         EXPECT_EQ(node->openCount, s.open);
         EXPECT_EQ(node->closeCount, s.close);
      }
   }
   /* Going backwards over threads' events tells the window nothing. */
   EXPECT_EQ(plugin_.Take(), (std::vector<std::string>{kAttached, imagesNotFound[0],
                                                       imagesNotFound[1]}));

   /* Backwards past the second DLL load: the beginning of the process. */
   replayed.emplace_back(loadB.Body(), 0);
   Debug([](NativeDebugger &d) {
      d.Continue();
      d.log.clear();
      d.Wait();
   });
   EXPECT_EQ(dbg_.Text(), "EXCEPTION pid=42 tid=1 code=0x80000004 addr=0x401000 params=[] first=1\n");
   EXPECT_EQ(TOVI_GetExecutionDirection(), TOVI_DIRECTION_FORWARD);
   ASSERT_TRUE(plugin_.WaitFor({"signal 1"}));
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{"signal 1"});
   /* A reverse continue there stops there again, without moving the guest. */
   ASSERT_TRUE(ILib_SetContinueDirection(0));
   Commands();
   Debug([](NativeDebugger &d) {
      d.log.clear();
      d.Continue();
      d.Wait();
   });
   EXPECT_EQ(dbg_.Text(), "ContinueDebugEvent 42 1 -> 1\n"
                          "EXCEPTION pid=42 tid=1 code=0x80000004 addr=0x401000 params=[] first=1\n");
   EXPECT_EQ(TOVI_GetExecutionDirection(), TOVI_DIRECTION_FORWARD);
   ASSERT_TRUE(plugin_.WaitFor({"signal 1"}));
   EXPECT_EQ(plugin_.Take(), std::vector<std::string>{"signal 1"});
   EXPECT_FALSE(HasLine(Commands(), "c"));
}

}  // namespace

namespace {

class AttachedTest : public ReplayTest {};

TEST_F(AttachedTest, AttachedUnknownUnloadsAreNotDeliveredAndThreadNamesAreTheDebuggers)
{
   dbl_.script(ToviSession::Monitor("int-attach 42").c_str(), "OK");
   ASSERT_TRUE(ILib_AttachToProcess("C:\\prog\\app.exe", kPid));
   EXPECT_TRUE(HasLine(Commands(), ToviSession::Monitor("int-attach 42")));
   Push(ToviEvents::CreateProcess(At(kMain), 0x400000, 0x7ffdf000, 0x401000));
   ASSERT_TRUE(plugin_.WaitFor({kAttached}));
   Debug([](NativeDebugger &d) {
      d.Create(u"C:\\prog\\app.exe");
      d.Resume(d.info.thread);
      d.Wait();
      d.Continue();
   });
   /* An unload of a DLL the session never saw loaded, while attached: not delivered. */
   Push(ToviEvents::UnloadDll(At(kMain), 0x6f000000));
   /* A thread-naming exception naming "the calling thread" (-1). */
   Push(ToviEvents::Exception(At(kMain), 0x406D1388u, 0x401100, {0x1000, 0x402000, 0xFFFFFFFF, 0}));
   Debug([](NativeDebugger &d) {
      d.log.clear();
      d.Wait();
   });
   EXPECT_EQ(dbg_.Text(), "EXCEPTION pid=42 tid=1 code=0x406d1388 addr=0x401100 "
                          "params=[4096,4202496,1,0] first=1\n");
}

}  // namespace
