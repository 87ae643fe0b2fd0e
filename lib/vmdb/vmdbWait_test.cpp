/*
 * vmdbWait_test.cpp --
 *
 *    Waiting for a value through the context's wait function: the wait
 *    ends when the value arrives (or changes away), when the time runs
 *    out, and fails at once without a wait function.
 */
#include <gtest/gtest.h>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdb/vmdbWait.h"

namespace {

class VmdbWaitTest : public VmdbCtxFixture {};

/* What the wait function sees and does: after `after` calls it sets the value. */
struct WaitScript {
   VmdbCtx *ctx;
   int after;
   const char *value;
   int calls;
   int32_t lastRemaining;
};
WaitScript script;

void
ScriptedWait(int32_t *remainingMs)
{
   script.calls++;
   script.lastRemaining = *remainingMs;
   if (script.calls == script.after) {
      Vmdb_Set(script.ctx, "/w/", script.value);
   }
   if (*remainingMs > 0) {
      *remainingMs = *remainingMs > 100 ? *remainingMs - 100 : 0;
   }
}

}  // namespace

TEST_F(VmdbWaitTest, TheWaitEndsWhenTheValueArrivesOrTheTimeRunsOut)
{
   VmdbTestDeclare(db, "/w/");
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/w/", "x", true, 1000), VMDB_E_NO_CALLBACK);
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLER_WORD,
                              reinterpret_cast<uintptr_t>(&ScriptedWait)), 0);
   struct Case {
      const char *what;
      const char *start;
      int after;            /* the call that sets the value, 0: never */
      const char *value;    /* what it sets */
      const char *waitFor;
      bool untilEqual;
      int32_t ms;
      VmdbError result;
      int calls;
   };
   const Case cases[] = {
      {"there already", "x", 0, "", "x", true, 1000, VMDB_S_OK, 0},
      {"arrives", "", 3, "x", "x", true, -1, VMDB_S_OK, 3},
      {"changes away from empty", "", 2, "y", "", false, 1000, VMDB_S_OK, 2},
      {"never arrives", "", 0, "", "x", true, 250, VMDB_S_FALSE, 3},
      {"no time at all", "", 0, "", "x", true, 0, VMDB_S_FALSE, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(Vmdb_Set(ctx, "/w/", c.start), 0);
      script = {ctx, c.after, c.value, 0, 0};
      EXPECT_EQ(Vmdb_WaitForValue(ctx, "/w/", c.waitFor, c.untilEqual, c.ms), c.result);
      EXPECT_EQ(script.calls, c.calls);
      if (c.ms < 0 && c.calls > 0) {
         EXPECT_EQ(script.lastRemaining, -1);   /* no limit stays no limit */
      }
   }
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/undeclared/", "x", true, 100), VMDB_E_NOT_FOUND);
}
