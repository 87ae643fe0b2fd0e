/*
 * toviReply_test.cpp --
 *
 *    The readers of the debug stub's replies, as tables of replies.
 */

#include "lib/tovi/toviInt.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"

namespace {

TEST(ReplyTest, Memory)
{
   // The results are written as plain numbers: 0 is success, 1 is TOVI_FAILURE and 12 is
   // TOVI_MEMORY_NOT_PRESENT.
   struct Case {
      const char *reply;
      uint32_t count;
      int result;
      std::vector<uint8_t> bytes;
      bool ended;
   } cases[] = {
      {"E00", 16, 1, {}, false},
      {"E01", 16, 12, {}, false},
      {"E07", 16, 0, {}, true},
      {"", 16, 0, {}, true},
      {"0aFf", 2, 0, {0x0a, 0xff}, false},
      {"0aFf", 16, 0, {0x0a, 0xff}, false},
      {"0aFf", 1, 1, {}, false},
      {"0aFf1", 4, 0, {0x0a, 0xff}, false},
      {"010203", 2, 1, {}, false},
   };
   for (const Case &c : cases) {
      // Four spare bytes follow the requested count, and the fill of 0xcc makes a write past the
      // allowed end show up. The row "0aFf" with count 1 relies on this.
      std::vector<uint8_t> out(c.count + 4, 0xcc);
      // Starting from 99 shows that the reader sets the count on failure too, since the failing
      // rows expect 0.
      uint32_t n = 99;
      bool ended = false;
      EXPECT_EQ(TOVICommParseMemoryReply(c.reply, c.count, out.data(), &n, &ended), c.result)
         << c.reply << "/" << c.count;
      EXPECT_EQ(n, c.bytes.size()) << c.reply;
      EXPECT_EQ(ended, c.ended) << c.reply;
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.bytes) << c.reply;
      /* Nothing beyond what was read is touched. */
      for (size_t i = n; i < out.size(); i++) {
         ASSERT_EQ(out[i], 0xcc) << c.reply << " at " << i;
      }
   }
}

TEST(ReplyTest, Register)
{
   // The digits are little-endian, so "00104000" stands for 0x401000. Seven digits are one short
   // of a register, and "E0012345678" is long enough but fails by its prefix.
   struct Case {
      const char *reply;
      int result;
      uint64_t value;
   } cases[] = {
      {"00104000", 0, 0x401000}, {"78563412aa", 0, 0x12345678}, {"0010400", 1, 0},
      {"E00", 1, 0},             {"E0012345678", 1, 0},          {"", 1, 0},
   };
   for (const Case &c : cases) {
      // The failing rows expect 0, which is the value v starts with.
      uint64_t v = 0;
      EXPECT_EQ(TOVICommParseRegisterReply(c.reply, &v), c.result) << c.reply;
      EXPECT_EQ(v, c.value) << c.reply;
   }
}

TEST(ReplyTest, FormatHexWritesWhatPercentXWrites)
{
   // Zero must still print one digit, 0xf and 0x10 lie on either side of a change in length, and
   // the largest values need all 16 digits.
   const uint64_t values[] = {0,          1,          0xf,        0x10,
                              0x1ff,      0x400000,   0x7ffdffff, 0x123456789abcdef0,
                              UINT64_MAX, 1ull << 63, 0xa0b0c0d0};
   for (uint64_t v : values) {
      char want[32];
      char got[32];
      snprintf(want, sizeof want, "%" PRIx64, v);
      char *end = TOVIUtilFormatHex(v, got);
      EXPECT_STREQ(got, want);
      // The returned pointer must stand on the NUL, so that a caller can go on writing there.
      EXPECT_EQ(end, got + strlen(want)) << want;
   }
}

std::string
Le32(uint32_t v)
{
   // Eight digits and the NUL make nine characters.
   char buf[9];
   TOVIUtilIntToHexLE(v, 4, buf, nullptr);
   return buf;
}

TEST(ReplyTest, AllRegisters)
{
   std::string regs;
   // Each register gets its own value, so a swapped or skipped one is noticed.
   for (uint32_t i = 0; i < 16; i++) {
      regs += Le32(0x1000 + i);
   }
   std::string st;
   // Byte i holds the value i, which ties each position in the register area to its content.
   for (int i = 0; i < 80; i++) {
      char b[3];
      snprintf(b, sizeof b, "%02x", i);
      st += b;
   }
   // The fields follow in the order the reader takes them: control, status, tag, error selector,
   // error offset, data selector, data offset. The high half 0x1111 of the first must not reach
   // the result.
   std::string fpTail = Le32(0x1111037f) + Le32(0x2222) + Le32(0xffff) + Le32(0x1b) +
                        Le32(0x401234) + Le32(0x23) + Le32(0x405000);

   uint64_t r[16];
   FLOATING_SAVE_AREA fp;
   // The fill of 0xee marks what the reader leaves alone: the high halves of the 16-bit fields and
   // Cr0NpxState, which the reply doesn't carry.
   memset(&fp, 0xee, sizeof fp);
   ASSERT_EQ(TOVICommParseAllRegistersReply((regs + st + fpTail).c_str(), r, &fp), 0);
   EXPECT_EQ(r[0], 0x1000u);
   EXPECT_EQ(r[8], 0x1008u);
   EXPECT_EQ(r[15], 0x100fu);
   EXPECT_EQ(fp.RegisterArea[0], 0);
   EXPECT_EQ(fp.RegisterArea[79], 79);
   EXPECT_EQ(fp.ControlWord, 0xeeee037fu);
   EXPECT_EQ(fp.StatusWord, 0xeeee2222u);
   EXPECT_EQ(fp.TagWord, 0xeeeeffffu);
   EXPECT_EQ(fp.ErrorSelector, 0xeeee001bu);
   // The two offsets are replaced in full, so no 0xee remains in them.
   EXPECT_EQ(fp.ErrorOffset, 0x401234u);
   EXPECT_EQ(fp.DataSelector, 0xeeee0023u);
   EXPECT_EQ(fp.DataOffset, 0x405000u);
   EXPECT_EQ(fp.Cr0NpxState, 0xeeeeeeeeu);

   /* Longer than the layout: read as written. */
   EXPECT_EQ(TOVICommParseAllRegistersReply((regs + st + fpTail + "abcd").c_str(), r, &fp), 0);
   /* Ends after the 16 registers: the floating-point state reads as 0. */
   memset(&fp, 0xee, sizeof fp);
   ASSERT_EQ(TOVICommParseAllRegistersReply(regs.c_str(), r, &fp), 0);
   EXPECT_EQ(fp.RegisterArea[5], 0);
   EXPECT_EQ(fp.ControlWord, 0xeeee0000u);
   EXPECT_EQ(fp.DataOffset, 0u);
   /* Short of the 16 registers: failure, not zeros with success. */
   EXPECT_EQ(TOVICommParseAllRegistersReply(regs.substr(0, regs.size() - 1).c_str(), r, nullptr), 1);
   // With the prefix the reply is longer than 16 registers need, so the prefix test has to reject
   // it.
   EXPECT_EQ(TOVICommParseAllRegistersReply(("E00" + regs).c_str(), r, nullptr), 1);
}

TEST(ReplyTest, MonitorOutput)
{
   // The first row is an empty output. "4530304fOK" decodes to "E00O", which shows that such
   // letters in the decoded text are not taken for an error or a marker. The last two rows lie on
   // either side of the buffer limit: 8191 characters and a NUL fit, 8192 give 4,
   // TOVI_COMMAND_TOO_LONG.
   struct Case {
      std::string reply;
      int result;
      std::string text;
   } cases[] = {
      {"OK", 0, ""},
      {"4530304fOK", 0, "E00O"},
      {"O4O5O3O0O3O0OK", 0, "E00"},
      {"343200OK", 0, std::string("42")},
      {"3432", 1, ""},
      {"K", 1, ""},
      {"34x2OK", 1, ""},
      {std::string(2 * 8191, 'a') + "OK", 0, std::string(8191, '\xaa')},
      {std::string(2 * 8192, 'a') + "OK", 4, ""},
   };
   for (const Case &c : cases) {
      std::vector<char> out(TOVI_MONITOR_OUTPUT_SIZE, 'z');
      LogCapture log;
      EXPECT_EQ(TOVICommParseMonitorOutput(c.reply.c_str(), out.data()), c.result)
         << c.reply.substr(0, 20);
      if (c.result == 0) {
         // Both sides end at their first NUL, which the row "343200OK" needs because its output
         // carries a NUL byte of its own.
         EXPECT_EQ(std::string(out.data()), c.text.substr(0, strlen(c.text.c_str())));
      }
      if (c.reply == "34x2OK") {
         EXPECT_TRUE(log.Has("Unexpected result from debugStub: '34x2OK'.\n"));
      }
   }
   // A null buffer is allowed: the reply is still checked, but no text is stored.
   EXPECT_EQ(TOVICommParseMonitorOutput("3132OK", nullptr), 0);
}

TEST(ReplyTest, ProcessEntry)
{
   uint64_t pid = 0;
   // Eight characters are too few for "notepad.exe", so the first entry also tests the cut to
   // seven characters and a NUL.
   char name[8];
   EXPECT_EQ(TOVICommParseProcessEntry("0000002a,notepad.exe", &pid, name, sizeof name), 0);
   EXPECT_EQ(pid, 42u);
   EXPECT_STREQ(name, "notepad");
   // The pid has its most significant byte first, unlike a register: 01020304 reads as 0x01020304.
   EXPECT_EQ(TOVICommParseProcessEntry("01020304,a", &pid, name, sizeof name), 0);
   EXPECT_EQ(pid, 0x01020304u);
   EXPECT_STREQ(name, "a");
   // 13 is TOVI_END_OF_PROCESS_LIST; the next line's entry has no comma and is a plain failure.
   EXPECT_EQ(TOVICommParseProcessEntry("l", &pid, name, sizeof name), 13);
   EXPECT_EQ(TOVICommParseProcessEntry("0000002a", &pid, name, sizeof name), 1);
}

TEST(ReplyTest, PositionThreadInfoAndNumbers)
{
   TOVIPosition pos{7, 7};
   // 3 is TOVI_NOT_PAUSED, kept apart from the plain failure that "1234" gives for its missing
   // second number.
   EXPECT_EQ(TOVICommParsePosition("E00", &pos), 3);
   EXPECT_EQ(TOVICommParsePosition("1234:7c801000", &pos), 0);
   EXPECT_EQ(pos.branchCount, 1234u);
   EXPECT_EQ(pos.xip, 0x7c801000u);
   EXPECT_EQ(TOVICommParsePosition("1234", &pos), 1);
   uint64_t tlb = 0, start = 0;
   EXPECT_EQ(TOVICommParseThreadInfo("2147348480:401000", &tlb, &start), 0);
   EXPECT_EQ(tlb, 2147348480u);
   EXPECT_EQ(start, 0x401000u);
   // "E00" has no special meaning here; it fails because it doesn't begin with a decimal number.
   EXPECT_EQ(TOVICommParseThreadInfo("E00", &tlb, &start), 1);
   uint64_t v = 0;
   EXPECT_EQ(TOVICommParseHexNumber("7c901230", &v), 0);
   EXPECT_EQ(v, 0x7c901230u);
   EXPECT_EQ(TOVICommParseHexNumber("", &v), 1);
   EXPECT_EQ(TOVICommParseDecimalNumber("42", &v), 0);
   EXPECT_EQ(v, 42u);
   EXPECT_EQ(TOVICommParseDecimalNumber("x", &v), 1);
}

TEST(ReplyTest, HexEncoders)
{
   char digits[32];
   // Ten characters become twenty digits, two for each, with the space as 20.
   TOVIUtilStringToHex("int-pid 42", digits);
   EXPECT_STREQ(digits, "696e742d706964203432");
   char *end = nullptr;
   TOVIUtilIntToHexLE(0x401000, 4, digits, &end);
   EXPECT_STREQ(digits, "00104000");
   // The end pointer stands after the eight digits, on the NUL.
   EXPECT_EQ(end, digits + 8);
}

} // namespace
