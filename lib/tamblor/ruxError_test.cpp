// Tests of the error table, its texts and the translators of lower layers'
// status codes.
#include "tamblor/ruxError.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/logCapture.h"

namespace {

// Walks the whole table once, counting codes and collecting names, and checks the counts after the
// walk because a code's second row may come anywhere in the table.
TEST(RuxError, TableHasEveryNameOnceAndEndsWithFail)
{
   size_t count = 0;
   const RuxErrorEntry *table = Rux_ErrorTable(&count);
   // Asserted rather than expected, so the test stops here on an empty table; otherwise count - 1
   // would wrap and index far outside the rows.
   ASSERT_GT(count, 200u);
   EXPECT_EQ(table[count - 1].code, RUX_E_FAIL);
   EXPECT_STREQ(table[count - 1].name, "RUX_E_FAIL");
   std::map<RuxError, int> codes;
   std::set<std::string> names;
   for (size_t i = 0; i < count; i++) {
      codes[table[i].code]++;
      EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
      // A message must start with an identifier built from its own row's name, so renaming a row
      // means changing its message too. The length check below also demands some text after the
      // identifier.
      std::string prefix = std::string("@&!*@*@(msg.tamblorErrMsgId.") + table[i].name + ")";
      EXPECT_EQ(std::string(table[i].message).substr(0, prefix.size()), prefix);
      EXPECT_GT(strlen(table[i].message), prefix.size()) << table[i].name;
   }
   for (const auto &[code, n] : codes) {
      // Names are unique but codes need not be: 16065 and 16066 each have two rows, and any other
      // code has exactly one.
      EXPECT_EQ(n, code == 16065 || code == 16066 ? 2 : 1) << code;
   }
   /* A sample of the names across the table, by their codes. */
   const std::pair<RuxError, const char *> named[] = {
      {RUX_OK, "RUX_OK"},
      {35, "RUX_E_AUTHENTICATION_FAIL"},
      {1000, "RUX_E_INVALID_HANDLE"},
      {3045, "RUX_E_VM_NOT_REPLAYING"},
      {22004, "RUX_E_WRAPPER_ONDEX_NOT_INSTALLED"},
      {13021, "RUX_E_SNAPSHOT_RRSUSPEND"},
      {16065, "RUX_E_DISK_NODEVICE"},
      {16066, "RUX_E_DISK_UNSUPPORTEDDEVICE"},
      {14013, "RUX_E_HOST_NBD_HASHFILE_INIT"},
      {25000, "RUX_E_REG_INCORRECT_VALUE_TYPE"},
   };
   for (const auto &[code, name] : named) {
      EXPECT_STREQ(Rux_GetErrorKind(code), name);
   }
   // This constant shares 16065 with the name RUX_E_DISK_NODEVICE found above, so a name looked up
   // from that code cannot tell the two apart.
   EXPECT_EQ(RUX_E_DISK_THIN_NOT_SUPPORTED, 16065u);
}

TEST(RuxError, RowsMatchOnTheLow16Bits)
{
   // 1000 fits in the low 16 bits, so the bits set from 32 upwards must not disturb the match. The
   // next case sets bits 16 to 18, directly above the code.
   EXPECT_STREQ(Rux_GetErrorKind(0xABCD00000000ull | 1000), "RUX_E_INVALID_HANDLE");
   EXPECT_STREQ(Rux_GetErrorText(0x70000 | 3006, nullptr),
                "The virtual machine needs to be powered on");
   /* No row: the last row's name and text. */
   EXPECT_STREQ(Rux_GetErrorKind(9029), "RUX_E_FAIL");
   EXPECT_STREQ(Rux_GetErrorText(9029, nullptr), "Unknown error");
   EXPECT_STREQ(Rux_GetErrorText(7004, "de"), "Unknown error");
   /* The text is made once and kept. */
   const char *text = Rux_GetErrorText(RUX_E_TOO_MANY_HANDLES, nullptr);
   EXPECT_STREQ(text, "Too many handles are open");
   // Compares the pointers, not the characters: a second call must return the same kept string,
   // which callers hold without freeing.
   EXPECT_EQ(Rux_GetErrorText(RUX_E_TOO_MANY_HANDLES, nullptr), text);
}

TEST(RuxError, LogErrorWritesOneLineAndReturnsTheError)
{
   LogCapture log;
   // The bits above the code (0x50000) must survive in the returned value, although the name and
   // text are found by the low 16 bits alone.
   EXPECT_EQ(RuxUtil_LogError(RUX_E_INVALID_HANDLE | 0x50000, "Fn", 12, "file.cpp", 77, nullptr),
             RUX_E_INVALID_HANDLE | 0x50000);
   EXPECT_TRUE(log.Has("[77] file.cpp:12 RUX_E_INVALID_HANDLE in Fn: "
                       "The handle is not a valid RUX object\n"))
      << log.Text();
   // The macro passes __func__, which is TestBody inside a gtest body, and the formatted extra
   // message replaces the row's text.
   EXPECT_EQ(RUX_LOG_ERROR_MSG(RUX_E_FAIL, "extra %d", 5), RUX_E_FAIL);
   EXPECT_TRUE(log.Has("RUX_E_FAIL in TestBody: extra 5\n")) << log.Text();
   EXPECT_EQ(RuxUtil_LogError(RUX_OK, "Ok", 1, "f", 1, nullptr), RUX_OK);
   // Success skips the table lookup, leaving name and text empty, hence the two spaces before "in"
   // and nothing after the colon.
   EXPECT_TRUE(log.Has("f:1  in Ok: \n")) << log.Text();
   EXPECT_STREQ(RuxUtil_BaseName("a/b/c.cpp"), "c.cpp");
}

// The 64-bit source holds negative statuses, unsigned 32-bit values and a packed snapshot pair
// alike; each lambda narrows it to what its translator takes.
struct Translation {
   int64_t from;
   RuxError to;
};

template <typename F>
void
ExpectTranslations(const char *what, F translate, std::initializer_list<Translation> cases)
{
   for (const Translation &c : cases) {
      EXPECT_EQ(translate(c.from), c.to) << what << " " << c.from;
   }
}

TEST(RuxError, PlainTranslators)
{
   // The last two cases have no pair and give 16, because this translator falls back to RUX_E_VMDB
   // where the other tables fall back to 1.
   ExpectTranslations("vmdb", [](int64_t s) { return RuxError_FromVmdb((int)s); },
                      {{0, 0}, {3, 0}, {-1, 1}, {-57, 1}, {-6, 3}, {-7, 2}, {-14, 3006},
                       {-51, 3006}, {-21, 31}, {-38, 13}, {-46, 3041}, {-48, 10}, {-54, 30},
                       {-55, 4}, {-58, 4002}, {-65, 3042}, {-2, 16}, {5, 16}});
   ExpectTranslations("fileio", [](int64_t s) { return RuxError_FromFileIO((int)s); },
                      {{0, 0}, {1, 10}, {2, 1}, {3, 12}, {4, 15}, {5, 14005}, {6, 4}, {7, 13},
                       {8, 20004}, {9, 21}, {10, 8}, {11, 8}, {12, 1}});
   ExpectTranslations("netdisk", [](int64_t s) { return RuxError_FromNetDisk((int)s); },
                      {{0, 0}, {2, 3}, {5, 3}, {3, 2}, {6, 14006}, {9, 14009}, {11, 14010},
                       {13, 14012}, {15, 14013}, {14, 7}, {17, 7}, {1, 1}, {18, 1}});
   ExpectTranslations("keysafe", [](int64_t s) { return RuxError_FromKeySafe((int)s); },
                      {{0, 0}, {1, 2}, {2, 17008}, {5, 17008}, {3, 17004}, {4, 17009},
                       {7, 17011}, {8, 7}, {9, 17012}, {10, 3}, {11, 1}});
   ExpectTranslations("plugin", [](int64_t s) { return RuxError_FromDiskPlugin((int)s); },
                      {{0, 0}, {1, 16044}, {2, 16046}, {3, 16045}, {4, 2}, {6, 3},
                       {9, 16051}, {10, 13}, {11, 1}});
   ExpectTranslations("connect", [](int64_t s) { return RuxError_FromConnect((int)s); },
                      {{0, 0}, {4, 3014}, {1, 3008}, {-1, 3008}});
   ExpectTranslations("crypto", [](int64_t s) { return RuxClient_TranslateStatus((int)s); },
                      {{0, 0}, {1, 3015}, {2, 17000}, {4, 17002}, {5, 2}, {7, 17005}, {8, 7},
                       {9, 1}, {11, 17007}, {12, 1}});
   // Zero has no pair here, so it gives 1 and not success, unlike in the other tables.
   ExpectTranslations("win32", [](int64_t s) { return RuxError_FromWin32((uint32_t)s); },
                      {{2, 4}, {267, 4}, {32, 7}, {82, 7}, {5, 13}, {8, 2}, {232, 2000},
                       {112, 8}, {50, 6}, {183, 12}, {87, 3}, {170, 5}, {268, 1}, {0, 1}});
}

TEST(RuxError, WrappingTranslatorsUnwrapTheirCodes)
{
   // The kind sits in the low 4 bits, but the code's place depends on it: 5 << 8 | 2 is Win32
   // error 5 (13), while 10 << 4 | 3 is file result 10 (8).
   ExpectTranslations("hostio", [](int64_t v) { return RuxError_FromHostIO((uint32_t)v); },
                      {{0, 0}, {1, 0}, {5u << 8 | 2, 13}, {10u << 4 | 3, 8},
                       {7u << 4 | 4, 17005}, {6, 14004}, {9u << 4 | 7, 14009}, {9, 14005},
                       {5, 1}});
   // Unwrapping can take two steps: 0xA307 has kind 7, which passes 0xA3 to the host I/O
   // translator, which passes 10 to the file I/O one, giving 8. Kind 8 keeps its code at bit 12
   // and kind 9 at bit 16. Kind 62 returns the carried value as it is, even 0xABCD.
   ExpectTranslations(
      "disklib", [](int64_t e) { return RuxError_FromDiskLib((uint32_t)e); },
      {{0, 0}, {3, 0}, {1, 16000}, {6, 11}, {(10u << 4 | 3) << 8 | 7, 8},
       {(5u << 8 | 2) << 8 | 7, 13}, {4u << 12 | 8, 15}, {5u << 16 | 9, 13}, {6u << 8 | 10, 17004},
       {3u << 8 | 11, 17004}, {16, 13}, {38, 13}, {25, 4}, {2u << 8 | 34, 3},
       {1u << 8 | 44, 16044}, {3006u << 8 | 62, 3006}, {0xABCDu << 8 | 62, 0xABCD}, {63, 16065},
       {64, 16066}, {36, 1}, {65, 1}});
   // Packs both arguments into one number, kind in the low 32 bits and wrapped code above. An
   // unknown wrapped code takes a fallback of its kind: file result 2 under kind 3 gives 7, and
   // disk library error 65 under kind 5 gives 13002.
   auto snapshot = [](int64_t v) { return RuxError_FromSnapshot((uint32_t)v, (uint32_t)(v >> 32)); };
   ExpectTranslations("snapshot", snapshot,
                      {{0, 0}, {1, 13000}, {3ll | 10ll << 32, 8}, {3ll | 2ll << 32, 7},
                       {5ll | 25ll << 32, 4}, {5ll | 65ll << 32, 13002}, {6, 4002}, {17, 4},
                       {19, 4003}, {37, 13003}, {38, 5}, {39, 13021}, {22, 1}});
}

TEST(RuxError, Win32ErrorsLogTheSystemsText)
{
   LogCapture log;
   EXPECT_EQ(RuxError_FromWin32(5), RUX_E_FILE_ACCESS_ERROR);
   EXPECT_TRUE(log.Has("Windows error 5: Access is denied.")) << log.Text();
}

TEST(RuxError, MessagesOfTheVMProcess)
{
   struct Case {
      const char *text;
      bool known;
      RuxError error;
   };
   // The order of the translator's table decides, not the order in the text. With msg.disk.full, 8
   // is stored and the search goes on, so a later msg.fileio.notfound overwrites it with 4; alone,
   // it leaves 8 behind a false answer.
   const Case cases[] = {
      {"msg.qor.boot.noGuestOS: no OS", true, 3010},
      {"@&!*@*@(msg.qor.memsize.insufficientHostMemory)...", true, 3011},
      {"msg.disk.full then msg.fileio.notfound", true, 4},
      {"only msg.disk.full", false, 8},
      {"msg.disk.noBackEnd alone", false, 0},
      {"msg.disk.noBackEnd msg.disk.fileLocked", true, 15},
      {"msg.team.tooManyVMs", true, 5006},
      {"msg.replay.badLog", true, 3039},
      {"msg.qor.cpus.tooMany and msg.fileio.lock", true, 3013},
      {"nothing known", false, 0},
   };
   for (const Case &c : cases) {
      // Reset for each case, since a text without a match leaves the output untouched and a value
      // from the case before would show through.
      RuxError out = 0;
      EXPECT_EQ(RuxError_FromQorMessage(c.text, &out), c.known) << c.text;
      EXPECT_EQ(out, c.error) << c.text;
   }
   RuxError out = 0;
   EXPECT_FALSE(RuxError_FromQorMessage(nullptr, &out));
   EXPECT_FALSE(RuxError_FromQorMessage("msg.team.tooManyVMs", nullptr));
}

}  // namespace
