/*
 * hostClip_test.cpp --
 *
 *    Clipboard text between the platform clipboard and the guest's
 *    buffer: the line-end conversions both ways, the empty text, the cut
 *    at the buffer's size, UTF-16 against iconv for texts with characters
 *    outside the BMP, and a block that another program left without a
 *    terminator.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platClipboard.h"
#include "qor/input/hostClip.h"
#include "qor/ui/uiGlue.h"
#include "testsupport/tempRoot.h"

namespace {

/* As another host program: put UTF-16 units (no terminator added) on the clipboard. */
void
PutWide(const std::u16string &units)
{
   ASSERT_TRUE(PlatClipboard_Open(nullptr));
   ASSERT_TRUE(PlatClipboard_Empty());
   PlatHglobal mem = PlatGlobal_Alloc(PLAT_GMEM_MOVEABLE, units.size() * 2);
   ASSERT_NE(mem, nullptr);
   if (!units.empty()) {
      memcpy(PlatGlobal_Lock(mem), units.data(), units.size() * 2);
      PlatGlobal_Unlock(mem);
   }
   ASSERT_NE(PlatClipboard_SetData(PLAT_CF_UNICODETEXT, mem), nullptr);
   ASSERT_TRUE(PlatClipboard_Close());
}

/* As another host program: the clipboard's units, or "<none>". */
std::u16string
GetWide(bool *present)
{
   *present = false;
   EXPECT_TRUE(PlatClipboard_Open(nullptr));
   PlatHglobal mem = PlatClipboard_GetData(PLAT_CF_UNICODETEXT);
   std::u16string out;
   if (mem != nullptr) {
      *present = true;
      const char16_t *p = static_cast<const char16_t *>(PlatGlobal_Lock(mem));
      out.assign(p, PlatGlobal_Size(mem) / 2);
      PlatGlobal_Unlock(mem);
   }
   EXPECT_TRUE(PlatClipboard_Close());
   return out;
}

std::string
HostText()
{
   char *text = nullptr;
   size_t length = 0;
   if (!HostClip_GetText(&text, &length)) {
      return "<none>";
   }
   std::string s(text, length);
   free(text);
   return s;
}

std::u16string
Iconv16(const std::string &utf8)
{
   iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
   std::string out(utf8.size() * 4 + 4, '\0');
   char *in = const_cast<char *>(utf8.data());
   size_t inLeft = utf8.size();
   char *o = out.data();
   size_t oLeft = out.size();
   EXPECT_NE(iconv(cd, &in, &inLeft, &o, &oLeft), (size_t)-1);
   iconv_close(cd);
   out.resize(out.size() - oLeft);
   return std::u16string(reinterpret_cast<const char16_t *>(out.data()), out.size() / 2);
}

class HostClipTest : public ::testing::Test {
protected:
   TempRoot root_;
};

TEST_F(HostClipTest, HostLineEndsBecomeTheGuestsAndBack)
{
   PutWide(std::u16string(u"a\r\nb\rc") + u'\0');
   EXPECT_EQ(HostText(), "a\nb\rc");

   bool present;
   HostClip_SetText("x\ny", 3);
   EXPECT_EQ(GetWide(&present), std::u16string(u"x\r\ny") + u'\0');
   /* Back again. */
   EXPECT_EQ(HostText(), "x\ny");
}

TEST_F(HostClipTest, AnEmptyGuestTextEmptiesTheHostClipboard)
{
   PutWide(u"keep");
   bool present = false;
   HostClip_SetText("", 0);
   (void)GetWide(&present);
   EXPECT_FALSE(present);
   EXPECT_EQ(HostText(), "<none>");
}

TEST_F(HostClipTest, TextOutsideTheBmpAgreesWithIconv)
{
   const char *kTexts[] = {
      "plain",
      "caf\xc3\xa9 \xe2\x82\xac",                           // e acute, euro
      "\xf0\x9f\x98\x80 smile \xf0\x9d\x84\x9e clef",       // U+1F600, U+1D11E
      "line\none\n\xf4\x8f\xbf\xbf",                        // U+10FFFF
   };
   for (const char *t : kTexts) {
      std::string text(t);
      HostClip_SetText(text.data(), text.size());
      bool present;
      std::u16string expect;
      for (char16_t c : Iconv16(text)) {
         if (c == u'\n') {
            expect += u'\r';
         }
         expect += c;
      }
      expect += u'\0';
      EXPECT_EQ(GetWide(&present), expect) << t;
      EXPECT_EQ(HostText(), text) << t;
   }
}

TEST_F(HostClipTest, ABlockWithoutTerminatorIsReadOnlyToItsSize)
{
   PutWide(u"abc");   // three units, no NUL
   EXPECT_EQ(HostText(), "abc");
   PutWide(u"");
   EXPECT_EQ(HostText(), "");
}

TEST_F(HostClipTest, HostTextLongerThanTheGuestBufferIsCut)
{
   PutWide(std::u16string(UI_CLIP_MAX + 100, u'z'));
   char *text = nullptr;
   size_t length = 0;
   ASSERT_TRUE(HostClip_GetText(&text, &length));
   EXPECT_EQ(length, (size_t)UI_CLIP_MAX + 100);
   GuestClip_Offer(text, length);
   free(text);
   EXPECT_EQ(GuestClip_GetLength(), UI_CLIP_MAX);
   while (GuestClip_GetState() == 2) {
      (void)GuestClip_GetPiece();
   }
}

}  // namespace
