/*
 * CBzipPackage_test.cpp --
 *
 *    The payload container: the bytes of a plain container, round trips
 *    of compressed and stored entries, the carrier of this host's program,
 *    damaged and hostile containers, the edge cases of adding, removing
 *    and extracting, and extraction of many chunks on several threads
 *    against the same on one core.
 */
#include <gtest/gtest.h>

#include <bzlib.h>
#include <sched.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/packageCarrier.h"
#include "platform/platFile.h"
#include "bootstrapper/testHelpers/fatalOf.h"
#include "testsupport/tempRoot.h"

namespace {


std::string
Hex(const uint8_t *p, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < n; i++) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
   }
   return out;
}

std::string
Pattern(size_t size, uint32_t seed, bool compressible)
{
   std::mt19937 gen(seed);
   std::string out(size, '\0');
   for (size_t i = 0; i < size; i++) {
      out[i] = compressible ? static_cast<char>('a' + (i / 7) % 13) : static_cast<char>(gen());
   }
   return out;
}


/* Extracts name into a new file at path; the fatal error id or 0. */
int32_t
Extract(CBzipPackage &package, const CString &name, const std::string &path,
        PackageProgressCallback progress = nullptr, void *context = nullptr)
{
   PlatFile *out = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                   PLAT_FILE_SHARE_READ, PLAT_CREATE_ALWAYS, 0);
   EXPECT_NE(out, nullptr);
   int32_t id = ErrorOf([&] { package.GetFile(name.c_str(), out, progress, context); });
   PlatFile_Close(out);
   return id;
}

std::vector<CString>
Names(CBzipPackage &package)
{
   std::vector<CString> names;
   CDelimString list = package.GetAllFilenames();
   CString item;
   for (list.First(item); !list.AtEnd(); list.Next(item)) {
      names.push_back(item);
   }
   std::sort(names.begin(), names.end());
   return names;
}

void
PutLe(std::string &s, uint64_t v, int n)
{
   for (int i = 0; i < n; i++) {
      s += static_cast<char>(v >> (8 * i));
   }
}

/* One entry as the container holds it: name, chunks, trailer. */
std::string
Entry(const std::string &name, const std::vector<std::string> &chunks, uint64_t compressed,
      uint64_t unpacked, uint32_t chunkSize = CBzipPackage::kChunkSize)
{
   std::string e;
   PutLe(e, name.size(), 4);
   for (char c : name) {
      PutLe(e, static_cast<uint8_t>(c), 2);
   }
   for (const std::string &chunk : chunks) {
      PutLe(e, chunk.size(), 4);
      e += chunk;
   }
   uint8_t trailer[44];
   CBzipPackage::BuildTrailer(e.size(), compressed, chunkSize, unpacked, trailer);
   e.append(reinterpret_cast<char *>(trailer), 44);
   return e;
}

TEST(CBzipPackageTest, Md5MatchesTheSevenVectorsOfItsDefinition)
{
   const struct {
      const char *text;
      const char *digest;
   } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
   };
   for (const auto &c : cases) {
      uint8_t digest[16];
      CBzipPackage::Md5(c.text, std::strlen(c.text), digest);
      EXPECT_EQ(Hex(digest, 16), c.digest) << c.text;
   }
}

TEST(CBzipPackageTest, APlainContainerOfOneStoredEntryHasItsBytes)
{
   TempRoot root;
   std::string src = root.path("Ab");
   ASSERT_TRUE(TestSupport_WriteFile(src, "xyz"));
   std::string container = root.path("plain.pak");
   {
      CBzipPackage package;
      package.OpenPackage(W(container), 1);
      package.SetCompress(false);
      EXPECT_EQ(package.AddFile(W(src), nullptr, nullptr), 0);
      package.ClosePackage();
   }
   std::string bytes = TestSupport_ReadFile(container);
   EXPECT_EQ(Hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
             "02000000"           /* name length */
             "61006200"           /* "ab" */
             "03000000" "78797a"  /* one stored chunk */
             "0f00000000000000"   /* entry length */
             "0000000000000000"   /* stored */
             "00001000"           /* chunk size */
             "0300000000000000"   /* unpacked size */
             "a6e516a3c1ec7eecdbad56e106873303");
   CBzipPackage reader;
   reader.OpenPackage(W(container), 0);
   EXPECT_EQ(Names(reader), std::vector<CString>{u"ab"});
   EXPECT_EQ(reader.GetFileSize(u"AB"), 3u);
}

TEST(CBzipPackageTest, EntriesRoundTripAtTheBlockBoundaries)
{
   TempRoot root;
   const struct {
      const char *name;
      size_t size;
      bool compress;
      bool compressible;
   } files[] = {
      {"empty.bin", 0, true, true},           {"exact.bin", 1048576, true, false},
      {"OneMore.BIN", 1048577, true, true},   {"text.txt", 5000, true, true},
      {"raw.dat", 2100000, false, false},
   };
   std::string container = root.path("round.pak");
   CBzipPackage package;
   package.OpenPackage(W(container), 1);
   uint32_t seed = 1;
   for (const auto &f : files) {
      ASSERT_TRUE(TestSupport_WriteFile(root.path(f.name), Pattern(f.size, seed++, f.compressible)));
      package.SetCompress(f.compress);
      EXPECT_EQ(package.AddFile(W(root.path(f.name)), nullptr, nullptr), 0);
   }
   /* A second file of the same name from another directory: 52, nothing written. */
   ASSERT_EQ(mkdir(root.path("other").c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("other/TEXT.txt"), "other"));
   uint64_t before = 0;
   ASSERT_TRUE(CPath::GetSize(W(container), before));
   EXPECT_EQ(package.AddFile(W(root.path("other/TEXT.txt")), nullptr, nullptr), 52);
   uint64_t after = 0;
   ASSERT_TRUE(CPath::GetSize(W(container), after));
   EXPECT_EQ(before, after);
   package.ClosePackage();

   CBzipPackage reader;
   reader.OpenPackage(W(container), 0);
   EXPECT_EQ(Names(reader).size(), 5u);
   for (const auto &f : files) {
      std::string out = root.path(std::string("out-") + f.name);
      EXPECT_EQ(Extract(reader, W(f.name), out), 0) << f.name;
      EXPECT_EQ(TestSupport_ReadFile(out), TestSupport_ReadFile(root.path(f.name))) << f.name;
      EXPECT_EQ(reader.GetFileSize(W(f.name).c_str()), f.size);
   }
   /* The empty file's entry has no chunk: entry length 4 + 2 * 9. */
   std::string bytes = TestSupport_ReadFile(container);
   EXPECT_EQ(static_cast<uint8_t>(bytes[4 + 18]), 22u);
}

struct Counter {
   int calls = 0;
   uint64_t moved = 0;
   int answerFalseAt = -1;
};

bool
Count(void *context, const char16_t *, uint64_t count, uint64_t)
{
   Counter *c = static_cast<Counter *>(context);
   c->moved += count;
   return c->calls++ != c->answerFalseAt;
}

TEST(CBzipPackageTest, ProgressCancelsAndAnOversizedOutputIsCorrupt)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("big.bin"), Pattern(1500000, 3, true)));
   std::string container = root.path("p.pak");
   CBzipPackage package;
   package.OpenPackage(W(container), 1);
   Counter packing;
   package.AddFile(W(root.path("big.bin")), Count, &packing);
   EXPECT_EQ(packing.calls, 3);
   EXPECT_EQ(packing.moved, 1500000u);

   Counter first{0, 0, 0};
   std::string out = root.path("out.bin");
   EXPECT_EQ(Extract(package, u"big.bin", out, Count, &first), 29);
   EXPECT_EQ(TestSupport_ReadFile(out).size(), 0u);

   Counter all;
   EXPECT_EQ(Extract(package, u"BIG.bin", out, Count, &all), 0);
   EXPECT_EQ(all.calls, 3);

   /* An output file already longer than the entry. */
   ASSERT_TRUE(TestSupport_WriteFile(root.path("long.bin"), std::string(1600000, 'x')));
   PlatFile *longer = PlatFile_Create(root.path("long.bin").c_str(),
                                      PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                      PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(longer, nullptr);
   EXPECT_EQ(ErrorOf([&] { package.GetFile(u"big.bin", longer, nullptr, nullptr); }), 13);
   PlatFile_Close(longer);
   EXPECT_EQ(Extract(package, u"missing", out), 3);
}

TEST(CBzipPackageTest, ClosedReadOnlyAndMissingContainersFailWithTheirIds)
{
   TempRoot root;
   CBzipPackage package;
   EXPECT_EQ(ErrorOf([&] { package.GetAllFilenames(); }), 4);
   EXPECT_EQ(ErrorOf([&] { package.FileExists(u"x"); }), 4);
   EXPECT_EQ(ErrorOf([&] { package.OpenPackage(W(root.path("none.pak")), 0); }), 3);
   EXPECT_EQ(ErrorOf([&] { package.OpenPackage(W(root.path("none.exe")), 1); }), 20);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("junk.exe"), "not an image at all"));
   EXPECT_EQ(ErrorOf([&] { package.OpenPackage(W(root.path("junk.exe")), 0); }), 20);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("ro.pak"), ""));
   ASSERT_EQ(chmod(root.path("ro.pak").c_str(), 0400), 0);
   EXPECT_EQ(ErrorOf([&] { package.OpenPackage(W(root.path("ro.pak")), 1); }), 10);
   package.OpenPackage(W(root.path("ro.pak")), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("a"), "a"));
   EXPECT_EQ(ErrorOf([&] { package.AddFile(W(root.path("a")), nullptr, nullptr); }), 10);
   EXPECT_EQ(ErrorOf([&] { package.RemoveFile(u"a"); }), 10);
}

/* Hostile and damaged containers: the walk or the extraction ends as it should. */
TEST(CBzipPackageTest, DamagedContainersEndTheWalkOrTheExtraction)
{
   TempRoot root;
   std::string a = Entry("a", {"AAA"}, 0, 3);
   std::string b = Entry("b", {"BB"}, 0, 2);
   std::string c = Entry("c", {"C"}, 0, 1);
   auto flip = [](std::string e, size_t fromEnd) {
      e[e.size() - fromEnd] ^= 1;
      return e;
   };
   std::string hugeChunk;   /* a stored chunk announcing more than a block */
   {
      std::string e;
      PutLe(e, 1, 4);
      PutLe(e, 'h', 2);
      PutLe(e, 0x7FFFFFF0u, 4);
      e += "x";
      uint8_t trailer[44];
      CBzipPackage::BuildTrailer(e.size(), 0, CBzipPackage::kChunkSize, 1, trailer);
      hugeChunk = e + std::string(reinterpret_cast<char *>(trailer), 44);
   }
   std::string hugeName;    /* a name length of 0x7FFFFFFF */
   {
      std::string e;
      PutLe(e, 0x7FFFFFFF, 4);
      PutLe(e, 'n', 2);
      uint8_t trailer[44];
      CBzipPackage::BuildTrailer(e.size(), 0, CBzipPackage::kChunkSize, 0, trailer);
      hugeName = e + std::string(reinterpret_cast<char *>(trailer), 44);
   }
   std::string before;      /* an entry length that reaches before the container */
   {
      uint8_t trailer[44];
      CBzipPackage::BuildTrailer(1000, 0, CBzipPackage::kChunkSize, 0, trailer);
      before = std::string(reinterpret_cast<char *>(trailer), 44);
   }
   const struct {
      const char *label;
      std::string bytes;
      std::vector<CString> names;
      const char16_t *extract;
      int32_t extractError;
   } cases[] = {
      {"intact", a + b + c, {u"a", u"b", u"c"}, u"b", 0},
      {"last trailer damaged", a + b + flip(c, 3), {}, nullptr, 0},
      {"middle trailer damaged", a + flip(b, 3) + c, {u"c"}, u"c", 0},
      {"chunk size 0xFFFFFFFF", a + Entry("z", {}, 0, 0, 0xFFFFFFFF), {}, nullptr, 0},
      {"chunk size 0", a + Entry("z", {}, 0, 0, 0), {}, nullptr, 0},
      {"name length 0x7FFFFFFF", a + hugeName, {}, nullptr, 0},
      {"entry before the container", before, {}, nullptr, 0},
      {"stored chunk over a block", a + hugeChunk, {u"a", u"h"}, u"h", 13},
      {"compressed chunk not bzip2", a + Entry("q", {"garbage"}, 1, 7), {u"a", u"q"}, u"q", 14},
   };
   int n = 0;
   for (const auto &t : cases) {
      std::string path = root.path("case" + std::to_string(n++) + ".pak");
      ASSERT_TRUE(TestSupport_WriteFile(path, t.bytes));
      CBzipPackage package;
      package.OpenPackage(W(path), 0);
      EXPECT_EQ(Names(package), t.names) << t.label;
      if (t.extract != nullptr) {
         EXPECT_EQ(Extract(package, t.extract, root.path("x.out")), t.extractError) << t.label;
      }
   }
}

/* The calling thread held to one processor for its life, so that an
 * extraction started on it unpacks on no thread but its own. */
class OneCore {
public:
   OneCore()
   {
      EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
         if (CPU_ISSET(cpu, &saved_)) {
            CPU_SET(cpu, &one);
            break;
         }
      }
      EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
   }
   ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
   cpu_set_t saved_;
};

/* What an extraction ends with: its error, the output's bytes, the counts
 * the progress function saw (it answers false at call answerFalseAt). */
struct Outcome {
   int32_t id = 0;
   uint32_t code = 0;
   std::string payload;
   std::string bytes;
   std::vector<uint64_t> counts;
   bool operator==(const Outcome &o) const
   {
      return id == o.id && code == o.code && payload == o.payload && bytes == o.bytes &&
             counts == o.counts;
   }
};

struct Recorder {
   std::vector<uint64_t> counts;
   int answerFalseAt = -1;
};

bool
Record(void *context, const char16_t *, uint64_t count, uint64_t)
{
   Recorder *r = static_cast<Recorder *>(context);
   r->counts.push_back(count);
   return static_cast<int>(r->counts.size()) - 1 != r->answerFalseAt;
}

Outcome
ExtractOutcome(CBzipPackage &package, const char16_t *name, const std::string &path,
               int answerFalseAt = -1)
{
   Outcome o;
   Recorder recorder;
   recorder.answerFalseAt = answerFalseAt;
   PlatFile *out = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                   PLAT_FILE_SHARE_READ, PLAT_CREATE_ALWAYS, 0);
   EXPECT_NE(out, nullptr);
   try {
      package.GetFile(name, out, Record, &recorder);
   } catch (const CFatalException &e) {
      o.id = e.GetErrorId();
      o.code = e.GetWindowsError();
      o.payload = CStr::ToUtf8(e.GetPayloadOne());
   }
   PlatFile_Close(out);
   o.bytes = TestSupport_ReadFile(path);
   o.counts = std::move(recorder.counts);
   return o;
}

/* count blocks of chunkSize bytes (the last a third of one), each unlike the
 * others, and their bzip2 streams. */
struct Blocks {
   std::vector<std::string> plain;
   std::vector<std::string> packed;
   std::string All(size_t first, size_t end) const
   {
      std::string out;
      for (size_t i = first; i < end; i++) {
         out += plain[i];
      }
      return out;
   }
};

std::string
Bzip(const std::string &plain)
{
   std::vector<char> packed(plain.size() + plain.size() / 50 + 600);
   unsigned int size = static_cast<unsigned int>(packed.size());
   EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char *>(plain.data()),
                                      static_cast<unsigned int>(plain.size()), 9, 0, 30),
             BZ_OK);
   return std::string(packed.data(), size);
}

Blocks
MakeBlocks(size_t count, uint32_t chunkSize, uint32_t seed)
{
   Blocks b;
   std::mt19937 gen(seed);
   for (size_t i = 0; i < count; i++) {
      std::string plain(i + 1 == count ? chunkSize / 3 : chunkSize, '\0');
      for (char &c : plain) {
         c = static_cast<char>('a' + gen() % 16);
      }
      b.plain.push_back(plain);
      b.packed.push_back(Bzip(plain));
   }
   return b;
}

/* The offset of chunk index's length field in an entry made by Entry. */
size_t
ChunkOffset(const std::string &name, const std::vector<std::string> &chunks, size_t index)
{
   size_t at = 4 + 2 * name.size();
   for (size_t i = 0; i < index; i++) {
      at += 4 + chunks[i].size();
   }
   return at;
}

/* Many chunks unpack on several threads: the output, the progress calls and
 * the sizes are those of the same extraction held to one core, and those of
 * each chunk unpacked by itself in turn. */
TEST(CBzipPackageTest, ManyChunksExtractAlikeOnManyCoresAndOnOne)
{
   TempRoot root;
   constexpr uint32_t kSmall = 4096;
   Blocks many = MakeBlocks(150, kSmall, 7);
   std::string whole = many.All(0, many.plain.size());
   std::string container = root.path("many.pak");
   /* A file of four chunks from the packer itself, and a stored one. */
   std::string big = Pattern(3 * CBzipPackage::kChunkSize + 5, 11, false);
   for (size_t i = 0; i < big.size(); i += 3) {
      big[i] = 'q';   /* some of it compresses */
   }
   ASSERT_TRUE(TestSupport_WriteFile(root.path("big.bin"), big));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("plain.bin"), Pattern(1500000, 12, true)));
   ASSERT_TRUE(TestSupport_WriteFile(
      container, Entry("many.bin", many.packed, 1, whole.size(), kSmall)));
   {
      CBzipPackage writer;
      writer.OpenPackage(W(container), 1);
      writer.AddFile(W(root.path("big.bin")), nullptr, nullptr);
      writer.SetCompress(false);
      writer.AddFile(W(root.path("plain.bin")), nullptr, nullptr);
      writer.ClosePackage();
   }
   std::vector<uint64_t> manyCounts{0};
   for (const std::string &p : many.plain) {
      manyCounts.push_back(p.size());
   }
   const uint64_t mib = CBzipPackage::kChunkSize;
   const struct {
      const char16_t *name;
      std::string bytes;
      std::vector<uint64_t> counts;
   } entries[] = {
      {u"many.bin", whole, manyCounts},
      {u"big.bin", big, {0, mib, mib, mib, 5}},
      {u"plain.bin", TestSupport_ReadFile(root.path("plain.bin")), {0, mib, 1500000 - mib}},
      {u"many.bin", whole, manyCounts},   /* again, after the others used the buffers */
   };
   CBzipPackage package;
   package.OpenPackage(W(container), 0);
   std::vector<Outcome> wide;
   for (const auto &e : entries) {
      wide.push_back(ExtractOutcome(package, e.name, root.path("wide.out")));
      EXPECT_EQ(wide.back().id, 0) << CStr::ToUtf8(e.name);
      EXPECT_TRUE(wide.back().bytes == e.bytes) << CStr::ToUtf8(e.name);
      EXPECT_EQ(wide.back().counts, e.counts) << CStr::ToUtf8(e.name);
   }
   OneCore one;
   for (size_t i = 0; i < std::size(entries); i++) {
      EXPECT_TRUE(ExtractOutcome(package, entries[i].name, root.path("one.out")) == wide[i])
         << CStr::ToUtf8(entries[i].name);
   }
}

/* A chunk that fails in the middle of many fails the extraction as it does
 * on one core: the chunks before it are written and reported, nothing after
 * it, and the error is the first one met in the entry's order. */
TEST(CBzipPackageTest, AFaultyChunkAmongManyFailsAsOnOneCore)
{
   TempRoot root;
   constexpr uint32_t kSmall = 4096;
   constexpr size_t kCount = 60;
   Blocks blocks = MakeBlocks(kCount, kSmall, 5);
   const std::string total = blocks.All(0, kCount);
   std::string container = root.path("faulty.pak");
   std::string packagePath = container;
   auto garbage = [&](std::vector<std::string> &chunks, size_t at) { chunks[at] = "BZh9garbage"; };
   auto overlong = [&](std::vector<std::string> &chunks, size_t at) {
      chunks[at] = Bzip(std::string(kSmall + 1, 'o'));   /* unpacks past the chunk size */
   };
   const struct {
      const char *label;
      size_t bad;                 /* index of the first faulty chunk */
      int answerFalseAt;          /* -1: never cancels */
      std::function<void(std::vector<std::string> &)> damage;
      bool lengthPastTheEntry;    /* the bad chunk's length runs past the trailer instead */
      int32_t id;
      uint32_t code;
      bool payloadIsEntry;        /* else the package path */
   } cases[] = {
      {"not bzip2 in the middle", 30, -1, [&](auto &c) { garbage(c, 30); }, false, 14,
       static_cast<uint32_t>(BZ_DATA_ERROR), false},
      {"unpacks past its chunk size", 31, -1, [&](auto &c) { overlong(c, 31); }, false, 14,
       static_cast<uint32_t>(BZ_OUTBUFF_FULL), false},
      {"length past the entry", 29, -1, nullptr, true, 13, 1392, true},
      {"bad stream before a bad length", 20, -1, [&](auto &c) { garbage(c, 20); }, true, 14,
       static_cast<uint32_t>(BZ_DATA_ERROR), false},
      {"the first chunk", 0, -1, [&](auto &c) { garbage(c, 0); }, false, 14,
       static_cast<uint32_t>(BZ_DATA_ERROR), false},
      {"the last chunk", kCount - 1, -1, [&](auto &c) { garbage(c, kCount - 1); }, false, 14,
       static_cast<uint32_t>(BZ_DATA_ERROR), false},
      {"cancelled in the middle", 25, 25, nullptr, false, 29, 0, false},
   };
   for (const auto &t : cases) {
      std::vector<std::string> chunks = blocks.packed;
      if (t.damage) {
         t.damage(chunks);
      }
      std::string entry = Entry("f", chunks, 1, total.size(), kSmall);
      if (t.lengthPastTheEntry) {
         /* The length of a chunk just behind the bad one (read ahead of
          * its writes) when that one is damaged too, else of the bad one. */
         size_t at = ChunkOffset("f", chunks, t.damage ? t.bad + 2 : t.bad);
         entry[at + 3] = 0x7f;
      }
      ASSERT_TRUE(TestSupport_WriteFile(container, entry));
      CBzipPackage package;
      package.OpenPackage(W(container), 0);
      Outcome wide = ExtractOutcome(package, u"f", root.path("wide.out"), t.answerFalseAt);
      EXPECT_EQ(wide.id, t.id) << t.label;
      EXPECT_EQ(wide.code, t.code) << t.label;
      if (t.id != 29) {
         EXPECT_EQ(wide.payload, t.payloadIsEntry ? "f" : packagePath) << t.label;
      }
      EXPECT_TRUE(wide.bytes == blocks.All(0, t.bad)) << t.label << ": " << wide.bytes.size();
      std::vector<uint64_t> counts{0};
      for (size_t i = 0; i < t.bad; i++) {
         counts.push_back(blocks.plain[i].size());
      }
      EXPECT_EQ(wide.counts, counts) << t.label;
      OneCore one;
      EXPECT_TRUE(ExtractOutcome(package, u"f", root.path("one.out"), t.answerFalseAt) == wide)
         << t.label;
   }
}

TEST(CBzipPackageTest, RemovingMovesTheRestDownAndReloads)
{
   TempRoot root;
   std::string path = root.path("r.pak");
   ASSERT_TRUE(TestSupport_WriteFile(path, Entry("a", {"AAA"}, 0, 3) + Entry("b", {"BB"}, 0, 2) +
                                              Entry("c", {"C"}, 0, 1)));
   CBzipPackage package;
   package.OpenPackage(W(path), 1);
   package.RemoveFile(u"B");
   package.RemoveFile(u"absent");
   package.RemoveFile(nullptr);
   EXPECT_EQ(Names(package), (std::vector<CString>{u"a", u"c"}));
   EXPECT_EQ(Extract(package, u"c", root.path("c.out")), 0);
   EXPECT_EQ(TestSupport_ReadFile(root.path("c.out")), "C");
   package.ClosePackage();
   EXPECT_EQ(TestSupport_ReadFile(path), Entry("a", {"AAA"}, 0, 3) + Entry("c", {"C"}, 0, 1));
}

/* This host's program carries the position in its ".pqpkgpos" section. */
TEST(CBzipPackageTest, TheProgramReceivesItsFirstContainerInItsCarrier)
{
   TempRoot root;
   std::string base = root.path("Setup.exe");
   ASSERT_TRUE(CPath::CopyTo(W(PQ_BOOTSTRAPPER), W(base), true));
   uint64_t size = 0;
   ASSERT_TRUE(CPath::GetSize(W(base), size));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("only.txt"), "only"));

   PlatFile *f = PlatFile_Create(base.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                 PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(f, nullptr);
   PackageCarrierReader reader{size,
                               [](void *ctx, uint64_t off, void *buf, uint32_t n) {
                                  uint32_t done = 0;
                                  return PlatFile_ReadAt(static_cast<PlatFile *>(ctx), buf, n,
                                                         off, &done) &&
                                         done == n;
                               },
                               f};
   uint64_t carrier = 0;
   ASSERT_EQ(PackageCarrier_Find(reader, true, &carrier), PACKAGE_CARRIER_FOUND);
   PlatFile_Close(f);

   {
      CBzipPackage readOnly;
      readOnly.OpenPackage(W(base), 0);
      EXPECT_TRUE(Names(readOnly).empty());
   }
   uint64_t unchanged = 0;
   ASSERT_TRUE(CPath::GetSize(W(base), unchanged));
   EXPECT_EQ(unchanged, size);
   {
      CBzipPackage package;
      package.OpenPackage(W(base), 1);
      EXPECT_EQ(package.GetPackagePosition(), size);
      package.AddFile(W(root.path("only.txt")), nullptr, nullptr);
      package.ClosePackage();
   }
   std::string bytes = TestSupport_ReadFile(base);
   uint64_t position = 0, end = 0;
   std::memcpy(&position, bytes.data() + carrier, 8);
   std::memcpy(&end, bytes.data() + size, 8);
   EXPECT_EQ(position, size);
   EXPECT_EQ(end, bytes.size());
   {
      CBzipPackage package;
      package.OpenPackage(W(base), 1);
      EXPECT_EQ(Names(package), std::vector<CString>{u"only.txt"});
      package.RemoveFile(u"only.txt");
      package.ClosePackage();
   }
   bytes = TestSupport_ReadFile(base);
   ASSERT_EQ(bytes.size(), size + 8);
   std::memcpy(&end, bytes.data() + size, 8);
   EXPECT_EQ(end, size + 8);
}

}  // namespace

namespace {

TEST(CPathCopyTest, CopiesReplaceOnlyWhenAsked)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("a"), "first"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("b"), "old contents"));
   EXPECT_FALSE(CPath::CopyTo(W(root.path("a")), W(root.path("b")), false));
   EXPECT_EQ(TestSupport_ReadFile(root.path("b")), "old contents");
   EXPECT_TRUE(CPath::CopyTo(W(root.path("a")), W(root.path("b")), true));
   EXPECT_EQ(TestSupport_ReadFile(root.path("b")), "first");
   EXPECT_FALSE(CPath::CopyTo(W(root.path("none")), W(root.path("c")), true));
}

}  // namespace
