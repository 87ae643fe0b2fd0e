/*
 * displayBackend_test.cpp --
 *
 *    The back-end chooser as a table of scenarios with recording
 *    candidates, the change hook around a switch, and a capability change
 *    whose choice runs from the poll loop's main loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/mks/displayBackend.h"
#include "lib/mks/rect.h"
#include "pollDefault/poll.h"

namespace {

// Drives the chooser with candidates whose callbacks append their name to one shared event list,
// so the tests can compare the exact order of probes, activations, deactivations and hook calls.
// The fixture brings the chooser up without a poll loop and turns capability bit 1 on, which makes
// later capability changes choose inside the call. Tests add candidates, clear the list where
// set-up noise would disturb it, and then choose or unregister. The last test works without the
// fixture because it needs the poll loop running before the chooser starts.
std::vector<std::string> events;

struct Candidate {
   const char *name;
   int32_t score;         // probe answer while capability bit 1 is set
   bool accepts;
   uint32_t value;
   bool hasValue;
};

int32_t
Probe(void *ctx, uint32_t caps)
{
   Candidate *c = (Candidate *)ctx;
   events.push_back(std::string("probe ") + c->name);
   return (caps & 1) != 0 ? c->score : 0;
}

bool
Activate(void *ctx)
{
   Candidate *c = (Candidate *)ctx;
   events.push_back(std::string("activate ") + c->name);
   return c->accepts;
}

void
Deactivate(void *ctx)
{
   events.push_back(std::string("deactivate ") + ((Candidate *)ctx)->name);
}

bool
ReadRect(void *, const Screen *, const Rect *, uint8_t *, uint32_t)
{
   return true;
}

void
Hook()
{
   events.push_back("hook");
}

// Table and candidate share one heap object, because the chooser keeps pointers to both and they
// must not move while registered.
struct Registered {
   DisplayBackendOps ops;
   Candidate cand;
};

Registered *
Make(const Candidate &c)
{
   Registered *r = new Registered{{c.name, Probe, Activate, Deactivate, ReadRect, nullptr}, c};
   if (c.hasValue) {
      // Points at the copy inside r, not at c, which may be a temporary that ends with the call.
      r->ops.value = &r->cand.value;
   }
   return r;
}

class DisplayBackendTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      events.clear();
      DisplayBackend_SetChangeHook(Hook);
      DisplayBackend_Init();
      DisplayBackend_SetCapability(1, true);   // no poll loop: chooses at once
      // Drops the hook call from Init, so a test starts with an empty list.
      events.clear();
   }
   void TearDown() override
   {
      // Exit comes first because it may still call Deactivate, which reads the candidate; the
      // objects are deleted only after that.
      DisplayBackend_Exit();
      DisplayBackend_SetChangeHook(nullptr);
      for (Registered *r : made) {
         delete r;
      }
   }
   Registered *Add(const Candidate &c, DisplayBackend **entry = nullptr)
   {
      Registered *r = Make(c);
      made.push_back(r);
      DisplayBackend *e = DisplayBackend_Register(&r->ops, &r->cand);
      EXPECT_NE(e, nullptr);
      if (entry != nullptr) {
         *entry = e;
      }
      return r;
   }
   std::vector<Registered *> made;
};

TEST_F(DisplayBackendTest, WithoutCandidatesTheDefaultIsActive)
{
   EXPECT_TRUE(DisplayBackend_Choose());
   EXPECT_EQ(DisplayBackend_Active(), nullptr);
   EXPECT_EQ(DisplayBackend_ActiveReadRect(), DisplayBackend_DefaultReadRect);
   EXPECT_EQ(DisplayBackend_ActiveValue(), &DisplayBackend_DefaultValue);
   EXPECT_EQ(*DisplayBackend_ActiveValue(), 0u);
   // A row holds four pixels to match the pitch of 16 bytes, while the rectangle is two wide. Only
   // the four pixels inside it are checked, as the rest stay uninitialized.
   uint32_t pixels[4 * 3];
   Rect r = {0, 0, 2, 2};
   EXPECT_FALSE(DisplayBackend_DefaultReadRect(nullptr, nullptr, &r, (uint8_t *)pixels, 16));
   for (int y = 0; y < 2; y++) {
      for (int x = 0; x < 2; x++) {
         EXPECT_EQ(pixels[y * 4 + x], 0xFF000000u);
      }
   }
}

TEST_F(DisplayBackendTest, Scenarios)
{
   const struct {
      const char *name;
      std::vector<Candidate> candidates;
      const char *active;   // nullptr: the default
      std::vector<int32_t> scores;
   } cases[] = {
      {"the best refuses", {{"five", 5, true, 0, false}, {"nine", 9, false, 0, false}}, "five",
       {5, 0}},
      {"equal scores take the first", {{"a", 3, true, 0, false}, {"b", 3, true, 0, false}}, "a",
       {3, 3}},
      {"all refuse", {{"a", 3, false, 0, false}, {"b", 4, false, 0, false}}, nullptr, {0, 0}},
      {"zero and negative scores", {{"a", 0, true, 0, false}, {"b", -2, true, 0, false}}, nullptr,
       {0, -2}},
   };
   // The cases share one chooser, so each must unregister its candidates to leave the default
   // active for the next. Reusing the names a and b is fine, since a candidate is identified by
   // its table and context pointers.
   for (const auto &c : cases) {
      std::vector<Registered *> regs;
      std::vector<DisplayBackend *> entries;
      for (const Candidate &cand : c.candidates) {
         DisplayBackend *e;
         regs.push_back(Add(cand, &e));
         entries.push_back(e);
      }
      // In the first case nine wins with 9, refuses and drops to 0, and five is taken. When all
      // refuse, b at 4 is tried, then a at 3, then the default remains. A score of 0 or -2 is kept
      // as answered but is not tried.
      DisplayBackend_Choose();
      const DisplayBackend *active = DisplayBackend_Active();
      if (c.active == nullptr) {
         EXPECT_EQ(active, nullptr) << c.name;
      } else {
         ASSERT_NE(active, nullptr) << c.name;
         EXPECT_STREQ(active->ops->name, c.active) << c.name;
      }
      DisplayBackend_Choose();   // a refusing candidate stays out
      EXPECT_EQ(DisplayBackend_Active() == nullptr, c.active == nullptr) << c.name;
      for (size_t i = 0; i < entries.size(); i++) {
         EXPECT_EQ(entries[i]->score, c.scores[i]) << c.name << " " << i;
      }
      for (Registered *r : regs) {
         EXPECT_TRUE(DisplayBackend_Unregister(&r->ops, &r->cand)) << c.name;
         // The second call finds no such pair and answers false without stopping the process.
         EXPECT_FALSE(DisplayBackend_Unregister(&r->ops, &r->cand)) << c.name;
      }
      EXPECT_EQ(DisplayBackend_Active(), nullptr);
   }
}

TEST_F(DisplayBackendTest, ARefusingCandidateScoresZeroFromThenOn)
{
   Add({"five", 5, true, 0, false});
   DisplayBackend *nine;
   Add({"nine", 9, false, 0, false}, &nine);
   DisplayBackend_Choose();
   // Both are probed once, in registration order; the refusal of nine leads to another pass over
   // the stored scores, not to new probes.
   std::vector<std::string> want = {"probe five", "probe nine", "activate nine", "activate five"};
   EXPECT_EQ(events, want);
   ASSERT_NE(DisplayBackend_Active(), nullptr);
   EXPECT_STREQ(DisplayBackend_Active()->ops->name, "five");
   EXPECT_EQ(nine->score, 0);
   EXPECT_EQ(nine->failed, 1);
   events.clear();
   DisplayBackend_Rescore();   // the failed one is not even probed
   EXPECT_EQ(events, (std::vector<std::string>{"probe five"}));
   EXPECT_EQ(nine->score, 0);
}

TEST_F(DisplayBackendTest, UnregisteringTheActiveOneActivatesTheNextBestFirst)
{
   Registered *a = Add({"a", 9, true, 0, false});
   Add({"b", 4, true, 0, false});
   DisplayBackend_Choose();
   ASSERT_STREQ(DisplayBackend_Active()->ops->name, "a");
   events.clear();
   EXPECT_TRUE(DisplayBackend_Unregister(&a->ops, &a->cand));
   ASSERT_NE(DisplayBackend_Active(), nullptr);
   EXPECT_STREQ(DisplayBackend_Active()->ops->name, "b");
   // a is missing from the probes because unregistering has already marked it failed, and b is
   // activated before a is deactivated.
   std::vector<std::string> want = {"probe b", "activate b", "deactivate a"};
   EXPECT_EQ(events, want);
}

TEST_F(DisplayBackendTest, ClearingACapabilityReturnsToTheDefault)
{
   Add({"a", 9, true, 0, false});
   DisplayBackend_Choose();
   ASSERT_NE(DisplayBackend_Active(), nullptr);
   // The probe now answers 0, so the choice made inside this call falls back to the default.
   EXPECT_EQ(DisplayBackend_SetCapability(1, false), ~1u);
   EXPECT_EQ(DisplayBackend_Active(), nullptr);
   EXPECT_EQ(DisplayBackend_ActiveReadRect(), DisplayBackend_DefaultReadRect);
   // Losing on score does not mark a candidate failed, so a is chosen again once the bit returns.
   EXPECT_EQ(DisplayBackend_SetCapability(1, true), 1u);
   EXPECT_NE(DisplayBackend_Active(), nullptr);
}

TEST_F(DisplayBackendTest, TheChangeHookRunsBeforeAValueGoesAndAfterOneComes)
{
   Registered *v = Add({"valued", 9, true, 1234, true});
   DisplayBackend_Choose();
   // The hook comes last, since the value has to be in place before anyone is told of it.
   EXPECT_EQ(events, (std::vector<std::string>{"probe valued", "activate valued", "hook"}));
   EXPECT_EQ(*DisplayBackend_ActiveValue(), 1234u);
   events.clear();
   DisplayBackend_Unregister(&v->ops, &v->cand);
   // No probe appears because the only candidate is already failed; the hook runs before the
   // deactivation, while the value is still there.
   EXPECT_EQ(events, (std::vector<std::string>{"hook", "deactivate valued"}));
   EXPECT_EQ(DisplayBackend_ActiveValue(), &DisplayBackend_DefaultValue);
}

TEST_F(DisplayBackendTest, RuleViolationsStopTheProcess)
{
   DisplayBackendOps noProbe = {"x", nullptr, nullptr, nullptr, ReadRect, nullptr};
   // Each death statement runs in a child process, so the chooser of the test itself stays up and
   // unchanged for the next line.
   EXPECT_DEATH(DisplayBackend_Register(&noProbe, nullptr), "displayBackend.cpp:[0-9]+");
   // 3 has two bits set and is refused as a capability.
   EXPECT_DEATH(DisplayBackend_SetCapability(3, true), "displayBackend.cpp:[0-9]+");
   EXPECT_DEATH(DisplayBackend_Init(), "displayBackend.cpp:[0-9]+");
   // The pair is registered once for real, so the repeat in the child is the violation.
   Registered *r = Add({"a", 1, true, 0, false});
   EXPECT_DEATH(DisplayBackend_Register(&r->ops, &r->cand), "displayBackend.cpp:[0-9]+");
}

TEST(DisplayBackendPoll, ACapabilityChangeChoosesFromTheMainLoop)
{
   Poll_InitDefault();
   DisplayBackend_Init();
   Registered *r = Make({"a", 9, true, 0, false});
   DisplayBackend_Register(&r->ops, &r->cand);
   DisplayBackend_SetCapability(1, true);
   DisplayBackend_SetCapability(1, true);   // one choice scheduled, not two
   EXPECT_EQ(DisplayBackend_Active(), nullptr);   // not inside the call
   events.clear();
   bool exit = false;
   // The turns are bounded so that a choice that never runs fails the check below instead of
   // hanging the test.
   for (int turn = 0; turn < 100 && DisplayBackend_Active() == nullptr; turn++) {
      Poll_LoopTimeout(false, &exit, POLL_CS_MAIN);
   }
   ASSERT_NE(DisplayBackend_Active(), nullptr);
   // No hook event is expected: none is installed here, and the candidate has no value.
   EXPECT_EQ(events, (std::vector<std::string>{"probe a", "activate a"}));
   DisplayBackend_Unregister(&r->ops, &r->cand);
   // The chooser goes down before the poll loop, as its Exit may have to remove a callback from
   // that loop.
   DisplayBackend_Exit();
   Poll_Exit();
   delete r;
}

}  // namespace
