/*
 * sparseGrain_test.cpp --
 *
 *    Tests of compressed grains: what the system deflates, Python's zlib
 *    inflates to the same bytes, and what Python's zlib deflates, the
 *    system reads back (whole, from inside the grain, at the end of the
 *    file); the marker must name the grain; encrypted grains authenticate.
 */
#include "disklib/sparseGrain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibTestUtil.h"
#include "testsupport/tempRoot.h"

namespace {

// Exercises compressed grains through a real temporary file, with Python's zlib as an independent
// peer in both directions. The fixture opens the file once; its helpers write a grain through the
// compress and write calls and read it back through the callback interface, while some tests
// replace the file's contents directly to build foreign or damaged records. Those reads still use
// the handle opened in SetUp, so a rewrite has to change that same file. Disk sectors are
// multiples of the 128-sector grain, while file sectors follow from the compressed sizes.
constexpr uint64_t GRAIN_SECTORS = 128;
constexpr size_t GRAIN_BYTES = GRAIN_SECTORS * 512;

// Each 97-byte period is a run of 60 equal letters followed by 37 varying bytes. The seed only
// shifts the letters: seed 1 starts with 'b', seed 2 with 'c', so grains with nearby seeds differ.
std::string
GrainData(unsigned seed)
{
   std::string s(GRAIN_BYTES, '\0');
   for (size_t i = 0; i < s.size(); i++) {
      /* Compressible but not trivial: runs of text with a changing counter. */
      s[i] = (i % 97 < 60) ? (char)('a' + (i / 97 + seed) % 26) : (char)(i * 31 >> 3);
   }
   return s;
}

// Also false when python3 exists but cannot import zlib; the interoperability tests then skip
// instead of failing.
bool
HavePython()
{
   return system("python3 -c 'import zlib' >/dev/null 2>&1") == 0;
}

struct ReadResult {
   int calls = 0;
   uint64_t bytes = 0;
   uint32_t used = 0;
   // Starts at a value that no test expects, so a callback that never ran cannot pass for a
   // success.
   AioMgrError result = 0xFFFF;
};

void
RecordRead(void *data, uint64_t, uint64_t bytes, uint32_t used, AioMgrError result)
{
   ReadResult *r = static_cast<ReadResult *>(data);
   r->calls++;
   r->bytes = bytes;
   r->used = used;
   r->result = result;
}

class SparseGrainTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      deflate_ = SparseCompressor_Lookup(SPARSE_COMPRESS_DEFLATE);
      ASSERT_NE(deflate_, nullptr);
      path_ = root_.path("compressed-grains.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(path_, ""));
      ASSERT_EQ(AioMgr_Open(&file_, path_.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0, "Simple"),
                AIOMGR_SUCCESS);
   }
   void TearDown() override
   {
      // The file is closed while the library is still initialised, the reverse of the order in
      // SetUp.
      AioMgr_Close(file_);
      DiskLib_Exit();
   }

   /* Compresses data as the grain of diskSector and writes it at fileSector. */
   uint32_t WriteGrain(const std::string &data, uint64_t diskSector, uint64_t fileSector,
                       bool markers, const DiskLibKey *key = nullptr)
   {
      // The scatter list takes a non-const pointer, so the const input is copied first.
      std::string copy = data;
      // Two halves of 32768 bytes make the compressor carry one stream across an entry boundary.
      AioMgrIovec e[2] = {{copy.data(), (uint32_t)(copy.size() / 2)},
                          {copy.data() + copy.size() / 2, (uint32_t)(copy.size() / 2)}};
      SparseGrainWrite *w = nullptr;
      uint32_t used = 0;
      EXPECT_EQ(SparseGrain_Compress(deflate_, key, diskSector, e, 2, GRAIN_SECTORS, markers,
                                     &used, &w),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(w->length, used * 512u);
      // Without a completion the result comes back directly. The call also frees w, so w must not
      // be used after it.
      EXPECT_EQ(SparseGrain_WriteCompressed(w, file_, fileSector, nullptr, nullptr),
                AIOMGR_SUCCESS);
      return used;
   }

   ReadResult ReadGrain(std::string *out, uint64_t fileSector, uint64_t diskSector,
                        uint64_t offset, uint64_t bytes, bool markers,
                        const DiskLibKey *key = nullptr)
   {
      // The fill pattern shows whether a refused read left the buffer alone.
      out->assign(bytes, '\x77');
      AioMgrIovec e = {out->data(), (uint32_t)bytes};
      // Measured anew on each call, so the end sector follows earlier writes. Only whole sectors
      // count, which is why hand-made records must be padded.
      uint64_t size = TestSupport_ReadFile(path_).size();
      ReadResult r;
      EXPECT_EQ(SparseGrain_ReadCompressed(deflate_, key, file_, &e, 1, fileSector, size / 512,
                                           GRAIN_SECTORS, diskSector, offset, bytes, RecordRead,
                                           &r, markers),
                AIOMGR_ACCEPTED);
      // Checking right after the call relies on the callback having run before the read returned;
      // r is a local that the callback writes to.
      EXPECT_EQ(r.calls, 1);
      return r;
   }

   TempRoot root_;
   const SparseCompressor *deflate_ = nullptr;
   std::string path_;
   AioMgrFile *file_ = nullptr;
};

TEST_F(SparseGrainTest, PythonInflatesWhatTheSystemDeflates)
{
   if (!HavePython()) {
      GTEST_SKIP() << "no python3 with zlib";
   }
   std::string data = GrainData(1);
   uint32_t used = WriteGrain(data, 0x1234, 0, true);
   std::string file = TestSupport_ReadFile(path_);
   ASSERT_EQ(file.size(), used * 512u);
   uint64_t marker = 0;
   // Copies the bytes in host order, so the comparison expects a little-endian host, as does the
   // length below.
   memcpy(&marker, file.data(), 8);
   EXPECT_EQ(marker, 0x1234u);
   uint32_t length = 0;
   memcpy(&length, file.data() + 8, 4);
   // Equality of stream end and file size is allowed. The check also protects the substr below,
   // which throws when its start lies past the end.
   ASSERT_LT(12 + length, file.size() + 1);
   EXPECT_EQ(file.substr(12 + length), std::string(file.size() - 12 - length, '\0'));
   EXPECT_LT(length, GRAIN_BYTES / 2) << "the data is compressible";

   std::string stream = root_.path("stream.z");
   std::string inflated = root_.path("inflated.bin");
   ASSERT_TRUE(TestSupport_WriteFile(stream, file.substr(12, length)));
   // With -c the script's first argument is argv[1], the stream, and the second is the output
   // path. Decompressing the whole stream also verifies its zlib checksum.
   std::string cmd = "python3 -c \"import sys, zlib; "
                     "open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read()))\" '" +
                     stream + "' '" + inflated + "'";
   ASSERT_EQ(system(cmd.c_str()), 0);
   EXPECT_EQ(TestSupport_ReadFile(inflated), data);
}

TEST_F(SparseGrainTest, SystemReadsWhatPythonDeflates)
{
   if (!HavePython()) {
      GTEST_SKIP() << "no python3 with zlib";
   }
   std::string data = GrainData(2);
   std::string plain = root_.path("plain.bin");
   std::string stream = root_.path("python.z");
   ASSERT_TRUE(TestSupport_WriteFile(plain, data));
   std::string cmd = "python3 -c \"import sys, zlib; "
                     "open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read(), 1))\" '" +
                     plain + "' '" + stream + "'";
   ASSERT_EQ(system(cmd.c_str()), 0);
   std::string z = TestSupport_ReadFile(stream);
   ASSERT_FALSE(z.empty());

   /* The record at file sector 2, without the marker form, padded to a sector. */
   std::string record(4, '\0');
   uint32_t length = (uint32_t)z.size();
   memcpy(record.data(), &length, 4);
   record += z;
   // A 1000-byte stream plus the 4-byte length gives 1004 bytes, padded to 1024.
   record.resize((record.size() + 511) / 512 * 512, '\0');
   // The 1024 filler bytes occupy sectors 0 and 1, so the record starts at sector 2 and a read
   // from the wrong place would hit filler.
   ASSERT_TRUE(TestSupport_WriteFile(path_, std::string(1024, 'h') + record));

   std::string out;
   // The disk sector 0 is not compared with anything here, because this form has no marker and
   // there is no key.
   ReadResult r = ReadGrain(&out, 2, 0, 0, GRAIN_BYTES, false);
   EXPECT_EQ(r.result, AIOMGR_SUCCESS);
   EXPECT_EQ(r.bytes, GRAIN_BYTES);
   EXPECT_EQ(r.used, record.size() / 512);
   EXPECT_EQ(out, data);

   /* A part from inside the grain. */
   r = ReadGrain(&out, 2, 0, 5000, 3000, false);
   EXPECT_EQ(r.result, AIOMGR_SUCCESS);
   EXPECT_EQ(out, data.substr(5000, 3000));
}

TEST_F(SparseGrainTest, GrainsAtTheEndOfTheFileAndBeyond)
{
   std::string a = GrainData(3);
   std::string b = GrainData(4);
   uint32_t usedA = WriteGrain(a, 0, 0, true);
   // The second grain follows directly at sector usedA, with no gap, and carries marker 128.
   uint32_t usedB = WriteGrain(b, GRAIN_SECTORS, usedA, true);
   /* The last grain's read is cut at the end of the file, well short of the bound. */
   ASSERT_LT(usedB, SparseGrain_MaxSectors(deflate_, nullptr, GRAIN_SECTORS));
   std::string out;
   ReadResult r = ReadGrain(&out, usedA, GRAIN_SECTORS, 0, GRAIN_BYTES, true);
   EXPECT_EQ(r.result, AIOMGR_SUCCESS);
   EXPECT_EQ(out, b);
   // This start equals the end sector, the first value refused as end of file. Nothing is read and
   // the fill pattern survives.
   r = ReadGrain(&out, usedA + usedB, GRAIN_SECTORS * 2, 0, 512, true);
   EXPECT_EQ(r.result, AIOMGR_EOF);
   EXPECT_EQ(out, std::string(512, '\x77'));
}

TEST_F(SparseGrainTest, RefusedGrains)
{
   std::string data = GrainData(5);
   WriteGrain(data, 640, 0, true);
   std::string out;
   /* The marker names another sector. */
   EXPECT_EQ(ReadGrain(&out, 0, 768, 0, 512, true).result, AIOMGR_BAD_DATA);
   /* A stream cut short. */
   std::string file = TestSupport_ReadFile(path_);
   uint32_t length;
   memcpy(&length, file.data() + 8, 4);
   std::string cut = file.substr(0, 12) + file.substr(12, length / 2);
   // The length word is halved along with the stream, so the length check passes and the refusal
   // has to come from the inflater running out of input.
   uint32_t half = length / 2;
   memcpy(cut.data() + 8, &half, 4);
   cut.resize((cut.size() + 511) / 512 * 512, '\0');
   ASSERT_TRUE(TestSupport_WriteFile(path_, cut));
   // The whole grain is requested because a short read from the front could still be served by the
   // remaining half.
   EXPECT_EQ(ReadGrain(&out, 0, 640, 0, GRAIN_BYTES, true).result, AIOMGR_BAD_DATA);
   /* A length that runs past what the grain may occupy. */
   uint32_t huge = 0x7FFFFFFF;
   // About 2 GB, far more than the one read fetches, so the length check refuses it before any
   // inflating. The marker still matches, which keeps that check out of play.
   memcpy(cut.data() + 8, &huge, 4);
   ASSERT_TRUE(TestSupport_WriteFile(path_, cut));
   EXPECT_EQ(ReadGrain(&out, 0, 640, 0, 512, true).result, AIOMGR_BAD_DATA);
}

TEST_F(SparseGrainTest, EncryptedGrainsAuthenticate)
{
   DiskLibKey *entry = DiskLibTest_NewDataKey();
   ASSERT_NE(entry, nullptr);

   std::string data = GrainData(6);
   // Written without a marker, so a wrong disk sector can only be noticed through the key.
   WriteGrain(data, 256, 0, false, entry);
   std::string file = TestSupport_ReadFile(path_);
   ASSERT_EQ(file.find(data.substr(0, 40)), std::string::npos);
   std::string out;
   ReadResult r = ReadGrain(&out, 0, 256, 0, GRAIN_BYTES, false, entry);
   EXPECT_EQ(r.result, AIOMGR_SUCCESS);
   EXPECT_EQ(out, data);
   /* Read as the grain of another sector, or with a changed byte: refused. */
   EXPECT_EQ(ReadGrain(&out, 0, 384, 0, GRAIN_BYTES, false, entry).result, AIOMGR_BAD_DATA);
   // Byte 20 lies 16 bytes into the encrypted stream, behind the 4-byte length word. The length
   // stays plausible and authentication must catch the change.
   file[20] ^= 1;
   ASSERT_TRUE(TestSupport_WriteFile(path_, file));
   EXPECT_EQ(ReadGrain(&out, 0, 256, 0, GRAIN_BYTES, false, entry).result, AIOMGR_BAD_DATA);
   DiskLibKey_Release(entry);
}

TEST(SparseCompressor, OnlyDeflateIsKnown)
{
   EXPECT_EQ(SparseCompressor_Lookup(SPARSE_COMPRESS_NONE), nullptr);
   EXPECT_EQ(SparseCompressor_Lookup(2), nullptr);
   const SparseCompressor *d = SparseCompressor_Lookup(SPARSE_COMPRESS_DEFLATE);
   ASSERT_NE(d, nullptr);
   // The bound is the addition alone, not the total size, so even a small positive value is right.
   EXPECT_GE(d->bound(65536), 1u);
}

}  // namespace
