/*
 * iLibHandle_test.cpp --
 *
 *    Library handles and the process and thread objects behind them: real
 *    events that a wait finds signalled once the object exited, reference
 *    counts through duplicate, close and exit, the pseudo-handles, stack
 *    addresses, the process handler set, and no -1 handle when no event
 *    can be made.
 */

#include "lib/tovi/iLibHandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/tovi/iLibFrame.h"
#include "platform/platDebug.h"
#include "sync/userlock.h"

namespace {

/* A counted stand-in object for the reference scenarios. */
struct Counted {
   int refs = 1;
   bool freed = false;
};

void *
CountedGetRef(void *o)
{
   ((Counted *)o)->refs++;
   return o;
}

void
CountedPut(void *o)
{
   Counted *c = (Counted *)o;
   if (--c->refs == 0) {
      c->freed = true;
   }
}

class HandleTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      UserSync_Init();
      ILibHandle_Init();
      ILibThread_Init();
      ILibProcess_Init();
   }
   void TearDown() override
   {
      ILibHandle_Reset();
      ILibHandle_SetEventMaker(nullptr);
   }
};

TEST_F(HandleTest, PseudoHandlesAreNeverLibraryHandles)
{
   ILibHandle_Reset();
   EXPECT_FALSE(ILibHandle_IsValid(PLAT_CURRENT_PROCESS));
   EXPECT_FALSE(ILibHandle_IsValid(PLAT_CURRENT_THREAD));
   EXPECT_EQ(ILibHandle_GetObject(PLAT_CURRENT_PROCESS), nullptr);
   Counted c;
   PlatHandle h = ILibHandle_New(&c, CountedGetRef, CountedPut);
   ASSERT_NE(h, 0u);
   EXPECT_TRUE(ILibHandle_IsValid(h));
   EXPECT_FALSE(ILibHandle_IsValid(PLAT_CURRENT_PROCESS));
   EXPECT_FALSE(ILibHandle_IsValid(PLAT_CURRENT_THREAD));
   EXPECT_EQ(ILibHandle_New(nullptr, CountedGetRef, CountedPut), 0u);
   EXPECT_EQ(ILibHandle_New(&c, nullptr, CountedPut), 0u);
   ILibHandle_Close(h);
   EXPECT_EQ(c.refs, 1);
}

TEST_F(HandleTest, WaitFindsTheHandleSignalledOnceTheObjectExited)
{
   ILibProcess *p = ILibProcess_New("C:\\app\\prog.exe", 100, 200);
   ASSERT_NE(p, nullptr);
   ASSERT_NE(p->handle, 0u);
   EXPECT_EQ(ILibProcess_Get(p->handle), p);
   EXPECT_EQ(ILibThread_Get(p->mainThread->handle), p->mainThread);
   EXPECT_EQ(ILibThread_Get(p->handle), nullptr);   /* a process handle is no thread's */
   PlatHandle processWait = ILibHandle_Duplicate(p->handle);
   PlatHandle threadWait = ILibHandle_Duplicate(p->mainThread->handle);
   ASSERT_NE(processWait, 0u);
   EXPECT_EQ(PlatWait_One(processWait, 0), (uint32_t)WAIT_TIMEOUT);
   EXPECT_EQ(PlatWait_One(threadWait, 0), (uint32_t)WAIT_TIMEOUT);
   ILibProcess_MarkExited(p, 7);
   EXPECT_EQ(p->handle, 0xFFFFFFFFu);
   EXPECT_EQ(p->exitCode, 7u);
   EXPECT_EQ(p->mainThread->exitCode, 7u);
   EXPECT_EQ(PlatWait_One(processWait, 0), WAIT_OBJECT_0);
   EXPECT_EQ(PlatWait_One(threadWait, 0), WAIT_OBJECT_0);
   /* Still found by id after the exit. */
   EXPECT_EQ(ILibProcess_LookupById(100), p);
   EXPECT_EQ(ILibThread_LookupById(200), p->mainThread);
   ILibProcess_MarkExited(p, 9);   /* once only */
   EXPECT_EQ(p->exitCode, 7u);
   ILibHandle_Close(processWait);
   ILibHandle_Close(threadWait);
   ILibProcess_Put(p);
   EXPECT_EQ(p->refCount, 0);
   EXPECT_EQ(p->mainThread, nullptr);
   ILibProcess_Free(p);
}

TEST_F(HandleTest, ReferenceCountsThroughDuplicateCloseAndExit)
{
   /* Steps on one thread object: 'd' duplicate the first handle, 'c' close the
    * first handle, 'C' close the duplicate, 'x' mark exited, 'p' the creator's put. */
   struct Case {
      const char *steps;
      bool freedAtEnd;
   } cases[] = {
      {"dcCxp", true},    /* every handle closed, exit reported, creator gone */
      {"dcxp", false},    /* the duplicate keeps it after the first close */
      {"dxpc", false},
      {"dxpcC", true},
      {"cxp", true},      /* its own handle goes at the exit */
      {"p", false},       /* not exited: its own handle holds it */
   };
   for (const Case &c : cases) {
      std::vector<std::string> freed;
      ILibThread *t = ILibThread_New(42);
      ASSERT_NE(t, nullptr);
      PlatHandle first = ILibThread_NewHandle(t);
      PlatHandle dup = 0;
      /* The thread's own fields are gone once freed: watch the free through the log. */
      std::vector<std::string> lines;
      static std::vector<std::string> *sink;
      sink = &lines;
      PlatDebug_SetSink([](const char *text, void *) { sink->push_back(text); }, nullptr);
      uint32_t oldLevel = ILibGetLogLevel();
      ILibSetLogLevel(ILIB_LOG_INFO);
      for (const char *s = c.steps; *s != '\0'; s++) {
         switch (*s) {
         case 'd': dup = ILibHandle_Duplicate(first); ASSERT_NE(dup, 0u); break;
         case 'c': ILibHandle_Close(first); break;
         case 'C': ILibHandle_Close(dup); break;
         case 'x': ILibThread_MarkExited(t, 3); break;
         case 'p': ILibThread_Put(t); break;
         }
      }
      PlatDebug_SetSink(nullptr, nullptr);
      ILibSetLogLevel(oldLevel);
      bool wasFreed = false;
      for (const std::string &l : lines) {
         wasFreed |= l.find("free thread") != std::string::npos;
      }
      EXPECT_EQ(wasFreed, c.freedAtEnd) << c.steps;
      ILibHandle_Reset();   /* whatever is left goes with the session */
   }
}

TEST_F(HandleTest, ClosedHandleIsNoLongerALibraryHandle)
{
   Counted c;
   PlatHandle h = ILibHandle_New(&c, CountedGetRef, CountedPut);
   ASSERT_TRUE(ILibHandle_IsValid(h));
   ILibHandle_Close(h);
   EXPECT_FALSE(ILibHandle_IsValid(h));
   EXPECT_EQ(ILibHandle_GetObject(h), nullptr);
   /* A second CloseHandle of the value reaches the real one, which refuses it. */
   EXPECT_FALSE(PlatHandle_Close(h));
   EXPECT_EQ(PlatError_GetLast(), 6u);
   EXPECT_FALSE(ILibHandle_Set(h));
   EXPECT_EQ(c.refs, 1);
}

TEST_F(HandleTest, ResetPutsEveryObjectAndClosesTheEvents)
{
   Counted a, b;
   PlatHandle ha = ILibHandle_New(&a, CountedGetRef, CountedPut);
   PlatHandle hb = ILibHandle_New(&b, CountedGetRef, CountedPut);
   PlatHandle hb2 = ILibHandle_Duplicate(hb);
   EXPECT_EQ(b.refs, 3);
   ILibHandle_Reset();
   EXPECT_EQ(a.refs, 1);
   EXPECT_EQ(b.refs, 1);
   for (PlatHandle h : {ha, hb, hb2}) {
      EXPECT_FALSE(PlatHandle_IsValid(h)) << h;
   }
}

TEST_F(HandleTest, StackPopulationFillsEveryReadableThread)
{
   static std::map<uint32_t, std::pair<uint32_t, uint32_t>> tebs;
   tebs = {{0x7ffde000, {0x00130000, 0x0012c000}}, {0x7ffdd000, {0x00230000, 0x0022e000}}};
   ILibThread *a = ILibThread_New(1);
   ILibThread *b = ILibThread_New(2);
   ILibThread *bad = ILibThread_New(3);
   a->tebAddress = 0x7ffde000;
   b->tebAddress = 0x7ffdd000;
   bad->tebAddress = 0x7ffdc000;
   Counted other;   /* objects that are not threads are passed over */
   PlatHandle ho = ILibHandle_New(&other, CountedGetRef, CountedPut);
   auto read = [](uint32_t address, void *buffer, uint32_t length) -> int32_t {
      auto it = tebs.find(address - 4);
      if (it == tebs.end() || length != 8) {
         return address == 0x7ffdc004 ? 4 : -1;   /* short read for the bad one */
      }
      memcpy(buffer, &it->second.first, 4);
      memcpy((uint8_t *)buffer + 4, &it->second.second, 4);
      return 8;
   };
   EXPECT_FALSE(ILibThread_PopulateAllStacks(read));
   EXPECT_EQ(a->stackBase, 0x00130000u);
   EXPECT_EQ(a->stackLimit, 0x0012c000u);
   EXPECT_EQ(b->stackBase, 0x00230000u);
   EXPECT_EQ(b->stackLimit, 0x0022e000u);
   EXPECT_EQ(bad->stackBase, 0u);
   EXPECT_EQ(ILibThread_LookupByStackPage(true, 0x00130ffc), a);
   EXPECT_EQ(ILibThread_LookupByStackPage(false, 0x0022e010), b);
   EXPECT_EQ(ILibThread_LookupByStackPage(true, 0x00131000), nullptr);
   EXPECT_EQ(ILibThread_LookupByStackPage(true, 0), nullptr);
   ILibHandle_Close(bad->handle);
   bad->handle = 0;
   EXPECT_TRUE(ILibThread_PopulateAllStacks(read));
   ILibHandle_Close(ho);
   for (ILibThread *t : {a, b, bad}) {
      ILibThread_Put(t);
   }
}

TEST_F(HandleTest, LookupsByIdAndNativeId)
{
   ILibThread *t = ILibThread_New(11);
   t->nativeId = 1011;
   EXPECT_EQ(ILibThread_LookupById(11), t);
   EXPECT_EQ(ILibThread_LookupByNativeId(1011), t);
   EXPECT_EQ(ILibThread_LookupByNativeId(0), nullptr);
   EXPECT_EQ(ILibThread_LookupById(12), nullptr);
   EXPECT_EQ(ILibProcess_LookupById(11), nullptr);
   EXPECT_EQ(ILibThread_Get(0), nullptr);
   EXPECT_EQ(ILibThread_Get(0xFFFFFFFFu), nullptr);
   ILibThread_Put(t);
}

TEST_F(HandleTest, NoEventGivesNoMinusOneHandle)
{
   ILibHandle_SetEventMaker([](bool, bool, const char *) -> PlatHandle { return 0; });
   Counted c;
   EXPECT_EQ(ILibHandle_New(&c, CountedGetRef, CountedPut), 0u);
   EXPECT_EQ(c.refs, 1);
   ILibProcess *p = ILibProcess_New("prog.exe", 5, 6);
   ASSERT_NE(p, nullptr);
   EXPECT_NE(p->handle, 0xFFFFFFFFu);
   EXPECT_NE(p->mainThread->handle, 0xFFFFFFFFu);
   /* A creation event whose handles cannot be made carries NULL handles. */
   DEBUG_EVENT tracked{};
   tracked.dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
   tracked.dwProcessId = 900;
   tracked.dwThreadId = 901;
   ILibProcessTracked *object = ILibProcessHandler_New(p);
   DEBUG_EVENT out;
   EXPECT_EQ(ILibProcessHandler_TranslateOpen(&tracked, object, &out), 0);
   EXPECT_EQ(out.u.CreateProcessInfo.hProcess, 0u);
   EXPECT_EQ(out.u.CreateProcessInfo.hThread, 0u);
   /* An object whose own handle could not be made is not taken for exited. */
   ILibHandle_SetEventMaker(nullptr);
   ILibProcess_MarkExited(p, 1);
   EXPECT_EQ(p->exitCode, 1u);
   ILibProcessHandler_Free(object);
   ILibProcess_Put(p);
   ILibProcess_Free(p);
}

TEST_F(HandleTest, ProcessHandlerSet)
{
   ILibProcess *p = ILibProcess_New("C:\\prog.exe", 100, 200);
   DEBUG_EVENT create{};
   create.dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
   create.dwProcessId = 1234;
   create.dwThreadId = 1235;
   create.u.CreateProcessInfo.hFile = 0x55;
   create.u.CreateProcessInfo.lpBaseOfImage = 0x400000;
   create.u.CreateProcessInfo.lpStartAddress = 0x401000;
   create.u.CreateProcessInfo.lpImageName = 0x7ffd0000;
   create.u.CreateProcessInfo.fUnicode = 1;
   DEBUG_EVENT exitEvent{};
   exitEvent.dwDebugEventCode = EXIT_PROCESS_DEBUG_EVENT;
   exitEvent.dwProcessId = 1234;
   exitEvent.u.ExitProcess.dwExitCode = 3;
   DEBUG_EVENT otherExit = exitEvent;
   otherExit.dwProcessId = 99;
   EXPECT_TRUE(ILibProcessHandler_Match(&create, &create));
   EXPECT_TRUE(ILibProcessHandler_Match(&create, &exitEvent));
   EXPECT_FALSE(ILibProcessHandler_Match(&create, &otherExit));
   EXPECT_FALSE(ILibProcessHandler_Match(&exitEvent, &create));

   ILibProcessTracked *object = ILibProcessHandler_New(p);
   ILibProcess_GetRef(p);   /* the tracker's reference, put by the close */
   DEBUG_EVENT out;
   ASSERT_EQ(ILibProcessHandler_TranslateOpen(&create, object, &out), 0);
   EXPECT_EQ(out.dwDebugEventCode, CREATE_PROCESS_DEBUG_EVENT);
   EXPECT_EQ(out.dwProcessId, 100u);
   EXPECT_EQ(out.dwThreadId, 200u);
   EXPECT_EQ(p->nativeId, 1234u);
   EXPECT_EQ(p->mainThread->nativeId, 1235u);
   EXPECT_EQ(out.u.CreateProcessInfo.hFile, 0u);
   EXPECT_EQ(ILibProcess_Get(out.u.CreateProcessInfo.hProcess), p);
   EXPECT_EQ(ILibThread_Get(out.u.CreateProcessInfo.hThread), p->mainThread);
   EXPECT_EQ(out.u.CreateProcessInfo.lpBaseOfImage, 0x400000u);
   EXPECT_EQ(out.u.CreateProcessInfo.lpStartAddress, 0x401000u);
   EXPECT_EQ(out.u.CreateProcessInfo.lpImageName, 0x7ffd0000u);
   EXPECT_EQ(out.u.CreateProcessInfo.fUnicode, 1);
   PlatHandle given = out.u.CreateProcessInfo.hProcess;

   ILibProcessHandler_Update(object, &exitEvent);
   ASSERT_EQ(ILibProcessHandler_TranslateClose(&exitEvent, object, &out), 0);
   EXPECT_EQ(out.dwDebugEventCode, EXIT_PROCESS_DEBUG_EVENT);
   EXPECT_EQ(out.dwProcessId, 100u);
   EXPECT_EQ(out.dwThreadId, 200u);
   EXPECT_EQ(out.u.ExitProcess.dwExitCode, 3u);
   EXPECT_FALSE(ILibHandle_IsValid(given));
   ILibProcessHandler_Free(object);
   ILibProcess_MarkExited(p, 3);
   ILibProcess_Put(p);
   ILibProcess_Free(p);
}

}  // namespace
