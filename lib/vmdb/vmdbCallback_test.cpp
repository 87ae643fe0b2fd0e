/*
 * vmdbCallback_test.cpp --
 *
 *    Tests of path callbacks delivered with Vmdb_FireCallbacks on the
 *    test's own thread: registration, exact and subtree forms, collected
 *    change lists grouped by matched node, overwriting of pending changes,
 *    ignoring own changes, removal and freeing from inside callbacks,
 *    suspension of deferrable registrations, completion registrations,
 *    nested deliveries, and commits whose callbacks cannot be queued.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbFailingAllocator.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

/* What the callbacks of a test saw, one line per call. */
struct Calls {
   // Lines stand in the order of the calls. Both recorders append here, so plain, collecting and
   // completion calls can be compared as one sequence.
   std::vector<std::string> lines;
   /* Run inside a callback (after its line is noted), when set. */
   std::function<void(void *value)> inside;
};

// Joins the list into "op:path=value" items with one space between them, in list order, as in
// "1:/vm/#2/x/y/=three 1:/vm/#2/x/z/=two"; an empty list gives an empty string. The text is a
// copy, which matters because the delivery frees the changes as soon as the callback returns.
std::string
DescribeChanges(const VmdbChange *changes)
{
   std::string text;
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      text += std::string(text.empty() ? "" : " ") + std::to_string(c->op) + ":" + c->path + "=" +
              (c->value != nullptr ? c->value : "<null>");
   }
   return text;
}

// A plain registration passes a null list and leaves just its value, as in "2"; a collecting one
// adds the changes, as in "7 1:/vm/#1/x/y/=one". clientData must be the Calls object that Watch
// set.
void
RecordCallback(void *clientData, void *value, VmdbChange *changes)
{
   auto *calls = static_cast<Calls *>(clientData);
   std::string line = std::to_string(reinterpret_cast<uintptr_t>(value));
   if (changes != nullptr) {
      line += " " + DescribeChanges(changes);
   }
   calls->lines.push_back(line);
   // Comes after the line is noted, so a nested delivery started in here adds its lines behind the
   // line of the call that started it.
   if (calls->inside) {
      calls->inside(value);
   }
}

// The "done" prefix tells a completion call from a plain call with the same value. The token is
// printed in decimal, and the inside hook is not run here.
void
RecordCompletion(void *clientData, void *value, void *token, VmdbError status)
{
   auto *calls = static_cast<Calls *>(clientData);
   calls->lines.push_back("done " + std::to_string(reinterpret_cast<uintptr_t>(value)) + " " +
                          std::to_string(reinterpret_cast<uintptr_t>(token)) + " " +
                          std::to_string(status));
}

// Tests register callbacks on ctx and mostly commit through writer, so that the changes come from
// another context; the tests of own changes commit through ctx itself.
class VmdbCallbackTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      VmdbCtxFixture::SetUp();
      // CallbackAdd refuses a path the schema does not hold, so every path the tests register on
      // is declared here, the "#" forms included.
      for (const char *p : {"/a/", "/a/b/", "/a/c/", "/vm/", "/vm/#/", "/vm/#/x/", "/vm/#/x/y/",
                            "/vm/#/x/z/", "/vm/#/n/"}) {
         VmdbTestDeclare(db, p);
      }
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
      Watch(ctx, &calls);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(writer);
      VmdbCtxFixture::TearDown();
   }

   // gtest's ASSERT macros need a function returning void and leave only that function, so after a
   // failure in here the calling test still goes on.
   static void Watch(VmdbCtx *c, Calls *into)
   {
      ASSERT_EQ(Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)RecordCallback), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)into), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(c, VMDB_CTXPARAM_COMPLETION_FN, (uintptr_t)RecordCompletion), 0);
   }

   /* Delivers what is pending and returns the calls made, forgetting them. */
   std::vector<std::string> Deliver()
   {
      // Runs the delivery on this thread, so every call has been made and noted when it returns.
      Vmdb_FireCallbacks(ctx);
      std::vector<std::string> lines = std::move(calls.lines);
      // A moved-from vector has no specified content; the clear makes sure the next delivery
      // starts from an empty list.
      calls.lines.clear();
      return lines;
   }

   VmdbCtx *writer = nullptr;
   Calls calls;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(VmdbCallbackTest, RegisteringOnAnUndeclaredPathFails)
{
   VmdbLogCapture log;
   EXPECT_EQ(Vmdb_AddPathCallback(ctx, "/nope/", 0, (void *)1), VMDB_E_NOT_FOUND);
   // The log shows the path as the caller passed it, not the joined one.
   EXPECT_TRUE(log.Has("Vmdb_RegisterCallback failed: /nope/ (Schema path not found)\n"));
   // This one fails in VmdbCtxJoin, before the lock is taken and before the schema is looked at.
   EXPECT_EQ(Vmdb_AddPathCallback(ctx, "../x", 0, (void *)1), VMDB_E_BAD_PATH);
   EXPECT_EQ(ctx->state->registrations, 0u);
   /* Relative to the current path; wildcards name a declared schema path. */
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/vm/"), 0);
   EXPECT_EQ(Vmdb_AddPathCallback(ctx, "#/x", 0, (void *)1), 0);
   // New registrations go to the head of the list, so the head offset leads to the one just made.
   // Its stored path is the joined form, with the closing slash that "#/x" lacked.
   EXPECT_STREQ(VmdbDbStr(db, VmdbDbAt<VmdbCallbackReg>(db, ctx->state->registrations)->path),
                "/vm/#/x/");
}

TEST_F(VmdbCallbackTest, ExactAndSubtreeRegistrations)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/", 0, (void *)1), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/", VMDB_CB_SUBTREE, (void *)2), 0);
   // The change lies below /a/, so the exact registration 1 does not match it.
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "x"), 0);
   EXPECT_EQ(Deliver(), (Lines{"2"}));
   ASSERT_EQ(Vmdb_Set(writer, "/a/", "v"), 0);
   EXPECT_EQ(Deliver(), (Lines{"2", "1"}));   /* newest registration first */
   // Serving a registration clears its pending mark, so a second delivery without a new commit
   // makes no call.
   EXPECT_EQ(Deliver(), Lines{});
}

TEST_F(VmdbCallbackTest, CollectedChangesComeOneCallPerMatchedElement)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/vm/#/x/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, (void *)7),
             0);
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#1/x/y/", "one"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#2/x/z/", "two"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#2/x/y/", "three"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#1/n/", "elsewhere"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(writer, true), 0);
   // The two changes under /vm/#2/x/ share the node the pattern matched and come in one call, y
   // before z because the pending tree is in path order, although z was set first. The change of
   // /vm/#1/n/ lies outside the pattern and is not collected.
   EXPECT_EQ(Deliver(), (Lines{"7 1:/vm/#1/x/y/=one", "7 1:/vm/#2/x/y/=three 1:/vm/#2/x/z/=two"}));
}

TEST_F(VmdbCallbackTest, APathChangedThreeTimesIsDeliveredOnceWithItsLastChange)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", VMDB_CB_COLLECT, (void *)1), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "1"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "2"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "3"), 0);
   // Each commit finds the entry of /a/b/ in the pending tree and replaces its value, so "1", "2"
   // and "3" leave one entry. In the expected line the first 1 is the registration's value and the
   // second the operation.
   EXPECT_EQ(Deliver(), (Lines{"1 1:/a/b/=3"}));
   /* An unset reports the value that went. */
   ASSERT_EQ(Vmdb_Unset(writer, "/a/b/"), 0);
   EXPECT_EQ(Deliver(), (Lines{"1 2:/a/b/=3"}));
}

TEST_F(VmdbCallbackTest, OwnChangesAreIgnoredOnlyWhenAsked)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", 0, (void *)1), 0);
   // Here the watching context commits the change itself.
   ASSERT_EQ(Vmdb_Set(ctx, "/a/b/", "own"), 0);
   EXPECT_EQ(Deliver(), (Lines{"1"}));
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_IGNORE_OWN, 1), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/a/b/", "own again"), 0);
   EXPECT_EQ(Deliver(), Lines{});
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "other"), 0);
   EXPECT_EQ(Deliver(), (Lines{"1"}));
}

TEST_F(VmdbCallbackTest, CallbacksRemovedFromInsideACallback)
{
   /* Newest first: 1 is served before 2 and 3. */
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/", VMDB_CB_SUBTREE, (void *)3), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/", VMDB_CB_SUBTREE, (void *)2), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/", VMDB_CB_SUBTREE, (void *)1), 0);
   calls.inside = [&](void *value) {
      if (value == (void *)1) {
         // A delivery is running, so removal only sets a mark and the list keeps its links.
         // Registration 1 can thus remove itself while it is being served, and the walk goes on
         // from it.
         EXPECT_EQ(Vmdb_RemovePathCallback(ctx, "/a/", (void *)1), 0);
         EXPECT_EQ(Vmdb_RemovePathCallback(ctx, "/a/", (void *)2), 0);
         /* Marked already: nothing more to remove. */
         EXPECT_EQ(Vmdb_RemovePathCallback(ctx, "/a/", (void *)2), VMDB_S_FALSE);
      }
   };
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "x"), 0);
   // Registration 2 was pending as well, but the walk skips registrations marked for removal.
   EXPECT_EQ(Deliver(), (Lines{"1", "3"}));
   // The end of the delivery has unlinked both marked registrations, so 3 is the head and has no
   // successor.
   auto *only = VmdbDbAt<VmdbCallbackReg>(db, ctx->state->registrations);
   ASSERT_NE(only, nullptr);
   EXPECT_EQ(only->next, 0u);
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "y"), 0);
   EXPECT_EQ(Deliver(), (Lines{"3"}));
}

TEST_F(VmdbCallbackTest, ACollectingRegistrationRemovedByItsCallbackGetsNoFurtherCall)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/vm/#/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, (void *)5),
             0);
   // The mark is tested before each further node is taken, so the changes of /vm/#2/ stay in the
   // tree and are freed with the registration when the delivery ends.
   calls.inside = [&](void *) {
      EXPECT_EQ(Vmdb_RemovePathCallback(ctx, "/vm/#/", (void *)5), 0);
   };
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#1/n/", "a"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#2/n/", "b"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(writer, true), 0);
   EXPECT_EQ(Deliver(), (Lines{"5 1:/vm/#1/n/=a"}));
   EXPECT_EQ(ctx->state->registrations, 0u);
}

TEST_F(VmdbCallbackTest, FreeingTheContextInsideItsCallbackWaitsForTheDeliveryToEnd)
{
   // A context of the test's own, since the free is completed within the test; the fixture still
   // needs ctx and writer afterwards.
   VmdbCtx *doomed;
   Calls doomedCalls;
   ASSERT_EQ(Vmdb_AllocCtx(db, &doomed), 0);
   Watch(doomed, &doomedCalls);
   ASSERT_EQ(Vmdb_AddPathCallback(doomed, "/a/b/", 0, (void *)1), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(doomed, "/a/", VMDB_CB_SUBTREE, (void *)2), 0);
   // The result 1 means that the free is put off: the context is marked freed, and the running
   // delivery completes the free once it has left its loop.
   doomedCalls.inside = [&](void *) { EXPECT_EQ(Vmdb_FreeCtx(doomed), 1); };
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "x"), 0);
   // Adding a reference returns the new count, and the release takes it back, so this reads the
   // count without changing it. The same pair after the delivery must show one less. From the
   // delivery on, doomed must not be used again.
   int32_t refs = Vmdb_AddDbRef(db);
   Vmdb_ReleaseDb(db);
   Vmdb_FireCallbacks(doomed);
   EXPECT_EQ(doomedCalls.lines, (Lines{"2"}));   /* the delivery stopped after the free */
   EXPECT_EQ(Vmdb_AddDbRef(db), refs - 1);        /* the context's reference is gone */
   Vmdb_ReleaseDb(db);
}

TEST_F(VmdbCallbackTest, SuspensionHoldsBackOnlyDeferrableRegistrations)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", VMDB_CB_DEFERRABLE, (void *)1), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", VMDB_CB_DEFERRABLE | VMDB_CB_COLLECT, (void *)2),
             0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", 0, (void *)3), 0);
   ASSERT_EQ(Vmdb_SuspendCallbacks(ctx, true), 0);
   // Suspensions are counted: after two of them one resume leaves the count at 1, and the
   // deferrable registrations are still held back.
   ASSERT_EQ(Vmdb_SuspendCallbacks(ctx, true), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "x"), 0);
   EXPECT_EQ(Deliver(), (Lines{"3"}));
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "y"), 0);
   ASSERT_EQ(Vmdb_SuspendCallbacks(ctx, false), 0);
   EXPECT_EQ(Deliver(), (Lines{"3"}));
   ASSERT_EQ(Vmdb_SuspendCallbacks(ctx, false), 0);
   // Both held registrations are served now, newest first. The collecting one kept a single entry
   // for the path, in which "y" replaced "x"; registration 3 was served earlier and has nothing
   // left.
   EXPECT_EQ(Deliver(), (Lines{"2 1:/a/b/=y", "1"}));
}

TEST_F(VmdbCallbackTest, ACollectingRegistrationSuspendedByItsCallbackKeepsTheRest)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/vm/#/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT |
                                                    VMDB_CB_DEFERRABLE, (void *)4), 0);
   // The count is tested after each call. With one entry left in the tree the registration is
   // marked pending again, which lets a later delivery serve it.
   calls.inside = [&](void *) { Vmdb_SuspendCallbacks(ctx, true); };
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#1/n/", "a"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/vm/#2/n/", "b"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(writer, true), 0);
   EXPECT_EQ(Deliver(), (Lines{"4 1:/vm/#1/n/=a"}));
   // Without this the next delivery would suspend the context again.
   calls.inside = nullptr;
   Vmdb_SuspendCallbacks(ctx, false);
   EXPECT_EQ(Deliver(), (Lines{"4 1:/vm/#2/n/=b"}));
}

TEST_F(VmdbCallbackTest, CompletionRegistrationsReceiveTheTokenAndStatus)
{
   ASSERT_EQ(Vmdb_AddPathCallbackEx(ctx, "/a/", VMDB_CB_SUBTREE, (void *)9), 0);
   // Same path and value as the completion registration, so only the kind tells the two apart.
   // Being newer, the plain one is served first.
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/", VMDB_CB_SUBTREE, (void *)9), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "x"), 0);
   ASSERT_EQ(Vmdb_EndTransactionAsync(writer, true, (void *)0x51), 0);
   // The token 0x51 is printed as 81, and the final 0 is the status.
   EXPECT_EQ(Deliver(), (Lines{"9", "done 9 81 0"}));
   /* The two kinds are removed separately. */
   EXPECT_EQ(Vmdb_RemovePathCallbackEx(ctx, "/a/", (void *)9), 0);
   EXPECT_EQ(Vmdb_RemovePathCallbackEx(ctx, "/a/", (void *)9), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_RemovePathCallback(ctx, "/a/", (void *)9), 0);
}

TEST_F(VmdbCallbackTest, ACallbackMayCommitAndDeliverNested)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", 0, (void *)1), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/c/", VMDB_CB_COLLECT, (void *)2), 0);
   calls.inside = [&](void *value) {
      if (value == (void *)1) {
         // The lock is released around the call, so the callback can read and commit through the
         // same context.
         EXPECT_EQ(VmdbTestGet(ctx, "/a/b/"), "x");
         EXPECT_EQ(Vmdb_Set(ctx, "/a/c/", "from the callback"), 0);
         Vmdb_FireCallbacks(ctx);   /* a nested delivery */
         // The nested delivery raised the depth to 2 and lowered it again, leaving the outer one's
         // 1.
         EXPECT_EQ(ctx->state->firingDepth, 1);
      }
   };
   ASSERT_EQ(Vmdb_Set(writer, "/a/b/", "x"), 0);
   // The outer walk had already passed registration 2, which is newer and was not pending then;
   // its line comes from the nested delivery.
   EXPECT_EQ(Deliver(), (Lines{"1", "2 1:/a/c/=from the callback"}));
   EXPECT_EQ(VmdbAtomic(ctx->state->lifeState).load(), VMDB_LIFE_IDLE);
   // The nested delivery cleared the context's pending mark, so the outer one finds no reason to
   // schedule another.
   EXPECT_EQ(ctx->state->scheduled, 0);
   EXPECT_EQ(Deliver(), Lines{});
}

TEST_F(VmdbCallbackTest, ARequestDuringADeliveryIsMadeAgainWhenItEnds)
{
   /* Served in the order 1, 2: 1 becomes pending only after it was passed. */
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/c/", 0, (void *)2), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", 0, (void *)1), 0);
   calls.inside = [&](void *value) {
      if (value == (void *)2) {
         EXPECT_EQ(Vmdb_Set(writer, "/a/b/", "later"), 0);
         EXPECT_EQ(ctx->state->scheduled, 1);   /* no second request while this one runs */
      }
   };
   ASSERT_EQ(Vmdb_Set(writer, "/a/c/", "x"), 0);
   EXPECT_EQ(ctx->state->scheduled, 1);
   // Registration 1 is marked pending after the walk has gone past it, so this delivery does not
   // serve it.
   EXPECT_EQ(Deliver(), (Lines{"2"}));
   /* Pending again at the end: scheduled once more for the next delivery. */
   EXPECT_EQ(ctx->state->scheduled, 1);
   EXPECT_EQ(Deliver(), (Lines{"1"}));
   EXPECT_EQ(ctx->state->scheduled, 0);
}

/*
 *----------------------------------------------------------------------
 * Commits whose callbacks cannot be queued
 *----------------------------------------------------------------------
 */

TEST(VmdbCallbackMemoryTest, ACommitWhoseCallbacksCannotBeQueuedStillSucceeds)
{
   VmdbTestLogPath();
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDbEx(&vmdbTestFailingAllocator, nullptr, &db), 0);
   VmdbTestDeclare(db, "/t/");
   VmdbTestDeclare(db, "/t/v/");
   VmdbCtx *watcher;
   VmdbCtx *writer;
   ASSERT_EQ(Vmdb_AllocCtx(db, &watcher), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   Calls calls;
   ASSERT_EQ(Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)RecordCallback), 0);
   ASSERT_EQ(Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&calls), 0);
   // Collecting matters here: queueing a change on a plain registration only sets a mark and
   // allocates nothing that could fail.
   ASSERT_EQ(Vmdb_AddPathCallback(watcher, "/t/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, (void *)1),
             0);

   int applied = 0;
   int refused = 0;
   int unqueued = 0;
   std::string last = "start";
   ASSERT_EQ(Vmdb_Set(writer, "/t/v/", last.c_str()), 0);
   // Delivers the change to "start", so that the first round's list cannot contain it.
   Vmdb_FireCallbacks(watcher);
   // Each round raises the allocation budget of one commit by one, moving the point of failure
   // further along: first commits that are refused, then commits that succeed without their
   // callbacks being queued, and at last a clean one.
   for (int k = 0; k < 60; k++) {
      std::string value = "value" + std::to_string(k);
      VmdbLogCapture log;
      calls.lines.clear();
      vmdbTestAllocBudget = k;
      VmdbError err = Vmdb_Set(writer, "/t/v/", value.c_str());
      // Lifted before anything else runs: a delivery stops the process when it cannot allocate its
      // change list.
      vmdbTestAllocBudget = -1;
      bool notQueued = log.Has("VmdbDbNotify: cannot queue the callbacks of /t/v/ (Not enough memory)");
      if (err == 0) {
         applied++;
         last = value;
         unqueued += notQueued;
      } else {
         EXPECT_EQ(err, VMDB_E_NO_MEMORY) << k;
         EXPECT_FALSE(notQueued);
         refused++;
      }
      // A refused commit must leave the previous value, and a commit whose callbacks were not
      // queued must still have stored the new one.
      EXPECT_EQ(VmdbTestGet(writer, "/t/v/"), last) << "budget " << k;
      Vmdb_FireCallbacks(watcher);
      // The pending mark is set before the allocations, so a change that could not be stored may
      // leave a marked registration with an empty tree, for which no call is made. A line is
      // therefore expected only when the change was queued.
      if (err == 0 && !notQueued) {
         EXPECT_EQ(calls.lines, (Lines{"1 1:/t/v/=" + value})) << k;
      }
      if (err == 0 && refused > 0 && !notQueued && applied > 1) {
         break;   /* every failure point before a clean commit has been seen */
      }
   }
   EXPECT_GT(refused, 0);
   EXPECT_GT(unqueued, 0);
   // A context holds a reference on its database, so both contexts are freed before the test gives
   // up its own.
   Vmdb_FreeCtx(writer);
   Vmdb_FreeCtx(watcher);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}
