/*
 * x86Decoder_test.cpp --
 *
 *    The instruction decoder: a table of telling encodings, the length
 *    limits, and every instruction of the system's own 32-bit and 64-bit C
 *    libraries against the lengths and branch classes binutils' objdump
 *    gives them.
 */

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/tovi/x86Decoder.h"

namespace {

std::vector<uint8_t>
Hex(const char *text)
{
   std::vector<uint8_t> out;
   std::istringstream in(text);
   std::string byte;
   while (in >> byte) {
      out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
   }
   return out;
}

struct DecodeCase {
   const char *bytes;
   int mode;
   int status;
   uint32_t length;
   DecoderMnemonic mnemonic;
   bool transfers;
};

class DecoderTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTable, LengthClassAndStatus)
{
   const DecodeCase &c = GetParam();
   std::vector<uint8_t> code = Hex(c.bytes);
   DecodedInstr d;
   uint64_t address = 0x401000;
   int status = Decoder_Decode(c.mode, code.data(), &address, uint32_t(code.size()), &d);
   ASSERT_EQ(status, c.status) << c.bytes;
   if (status != DECODER_OK) {
      EXPECT_EQ(address, 0x401000u) << "a failure moves nothing";
      return;
   }
   EXPECT_EQ(d.length, c.length) << c.bytes;
   EXPECT_EQ(address, 0x401000u + c.length);
   EXPECT_EQ(d.mnemonic, c.mnemonic) << c.bytes;
   EXPECT_EQ(Decoder_TransfersControl(d), c.transfers) << c.bytes;
}

constexpr int M32 = DECODER_MODE_32, M64 = DECODER_MODE_64, M16 = DECODER_MODE_16;
constexpr auto OTHER = DECODER_MNEM_OTHER;

INSTANTIATE_TEST_SUITE_P(
   Encodings, DecoderTable,
   ::testing::Values(
      DecodeCase{"8B FF", M32, DECODER_OK, 2, OTHER, false},
      DecodeCase{"55", M32, DECODER_OK, 1, OTHER, false},
      DecodeCase{"8B EC", M32, DECODER_OK, 2, OTHER, false},
      DecodeCase{"6A 10", M32, DECODER_OK, 2, OTHER, false},
      DecodeCase{"68 78 56 34 12", M32, DECODER_OK, 5, OTHER, false},
      DecodeCase{"E8 10 00 00 00", M32, DECODER_OK, 5, DECODER_MNEM_CALL, true},
      DecodeCase{"E9 10 00 00 00", M32, DECODER_OK, 5, DECODER_MNEM_JMP, true},
      DecodeCase{"FF 25 00 20 40 00", M32, DECODER_OK, 6, DECODER_MNEM_JMP, true},
      DecodeCase{"66 68 34 12", M32, DECODER_OK, 4, OTHER, false},
      DecodeCase{"8B 44 24 08", M32, DECODER_OK, 4, OTHER, false},
      DecodeCase{"8B 05 00 20 40 00", M32, DECODER_OK, 6, OTHER, false},
      DecodeCase{"8B 04 25 00 20 40 00", M32, DECODER_OK, 7, OTHER, false},
      DecodeCase{"F0 8B 00", M32, DECODER_INVALID, 0, OTHER, false},
      DecodeCase{"F0 01 00", M32, DECODER_OK, 3, OTHER, false},
      DecodeCase{"F0 01 C0", M32, DECODER_INVALID, 0, OTHER, false},
      DecodeCase{"0F 0B", M32, DECODER_INVALID, 0, OTHER, false},
      DecodeCase{"0F 04", M32, DECODER_INVALID, 0, OTHER, false},
      DecodeCase{"0F 38 FF C0", M32, DECODER_INVALID, 0, OTHER, false},
      DecodeCase{"8C F0", M32, DECODER_INVALID, 0, OTHER, false},        /* no segment register 6 */
      DecodeCase{"0F 20 C8", M32, DECODER_INVALID, 0, OTHER, false},     /* CR1 */
      DecodeCase{"0F 20 00", M32, DECODER_OK, 3, OTHER, false},          /* CR0: a register form */
      DecodeCase{"8D C0", M32, DECODER_INVALID, 0, OTHER, false},        /* LEA of a register */
      DecodeCase{"FF 7F 00 00", M32, DECODER_INVALID, 0, OTHER, false},  /* FF /7 */
      DecodeCase{"EB FE", M32, DECODER_OK, 2, DECODER_MNEM_JMP, true},
      DecodeCase{"74 02", M32, DECODER_OK, 2, DECODER_MNEM_JCC, true},
      DecodeCase{"0F 84 00 01 00 00", M32, DECODER_OK, 6, DECODER_MNEM_JCC, true},
      DecodeCase{"66 0F 84 00 01", M32, DECODER_OK, 5, DECODER_MNEM_JCC, true},
      DecodeCase{"E2 FE", M32, DECODER_OK, 2, DECODER_MNEM_LOOP, true},
      DecodeCase{"C3", M32, DECODER_OK, 1, DECODER_MNEM_RET, true},
      DecodeCase{"C2 08 00", M32, DECODER_OK, 3, DECODER_MNEM_RET, true},
      DecodeCase{"CA 04 00", M32, DECODER_OK, 3, DECODER_MNEM_RETF, true},
      DecodeCase{"9A 00 10 40 00 1B 00", M32, DECODER_OK, 7, DECODER_MNEM_CALL, true},
      DecodeCase{"66 EA 00 10 1B 00", M32, DECODER_OK, 6, DECODER_MNEM_JMP, true},
      DecodeCase{"FF 1D 00 20 40 00", M32, DECODER_OK, 6, DECODER_MNEM_CALL, true},
      DecodeCase{"CC", M32, DECODER_OK, 1, DECODER_MNEM_INT3, true},
      DecodeCase{"CD 2E", M32, DECODER_OK, 2, DECODER_MNEM_INT, true},
      DecodeCase{"0F 05", M32, DECODER_OK, 2, DECODER_MNEM_SYSCALL, true},
      DecodeCase{"0F 34", M32, DECODER_OK, 2, DECODER_MNEM_SYSENTER, true},
      DecodeCase{"A1 00 20 40 00", M32, DECODER_OK, 5, OTHER, false},
      DecodeCase{"67 A1 00 20", M32, DECODER_OK, 4, OTHER, false},
      DecodeCase{"B8 01 00 00 00", M32, DECODER_OK, 5, OTHER, false},
      DecodeCase{"C8 10 00 01", M32, DECODER_OK, 4, OTHER, false},       /* ENTER */
      DecodeCase{"F7 C0 01 00 00 00", M32, DECODER_OK, 6, OTHER, false}, /* TEST r/m, imm */
      DecodeCase{"F7 D0", M32, DECODER_OK, 2, OTHER, false},             /* NOT: no immediate */
      DecodeCase{"66 0F 3A 0F C1 08", M32, DECODER_OK, 6, OTHER, false}, /* PALIGNR */
      DecodeCase{"0F 0F C1 B4", M32, DECODER_OK, 4, OTHER, false},       /* 3DNow! PFMUL */
      DecodeCase{"0F 0F C1 00", M32, DECODER_INVALID, 0, OTHER, false},  /* no such suffix */
      DecodeCase{"C7 F8 00 01 00 00", M32, DECODER_OK, 6, DECODER_MNEM_XBEGIN, true},
      DecodeCase{"67 8B 46 02", M32, DECODER_OK, 4, OTHER, false},       /* 16-bit addressing */
      DecodeCase{"8B 06 34 12", M16, DECODER_OK, 4, OTHER, false},       /* [disp16] */
      DecodeCase{"E8 34 12", M16, DECODER_OK, 3, DECODER_MNEM_CALL, true},
      DecodeCase{"48 B8 01 00 00 00 00 00 00 00", M64, DECODER_OK, 10, OTHER, false},
      DecodeCase{"48 8B 05 00 10 00 00", M64, DECODER_OK, 7, OTHER, false},
      DecodeCase{"48 A1 00 00 00 00 00 00 00 00", M64, DECODER_OK, 10, OTHER, false},
      DecodeCase{"48 C7 C0 01 00 00 00", M64, DECODER_OK, 7, OTHER, false},
      DecodeCase{"06", M64, DECODER_INVALID, 0, OTHER, false},
      DecodeCase{"44 0F 20 C0", M64, DECODER_OK, 4, OTHER, false},       /* CR8 */
      DecodeCase{"48 66 90", M64, DECODER_OK, 3, OTHER, false},          /* REX before another prefix */
      DecodeCase{"0F 05", M64, DECODER_OK, 2, DECODER_MNEM_SYSCALL, true}));

TEST(Decoder, LengthLimits)
{
   std::vector<uint8_t> code(16, 0x66);
   code.push_back(0x90);
   DecodedInstr d;
   uint64_t address = 0;
   EXPECT_EQ(Decoder_Decode(DECODER_MODE_32, code.data(), &address, uint32_t(code.size()), &d),
             DECODER_TOO_LONG);
   /* Fourteen prefixes and the opcode: 15 bytes is still an instruction. */
   std::vector<uint8_t> longest(14, 0x66);
   longest.push_back(0x90);
   ASSERT_EQ(Decoder_Decode(DECODER_MODE_32, longest.data(), &address, 15, &d), DECODER_OK);
   EXPECT_EQ(d.length, 15u);
   /* The caller's limit: an immediate that runs past it. */
   const uint8_t mov[] = {0xb8, 0x01, 0x00};
   EXPECT_EQ(Decoder_Decode(DECODER_MODE_32, mov, &address, sizeof mov, &d), DECODER_FETCH_FAILED);
   EXPECT_EQ(Decoder_Decode(7, mov, &address, sizeof mov, &d), DECODER_INVALID);
   /* The address wraps at 32 bits outside 64-bit mode. */
   const uint8_t push[] = {0x55};
   address = 0xffffffffu;
   ASSERT_EQ(Decoder_Decode(DECODER_MODE_32, push, &address, 1, &d), DECODER_OK);
   EXPECT_EQ(address, 0u);
}

/* ---- the C libraries against objdump ---- */

enum class Branch { NONE, CALL, JMP, RET, OTHER };

const char *
BranchName(Branch b)
{
   switch (b) {
   case Branch::CALL: return "call";
   case Branch::JMP: return "jmp";
   case Branch::RET: return "ret";
   case Branch::OTHER: return "other transfer";
   default: return "none";
   }
}

Branch
DecoderBranch(const DecodedInstr &d)
{
   switch (d.mnemonic) {
   case DECODER_MNEM_CALL: return Branch::CALL;
   case DECODER_MNEM_JMP: return Branch::JMP;
   case DECODER_MNEM_RET: return Branch::RET;
   default: return Decoder_TransfersControl(d) ? Branch::OTHER : Branch::NONE;
   }
}

bool
StartsWith(const std::string &s, const char *prefix)
{
   return s.rfind(prefix, 0) == 0;
}

/* The class objdump's text gives: its mnemonic after the prefix words. */
Branch
ObjdumpBranch(const std::string &text, std::string *mnemonic)
{
   static const char *const kPrefixWords[] = {
      "lock", "rep", "repz", "repnz", "repe", "repne", "bnd", "notrack", "data16", "data32",
      "addr16", "addr32", "cs", "ds", "es", "ss", "fs", "gs", "xacquire", "xrelease",
   };
   std::istringstream in(text);
   std::string word;
   while (in >> word) {
      bool prefix = StartsWith(word, "rex");
      for (const char *p : kPrefixWords) {
         prefix = prefix || word == p;
      }
      if (!prefix) {
         break;
      }
   }
   *mnemonic = word;
   const std::string &m = word;
   if (StartsWith(m, "call") || StartsWith(m, "lcall")) {
      return Branch::CALL;
   }
   if (StartsWith(m, "jmp") || StartsWith(m, "ljmp")) {
      return Branch::JMP;
   }
   if (StartsWith(m, "ret")) {
      return Branch::RET;
   }
   if (m[0] == 'j' || StartsWith(m, "loop") || StartsWith(m, "int") || StartsWith(m, "iret") ||
       StartsWith(m, "lret") || StartsWith(m, "sys") || m == "icebp" || m == "xbegin") {
      return Branch::OTHER;
   }
   return Branch::NONE;
}

/* The vector-extension encodings (VEX, EVEX, XOP), which the decoder does not describe. */
bool
IsVectorExtension(const std::vector<uint8_t> &bytes, size_t at, size_t length, int mode)
{
   size_t i = at, end = at + length;
   auto legacyPrefix = [](uint8_t b) {
      return b == 0x66 || b == 0x67 || b == 0xf0 || b == 0xf2 || b == 0xf3 || b == 0x26 ||
             b == 0x2e || b == 0x36 || b == 0x3e || b == 0x64 || b == 0x65;
   };
   while (i < end && (legacyPrefix(bytes[i]) || (mode == DECODER_MODE_64 && (bytes[i] & 0xf0) == 0x40))) {
      i++;
   }
   if (i + 1 >= end) {
      return false;
   }
   uint8_t op = bytes[i], next = bytes[i + 1];
   if (op == 0xc4 || op == 0xc5 || op == 0x62) {
      return mode == DECODER_MODE_64 || (next >> 6) == 3;
   }
   return op == 0x8f && ((next >> 3) & 7) != 0;
}

struct ObjdumpInstr {
   uint64_t address;
   size_t offset;          /* into the byte stream */
   size_t length;
   size_t runEnd;          /* end of the contiguous run it belongs to */
   std::string text;
};

void
CompareWithObjdump(const char *library, int mode, const char *objdumpArch)
{
   if (access(library, R_OK) != 0) {
      GTEST_SKIP() << library << " is not installed";
   }
   std::string command = std::string("objdump -d -z --insn-width=16 -j .text ") + objdumpArch +
                         " '" + library + "' 2>/dev/null";
   FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(pipe, nullptr);
   std::vector<uint8_t> bytes;
   std::vector<ObjdumpInstr> instrs;
   char line[1024];
   while (fgets(line, sizeof line, pipe) != nullptr) {
      std::string s(line);
      size_t tab1 = s.find('\t');
      if (tab1 == std::string::npos || tab1 == 0 || s[tab1 - 1] != ':' || s[0] != ' ') {
         continue;
      }
      size_t tab2 = s.find('\t', tab1 + 1);
      std::string hex = s.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos
                                                                       : tab2 - tab1 - 1);
      std::string text = tab2 == std::string::npos ? "" : s.substr(tab2 + 1);
      ObjdumpInstr in{std::stoull(s.substr(0, tab1 - 1), nullptr, 16), bytes.size(), 0, 0, text};
      std::vector<uint8_t> b = Hex(hex.c_str());
      bytes.insert(bytes.end(), b.begin(), b.end());
      in.length = b.size();
      if (!instrs.empty() && instrs.back().address + instrs.back().length != in.address) {
         for (auto it = instrs.rbegin(); it != instrs.rend() && it->runEnd == 0; ++it) {
            it->runEnd = in.offset;
         }
      }
      instrs.push_back(in);
   }
   ASSERT_EQ(pclose(pipe), 0) << command;
   for (auto it = instrs.rbegin(); it != instrs.rend() && it->runEnd == 0; ++it) {
      it->runEnd = bytes.size();
   }
   ASSERT_GT(instrs.size(), 100000u) << "objdump gave too little of " << library;

   size_t compared = 0, vector = 0, combined = 0, undefined = 0, mismatches = 0;
   std::string report;
   for (const ObjdumpInstr &in : instrs) {
      if (in.text.find("(bad)") != std::string::npos) {
         continue;
      }
      std::string mnemonic;
      Branch expected = ObjdumpBranch(in.text, &mnemonic);
      if (IsVectorExtension(bytes, in.offset, in.length, mode)) {
         vector++;
         continue;
      }
      if (bytes[in.offset] == 0x9b && in.length > 1) {
         combined++;             /* objdump joins FWAIT to the x87 instruction after it */
         continue;
      }
      DecodedInstr d;
      uint64_t address = in.address;
      uint32_t limit = uint32_t(std::min<size_t>(in.runEnd - in.offset, DECODER_MAX_LENGTH));
      int status = Decoder_Decode(mode, bytes.data() + in.offset, &address, limit, &d);
      if (status != DECODER_OK && StartsWith(mnemonic, "ud")) {
         undefined++;            /* UD0, UD1, UD2: undefined instructions to the decoder */
         continue;
      }
      compared++;
      std::string problem;
      if (status != DECODER_OK) {
         problem = "status " + std::to_string(status);
      } else if (d.length != in.length) {
         problem = "length " + std::to_string(d.length);
      } else if (DecoderBranch(d) != expected) {
         problem = std::string("class ") + BranchName(DecoderBranch(d));
      }
      if (!problem.empty() && ++mismatches <= 25) {
         char where[32];
         snprintf(where, sizeof where, "%#llx", (unsigned long long)in.address);
         report += std::string(where) + " (" + std::to_string(in.length) + " bytes, " +
                   BranchName(expected) + "): " + problem + ": " + in.text;
      }
   }
   EXPECT_EQ(mismatches, 0u) << report;
   EXPECT_GT(compared, 100000u);
   printf("%s: %zu instructions agree; left out: %zu vector-extension, %zu FWAIT-joined, "
          "%zu UD forms\n", library, compared - mismatches, vector, combined, undefined);
}

TEST(DecoderAgainstObjdump, C32BitLibrary)
{
   CompareWithObjdump("/usr/lib32/libc.so.6", DECODER_MODE_32, "-m i386");
}

TEST(DecoderAgainstObjdump, C64BitLibrary)
{
   CompareWithObjdump("/usr/lib/x86_64-linux-gnu/libc.so.6", DECODER_MODE_64, "-m i386:x86-64");
}

} // namespace
