/*
 * displayHub_test.cpp --
 *
 *    The hub's routes with recording consumers, as a table of scenarios:
 *    shared converters and their retirement, re-keying, a mode change
 *    that makes a converter unnecessary, filters, consumers that detach
 *    during an iteration; and the fatal end of destroying a busy hub.
 */
#include "remote-console/display/displayHub.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "misc/panic.h"
#include "remote-console/display/displayTestRig.h"

namespace {

uint32_t
LiveConverters(DisplayHub *hub)
{
   uint32_t n = 0;
   for (HubListNode *node = hub->live; node != nullptr; node = node->next) {
      n += node->item->kind == HUB_KIND_CONVERTER ? 1 : 0;
   }
   return n;
}

RecordingSink *
PaletteViewer(const char *name, std::vector<std::string> *log)
{
   RecordingSink *s = rig::NewSink(name, log);
   s->sink.caps.flags = SINKCAP_PALETTE_OK;
   s->sink.caps.depth = 8;
   s->sink.caps.bitsPerPixel = 8;
   s->sink.caps.palette = 1;
   return s;
}

HubAttachment *
Of(DisplayRig &rig, RecordingSink *s)
{
   return DisplayHub_FindAttachment(rig.hub(), &s->sink);
}

void
Refresh(DisplayRig &rig)
{
   rig.Sink()->updateRect(rig.Sink(), 0, 0, 4, 4);
}

struct HubScenario {
   const char *name;
   /* Runs on a 16 x 16 true-colour rig and notes what it saw. */
   std::function<void(DisplayRig &, std::vector<std::string> *log,
                      std::vector<std::string> *facts)>
      run;
   std::vector<std::string> facts;
};

class DisplayHubScenarioTest : public ::testing::TestWithParam<HubScenario> {};

TEST_P(DisplayHubScenarioTest, Runs)
{
   DisplayRig rig(16, 16, 24);
   std::vector<std::string> log, facts;
   GetParam().run(rig, &log, &facts);
   EXPECT_EQ(facts, GetParam().facts);
}

std::string
Fact(const char *what, long n)
{
   return std::string(what) + " " + std::to_string(n);
}

INSTANTIATE_TEST_SUITE_P(
   Scenarios, DisplayHubScenarioTest,
   ::testing::Values(
      HubScenario{"twoPaletteViewersShareAConverter",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     RecordingSink *a = PaletteViewer("a", log);
                     RecordingSink *b = PaletteViewer("b", log);
                     rig.Attach(a);
                     rig.Attach(b);
                     facts->push_back(Fact("converters", LiveConverters(rig.hub())));
                     facts->push_back(Fact("shared", Of(rig, a)->source == Of(rig, b)->source));
                     DisplayHub_Detach(rig.hub(), Of(rig, a));
                     facts->push_back(Fact("after one left", LiveConverters(rig.hub())));
                     DisplayHub_Detach(rig.hub(), Of(rig, b));
                     facts->push_back(Fact("after both left", LiveConverters(rig.hub())));
                  },
                  {"converters 1", "shared 1", "after one left 1", "after both left 0"}},
      HubScenario{"aLoneConsumerGetsItsConverterReKeyed",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     RecordingSink *a = rig::NewSink("a", log);
                     a->sink.caps.scale.mode = SCALE_FACTOR;
                     a->sink.caps.scale.value.factor = 0.5;
                     rig.Attach(a);
                     HubAttachment *first = Of(rig, a)->source;
                     a->sink.caps.scale.value.factor = 0.25;
                     bool changed = DisplayHub_Reroute(rig.hub(), Of(rig, a));
                     facts->push_back(Fact("changed", changed));
                     facts->push_back(Fact("same converter", Of(rig, a)->source == first));
                     facts->push_back(Fact("converters", LiveConverters(rig.hub())));
                     facts->push_back(
                        Fact("key per mille", (long)(first->key.scale.value.factor * 1000)));
                  },
                  {"changed 0", "same converter 1", "converters 1", "key per mille 250"}},
      HubScenario{"aModeEqualToTheWantedFormatRetiresTheConverter",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     RecordingSink *a = rig::NewSink("a", log);
                     a->sink.caps.flags = SINKCAP_PALETTE_OK;
                     a->sink.caps.depth = 16;
                     a->sink.caps.bitsPerPixel = 16;
                     rig.Attach(a);
                     facts->push_back(Fact("converters", LiveConverters(rig.hub())));
                     rig.SetMode(16, 16, 16);
                     facts->push_back(Fact("on the primary", Of(rig, a)->source == rig.hub()->primary));
                     facts->push_back(Fact("converters", LiveConverters(rig.hub())));
                     facts->push_back(Fact("surface is the primary's",
                                           a->surface.memory == rig.primary()->source.surface.memory));
                     facts->push_back(Fact("mode depth", a->mode.depth));
                  },
                  {"converters 1", "on the primary 1", "converters 0", "surface is the primary's 1",
                   "mode depth 16"}},
      HubScenario{"aFilterForASinkNotAttachedVisitsNothing",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     rig.Attach(rig::NewSink("a", log));
                     rig.Attach(rig::NewSink("b", log));
                     RecordingSink *stranger = rig::NewSink("s", log);
                     log->clear();
                     DisplayHub_OnlyTo(rig.hub(), &stranger->sink);
                     Refresh(rig);
                     DisplayHub_OnlyToEnd(rig.hub(), &stranger->sink);
                     facts->push_back(Fact("calls", (long)log->size()));
                     free(stranger);
                  },
                  {"calls 0"}},
      HubScenario{"aFilterForOneConsumerReachesItThroughItsConverter",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     rig.Attach(rig::NewSink("a", log));
                     RecordingSink *b = PaletteViewer("b", log);
                     rig.Attach(b);
                     rig.Attach(PaletteViewer("c", log));
                     log->clear();
                     DisplayHub_OnlyTo(rig.hub(), &b->sink);
                     Refresh(rig);
                     DisplayHub_OnlyToEnd(rig.hub(), &b->sink);
                     *facts = *log;
                  },
                  {"b updateRect 0,0,4,4"}},
      HubScenario{"aSinkThatDetachesItselfLeavesTheIterationIntact",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     rig.Attach(rig::NewSink("a", log));
                     rig.Attach(rig::NewSink("b", log));
                     RecordingSink *c = rig::NewSink("c", log);
                     rig.Attach(c);
                     log->clear();
                     c->selfDetach = true;
                     Refresh(rig);
                     Refresh(rig);
                     *facts = *log;
                  },
                  {"c updateRect 0,0,4,4", "b updateRect 0,0,4,4", "a updateRect 0,0,4,4",
                   "b updateRect 0,0,4,4", "a updateRect 0,0,4,4"}},
      HubScenario{"aSinkThatDetachesTheNextMovesTheIteratorPastIt",
                  [](DisplayRig &rig, std::vector<std::string> *log,
                     std::vector<std::string> *facts) {
                     rig.Attach(rig::NewSink("a", log));
                     RecordingSink *b = rig::NewSink("b", log);
                     rig.Attach(b);
                     RecordingSink *c = rig::NewSink("c", log);
                     rig.Attach(c);
                     log->clear();
                     c->detachOther = &b->sink;
                     Refresh(rig);
                     *facts = *log;
                  },
                  {"c updateRect 0,0,4,4", "a updateRect 0,0,4,4"}}),
   [](const ::testing::TestParamInfo<HubScenario> &info) { return std::string(info.param.name); });

void
DestroyWhileIterating(void)
{
   Panic_SetCoreDumpOnPanic(false);
   Panic_SetUserNotice(false);
   DisplayRig rig(4, 4, 24);
   DisplayHubIter it;
   DisplayHub_IterBegin(rig.hub(), &it, rig.hub()->primary);
   DisplayHub_Destroy(rig.hub());
}

TEST(DisplayHubDeathTest, DestroyingABusyHubStopsTheProcess)
{
   EXPECT_DEATH(DestroyWhileIterating(), "hub->iterators == nullptr");
}

TEST(DisplayHubTest, TheScaleFactorsOfEachMode)
{
   DisplayMode mode;
   PixelOps_CompleteMode(&mode, 800, 600, 24, false);
   struct Case {
      uint32_t mode;
      double factor;
      uint32_t size;
      double want;
   } cases[] = {{SCALE_NONE, 0, 0, 1.0}, {SCALE_FACTOR, 0.75, 0, 0.75},
                {SCALE_FIT_WIDTH, 0, 400, 0.5}, {SCALE_FIT_HEIGHT, 0, 150, 0.25}};
   for (const Case &c : cases) {
      ScaleSpec spec = {};
      spec.mode = c.mode;
      if (c.mode == SCALE_FACTOR) {
         spec.value.factor = c.factor;
      } else {
         spec.value.size = c.size;
      }
      double fx, fy;
      DisplayHub_ScaleFactors(&spec, &mode, &fx, &fy);
      EXPECT_EQ(fx, c.want);
      EXPECT_EQ(fy, c.want);
   }
}

}  // namespace
