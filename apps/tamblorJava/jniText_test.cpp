/*
 * jniText_test.cpp --
 *
 *    The transcoding between modified UTF-8 and UTF-8, byte for byte: a
 *    table of texts with what each side must receive, malformed and cut
 *    sequences included (they pass unchanged, with no copy).
 */
#include "jniText.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

/* The converted text, or the input itself when no copy was made. */
std::string
Convert(char *(*fn)(const char *), const std::string &in, bool *copied)
{
   char *out = fn(in.c_str());
   *copied = out != nullptr;
   std::string result = out != nullptr ? out : in;
   free(out);
   return result;
}

struct TextCase {
   const char *what;
   std::string modified;   /* what GetStringUTFChars gives / NewStringUTF needs */
   std::string utf8;       /* what the API gets / gives */
   bool toUtf8Copies;
   bool toModifiedCopies;
};

const TextCase kCases[] = {
   {"ASCII", "plain", "plain", false, false},
   {"the Basic Multilingual Plane", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", false,
    false},
   {"U+1F600", "a\xED\xA0\xBD\xED\xB8\x80" "b", "a\xF0\x9F\x98\x80" "b", true, true},
   {"U+10000 and U+10FFFF", "\xED\xA0\x80\xED\xB0\x80\xED\xAF\xBF\xED\xBF\xBF",
    "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, true},
   {"U+0000 stays C0 80", "a\xC0\x80" "b", "a\xC0\x80" "b", false, false},
   {"an unpaired high surrogate", "x\xED\xA0\xBDy", "x\xED\xA0\xBDy", false, false},
   {"an unpaired low surrogate", "x\xED\xB8\x80y", "x\xED\xB8\x80y", false, false},
   {"a high surrogate at the end", "x\xED\xA0\xBD", "x\xED\xA0\xBD", false, false},
   {"", "", "", false, false},
};

TEST(JniText, BothDirectionsByteForByte)
{
   for (const TextCase &c : kCases) {
      bool copied;
      EXPECT_EQ(Convert(RuxJNI_ModifiedToUtf8, c.modified, &copied), c.utf8) << c.what;
      EXPECT_EQ(copied, c.toUtf8Copies) << c.what;
      EXPECT_EQ(Convert(RuxJNI_Utf8ToModified, c.utf8, &copied), c.modified) << c.what;
      EXPECT_EQ(copied, c.toModifiedCopies) << c.what;
   }
}

TEST(JniText, TextThatIsNotUtf8PassesUnchanged)
{
   const std::string bad[] = {
      "\xF0\x9F\x98",          /* cut at the end */
      "\xF0\x9F\x98x",         /* cut inside */
      "\xF0\x80\x80\x80",      /* overlong */
      "\xF4\x90\x80\x80",      /* past U+10FFFF */
      "\xF5\x80\x80\x80",      /* no such lead byte */
      "\xFF\xFE",
   };
   for (const std::string &text : bad) {
      bool copied;
      EXPECT_EQ(Convert(RuxJNI_Utf8ToModified, text, &copied), text);
      EXPECT_FALSE(copied);
   }
   /* A well-formed sequence beside a malformed one is still converted. */
   bool copied;
   EXPECT_EQ(Convert(RuxJNI_Utf8ToModified, "\xF0\x9F\x98\x80\xF0\x9F", &copied),
             "\xED\xA0\xBD\xED\xB8\x80\xF0\x9F");
   EXPECT_TRUE(copied);
}

}  // namespace
