/*
 * vmdbCtx_test.cpp --
 *
 *    Tests of contexts and path resolution: life and parameters, current
 *    paths, relative and absolute paths, reference nodes (static and by
 *    value, at most 999 redirections), choice nodes, the context's view of
 *    values (own value, link, default, transaction record, policy) and
 *    the unset of a subtree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

// Checks contexts both through their calls and by looking straight into the shared state behind
// them. The fixture supplies a database and one context; a test declares schema paths, writes
// values through the context or directly into the database, then compares statuses, values, log
// text and stored fields. In the reads, 0 goes with a value the node itself holds, and
// VMDB_S_FALSE with a default, a linked source or no value. An extra context holds a database
// reference, so a test has to free it before TearDown, which expects exact counts.
class VmdbCtxTest : public VmdbCtxFixture {
protected:
   /* Also checks that freeing the context leaves only the creator's reference. */
   void TearDown() override
   {
      // The context goes before the database because it holds a reference of its own. A test that
      // forgets to free a second context gets 2 here instead of 1.
      if (ctx != nullptr) {
         EXPECT_EQ(Vmdb_FreeCtx(ctx), 1);
      }
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   }

   // Resolves path against the context's current path. A negative code gives the text "<error>",
   // which no resolved path can equal as those begin with a slash; tests that care which error it
   // was pass status.
   std::string Abs(const char *path, VmdbError *status = nullptr)
   {
      char out[VMDB_PATH_SIZE] = "";
      VmdbError err = Vmdb_GetAbsPath(ctx, path, out);
      if (status != nullptr) {
         *status = err;
      }
      return err < 0 ? "<error>" : out;
   }
};

} // namespace

// The counts add up from the creator and the fixture's context, which make 2. The second context
// makes 3, the explicit reference 4, and the two releases bring it back to 2.
TEST_F(VmdbCtxTest, ContextsHoldDatabaseReferencesAndAreListed)
{
   VmdbCtx *second;
   ASSERT_EQ(Vmdb_AllocCtxForUser(db, "alice", &second), 0);
   EXPECT_EQ(Vmdb_AddDbRef(db), 4);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 3);
   // The list links offsets of the shared states, not handle pointers, and a new context enters at
   // the head: second, then ctx, then 0 as the end.
   EXPECT_EQ(db->header->ctxList, VmdbDbOff(db, second->state));
   EXPECT_EQ(second->state->next, VmdbDbOff(db, ctx->state));
   EXPECT_STREQ(VmdbDbStr(db, second->state->user), "alice");
   EXPECT_EQ(Vmdb_GetDb(second), db);
   EXPECT_EQ(Vmdb_FreeCtx(second), 2);
   EXPECT_EQ(db->header->ctxList, VmdbDbOff(db, ctx->state));
   EXPECT_EQ(ctx->state->next, 0u);
   EXPECT_EQ(Vmdb_FreeCtx(nullptr), 0);
   // Left uninitialised on purpose: the check below shows that a failed allocation still writes
   // NULL to the out parameter.
   VmdbCtx *none;
   EXPECT_EQ(Vmdb_AllocCtx(nullptr, &none), VMDB_E_INVALID_ARG);
   EXPECT_EQ(none, nullptr);
}

// Sets parameters 1 to 7 first and reads them back afterwards, so a parameter stored over another
// one would show up as a wrong value.
TEST_F(VmdbCtxTest, ParametersSetAndGet)
{
   // Lambdas without captures convert to plain function pointers, which can then travel through
   // the uintptr_t argument like the other parameters.
   auto cb = [](void *, void *, VmdbChange *) {};
   auto done = [](void *, void *, void *, VmdbError) {};
   int data;
   VmdbCallbackFn cbFn = cb;
   VmdbCompletionFn doneFn = done;
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 1, (uintptr_t)cbFn), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 2, (uintptr_t)&data), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 3, 5), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 4, 0x1234), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 5, (uintptr_t)"label one"), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 6, 1), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 7, (uintptr_t)doneFn), 0);
   uintptr_t v;
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 1, &v), 0);
   EXPECT_EQ(v, (uintptr_t)cbFn);
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 2, &v), 0);
   EXPECT_EQ(v, (uintptr_t)&data);
   // Parameter 3 is a flag: the 5 stored above reads back as 1, so a caller can't keep a number in
   // it.
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 3, &v), 0);
   EXPECT_EQ(v, 1u);
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 4, &v), 0);
   EXPECT_EQ(v, 0x1234u);
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 5, &v), 0);
   EXPECT_STREQ((const char *)v, "label one");
   EXPECT_EQ(v, (uintptr_t)VmdbDbStr(db, ctx->state->label));   /* the heap string itself */
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 6, &v), 0);
   EXPECT_EQ(v, 1u);
   // The completion function can be set but not read through Vmdb_GetCtxParam, so the field is
   // compared directly and the get is expected to fail. Numbers 0 and 8 lie just outside the
   // accepted range.
   EXPECT_EQ(ctx->completionFn, doneFn);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, 7, &v), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, 0, &v), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 8, 0), VMDB_E_INVALID_ARG);
   // A null label is accepted and clears the stored one; the get then succeeds with 0 instead of
   // reporting an error.
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, 5, 0), 0);
   ASSERT_EQ(Vmdb_GetCtxParam(ctx, 5, &v), 0);
   EXPECT_EQ(v, 0u);
}

// Gives the source a non-default value for each property compared below, then clones it with no
// flags, with three flags together and with the poll flag alone, so that a property copied without
// its flag is noticed.
TEST_F(VmdbCtxTest, ClonesCopyWhatTheirFlagsSay)
{
   VmdbTestDeclare(db, "/a/", VMDB_TYPE_DIRECTORY);
   VmdbCtx *src;
   ASSERT_EQ(Vmdb_AllocCtxEx(db, 0, "bob", &src), 0);
   ASSERT_EQ(Vmdb_SetCurrentPath(src, "/a/"), 0);
   int data;
   src->clientData = &data;
   src->callerWord = 99;
   Vmdb_SetCtxParam(src, VMDB_CTXPARAM_IGNORE_OWN, 1);
   Vmdb_SetCtxParam(src, VMDB_CTXPARAM_POLICY_BYPASS, 1);

   VmdbCtx *bare;
   ASSERT_EQ(Vmdb_CloneCtx(src, 0, &bare), 0);
   // An offset of 0 stands for no string, so the clone has no user although the source belongs to
   // bob.
   EXPECT_EQ(bare->state->user, 0u);
   EXPECT_STREQ(VmdbCtxCurrentPath(bare), "/");
   EXPECT_EQ(bare->clientData, nullptr);
   EXPECT_EQ(bare->callerWord, 0u);

   VmdbCtx *full;
   ASSERT_EQ(Vmdb_CloneCtx(src, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH, &full), 0);
   EXPECT_STREQ(VmdbDbStr(db, full->state->user), "bob");
   EXPECT_STREQ(VmdbCtxCurrentPath(full), "/a/");
   EXPECT_EQ(full->clientData, &data);
   EXPECT_EQ(full->callerWord, 99u);
   EXPECT_EQ(full->state->ignoreOwnChanges, 1);
   // Masks the lowest bit, so the check doesn't depend on what the other bits of the field hold.
   EXPECT_EQ(full->state->policyBypass & 1u, 1u);

   VmdbCtx *word;
   // The poll flag brings the caller's word without the client data, whereas the callback flag set
   // above brought both.
   ASSERT_EQ(Vmdb_CloneCtx(src, VMDB_CLONE_POLL, &word), 0);
   EXPECT_EQ(word->callerWord, 99u);
   EXPECT_EQ(word->clientData, nullptr);
   // Each of the four holds its own database reference, clones included; leaving one out would
   // make the count in TearDown too high.
   for (VmdbCtx *c : {bare, full, word, src}) {
      Vmdb_FreeCtx(c);
   }
}

// Plays the delivery loop by hand: the state is marked as delivering, the first free just marks it
// freed, and a second free does the real work.
TEST_F(VmdbCtxTest, FreeDuringADeliveryIsFinishedByTheDelivery)
{
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   // Stored atomically because the life state is shared; a free that finds this value must leave
   // the state in place for the delivery still using it.
   VmdbAtomic(other->state->lifeState).store(VMDB_LIFE_DELIVERING);
   // This 1 is not the remaining reference count, which is still 3 at this point (creator, ctx,
   // other). The completing free below returns the true count, 2.
   EXPECT_EQ(Vmdb_FreeCtx(other), 1);
   EXPECT_EQ(other->state->lifeState, VMDB_LIFE_FREED);
   EXPECT_EQ(db->header->ctxList, VmdbDbOff(db, other->state));   /* still listed */
   /* The delivery loop ends and completes the free. */
   EXPECT_EQ(Vmdb_FreeCtx(other), 2);
   EXPECT_EQ(db->header->ctxList, VmdbDbOff(db, ctx->state));
}

// Uses plain TEST since no database is needed. EXPECT_DEATH runs the block in a child process, so
// the abort doesn't end the test program, and the pattern accepts whatever line number the
// assertion prints.
TEST(VmdbCtxDeathTest, FreeingAContextWithoutStateStops)
{
   EXPECT_DEATH(
      {
         VmdbCtx broken = {};
         Vmdb_FreeCtx(&broken);
      },
      "ASSERT lib/vmdb/vmdbCtx.cpp:[0-9]+ bugNr=0");
}

namespace {
// Kept at file level because the error hook takes no arguments and so can't be handed a counter. A
// test using it has to reset it first.
int hookCalls = 0;
void CountHook(void) { hookCalls++; }
} // namespace

// Moves the current path by absolute and relative paths and checks that a refused move leaves the
// former path in force.
TEST_F(VmdbCtxTest, CurrentPathMustBeDeclared)
{
   VmdbTestDeclare(db, "/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/a/b/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/x/", VMDB_TYPE_DIRECTORY);
   // Given without a closing slash; the stored form has one, as the comparison below shows.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/a/b"), 0);
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ(cur, "/a/b/");

   VmdbLogCapture log;
   hookCalls = 0;
   db->header->errorHook = CountHook;
   // The hook runs when this level is at least the minimum the failing call passes to
   // VmdbDbErrorHook. At 1 the failure below triggers it; at 0 the next failure leaves hookCalls
   // at 1.
   db->header->errorHookLevel = 1;
   // Resolves to /a/b/nope/, which is well formed but not declared, hence a different code from
   // the malformed path below. The log line shows the path as the caller wrote it.
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "nope"), VMDB_E_NOT_FOUND);
   EXPECT_TRUE(log.Has("Vmdb_SetCurrentPath Failed: nope (Schema path not found)\n"));
   EXPECT_EQ(hookCalls, 1);
   db->header->errorHookLevel = 0;
   // From /a/b/ two steps up reach the root, so the third has nowhere to go and the path is
   // refused before any schema question arises.
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "../../.."), VMDB_E_BAD_PATH);
   EXPECT_EQ(hookCalls, 1);
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ(cur, "/a/b/");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "../../x"), 0);
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ(cur, "/x/");
}

// The current path is /a/b/ throughout. The paths resolved here need no declaration: /x/ and /q/
// are not in the schema, yet they resolve.
TEST_F(VmdbCtxTest, RelativeAndAbsolutePathsAgainstTheCurrentPath)
{
   VmdbTestDeclare(db, "/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/a/b/", VMDB_TYPE_DIRECTORY);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/a/b/"), 0);
   EXPECT_EQ(Abs("../../x"), "/x/");
   // A "." component is kept as it stands, while ".." components are folded away.
   EXPECT_EQ(Abs("./x"), "/a/b/./x/");
   EXPECT_EQ(Abs("c"), "/a/b/c/");
   EXPECT_EQ(Abs(""), "/a/b/");
   EXPECT_EQ(Abs("/q"), "/q/");
   VmdbError status;
   EXPECT_EQ(Abs("../../..", &status), "<error>");
   EXPECT_EQ(status, VMDB_E_BAD_PATH);
   // The slash and 253 letters make 254 characters, 255 with the closing slash. That is too long,
   // and it gives the same code as climbing above the root.
   std::string tooLong = "/" + std::string(253, 'z');
   Abs(tooLong.c_str(), &status);
   EXPECT_EQ(status, VMDB_E_BAD_PATH);

   char out[VMDB_PATH_SIZE];
   // /a/b/ and /a/x/y/ share /a/, so one step up and then x/y/ is the answer. A path that is
   // already relative merely gains its closing slash.
   ASSERT_EQ(Vmdb_GetRelPath(ctx, "/a/x/y", out), 0);
   EXPECT_STREQ(out, "../x/y/");
   ASSERT_EQ(Vmdb_GetRelPath(ctx, "c/d", out), 0);
   EXPECT_STREQ(out, "c/d/");
   ASSERT_EQ(Vmdb_GetParentPath(ctx, "c/d", out), 0);
   EXPECT_STREQ(out, "c/");
   // The parent of /q/ is the root, which seen from /a/b/ is two steps up. The root itself has no
   // parent and is refused.
   ASSERT_EQ(Vmdb_GetParentPath(ctx, "/q/", out), 0);
   EXPECT_STREQ(out, "../../");
   EXPECT_EQ(Vmdb_GetParentPath(ctx, "/", out), VMDB_E_BAD_PATH);
}

// The reference target is relative to the reference node itself: /x/cur/ with ../req gives
// /x/req/. A path ending at the node is redirected as well, unlike with references by value.
TEST_F(VmdbCtxTest, StaticReferencesRedirectEveryPathThroughThem)
{
   VmdbTestDeclare(db, "/x/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/x/req/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/x/req/a/", VMDB_TYPE_STRING, "through");
   VmdbTestDeclareRef(db, "/x/cur/", "../req");
   EXPECT_EQ(Abs("/x/cur/a/"), "/x/req/a/");
   EXPECT_EQ(Abs("/x/cur/"), "/x/req/");
   // Matching goes by whole components. Neither a longer name, cura, nor a shorter one, cu, may be
   // taken for the reference cur.
   EXPECT_EQ(Abs("/x/cura/"), "/x/cura/");
   EXPECT_EQ(Abs("/x/cu/"), "/x/cu/");
   // The current path is stored after redirection, so the relative read of "a" below starts from
   // /x/req/ and finds the default declared there.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/x/cur/"), 0);
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ(cur, "/x/req/");
   EXPECT_EQ(VmdbTestGet(ctx, "a"), "through");
}

// The first reference has no default and must be given a value before paths can pass through it;
// the second falls back on its default, /rmt/#9.
TEST_F(VmdbCtxTest, ValueReferencesFollowTheNodesValueOrDefault)
{
   VmdbTestDeclare(db, "/rmt/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/rmt/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/rmt/#/info/", VMDB_TYPE_STRING, "info");
   VmdbTestDeclare(db, "/c/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/c/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclareRef(db, "/c/#/rmt/", "/rmt/#/");
   VmdbTestDeclareRef(db, "/c/#/dflt/", "/rmt/#/", "/rmt/#9");

   VmdbLogCapture log;
   VmdbError status;
   // Neither a value nor a default exists for /c/#1/rmt/, so there is nothing to follow. Resolving
   // and reading report the same error.
   EXPECT_EQ(Abs("/c/#1/rmt/info/", &status), "<error>");
   EXPECT_EQ(status, VMDB_E_NULL_REF);
   EXPECT_TRUE(log.Has("Vmdb_GetAbsPath failed: /c/#1/rmt/info/ (Null cross reference)"));
   EXPECT_EQ(VmdbTestGet(ctx, "/c/#1/rmt/info/", &status), "<null>");
   EXPECT_EQ(status, VMDB_E_NULL_REF);
   /* The reference node itself is not redirected. */
   EXPECT_EQ(Abs("/c/#1/rmt/"), "/c/#1/rmt/");

   // The stored value is relative to the reference node: three steps up from /c/#1/rmt/ reach the
   // root, then rmt/#5 follows.
   ASSERT_EQ(VmdbTestSet(db, "/c/#1/rmt/", "../../../rmt/#5"), 0);
   EXPECT_EQ(Abs("/c/#1/rmt/info/"), "/rmt/#5/info/");
   EXPECT_EQ(VmdbTestGet(ctx, "/c/#1/rmt/info/"), "info");
   /* A reference read gives the absolute path it designates. */
   EXPECT_EQ(VmdbTestGet(ctx, "/c/#1/rmt/", &status), "/rmt/#5/");
   EXPECT_EQ(status, 0);
   // Nothing was written under /c/#2/, so the default names the target: /rmt/#9 with info/
   // appended.
   EXPECT_EQ(Abs("/c/#2/dflt/info/"), "/rmt/#9/info/");
}

// Builds a chain of references long enough to stand on both sides of the limit, then a true loop,
// and expects the same error from the chain that is one too long and from the loop.
TEST_F(VmdbCtxTest, AtMost999RedirectionsAndLoopsAreCircular)
{
   VmdbTestDeclare(db, "/c/", VMDB_TYPE_DIRECTORY);
   char path[64];
   char target[64];
   // Creates r0 to r999, each pointing at its successor, so r999 points at r1000, a plain
   // directory that ends the chain. Starting at r<n> costs 1000 - n redirections.
   for (int i = 0; i < 1000; i++) {
      snprintf(path, sizeof path, "/c/r%d/", i);
      snprintf(target, sizeof target, "../r%d", i + 1);
      VmdbTestDeclareRef(db, path, target);
   }
   VmdbTestDeclare(db, "/c/r1000/", VMDB_TYPE_DIRECTORY);
   /* r1 .. r999 take 999 redirections to reach r1000. */
   EXPECT_EQ(Abs("/c/r1/x/"), "/c/r1000/x/");
   /* From r0 it would take 1000. */
   VmdbError status;
   Abs("/c/r0/x/", &status);
   EXPECT_EQ(status, VMDB_E_CIRCULAR_REF);

   VmdbTestDeclare(db, "/l/", VMDB_TYPE_DIRECTORY);
   // The two nodes point at each other, so no number of redirections would reach a plain node; the
   // limit is what ends the walk.
   VmdbTestDeclareRef(db, "/l/a/", "../b");
   VmdbTestDeclareRef(db, "/l/b/", "../a");
   Abs("/l/a/x/", &status);
   EXPECT_EQ(status, VMDB_E_CIRCULAR_REF);
}

// The value of a choice node names the child that may be read. The test goes from no selection to
// "sub" and then reads on both sides of the choice.
TEST_F(VmdbCtxTest, ChoiceNodesExposeOnlyTheirSelectedChild)
{
   VmdbTestDeclare(db, "/v/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/type/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/v/type/sub/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/type/sub/x/", VMDB_TYPE_STRING, "sx");
   VmdbTestDeclare(db, "/v/type/pub/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/type/pub/y/", VMDB_TYPE_STRING, "py");

   VmdbLogCapture none;
   VmdbError status;
   VmdbTestGet(ctx, "/v/type/sub/x/", &status);
   EXPECT_EQ(status, VMDB_E_ONE_OF);
   // The log line gives the choice node, the child that was asked for and, in brackets, the
   // selected child. The brackets are empty as nothing has been selected yet.
   EXPECT_TRUE(none.Has("VmdbCtxCheckOneof: One-of: /v/type/ sub []\n"));
   EXPECT_FALSE(none.Has("VmdbCtxGet: Failed"));   /* -19 is not logged as a read failure */

   ASSERT_EQ(VmdbTestSet(db, "/v/type/", "sub"), 0);
   // The branch is now open, but x has no value of its own, so its default arrives with
   // VMDB_S_FALSE.
   EXPECT_EQ(VmdbTestGet(ctx, "/v/type/sub/x/", &status), "sx");
   EXPECT_EQ(status, VMDB_S_FALSE);
   VmdbLogCapture log;
   VmdbTestGet(ctx, "/v/type/pub/y/", &status);
   EXPECT_EQ(status, VMDB_E_ONE_OF);
   EXPECT_TRUE(log.Has("VmdbCtxCheckOneof: One-of: /v/type/ pub [sub]\n"));
   /* A path below the unselected child that still holds a value stays readable. */
   ASSERT_EQ(VmdbTestSet(db, "/v/type/pub/y/", "kept"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/v/type/pub/y/", &status), "kept");
   EXPECT_EQ(status, 0);
   /* The choice node itself and the selected branch's node. */
   EXPECT_EQ(VmdbTestGet(ctx, "/v/type/"), "sub");
   VmdbTestGet(ctx, "/v/type/sub/", &status);
   EXPECT_EQ(status, 0);
}

// Reads a table of paths under different selections. Where several choices lie above a node, the
// one nearest to it is the one named in the log.
TEST_F(VmdbCtxTest, EveryChoiceAboveANodeIsCheckedNearestFirst)
{
   /* Two choices in elements of an array, one below the other, a plain node beside them. */
   VmdbTestDeclare(db, "/n/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/n/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/n/#/plain/", VMDB_TYPE_STRING, "p");
   VmdbTestDeclare(db, "/n/#/kind/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/n/#/kind/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/n/#/kind/a/mode/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/n/#/kind/a/mode/x/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/n/#/kind/a/mode/x/v/", VMDB_TYPE_STRING, "xv");
   VmdbTestDeclare(db, "/n/#/kind/a/mode/y/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/n/#/kind/b/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/n/#/kind/b/w/", VMDB_TYPE_STRING, "bw");
   /* A choice deeper than 63 levels, below a chain of directories. */
   std::string deep = "/";
   // Adds one level per round and declares it at once, so a parent exists before its child. After
   // 63 rounds the choice c/ sits at level 64.
   for (int i = 0; i < 63; i++) {
      deep += "d/";
      VmdbTestDeclare(db, deep.c_str(), VMDB_TYPE_DIRECTORY);
   }
   VmdbTestDeclare(db, (deep + "c/").c_str(), VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, (deep + "c/s/").c_str(), VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, (deep + "c/s/t/").c_str(), VMDB_TYPE_STRING, "st");
   // Element 1 selects a and x, which opens the inner value; element 3 selects b; element 2 stays
   // without a selection. For elements 2 and 3 the unset inner choice is reported first, although
   // the outer one doesn't select a either.
   ASSERT_EQ(VmdbTestSet(db, "/n/#1/kind/", "a"), 0);
   ASSERT_EQ(VmdbTestSet(db, "/n/#1/kind/a/mode/", "x"), 0);
   ASSERT_EQ(VmdbTestSet(db, "/n/#3/kind/", "b"), 0);

   struct Case {
      std::string path;
      bool refused;
      std::string value;   /* the value read, or the log line of the refusal */
   } cases[] = {
      {"/n/#1/plain/", false, "p"},
      {"/n/#1/kind/a/mode/x/v/", false, "xv"},
      {"/n/#1/kind/b/w/", true, "One-of: /n/#1/kind/ b [a]\n"},
      {"/n/#2/kind/a/mode/x/v/", true, "One-of: /n/#2/kind/a/mode/ x []\n"},
      {"/n/#3/kind/a/mode/x/v/", true, "One-of: /n/#3/kind/a/mode/ x []\n"},
      {"/n/#3/kind/b/w/", false, "bw"},
      {deep + "c/s/t/", true, "One-of: " + deep + "c/ s []\n"},
   };
   for (const Case &c : cases) {
      // A new capture for each case keeps the refusal line of an earlier case from satisfying a
      // later check.
      VmdbLogCapture log;
      VmdbError status;
      std::string value = VmdbTestGet(ctx, c.path.c_str(), &status);
      if (!c.refused) {
         EXPECT_EQ(value, c.value) << c.path;
         // The readable cases deliver declared defaults, since just the choice nodes were given
         // values; hence VMDB_S_FALSE and not 0.
         EXPECT_EQ(status, VMDB_S_FALSE) << c.path;
      } else {
         EXPECT_EQ(status, VMDB_E_ONE_OF) << c.path;
         EXPECT_TRUE(log.Has("VmdbCtxCheckOneof: " + c.value)) << c.path << "\n" << log.Text();
      }
   }
   /* Selecting the other child of the inner choice refuses the first one's subtree. */
   ASSERT_EQ(VmdbTestSet(db, "/n/#1/kind/a/mode/", "y"), 0);
   VmdbLogCapture log;
   VmdbError status;
   VmdbTestGet(ctx, "/n/#1/kind/a/mode/x/v/", &status);
   EXPECT_EQ(status, VMDB_E_ONE_OF);
   EXPECT_TRUE(log.Has("VmdbCtxCheckOneof: One-of: /n/#1/kind/a/mode/ x [y]\n"));
   ASSERT_EQ(VmdbTestSet(db, (deep + "c/").c_str(), "s"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, (deep + "c/s/t/").c_str()), "st");
}

// Reads into a caller's buffer, into a newly allocated copy and with no buffer at all, for nodes
// with no value, a default and an own value.
TEST_F(VmdbCtxTest, ReadsGiveOwnValuesDefaultsAndCopiesAsAsked)
{
   VmdbTestDeclare(db, "/r/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/r/none/");
   VmdbTestDeclare(db, "/r/dflt/", VMDB_TYPE_STRING, "dv");
   VmdbTestDeclare(db, "/r/own/", VMDB_TYPE_STRING, "dv");
   ASSERT_EQ(VmdbTestSet(db, "/r/own/", "0123456789"), 0);

   // Filled beforehand so that the empty result below proves the read cleared the buffer.
   char buf[16] = "junk";
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/none/", buf, sizeof buf, nullptr), VMDB_S_FALSE);
   EXPECT_STREQ(buf, "");
   // A non-null start value makes the NULL written by the read visible. Size -1 asks for an
   // allocated copy, and the buffer argument is then the address of a pointer.
   char *copy = (char *)1;
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/none/", &copy, -1, nullptr), VMDB_S_FALSE);
   EXPECT_EQ(copy, nullptr);
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/dflt/", buf, sizeof buf, nullptr), VMDB_S_FALSE);
   EXPECT_STREQ(buf, "dv");
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/own/", nullptr, 0, nullptr), 0);
   // Ten characters and the terminating NUL need exactly 11 bytes; the same read with 10 is
   // refused further down.
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/own/", buf, 11, nullptr), 0);
   EXPECT_STREQ(buf, "0123456789");

   VmdbLogCapture log;
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/own/", buf, 10, nullptr), VMDB_E_BUFFER_TOO_SMALL);
   EXPECT_TRUE(log.Has("VmdbCtxGet: Failed to get /r/own/ (The supplied buffer is too small)\n"));
   EXPECT_EQ(VmdbCtxGet(ctx, "/r/missing/", buf, sizeof buf, nullptr), VMDB_E_NOT_FOUND);

   /* A copy made in the database's heap. */
   ASSERT_EQ(VmdbCtxGet(ctx, "/r/own/", &copy, -1, db), 0);
   EXPECT_STREQ(copy, "0123456789");
   // The copy lies in the database's heap, so it goes back through that database's allocator.
   VmdbHeap_Free(&db->allocator, copy);

   /* A tombstone reads as no value. */
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, "/r/own/", 5, "0123456789"), 0);
   // An unset with a non-zero version keeps the node of a path that is no array element and can
   // even store the text passed with it, but sets present to 0. The read goes by that mark and
   // returns the default.
   EXPECT_EQ(VmdbTestGet(ctx, "/r/own/"), "dv");
}

// Follows one linked node through three sources in rising priority: the default of the source, the
// value of the source and a value of its own.
TEST_F(VmdbCtxTest, LinkedNodesReadTheirSourceWhenTheyHaveNoValue)
{
   VmdbTestDeclare(db, "/s/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/n/", VMDB_TYPE_INTEGER, "4");
   VmdbTestDeclare(db, "/s/req/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/req/#/", VMDB_TYPE_DIRECTORY);
   // The target counts from the linked node: three steps up from /s/req/#/val/ reach /s/, so the
   // link leads to /s/val/.
   ASSERT_EQ(Vmdb_LinkSchema(db, "/s/req/#/val/", "../../../val"), 0);
   VmdbError status;
   EXPECT_EQ(VmdbTestGet(ctx, "/s/req/#7/val/n/", &status), "4");
   EXPECT_EQ(status, VMDB_S_FALSE);
   ASSERT_EQ(VmdbTestSet(db, "/s/val/n/", "9"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/s/req/#7/val/n/", &status), "9");
   // Even a value really set at the source counts as not the linked node's own, so the status
   // stays VMDB_S_FALSE.
   EXPECT_EQ(status, VMDB_S_FALSE);
   ASSERT_EQ(VmdbTestSet(db, "/s/req/#7/val/n/", "7"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/s/req/#7/val/n/", &status), "7");
   EXPECT_EQ(status, 0);
}

TEST_F(VmdbCtxTest, ALinkedReadRecordsItsSourceAndMeetsTheSourceChoices)
{
   VmdbTestDeclare(db, "/s/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/n/", VMDB_TYPE_INTEGER, "4");
   VmdbTestDeclare(db, "/s/val/kind/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/s/val/kind/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/kind/a/x/", VMDB_TYPE_STRING, "ax");
   VmdbTestDeclare(db, "/s/req/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/req/#/", VMDB_TYPE_DIRECTORY);
   ASSERT_EQ(Vmdb_LinkSchema(db, "/s/req/#/val/", "../../../val"), 0);

   /* Inside a transaction the linked path and its source are both recorded as read. */
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/s/req/#2/val/n/"), "4");
   EXPECT_NE(VmdbCtxFindUpdate(ctx, "/s/req/#2/val/n/"), nullptr);
   // Recording the source too ties the transaction to the node that actually supplied the 4, not
   // just to the path that was asked for.
   VmdbUpdate *source = VmdbCtxFindUpdate(ctx, "/s/val/n/");
   ASSERT_NE(source, nullptr);
   EXPECT_EQ(source->op, VMDB_OP_READ);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, false), 0);

   /* A linked node below a choice reads its source only where the source's choice selects it. */
   struct Case {
      const char *kind;   /* the source choice's value, or NULL */
      VmdbError status;
      const char *value;
   } cases[] = {
      {nullptr, VMDB_E_ONE_OF, "<null>"},
      {"a", VMDB_S_FALSE, "ax"},
      {"b", VMDB_E_ONE_OF, "<null>"},
   };
   // The order of the cases matters: the one without a selection must come first, since the later
   // ones write the source's choice and nothing unsets it.
   for (const Case &c : cases) {
      if (c.kind != nullptr) {
         ASSERT_EQ(VmdbTestSet(db, "/s/val/kind/", c.kind), 0);
      }
      VmdbError status;
      EXPECT_EQ(VmdbTestGet(ctx, "/s/req/#2/val/kind/a/x/", &status), c.value)
         << (c.kind != nullptr ? c.kind : "unset");
      EXPECT_EQ(status, c.status) << (c.kind != nullptr ? c.kind : "unset");
   }
}

// Reads a value in a transaction, changes it behind the transaction's back and compares what this
// context and a second one then see.
TEST_F(VmdbCtxTest, InsideATransactionAReadIsRecordedAndKeepsItsView)
{
   VmdbTestDeclare(db, "/t/");
   ASSERT_EQ(Vmdb_Set(ctx, "/t/", "before"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/t/"), "before");
   // The update tree lives in the shared heap and the state holds just its header's offset, so a
   // local tree object is attached to it before searching.
   VmdbHeapTree updates;
   VmdbHeapTree_Attach(&updates, &db->allocator,
                       VmdbDbAt<VmdbHeapTreeHeader>(db, ctx->state->updateTree));
   VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&updates, "/t/");
   ASSERT_NE(entry, nullptr);
   auto *update = VmdbDbAt<VmdbUpdate>(db, entry->value);
   EXPECT_EQ(update->op, VMDB_OP_READ);
   // The single set gave /t/ version 1, so 2 is the version the next change of the path would
   // carry.
   EXPECT_EQ(update->expectedVersion, 2u);
   EXPECT_EQ(update->present, 1);

   // Written straight into the database, not through ctx, so the transaction's recorded read stays
   // as it was and still answers "before".
   ASSERT_EQ(VmdbTestSet(db, "/t/", "after"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/t/"), "before");
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   EXPECT_EQ(VmdbTestGet(other, "/t/"), "after");
   Vmdb_FreeCtx(other);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, false), 0);
}

namespace {

struct DenyPolicy {
   // Must stay the first member: Deny turns the address of ops back into the address of the whole
   // struct, which holds just while both are the same.
   VmdbSecPolicy ops;
   int checks = 0;
   std::string lastUser;
   std::string lastPath;
};

DenyPolicy *Deny(VmdbSecPolicy *p) { return reinterpret_cast<DenyPolicy *>(p); }

} // namespace

// Installs a policy that denies each read it is asked about and counts the questions, then shows
// that a context with bypass set doesn't ask at all.
TEST_F(VmdbCtxTest, ReadsAskThePolicyUnlessTheContextBypassesIt)
{
   VmdbTestDeclare(db, "/p/", VMDB_TYPE_STRING, "d");
   /* The database outlives this body (the fixture releases it). */
   static DenyPolicy policy;
   // The object is static and keeps its count if the test runs again in the same process, so it
   // starts from 0 here.
   policy.checks = 0;
   // Attach, release and lock are called by the database without a null check, so they need bodies
   // even when they do nothing. The result of lock becomes the result of VmdbDbUnlock.
   policy.ops.attach = [](VmdbSecPolicy *) {};
   policy.ops.release = [](VmdbSecPolicy *) {};
   policy.ops.lock = [](VmdbSecPolicy *, int) { return true; };
   policy.ops.checkAccess = [](VmdbSecPolicy *self, const char *user, const char *path,
                               int32_t op, const char *, uintptr_t *ctxCache,
                               uintptr_t *) -> VmdbError {
      Deny(self)->checks++;
      Deny(self)->lastUser = user != nullptr ? user : "";
      Deny(self)->lastPath = path;
      // A fatal ASSERT would not compile here, since it returns without a value and this function
      // has to return a VmdbError.
      EXPECT_EQ(op, VMDB_OP_READ);
      EXPECT_NE(ctxCache, nullptr);
      return VMDB_E_ACCESS_DENIED;
   };
   policy.ops.checkChanges = nullptr;
   ASSERT_EQ(Vmdb_SetSecPolicy(db, &policy.ops), 0);
   VmdbCtx *carol;
   ASSERT_EQ(Vmdb_AllocCtxForUser(db, "carol", &carol), 0);
   VmdbError status;
   VmdbTestGet(carol, "/p/", &status);
   EXPECT_EQ(status, VMDB_E_ACCESS_DENIED);
   EXPECT_EQ(policy.checks, 1);
   EXPECT_EQ(policy.lastUser, "carol");
   EXPECT_EQ(policy.lastPath, "/p/");
   Vmdb_SetCtxParam(carol, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   EXPECT_EQ(VmdbTestGet(carol, "/p/"), "d");
   // Still 1: the read succeeded without a question to the policy, not because the policy changed
   // its answer.
   EXPECT_EQ(policy.checks, 1);
   Vmdb_FreeCtx(carol);
}

// Unsets a directory holding a plain node and an array element, with a sibling whose name merely
// begins alike.
TEST_F(VmdbCtxTest, UnsetTombstonesTheSubtreeAndRemovesElements)
{
   VmdbTestDeclare(db, "/u/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/a/");
   VmdbTestDeclare(db, "/u/arr/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/arr/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/arr/#/v/");
   VmdbTestDeclare(db, "/ua/");
   ASSERT_EQ(Vmdb_Set(ctx, "/u/a/", "x"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/a/", "y"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/arr/#1/", nullptr), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/arr/#1/v/", "e"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/ua/", "outside"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/u/"), 0);

   VmdbDbLock(db);
   VmdbValueNode *a = VmdbDbFindValue(db, "/u/a/");
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(a->present, 0);
   // Two sets and the unset make three changes. The tombstone stays in the tree and carries the
   // version on.
   EXPECT_EQ(a->version, 3u);
   // An array element is erased together with what lies below it, so unlike /u/a/ it leaves no
   // tombstone.
   EXPECT_EQ(VmdbDbFindValue(db, "/u/arr/#1/"), nullptr);
   EXPECT_EQ(VmdbDbFindValue(db, "/u/arr/#1/v/"), nullptr);
   // /ua/ shares its first two characters with /u/ but lies outside the subtree, so it must keep
   // its value.
   ASSERT_NE(VmdbDbFindValue(db, "/ua/"), nullptr);
   EXPECT_EQ(VmdbDbFindValue(db, "/ua/")->present, 1);
   VmdbDbUnlock(db);

   EXPECT_EQ(Vmdb_Unset(ctx, "/nope/"), VMDB_E_NOT_FOUND);
}

// Suspensions nest: two calls need two resumes. The third resume is surplus and leaves the count
// at 0 instead of taking it below.
TEST_F(VmdbCtxTest, SuspendCountsUpAndDown)
{
   Vmdb_SuspendCallbacks(ctx, true);
   Vmdb_SuspendCallbacks(ctx, true);
   EXPECT_EQ(ctx->state->suspendCount, 2);
   Vmdb_SuspendCallbacks(ctx, false);
   Vmdb_SuspendCallbacks(ctx, false);
   Vmdb_SuspendCallbacks(ctx, false);
   EXPECT_EQ(ctx->state->suspendCount, 0);
}
