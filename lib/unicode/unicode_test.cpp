/*
 * unicode_test.cpp --
 *
 *    Tests of the Unicode layer: byte ranges and the operations on them,
 *    comparison in code-point order and case folding, the encoding table
 *    and its name lookups, conversions to and from foreign buffers
 *    (including buffers that cannot be converted, which must fail cleanly),
 *    validation and escaping, lists and the one-time set-up.
 */
#include "unicode/unicode.h"
#include "unicode/unicodeInt.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "misc/codeset.h"
#include "misc/codesetInt.h"
#include "platform/platCodePage.h"

namespace {

/* Owns a malloc'd result. */
struct Owned {
   explicit Owned(void *p) : ptr(p) {}
   ~Owned() { free(ptr); }
   // Copying is disabled because two owners would free the same pointer.
   Owned(const Owned &) = delete;
   Owned &operator=(const Owned &) = delete;
   const char *str() const { return static_cast<const char *>(ptr); }
   void *ptr;
};

// Copies the text into a std::string and frees the original, so a call can sit directly inside an
// expectation. A null is recorded as a failure and then treated as an empty string, so the test
// carries on without dereferencing it.
std::string
Take(char *s)
{
   EXPECT_NE(s, nullptr);
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

/* Runs a test in ICU mode and puts the process back in built-in mode. */
class UnicodeIcu : public ::testing::Test {
protected:
   // The mode is a process-wide setting, so TearDown has to restore it for the tests that expect
   // built-in behaviour.
   void SetUp() override { CodeSetSetUseNativeForTest(false); }
   void TearDown() override { CodeSetSetUseNativeForTest(true); }
};

// Finds a row by its exact preferred name, so expectations need no hard-coded row numbers. Gives
// -1 when no row matches.
int
RowOf(const char *preferred)
{
   for (int i = 0; i < UNICODE_ENCODING_ROW_COUNT; i++) {
      const UnicodeEncodingRow &row = unicodeEncodingTable[i];
      if (strcmp(row.names[row.preferredName], preferred) == 0) {
         return i;
      }
   }
   return -1;
}

} // namespace

/* ---- Ranges ---- */

TEST(UnicodeRange, Normalize)
{
   // The string has six bytes. {-5, 1} first moves the start to 6, which leaves no room for the
   // length, hence {6, 0}; {6, -1} is already at the end and stays there.
   struct {
      UnicodeIndex start, length, wantStart, wantLength;
   } cases[] = {
      {5, 3, 5, 1}, {-1, 0, 6, 0}, {2, -1, 2, 4}, {0, -1, 0, 6},
      {7, 2, 6, 0}, {-5, 1, 6, 0}, {6, -1, 6, 0}, {1, 5, 1, 5},
   };
   for (auto &c : cases) {
      UnicodeIndex start = c.start, length = c.length;
      Unicode_NormalizeRange("abcdef", &start, &length);
      // The call overwrites start and length, so the message prints the inputs from c.
      EXPECT_EQ(start, c.wantStart) << c.start << "," << c.length;
      EXPECT_EQ(length, c.wantLength) << c.start << "," << c.length;
   }
}

TEST(UnicodeRange, SubstringReplaceJoin)
{
   EXPECT_EQ(Take(Unicode_Substring("abcdef", 2, 3)), "cde");
   EXPECT_EQ(Take(Unicode_Substring("abcdef", 4, -1)), "ef");
   // Start -1 means the end of the string, so the length of 3 is cut to 0.
   EXPECT_EQ(Take(Unicode_Substring("abcdef", -1, 3)), "");
   EXPECT_EQ(Take(Unicode_ReplaceRange("abcdef", 1, 2, "XYZ", 0, -1)), "aXYZdef");
   // Start -1 with length 0 appends, and the range (1, 1) of "XYZ" picks "Y".
   EXPECT_EQ(Take(Unicode_ReplaceRange("abcdef", -1, 0, "XYZ", 1, 1)), "abcdefY");
   // The replacement's start 5 lies past "XYZ" and becomes (3, 0), so the whole string is replaced
   // by nothing.
   EXPECT_EQ(Take(Unicode_ReplaceRange("abcdef", 0, -1, "XYZ", 5, 1)), "");
   // Length 100 is cut to the 3 bytes left, and an empty replacement deletes them.
   EXPECT_EQ(Take(Unicode_ReplaceRange("abcdef", 3, 100, "", 0, -1)), "abc");
   // The literal is split before "c" because a hex escape would otherwise take that letter as a
   // further digit. The empty string in the middle shows that only null ends the list.
   EXPECT_EQ(Take(Unicode_Join("a", "", "b\xC3\xA9", "c", nullptr)), "ab\xC3\xA9" "c");
   EXPECT_EQ(Take(Unicode_Join("only", nullptr)), "only");
   // A null first argument gives null at once; the "x" after it is not read.
   EXPECT_EQ(Unicode_Join(nullptr, "x", nullptr), nullptr);
}

TEST(UnicodeRange, Find)
{
   const char *s = "abcabcab";
   EXPECT_EQ(Unicode_FindRange(s, 0, -1, "bc", 0, -1), 1);
   // Results count from the start of the string, not of the range: the search begins at 2 and
   // reports 4.
   EXPECT_EQ(Unicode_FindRange(s, 2, -1, "bc", 0, -1), 4);
   EXPECT_EQ(Unicode_FindLastRange(s, 0, -1, "bc", 0, -1), 4);
   // The range holds "abcab". The later "bc" at 4 would need byte 5, so the one at 1 is the last
   // that fits.
   EXPECT_EQ(Unicode_FindLastRange(s, 0, 5, "bc", 0, -1), 1);
   /* An empty needle is found at the searched range's start. */
   EXPECT_EQ(Unicode_FindRange(s, 3, 2, "xyz", 1, 0), 3);
   // Even the backward search reports the start of the range for an empty needle, not its end.
   EXPECT_EQ(Unicode_FindLastRange(s, 3, 2, "", 0, -1), 3);
   /* A needle longer than the range is absent. */
   EXPECT_EQ(Unicode_FindRange(s, 0, 2, "abc", 0, -1), -1);
   /* A needle that would continue past the range's end is not found. */
   EXPECT_EQ(Unicode_FindRange(s, 0, 4, "ab", 0, -1), 0);
   // The range is "bcab", so the match at 3 just fits; one byte less, as in the next line, leaves
   // "bca" and no match.
   EXPECT_EQ(Unicode_FindRange(s, 1, 4, "ab", 0, -1), 3);
   EXPECT_EQ(Unicode_FindRange(s, 1, 3, "ab", 0, -1), -1);
   // The "ab" at 6 would end at 8, past the range's end at 7, so the one at 3 is reported.
   EXPECT_EQ(Unicode_FindLastRange(s, 0, 7, "ab", 0, -1), 3);
   /* The needle may itself be a range. */
   EXPECT_EQ(Unicode_FindRange(s, 0, -1, "xxcaxx", 2, 2), 2);
   EXPECT_EQ(Unicode_FindRange(s, 0, -1, "zz", 0, -1), -1);
}

TEST(UnicodeRange, CompareInCodePointOrder)
{
   /* U+FFFD against U+10000: 0xFFFD > 0xD800 as units, but smaller as a code point. */
   EXPECT_EQ(Unicode_CompareRange("\xEF\xBF\xBD", 0, -1, "\xF0\x90\x80\x80", 0, -1, false), -1);
   // The reversed arguments check that the sign flips with the order.
   EXPECT_EQ(Unicode_CompareRange("\xF0\x90\x80\x80", 0, -1, "\xEF\xBF\xBD", 0, -1, false), 1);
   EXPECT_EQ(Unicode_CompareRange("ABC", 0, -1, "abc", 0, -1, true), 0);
   // Without folding, 'A' (0x41) sorts before 'a' (0x61).
   EXPECT_EQ(Unicode_CompareRange("ABC", 0, -1, "abc", 0, -1, false), -1);
   EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "abc", 0, -1, false), 0);
   // A prefix sorts first: its terminating zero is compared with "c".
   EXPECT_EQ(Unicode_CompareRange("ab", 0, -1, "abc", 0, -1, false), -1);
   EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "ab", 0, -1, false), 1);
   // The range cuts "ABC" out of the middle, so the surrounding letters take no part in the
   // comparison.
   EXPECT_EQ(Unicode_CompareRange("xxABCxx", 2, 3, "abc", 0, -1, true), 0);
   EXPECT_EQ(Unicode_CompareRange("", 0, -1, "", 0, -1, true), 0);
   /* Case folding beyond ASCII: the Kelvin sign is k, final sigma is sigma. */
   EXPECT_EQ(Unicode_CompareRange("\xE2\x84\xAA", 0, -1, "k", 0, -1, true), 0);
   // U+03C2 and U+03A3 both fold to U+03C3, so neither side equals the other until both are
   // folded.
   EXPECT_EQ(Unicode_CompareRange("\xCF\x82", 0, -1, "\xCE\xA3", 0, -1, true), 0);
   /* Supplementary characters are never folded (U+10400 DESERET CAPITAL LONG I). */
   EXPECT_NE(Unicode_CompareRange("\xF0\x90\x90\x80", 0, -1, "\xF0\x90\x90\xA8", 0, -1, true), 0);
}

TEST(UnicodeRange, StartsAndEndsOnCharacterBoundaries)
{
   /* "\xc3\xa9" is one character: a prefix or suffix that splits it does not count. */
   struct {
      const char *text, *part;
      bool starts, ends;
   } rows[] = {
      {"\\\\?\\C:\\x", "\\\\?\\", true, false},
      {"pelqar.log", "log", false, true},
      {"abc", "abc", true, true},
      {"abc", "", true, true},
      {"", "", true, true},
      {"ab", "abc", false, false},
      {"pelqar.log", "Log", false, false},
      {"\xc3\xa9t\xc3\xa9", "\xc3", false, false},
      {"\xc3\xa9t\xc3\xa9", "\xa9", false, false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9", true, true},
      {"caf\u00e9", "\u00e9", false, true},
   };
   // The part "\xa9" does match the last byte of the text, yet it is no suffix, because that byte
   // continues the character begun by 0xC3. The empty part counts as both prefix and suffix, even
   // of an empty text.
   for (const auto &r : rows) {
      EXPECT_EQ(Unicode_StartsWith(r.text, r.part), r.starts) << r.text << " / " << r.part;
      // The suffix goes first here, while Unicode_StartsWith takes the text first.
      EXPECT_EQ(Unicode_EndsWith(r.part, r.text), r.ends) << r.text << " / " << r.part;
   }
}

/* ---- Case folding ---- */

TEST(UnicodeFold, TableHasTheSimpleFoldingOfUnicode50)
{
   int changed = 0;
   // The counter is wider than 16 bits; a char16_t would wrap to 0 before reaching 0x10000 and the
   // loop would not end.
   for (unsigned u = 0; u < 0x10000; u++) {
      char16_t folded = UnicodeFoldUnit((char16_t)u);
      if (folded != u) {
         changed++;
         /* Every mapping agrees with ICU's simple default folding. */
         EXPECT_EQ((UChar32)folded, u_foldCase((UChar32)u, U_FOLD_CASE_DEFAULT)) << std::hex << u;
      }
   }
   // The loop compares with ICU just those units that the table changes. The total catches a
   // mapping that has gone missing, which the loop would pass over.
   EXPECT_EQ(changed, 894);
   struct {
      char16_t from, to;
   } cases[] = {
      {u'A', u'a'}, {u'Z', u'z'}, {0x00C0, 0x00E0}, {0x00B5, 0x03BC}, {0x0178, 0x00FF},
      {0x212A, 0x006B}, {0x03A3, 0x03C3}, {0x03C2, 0x03C3}, {0xFF21, 0xFF41},
      {0x0130, 0x0130}, /* Turkic mapping not applied */
      {0xD801, 0xD801}, {0xDC00, 0xDC00}, {u'a', u'a'},
      {0x1E9E, 0x1E9E}, /* capital sharp s: after Unicode 5.0 */
   };
   for (auto &c : cases) {
      // The cast makes a failure print the unit as a number.
      EXPECT_EQ(UnicodeFoldUnit(c.from), c.to) << std::hex << (unsigned)c.from;
   }
}

TEST(UnicodeFold, FoldCase)
{
   // U+00C0 becomes U+00E0, capital sigma U+03A3 becomes U+03C3 and the Kelvin sign becomes "k".
   // U+10400 stays as it is, because it is stored as two surrogates and each maps to itself.
   EXPECT_EQ(Take(Unicode_FoldCase("Hello \xC3\x80\xCE\xA3\xE2\x84\xAA \xF0\x90\x90\x80")),
             "hello \xC3\xA0\xCF\x83k \xF0\x90\x90\x80");
   EXPECT_EQ(Take(Unicode_FoldCase("")), "");
   EXPECT_EQ(Unicode_FoldCase(nullptr), nullptr);
}

/* ---- The encoding table ---- */

TEST(UnicodeTable, RowsAndEnumerators)
{
   std::vector<int> rowsPerEnum(STRING_ENCODING_MAX_SPECIFIED, 0);
   int supported = 0;
   for (int i = 0; i < UNICODE_ENCODING_ROW_COUNT; i++) {
      const UnicodeEncodingRow &row = unicodeEncodingTable[i];
      // These two checks stop the test on failure, because the value is used as an index into
      // rowsPerEnum right after them.
      ASSERT_GE(row.encoding, 0);
      ASSERT_LT(row.encoding, STRING_ENCODING_MAX_SPECIFIED);
      rowsPerEnum[(size_t)row.encoding]++;
      // Adds 1 for a supported row and 0 for any other.
      supported += row.supported;
      ASSERT_NE(row.names[0], nullptr) << i;
      int count = 0;
      while (row.names[count] != nullptr) {
         count++;
      }
      // The names array has one slot more than this maximum, which keeps room for the closing NULL
      // in a full row.
      EXPECT_LE(count, UNICODE_ENCODING_MAX_NAMES);
      // Below count means that the preferred index points at a real name and not at the closing
      // NULL, which Unicode_EncodingEnumToName would otherwise return.
      EXPECT_LT(row.preferredName, count);
   }
   EXPECT_EQ(supported, 75);
   for (int e = 0; e < STRING_ENCODING_MAX_SPECIFIED; e++) {
      // Enumerator 13 is shared by two rows and each other one has a single row, which accounts
      // for 325 rows over 324 enumerators.
      EXPECT_EQ(rowsPerEnum[(size_t)e], e == 13 ? 2 : 1) << e;
   }
   /* Every supported row names a converter ICU has. */
   for (int i = 0; i < UNICODE_ENCODING_ROW_COUNT; i++) {
      const UnicodeEncodingRow &row = unicodeEncodingTable[i];
      if (row.supported) {
         UErrorCode err = U_ZERO_ERROR;
         // ICU calls do nothing when the error code passed in already signals a failure, so err is
         // set afresh for each row.
         UConverter *cnv = ucnv_open(row.names[row.preferredName], &err);
         EXPECT_TRUE(U_SUCCESS(err)) << row.names[row.preferredName];
         ucnv_close(cnv);
      }
   }
}

TEST(UnicodeTable, EnumToName)
{
   // Of the two rows for 13 the first in the table supplies the name, so this is "ISO-8859-6" and
   // not "ASMO-708".
   EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
   EXPECT_STREQ(Unicode_EncodingEnumToName(7), "ASCII");
   EXPECT_STREQ(Unicode_EncodingEnumToName(0), "UTF-8");
   EXPECT_STREQ(Unicode_EncodingEnumToName(1), "UTF-16LE");
   EXPECT_STREQ(Unicode_EncodingEnumToName(8), "ISO-8859-1");
   EXPECT_STREQ(Unicode_EncodingEnumToName(28), "EUC-JP");
   EXPECT_STREQ(Unicode_EncodingEnumToName(320), "ibm-1386");
   EXPECT_STREQ(Unicode_EncodingEnumToName(104), "ISO-8859-6-I");
   // -1 asks for the default encoding, which is resolved to a real enumerator before the name is
   // looked up.
   EXPECT_STREQ(Unicode_EncodingEnumToName(-1), "windows-1252");
   EXPECT_TRUE(Unicode_IsEncodingValid(323));
   EXPECT_TRUE(Unicode_IsEncodingValid(0));
   // 323 is the last enumerator, so 324 is the first value outside the range.
   EXPECT_FALSE(Unicode_IsEncodingValid(324));
   // The default value -1 has a name, as shown above, but is not itself a valid specific encoding.
   EXPECT_FALSE(Unicode_IsEncodingValid(-1));
   EXPECT_FALSE(Unicode_IsEncodingValid(-2));
}

TEST(UnicodeTable, UnknownEnumeratorPanics)
{
   // Each death test runs its statement in a child process and looks for the text in what the
   // child writes to stderr, so the panic does not end the test run.
   EXPECT_DEATH(Unicode_EncodingEnumToName(324), "NOT_REACHED");
   EXPECT_DEATH(Unicode_EncodingEnumToName(-2), "NOT_REACHED");
}

TEST(UnicodeTable, Lookups)
{
   int w1252 = RowOf("windows-1252");
   // RowOf and a failed lookup both give -1. This check keeps the comparisons below from
   // succeeding on two misses.
   ASSERT_GE(w1252, 0);
   /* By code page, exact, loose. */
   EXPECT_EQ(UnicodeIANALookup("windows-1252"), w1252);
   EXPECT_EQ(UnicodeIANALookup("Windows-1252"), w1252);
   // The code page step accepts "windows-" and "Windows-" but not all capitals. This spelling has
   // to be answered by the cache, whose keys ignore case, or by the later name steps.
   EXPECT_EQ(UnicodeIANALookup("WINDOWS-1252"), w1252);
   EXPECT_EQ(UnicodeIANALookup("cp1252"), w1252);
   EXPECT_EQ(UnicodeIANALookup("utf8"), RowOf("UTF-8"));
   // The loose step drops the underscore and the capitals, so "UTF_8" and the table's "UTF-8" both
   // reduce to "utf8".
   EXPECT_EQ(UnicodeIANALookup("UTF_8"), RowOf("UTF-8"));
   EXPECT_EQ(UnicodeIANALookup("KS_C_5601-1987"), RowOf("KS_C_5601-1987"));
   // The second hyphen means the rest is not all digits, so the code page step declines and the
   // name is matched by spelling. "windows-949" in the next line does go by code page and reaches
   // the same row.
   EXPECT_EQ(UnicodeIANALookup("windows-949-2000"), RowOf("windows-949-2000"));
   EXPECT_EQ(UnicodeIANALookup("windows-949"), RowOf("windows-949-2000"));
   EXPECT_EQ(UnicodeIANALookup("windows-932"), RowOf("Shift_JIS"));
   EXPECT_EQ(UnicodeIANALookup("latin1"), RowOf("ISO-8859-1"));
   EXPECT_EQ(UnicodeIANALookup("ISO_8859-1:1987"), RowOf("ISO-8859-1"));
   EXPECT_EQ(UnicodeIANALookup("ASMO-708"), RowOf("ASMO-708"));
   EXPECT_EQ(UnicodeIANALookup("us-ascii"), RowOf("ASCII"));
   // A miss gives -1 and is not cached, so asking again repeats the whole search.
   EXPECT_EQ(UnicodeIANALookup("no-such-encoding"), -1);
   // With no digits after the hyphen there is no code page to look for, and no name matches
   // either.
   EXPECT_EQ(UnicodeIANALookup("windows-"), -1);
   /* A cached name is found again, whatever its case. */
   EXPECT_EQ(UnicodeIANALookup("CP1252"), w1252);
   EXPECT_EQ(UnicodeIANALookup("cP1252"), w1252);

   EXPECT_EQ(Unicode_EncodingNameToEnum("UTF-16LE"), STRING_ENCODING_UTF16_LE);
   EXPECT_EQ(Unicode_EncodingNameToEnum("Shift_JIS"), STRING_ENCODING_SHIFT_JIS);
   EXPECT_EQ(Unicode_EncodingNameToEnum("ISO-8859-6"), STRING_ENCODING_ISO_8859_6);
   // "ASMO-708" has its own row but shares the enumerator of "ISO-8859-6".
   EXPECT_EQ(Unicode_EncodingNameToEnum("ASMO-708"), STRING_ENCODING_ISO_8859_6);
   EXPECT_EQ(Unicode_EncodingNameToEnum("EUC-JP"), STRING_ENCODING_UNKNOWN); /* unsupported row */
   EXPECT_EQ(Unicode_EncodingNameToEnum("no-such-encoding"), STRING_ENCODING_UNKNOWN);
   // The default comes from the name of the current code set, passed through the same lookup, and
   // is then remembered.
   EXPECT_EQ(Unicode_GetDefaultEncoding(), STRING_ENCODING_WINDOWS_1252);
}

TEST(UnicodeTable, ConcurrentLookupsAgree)
{
   const std::vector<std::string> names = {"utf-8", "Latin1", "CP1252", "GBK", "big5",
                                           "EUCJP", "UTF16LE", "ibm-943", "koi8r", "x"};
   std::vector<int> expected;
   // Sized before the threads start: each one keeps a reference to its own element, which would
   // dangle if the outer vector grew. As no two threads share an element, the results need no
   // lock.
   std::vector<std::vector<int>> got(8);
   std::vector<std::thread> threads;
   for (auto &g : got) {
      threads.emplace_back([&names, &g] {
         for (int round = 0; round < 50; round++) {
            for (const std::string &n : names) {
               // Every third round appends "0" and so repeats the same variant; the others append
               // their round number. The threads thus mix repeated and new names while the shared
               // cache is being created and filled.
               std::string variant = n + std::to_string(round % 3 == 0 ? 0 : round);
               (void)UnicodeIANALookup(variant.c_str());
            }
         }
         // The plain names are looked up after the variants, so every thread records one row per
         // name in the same order.
         for (const std::string &n : names) {
            g.push_back(UnicodeIANALookup(n.c_str()));
         }
      });
   }
   // All threads must have finished before their result vectors are read below.
   for (auto &t : threads) {
      t.join();
   }
   for (const std::string &n : names) {
      // Asked after the threads are done, so the rows now in the cache are compared with what each
      // thread saw while racing.
      expected.push_back(UnicodeIANALookup(n.c_str()));
   }
   for (auto &g : got) {
      EXPECT_EQ(g, expected);
   }
}

/* ---- Foreign buffers ---- */

TEST(UnicodeBuffers, LengthInBytes)
{
   const char16_t u16[] = u"ab\0";
   // Two units of two bytes; the terminator is not counted.
   EXPECT_EQ(Unicode_LengthInBytes(u16, STRING_ENCODING_UTF16_LE), 4);
   /* A zero byte inside a unit does not end the text; a zero unit does. */
   const char u16bytes[] = {'a', 0, 0, 'b', 0, 0};
   // The units are {'a', 0}, {0, 'b'} and {0, 0}. The second is not zero although it begins with a
   // zero byte, so the text ends after 4 bytes.
   EXPECT_EQ(Unicode_LengthInBytes(u16bytes, STRING_ENCODING_UTF16), 4);
   const char32_t u32[] = U"abc";
   // Three units of four bytes. Finding a zero unit does not depend on byte order, so an array in
   // the host's order serves for the big-endian encoding.
   EXPECT_EQ(Unicode_LengthInBytes(u32, STRING_ENCODING_UTF32_BE), 12);
   EXPECT_EQ(Unicode_LengthInBytes("caf\xE9", STRING_ENCODING_ISO_8859_1), 4);
   EXPECT_EQ(Unicode_LengthInBytes("abc", STRING_ENCODING_DEFAULT), 3);
}

TEST(UnicodeBuffers, AllocFromForeignEncodings)
{
   // A null buffer gives null whatever the length says.
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);
   EXPECT_EQ(Take(Unicode_AllocWithLength("caf\xE9", -1, STRING_ENCODING_ISO_8859_1)),
             "caf\xC3\xA9");
   // The length 4 ends the text before "zzz", although no terminator stands there.
   EXPECT_EQ(Take(Unicode_AllocWithLength("caf\xE9zzz", 4, STRING_ENCODING_DEFAULT)),
             "caf\xC3\xA9");
   // The surrogate pair for U+1F600 becomes a single four-byte sequence, not two sequences of
   // three.
   EXPECT_EQ(Take(Unicode_AllocWithUTF16(u"a\u00E9\U0001F600")), "a\xC3\xA9\xF0\x9F\x98\x80");
   EXPECT_EQ(Unicode_AllocWithUTF16(nullptr), nullptr);
   // An empty buffer is not a missing one: the result is an empty string, not null.
   EXPECT_EQ(Take(Unicode_AllocWithLength("", 0, STRING_ENCODING_UTF16_LE)), "");
}

/* Outside bytes that cannot be converted give NULL, never a stopped process. */
TEST(UnicodeBuffers, UnconvertibleBuffersFailCleanly)
{
   /* Built-in mode cannot substitute: invalid UTF-8, a lone surrogate, odd UTF-16. */
   EXPECT_EQ(Unicode_AllocWithLength("a\xFF", -1, STRING_ENCODING_UTF8), nullptr);
   // 0xDC00 is a low surrogate with no high one before it.
   EXPECT_EQ(Unicode_AllocWithUTF16(u"a\xDC00"), nullptr);
   // Three bytes cannot be split into 16-bit units.
   EXPECT_EQ(Unicode_AllocWithLength("a\0b", 3, STRING_ENCODING_UTF16_LE), nullptr);
   /* An encoding the built-in converter lacks. */
   EXPECT_EQ(Unicode_AllocWithLength("\x82\xA0", 2, STRING_ENCODING_SHIFT_JIS), nullptr);
   /* A list with such an entry fails whole. */
   const char *list[] = {"ok", "bad\xFF", nullptr};
   // "ok" converts, but the second entry does not, and the caller gets null instead of a partly
   // converted list.
   EXPECT_EQ(Unicode_AllocList(const_cast<char **>(list), -1, STRING_ENCODING_UTF8), nullptr);
}

TEST_F(UnicodeIcu, InvalidInputIsSubstituted)
{
   // The byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8, and the text after it is kept. The
   // literals are split so that "b" is not read as part of the hex escape.
   EXPECT_EQ(Take(Unicode_AllocWithLength("a\xFF" "b", -1, STRING_ENCODING_UTF8)),
             "a\xEF\xBF\xBD" "b");
   EXPECT_EQ(Take(Unicode_AllocWithUTF16(u"a\xDC00")), "a\xEF\xBF\xBD");
   // The same two bytes gave null in built-in mode; ICU turns them into U+3042.
   EXPECT_EQ(Take(Unicode_AllocWithLength("\x82\xA0", 2, STRING_ENCODING_SHIFT_JIS)),
             "\xE3\x81\x82");
   /* A converter ICU does not have cannot convert at all. */
   EXPECT_EQ(Unicode_AllocWithLength("abc", 3, 42 /* ISO_6937-2-add */), nullptr);
}

TEST(UnicodeBuffers, ExportToEncoding)
{
   // The odd starting value shows that the call really writes the length.
   size_t len = 99;
   Owned utf8(Unicode_ExportToEncoding("caf\xC3\xA9", STRING_ENCODING_UTF8, -1, &len));
   EXPECT_EQ(len, 5u);
   // Compares the 5 text bytes and four zero bytes after them, which the reported length leaves
   // out.
   EXPECT_EQ(memcmp(utf8.ptr, "caf\xC3\xA9\0\0\0\0", 9), 0);

   Owned u16(Unicode_ExportToEncoding("a\xF0\x9F\x98\x80", STRING_ENCODING_UTF16_LE, -1, &len));
   EXPECT_EQ(len, 6u);
   // U+1F600 is D83D DE00, stored low byte first as 3D D8 00 DE. With "a" that makes 6 bytes,
   // again followed by four zero bytes.
   EXPECT_EQ(memcmp(u16.ptr, "a\0\x3D\xD8\x00\xDE\0\0\0\0", 10), 0);

   // The accented letter has no ASCII form, so the export gives null; passing null for the length
   // is allowed.
   EXPECT_EQ(Unicode_ExportToEncoding("caf\xC3\xA9", STRING_ENCODING_US_ASCII, -1, nullptr), nullptr);
   Owned ascii(Unicode_ExportToEncoding("plain", STRING_ENCODING_US_ASCII, -1, &len));
   EXPECT_STREQ(ascii.str(), "plain");

   Owned w1252(Unicode_ExportToEncoding("\xE2\x82\xAC", STRING_ENCODING_DEFAULT, -1, &len));
   // The euro sign takes three bytes in UTF-8 but the single byte 0x80 in windows-1252.
   EXPECT_EQ(len, 1u);
   EXPECT_STREQ(w1252.str(), "\x80");
   /* Not representable: NULL. */
   EXPECT_EQ(Unicode_ExportToEncoding("\xC4\x80", STRING_ENCODING_WINDOWS_1252, -1, nullptr), nullptr);
   EXPECT_FALSE(Unicode_CanExportToEncoding("\xC4\x80", STRING_ENCODING_WINDOWS_1252));
   EXPECT_TRUE(Unicode_CanExportToEncoding("\xC3\xA9", STRING_ENCODING_WINDOWS_1252));
   // A null string counts as exportable, even to ASCII.
   EXPECT_TRUE(Unicode_CanExportToEncoding(nullptr, STRING_ENCODING_US_ASCII));

   EXPECT_EQ(Unicode_ToUtf16(nullptr), nullptr);
   // The caller frees the converted text, as with the UTF-8 results.
   char16_t *w = Unicode_ToUtf16("x\xC3\xA9");
   EXPECT_EQ(std::u16string(w), u"x\u00E9");
   free(w);
}

TEST(UnicodeBuffers, InvalidUnicodeToUtf16Panics)
{
   // The free is not reached, because the conversion stops the child process.
   // Unicode_AllocWithLength returns null for bytes of this kind, while Unicode_ToUtf16 expects
   // its input to be valid already.
   EXPECT_DEATH(free(Unicode_ToUtf16("bad\xFF")), "MEM_ALLOC");
}

TEST(UnicodeBuffers, ConvertToBuffer)
{
   char buf[16];
   size_t count = 99;
   /* a + e-acute in 3 bytes: only "a" fits whole. */
   EXPECT_FALSE(Unicode_ConvertToBuffer(buf, "a\xC3\xA9", 3, &count, STRING_ENCODING_UTF8));
   // The count leaves out the terminator. Two bytes remain for text after it, and the accented
   // letter needs two besides the "a", so it is dropped whole.
   EXPECT_EQ(count, 1u);
   EXPECT_STREQ(buf, "a");
   // Three bytes of text and one for the terminator fit exactly.
   EXPECT_TRUE(Unicode_ConvertToBuffer(buf, "a\xC3\xA9", 4, &count, STRING_ENCODING_UTF8));
   EXPECT_EQ(count, 3u);
   EXPECT_STREQ(buf, "a\xC3\xA9");

   /* UTF-16: the cut falls between the units of U+1F600, so the pair goes. */
   memset(buf, 'Z', sizeof buf);
   // Two of the 6 bytes go to the 16-bit terminator. The other 4 would hold "a" and just the high
   // surrogate, so both halves of the pair are left out and 2 bytes remain.
   EXPECT_FALSE(Unicode_ConvertToBuffer(buf, "a\xF0\x9F\x98\x80", 6, &count, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(count, 2u);
   // The buffer was filled with 'Z', so the last two zeros prove that a full 16-bit terminator was
   // written.
   EXPECT_EQ(memcmp(buf, "a\0\0\0", 4), 0);
   EXPECT_TRUE(Unicode_ConvertToBuffer(buf, "a\xF0\x9F\x98\x80", 8, &count, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(count, 6u);
   /* An odd size rounds down to whole units. */
   EXPECT_FALSE(Unicode_ConvertToBuffer(buf, "abc", 5, &count, STRING_ENCODING_UTF16_LE));
   // Size 5 becomes 4, and less the terminator that leaves one unit, or 2 bytes.
   EXPECT_EQ(count, 2u);

   EXPECT_FALSE(Unicode_ConvertToBuffer(buf, "caf\xC3\xA9", 16, &count, STRING_ENCODING_US_ASCII));
   // A character the encoding cannot express leaves nothing, not even the "caf" before it. A lack
   // of room, in contrast, keeps the part that fits.
   EXPECT_EQ(count, 0u);
   EXPECT_TRUE(Unicode_ConvertToBuffer(buf, "cafe", 16, &count, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(count, 4u);

   EXPECT_TRUE(Unicode_ConvertToBuffer(buf, "caf\xC3\xA9", 16, &count, STRING_ENCODING_WINDOWS_1252));
   // Counted in the target encoding: the accented letter is one byte here, so 4 and not 5.
   EXPECT_EQ(count, 4u);
   EXPECT_STREQ(buf, "caf\xE9");
   EXPECT_FALSE(Unicode_ConvertToBuffer(buf, "caf\xC3\xA9", 3, &count, STRING_ENCODING_WINDOWS_1252));
   // One of the 3 bytes is the terminator, so two letters fit.
   EXPECT_EQ(count, 2u);
   EXPECT_STREQ(buf, "ca");
   EXPECT_FALSE(Unicode_ConvertToBuffer(buf, "\xC4\x80", 16, &count, STRING_ENCODING_WINDOWS_1252));
   EXPECT_EQ(count, 0u);
}

TEST(UnicodeBuffers, IsBufferValid)
{
   // A null buffer counts as valid, and its length is not looked at.
   EXPECT_TRUE(Unicode_IsBufferValid(nullptr, 5, STRING_ENCODING_UTF8));
   EXPECT_TRUE(Unicode_IsBufferValid("abc", -1, STRING_ENCODING_US_ASCII));
   EXPECT_FALSE(Unicode_IsBufferValid("ab\xE9", -1, STRING_ENCODING_US_ASCII));
   // The length 2 ends the check before the byte 0xE9 that made the line above fail.
   EXPECT_TRUE(Unicode_IsBufferValid("ab\xE9", 2, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_IsBufferValid("a\xC3\xA9", -1, STRING_ENCODING_UTF8));
   // 0xC3 announces a second byte that never comes.
   EXPECT_FALSE(Unicode_IsBufferValid("a\xC3", -1, STRING_ENCODING_UTF8));
   // C0 80 is an overlong form of the zero character, which UTF-8 forbids.
   EXPECT_FALSE(Unicode_IsBufferValid("\xC0\x80", 2, STRING_ENCODING_UTF8));
   EXPECT_TRUE(Unicode_IsBufferValid(u"ok\U0001F600", -1, STRING_ENCODING_UTF16_LE));
   // A high surrogate must be followed by a low one, unlike the proper pair in the line above.
   EXPECT_FALSE(Unicode_IsBufferValid(u"\xD800", -1, STRING_ENCODING_UTF16_LE));
   EXPECT_TRUE(Unicode_IsBufferValid("", -1, STRING_ENCODING_UTF8));
}

TEST_F(UnicodeIcu, IsBufferValid)
{
   EXPECT_TRUE(Unicode_IsBufferValid("\x82\xA0", 2, STRING_ENCODING_SHIFT_JIS));
   // 0x82 is the first half of a two-byte character and is incomplete alone.
   EXPECT_FALSE(Unicode_IsBufferValid("\x82", 1, STRING_ENCODING_SHIFT_JIS));
   // ICU mode would substitute U+FFFD when converting such input, but the validity check still
   // rejects it.
   EXPECT_FALSE(Unicode_IsBufferValid("a\xC3", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid(u"\xD800", -1, STRING_ENCODING_UTF16_LE));
}

TEST(UnicodeBuffers, EscapeBuffer)
{
   // Bytes outside printable ASCII are written as \x and two hex digits, while "~" and the space
   // stay. The backslash is escaped as well, so one in the output always begins an escape.
   EXPECT_EQ(Take(Unicode_EscapeBuffer("a\\b\x01\x7F\xFF~ ", -1, STRING_ENCODING_UTF8)),
             "a\\x5Cb\\x01\\x7F\\xFF~ ");
   // With an explicit length a zero byte is part of the data and is escaped like the others.
   EXPECT_EQ(Take(Unicode_EscapeBuffer("a\0b", 3, STRING_ENCODING_UTF8)), "a\\x00b");
   /* -1 with UTF-16 counts to the 16-bit zero. */
   EXPECT_EQ(Take(Unicode_EscapeBuffer(u"A\u00E9", -1, STRING_ENCODING_UTF16_LE)),
             "A\\x00\\xE9\\x00");
}

/* ---- Lists and set-up ---- */

TEST(UnicodeLists, AllocAndFree)
{
   const char *list[] = {"one", "caf\xE9", nullptr};
   // Count -1 reads the list up to its null entry. The cast is there because the parameter takes
   // non-const pointers.
   Unicode *out = Unicode_AllocList(const_cast<char **>(list), -1, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out[0], "one");
   EXPECT_STREQ(out[1], "caf\xC3\xA9");
   // The new list is closed with a null entry too, which lets Unicode_FreeList find its end with
   // -1.
   EXPECT_EQ(out[2], nullptr);
   Unicode_FreeList(out, -1);

   const char16_t *wide[] = {u"w\u00E9", u"x"};
   // This list has no null entry, so the count of 2 has to be given here and again when the result
   // is freed.
   out = Unicode_AllocList(const_cast<char16_t **>(wide), 2, STRING_ENCODING_UTF16_LE);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out[0], "w\xC3\xA9");
   EXPECT_STREQ(out[1], "x");
   Unicode_FreeList(out, 2);
   // A null list is accepted and needs no check by the caller.
   Unicode_FreeList(nullptr, -1);
}

// Runs in a child process, because Unicode_Init does its work once per process and would otherwise
// affect the tests that follow. It reports through its result, since an expectation failing in the
// child would not reach the parent.
static bool
InitConvertsLists(void)
{
   char16_t a0[] = u"prog", a1[] = u"\u00E9t\u00E9";
   char16_t e0[] = u"HOME=/h", e1[] = u"X=\U0001F600";
   char16_t *wideArgv[] = {a0, a1, nullptr};
   char16_t *wideEnvp[] = {e0, e1, nullptr};
   char **argv = nullptr;
   char **envp = nullptr;
   Unicode_Init(2, wideArgv, wideEnvp, &argv, &envp);
   // The null check comes first in each chain, so a list that was not delivered yields false
   // instead of a crash.
   bool ok = argv != nullptr && strcmp(argv[0], "prog") == 0 &&
             strcmp(argv[1], "\xC3\xA9t\xC3\xA9") == 0 && argv[2] == nullptr &&
             envp != nullptr && strcmp(envp[1], "X=\xF0\x9F\x98\x80") == 0 && envp[2] == nullptr;
   /* Set up once: a second call changes nothing. */
   char **again = nullptr;
   Unicode_Init(2, wideArgv, wideEnvp, &again, nullptr);
   // The second call leaves the output pointer untouched, so it is still null.
   ok = ok && again == nullptr;
   // The converted lists belong to the caller and are freed like those of Unicode_AllocList.
   Unicode_FreeList(argv, -1);
   Unicode_FreeList(envp, -1);
   return ok;
}

TEST(UnicodeInit, ConvertsWideListsOnce)
{
   // The exit code carries the verdict to the parent: 0 when each check held, 1 otherwise.
   EXPECT_EXIT(exit(InitConvertsLists() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

static bool
InitConvertsLocalLists(void)
{
   // 0xE9 is the accented letter in windows-1252, the default local encoding of these tests.
   char a0[] = "prog", a1[] = "caf\xE9";
   char *argvIn[] = {a0, a1, nullptr};
   char **argv = argvIn;
   // argv is both input and output: it points at the local list before the call and at a new UTF-8
   // list after it.
   Unicode_InitEx(2, nullptr, nullptr, nullptr, &argv, nullptr);
   // The pointer must have changed while the caller's own array keeps its original byte, so the
   // conversion works on a copy.
   bool ok = argv != argvIn && strcmp(argv[1], "caf\xC3\xA9") == 0 && argv[2] == nullptr &&
             strcmp(argvIn[1], "caf\xE9") == 0;
   Unicode_FreeList(argv, -1);
   return ok;
}

TEST(UnicodeInit, ConvertsLocalLists)
{
   EXPECT_EXIT(exit(InitConvertsLocalLists() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The code page is changed inside the death test statement and hence in the child, so the other
// tests keep theirs.
TEST(UnicodeInit, UnsupportedLocalEncodingPanics)
{
   /* IBM037 (EBCDIC) converts, but the table does not support it. */
   EXPECT_DEATH(
      {
         PlatCodePage_SetAnsi(37);
         Unicode_Init(0, nullptr, nullptr, nullptr, nullptr);
      },
      "Unsupported local character encoding \"windows-37\"");
}

TEST(UnicodeInit, UnconvertibleArgumentPanicsWithItsMessage)
{
   // A high surrogate at the end has no partner, which built-in mode cannot convert.
   // Unicode_AllocList reports that as null, but Unicode_Init panics, with a message that names
   // the failing list.
   char16_t a0[] = u"bad\xD800";
   char16_t *wideArgv[] = {a0, nullptr};
   char **argv = nullptr;
   EXPECT_DEATH(Unicode_Init(1, wideArgv, nullptr, &argv, nullptr), "Unicode_AllocList1 failed");
}

TEST(UnicodeStrings, PlainFacts)
{
   const char *s = "ab\xC3\xA9";
   // Compares addresses, not text: the call must return the very pointer it was given.
   EXPECT_EQ(Unicode_GetUtf8(s), s);
   EXPECT_EQ(Unicode_ByteLength(s), 4);
   // Take returns a std::string, so this compares the contents of the copy.
   EXPECT_EQ(Take(Unicode_Duplicate(s)), s);
   EXPECT_EQ(Unicode_Duplicate(nullptr), nullptr);
   // One unit for "a" and two for the surrogate pair.
   EXPECT_EQ(Unicode_Utf16Length(u"a\U0001F600"), 3);
   // Building a std::u16string from the copy relies on the terminator having been copied too.
   char16_t *copy = Unicode_Utf16Duplicate(u"xy");
   EXPECT_EQ(std::u16string(copy), u"xy");
   free(copy);
   EXPECT_EQ(Unicode_Utf16Duplicate(nullptr), nullptr);
   EXPECT_EQ(Take(Unicode_Format("%s-%d", "a", 7)), "a-7");
}
