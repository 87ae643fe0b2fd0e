/*
 * reverseDlg_test.cpp --
 *
 *    The reverse execution status window: the lines that a series of
 *    progress reports gives and the pass counter, reports with no window,
 *    a window made again, the Stop Debugging button with and without an
 *    owner, the animation clip while the window is open, the colour
 *    answer to the animation, and Escape.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "halden/haldenTestSupport.h"
#include "halden/propertyItems.h"
#include "halden/reverseDlg.h"
#include "platform/platAnimate.h"
#include "platform/platGdi.h"
#include "platform/platResource.h"

namespace {

// Counts the calls, so a test can tell one stop request from none or several.
class Owner : public CReverseDlgOwner {
public:
   HRESULT StopDebugging() override
   {
      stops++;
      return S_OK;
   }
   int stops = 0;
};

class ReverseDlgTest : public HaldenTest {
protected:
   // The window goes first and the queue is drained while the base fixture is still set up; the
   // destructor of dialog_ runs only after TearDown.
   void TearDown() override
   {
      dialog_.DestroyWindow();
      PlatInput_Pump();
      HaldenTest::TearDown();
   }
   // Returns void because ASSERT_NE leaves the function with a plain return.
   void Open()
   {
      ASSERT_NE(dialog_.Create(0), 0u);
      PlatWnd_Show(dialog_.m_hWnd, 5 /* SW_SHOW */);
      PlatInput_Pump();
   }
   // Reads the texts from the controls themselves, not from the dialog's fields, so a window must
   // be open.
   std::pair<std::u16string, std::u16string> Lines()
   {
      return {WindowText16(PlatWnd_GetDlgItem(dialog_.m_hWnd, IDC_REVERSE_LINE1)),
              WindowText16(PlatWnd_GetDlgItem(dialog_.m_hWnd, IDC_REVERSE_LINE2))};
   }
   static std::u16string S(uint32_t id) { return LoadResourceString(id); }

   CReverseDlg dialog_;
};

TEST_F(ReverseDlgTest, ReportsGiveTheLinesAndCountThePasses)
{
   Open();
   EXPECT_EQ(Lines().first, S(IDS_REVERSE_WAIT));
   struct Step {
      int32_t first, second;
      std::u16string line1, line2;
      int32_t counter;
   };
   // The rows depend on their order, since one dialog carries the counter from row to row. The
   // second progress report of a pass leaves it at 1, and the second pass start shows 2 while the
   // counter is still 1.
   const Step steps[] = {
      {0, -1, S(IDS_REVERSE_FIRST_PASS), S(IDS_REVERSE_WAIT), 0},
      {11, 5, FormatResourceString(IDS_REVERSE_PROGRESS, {11, 5}), S(IDS_REVERSE_IN_PASS), 1},
      {12, 7, FormatResourceString(IDS_REVERSE_PROGRESS, {12, 7}), S(IDS_REVERSE_IN_PASS), 1},
      {0, -1, FormatResourceString(IDS_REVERSE_PASS, {2}), S(IDS_REVERSE_LATER_PASS), 1},
      {13, 3, FormatResourceString(IDS_REVERSE_PROGRESS, {13, 3}), S(IDS_REVERSE_IN_PASS), 2},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.second);
      dialog_.UpdateStatus(s.first, s.second);
      // The expected lines come from the same resource functions as the shown ones, so equality
      // alone would not notice a format that drops its numbers; the checks after the loop do.
      EXPECT_EQ(Lines(), std::make_pair(s.line1, s.line2));
      EXPECT_EQ(dialog_.PassCounter(), s.counter);
   }
   /* The formats carry their numbers. */
   EXPECT_NE(Lines().first.find(u"13"), std::u16string::npos);
   EXPECT_NE(FormatResourceString(IDS_REVERSE_PASS, {2}).find(u"2"), std::u16string::npos);
}

// Progress with no pass start before it finds m_passStarted false, so the counter stays 0 and the
// next start is still announced as the first pass.
TEST_F(ReverseDlgTest, AReportBeforeAnyPassCountsNone)
{
   Open();
   dialog_.UpdateStatus(4, 9);
   EXPECT_EQ(dialog_.PassCounter(), 0);
   EXPECT_EQ(Lines().second, S(IDS_REVERSE_IN_PASS));
   dialog_.UpdateStatus(0, -1);
   EXPECT_EQ(Lines().first, S(IDS_REVERSE_FIRST_PASS)) << "still the first pass";
}

TEST_F(ReverseDlgTest, WithoutAWindowReportsChangeNothingAndANewWindowStartsAgain)
{
   dialog_.UpdateStatus(0, -1);   /* never made */
   EXPECT_EQ(dialog_.PassCounter(), 0);
   Open();
   dialog_.UpdateStatus(0, -1);
   dialog_.UpdateStatus(1, 2);
   dialog_.UpdateStatus(0, -1);
   // The second start does not count until progress follows it, so the counter is 1 with the flag
   // set. Both values are then nonzero, which gives the reset below something to clear.
   EXPECT_EQ(dialog_.PassCounter(), 1);
   EXPECT_TRUE(dialog_.PassStarted());
   dialog_.DestroyWindow();
   EXPECT_FALSE(dialog_.IsOpen());
   EXPECT_EQ(dialog_.PassCounter(), 0);
   EXPECT_FALSE(dialog_.PassStarted());
   dialog_.UpdateStatus(3, 4);
   EXPECT_EQ(dialog_.PassCounter(), 0);
   Open();
   // The second line is empty because the new window takes its text from the template, not from
   // the last report.
   EXPECT_EQ(Lines(), std::make_pair(S(IDS_REVERSE_WAIT), std::u16string()));
   // A counter left at 1 would select the later-pass text here, so this line shows that the new
   // window begins at zero.
   dialog_.UpdateStatus(0, -1);
   EXPECT_EQ(Lines().first, S(IDS_REVERSE_FIRST_PASS));
}

TEST_F(ReverseDlgTest, StopDebuggingCallsTheOwnerAndLeavesTheWindowOpen)
{
   Open();
   PlatHwnd stop = PlatWnd_GetDlgItem(dialog_.m_hWnd, IDC_REVERSE_STOP);
   PlatWnd_Send(stop, BM_CLICK, 0, 0);   /* no owner: nothing */
   PlatInput_Pump();
   EXPECT_TRUE(dialog_.IsOpen());
   Owner owner;
   dialog_.SetOwner(&owner);
   // BM_CLICK makes the button send its parent a WM_COMMAND with code 0, the same path as a user's
   // click.
   PlatWnd_Send(stop, BM_CLICK, 0, 0);
   PlatInput_Pump();
   EXPECT_EQ(owner.stops, 1);
   EXPECT_TRUE(dialog_.IsOpen());
   // Keys go to the window with the focus, so a control of the dialog must hold it for Escape to
   // be tried on this window.
   PlatWnd_SetFocus(stop);
   PlatInput_Key(VK_ESCAPE);
   PlatInput_Pump();
   EXPECT_TRUE(dialog_.IsOpen()) << "Escape leaves the window open";
   EXPECT_EQ(owner.stops, 1);
   // The owner is a local that dies before dialog_, a member of the fixture, so the pointer is
   // cleared first.
   dialog_.SetOwner(nullptr);
}

TEST_F(ReverseDlgTest, TheClipPlaysWhileTheWindowIsOpen)
{
   Open();
   PlatHwnd animation = PlatWnd_GetDlgItem(dialog_.m_hWnd, IDC_REVERSE_ANIMATION);
   PlatAnimateInfo info;
   ASSERT_TRUE(PlatAnimate_GetInfo(animation, &info));
   EXPECT_TRUE(info.open);
   EXPECT_TRUE(info.playing);
   // A repeat of -1 means the clip loops without end, as ACS_AUTOPLAY asks.
   EXPECT_EQ(info.repeat, -1);
   EXPECT_EQ(info.frames, 8u);
   EXPECT_EQ(info.microsPerFrame, 153846u);
   EXPECT_EQ(info.width, 16);
   EXPECT_EQ(info.height, 16);
   EXPECT_EQ(info.bitCount, 8u);
   EXPECT_EQ(info.compression, 0u);
   /* Its painting asks the dialog for its background: the button face. */
   EXPECT_EQ(info.brush, PlatGdi_GetSysColorBrush(COLOR_BTNFACE));
   EXPECT_NE(info.brush, 0u);
   // The dialog answers the colour message only for the animation, so this line's brush comes from
   // the default handling.
   uintptr_t lineBrush = PlatCtl_GetStaticBrush(PlatWnd_GetDlgItem(dialog_.m_hWnd, IDC_REVERSE_LINE1));
   EXPECT_NE(lineBrush, info.brush) << "another control gets the default answer";
   /* The window's destruction closes the clip first. */
   PlatWnd_Send(dialog_.m_hWnd, WM_DESTROY, 0, 0);
   // WM_DESTROY was only sent as a message, so the control can still be queried after the handler
   // has closed its clip.
   ASSERT_TRUE(PlatAnimate_GetInfo(animation, &info));
   EXPECT_FALSE(info.open);
   EXPECT_FALSE(info.playing);
}

/* Clips the control refuses: it opens nothing and keeps nothing. */
TEST(PlatAnimateClipTest, RefusesWhatItCannotPlay)
{
   // No fixture is used here, so the test registers the clip itself.
   ReverseDlg_AddResources();
   const PlatResource *clip = PlatResource_Find(nullptr, PlatResource_Id(IDR_REVERSE_CLIP), PLAT_RT_AVI);
   ASSERT_NE(clip, nullptr);
   // A copy, so that the cases below can alter bytes without touching the registered resource.
   std::vector<uint8_t> good(static_cast<const uint8_t *>(clip->data),
                             static_cast<const uint8_t *>(clip->data) + clip->size);
   PlatAnimateInfo info;
   // The unaltered clip must parse first; otherwise the refusals below would prove nothing about
   // the alterations.
   ASSERT_TRUE(PlatAnimate_ParseClip(good.data(), good.size(), &info));
   struct Case {
      const char *name;
      std::vector<uint8_t> bytes;
   };
   auto cut = good;
   // The clip ends with the 256 pixel bytes of its last frame, so 156 of them remain while the
   // chunk still states 256.
   cut.resize(good.size() - 100);   /* the last frame short */
   // The 12 bytes of the header-only case are the RIFF tag, its size and the AVI tag, with no list
   // after them.
   std::vector<Case> cases = {
      {"empty", {}},
      {"not RIFF", std::vector<uint8_t>(good.begin() + 4, good.end())},
      {"cut short", cut},
      {"a header only", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
   };
   /* A chunk size that runs past the end. */
   auto past = good;
   // Bytes 12 to 15 hold the first LIST tag, so 16 to 19 are its size, low byte first: 0x7FFFFFFF,
   // far more than the clip holds.
   past[16] = 0xFF, past[17] = 0xFF, past[18] = 0xFF, past[19] = 0x7F;
   cases.push_back({"a size past the end", past});
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(PlatAnimate_ParseClip(c.bytes.data(), c.bytes.size(), &info));
   }
}

}  // namespace
