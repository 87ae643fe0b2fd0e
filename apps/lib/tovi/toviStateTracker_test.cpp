/*
 * toviStateTracker_test.cpp --
 *
 *    The open-object state tracker: what the debugger receives for each
 *    creation and exit fed forwards and backwards, as tables of steps
 *    (the event, its direction, the delivery, the node's counts).
 */

#include "lib/tovi/toviStateTracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "sync/userlock.h"

namespace {

// Feeds hand-built debug events to the state tracker and checks both the event written back and
// the node left in its list. The builders make the incoming events. The fixture brings up the
// tracker with one process object, and Feed hands a single event to the opening or closing entry
// point. The tracker's list and the handle table are global, so TearDown empties them and each
// test starts with no nodes.
constexpr uint32_t kPid = 300;
// Incoming events carry this id while deliveries must carry kPid, so an output that merely copied
// the input (77 instead of 300) fails.
constexpr uint32_t kCorePid = 77;

// The whole event is zeroed first, so any union field that a test doesn't set reads as zero.
DEBUG_EVENT
Event(uint32_t code, uint32_t tid)
{
   DEBUG_EVENT e;
   memset(&e, 0, sizeof e);
   e.dwDebugEventCode = code;
   e.dwProcessId = kCorePid;
   e.dwThreadId = tid;
   return e;
}

DEBUG_EVENT
CreateThread(uint32_t tid, uint32_t tls, uint32_t start)
{
   DEBUG_EVENT e = Event(CREATE_THREAD_DEBUG_EVENT, tid);
   e.u.CreateThread.hThread = 0x1234;
   e.u.CreateThread.lpThreadLocalBase = tls;
   e.u.CreateThread.lpStartAddress = start;
   return e;
}

DEBUG_EVENT
ExitThread(uint32_t tid, uint32_t code)
{
   DEBUG_EVENT e = Event(EXIT_THREAD_DEBUG_EVENT, tid);
   e.u.ExitThread.dwExitCode = code;
   return e;
}

DEBUG_EVENT
LoadDll(uint32_t tid, uint32_t base, uint32_t name)
{
   DEBUG_EVENT e = Event(LOAD_DLL_DEBUG_EVENT, tid);
   // Nonzero on purpose, since the delivered load event is expected to carry a zero file handle.
   e.u.LoadDll.hFile = 0x55;
   e.u.LoadDll.lpBaseOfDll = base;
   e.u.LoadDll.lpImageName = name;
   e.u.LoadDll.fUnicode = 1;
   return e;
}

// Apart from the header the event holds only the base, so a match has to rest on the process id
// and the base.
DEBUG_EVENT
UnloadDll(uint32_t tid, uint32_t base)
{
   DEBUG_EVENT e = Event(UNLOAD_DLL_DEBUG_EVENT, tid);
   e.u.UnloadDll.lpBaseOfDll = base;
   return e;
}

class TrackerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      UserSync_Init();
      ASSERT_EQ(ST_Init(), 0);
      process_ = ILibProcess_New("prog.exe", kPid, 1);
      ASSERT_NE(process_, nullptr);
   }
   void TearDown() override
   {
      // The nodes go first because their objects were made from process_; the process object
      // itself is freed last, after its reference has been put.
      ST_Reset();
      ILibProcess_Put(process_);
      ILibHandle_Reset();
      ILibProcess_Free(process_);
   }
   /* Feeds one event; the out buffer starts with a marker that untouched bytes keep. */
   DEBUG_EVENT Feed(const DEBUG_EVENT &in, const STHandlerSet &set, int direction, bool open)
   {
      DEBUG_EVENT out;
      memset(&out, 0xEE, sizeof out);
      // A result of 1 would mean that no node matched. The check is EXPECT and not ASSERT because
      // a fatal gtest assertion can't be used in a function that returns a value.
      int result = open ? ST_EventOpen(&in, &set, direction, process_, &out)
                        : ST_EventClose(&in, &set, direction, process_, &out);
      EXPECT_EQ(result, 0);
      return out;
   }
   ILibProcess *process_ = nullptr;
};

// One row of a table-driven test: what to feed, then what must come out and what the node must
// hold afterwards.
struct Step {
   bool open;           /* creation (true) or exit event */
   int direction;
   uint32_t delivered;  /* the delivered event code */
   int32_t openCount;   /* -1: the node is gone */
   int32_t closeCount;
   uint32_t exitCode;   /* of a delivered EXIT_THREAD */
};

TEST_F(TrackerTest, ThreadAcrossItsExitAndCreationInBothDirections)
{
   const DEBUG_EVENT create = CreateThread(12, 0x7FFDE000, 0x401200);
   const DEBUG_EVENT exit = ExitThread(12, 3);
   // The thread is alive while openCount exceeds closeCount. Forward creation gives 1/0, forward
   // exit 1/1, and the same exit backwards returns to 1/0, which delivers a creation. The last row
   // takes the creation back, so the node goes, yet the delivered exit still carries the 3
   // recorded by the earlier forward exits.
   const Step steps[] = {
      {true, 1, CREATE_THREAD_DEBUG_EVENT, 1, 0, 0},
      {false, 1, EXIT_THREAD_DEBUG_EVENT, 1, 1, 3},
      {false, 0, CREATE_THREAD_DEBUG_EVENT, 1, 0, 0},
      {false, 1, EXIT_THREAD_DEBUG_EVENT, 1, 1, 3},
      {false, 0, CREATE_THREAD_DEBUG_EVENT, 1, 0, 0},
      {true, 0, EXIT_THREAD_DEBUG_EVENT, -1, -1, 3},
   };
   std::set<PlatHandle> handles;
   for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
      const Step &s = steps[i];
      SCOPED_TRACE(i);
      DEBUG_EVENT out = Feed(s.open ? create : exit, stThreadHandlers, s.direction, s.open);
      EXPECT_EQ(out.dwDebugEventCode, s.delivered);
      EXPECT_EQ(out.dwProcessId, kPid);
      EXPECT_EQ(out.dwThreadId, 12u);
      if (s.delivered == CREATE_THREAD_DEBUG_EVENT) {
         /* Every return to life is a new thread object with a new handle. */
         EXPECT_TRUE(handles.insert(out.u.CreateThread.hThread).second);
         EXPECT_TRUE(ILibHandle_IsValid(out.u.CreateThread.hThread));
         EXPECT_EQ(out.u.CreateThread.lpThreadLocalBase, 0x7FFDE000u);
         EXPECT_EQ(out.u.CreateThread.lpStartAddress, 0x401200u);
      } else {
         // Byte 20, checked next, lies past the three header words and the four-byte exit code, so
         // it must still hold the marker.
         EXPECT_EQ(out.u.ExitThread.dwExitCode, s.exitCode);
         /* The exit form writes only its fields: the rest keeps the caller's bytes. */
         EXPECT_EQ(((uint8_t *)&out)[20], 0xEE);
         EXPECT_EQ(ILibThread_LookupByNativeId(12), nullptr);
      }
      // The creation event serves as the search key after exits too, since both kinds name the
      // same process and thread.
      STNode *node = ST_FindNode(stThreadHandlers.match, &create);
      if (s.openCount < 0) {
         EXPECT_EQ(node, nullptr);
      } else {
         ASSERT_NE(node, nullptr);
         EXPECT_EQ(node->openCount, s.openCount);
         EXPECT_EQ(node->closeCount, s.closeCount);
      }
   }
}

// With no forward exit fed, no exit code was ever recorded, so undoing the creation must deliver
// 0.
TEST_F(TrackerTest, ThreadThatNeverEndedEndsWithZeroBackwards)
{
   const DEBUG_EVENT create = CreateThread(14, 0x7FFDD000, 0x401300);
   DEBUG_EVENT out = Feed(create, stThreadHandlers, 1, true);
   ASSERT_EQ(out.dwDebugEventCode, CREATE_THREAD_DEBUG_EVENT);
   // Saved now because the next Feed overwrites out.
   PlatHandle given = out.u.CreateThread.hThread;
   ASSERT_NE(ILibThread_LookupByNativeId(14), nullptr);
   out = Feed(create, stThreadHandlers, 0, true);
   EXPECT_EQ(out.dwDebugEventCode, EXIT_THREAD_DEBUG_EVENT);
   EXPECT_EQ(out.u.ExitThread.dwExitCode, 0u);
   EXPECT_EQ(ST_FindNode(stThreadHandlers.match, &create), nullptr);
   /* The handle given with the creation went with the thread. */
   EXPECT_FALSE(ILibHandle_IsValid(given));
   EXPECT_EQ(ILibThread_LookupByNativeId(14), nullptr);
}

TEST_F(TrackerTest, DllsAtOneBaseAndUnloadsMatchedByProcessAndBase)
{
   // The two loads differ only in the address of the image name, which is how the checks below
   // tell them apart.
   const DEBUG_EVENT first = LoadDll(1, 0x10000000, 0x20000);
   const DEBUG_EVENT second = LoadDll(1, 0x10000000, 0x30000);
   DEBUG_EVENT out = Feed(first, stDllHandlers, 1, true);
   EXPECT_EQ(out.dwDebugEventCode, LOAD_DLL_DEBUG_EVENT);
   EXPECT_EQ(out.u.LoadDll.hFile, 0u);
   EXPECT_EQ(out.u.LoadDll.lpImageName, 0x20000u);
   /* Reported by another thread: matched all the same. */
   out = Feed(UnloadDll(9, 0x10000000), stDllHandlers, 1, false);
   EXPECT_EQ(out.dwDebugEventCode, UNLOAD_DLL_DEBUG_EVENT);
   EXPECT_EQ(out.dwThreadId, 9u);
   EXPECT_EQ(out.u.UnloadDll.lpBaseOfDll, 0x10000000u);
   out = Feed(second, stDllHandlers, 1, true);
   EXPECT_EQ(out.u.LoadDll.lpImageName, 0x30000u);
   /* The newest node answers first: the unload backwards reloads the second DLL. */
   STNode *node = ST_FindNode(stDllHandlers.match, &second);
   ASSERT_NE(node, nullptr);
   EXPECT_EQ(node->event.u.LoadDll.lpImageName, 0x30000u);
   // Forward, then backwards: the second call undoes the first, and the load event it delivers
   // must be rebuilt from the node's own copy, since an unload carries no image name.
   out = Feed(UnloadDll(1, 0x10000000), stDllHandlers, 1, false);
   out = Feed(UnloadDll(1, 0x10000000), stDllHandlers, 0, false);
   EXPECT_EQ(out.dwDebugEventCode, LOAD_DLL_DEBUG_EVENT);
   EXPECT_EQ(out.u.LoadDll.lpImageName, 0x30000u);
   EXPECT_EQ(out.u.LoadDll.fUnicode, 1);
   /* Another process's unload at that base matches nothing. */
   DEBUG_EVENT foreign = UnloadDll(1, 0x10000000);
   // Only the process id differs from the unload that matched a moment ago.
   foreign.dwProcessId = kCorePid + 1;
   EXPECT_EQ(ST_FindNode(stDllHandlers.match, &foreign), nullptr);
}

TEST_F(TrackerTest, ProcessSetThroughTheTracker)
{
   DEBUG_EVENT create = Event(CREATE_PROCESS_DEBUG_EVENT, 5);
   create.u.CreateProcessInfo.lpBaseOfImage = 0x400000;
   ILibProcess_GetRef(process_);   /* the tracked object's reference, put at the exit */
   DEBUG_EVENT out = Feed(create, stProcessHandlers, 1, true);
   EXPECT_EQ(out.dwDebugEventCode, CREATE_PROCESS_DEBUG_EVENT);
   EXPECT_EQ(out.dwProcessId, kPid);
   EXPECT_EQ(out.u.CreateProcessInfo.lpBaseOfImage, 0x400000u);
   EXPECT_TRUE(ILibHandle_IsValid(out.u.CreateProcessInfo.hProcess));
   DEBUG_EVENT exit = Event(EXIT_PROCESS_DEBUG_EVENT, 5);
   exit.u.ExitProcess.dwExitCode = 9;
   // The exit code travels from the incoming event through the process object to the delivery.
   out = Feed(exit, stProcessHandlers, 1, false);
   EXPECT_EQ(out.dwDebugEventCode, EXIT_PROCESS_DEBUG_EVENT);
   EXPECT_EQ(out.u.ExitProcess.dwExitCode, 9u);
}

// Calls the tracker directly because Feed expects a result of 0.
TEST_F(TrackerTest, UnmatchedReverseCreationDeliversNothing)
{
   DEBUG_EVENT out;
   memset(&out, 0xEE, sizeof out);
   const DEBUG_EVENT create = CreateThread(40, 1, 2);
   EXPECT_EQ(ST_EventOpen(&create, &stThreadHandlers, 0, process_, &out), 1);
   // The failed reverse creation must not have left a node behind, so the close finds nothing
   // either and also returns 1.
   EXPECT_EQ(ST_EventClose(&create, &stThreadHandlers, 1, process_, &out), 1);
   // Four untouched marker bytes of 0xEE read as 0xEEEEEEEE.
   EXPECT_EQ(out.dwDebugEventCode, 0xEEEEEEEEu);
}

}  // namespace
