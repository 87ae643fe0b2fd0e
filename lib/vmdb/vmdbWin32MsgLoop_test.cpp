/*
 * vmdbWin32MsgLoop_test.cpp --
 *
 *    Tests of callback delivery through a thread's message loop (the
 *    platform's per-thread message queues): a change committed on another
 *    thread runs its callback on the attached thread with the database
 *    mutex released, attaching rules, late signals after a detach or a
 *    free, a free from another thread during the delivery, and the wait
 *    function.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/platClock.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdb/vmdbWin32MsgLoop.h"

namespace {

struct Seen {
   int calls = 0;
   uint32_t thread = 0;
   std::function<void()> inside;
};

void
Note(void *clientData, void *, VmdbChange *)
{
   auto *seen = static_cast<Seen *>(clientData);
   seen->calls++;
   seen->thread = PlatThread_GetCurrentId();
   if (seen->inside) {
      seen->inside();
   }
}

/* Runs fn on another thread and waits at most a minute for it (a hang fails the test). */
bool
OnAnotherThread(std::function<void()> fn)
{
   auto done = std::async(std::launch::async, fn);
   return done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

class VmdbMsgLoopTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      VmdbCtxFixture::SetUp();
      PlatMsg_EnsureQueue();
      VmdbTestDeclare(db, "/t/");
      VmdbTestDeclare(db, "/t/v/");
      VmdbTestDeclare(db, "/t/echo/");
      VmdbTestDeclare(db, "/t/n/");
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
      Watch(ctx, &seen);
      message = PlatMsg_Register("Pelqar.vmdbSignalMsg");
      self = PlatThread_GetCurrentId();
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(writer);
      VmdbCtxFixture::TearDown();
      /* No signal of this test may reach the next one. */
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, message, message, PM_REMOVE)) {
      }
   }

   static void Watch(VmdbCtx *c, Seen *into)
   {
      Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)Note);
      Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)into);
   }

   VmdbCtx *writer = nullptr;
   Seen seen;
   uint32_t message = 0;
   uint32_t self = 0;
};

} // namespace

TEST_F(VmdbMsgLoopTest, AChangeFromAnotherThreadRunsOnTheAttachedThreadWithTheLockFree)
{
   ASSERT_EQ(Vmdb_MsgLoopRegister(ctx, self), 0);
   EXPECT_EQ(ctx->callerWord, reinterpret_cast<uintptr_t>(&VmdbMsgLoopWait));
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/t/v/", 0, nullptr), 0);
   seen.inside = [&] {
      /* The database mutex is not ours during the callback ... */
      EXPECT_NE(Atomic_Read32(&db->header->lock.owner), PlatThread_GetCurrentId());
      /* ... so the callback may read and write the database, */
      EXPECT_EQ(VmdbTestGet(ctx, "/t/v/"), "hello");
      EXPECT_EQ(Vmdb_Set(ctx, "/t/echo/", "seen hello"), 0);
      /* and another thread commits meanwhile. */
      EXPECT_TRUE(OnAnotherThread([&] { EXPECT_EQ(Vmdb_Set(writer, "/t/n/", "1"), 0); }));
   };
   ASSERT_TRUE(OnAnotherThread([&] { EXPECT_EQ(Vmdb_Set(writer, "/t/v/", "hello"), 0); }));
   EXPECT_EQ(seen.calls, 0);   /* nothing runs on the committing thread */

   int32_t time = -1;
   VmdbMsgLoopWait(&time);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.thread, self);
   EXPECT_EQ(VmdbTestGet(writer, "/t/echo/"), "seen hello");
   EXPECT_EQ(VmdbTestGet(writer, "/t/n/"), "1");
   Vmdb_MsgLoopUnregister(ctx);
}

TEST_F(VmdbMsgLoopTest, AttachingTwiceAndFromAnotherThread)
{
   ASSERT_TRUE(OnAnotherThread([&] {
      EXPECT_EQ(Vmdb_MsgLoopRegister(ctx, self), VMDB_E_NOT_IMPLEMENTED);
   }));
   EXPECT_EQ(ctx->state->msgWindow, 0u);
   EXPECT_EQ(ctx->callerWord, 0u);
   ASSERT_EQ(Vmdb_MsgLoopRegister(ctx, self), 0);
   EXPECT_EQ(Vmdb_MsgLoopRegister(ctx, self), VMDB_S_FALSE);
   EXPECT_EQ(ctx->state->msgWindow, self);
   EXPECT_EQ(ctx->state->msg, message);
   EXPECT_EQ(ctx->state->msgArg, reinterpret_cast<uintptr_t>(ctx));

   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/t/v/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/v/", "x"), 0);
   int32_t time = -1;
   VmdbMsgLoopWait(&time);
   EXPECT_EQ(seen.calls, 1);
   Vmdb_MsgLoopUnregister(ctx);
   EXPECT_EQ(ctx->state->msgWindow, 0u);
}

TEST_F(VmdbMsgLoopTest, SignalsLeftInTheQueueAfterADetachOrAFreeDoNothing)
{
   VmdbCtx *keeper;
   Seen keeperSeen;
   ASSERT_EQ(Vmdb_AllocCtx(db, &keeper), 0);
   Watch(keeper, &keeperSeen);
   ASSERT_EQ(Vmdb_MsgLoopRegister(keeper, self), 0);   /* keeps the thread's hook */

   VmdbCtx *doomed;
   Seen doomedSeen;
   ASSERT_EQ(Vmdb_AllocCtx(db, &doomed), 0);
   Watch(doomed, &doomedSeen);
   ASSERT_EQ(Vmdb_MsgLoopRegister(doomed, self), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(doomed, "/t/v/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/v/", "x"), 0);
   Vmdb_FreeCtx(doomed);   /* its signal is still in the queue */
   PlatMsg msg;
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, message, message, PM_REMOVE));
   EXPECT_EQ(doomedSeen.calls, 0);

   /* The last context's detach takes the hook away; its signal stays unanswered. */
   ASSERT_EQ(Vmdb_AddPathCallback(keeper, "/t/v/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/v/", "y"), 0);
   Vmdb_MsgLoopUnregister(keeper);
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, message, message, PM_REMOVE));
   EXPECT_EQ(keeperSeen.calls, 0);
   Vmdb_FireCallbacks(keeper);
   EXPECT_EQ(keeperSeen.calls, 1);   /* still pending: delivered when asked */
   Vmdb_FreeCtx(keeper);
}

TEST_F(VmdbMsgLoopTest, AFreeFromAnotherThreadDuringTheDeliveryIsFinishedByTheDelivery)
{
   VmdbCtx *doomed;
   Seen doomedSeen;
   ASSERT_EQ(Vmdb_AllocCtx(db, &doomed), 0);
   Watch(doomed, &doomedSeen);
   ASSERT_EQ(Vmdb_MsgLoopRegister(doomed, self), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(doomed, "/t/v/", 0, (void *)1), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(doomed, "/t/", VMDB_CB_SUBTREE, (void *)2), 0);
   doomedSeen.inside = [&] {
      EXPECT_TRUE(OnAnotherThread([&] { EXPECT_EQ(Vmdb_FreeCtx(doomed), 1); }));
   };
   int32_t refs = Vmdb_AddDbRef(db) - 1;
   Vmdb_ReleaseDb(db);
   ASSERT_EQ(Vmdb_Set(writer, "/t/v/", "x"), 0);
   int32_t time = -1;
   VmdbMsgLoopWait(&time);
   EXPECT_EQ(doomedSeen.calls, 1);   /* the delivery stopped after the free */
   EXPECT_EQ(Vmdb_AddDbRef(db) - 1, refs - 1);
   Vmdb_ReleaseDb(db);
}

TEST_F(VmdbMsgLoopTest, TheWaitFunctionRunsOutItsTime)
{
   ASSERT_EQ(Vmdb_MsgLoopRegister(ctx, self), 0);
   int32_t time = 0;
   VmdbMsgLoopWait(&time);
   EXPECT_EQ(time, 0);

   time = 120;
   int64_t start = PlatClock_MonotonicUs();
   VmdbMsgLoopWait(&time);
   int64_t elapsedMs = (PlatClock_MonotonicUs() - start) / 1000;
   EXPECT_EQ(time, 0);
   EXPECT_GE(elapsedMs, 110);

   /* A signal ends the wait with time left over. */
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/t/v/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/v/", "x"), 0);
   time = 60000;
   VmdbMsgLoopWait(&time);
   EXPECT_GT(time, 0);
   EXPECT_EQ(seen.calls, 1);
   Vmdb_MsgLoopUnregister(ctx);
}
