/*
 * dumper_test.cpp --
 *
 *    Tests of checkpoint files: a small file byte for byte, the choice of
 *    version and of deflating, block alignment, header checks on restore,
 *    lookups in any order, scalar size conversion, block size negotiation,
 *    in-place overwrites, partial and invalidated saves, a group table
 *    larger than the dumper's, failing I/O and encrypted files.
 */
#include "checkpointdumper/dumper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "checkpointdumper/testHelpers/memCheckpointFile.h"
#include "crypto/crypto.h"
#include "file/encFile.h"
#include "file/file.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

std::string
ReadAll(const std::string &path)
{
   return TestSupport_ReadFile(path);
}

// Assembles four bytes from the highest address down, so the byte at `at` ends up lowest. The cast
// to uint8_t matters: where char is signed, a byte such as 0xD0 would be sign-extended and its one
// bits would flood the upper part of v. The bytes D0 BE D0 BE give 0xBED0BED0.
uint32_t
LE32(const std::string &bytes, size_t at)
{
   uint32_t v = 0;
   for (int i = 3; i >= 0; i--) {
      v = v << 8 | (uint8_t)bytes[at + i];
   }
   return v;
}

// Test data that repeats exactly from call to call, so a test can write Pattern(n) and later
// compare against a fresh Pattern(n). The i / 251 term keeps the bytes from simply repeating every
// 256: byte 251 is 221 + 1 = 222. The data is still regular enough for deflate to shrink it.
std::vector<uint8_t>
Pattern(size_t length, unsigned seed = 0)
{
   std::vector<uint8_t> bytes(length);
   for (size_t i = 0; i < length; i++) {
      bytes[i] = (uint8_t)((i * 7 + i / 251 + seed) & 0xff);
   }
   return bytes;
}

/* A dumper freed at scope end. */
struct Dumper {
   DumperState *d;
   explicit Dumper(void *key = nullptr) : d(Dumper_Create(nullptr, key)) {}
   // Releases only the state's memory. It ends no save or restore, so a test has to do that itself
   // before the scope closes.
   ~Dumper() { free(d); }
   operator DumperState *() const { return d; }
};

// Runs the whole begin, data, end sequence for one block. The chain stops at the first failure, so
// the block is not ended after a failed begin or a short write. An empty block skips the data call
// but is still begun and ended. The mask is the alignment minus one, as in 4095 for 4096.
bool
WriteBlock(DumperState *d, const char *name, int32_t i1, int32_t i2,
           const std::vector<uint8_t> &data, uint32_t mask = 0)
{
   return Dumper_BeginWriteBlock(d, name, i1, i2, nullptr, data.size(), mask) &&
          (data.empty() || Dumper_WriteBlockData(d, data.data(), data.size()) == data.size()) &&
          Dumper_EndWriteBlock(d);
}

bool
ReadBlock(DumperState *d, const char *name, int32_t i1, int32_t i2, std::vector<uint8_t> *out)
{
   // All ones asks for the block at whatever size it has; the dumper puts the real size in its
   // place, and the output vector is sized from that.
   uint64_t size = ~(uint64_t)0;
   if (!Dumper_BeginReadBlock(d, name, i1, i2, &size)) {
      return false;
   }
   out->assign(size, 0);
   bool ok = size == 0 || Dumper_ReadBlockData(d, out->data(), out->size()) == size;
   // The end call stands first so that the block is closed even when the read came up short; with
   // ok on the left it would be skipped.
   return Dumper_EndReadBlock(d) && ok;
}

class DumperTest : public ::testing::Test {
protected:
   /* The log lives in a root of its own, made before any test's root. */
   static void SetUpTestSuite() { TestLog_Path(); }
   std::string Path(const char *name = "file.pqsn") { return root_.path(name); }
   // GoogleTest builds a new fixture object for each test, so each test has its own root and
   // file.pqsn never carries over from one test to another.
   TempRoot root_;
};

TEST_F(DumperTest, SmallVersion7FileByteForByte)
{
   Dumper d;
   uint8_t five = 5;
   // No compression and level 0 is the combination that yields a version 7 file, whose layout is
   // spelled out below.
   ASSERT_TRUE(Dumper_BeginSave(d, 1, Path().c_str(), false, 0));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_WriteItem(d, "a", 7, -1, &five, 1));
   ASSERT_TRUE(WriteBlock(d, "bk", -1, -1, {0xAA, 0xBB}));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   std::string want;
   // Magic, version 7 and a group count of 1, four bytes each with the low byte first. The length
   // of 12 has to be given because the literal contains zero bytes, at which the plain constructor
   // would stop.
   want += std::string("\xD0\xBE\xD0\xBE\x07\x00\x00\x00\x01\x00\x00\x00", 12);
   // A version 7 group descriptor: 64 bytes of zero-padded name, then a four-byte offset and a
   // four-byte size. With one group the items start at 12 + 72 = 84. Both numbers are below 128,
   // so setting the low byte alone is enough.
   std::string desc(72, '\0');
   desc[0] = 'g';
   desc[64] = 84;                 /* the group starts after header and table */
   desc[68] = 8 + 14 + 2;         /* item a, block bk, terminator */
   want += desc;
   // The tag is 0x0141: the high byte is the name length 1, the top two bits of the low byte count
   // one index, and the low six bits give a value of one byte. Then come name, index 7 and the
   // value 5. The literal is split before "a" because a hex escape would otherwise swallow the
   // letter as another digit.
   want += std::string("\x41\x01" "a" "\x07\x00\x00\x00" "\x05", 8);
   // Tag 0x023F means a two-letter name, no index and kind 63, a stored block. Length 2 follows,
   // then the file offset of the data: 84 + 8 for the item before, + 2 tag + 2 name + 4 length + 4
   // offset = 104, which is 0x68.
   want += std::string("\x3F\x02" "bk" "\x02\x00\x00\x00" "\x68\x00\x00\x00" "\xAA\xBB", 14);
   // The first pair is the terminator counted in the group's size of 24; the second pair comes
   // after the group and is not part of that size.
   want += std::string("\x00\x00" "\x00\x00", 4);
   EXPECT_EQ(ReadAll(Path()), want);
}

TEST_F(DumperTest, VersionAndDeflatingFollowTheFormatLevelAndLength)
{
   // Kind 62 is a deflated block and 63 a stored one. The version is 8 as soon as either
   // compression or a nonzero level is asked for, and 7 when both are off. Deflating needs a
   // usable level and more than 10000 bytes: at level 1, 10000 bytes stay stored and 10001 are
   // deflated. Level 0 stores, and so does the out-of-range level 42, without failing the save.
   struct Case {
      bool compressed;
      int level;
      size_t length;
      uint32_t magic;
      int kind;
   } cases[] = {
      {true, 1, 10000, DUMPER_MAGIC_V8, 63},  {true, 1, 10001, DUMPER_MAGIC_V8, 62},
      {true, 0, 50000, DUMPER_MAGIC_V8, 63},  {false, 6, 50000, DUMPER_MAGIC_V8, 62},
      {false, 0, 50000, DUMPER_MAGIC_V7, 63}, {true, 42, 50000, DUMPER_MAGIC_V8, 63},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.compressed << " " << c.level << " " << c.length);
      std::vector<uint8_t> data = Pattern(c.length);
      {
         Dumper d;
         ASSERT_TRUE(Dumper_BeginSave(d, 1, Path().c_str(), c.compressed, c.level));
         ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
         ASSERT_TRUE(WriteBlock(d, "b", -1, -1, data));
         ASSERT_TRUE(Dumper_EndGroup(d));
         ASSERT_TRUE(Dumper_EndSave(d, 1));
      }
      std::string bytes = ReadAll(Path());
      EXPECT_EQ(LE32(bytes, 0), c.magic);
      // The first item follows the header and a single descriptor, which takes 80 bytes in version
      // 8 and 72 in version 7, so its tag is at 92 or 84.
      size_t first = 12 + (c.magic == DUMPER_MAGIC_V8 ? 80 : 72);
      // The low six bits hold the kind; the two bits above them are the index count and have to be
      // masked off.
      EXPECT_EQ((uint8_t)bytes[first] & 0x3F, c.kind);
      Dumper r;
      ASSERT_EQ(Dumper_BeginRestore(r, Path().c_str(), false), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(r, "g"));
      std::vector<uint8_t> got;
      ASSERT_TRUE(ReadBlock(r, "b", -1, -1, &got));
      EXPECT_EQ(got, data);
      Dumper_EndRestoreGroup(r, "g");
      EXPECT_TRUE(Dumper_EndRestore(r, false));
      unlink(Path().c_str());
   }
}

TEST_F(DumperTest, BlockDataIsAligned)
{
   for (bool v8 : {false, true}) {
      SCOPED_TRACE(v8);
      Dumper d;
      uint8_t one = 1;
      ASSERT_TRUE(Dumper_BeginSave(d, 1, Path().c_str(), v8, 0));
      ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
      ASSERT_TRUE(Dumper_WriteItem(d, "pre", -1, -1, &one, 1));
      // 4095 is the mask for 4096-byte alignment. The small item before the block makes sure its
      // data would not fall on a boundary by itself.
      ASSERT_TRUE(WriteBlock(d, "page", 1, -1, Pattern(300), 4095));
      ASSERT_TRUE(Dumper_EndGroup(d));
      ASSERT_TRUE(Dumper_EndSave(d, 1));
      std::string bytes = ReadAll(Path());
      /* pre: 2 + 3 + 1 bytes; page: tag, name, index. */
      size_t fields = (v8 ? 92 : 84) + 6 + 2 + 4 + 4;
      size_t start;
      // The versions record the start differently. In version 8, fields is 108 and a two-byte pad
      // count sits 16 bytes further on, at 124, so data at 4096 means a pad of 4096 - 126 = 3970.
      // In version 7, fields is 100; the length is stored there and the absolute offset of the
      // data in the four bytes after it.
      if (v8) {
         size_t padAt = fields + 16;
         uint32_t pad = (uint8_t)bytes[padAt] | (uint8_t)bytes[padAt + 1] << 8;
         start = padAt + 2 + pad;
      } else {
         start = LE32(bytes, fields + 4);
      }
      EXPECT_EQ(start, 4096u);
      EXPECT_EQ(bytes.substr(start, 300), std::string((const char *)Pattern(300).data(), 300));
      unlink(Path().c_str());
   }
}

TEST_F(DumperTest, SaveWithFewerGroupsThanAnnouncedWritesNoHeader)
{
   LogCapture log;
   Dumper d;
   ASSERT_TRUE(Dumper_BeginSave(d, 3, Path().c_str(), true, 0));
   for (const char *g : {"one", "two"}) {
      ASSERT_TRUE(Dumper_BeginGroup(d, g));
      ASSERT_TRUE(Dumper_EndGroup(d));
   }
   EXPECT_FALSE(Dumper_EndSave(d, 3));
   EXPECT_TRUE(log.Has("DUMPER: Ending save. #groups expected 3, got 2."));
   EXPECT_TRUE(log.Has("DUMPER: Dumper_PartialSave write groupdesc failure"));
   // The first word was never filled in, so a save that ended short of its groups cannot be taken
   // for a version 7 or 8 checkpoint.
   EXPECT_EQ(LE32(ReadAll(Path()), 0), 0u);
}

TEST_F(DumperTest, GroupsAndNamesHaveTheirLimits)
{
   LogCapture log;
   Dumper d;
   uint8_t v = 0;
   ASSERT_TRUE(Dumper_BeginSave(d, 192, Path().c_str(), true, 0));
   // A name of 64 characters would fill the descriptor's 64-byte name field and leave no room for
   // a terminating zero. The refusal uses up no slot: all 192 groups still fit afterwards.
   EXPECT_FALSE(Dumper_BeginGroup(d, std::string(64, 'n').c_str()));
   for (int i = 0; i < 192; i++) {
      ASSERT_TRUE(Dumper_BeginGroup(d, ("group" + std::to_string(i)).c_str()));
      ASSERT_TRUE(Dumper_EndGroup(d));
   }
   EXPECT_FALSE(Dumper_BeginGroup(d, "group192"));
   EXPECT_TRUE(log.Has("DUMPER: Too many groups"));
   EXPECT_FALSE(Dumper_WriteItem(d, std::string(64, 'i').c_str(), -1, -1, &v, 1));
   EXPECT_FALSE(Dumper_WriteItem(d, "", -1, -1, &v, 1));
   EXPECT_FALSE(Dumper_WriteItem(d, "nine", -1, -1, &v, 9));
   // A mask has to be one less than a power of two, like 4095; 1000 is not.
   EXPECT_FALSE(Dumper_BeginWriteBlock(d, "b", -1, -1, nullptr, 1, 1000));
   // Bad arguments are turned down without marking the dumper as failed, so the save still ends
   // well after all the refusals above.
   EXPECT_TRUE(Dumper_EndSave(d, 192));
}

TEST_F(DumperTest, RestoreChecksMagicAndVersion)
{
   // Accepting incomplete files lets through only the writing magic; an invalidated file is
   // refused either way. The version is checked apart from the magic, so a version 8 magic with
   // version 9 is reported as newer, not as bad magic.
   struct Case {
      uint32_t magic, version;
      bool acceptIncomplete;
      DumperResult result;
   } cases[] = {
      {DUMPER_MAGIC_V8, 8, false, DUMPER_SUCCESS},
      {DUMPER_MAGIC_V7, 7, false, DUMPER_SUCCESS},
      {DUMPER_MAGIC_INVALIDATED, 8, false, DUMPER_BAD_MAGIC},
      {DUMPER_MAGIC_INVALIDATED, 8, true, DUMPER_BAD_MAGIC},
      {0x12345678, 8, false, DUMPER_BAD_MAGIC},
      {DUMPER_MAGIC_WRITING, 8, false, DUMPER_BAD_MAGIC},
      {DUMPER_MAGIC_WRITING, 8, true, DUMPER_SUCCESS},
      {DUMPER_MAGIC_V8, 9, false, DUMPER_NEWER_VERSION},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.magic << " " << c.version);
      // The last four bytes, the group count, stay zero. That makes these 12 bytes a complete
      // checkpoint without groups, so the good cases need no descriptors.
      std::string header(12, '\0');
      for (int i = 0; i < 4; i++) {
         header[i] = (char)(c.magic >> (8 * i));
         header[4 + i] = (char)(c.version >> (8 * i));
      }
      ASSERT_TRUE(TestSupport_WriteFile(Path(), header));
      LogCapture log;
      Dumper d;
      EXPECT_EQ(Dumper_BeginRestoreEx(d, Path().c_str(), false, c.acceptIncomplete), c.result);
      if (c.version == 9) {
         EXPECT_TRUE(log.Has("DUMPER: restoring checkpoint version 9"));
      }
      if (c.result == DUMPER_SUCCESS) {
         EXPECT_TRUE(Dumper_EndRestore(d, false));
      } else {
         // A failed begin leaves no file behind in the dumper, so there is no restore to end.
         EXPECT_EQ(Dumper_GetFile(d), nullptr);
      }
   }
   // Five bytes cannot fill the 12-byte header, which counts as bad magic, while a file that does
   // not exist is reported as one that cannot be opened.
   ASSERT_TRUE(TestSupport_WriteFile(Path(), "short"));
   Dumper d;
   EXPECT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_BAD_MAGIC);
   EXPECT_EQ(Dumper_BeginRestore(d, Path("missing.pqsn").c_str(), false), DUMPER_CANT_OPEN);
   EXPECT_STREQ(Dumper_ErrorText(DUMPER_NEWER_VERSION), "Checkpoint is from a newer version");
   EXPECT_STREQ(Dumper_ErrorText((DumperResult)99), "Unknown dumper error.");
}

TEST_F(DumperTest, AGroupCountBeyondTheTableIsRefused)
{
   /* 193 descriptors' worth of file, so that reading them would succeed. */
   std::string bytes(12 + 193 * 80, '\0');
   // A valid version 8 magic and version with a count of 0xC1 = 193, one more than the 192 groups
   // a save accepts. Only the count can be the cause of the refusal.
   std::string header("\xD2\xBE\xD2\xBE\x08\x00\x00\x00\xC1\x00\x00\x00", 12);
   bytes.replace(0, 12, header);
   ASSERT_TRUE(TestSupport_WriteFile(Path(), bytes));
   Dumper d;
   EXPECT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_UNRECOGNIZED_FORMAT);
   EXPECT_EQ(Dumper_GetFile(d), nullptr);
}

/* The file the lookup tests read: group "g" with scalars and blocks. */
void
WriteLookupFile(const std::string &path)
{
   // The names four, neg and big stand for width or sign, not value: four is a 4-byte item holding
   // 5, neg has the top bit of its two bytes set, and big does not fit in 32 bits. The conversion
   // test depends on these properties. A failed ASSERT here leaves only this helper; the calling
   // test carries on.
   Dumper d;
   uint32_t four = 5;
   uint16_t neg = 0x8000;
   uint64_t big = 0x1234567890ull;
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), true, 6));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_WriteItem(d, "four", -1, -1, &four, 4));
   ASSERT_TRUE(Dumper_WriteItem(d, "neg", 1, -1, &neg, 2));
   ASSERT_TRUE(Dumper_WriteItem(d, "big", 1, 2, &big, 8));
   // Above the 10000-byte limit at level 6, so this block is deflated. The item after it can be
   // reached only by getting past the deflated data.
   ASSERT_TRUE(WriteBlock(d, "zipped", -1, -1, Pattern(700000)));
   ASSERT_TRUE(Dumper_WriteItem(d, "after", -1, -1, &four, 4));
   // Short enough to be stored as it is, which the overwrite test relies on.
   ASSERT_TRUE(WriteBlock(d, "plain", 0, -1, Pattern(64)));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
}

TEST_F(DumperTest, ItemsAreFoundInAnyOrderEachOnce)
{
   WriteLookupFile(Path());
   Dumper d;
   ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
   LogCapture log;
   std::vector<uint8_t> data;
   uint32_t u32 = 0;
   uint16_t u16 = 0;
   uint64_t u64 = 0;
   // The items are asked for from last to first. Finding this one means passing the five before
   // it, and the reads below then have to be served from what was remembered on the way.
   EXPECT_TRUE(ReadBlock(d, "plain", 0, -1, &data));
   EXPECT_EQ(data, Pattern(64));
   EXPECT_TRUE(Dumper_ReadItem(d, "after", -1, -1, &u32, 4));
   EXPECT_TRUE(ReadBlock(d, "zipped", -1, -1, &data));
   EXPECT_EQ(data, Pattern(700000));
   EXPECT_TRUE(Dumper_ReadItem(d, "big", 1, 2, &u64, 8));
   EXPECT_EQ(u64, 0x1234567890ull);
   EXPECT_TRUE(Dumper_ReadItem(d, "neg", 1, -1, &u16, 2));
   EXPECT_TRUE(Dumper_ReadItem(d, "four", -1, -1, &u32, 4));
   EXPECT_EQ(u32, 5u);
   EXPECT_FALSE(Dumper_ReadItem(d, "four", -1, -1, &u32, 4));   /* used up */
   Dumper_EndRestoreGroup(d, "g");
   // Ending the group logs each item nobody read; all six were taken, so nothing is reported.
   EXPECT_FALSE(log.Has("not used"));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
}

TEST_F(DumperTest, MissingItemsAreLoggedOnlyForSmallIndices)
{
   WriteLookupFile(Path());
   Dumper d;
   ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
   uint8_t v;
   {
      LogCapture log;
      // Index 3 is missing silently while index 2 below is logged. Code that probes an array until
      // an index is missing thus does not fill the log.
      EXPECT_FALSE(Dumper_ReadItem(d, "x", 3, -1, &v, 1));
      EXPECT_FALSE(log.Has("not found"));
   }
   {
      LogCapture log;
      EXPECT_FALSE(Dumper_ReadItem(d, "x", 2, -1, &v, 1));
      EXPECT_TRUE(log.Has("DUMPER: Item x [2, -1] not found"));
   }
   LogCapture log;
   Dumper_EndRestoreGroup(d, "g");
   /* The scan put every item on the ring; none was asked for. */
   EXPECT_EQ(log.Count("not used"), 6u);
   EXPECT_TRUE(log.Has("DUMPER: item zipped [-1,-1] in group g not used"));
   EXPECT_FALSE(Dumper_BeginRestoreGroup(d, "h"));
   // Neither a missing item nor a missing group counts as an error of the restore.
   EXPECT_TRUE(Dumper_EndRestore(d, false));
}

TEST_F(DumperTest, ScalarsAreConvertedWhenTheyFit)
{
   WriteLookupFile(Path());
   // A stored scalar may be read at another width if the value survives: 5 goes from 4 bytes to 8
   // or down to 1. Widening 0x8000 is refused, since it could be negative or not, but the restore
   // stays good. 0x1234567890 cannot fit in 4 bytes and 16 is no scalar width; both of these fail
   // the whole restore.
   struct Case {
      const char *name;
      int32_t i1, i2;
      size_t size;
      bool ok;
      uint64_t value;
      const char *line;
      bool sticky;   /* a corrupt or foreign file: the restore must fail */
   } cases[] = {
      {"four", -1, -1, 8, true, 5, "size mismatch: expecting 8, got 4, upgraded.", false},
      {"four", -1, -1, 1, true, 5, "upgraded.", false},
      {"neg", 1, -1, 4, false, 0, "size mismatch on signed value: expecting 4, got 2", false},
      {"big", 1, 2, 4, false, 0, "size mismatch on too big value: expecting 4, got 8", true},
      {"four", -1, -1, 16, false, 0, "size mismatch: expecting 16, got 4.", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      // A new dumper for each case, because an item can be read only once and a sticky error would
      // spoil the cases that follow.
      Dumper d;
      ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
      LogCapture log;
      uint8_t out[16] = {};
      EXPECT_EQ(Dumper_ReadItem(d, c.name, c.i1, c.i2, out, c.size), c.ok);
      uint64_t value = 0;
      // The copy is capped at the 8 bytes of value, as one case asks for 16. Filling it from the
      // low end assumes a little-endian host. On a refused read the buffer must still be zero,
      // hence the expected value 0.
      memcpy(&value, out, std::min<size_t>(c.size, 8));
      EXPECT_EQ(value, c.value);
      EXPECT_TRUE(log.Has(c.line));
      EXPECT_EQ(Dumper_HasError(d), c.sticky);
      Dumper_EndRestoreGroup(d, "g");
      EXPECT_EQ(Dumper_EndRestore(d, false), !c.sticky);
   }
}

TEST_F(DumperTest, SeekItemReadsAheadAndKeepsWhatItPassed)
{
   WriteLookupFile(Path());
   Dumper d;
   ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
   DumperGroup *g = Dumper_FindGroup(d, "g");
   ASSERT_NE(g, nullptr);
   EXPECT_EQ(Dumper_FindGroup(d, "h"), nullptr);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
   uint64_t start = Dumper_GetPosition(d);
   /* "after" lies behind four items not read yet, one a deflated block. */
   EXPECT_TRUE(Dumper_SeekItem(d, "after", -1, -1));
   uint64_t afterSeek = Dumper_GetPosition(d);
   EXPECT_GT(afterSeek, start);
   /* Passed items are answered from the list, without reading. */
   EXPECT_TRUE(Dumper_SeekItem(d, "neg", 1, -1));
   EXPECT_TRUE(Dumper_SeekItem(d, "zipped", -1, -1));
   EXPECT_EQ(Dumper_GetPosition(d), afterSeek);
   // Indices have to match exactly: neg was written as [1, -1], and an unused index, -1, is not
   // the same as index 0.
   EXPECT_FALSE(Dumper_SeekItem(d, "neg", 1, 0));
   /* A seek leaves the item for the read. */
   uint32_t u32 = 0;
   EXPECT_TRUE(Dumper_ReadItem(d, "after", -1, -1, &u32, 4));
   EXPECT_EQ(u32, 5u);
   std::vector<uint8_t> data;
   EXPECT_TRUE(ReadBlock(d, "zipped", -1, -1, &data));
   EXPECT_EQ(data, Pattern(700000));
   // Looking for a name that is not there runs through the rest of the group, which leaves the
   // position at the group's end for the next check.
   EXPECT_FALSE(Dumper_SeekItem(d, "missing", -1, -1));
   /* The group's end: the recorded size is where its items end. */
   EXPECT_EQ(start + DumperGroup_GetSize(g), Dumper_GetPosition(d));
   Dumper_EndRestoreGroup(d, "g");
   EXPECT_EQ(Dumper_GetErrorText(d), nullptr);
   EXPECT_TRUE(Dumper_EndRestore(d, false));
}

TEST_F(DumperTest, ErrorTextAndDeletingFiles)
{
   MemCheckpointFile mem;
   // Room for 100 bytes only, so the 500-byte block below cannot be written in full.
   mem.writeBudget = 100;
   // The wrapper passes no open function, so this dumper is made and freed by hand. It writes into
   // mem, which therefore has to outlive it.
   DumperState *d = Dumper_Create(MemCheckpointFile_Open, &mem);
   ASSERT_TRUE(Dumper_BeginSave(d, 1, "mem", false, 0));
   EXPECT_EQ(Dumper_GetErrorText(d), nullptr);
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   (void)WriteBlock(d, "b", -1, -1, Pattern(500));  /* fails past the budget */
   EXPECT_TRUE(Dumper_HasError(d));
   EXPECT_NE(Dumper_GetErrorText(d), nullptr);
   EXPECT_FALSE(Dumper_EndSave(d, 1));
   free(d);

   Dumper plain;
   std::string path = Path("gone.pqsn");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   LogCapture log;
   EXPECT_TRUE(Dumper_DeleteFile(plain, path.c_str()));
   EXPECT_FALSE(File_PathExists(path.c_str()));
   EXPECT_TRUE(Dumper_DeleteFile(plain, path.c_str()));  /* missing counts as deleted */
   EXPECT_TRUE(log.Has("deleted checkpoint file"));
   std::string dir = Path("dir");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   // A directory with something in it cannot be removed, whatever the user's rights, so the delete
   // below is sure to fail.
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/inside", "x"));
   EXPECT_FALSE(Dumper_DeleteFile(plain, dir.c_str()));
   EXPECT_TRUE(log.Has("could not delete checkpoint file"));
}

TEST_F(DumperTest, BlockSizesAreNegotiatedAndPartialReadsResumeAfterTheBlock)
{
   WriteLookupFile(Path());
   // Asking for more than the block holds lowers the size to 700000; asking for less keeps the
   // smaller size. Both are logged as a mismatch, while the exact size and the all-ones request
   // pass without a line.
   struct Case {
      uint64_t request;
      uint64_t granted;
      bool logged;
   } cases[] = {{~(uint64_t)0, 700000, false},
                {800000, 700000, true},
                {1000, 1000, true},
                {700000, 700000, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.request);
      Dumper d;
      ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
      LogCapture log;
      uint64_t size = c.request;
      ASSERT_TRUE(Dumper_BeginReadBlock(d, "zipped", -1, -1, &size));
      EXPECT_EQ(size, c.granted);
      EXPECT_EQ(log.Has("DUMPER: requested"), c.logged);
      std::vector<uint8_t> part(500);
      ASSERT_EQ(Dumper_ReadBlockData(d, part.data(), part.size()), part.size());
      EXPECT_EQ(part, Pattern(500));
      // More than is left in any of the cases. The buffer holds just 500 bytes, so the test counts
      // on the request being refused before anything is copied. Unlike the overwrite case, this
      // refusal does not fail the restore.
      EXPECT_EQ(Dumper_ReadBlockData(d, part.data(), 800000), 0u);   /* past the block */
      // Only 500 bytes of the deflated block were taken. The next item still has to be found, so
      // its place cannot depend on how far the caller read.
      EXPECT_TRUE(Dumper_EndReadBlock(d));
      uint32_t after = 0;
      EXPECT_TRUE(Dumper_ReadItem(d, "after", -1, -1, &after, 4));
      EXPECT_EQ(after, 5u);
      Dumper_EndRestoreGroup(d, "g");
      EXPECT_TRUE(Dumper_EndRestore(d, false));
   }
}

TEST_F(DumperTest, StoredBlocksAreOverwrittenInPlaceDeflatedOnesRefused)
{
   WriteLookupFile(Path());
   {
      Dumper d;
      // The last argument opens the file for writing as well, which overwriting needs.
      ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), true), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
      uint64_t size = ~(uint64_t)0;
      EXPECT_FALSE(Dumper_BeginOverwriteBlock(d, "zipped", -1, -1, &size));
      ASSERT_TRUE(Dumper_BeginOverwriteBlock(d, "plain", 0, -1, &size));
      std::vector<uint8_t> fresh(64, 0x5A);
      EXPECT_EQ(Dumper_OverwriteBlockData(d, fresh.data(), 64), 64u);
      EXPECT_EQ(Dumper_OverwriteBlockData(d, fresh.data(), 1), 0u);   /* past the block */
      EXPECT_TRUE(Dumper_EndOverwriteBlock(d));
      Dumper_EndRestoreGroup(d, "g");
      EXPECT_FALSE(Dumper_EndRestore(d, false));   /* the refused extra byte is an error */
   }
   Dumper d;
   ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
   std::vector<uint8_t> data;
   ASSERT_TRUE(ReadBlock(d, "plain", 0, -1, &data));
   // The failed end of the restore above takes nothing back: the 64 bytes written before the
   // refused one are in the file.
   EXPECT_EQ(data, std::vector<uint8_t>(64, 0x5A));
   // The neighbouring block must come through the overwrite unchanged.
   ASSERT_TRUE(ReadBlock(d, "zipped", -1, -1, &data));
   EXPECT_EQ(data, Pattern(700000));
   Dumper_EndRestoreGroup(d, "g");
   EXPECT_TRUE(Dumper_EndRestore(d, false));
}

TEST_F(DumperTest, PartialSavesAndInvalidatedFiles)
{
   {
      Dumper d;
      uint8_t v = 9;
      ASSERT_TRUE(Dumper_BeginSave(d, 2, Path().c_str(), true, 0));
      ASSERT_TRUE(Dumper_BeginGroup(d, "first"));
      ASSERT_TRUE(Dumper_WriteItem(d, "v", -1, -1, &v, 1));
      ASSERT_TRUE(Dumper_EndGroup(d));
      // Two groups were announced and one is finished, so the table cannot be written yet. The
      // failure is not sticky; the same call succeeds once the second group is ended.
      EXPECT_FALSE(Dumper_PartialSave(d, 2));
      ASSERT_TRUE(Dumper_BeginGroup(d, "second"));
      ASSERT_TRUE(Dumper_EndGroup(d));
      ASSERT_TRUE(Dumper_PartialSave(d, 2));
      /* Given up here: the file keeps the writing magic and a valid table. */
      EXPECT_EQ(LE32(ReadAll(Path()), 0), DUMPER_MAGIC_WRITING);
      Dumper r;
      // The file is read by a second dumper while the first still has it open for saving, so the
      // partial save must already have brought groups and table into the file. The final argument
      // accepts the writing magic.
      ASSERT_EQ(Dumper_BeginRestoreEx(r, Path().c_str(), false, true), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(r, "first"));
      uint8_t got = 0;
      EXPECT_TRUE(Dumper_ReadItem(r, "v", -1, -1, &got, 1));
      EXPECT_EQ(got, 9);
      Dumper_EndRestoreGroup(r, "first");
      EXPECT_TRUE(Dumper_EndRestore(r, false));
      // A partial save does not end the save. Only this step replaces the writing magic with the
      // version 8 one.
      EXPECT_TRUE(Dumper_EndSave(d, 2));
   }
   EXPECT_EQ(LE32(ReadAll(Path()), 0), DUMPER_MAGIC_V8);
   Dumper d;
   ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), true), DUMPER_SUCCESS);
   // Passing true marks the file as used up by overwriting its magic, which is why it was opened
   // for writing. A later restore then fails with bad magic.
   EXPECT_TRUE(Dumper_EndRestore(d, true));
   EXPECT_EQ(LE32(ReadAll(Path()), 0), DUMPER_MAGIC_INVALIDATED);
   EXPECT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_BAD_MAGIC);
}

TEST_F(DumperTest, AFailedWriteIsStickyAndFailsTheSave)
{
   // The budgets make the file fail at different points, from the very first byte to the middle of
   // the block's data. The save and the item are expected to succeed even with a budget of 0, so
   // an I/O error may show up only in a later call.
   for (size_t budget : {0u, 5u, 100u, 20000u}) {
      SCOPED_TRACE(budget);
      MemCheckpointFile mem;
      mem.writeBudget = budget;
      DumperState *d = Dumper_Create(MemCheckpointFile_Open, &mem);
      uint32_t v = 1;
      ASSERT_TRUE(Dumper_BeginSave(d, 1, "mem", true, 1));
      ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
      EXPECT_TRUE(Dumper_WriteItem(d, "v", -1, -1, &v, 4));
      /* Data deflate cannot shrink, so the block reaches the file. */
      std::vector<uint8_t> data(400000);
      uint32_t x = 12345;
      for (uint8_t &b : data) {
         x = x * 1103515245u + 12345u;
         // The top byte is taken because the low bits of such a generator repeat after short
         // periods, and deflate would find that.
         b = (uint8_t)(x >> 24);
      }
      // The results are ignored on purpose: which call fails depends on the budget. The error flag
      // checked afterwards covers all of them.
      if (Dumper_BeginWriteBlock(d, "b", -1, -1, nullptr, data.size(), 0)) {
         Dumper_WriteBlockData(d, data.data(), data.size());
         Dumper_EndWriteBlock(d);
      }
      // Without an error this becomes -1, which no write count equals, so the last check would
      // fail too instead of passing by chance.
      int writesAtError = Dumper_HasError(d) ? mem.writes : -1;
      EXPECT_TRUE(Dumper_HasError(d));
      Dumper_EndGroup(d);
      EXPECT_FALSE(Dumper_EndSave(d, 1));
      EXPECT_EQ(mem.writes, writesAtError);   /* nothing issued after the failure */
      free(d);
   }
}

TEST_F(DumperTest, EncryptedFilesReadBackWithTheirKeyOnly)
{
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   std::vector<uint8_t> data = Pattern(300000);
   {
      Dumper d(key);
      ASSERT_TRUE(Dumper_BeginSave(d, 1, Path().c_str(), true, 6));
      ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
      ASSERT_TRUE(WriteBlock(d, "b", -1, -1, data));
      ASSERT_TRUE(Dumper_EndGroup(d));
      ASSERT_TRUE(Dumper_EndSave(d, 1));
   }
   // The file begins with the encryption layer's magic, not the dumper's. Opening it without a key
   // therefore fails as a file that cannot be opened, before any check of the checkpoint header.
   EXPECT_EQ(LE32(ReadAll(Path()), 0), (uint32_t)ENCFILE_MAGIC);
   {
      Dumper plain;
      EXPECT_EQ(Dumper_BeginRestore(plain, Path().c_str(), false), DUMPER_CANT_OPEN);
   }
   Dumper d(key);
   ASSERT_EQ(Dumper_BeginRestore(d, Path().c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
   std::vector<uint8_t> got;
   ASSERT_TRUE(ReadBlock(d, "b", -1, -1, &got));
   EXPECT_EQ(got, data);
   Dumper_EndRestoreGroup(d, "g");
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   // The wrapper d still exists here, but its restore has ended and its destructor only frees
   // memory, so the key is no longer needed.
   CryptoKey_Release(key);
}

TEST_F(DumperTest, CorruptItemsEndTheLookup)
{
   WriteLookupFile(Path());
   std::string bytes = ReadAll(Path());
   size_t first = 12 + 80;
   // The tag splits as <name length.index count.kind>. 0x40C4 has 0x40 = 64 in the high byte, and
   // 0xC4 is binary 11 000100, so 3 indices and kind 4. In 0x0009 both name length and index count
   // are 0.
   struct Case {
      uint16_t tag;
      const char *line;
   } cases[] = {
      {0x0009, "Tag <0.0.9>"},   /* no name, kind 9 */
      {0x40C4, "Tag <64.3.4>"},  /* name too long, three indices */
   };
   for (const Case &c : cases) {
      std::string broken = bytes;
      // The tag is stored low byte first, over the tag of the group's first item; the rest of the
      // file stays intact.
      broken[first] = (char)(c.tag & 0xff);
      broken[first + 1] = (char)(c.tag >> 8);
      ASSERT_TRUE(TestSupport_WriteFile(Path("broken.pqsn"), broken));
      Dumper d;
      ASSERT_EQ(Dumper_BeginRestore(d, Path("broken.pqsn").c_str(), false), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
      LogCapture log;
      uint32_t v;
      // The wanted item itself is undamaged but lies behind the broken tag. Without a valid tag
      // the start of the next item is unknown, so the search stops there.
      EXPECT_FALSE(Dumper_ReadItem(d, "after", -1, -1, &v, 4));
      EXPECT_TRUE(log.Has(std::string("DUMPER: Found corrupt checkpoint file. ") + c.line));
      Dumper_EndRestoreGroup(d, "g");
      // A corrupt tag is logged and the item counts as not found, but the restore is not marked as
      // failed. The caller learns of it only through the lookup's result.
      EXPECT_TRUE(Dumper_EndRestore(d, false));
   }
}

}  // namespace
