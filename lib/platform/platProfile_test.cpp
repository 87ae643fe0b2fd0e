/*
 * platProfile_test.cpp --
 *
 *    The profile engine: names without case, trimmed and unquoted values,
 *    comments, duplicate keys, the buffer-size answers, UTF-16 files and
 *    whole-file writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/platProfile.h"
#include "testsupport/tempRoot.h"

namespace {

// Reads through a buffer prefilled with '#' and trims it to the returned count, so a wrong count
// shows up as missing or extra units. For a list (key null) one unit more is kept, which brings
// the closing zero into the comparison.
std::u16string
Get(const char16_t *section, const char16_t *key, const std::string &path, uint32_t size = 256,
    uint32_t *answer = nullptr)
{
   std::u16string buffer(size, u'#');
   // The default carries two trailing blanks on purpose: an absent key must come back as "dflt".
   uint32_t n = PlatProfile_GetString(section, key, u"dflt  ", buffer.data(), size, path.c_str());
   if (answer != nullptr) {
      *answer = n;
   }
   return key == nullptr ? buffer.substr(0, n + 1) : buffer.substr(0, n);
}

TEST(PlatProfileTest, ReadsWithWindowsConventions)
{
   TempRoot root;
   std::string path = root.path("a.ini");
   // Key1 and key1 are duplicates without case: a lookup gives the first, while the key list
   // further down shows both. The line endings are mixed as well.
   ASSERT_TRUE(TestSupport_WriteFile(path,
                                     "; comment=1\r\n[ Main ]\r\n  Key1 =  spaced value  \r\n"
                                     "key1=second\r\nquoted=\"  in quotes \"\r\nempty=\r\n"
                                     "single='x'\n[Other]\nkey1=other\n"));
   const struct {
      const char16_t *section;
      const char16_t *key;
      const char16_t *value;
   } cases[] = {
      {u"main", u"KEY1", u"spaced value"}, {u"MAIN", u"quoted", u"  in quotes "},
      {u"Main", u"empty", u""},            {u"Main", u"single", u"x"},
      {u"Other", u"key1", u"other"},       {u"Main", u"absent", u"dflt"},
      {u"none", u"key1", u"dflt"},         {u"Main", u"; comment", u"dflt"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Get(c.section, c.key, path), c.value);
   }
   // The literal holds zeros, so its length is given: 5 + 5 + 7 + 6 + 7 units of names with their
   // zeros, plus the closing one, make 31.
   EXPECT_EQ(Get(u"main", nullptr, path), std::u16string(u"Key1\0key1\0quoted\0empty\0single\0\0", 31));
   uint32_t answer = 0;
   // Six units hold five of the value and the final zero, so the answer is size - 1.
   EXPECT_EQ(Get(u"Main", u"Key1", path, 6, &answer), u"space");
   EXPECT_EQ(answer, 5u);
   // A cut list needs two zeros at its end, hence 8 - 2 = 6.
   Get(u"Main", nullptr, path, 8, &answer);
   EXPECT_EQ(answer, 6u);
   EXPECT_EQ(Get(nullptr, nullptr, path), std::u16string(u"Main\0Other\0\0", 12));
}

TEST(PlatProfileTest, WritesReplaceAddAndDeleteInPlace)
{
   TempRoot root;
   std::string path = root.path("w.ini");
   ASSERT_TRUE(TestSupport_WriteFile(path, "[A]\r\nx=1\r\n; keep\r\n[B]\r\ny=2\r\n"));
   // The match ignores case, but the line is rewritten with the caller's spelling, x becoming X.
   EXPECT_TRUE(PlatProfile_WriteString(u"a", u"X", u"10", path.c_str()));
   // The new key lands straight after the section's last key, ahead of the trailing comment.
   EXPECT_TRUE(PlatProfile_WriteString(u"A", u"z", u"3", path.c_str()));
   EXPECT_TRUE(PlatProfile_WriteString(u"C", u"k", u"v", path.c_str()));
   // Deleting the only key leaves the [B] header standing; the null key below removes that too.
   EXPECT_TRUE(PlatProfile_WriteString(u"B", u"y", nullptr, path.c_str()));
   EXPECT_EQ(TestSupport_ReadFile(path), "[A]\r\nX=10\r\nz=3\r\n; keep\r\n[B]\r\n[C]\r\nk=v\r\n");
   EXPECT_TRUE(PlatProfile_WriteString(u"B", nullptr, nullptr, path.c_str()));
   EXPECT_EQ(TestSupport_ReadFile(path), "[A]\r\nX=10\r\nz=3\r\n; keep\r\n[C]\r\nk=v\r\n");

   std::string wide = root.path("u.ini");
   std::string bytes("\xFF\xFE", 2);
   // A zero after each byte makes UTF-16LE of characters below 0x100, so E9 becomes E9 00.
   for (char c : std::string("[S]\r\nk=\xE9t\xE9\r\n")) {
      bytes += c;
      bytes += '\0';
   }
   ASSERT_TRUE(TestSupport_WriteFile(wide, bytes));
   EXPECT_EQ(Get(u"S", u"k", wide), u"\u00e9t\u00e9");
   EXPECT_TRUE(PlatProfile_WriteString(u"S", u"n", u"\u4e2d", wide.c_str()));
   std::string after = TestSupport_ReadFile(wide);
   EXPECT_EQ(after.substr(0, 2), std::string("\xFF\xFE", 2));
   EXPECT_EQ(Get(u"S", u"n", wide), u"\u4e2d");

   ASSERT_TRUE(TestSupport_WriteFile(root.path("ro.ini"), "[A]\n"));
   // A rename over the file needs only a writable directory, so the refusal has to come from the
   // file's own mode.
   chmod(root.path("ro.ini").c_str(), 0400);
   EXPECT_FALSE(PlatProfile_WriteString(u"A", u"k", u"v", root.path("ro.ini").c_str()));
}

}  // namespace
