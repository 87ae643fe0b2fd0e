/*
 * codeset_test.cpp --
 *
 *    Tests of the code-set layer: round trips between UTF-8 and UTF-16LE,
 *    UTF-16BE, ISO-8859-1, windows-1252, US-ASCII, Shift_JIS and GB2312,
 *    valid and invalid, each compared with glibc's iconv on the same
 *    bytes, in ICU mode and (for the encodings it knows) in built-in mode;
 *    the invalid-input modes; the growth of the output buffer; the choice
 *    of mode by CodeSet_Init.
 */
#include "misc/codeset.h"
#include "misc/codesetInt.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <unicode/putil.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/platCodePage.h"
#include "platform/platDebug.h"
#include "platform/platProcess.h"
#include "platform/platWinVersion.h"
#include "testsupport/tempRoot.h"

namespace {

/* glibc's iconv over the whole input; false when it reports invalid or incomplete input. */
bool
IconvConvert(const char *from, const char *to, const std::string &in, std::string *out)
{
   iconv_t cd = iconv_open(to, from);
   if (cd == (iconv_t)-1) {
      ADD_FAILURE() << "iconv lacks " << from << " -> " << to;
      return false;
   }
   std::string result;
   std::vector<char> buf(in.size() * 4 + 16);
   char *src = const_cast<char *>(in.data());
   size_t srcLeft = in.size();
   bool ok = true;
   while (srcLeft > 0) {
      char *dst = buf.data();
      size_t dstLeft = buf.size();
      size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
      result.append(buf.data(), (size_t)(dst - buf.data()));
      if (rc == (size_t)-1 && errno != E2BIG) {
         ok = false;
         break;
      }
   }
   iconv_close(cd);
   *out = result;
   return ok;
}

/* CodeSet_Convert into a std::string; checks the four terminating NULs. */
bool
Convert(const char *from, const char *to, const std::string &in, int mode, std::string *out)
{
   char *buf = nullptr;
   size_t size = 0;
   if (!CodeSet_Convert(from, in.data(), in.size(), to, mode, &buf, &size)) {
      EXPECT_EQ(buf, nullptr);
      return false;
   }
   EXPECT_NE(buf, nullptr);
   EXPECT_EQ(memcmp(buf + size, "\0\0\0\0", 4), 0);
   out->assign(buf, size);
   free(buf);
   return true;
}

/* Runs each test in the mode it asks for and puts the process back in built-in mode. */
class CodeSetMode : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override { CodeSetSetUseNativeForTest(GetParam()); }
   void TearDown() override { CodeSetSetUseNativeForTest(true); }
};

std::string
ModeName(const ::testing::TestParamInfo<bool> &info)
{
   return info.param ? "BuiltIn" : "Icu";
}

struct RoundTripCase {
   const char *icuName;   /* our name */
   const char *iconvName; /* glibc's name */
   bool builtIn;          /* the built-in converter converts it to UTF-8 */
   bool builtInBack;      /* ... and UTF-8 to it */
   std::string bytes;     /* valid text in the encoding */
   std::string invalid;   /* bytes that are not valid text in it ("" for none) */
   std::string utf8Unrepresentable; /* UTF-8 text the encoding lacks ("" for none) */
};

const std::vector<RoundTripCase> &
RoundTripCases()
{
   static const std::vector<RoundTripCase> cases = {
      {"UTF-16LE", "UTF-16LE", true, true,
       std::string("a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10),  /* a, e-acute, euro, U+1F600 */
       std::string("a\0\x00\xDC", 4),                          /* unpaired low surrogate */
       ""},
      {"UTF-16BE", "UTF-16BE", true, false,
       std::string("\0a\0\xE9\x20\xAC\xD8\x3D\xDE\x00", 10),
       std::string("\xD8\x3D\0a", 4),                          /* high surrogate, then 'a' */
       ""},
      {"ISO-8859-1", "ISO-8859-1", true, false, "caf\xE9 \xA0\xFF\x80", "", "\xE2\x82\xAC"},
      /* 0x81, 0x8D, 0x8F, 0x90 and 0x9D are left out: see Windows1252UndefinedBytes. */
      {"windows-1252", "CP1252", true, true, "\x80 caf\xE9 \x9C\x9F\xFF", "", "\xC4\x80"},
      {"US-ASCII", "ASCII", true, true, "plain text\t~", "caf\xE9", "\xC3\xA9"},
      /* Kana and kanji only: 0x5C, 0x7E and a few symbols map differently in glibc's JIS table. */
      {"Shift_JIS", "SHIFT_JIS", false, false, "\x82\xA0\x83\x41\x93\xFA\x96\x7B abc", "\x82",
       "\xC3\xA9"},
      {"GB2312", "GB2312", false, false, "\xD6\xD0\xCE\xC4 abc", "\xD6", "\xEA\xB0\x80"},
   };
   return cases;
}

} // namespace

TEST_P(CodeSetMode, RoundTripsAgreeWithIconv)
{
   for (const RoundTripCase &c : RoundTripCases()) {
      SCOPED_TRACE(c.icuName);
      if (GetParam() && !c.builtIn) {
         continue;
      }
      std::string expectUtf8, utf8, back;
      ASSERT_TRUE(IconvConvert(c.iconvName, "UTF-8", c.bytes, &expectUtf8));
      ASSERT_TRUE(Convert(c.icuName, "UTF-8", c.bytes, CODESET_INVALID_STOP, &utf8));
      EXPECT_EQ(utf8, expectUtf8);
      if (GetParam() && !c.builtInBack) {
         /* The built-in converter has no such pair. */
         EXPECT_FALSE(Convert("UTF-8", c.icuName, utf8, CODESET_INVALID_STOP, &back));
      } else {
         ASSERT_TRUE(Convert("UTF-8", c.icuName, utf8, CODESET_INVALID_STOP, &back));
         EXPECT_EQ(back, c.bytes);
      }
      EXPECT_TRUE(CodeSet_Validate(c.bytes.data(), c.bytes.size(), c.icuName));

      if (!c.invalid.empty()) {
         std::string ignored;
         EXPECT_FALSE(IconvConvert(c.iconvName, "UTF-8", c.invalid, &ignored));
         EXPECT_FALSE(Convert(c.icuName, "UTF-8", c.invalid, CODESET_INVALID_STOP, &ignored));
         EXPECT_FALSE(CodeSet_Validate(c.invalid.data(), c.invalid.size(), c.icuName));
      }
      if (!c.utf8Unrepresentable.empty()) {
         std::string ignored;
         EXPECT_FALSE(IconvConvert("UTF-8", c.iconvName, c.utf8Unrepresentable, &ignored));
         EXPECT_FALSE(
            Convert("UTF-8", c.icuName, c.utf8Unrepresentable, CODESET_INVALID_STOP, &ignored));
      }
   }
}

TEST_P(CodeSetMode, Utf16ConversionsAgreeWithIconv)
{
   /* Every character class: ASCII, 2-, 3- and 4-byte forms, the last BMP unit before surrogates. */
   const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xED\x9F\xBF\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
   std::string expect, wide, back;
   ASSERT_TRUE(IconvConvert("UTF-8", "UTF-16LE", utf8, &expect));
   char *buf = nullptr;
   size_t size = 0;
   ASSERT_TRUE(CodeSet_ConvertUtf8ToUtf16(utf8.data(), utf8.size(), &buf, &size));
   wide.assign(buf, size);
   /* Two terminating NULs in built-in mode, four with ICU. */
   EXPECT_EQ(memcmp(buf + size, "\0\0\0\0", GetParam() ? 2 : 4), 0);
   free(buf);
   EXPECT_EQ(wide, expect);
   ASSERT_TRUE(CodeSet_ConvertUtf16ToUtf8(wide.data(), wide.size(), &buf, &size));
   back.assign(buf, size);
   free(buf);
   EXPECT_EQ(back, utf8);
}

TEST_P(CodeSetMode, MalformedUtf8IsRejectedLikeIconv)
{
   const std::vector<std::string> bad = {
      std::string("\xC0\x80", 2),       /* overlong NUL */
      "\xC1\xBF",                       /* overlong */
      "\xE0\x80\xAF",                   /* overlong slash */
      "\xED\xA0\x80",                   /* encoded surrogate */
      "\xF4\x90\x80\x80",               /* above U+10FFFF */
      "\xF5\x80\x80\x80",               /* bad lead */
      "\x80",                           /* lone continuation */
      "ab\xE2\x82",                     /* truncated at the end */
      "\xE2\x28\xA1",                   /* bad continuation */
   };
   for (const std::string &b : bad) {
      SCOPED_TRACE(testing::PrintToString(b));
      std::string ignored;
      EXPECT_FALSE(IconvConvert("UTF-8", "UTF-16LE", b, &ignored));
      EXPECT_FALSE(Convert("UTF-8", "UTF-16LE", b, CODESET_INVALID_STOP, &ignored));
      EXPECT_FALSE(CodeSet_Validate(b.data(), b.size(), "UTF-8"));
   }
}

TEST_P(CodeSetMode, AsciiInvalidInputModes)
{
   const std::string in = "caf\xE9";
   std::string out;
   EXPECT_FALSE(Convert("US-ASCII", "UTF-8", in, CODESET_INVALID_STOP, &out));
   ASSERT_TRUE(Convert("US-ASCII", "UTF-8", in, CODESET_INVALID_SUBSTITUTE, &out));
   EXPECT_EQ(out, "caf\xEF\xBF\xBD");
   ASSERT_TRUE(Convert("US-ASCII", "UTF-8", in, CODESET_INVALID_SKIP, &out));
   EXPECT_EQ(out, "caf");
}

TEST_P(CodeSetMode, Latin1HighBytesBecomeC2OrC3Leads)
{
   std::string in;
   for (int b = 0x80; b <= 0xFF; b++) {
      in += (char)b;
   }
   std::string out, expect;
   ASSERT_TRUE(Convert("ISO-8859-1", "UTF-8", in, CODESET_INVALID_STOP, &out));
   ASSERT_TRUE(IconvConvert("ISO-8859-1", "UTF-8", in, &expect));
   EXPECT_EQ(out, expect);
   EXPECT_EQ(out.substr(0, 2), "\xC2\x80");
   EXPECT_EQ(out.substr(out.size() - 2), "\xC3\xBF");
}

TEST_P(CodeSetMode, EmptyInputSucceedsWithNothing)
{
   ByteBuf db;
   ByteBuf_Init(&db);
   EXPECT_TRUE(CodeSet_ConvertToBuffer("UTF-8", "", 0, "UTF-16LE", CODESET_INVALID_STOP, &db));
   EXPECT_TRUE(CodeSet_ConvertToBuffer("UTF-8", nullptr, 5, "UTF-16LE", CODESET_INVALID_STOP, &db));
   EXPECT_EQ(db.size, 0u);
   ByteBuf_Destroy(&db);
   EXPECT_TRUE(CodeSet_Validate("", 0, "UTF-8"));
}

TEST_P(CodeSetMode, OutputGrowsPastTheFirstBuffer)
{
   /* 3000 e-acutes: 3000 Latin-1 bytes, 6000 UTF-8 bytes, far past input + 4. */
   std::string latin1(3000, '\xE9');
   std::string utf8;
   ASSERT_TRUE(Convert("ISO-8859-1", "UTF-8", latin1, CODESET_INVALID_STOP, &utf8));
   ASSERT_EQ(utf8.size(), 6000u);
   EXPECT_EQ(utf8.substr(5998), "\xC3\xA9");
}

TEST_P(CodeSetMode, UnknownPairsAndNamesFail)
{
   std::string out;
   EXPECT_FALSE(Convert("no-such-charset", "UTF-8", "abc", CODESET_INVALID_STOP, &out));
   EXPECT_FALSE(Convert("UTF-8", "no-such-charset", "abc", CODESET_INVALID_STOP, &out));
}

INSTANTIATE_TEST_SUITE_P(Modes, CodeSetMode, ::testing::Values(true, false), ModeName);

TEST(CodeSetIcu, OneByteNeedingMoreThanInputPlusFourBytes)
{
   CodeSetSetUseNativeForTest(false);
   std::string out;
   /* "A" as UTF-32 with its byte-order mark: 8 bytes from 1. */
   ASSERT_TRUE(Convert("UTF-8", "UTF-32", "A", CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out.size(), 8u);
   /* 2000 ASCII bytes as UTF-32LE: 8000 bytes, growing the 2004-byte buffer twice. */
   std::string ascii(2000, 'x');
   ASSERT_TRUE(Convert("UTF-8", "UTF-32LE", ascii, CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out.size(), 8000u);
   CodeSetSetUseNativeForTest(true);
}

TEST(CodeSetIcu, SubstituteAndSkipOnTheWayOut)
{
   CodeSetSetUseNativeForTest(false);
   std::string out;
   EXPECT_FALSE(Convert("UTF-8", "ISO-8859-1", "a\xE2\x82\xAC" "b", CODESET_INVALID_STOP, &out));
   ASSERT_TRUE(Convert("UTF-8", "ISO-8859-1", "a\xE2\x82\xAC" "b", CODESET_INVALID_SUBSTITUTE, &out));
   EXPECT_EQ(out, "a\x1A" "b");
   ASSERT_TRUE(Convert("UTF-8", "ISO-8859-1", "a\xE2\x82\xAC" "b", CODESET_INVALID_SKIP, &out));
   EXPECT_EQ(out, "ab");
   /* Invalid UTF-8 in substituting mode comes out as valid UTF-8. */
   ASSERT_TRUE(Convert("UTF-8", "UTF-8", "a\xFF" "b", CODESET_INVALID_SUBSTITUTE, &out));
   EXPECT_EQ(out, "a\xEF\xBF\xBD" "b");
   CodeSetSetUseNativeForTest(true);
}

TEST(CodeSetIcu, Windows1252UndefinedBytes)
{
   /*
    * Windows (and ICU's windows-1252) maps the five bytes that the code
    * page leaves undefined to the C1 controls of the same value; glibc's
    * CP1252 rejects them. We keep the Windows behaviour.
    */
   CodeSetSetUseNativeForTest(false);
   std::string out, ignored;
   ASSERT_TRUE(Convert("windows-1252", "UTF-8", "\x81\x8D\x8F\x90\x9D", CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out, "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
   EXPECT_FALSE(IconvConvert("CP1252", "UTF-8", "\x81", &ignored));
   CodeSetSetUseNativeForTest(true);
}

TEST(CodeSetBuiltIn, OddUtf16Lengths)
{
   CodeSetSetUseNativeForTest(true);
   std::string out;
   EXPECT_FALSE(Convert("UTF-16LE", "UTF-8", std::string("a\0b", 3), CODESET_INVALID_STOP, &out));
   EXPECT_FALSE(Convert("UTF-16BE", "UTF-8", std::string("\0ab", 3), CODESET_INVALID_STOP, &out));
   /* To the current code page the odd last byte is ignored. */
   ASSERT_TRUE(Convert("UTF-16LE", CodeSet_GetCurrentName(), std::string("a\0b", 3),
                       CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out, "a");
}

TEST(CodeSetBuiltIn, UnsupportedPairsFail)
{
   CodeSetSetUseNativeForTest(true);
   std::string out;
   /* Shift_JIS is not the current code page, so the built-in converter lacks it. */
   EXPECT_FALSE(Convert("Shift_JIS", "UTF-8", "abc", CODESET_INVALID_STOP, &out));
   EXPECT_FALSE(Convert("ISO-8859-1", "UTF-16LE", "abc", CODESET_INVALID_STOP, &out));
   EXPECT_FALSE(Convert("UTF-8", "ISO-8859-1", "abc", CODESET_INVALID_STOP, &out));
}

TEST(CodeSetBuiltIn, AsciiOutputModes)
{
   CodeSetSetUseNativeForTest(true);
   std::string out;
   EXPECT_FALSE(Convert("UTF-8", "US-ASCII", "a\xE2\x82\xAC" "b", CODESET_INVALID_STOP, &out));
   ASSERT_TRUE(Convert("UTF-8", "US-ASCII", "a\xE2\x82\xAC" "b", CODESET_INVALID_SUBSTITUTE, &out));
   EXPECT_EQ(out, "a\x1A" "b");
   ASSERT_TRUE(Convert("UTF-8", "US-ASCII", "a\xE2\x82\xAC" "b", CODESET_INVALID_SKIP, &out));
   EXPECT_EQ(out, "ab");
}

TEST(CodeSetBuiltIn, CurrentCodePageNeedsNoDefaultCharacter)
{
   CodeSetSetUseNativeForTest(true);
   std::string out;
   /* U+FF01 has a best fit ('!') in windows-1252 that must not be used. */
   EXPECT_FALSE(Convert("UTF-8", "windows-1252", "\xEF\xBC\x81", CODESET_INVALID_STOP, &out));
   ASSERT_TRUE(Convert("UTF-8", "windows-1252", "\xE2\x82\xAC", CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out, "\x80");
   char *buf = nullptr;
   size_t size = 0;
   ASSERT_TRUE(CodeSet_ConvertUtf8ToCurrent("\xC3\xA9", 2, &buf, &size));
   EXPECT_EQ(std::string(buf, size), "\xE9");
   free(buf);
}

/*
 * Without MB_ERR_INVALID_CHARS (Windows 5.0 before service pack 4) the
 * result is converted back and must give as many bytes as went in.
 */
TEST(CodeSetBuiltIn, OldSystemsCheckByConvertingBack)
{
   CodeSetSetUseNativeForTest(true);
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   v.major = 5;
   v.minor = 0;
   v.servicePackMajor = 3;
   PlatWinVersion_Set(&v);
   CodeSetResetMultiByteFlagsForTest();
   EXPECT_EQ(CodeSetMultiByteFlags(), 0u);
   std::string out;
   ASSERT_TRUE(Convert("windows-1252", "UTF-8", "caf\xE9", CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out, "caf\xC3\xA9");

   v.servicePackMajor = 4;
   PlatWinVersion_Set(&v);
   CodeSetResetMultiByteFlagsForTest();
   EXPECT_EQ(CodeSetMultiByteFlags(), (unsigned)PLAT_MB_ERR_INVALID_CHARS);
   PlatWinVersion_Set(nullptr);
   CodeSetResetMultiByteFlagsForTest();
   EXPECT_EQ(CodeSetMultiByteFlags(), (unsigned)PLAT_MB_ERR_INVALID_CHARS);
}

/* A multibyte ANSI code page in built-in mode: a fresh process, since the name is fixed on first use. */
static bool
MultibyteCurrentCodePageWorks(void)
{
   PlatCodePage_SetAnsi(932);
   CodeSetSetUseNativeForTest(true);
   std::string sjis = "\x82\xA0\x93\xFA abc";
   std::string utf8, expect, back, ignored;
   return strcmp(CodeSet_GetCurrentName(), "windows-932") == 0 &&
          Convert("windows-932", "UTF-8", sjis, CODESET_INVALID_STOP, &utf8) &&
          IconvConvert("SHIFT_JIS", "UTF-8", sjis, &expect) && utf8 == expect &&
          Convert("UTF-8", "windows-932", utf8, CODESET_INVALID_STOP, &back) && back == sjis &&
          !Convert("windows-932", "UTF-8", "\x82", CODESET_INVALID_STOP, &ignored) &&
          !Convert("UTF-8", "windows-932", "\xC3\xA9", CODESET_INVALID_STOP, &ignored);
}

TEST(CodeSetBuiltIn, MultibyteCurrentCodePage)
{
   EXPECT_EXIT(exit(MultibyteCurrentCodePageWorks() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(CodeSetDeath, WrongArgumentsPanic)
{
   ByteBuf db;
   ByteBuf_Init(&db);
   EXPECT_DEATH(CodeSet_ConvertToBuffer("UTF-8", "a", 1, "UTF-16LE", 3, &db), "NOT_IMPLEMENTED");
   EXPECT_DEATH(CodeSet_Validate("a", (size_t)INT32_MAX + 1, "UTF-8"), "NOT_IMPLEMENTED");
}

TEST(CodeSetName, CurrentNameIsTheDefaultAnsiCodePage)
{
   EXPECT_STREQ(CodeSet_GetCurrentName(), "windows-1252");
}

TEST(CodeSetName, CurrentNameFollowsTheAnsiCodePageSetting)
{
   EXPECT_EXIT(
      {
         setenv("PELQAR_ANSI_CODEPAGE", "1251", 1);
         exit(strcmp(CodeSet_GetCurrentName(), "windows-1251") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

/* ---- CodeSet_Init ---- */

namespace {

std::string debugText;

void
CaptureDebug(const char *text, void *)
{
   debugText += text;
}

class CodeSetInit : public ::testing::Test {
protected:
   void SetUp() override
   {
      debugText.clear();
      PlatDebug_SetSink(CaptureDebug, nullptr);
      CodeSetSetUseNativeForTest(true);
   }
   void TearDown() override
   {
      PlatDebug_SetSink(nullptr, nullptr);
      CodeSetSetUseNativeForTest(true);
   }
   TempRoot root;
};

} // namespace

TEST_F(CodeSetInit, DirectoryWithoutDataFileStaysBuiltIn)
{
   EXPECT_TRUE(CodeSet_Init(root.path().c_str()));
   EXPECT_TRUE(CodeSetUsesNative());
   EXPECT_EQ(debugText, "CodeSet_Init: no ICU\n");
}

TEST_F(CodeSetInit, DataFileThatIsADirectoryStaysBuiltIn)
{
   ASSERT_EQ(system(("mkdir '" + root.path("icudt38l.dat") + "'").c_str()), 0);
   EXPECT_TRUE(CodeSet_Init(root.path().c_str()));
   EXPECT_TRUE(CodeSetUsesNative());
   EXPECT_EQ(debugText, "CodeSet_Init: no ICU\n");
}

TEST_F(CodeSetInit, DataFileInDirectorySwitchesToIcu)
{
   ASSERT_TRUE(TestSupport_WriteFile(root.path("icudt38l.dat"), "data"));
   std::string oldDir = u_getDataDirectory();
   /* With and without the trailing separator, the same file. */
   for (std::string dir : {root.path(), root.path() + "/"}) {
      CodeSetSetUseNativeForTest(true);
      EXPECT_TRUE(CodeSet_Init(dir.c_str()));
      EXPECT_FALSE(CodeSetUsesNative());
      EXPECT_EQ(std::string(u_getDataDirectory()), root.path("icudt38l.dat"));
   }
   EXPECT_EQ(debugText, "");
   /* ICU's own data is still what it converts with. */
   std::string out;
   ASSERT_TRUE(Convert("UTF-8", "Shift_JIS", "\xE3\x81\x82", CODESET_INVALID_STOP, &out));
   EXPECT_EQ(out, "\x82\xA0");
   u_setDataDirectory(oldDir.c_str());
}

TEST_F(CodeSetInit, NoDirectoryAndNoFileBesideTheExecutable)
{
   char *exe = PlatProcess_GetExePath();
   ASSERT_NE(exe, nullptr);
   std::string beside = std::string(exe);
   free(exe);
   beside = beside.substr(0, beside.rfind('/') + 1) + "icudt38l.dat";
   if (access(beside.c_str(), F_OK) == 0) {
      GTEST_SKIP() << beside << " exists";
   }
   EXPECT_TRUE(CodeSet_Init(nullptr));
   EXPECT_TRUE(CodeSetUsesNative());
   EXPECT_EQ(debugText, "CodeSet_Init: no ICU\n");
}

/*
 * With the data file beside the executable: a copy of this test program
 * in a fresh directory, run with PQ_CODESET_INIT_CHILD set, reports the
 * mode it chose.
 */
TEST_F(CodeSetInit, NoDirectoryFindsTheFileBesideTheExecutable)
{
   if (getenv("PQ_CODESET_INIT_CHILD") != nullptr) {
      CodeSet_Init(nullptr);
      printf("mode=%s debug=%s\n", CodeSetUsesNative() ? "builtin" : "icu",
             debugText == "CodeSet_Init: no ICU\n" ? "no-icu" : debugText.c_str());
      fflush(stdout);
      _exit(0);
   }
   char *exe = PlatProcess_GetExePath();
   ASSERT_NE(exe, nullptr);
   std::string copy = root.path("copy_test");
   ASSERT_EQ(system(("cp '" + std::string(exe) + "' '" + copy + "'").c_str()), 0);
   free(exe);
   std::string cmd = "PQ_CODESET_INIT_CHILD=1 '" + copy +
                     "' --gtest_filter=CodeSetInit.NoDirectoryFindsTheFileBesideTheExecutable";
   auto run = [&cmd]() {
      std::string out;
      FILE *p = popen(cmd.c_str(), "r");
      char line[512];
      while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
         if (strncmp(line, "mode=", 5) == 0) {
            out = line;
         }
      }
      if (p != nullptr) {
         pclose(p);
      }
      return out;
   };
   EXPECT_EQ(run(), "mode=builtin debug=no-icu\n");
   ASSERT_TRUE(TestSupport_WriteFile(root.path("icudt38l.dat"), "data"));
   EXPECT_EQ(run(), "mode=icu debug=\n");
   /* An empty file cannot be mapped: built-in. */
   ASSERT_TRUE(TestSupport_WriteFile(root.path("icudt38l.dat"), ""));
   EXPECT_EQ(run(), "mode=builtin debug=no-icu\n");
}

/* What strict UTF-8 -> UTF-16LE gives in ICU mode: success, the bytes, and what stayed in db. */
struct DirectResult {
   bool ok;
   std::string strict;   /* CodeSet_ConvertUtf8ToUtf16, terminators included */
   std::string appended; /* CodeSet_ConvertToBuffer after "pre" in the buffer */
   bool operator==(const DirectResult &o) const
   {
      return ok == o.ok && strict == o.strict && appended == o.appended;
   }
};

DirectResult
IcuModeUtf8ToUtf16(const std::string &in, bool direct)
{
   CodeSetSetUseNativeForTest(false);
   CodeSetSetDirectForTest(direct);
   DirectResult r;
   char *buf = nullptr;
   size_t size = 0;
   r.ok = CodeSet_ConvertUtf8ToUtf16(in.data(), in.size(), &buf, &size);
   if (r.ok) {
      r.strict.assign(buf, size + 4);
      free(buf);
   }
   ByteBuf db;
   ByteBuf_Init(&db);
   ByteBuf_Append(&db, "pre", 3);
   bool ok2 = CodeSet_ConvertToBuffer("UTF-8", in.data(), in.size(), "UTF-16LE",
                                      CODESET_INVALID_STOP, &db);
   EXPECT_EQ(ok2, r.ok);
   r.appended.assign(db.storage, db.size);
   ByteBuf_Destroy(&db);
   CodeSetSetDirectForTest(true);
   CodeSetSetUseNativeForTest(true);
   return r;
}

TEST(CodeSetIcu, DirectUtf8ToUtf16GivesWhatTheTwoConvertersGive)
{
   const std::vector<std::string> cases = {
      "plain ASCII longer than eight bytes, with an odd tail",
      std::string("NUL\0inside", 10),
      "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
      "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBE",                /* around the surrogates; U+FFFE */
      "12345678\xC3\xA9" "12345678\xE2\x82\xAC" "1234567",  /* multi-byte at the 8-byte seams */
      std::string("\xC0\x80", 2), "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xED\xA0\x80",
      "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFE", "\xFF",
      "\x80", "abcdefgh\xBF", "ab\xE2\x82", "\xF0\x9F\x98", "\xE2\x28\xA1", "abcdefghij\xC3",
   };
   for (const std::string &c : cases) {
      EXPECT_EQ(IcuModeUtf8ToUtf16(c, true), IcuModeUtf8ToUtf16(c, false))
         << testing::PrintToString(c);
   }

   /* Random mixes of valid pieces and arbitrary bytes. */
   const char *pieces[] = {"a", "Zz09", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "        "};
   uint32_t seed = 12345;
   auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 16;
   };
   int accepted = 0;
   for (int round = 0; round < 600; round++) {
      std::string in;
      int count = (int)(next() % 24);
      for (int i = 0; i < count; i++) {
         if (next() % 10 == 0) {
            in += (char)(next() & 0xFF);
         } else {
            in += pieces[next() % 6];
         }
      }
      DirectResult direct = IcuModeUtf8ToUtf16(in, true);
      accepted += direct.ok;
      ASSERT_EQ(direct, IcuModeUtf8ToUtf16(in, false)) << testing::PrintToString(in);
   }
   /* Both kinds of input were met. */
   EXPECT_GT(accepted, 50);
   EXPECT_LT(accepted, 550);
}
