/*
 * toviPEImage_test.cpp --
 *
 *    The host PE image reader against small PE32 files written by
 *    tests/tovi/peFixtures.py, whose expectations pefile (the independent
 *    reader) gives: sections, relocations, CodeView records and the bytes
 *    of a relocated image; and truncated or garbled copies of them.
 */

#include "lib/tovi/toviPEImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platFile.h"

namespace {

std::string fixtureDir;
std::vector<std::vector<std::string>> facts;

std::vector<uint8_t>
Unhex(const std::string &hex)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
   }
   return out;
}

std::vector<uint8_t>
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void
WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

uint32_t
Num(const std::string &s)
{
   return (uint32_t)std::stoul(s, nullptr, 0);
}

class PEImageTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      const char *tmp = getenv("TMPDIR");
      std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/tovipe.XXXXXX";
      ASSERT_NE(mkdtemp(templ.data()), nullptr);
      fixtureDir = templ;
      std::string cmd = std::string(PQ_DEBIAN_PYTHON) + " " + PE_FIXTURES_SCRIPT + " " +
                        fixtureDir;
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
      std::ifstream in(fixtureDir + "/expect.txt");
      std::string line;
      while (std::getline(in, line)) {
         std::istringstream words(line);
         std::vector<std::string> fact;
         std::string w;
         while (words >> w) {
            fact.push_back(w);
         }
         facts.push_back(fact);
      }
      ASSERT_FALSE(facts.empty());
   }
   static void TearDownTestSuite() { std::filesystem::remove_all(fixtureDir); }

   static std::string Path(const std::string &name) { return fixtureDir + "/" + name; }
   static std::vector<std::vector<std::string>> Facts(const char *kind, const std::string &file)
   {
      std::vector<std::vector<std::string>> out;
      for (const auto &f : facts) {
         if (f[0] == kind && f[1] == file) {
            out.push_back(f);
         }
      }
      return out;
   }
};

TEST_F(PEImageTest, SectionsAgreeWithPefile)
{
   for (const char *file : {"rsds.dll", "nb10.dll"}) {
      TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path(file).c_str(), 0);
      ASSERT_NE(image, nullptr) << file;
      auto sections = Facts("section", file);
      ASSERT_EQ(image->numSections, sections.size());
      for (size_t i = 0; i < sections.size(); i++) {
         const uint8_t *s = image->sections + i * TOVI_PE_SECTION_HEADER_SIZE;
         EXPECT_EQ(std::string((const char *)s, strnlen((const char *)s, 8)), sections[i][2]);
         uint32_t field[5];
         memcpy(&field[0], s + 12, 4);   /* VirtualAddress */
         memcpy(&field[1], s + 8, 4);    /* VirtualSize */
         memcpy(&field[2], s + 20, 4);   /* PointerToRawData */
         memcpy(&field[3], s + 16, 4);   /* SizeOfRawData */
         memcpy(&field[4], s + 36, 4);   /* Characteristics */
         for (int k = 0; k < 5; k++) {
            EXPECT_EQ(field[k], Num(sections[i][3 + k])) << file << " " << i << " " << k;
         }
      }
      EXPECT_EQ(image->preferredBase, 0x10000000u);
      EXPECT_EQ(image->actualBase, 0x10000000u);
      EXPECT_FALSE(image->relocsStripped);
      TOVIPEImage_Close(image);
   }
}

TEST_F(PEImageTest, CodeViewRecordsAgreeWithPefile)
{
   for (const char *file : {"rsds.dll", "nb10.dll"}) {
      /* Loaded elsewhere: the record is found at the actual base. */
      TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path(file).c_str(), 0x30000000);
      ASSERT_NE(image, nullptr);
      auto cv = Facts("codeview", file);
      ASSERT_EQ(cv.size(), 1u);
      uint32_t dir, dirSize, addr = 0, size = 0;
      ASSERT_TRUE(TOVIPEImage_GetDebugDirectory(image, &dir, &dirSize));
      ASSERT_TRUE(TOVIPEImage_FindCodeView(image, dir, dirSize, true, &addr, &size))
         << image->message;
      EXPECT_EQ(addr, 0x30000000 + Num(cv[0][2]));
      EXPECT_EQ(size, Num(cv[0][3]));
      std::vector<uint8_t> bytes(size);
      ASSERT_TRUE(TOVIPEImage_Read(image, bytes.data(), addr, size, false));
      EXPECT_EQ(bytes, Unhex(cv[0][4]));
      TOVIPEImage_Close(image);
   }
}

TEST_F(PEImageTest, DebugDirectorySizes)
{
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path("rsds.dll").c_str(), 0);
   ASSERT_NE(image, nullptr);
   uint32_t dir, dirSize, addr, size;
   ASSERT_TRUE(TOVIPEImage_GetDebugDirectory(image, &dir, &dirSize));
   EXPECT_EQ(dirSize, 56u);   /* the CodeView entry is the second */
   for (uint32_t bad : {0u, 27u, 30u}) {
      EXPECT_FALSE(TOVIPEImage_FindCodeView(image, dir, bad, true, &addr, &size));
      EXPECT_STREQ(image->message, "Debug data directory size invalid");
   }
   /* Only the first entry, which is not CodeView. */
   EXPECT_FALSE(TOVIPEImage_FindCodeView(image, dir, 28, true, &addr, &size));
   EXPECT_STREQ(image->message, "No useable debug data was found");
   /* Guest memory is the debuggee view's to read. */
   EXPECT_FALSE(TOVIPEImage_FindCodeView(image, dir, 56, false, &addr, &size));
   EXPECT_STREQ(image->message, "Failed to read debug data directory entry");
   TOVIPEImage_Close(image);
}

TEST_F(PEImageTest, RelocatedReadsEqualPefile)
{
   auto relocated = Facts("relocated", "rsds.dll");
   ASSERT_EQ(relocated.size(), 3u);
   for (const auto &r : relocated) {
      uint32_t base = Num(r[2]);
      TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path("rsds.dll").c_str(), base);
      ASSERT_NE(image, nullptr);
      uint32_t rva = Num(r[3]);
      uint32_t length = Num(r[4]);
      std::vector<uint8_t> expect = Unhex(r[5]);
      std::vector<uint8_t> got(length);
      ASSERT_TRUE(TOVIPEImage_ReadRelocated(image, got.data(), base + rva, length, false))
         << image->message;
      EXPECT_EQ(got, expect) << r[2] << " " << r[3];
      TOVIPEImage_Close(image);
   }
}

TEST_F(PEImageTest, PartialDwordsPatchOnlyTheirBytesInside)
{
   auto relocs = Facts("reloc", "rsds.dll");
   ASSERT_FALSE(relocs.empty());
   auto relocated = Facts("relocated", "rsds.dll");
   const uint32_t base = 0x20000000;
   std::vector<uint8_t> whole = Unhex(relocated[0][5]);   /* .text at 0x20000000 */
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path("rsds.dll").c_str(), base);
   ASSERT_NE(image, nullptr);
   uint32_t target = Num(relocs[1][2]);   /* a dword inside .text */
   struct Case {
      int32_t start;    /* relative to the dword */
      uint32_t length;
   } cases[] = {{-2, 2}, {-2, 4}, {2, 2}, {2, 8}, {1, 2}, {-3, 4}, {0, 4}, {-4, 4}, {4, 4}};
   for (const Case &c : cases) {
      uint32_t rva = target + c.start;
      std::vector<uint8_t> got(c.length);
      ASSERT_TRUE(TOVIPEImage_ReadRelocated(image, got.data(), base + rva, c.length, true));
      std::vector<uint8_t> expect(whole.begin() + (rva - 0x1000),
                                  whole.begin() + (rva - 0x1000) + c.length);
      EXPECT_EQ(got, expect) << c.start << " " << c.length;
   }
   /* Two bytes before the dword: the unrelocated bytes are the file's. */
   std::vector<uint8_t> plain(2), moved(2);
   ASSERT_TRUE(TOVIPEImage_Read(image, plain.data(), base + target - 2, 2, true));
   ASSERT_TRUE(TOVIPEImage_ReadRelocated(image, moved.data(), base + target - 2, 2, true));
   EXPECT_EQ(plain, moved);
   TOVIPEImage_Close(image);
}

TEST_F(PEImageTest, CodeOnlyReadsStopAtData)
{
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path("rsds.dll").c_str(), 0);
   ASSERT_NE(image, nullptr);
   std::vector<uint8_t> buf(32);
   uint32_t crossing = 0x10000000 + 0x2000 - 16;   /* the end of .text into .data */
   EXPECT_FALSE(TOVIPEImage_Read(image, buf.data(), crossing, 32, true));
   EXPECT_STREQ(image->message, "At least one of the requested bytes does not exist in any "
                                "section in this PE image");
   EXPECT_TRUE(TOVIPEImage_Read(image, buf.data(), crossing, 32, false));
   EXPECT_EQ(memcmp(buf.data() + 16, "datadata", 8), 0);
   EXPECT_EQ(image->message, nullptr);
   /* Below the image and in the headers: in no section. */
   EXPECT_FALSE(TOVIPEImage_Read(image, buf.data(), 0x0FFFFFF0, 4, false));
   EXPECT_FALSE(TOVIPEImage_Read(image, buf.data(), 0x10000000, 4, false));
   TOVIPEImage_Close(image);
}

TEST_F(PEImageTest, StrippedAndPreferredBase)
{
   /* At its preferred base a stripped file reads without relocation. */
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(Path("stripped.dll").c_str(), 0x10000000);
   ASSERT_NE(image, nullptr);
   EXPECT_TRUE(image->relocsStripped);
   EXPECT_EQ(image->relocDirSize, -1);
   std::vector<uint8_t> buf(64);
   EXPECT_TRUE(TOVIPEImage_ReadRelocated(image, buf.data(), 0x10001000, 64, true));
   TOVIPEImage_Close(image);
   image = TOVIPEImage_OpenUtf8(Path("stripped.dll").c_str(), 0x20000000);
   ASSERT_NE(image, nullptr);
   EXPECT_FALSE(TOVIPEImage_ReadRelocated(image, buf.data(), 0x20001000, 64, true));
   EXPECT_STREQ(image->message, "PE file is stripped from relocations. It must either be "
                                "loaded at preferred address or not at all");
   TOVIPEImage_Close(image);
}

/* Byte edits of rsds.dll and the message that refuses each (at open or at the read). */
TEST_F(PEImageTest, MalformedFilesAreRefused)
{
   const std::vector<uint8_t> good = ReadFile(Path("rsds.dll"));
   ASSERT_GT(good.size(), 0x1800u);
   auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
   const size_t lfanew = 0x80;
   const size_t sectionTable = lfanew + 248;
   struct Case {
      const char *what;
      std::function<void(std::vector<uint8_t> &)> edit;
      const char *openMessage;      /* NULL: opens */
      const char *readMessage;      /* relocated read of .text at another base */
   } cases[] = {
      {"empty", [](auto &b) { b.clear(); }, "Cannot create a mapping of the PE file", nullptr},
      {"no MZ", [](auto &b) { b[0] = 'X'; }, "No valid DOS header found", nullptr},
      {"short DOS header", [](auto &b) { b.resize(40); }, "No valid DOS header found", nullptr},
      {"e_lfanew past the file", [&](auto &b) { put32(b, 0x3C, 0x7FFFFFF0); }, "Not a PE file",
       nullptr},
      {"e_lfanew past the header view", [&](auto &b) { put32(b, 0x3C, 4090); }, "Not a PE file",
       nullptr},
      {"cut in the optional header", [&](auto &b) { b.resize(lfanew + 100); }, "Not a PE file",
       nullptr},
      {"no PE signature", [&](auto &b) { b[lfanew + 1] = 'X'; }, "Not a PE file", nullptr},
      {"other machine", [&](auto &b) { b[lfanew + 4] = 0x64; b[lfanew + 5] = 0x86; },
       "Not a x86 PE file", nullptr},
      {"PE32+", [&](auto &b) { b[lfanew + 25] = 0x02; },
       "Bitness of file does not match the bitness of this application", nullptr},
      {"section table past the end",
       [&](auto &b) { b[lfanew + 6] = 0xFF; b[lfanew + 7] = 0xFF; },
       "Failed to map in section descriptors", nullptr},
      {"cut in the section table", [&](auto &b) { b.resize(sectionTable + 60); },
       "Failed to map in section descriptors", nullptr},
      {"raw data past the end", [&](auto &b) { put32(b, sectionTable + 20, 0xFFFFF000); },
       nullptr, "Cannot map in a piece of the PE file."},
      {"cut in .text", [&](auto &b) { b.resize(0x600); }, nullptr,
       "Cannot map in a piece of the PE file."},
      {"relocation block too short", [&](auto &b) { put32(b, 0x1800 + 4, 4); }, nullptr,
       "Cannot read relocs"},
      {"relocation block past the directory", [&](auto &b) { put32(b, 0x1800 + 4, 0x10000); },
       nullptr, "Cannot read relocs"},
      {"relocation directory past the file",
       [&](auto &b) { put32(b, lfanew + 24 + 96 + 5 * 8 + 4, 0x100000); }, nullptr,
       "Cannot read relocs"},
      {"relocation directory of 4 GiB",
       [&](auto &b) { put32(b, lfanew + 24 + 96 + 5 * 8 + 4, 0xFFFFFFFF); }, nullptr,
       "Cannot read relocs"},
      {"unknown relocation type", [&](auto &b) { b[0x1800 + 9] = 0xA0; }, nullptr,
       "Unknown relocation type found"},
   };
   for (const Case &c : cases) {
      std::vector<uint8_t> bytes = good;
      c.edit(bytes);
      std::string path = Path("edited.dll");
      WriteFile(path, bytes);
      const char *message = "unset";
      TOVIPEImage *image = TOVIPEImage_OpenUtf8(path.c_str(), 0x20000000, &message);
      if (c.openMessage != nullptr) {
         EXPECT_EQ(image, nullptr) << c.what;
         EXPECT_STREQ(message, c.openMessage) << c.what;
         TOVIPEImage_Close(image);
         continue;
      }
      ASSERT_NE(image, nullptr) << c.what << ": " << message;
      std::vector<uint8_t> buf(0x1000);
      EXPECT_FALSE(TOVIPEImage_ReadRelocated(image, buf.data(), 0x20001000, 0x1000, true))
         << c.what;
      EXPECT_STREQ(image->message, c.readMessage) << c.what;
      TOVIPEImage_Close(image);
   }
   const char *message = nullptr;
   EXPECT_EQ(TOVIPEImage_OpenUtf8(Path("missing.dll").c_str(), 0, &message), nullptr);
   EXPECT_STREQ(message, "Cannot open the PE file");
   EXPECT_EQ(TOVIPEImage_OpenUtf8(Path("pe64.dll").c_str(), 0, &message), nullptr);
   EXPECT_STREQ(message, "Bitness of file does not match the bitness of this application");
}

TEST_F(PEImageTest, WidePathAndSharing)
{
   std::string path = Path("rsds.dll");
   std::u16string wide(path.begin(), path.end());
   TOVIPEImage *image = TOVIPEImage_Open(wide.c_str(), 0);
   ASSERT_NE(image, nullptr);
   /* The file stays open for others to write and delete. */
   PlatFile *other = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                     PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE |
                                        PLAT_FILE_SHARE_DELETE,
                                     PLAT_OPEN_EXISTING, 0);
   EXPECT_NE(other, nullptr);
   PlatFile_Close(other);
   TOVIPEImage_Close(image);
}

}  // namespace
