/*
 * textUtils_test.cpp --
 *
 *    Stored configuration keywords and their display texts (also with a
 *    satellite as resource module), the key-binding scope's name, the
 *    shared-folders list check, and the Base64 form of protected
 *    credentials against coreutils' encoder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halden/configuration.h"
#include "halden/haldenStrings.h"
#include "halden/haldenTestSupport.h"
#include "halden/utils.h"
#include "platform/platDynLib.h"

namespace {

class TextUtilsTest : public HaldenTest {};

TEST_F(TextUtilsTest, BindingScopeName)
{
   EXPECT_EQ(GetBindingScopeName(1040), LoadResourceString(326));
   EXPECT_EQ(GetBindingScopeName(1036), LoadResourceString(325));
   EXPECT_EQ(GetBindingScopeName(1033), LoadResourceString(325));
   EXPECT_FALSE(GetBindingScopeName(1033).empty());
}

TEST_F(TextUtilsTest, DisplayAndStoredValues)
{
   const struct {
      uint32_t id;
      const char16_t *stored;
      uint32_t displayId;            /* 0: the display text is the stored text itself */
      const char16_t *storedBack;    /* what the display text stores */
   } cases[] = {
      {PROP_GUESTCOMMAND_REMOTE, u"a guest path", 232, u"a guest path"},
      {PROP_GUESTCOMMAND_REPLAY, u"project command through a shared folder", 233,
       u"project command through a shared folder"},
      {PROP_GUESTCOMMAND_REMOTE, u"C:\\tools\\run.exe", 0, u"C:\\tools\\run.exe"},
      {PROP_START_MODE, u"Yes", 144, u"Yes"},
      {PROP_START_MODE, u"yes", 143, u"No"},
      {PROP_TERM_MODE_REMOTE, u"Shutdown", 145, u"Shutdown"},
      {PROP_TERM_MODE_RECORD, u"Revert to Parent Snapshot", 147, u"Revert to Parent Snapshot"},
      {PROP_TERM_MODE_RECORD, u"Suspend", 148, u"Suspend"},
      {PROP_TERM_MODE_REMOTE, u"shutdown", 146, u"No operation"},
      {PROP_INSTANCE_TO_DEBUG, u"Ask me when debugging", 533, u"Ask me when debugging"},
      {PROP_INSTANCE_TO_DEBUG, u"<Enter count...>", 534, u"<Enter count...>"},
      {PROP_INSTANCE_TO_DEBUG, u"<Enter PID...>", 535, u"<Enter PID...>"},
      {PROP_INSTANCE_TO_DEBUG, u"12", 0, u"12"},
      {PROP_REMOTEREPLAY_FLAG, u"Remote", 574, u"Remote"},
      {PROP_REMOTEREPLAY_FLAG, u"Local", 573, u"Local"},
      {PROP_REMOTEREPLAY_FLAG, u"", 0, u""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(HaldenUtf8(c.stored));
      std::u16string display = GetDisplayValue(c.id, c.stored);
      EXPECT_EQ(display, c.displayId != 0 ? LoadResourceString(c.displayId) : std::u16string(c.stored));
      EXPECT_EQ(GetStoredValue(c.id, display), c.storedBack);
   }
   EXPECT_EQ(GetStoredValue(PROP_TERM_MODE_REMOTE, u"no such caption"), u"No operation");
   EXPECT_EQ(GetStoredValue(PROP_START_MODE, u"no such caption"), u"No");
}

TEST_F(TextUtilsTest, StoredKeywordsStayEnglishUnderASatellite)
{
   PlatModule satellite = PlatDynLib_Load(HALDEN_SATELLITE);
   ASSERT_NE(satellite, nullptr);
   HaldenModule_Get()->SetResourceInstance(satellite);
   for (uint32_t id : {PROP_START_MODE, PROP_TERM_MODE_REMOTE, PROP_INSTANCE_TO_DEBUG}) {
      for (const char16_t *stored : {STR_YES, STR_TERM_SUSPEND, STR_INSTANCE_ASK}) {
         std::u16string back = GetStoredValue(id, GetDisplayValue(id, stored));
         for (char16_t c : back) {
            EXPECT_LT(c, 0x80) << id;
         }
      }
   }
   HaldenModule_Get()->SetResourceInstance(HaldenModule_Get()->GetModuleInstance());
   PlatDynLib_Free(satellite);
}

TEST_F(TextUtilsTest, OtherPropertyStops)
{
   EXPECT_DEATH(GetDisplayValue(PROP_REPLAY_VM, u"x"), "NOT_IMPLEMENTED .*utils.cpp:");
   EXPECT_DEATH(GetStoredValue(PROP_HOST_SEARCH_PATH, u"x"), "NOT_IMPLEMENTED");
}

TEST_F(TextUtilsTest, SharedFolderList)
{
   const struct {
      const char16_t *list;
      int result;
      const char16_t *item;   /* NULL: untouched */
   } cases[] = {
      {u"src=/home/src", SHARED_FOLDERS_VALID, nullptr},
      {u"src=/home/src;tools=/opt/tools;", SHARED_FOLDERS_VALID, nullptr},
      {u"src=/home/src;junk", SHARED_FOLDERS_MALFORMED, nullptr},
      {u"=/home/src;", SHARED_FOLDERS_BAD_NAME, u""},
      {u"s*c=/home/src;", SHARED_FOLDERS_BAD_NAME, u"s*c"},
      {u"src=;", SHARED_FOLDERS_BAD_FOLDER, u""},
      {u"src=/a|b;", SHARED_FOLDERS_BAD_FOLDER, u"/a|b"},
      {u"src=a=b;", SHARED_FOLDERS_BAD_FOLDER, u"a=b"},
      {u"", SHARED_FOLDERS_MALFORMED, nullptr},
      {u"a;b=c;", SHARED_FOLDERS_MALFORMED, nullptr},
   };
   for (const auto &c : cases) {
      std::u16string item = u"untouched";
      EXPECT_EQ(ValidateSharedFolderList(c.list, &item), c.result) << HaldenUtf8(c.list);
      EXPECT_EQ(item, c.item != nullptr ? c.item : u"untouched") << HaldenUtf8(c.list);
   }
}

TEST_F(TextUtilsTest, Base64FormAgainstCoreutils)
{
   std::vector<uint8_t> data;
   for (size_t length = 0; length <= 200; length++) {
      std::string bin = root_.path("in.bin");
      ASSERT_TRUE(TestSupport_WriteFile(bin, std::string(data.begin(), data.end())));
      std::string expected = TestSupport_RunCommand("base64 -w 76 '" + bin + "'");
      /* coreutils ends every line with LF, the last one too. */
      if (!expected.empty() && expected.back() == '\n') {
         expected.pop_back();
      }
      std::string crlf;
      for (char c : expected) {
         crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      }
      std::string encoded = HaldenBase64_Encode(data.data(), data.size());
      ASSERT_EQ(encoded, crlf) << length;
      ASSERT_EQ(HaldenBase64_Decode(encoded), data) << length;
      data.push_back(static_cast<uint8_t>(length * 37 + 11));
   }
   /* RFC 4648's vectors, decoded through line breaks, blanks and padding. */
   const struct {
      const char *text;
      const char *plain;
   } vectors[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
      {"Zm9v\r\nYmE=", "fooba"}, {" Zm9v YmFy ", "foobar"}, {"Zm9vYg", "foob"},
   };
   for (const auto &v : vectors) {
      std::vector<uint8_t> plain = HaldenBase64_Decode(v.text);
      EXPECT_EQ(std::string(plain.begin(), plain.end()), v.plain) << v.text;
   }
}

}  // namespace
