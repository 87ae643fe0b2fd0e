/*
 * displaySource_test.cpp --
 *
 *    The display source's fan-out behind the software primary: the moved
 *    cursor area after a copy, updateRect fallbacks with one damage call,
 *    fills outside the visible frame, colour maps without the changed
 *    bit, and video frames that no consumer takes (the consumers move
 *    behind a converter, which composites the next frame).
 */
#include "remote-console/display/displaySource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/mks/displayCounter.h"
#include "remote-console/display/converter.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/forwardingSink.h"

namespace {

int damageCalls;
std::vector<std::string> damageLog;

void
CountDamage(DisplaySource *, int32_t x, int32_t y, int32_t w, int32_t h)
{
   damageCalls++;
   damageLog.push_back(rig::Nums({x, y, w, h}));
}

TEST(DisplaySourceTest, ACopyOverTheCursorGivesAHandlingChildTheMovedCursorArea)
{
   DisplayRig rig(32, 16, 24);
   std::vector<std::string> log;
   RecordingSink *plain = rig::NewAcceleratedSink("plain", &log);
   RecordingSink *own = rig::NewAcceleratedSink("own", &log);
   own->sink.caps.flags |= SINKCAP_NO_CURSOR_REDRAW;
   rig.Attach(plain);
   rig.Attach(own);
   DisplayCursorRecord cursor = {};
   cursor.kind = DISPLAY_CURSOR_ALPHA;
   rig.Sink()->defineCursor(rig.Sink(), &cursor);
   rig.Sink()->moveCursor(rig.Sink(), 2, 2, 4, 4, 0, 0);
   log.clear();
   const uint32_t pitch = rig.Mode().bytesPerLine;
   rig.Sink()->copyRect(rig.Sink(), 0, pitch, 0, 0, PIXELOPS_ROP_COPY, 0, pitch, 10, 1, 8, 8);
   EXPECT_EQ(log, (std::vector<std::string>{"own copyRect 0,0,10,1,8,8",
                                            "plain copyRect 0,0,10,1,8,8",
                                            "plain updateRect 12,3,16,7"}));
}

TEST(DisplaySourceTest, AnUnsupportedFillReachesEveryChildAsAnUpdateWithOneDamageCall)
{
   DisplayRig rig(32, 16, 24);
   std::vector<std::string> log;
   rig.Attach(rig::NewSink("a", &log));
   rig.Attach(rig::NewSink("b", &log));
   rig.primary()->source.damage = CountDamage;
   damageCalls = 0;
   damageLog.clear();
   log.clear();
   rig.Sink()->fillRect(rig.Sink(), 0, rig.Mode().bytesPerLine, 7, PIXELOPS_ROP_COPY, 3, 4, 5, 6);
   EXPECT_EQ(log, (std::vector<std::string>{"b updateRect 3,4,8,10", "a updateRect 3,4,8,10"}));
   EXPECT_EQ(damageCalls, 1);
   EXPECT_EQ(damageLog, std::vector<std::string>{"3,4,5,6"});
}

TEST(DisplaySourceTest, AFillOutsideTheVisibleFrameIsNotTurnedIntoAnUpdate)
{
   DisplayRig rig(8, 4, 24);
   /* A surface with room for a second frame after the visible one. */
   SurfaceRef big;
   ASSERT_TRUE(DisplaySurface_Alloc(2 * rig.Mode().bytesPerLine * 4, &big));
   rig.primary()->source.ops.setSurface(&rig.primary()->source, &big);
   std::vector<std::string> log;
   rig.Attach(rig::NewSink("a", &log));
   log.clear();
   const uint32_t pitch = rig.Mode().bytesPerLine;
   rig.Sink()->fillRect(rig.Sink(), pitch * 4, pitch, 0xFF, PIXELOPS_ROP_COPY, 0, 0, 8, 4);
   EXPECT_TRUE(log.empty());
   uint32_t v;
   memcpy(&v, big.memory + pitch * 4, 4);
   EXPECT_EQ(v, 0xFFu);
}

TEST(DisplaySourceTest, AColourMapWithoutTheChangedBitIsForwardedWithoutBeingStored)
{
   DisplayRig rig(8, 4, 8, true);
   std::vector<std::string> log;
   rig.Attach(rig::NewSink("a", &log));
   log.clear();
   ColourMapEntry map[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
   uint8_t flags = COLOURMAP_PALETTE_SETTING;
   rig.Sink()->setColourMap(rig.Sink(), map, 2, &flags);
   EXPECT_EQ(log, std::vector<std::string>{"a setColourMap 2,1"});
   EXPECT_EQ(rig.primary()->source.colourCount, 0);
   flags = COLOURMAP_CHANGED;
   rig.Sink()->setColourMap(rig.Sink(), map, 2, &flags);
   EXPECT_EQ(rig.primary()->source.colourCount, 2);
}

TEST(DisplaySourceTest, AVideoFrameNoChildTakesMovesThemBehindAConverterThatCompositesIt)
{
   DisplayRig rig(16, 8, 24);
   std::vector<std::string> log;
   RecordingSink *a = rig::NewSink("a", &log);
   rig.Attach(a);
   std::vector<uint8_t> pixels;
   VideoFrame frame = rig::GreyFrame(&pixels, 2, 4, 2);
   rig.Sink()->videoFrame(rig.Sink(), &frame);
   EXPECT_EQ(a->sink.caps.forceConvert, 1);
   HubAttachment *at = DisplayHub_FindAttachment(rig.hub(), &a->sink);
   ASSERT_EQ(at->source->kind, HUB_KIND_CONVERTER);
   log.clear();
   rig.Sink()->videoFrame(rig.Sink(), &frame);
   EXPECT_EQ(log, std::vector<std::string>{"a updateRect 4,2,12,6"});
   /* Y, U and V of 128: grey 130 in each channel (BT.601, limited range). */
   uint32_t v;
   memcpy(&v, a->surface.memory + 3 * a->mode.bytesPerLine + 5 * 4, 4);
   EXPECT_EQ(v & 0xFFFFFF, 0x828282u);
   memcpy(&v, a->surface.memory + 0, 4);
   EXPECT_EQ(v & 0xFFFFFF, 0u);
}

TEST(DisplaySourceTest, AHandledVideoFrameIsCountedByItsLayout)
{
   DisplayRig rig(16, 8, 24);
   std::vector<std::string> log;
   rig.Attach(rig::NewAcceleratedSink("a", &log));
   uint64_t frames = DisplayCounter_Read("display.videoFrames");
   uint64_t bytes = DisplayCounter_Read("display.videoBytes.YUY2");
   std::vector<uint8_t> pixels;
   VideoFrame frame = rig::GreyFrame(&pixels, 2, 4, 2);
   rig.Sink()->videoFrame(rig.Sink(), &frame);
   EXPECT_EQ(DisplayCounter_Read("display.videoFrames"), frames + 1);
   EXPECT_EQ(DisplayCounter_Read("display.videoBytes.YUY2"), bytes + 64);
}

}  // namespace
