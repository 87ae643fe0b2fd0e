/*
 * checkpointTool.cpp --
 *
 *    Second program of the checkpoint-file tests: writes the sample
 *    checkpoint file that checkpointReader.py decodes, and checks that a
 *    file the Python writer made reads back as the same sample.
 *
 *       checkpointTool write <path> <level> [compressed]   exit 0 on success
 *       checkpointTool check <path>                         exit 0 when it matches
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checkpointdumper/dumper.h"

namespace {

/* The sample's block bytes; checkpointReader.py computes the same. */
std::vector<uint8_t>
Pattern(size_t length, unsigned seed)
{
   std::vector<uint8_t> bytes(length);
   for (size_t i = 0; i < length; i++) {
      bytes[i] = (uint8_t)((i * 7 + i / 251 + seed) & 0xff);
   }
   return bytes;
}

struct Block {
   const char *name;
   int32_t index1, index2;
   size_t length;
   unsigned seed;
   uint32_t alignMask;
};

const Block ALPHA_BLOCKS[] = {
   {"small", 0, -1, 100, 1, 0},
   {"big", -1, -1, 300000, 2, 0},
   {"page", 4, 5, 5000, 3, 4095},
};

bool
Write(const char *path, int level, bool compressed)
{
   DumperState *d = Dumper_Create(nullptr, nullptr);
   bool ok = Dumper_BeginSave(d, 2, path, compressed, level) && Dumper_BeginGroup(d, "alpha");
   uint8_t u8 = 0x7f;
   uint32_t u32 = 0xdeadbeef;
   int64_t s64 = -5;
   ok = ok && Dumper_WriteItem(d, "u8", -1, -1, &u8, 1) &&
        Dumper_WriteItem(d, "u32", 3, -1, &u32, 4) && Dumper_WriteItem(d, "s64", 1, 2, &s64, 8);
   for (const Block &b : ALPHA_BLOCKS) {
      std::vector<uint8_t> data = Pattern(b.length, b.seed);
      ok = ok && Dumper_BeginWriteBlock(d, b.name, b.index1, b.index2, nullptr, b.length,
                                        b.alignMask);
      /* In uneven pieces, to cross the deflate buffer's edges. */
      for (size_t at = 0; ok && at < data.size();) {
         size_t n = std::min<size_t>(data.size() - at, 70001);
         ok = Dumper_WriteBlockData(d, data.data() + at, n) == n;
         at += n;
      }
      ok = ok && Dumper_EndWriteBlock(d);
   }
   ok = ok && Dumper_EndGroup(d) && Dumper_BeginGroup(d, "beta");
   uint16_t x = 1;
   ok = ok && Dumper_WriteItem(d, "x", -1, -1, &x, 2) &&
        Dumper_BeginWriteBlock(d, "empty", -1, -1, nullptr, 0, 0) && Dumper_EndWriteBlock(d) &&
        Dumper_EndGroup(d);
   ok = Dumper_EndSave(d, 2) && ok;
   free(d);
   return ok;
}

bool
CheckBlock(DumperState *d, const Block &b)
{
   uint64_t size = ~(uint64_t)0;
   if (!Dumper_BeginReadBlock(d, b.name, b.index1, b.index2, &size) || size != b.length) {
      return false;
   }
   std::vector<uint8_t> got(b.length);
   bool ok = b.length == 0 || Dumper_ReadBlockData(d, got.data(), got.size()) == got.size();
   return Dumper_EndReadBlock(d) && ok && got == Pattern(b.length, b.seed);
}

bool
Check(const char *path)
{
   DumperState *d = Dumper_Create(nullptr, nullptr);
   if (Dumper_BeginRestore(d, path, false) != DUMPER_SUCCESS) {
      free(d);
      return false;
   }
   bool ok = Dumper_BeginRestoreGroup(d, "beta");
   uint16_t x = 0;
   uint64_t size = ~(uint64_t)0;
   ok = ok && Dumper_BeginReadBlock(d, "empty", -1, -1, &size) && size == 0 &&
        Dumper_EndReadBlock(d) && Dumper_ReadItem(d, "x", -1, -1, &x, 2) && x == 1;
   Dumper_EndRestoreGroup(d, "beta");
   ok = ok && Dumper_BeginRestoreGroup(d, "alpha");
   /* Backwards: every lookup but the first comes from the pending ring. */
   for (int i = 2; ok && i >= 0; i--) {
      ok = CheckBlock(d, ALPHA_BLOCKS[i]);
   }
   uint8_t u8 = 0;
   uint32_t u32 = 0;
   int64_t s64 = 0;
   ok = ok && Dumper_ReadItem(d, "s64", 1, 2, &s64, 8) && s64 == -5 &&
        Dumper_ReadItem(d, "u32", 3, -1, &u32, 4) && u32 == 0xdeadbeef &&
        Dumper_ReadItem(d, "u8", -1, -1, &u8, 1) && u8 == 0x7f;
   Dumper_EndRestoreGroup(d, "alpha");
   ok = Dumper_EndRestore(d, false) && ok;
   free(d);
   return ok;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc >= 4 && strcmp(argv[1], "write") == 0) {
      bool compressed = argc >= 5 && strcmp(argv[4], "compressed") == 0;
      return Write(argv[2], atoi(argv[3]), compressed) ? 0 : 1;
   }
   if (argc == 3 && strcmp(argv[1], "check") == 0) {
      return Check(argv[2]) ? 0 : 1;
   }
   fprintf(stderr, "usage: checkpointTool write <path> <level> [compressed] | check <path>\n");
   return 2;
}
