/*
 * trapAPIPatch_test.cpp --
 *
 *    The patch helpers over buffers of 32-bit code: how much of an entry
 *    is moved, which entries are refused and with what message, the
 *    relocation of relative calls and jumps, and the thunk's bytes.
 */

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/tovi/trapAPI.h"
#include "lib/tovi/x86Decoder.h"
#include "testsupport/logCapture.h"

namespace {

constexpr uint32_t kReplacement = 0x10203040;

uint32_t
Address32(const void *p)
{
   return uint32_t(reinterpret_cast<uintptr_t>(p));
}

uint32_t
Dword(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

/* An entry point: the given bytes, then NOPs to keep every decode inside the buffer. */
struct CodeBuffer {
   uint8_t bytes[64];
   explicit CodeBuffer(std::initializer_list<uint8_t> code)
   {
      memset(bytes, 0x90, sizeof bytes);
      std::copy(code.begin(), code.end(), bytes);
   }
};

struct PatchCase {
   const char *name;
   std::vector<uint8_t> code;
   uint32_t backup;          /* GetNumberOfBytesToBackup's answer */
   bool firstIsJump;
   bool patched;
   const char *message;      /* expected in the log, or NULL for none */
};

class PatchTable : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchTable, BackupSizeAndPatch)
{
   const PatchCase &c = GetParam();
   CodeBuffer entry{};
   std::copy(c.code.begin(), c.code.end(), entry.bytes);
   bool firstIsJump = true;
   LogCapture log;
   EXPECT_EQ(GetNumberOfBytesToBackup(6, entry.bytes, &firstIsJump), c.backup) << c.name;
   EXPECT_EQ(firstIsJump, c.firstIsJump) << c.name;

   CodeBuffer before = entry;
   uint8_t thunk[TRAPAPI_THUNK_SIZE] = {};
   EXPECT_EQ(TrapAPI_PatchCode(entry.bytes, thunk, kReplacement), c.patched) << c.name;
   std::string text = log.Text();
   if (c.message != nullptr) {
      EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
   } else {
      EXPECT_EQ(text.find("Aborting patch"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << c.name << ": " << text;
   }
   if (!c.patched) {
      EXPECT_EQ(memcmp(entry.bytes, before.bytes, sizeof entry.bytes), 0) << "refused entry changed";
      return;
   }
   /* The entry now reaches the thunk's dispatch stub, which pushes the replacement. */
   if (c.firstIsJump) {
      EXPECT_EQ(entry.bytes[0], 0xe9);
      EXPECT_EQ(Address32(entry.bytes) + 5 + Dword(entry.bytes + 1), Address32(thunk));
   } else {
      EXPECT_EQ(entry.bytes[0], 0x68);
      EXPECT_EQ(Dword(entry.bytes + 1), Address32(thunk));
      EXPECT_EQ(entry.bytes[5], 0xc3);
   }
   EXPECT_EQ(thunk[0], 0x68);
   EXPECT_EQ(Dword(thunk + 1), kReplacement);
   EXPECT_EQ(thunk[5], 0xc3);
}

INSTANTIATE_TEST_SUITE_P(
   Entries, PatchTable,
   ::testing::Values(
      PatchCase{"prologue", {0x8b, 0xff, 0x55, 0x8b, 0xec, 0x56}, 6, false, true, nullptr},
      PatchCase{"prologue then a longer instruction",
                {0x8b, 0xff, 0x55, 0x8b, 0xec, 0x83, 0xec, 0x10}, 8, false, true, nullptr},
      PatchCase{"leading 5-byte jump", {0xe9, 0x00, 0x01, 0x00, 0x00}, 5, true, true,
                "Instr is a relative jump, patching and stopping copy"},
      PatchCase{"leading 2-byte jump", {0xeb, 0x10}, 2, true, false,
                "At offset 0 found unsupported instr. Aborting patch"},
      PatchCase{"indirect jump inside the first 6 bytes", {0x55, 0xff, 0x25, 0, 0x20, 0x40, 0},
                7, false, false, "At offset 1 found unsupported instr. Aborting patch"},
      PatchCase{"a jump ending before the sixth byte", {0x55, 0xeb, 0x10}, 3, false, false, nullptr},
      PatchCase{"conditional jump inside", {0x85, 0xc0, 0x74, 0x02, 0x33, 0xc0}, 6, false, false,
                "At offset 2 found unsupported instr. Aborting patch"},
      PatchCase{"a return that ends the copy", {0x8b, 0xff, 0x55, 0x8b, 0xec, 0xc3}, 6, false, true,
                "Last instr is RET"},
      PatchCase{"call at offset 0", {0xe8, 0x10, 0x00, 0x00, 0x00, 0x56}, 6, false, true,
                "Instr at 0 is a relative call, patching"},
      PatchCase{"undecodable entry", {0x0f, 0x0b}, 0, false, false,
                "GetNumberOfBytesToBackup: ERROR: cannot disassemble instruction at"}),
   [](const auto &info) {
      std::string n = info.param.name;
      for (char &ch : n) {
         ch = isalnum(uint8_t(ch)) ? ch : '_';
      }
      return n;
   });

/* The target of the 5-byte relative CALL or JMP at `at`, decoded from the bytes there. */
uint32_t
BranchTarget(const uint8_t *at)
{
   DecodedInstr d;
   uint64_t address = Address32(at);
   EXPECT_EQ(Decoder_Decode(DECODER_MODE_32, at, &address, DECODER_MAX_LENGTH, &d), DECODER_OK);
   return uint32_t(Address32(at) + d.length + uint32_t(d.imm));
}

TEST(ThunkCreate, RelativeCallsKeepTheirTargetsAtEveryOffset)
{
   for (uint32_t offset : {0u, 1u, 2u, 3u, 5u}) {
      CodeBuffer entry{};
      /* `offset` one-byte instructions, then CALL +0x1234, then one more. */
      memset(entry.bytes, 0x56, offset);
      entry.bytes[offset] = 0xe8;
      uint32_t disp = 0x1234;
      memcpy(entry.bytes + offset + 1, &disp, 4);
      uint32_t target = BranchTarget(entry.bytes + offset);
      ASSERT_EQ(target, Address32(entry.bytes) + offset + 5 + 0x1234);

      bool firstIsJump = false;
      uint32_t n = GetNumberOfBytesToBackup(6, entry.bytes, &firstIsJump);
      ASSERT_GE(n, offset + 5);
      uint8_t thunk[TRAPAPI_THUNK_SIZE] = {};
      LogCapture log;
      ASSERT_TRUE(ThunkCreate(thunk, kReplacement, entry.bytes, n)) << offset;
      EXPECT_NE(log.Text().find("Instr at " + std::to_string(offset) + " is a relative call"),
                std::string::npos);
      EXPECT_EQ(BranchTarget(thunk + 6 + offset), target) << "call at offset " << offset;
   }
}

TEST(ThunkCreate, Layout)
{
   /* mov edi, edi; push ebp; mov ebp, esp; sub esp, 0x10; jmp rel32 ends the copy. */
   CodeBuffer entry{0x8b, 0xff, 0x55, 0x8b, 0xec, 0xe9, 0x00, 0x10, 0x00, 0x00};
   uint32_t jumpTarget = BranchTarget(entry.bytes + 5);
   uint8_t thunk[TRAPAPI_THUNK_SIZE];
   memset(thunk, 0xcc, sizeof thunk);
   ASSERT_TRUE(ThunkCreate(thunk, kReplacement, entry.bytes, 10));

   std::vector<uint8_t> expected = {0x68, 0x40, 0x30, 0x20, 0x10, 0xc3,
                                    0x8b, 0xff, 0x55, 0x8b, 0xec};
   EXPECT_EQ(std::vector<uint8_t>(thunk, thunk + 11), expected);
   EXPECT_EQ(thunk[11], 0xe9);
   EXPECT_EQ(BranchTarget(thunk + 11), jumpTarget) << "the moved jump still reaches its target";
   EXPECT_EQ(thunk[16], 0x68);
   EXPECT_EQ(Dword(thunk + 17), Address32(entry.bytes) + 10) << "resume after the moved bytes";
   EXPECT_EQ(thunk[21], 0xc3);
   EXPECT_EQ(thunk[22], 0xcc) << "nothing written past the return jump";

   /* More than the thunk holds, and a copy that fails, leave ThunkCreate FALSE. */
   EXPECT_FALSE(ThunkCreate(thunk, kReplacement, entry.bytes, TRAPAPI_MAX_BACKUP + 1));
   CodeBuffer shortJump{0xeb, 0x10};
   LogCapture log;
   EXPECT_FALSE(ThunkCreate(thunk, kReplacement, shortJump.bytes, 2));
   EXPECT_NE(log.Text().find("ERROR: failed to BackupBytesForPatch()"), std::string::npos);
}

} // namespace
