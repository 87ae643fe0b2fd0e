/*
 * ruxLocator_test.cpp --
 *
 *    The device locator's text: the short and key forms as a table of
 *    texts and the fields they give, the failures, escapes and a round
 *    trip of every field through the writer.
 */
#include "ruxLocator/ruxLocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string
Format(const RuxDeviceLocator &l)
{
   char *text = RuxClient_FormatLocator(&l);
   std::string s = text != nullptr ? text : "(null)";
   free(text);
   return s;
}

TEST(RuxLocator, TextsAndTheFieldsTheyGive)
{
   struct Case {
      const char *text;
      bool ok;
      uint64_t id;
      uint32_t path;
      uint32_t flags;
      uint32_t speeds;
      uint32_t families;
      const char *name;
      const char *host;
   };
   const Case cases[] = {
      {"1234:5678", true, (1234u << 16) | 5678u, 0, 0, 0, 0, "", ""},
      {"0x10", true, 0x10u << 16, 0, 0, 0, 0, "", ""},
      {"0x10:010", true, (0x10u << 16) | 8u, 0, 0, 0, 0, "", ""},
      /* A leading space is not the short form, and fails as a key form. */
      {" 1234:5678", false, 0, 0, 0, 0, 0, "", ""},
      {"70000", false, 0, 0, 0, 0, 0, "", ""},
      {"vid:0e0f pid:0003", true, 0x0e0f0003u, 0, 0, 0, 0, "", ""},
      {"vid : 1a  pid:2b ", true, 0x001a002bu, 0, 0, 0, 0, "", ""},
      {"path:1/2", true, 0, (2u << 8) | (1u << 4) | 2u, 0, 0, 0, "", ""},
      {"path:16", false, 0, RUXLOC_PATH_INVALID, 0, 0, 0, "", ""},
      {"path:1/2/3/4/5/6/7/8", false, 0, RUXLOC_PATH_INVALID, 0, 0, 0, "", ""},
      {"path:1/x", false, 0, RUXLOC_PATH_INVALID, 0, 0, 0, "", ""},
      {"name:My\\ Disk host:box", true, 0, 0, 0, 0, 0, "My Disk", "box"},
      {"speed:low,high family:hid storage", false, 0, 0, 0, 5, 1, "", ""},
      {"speed:low,high family:hid,storage", true, 0, 0, 0, 5, 5, "", ""},
      {"autoclean:1 deviceKind:virtual info:7 vid:1", true, (7ull << 32) | (1u << 16), 0,
       1u | (4u << 4), 0, 0, "", ""},
      /* The info word is kept only for the virtual kind. */
      {"info:7 deviceKind:remote", true, 0, 0, 1u << 4, 0, 0, "", ""},
      {"autoclean:x", false, 0, 0, 0, 0, 0, "", ""},
      /* Earlier pairs stay; an unknown key fails. */
      {"vid:1 colour:red", false, 1u << 16, 0, 0, 0, 0, "", ""},
      {"speed:warp", false, 0, 0, 0, 0, 0, "", ""},
      {"vid:", false, 0, 0, 0, 0, 0, "", ""},
      {"vid 1", false, 0, 0, 0, 0, 0, "", ""},
      {":1", false, 0, 0, 0, 0, 0, "", ""},
      {"vid:12345", false, 0, 0, 0, 0, 0, "", ""},
      {"vid:1x", false, 0, 0, 0, 0, 0, "", ""},
      {"", true, 0, 0, 0, 0, 0, "", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      RuxDeviceLocator l;
      memset(&l, 0xAB, sizeof l);
      EXPECT_EQ(RuxClient_ParseLocatorConst(c.text, &l), c.ok);
      EXPECT_EQ(l.id, c.id);
      EXPECT_EQ(l.path, c.path);
      EXPECT_EQ(l.flags, c.flags);
      EXPECT_EQ(l.speeds, c.speeds);
      EXPECT_EQ(l.families, c.families);
      EXPECT_STREQ(l.name, c.name);
      EXPECT_STREQ(l.host, c.host);
      EXPECT_EQ(l.attachment, 0u);
   }
}

TEST(RuxLocator, TheWriterRoundTripsEveryField)
{
   RuxDeviceLocator zero;
   memset(&zero, 0, sizeof zero);
   EXPECT_EQ(Format(zero), "");

   RuxDeviceLocator l = zero;
   strcpy(l.name, "A b\\c");
   strcpy(l.host, "host one");
   l.id = (0x1234ull << 32) | (0x0e0fu << 16) | 0x0003u;
   l.path = (3u << 12) | (15u << 8) | (1u << 4) | 3u;   /* 1/15/3 */
   l.speeds = 2 | 8;
   l.families = 1 | 4;
   l.flags = RUXLOC_FLAG_AUTOCLEAN | (RUXLOC_KIND_VIRTUAL << RUXLOC_KIND_SHIFT);
   std::string text = Format(l);
   EXPECT_EQ(text, "name:A\\ b\\\\c vid:e0f pid:3 info:1234 path:1/15/3 host:host\\ one "
                   "speed:full,super family:hid,storage autoclean:1 deviceKind:virtual");
   RuxDeviceLocator back;
   ASSERT_TRUE(RuxClient_ParseLocatorConst(text.c_str(), &back));
   EXPECT_EQ(memcmp(&back, &l, sizeof l), 0);

   /* The place keeps path, kind, host and (virtual kind) the identifier. */
   char *place = RuxClient_FormatLocatorPlace(&l);
   EXPECT_STREQ(place, "vid:e0f pid:3 info:1234 path:1/15/3 host:host\\ one "
                       "deviceKind:virtual");
   free(place);
   l.flags = 1u << RUXLOC_KIND_SHIFT;
   place = RuxClient_FormatLocatorPlace(&l);
   EXPECT_STREQ(place, "path:1/15/3 host:host\\ one deviceKind:remote");
   free(place);

   /* The invalid path and a count above 7 have texts of their own. */
   RuxDeviceLocator p = zero;
   p.path = RUXLOC_PATH_INVALID;
   EXPECT_EQ(Format(p), "path:invalid");
   p.path = 0x1238;
   EXPECT_EQ(Format(p), "path:0x1238");
}

TEST(RuxLocator, LongNamesAreCutTo255Characters)
{
   std::string text = "name:" + std::string(300, 'n');
   RuxDeviceLocator l;
   ASSERT_TRUE(RuxClient_ParseLocatorConst(text.c_str(), &l));
   EXPECT_EQ(strlen(l.name), 255u);
}

}  // namespace
