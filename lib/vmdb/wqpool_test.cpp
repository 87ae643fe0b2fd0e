/*
 * wqpool_test.cpp --
 *
 *    Tests of the work-queue pool and the registry over a recording poll
 *    object (the test runs its "poll loop" by calling the functions whose
 *    handles are signalled): queue sharing, one call for many signals,
 *    signals from another thread, removal from inside a function, the
 *    queue going with its last node, wrong handles, registry keys, and
 *    contexts registered for poll delivery through the pool.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platEvent.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbFakePoll.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbRegistry.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdb/wqpool.h"

namespace {

struct Counter {
   int calls = 0;
   std::function<void()> inside;
};

void
Count(void *data)
{
   auto *c = static_cast<Counter *>(data);
   c->calls++;
   if (c->inside) {
      c->inside();
   }
}

class WQPoolTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   }
   void TearDown() override { EXPECT_EQ(Vmdb_ReleaseDb(db), 0); }

   WQPoolRoot *Root() { return VmdbDbAt<WQPoolRoot>(db, db->header->wqpool); }
   int Queues()
   {
      int n = 0;
      for (auto *q = VmdbDbAt<WQPoolQueue>(db, Root()->queues); q != nullptr;
           q = VmdbDbAt<WQPoolQueue>(db, q->next)) {
         n++;
      }
      return n;
   }

   VmdbDb *db = nullptr;
};

} // namespace

TEST_F(WQPoolTest, OneQueuePerHandleAndPollObject)
{
   FakePoll p1, p2;
   Counter a, b, c;
   WQPoolNode *na, *nb, *nc;
   ASSERT_EQ(WQPool_AddCallback(db, &p1.poll, Count, &a, &na), 0);
   ASSERT_EQ(WQPool_AddCallback(db, &p1.poll, Count, &b, &nb), 0);
   EXPECT_EQ(Queues(), 1);
   EXPECT_EQ(p1.registrations.size(), 1u);
   EXPECT_EQ(p1.poll.refCount, 2);
   ASSERT_EQ(WQPool_AddCallback(db, &p2.poll, Count, &c, &nc), 0);
   EXPECT_EQ(Queues(), 2);
   EXPECT_EQ(p1.registrations[0].kind, 1);
   EXPECT_NE(p1.registrations[0].data, nullptr);   /* a registry key, never 0 */

   for (WQPoolNode *n : {na, nb, nc}) {
      EXPECT_EQ(WQPool_RemoveCallback(db, n), 0);
   }
   EXPECT_EQ(Queues(), 0);
   EXPECT_TRUE(p1.registrations.empty());
   EXPECT_TRUE(p2.registrations.empty());
   EXPECT_EQ(p1.poll.refCount, 1);
   EXPECT_EQ(p2.poll.refCount, 1);
}

TEST_F(WQPoolTest, ArgumentsAreChecked)
{
   FakePoll p;
   Counter a;
   WQPoolNode *n = (WQPoolNode *)1;
   EXPECT_EQ(WQPool_AddCallback(db, nullptr, Count, &a, &n), VMDB_E_BAD_POINTER);
   EXPECT_EQ(n, nullptr);
   EXPECT_EQ(WQPool_AddCallback(db, &p.poll, nullptr, &a, &n), VMDB_E_BAD_POINTER);
   EXPECT_EQ(Queues(), 0);
}

TEST_F(WQPoolTest, SignalsBeforeARunCallTheFunctionOnce)
{
   FakePoll p;
   Counter a, b;
   WQPoolNode *na, *nb;
   ASSERT_EQ(WQPool_AddCallback(db, &p.poll, Count, &a, &na), 0);
   ASSERT_EQ(WQPool_AddCallback(db, &p.poll, Count, &b, &nb), 0);
   EXPECT_EQ(p.Turn(), 0);
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(WQPool_Signal(db, na), 0);
   }
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(a.calls, 1);
   EXPECT_EQ(b.calls, 0);
   EXPECT_EQ(p.Turn(), 0);   /* re-armed on a fresh handle */
   ASSERT_EQ(WQPool_Signal(db, nb), 0);
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(a.calls, 1);
   EXPECT_EQ(b.calls, 1);
   /* A signal made by the function itself is taken by the next run. */
   a.inside = [&] { WQPool_Signal(db, na); };
   ASSERT_EQ(WQPool_Signal(db, na), 0);
   EXPECT_EQ(p.Turn(), 1);
   a.inside = nullptr;
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(a.calls, 3);
   EXPECT_EQ(p.Turn(), 0);
   WQPool_RemoveCallback(db, na);
   WQPool_RemoveCallback(db, nb);
}

TEST_F(WQPoolTest, SignalsFromAnotherThreadAreNotLost)
{
   FakePoll p;
   Counter a;
   WQPoolNode *na;
   ASSERT_EQ(WQPool_AddCallback(db, &p.poll, Count, &a, &na), 0);
   const int rounds = 200;
   for (int i = 0; i < rounds; i++) {
      std::thread signaller([&] { EXPECT_EQ(WQPool_Signal(db, na), 0); });
      /* Wait for the handle the poll loop would wait on, then run. */
      ASSERT_EQ(PlatWait_One(p.registrations.at(0).handle, INFINITE), WAIT_OBJECT_0);
      EXPECT_EQ(p.Turn(), 1);
      signaller.join();
   }
   EXPECT_EQ(a.calls, rounds);
   WQPool_RemoveCallback(db, na);
}

TEST_F(WQPoolTest, ANodeRemovedByItsOwnFunctionGoesWhenTheRunEnds)
{
   FakePoll p;
   Counter a, b;
   WQPoolNode *na, *nb;
   ASSERT_EQ(WQPool_AddCallback(db, &p.poll, Count, &b, &nb), 0);
   ASSERT_EQ(WQPool_AddCallback(db, &p.poll, Count, &a, &na), 0);
   a.inside = [&] {
      EXPECT_EQ(WQPool_RemoveCallback(db, na), 0);
      EXPECT_EQ(na->removed, 1);   /* only marked while the run calls functions */
      EXPECT_EQ(WQPool_Signal(db, na), 0);
   };
   WQPool_Signal(db, na);
   WQPool_Signal(db, nb);
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(a.calls, 1);
   EXPECT_EQ(b.calls, 1);
   auto *queue = VmdbDbAt<WQPoolQueue>(db, nb->queue);
   EXPECT_EQ(queue->nodes, VmdbDbOff(db, nb));
   EXPECT_EQ(nb->next, 0u);
   /* Its signal from inside the run wakes the queue, but the node is gone. */
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(a.calls, 1);
   EXPECT_EQ(b.calls, 1);

   /* The last node removing itself takes the queue and its registration along. */
   b.inside = [&] { EXPECT_EQ(WQPool_RemoveCallback(db, nb), 0); };
   WQPool_Signal(db, nb);
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(Queues(), 0);
   EXPECT_TRUE(p.registrations.empty());
   EXPECT_EQ(p.poll.refCount, 1);
}

TEST_F(WQPoolTest, AnotherHandleOfTheDatabaseIsTheWrongProcess)
{
   FakePoll p;
   Counter a;
   WQPoolNode *na;
   ASSERT_EQ(WQPool_AddCallback(db, &p.poll, Count, &a, &na), 0);
   VmdbDb other;
   VmdbDbInitHandle(&other, &db->allocator, db->header, false);
   ASSERT_NE(other.handleId, db->handleId);
   VmdbPoll *got = nullptr;
   EXPECT_EQ(WQPool_RemoveCallback(&other, na), VMDB_E_WRONG_PROCESS);
   EXPECT_EQ(WQPool_GetPoll(&other, na, &got), VMDB_E_WRONG_PROCESS);
   EXPECT_EQ(got, nullptr);
   ASSERT_EQ(WQPool_GetPoll(db, na, &got), 0);
   EXPECT_EQ(got, &p.poll);
   EXPECT_EQ(p.poll.refCount, 3);
   got->ops->release(got);
   /* The other handle gets a queue of its own on the same poll object. */
   Counter b;
   WQPoolNode *nb;
   ASSERT_EQ(WQPool_AddCallback(&other, &p.poll, Count, &b, &nb), 0);
   EXPECT_EQ(Queues(), 2);
   EXPECT_EQ(WQPool_RemoveCallback(&other, nb), 0);
   EXPECT_EQ(WQPool_RemoveCallback(db, na), 0);
}

TEST(VmdbRegistryTest, KeysStartAtOneSkipZeroAndKeysInUse)
{
   VmdbRegistry *r = VmdbRegistry_Create();
   ASSERT_NE(r, nullptr);
   int objects[4];
   uint32_t k1, k2, k3, k4;
   VmdbRegistry_Lock(r);
   ASSERT_TRUE(VmdbRegistry_Add(r, &objects[0], &k1));
   ASSERT_TRUE(VmdbRegistry_Add(r, &objects[1], &k2));
   EXPECT_EQ(k1, 1u);
   EXPECT_EQ(k2, 2u);
   /* Wrapping around: 0 is skipped, and so are 1 and 2, which are in use. */
   r->counter = 0xFFFFFFFFu - 1;
   ASSERT_TRUE(VmdbRegistry_Add(r, &objects[2], &k3));
   ASSERT_TRUE(VmdbRegistry_Add(r, &objects[3], &k4));
   EXPECT_EQ(k3, 0xFFFFFFFFu);
   EXPECT_EQ(k4, 3u);
   EXPECT_EQ(VmdbRegistry_Find(r, k2), &objects[1]);
   VmdbRegistry_Remove(r, k2);
   EXPECT_EQ(VmdbRegistry_Find(r, k2), nullptr);
   EXPECT_EQ(VmdbRegistry_Find(r, 0), nullptr);
   VmdbRegistry_Unlock(r);
   VmdbRegistry_Destroy(r);

   VmdbRegistry *slot = nullptr;
   VmdbRegistry *once = VmdbRegistry_GetOnce(&slot);
   EXPECT_EQ(VmdbRegistry_GetOnce(&slot), once);
   VmdbRegistry_Destroy(slot);
}

/*
 *----------------------------------------------------------------------
 * Contexts registered for poll delivery
 *----------------------------------------------------------------------
 */

namespace {

void
CountChange(void *clientData, void *, VmdbChange *)
{
   static_cast<Counter *>(clientData)->calls++;
}

} // namespace

TEST_F(WQPoolTest, AContextRegisteredWithAPollObjectIsDeliveredByItsRun)
{
   VmdbTestDeclare(db, "/t/");
   FakePoll p;
   VmdbCtx *watcher;
   VmdbCtx *writer;
   ASSERT_EQ(Vmdb_AllocCtx(db, &watcher), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   Counter seen;
   Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)CountChange);
   Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&seen);
   ASSERT_EQ(Vmdb_AddPathCallback(watcher, "/t/", 0, nullptr), 0);

   /* A change before the registration is delivered once there is an item to wake. */
   ASSERT_EQ(Vmdb_Set(writer, "/t/", "early"), 0);
   ASSERT_EQ(Vmdb_PollRegister(watcher, &p.poll), 0);
   EXPECT_NE(watcher->state->deliveryItem, 0u);
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(seen.calls, 1);

   ASSERT_EQ(Vmdb_Set(writer, "/t/", "one"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/", "two"), 0);
   EXPECT_EQ(p.Turn(), 1);
   EXPECT_EQ(seen.calls, 2);
   EXPECT_EQ(p.Turn(), 0);

   /* A clone with flag 8 gets its own node on the same queue. */
   VmdbCtx *clone;
   ASSERT_EQ(Vmdb_CloneCtx(watcher, VMDB_CLONE_POLL, &clone), 0);
   EXPECT_NE(clone->state->deliveryItem, 0u);
   EXPECT_EQ(Queues(), 1);
   EXPECT_EQ(p.poll.refCount, 2);

   Vmdb_FreeCtx(clone);
   Vmdb_PollUnregister(watcher);
   EXPECT_EQ(watcher->state->deliveryItem, 0u);
   EXPECT_EQ(Queues(), 0);
   EXPECT_EQ(p.poll.refCount, 1);
   Vmdb_FreeCtx(writer);
   Vmdb_FreeCtx(watcher);
}
