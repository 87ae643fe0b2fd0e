/*
 * encFile_test.cpp --
 *
 *    Tests of encrypted files (file/encFile.h): the record layout, random
 *    reads after reopening, gaps, the logical end, truncation, tampering
 *    (a flipped byte, swapped records, a truncated file), bad headers,
 *    plain handles, copies and rekeying, and an independent reader in
 *    Python (testdata/encfile_reader.py) that decrypts what was written.
 *    They live beside the key modules since they need the crypto layer.
 */
#include "file/encFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>

#include "crypto/crypto.h"
#include "testsupport/tempRoot.h"

namespace {

// Access for tests that write; ReadAt opens with read access alone.
const uint32_t RW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
// Bytes of file data in one record. Logical offset n lies in data record n / B, counted from 0,
// which follows the header record on disk.
const uint64_t B = 4064;
// Bytes of one record on disk: B bytes of data, then 16 of IV and 16 of MAC, 4064 + 16 + 16 =
// 4096. Data record n starts at (n + 1) * R, because the header takes the first R bytes.
const uint64_t R = 4096;

// Each test has two unrelated AES-128 keys, key_ for the file and other_ for wrong-key and
// rekeying checks, and one path that the helpers WriteFile and ReadAt share. Whatever a test puts
// at path_, through EncFile or as raw bytes, is what the next ReadAt opens.
class EncFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      const CryptoCipher *aes;
      ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
      ASSERT_EQ(CryptoKey_Generate(aes, &key_), 0);
      ASSERT_EQ(CryptoKey_Generate(aes, &other_), 0);
      path_ = root_.path("data.enc");
   }
   void TearDown() override
   {
      CryptoKey_Release(key_);
      CryptoKey_Release(other_);
   }

   // Bytes that depend just on n and seed, so a test can rebuild what it wrote. For one seed a
   // shorter pattern is the beginning of a longer one; different content needs a different seed.
   std::string Pattern(size_t n, unsigned seed = 1)
   {
      std::mt19937 rng(seed);
      std::string s(n, '\0');
      for (char &c : s) {
         c = (char)(rng() & 0xff);
      }
      return s;
   }

   // Replaces the file at path_ with data encrypted under key_. It returns void because the ASSERT
   // macros need that; a failure here ends the helper, not the test that called it.
   void WriteFile(const std::string &data)
   {
      EncFile *f;
      ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN_CREATE_EMPTY, 0600, key_), 0);
      size_t done;
      ASSERT_EQ(EncFile_Write(f, data.data(), data.size(), &done), 0);
      EXPECT_EQ(done, data.size());
      ASSERT_EQ(EncFile_Close(f), 0);
   }

   // Opens, reads once and closes, so the result comes from the disk and not from the state of a
   // writing handle. It returns the open error, leaving out as it was, or the read result with out
   // cut to the bytes delivered, which may be fewer than length together with
   // FILEIO_READ_ERROR_EOF. A null key means key_.
   int ReadAt(uint64_t offset, size_t length, std::string *out, CryptoKey *key = nullptr)
   {
      EncFile *f;
      int err = EncFile_OpenEx(&f, path_.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0,
                               key != nullptr ? key : key_);
      if (err != 0) {
         return err;
      }
      EncFile_Seek(f, (int64_t)offset, FILEIO_SEEK_BEGIN);
      out->assign(length, '\0');
      size_t done;
      err = EncFile_Read(f, &(*out)[0], length, &done);
      out->resize(done);
      EncFile_Close(f);
      return err;
   }

   TempRoot root_;
   std::string path_;
   CryptoKey *key_ = nullptr;
   CryptoKey *other_ = nullptr;
};

TEST_F(EncFileTest, NewFileIsOneHeaderRecord)
{
   EncFile *f;
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN_CREATE_EMPTY, 0600, key_), 0);
   EXPECT_TRUE(EncFile_IsEncrypted(f));
   EXPECT_EQ(EncFile_GetSize(f), 0u);
   ASSERT_EQ(EncFile_Close(f), 0);
   std::string raw = TestSupport_ReadFile(path_);
   ASSERT_EQ(raw.size(), R);
   // The fields are little-endian 32-bit values: e0 0f 00 00 at offset 8 is 0x0fe0 = 4064, the
   // value of B. BadHeadersAreRefused patches the same offsets.
   const uint8_t expected[24] = {0x9e, 0xdd, 0x43, 0x89, 1, 0, 0, 0, 0xe0, 0x0f, 0, 0,
                                 16,   0,    0,    0,    16, 0, 0, 0, 0,    0,    0, 0};
   EXPECT_EQ(memcmp(raw.data(), expected, sizeof expected), 0);
   // The result is an error code, not a truth value: 0 means that the file is encrypted.
   EXPECT_EQ(EncFile_IsEncryptedFile(path_.c_str()), 0);
}

TEST_F(EncFileTest, WrittenReopenedAndReadAtRandomOffsets)
{
   std::string data = Pattern(100000);
   WriteFile(data);
   std::string raw = TestSupport_ReadFile(path_);
   // The count of data records is rounded up: 100000 bytes need (100000 + 4063) / 4064 = 25
   // records, and with the header the file is 26 * 4096 = 106496 bytes long.
   EXPECT_EQ(raw.size(), R * (1 + (data.size() + B - 1) / B));
   EXPECT_EQ(raw.find(data.substr(5000, 64)), std::string::npos);   /* not in clear */
   std::mt19937 rng(7);
   EncFile *f;
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, key_),
             0);
   EXPECT_EQ(EncFile_GetSize(f), data.size());
   for (int i = 0; i < 200; i++) {
      uint64_t off = rng() % data.size();
      size_t len = rng() % 9000;
      // The length is cut at the end of the data so that each read must succeed in full; reads
      // over the end are checked after the loop. Up to 8999 bytes from any offset can touch four
      // records, for example one byte, two whole records and a rest.
      if (off + len > data.size()) {
         len = data.size() - (size_t)off;
      }
      std::string got(len, '\0');
      ASSERT_EQ(EncFile_Seek(f, (int64_t)off, FILEIO_SEEK_BEGIN), off);
      size_t done;
      ASSERT_EQ(EncFile_Read(f, &got[0], len, &done), 0);
      ASSERT_EQ(done, len);
      ASSERT_EQ(got, data.substr((size_t)off, len)) << off << " " << len;
   }
   /* At the end: 5; across it: only the bytes up to it. */
   char buf[100];
   size_t done;
   EncFile_Seek(f, 0, FILEIO_SEEK_END);
   EXPECT_EQ(EncFile_Read(f, buf, 1, &done), FILEIO_READ_ERROR_EOF);
   EncFile_Seek(f, -10, FILEIO_SEEK_END);
   EXPECT_EQ(EncFile_Read(f, buf, 100, &done), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(done, 10u);
   EXPECT_EQ(std::string(buf, 10), data.substr(data.size() - 10));
   // Positions are clamped, not wrapped: below the start gives 0. Going up, two steps of INT64_MAX
   // make 2^64 - 2, which still fits, and the third stops at 2^64 - 1.
   EXPECT_EQ(EncFile_Seek(f, -1, FILEIO_SEEK_BEGIN), 0u);
   EXPECT_EQ(EncFile_Seek(f, INT64_MAX, FILEIO_SEEK_BEGIN), (uint64_t)INT64_MAX);
   EXPECT_EQ(EncFile_Seek(f, INT64_MAX, FILEIO_SEEK_CURRENT), (uint64_t)INT64_MAX * 2);
   EXPECT_EQ(EncFile_Seek(f, INT64_MAX, FILEIO_SEEK_CURRENT), ~(uint64_t)0);
   EncFile_Close(f);
}

TEST_F(EncFileTest, GapsAreZeroRecords)
{
   EncFile *f;
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN_CREATE_EMPTY, 0600, key_), 0);
   EncFile_Seek(f, 10000, FILEIO_SEEK_BEGIN);
   ASSERT_EQ(EncFile_Write(f, "x", 1, nullptr), 0);
   ASSERT_EQ(EncFile_Close(f), 0);
   // Offset 10000 is in data record 2, as 2 * 4064 = 8128, so one written byte makes three data
   // records plus the header. The two records before it were never written, yet must exist and
   // read as zeros.
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), 4 * R);
   std::string got;
   ASSERT_EQ(ReadAt(0, 10001, &got), 0);
   EXPECT_EQ(got, std::string(10000, '\0') + "x");
}

TEST_F(EncFileTest, TruncateShrinksTheLogicalSizeOnly)
{
   std::string data = Pattern(20000);
   WriteFile(data);
   EncFile *f;
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN, 0, key_), 0);
   EXPECT_TRUE(EncFile_Truncate(f, 5000));
   // Truncating to the size the file already has must succeed too.
   EXPECT_TRUE(EncFile_Truncate(f, 5000));
   ASSERT_EQ(EncFile_Close(f), 0);
   // 20000 bytes took five data records and the header. All six are still on disk after the cut to
   // 5000, for which two data records would do.
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), R * 6);
   std::string got;
   EXPECT_EQ(ReadAt(0, 6000, &got), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(got, data.substr(0, 5000));
   /* Growing again fills with zeros, not with the old bytes. */
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN, 0, key_), 0);
   // Offset 5000 is in the middle of data record 1 (4064 to 8127), whose rest held old data, and
   // the new end at 9000 lies in record 2, which is still on disk. Both must come back as zeros
   // from 5000 on.
   EXPECT_TRUE(EncFile_Truncate(f, 9000));
   ASSERT_EQ(EncFile_Close(f), 0);
   ASSERT_EQ(ReadAt(0, 9000, &got), 0);
   EXPECT_EQ(got, data.substr(0, 5000) + std::string(4000, '\0'));
}

TEST_F(EncFileTest, TamperingFailsWithTheFormatResult)
{
   std::string data = Pattern(3 * B);
   WriteFile(data);
   const std::string good = TestSupport_ReadFile(path_);
   struct Case {
      const char *name;
      std::string bytes;
      int openResult;
   };
   std::string flipBlock = good, flipIV = good, flipMac = good, swapped = good;
   // R + 100 is in the data of the first data record and R + B + 3 in its IV. The MAC change, at 2
   // * R + B + 21, is in the second data record, so there the first one is still intact when the
   // read fails.
   flipBlock[R + 100] ^= 1;
   flipIV[R + B + 3] ^= 0x80;
   flipMac[2 * R + B + 16 + 5] ^= 4;
   // Each swapped record is whole and unchanged in itself; the one thing wrong is its position.
   // The failure expected below therefore means that a record is bound to its place in the file.
   swapped.replace(R, R, good.substr(2 * R, R));
   swapped.replace(2 * R, R, good.substr(R, R));
   for (const Case &c : {Case{"block", flipBlock, 0}, Case{"iv", flipIV, 0},
                         Case{"mac", flipMac, 0}, Case{"swapped", swapped, 0}}) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(TestSupport_WriteFile(path_, c.bytes));
      std::string got;
      EXPECT_EQ(ReadAt(0, data.size(), &got), ENCFILE_BAD_FORMAT);
      /* Nothing of the bad record is handed out. */
      EXPECT_LE(got.size(), B);
      EXPECT_EQ(got, data.substr(0, got.size()));
   }
   /* A truncated file is shorter than its header says. */
   ASSERT_TRUE(TestSupport_WriteFile(path_, good.substr(0, good.size() - 1)));
   std::string got;
   EXPECT_EQ(ReadAt(0, 1, &got), ENCFILE_BAD_SIZES);
   ASSERT_TRUE(TestSupport_WriteFile(path_, good.substr(0, 10)));
   EXPECT_EQ(ReadAt(0, 1, &got), ENCFILE_BAD_SIZES);
   /* The header record itself is authenticated. */
   std::string header = good;
   header[R - 1] ^= 1;
   ASSERT_TRUE(TestSupport_WriteFile(path_, header));
   EXPECT_EQ(ReadAt(0, 1, &got), ENCFILE_BAD_FORMAT);
   /* A wrong key fails the MAC of record 0. */
   ASSERT_TRUE(TestSupport_WriteFile(path_, good));
   // A wrong key and a damaged header give the same result, so a caller cannot tell them apart by
   // the code.
   EXPECT_EQ(ReadAt(0, 1, &got, other_), ENCFILE_BAD_FORMAT);
}

TEST_F(EncFileTest, BadHeadersAreRefused)
{
   WriteFile("abc");
   const std::string good = TestSupport_ReadFile(path_);
   // Stores value low byte first: 4065 = 0x0fe1 becomes e1 0f 00 00. The MAC of the record is not
   // renewed, so results other than ENCFILE_BAD_FORMAT show that the field itself was judged and
   // not just the MAC.
   auto withField = [&](size_t offset, uint32_t value) {
      std::string s = good;
      for (int i = 0; i < 4; i++) {
         s[offset + i] = (char)(value >> (8 * i));
      }
      return s;
   };
   // At offset 8, 4065 is no multiple of 16 (4064 = 254 * 16) and gives the format result. 0 and
   // 262160 are multiples of 16 but out of range, and give the sizes result.
   struct Case {
      std::string bytes;
      int expected;
   } cases[] = {
      {withField(0, 0x12345678), ENCFILE_NOT_ENCRYPTED},
      {withField(4, 2), ENCFILE_BAD_VERSION},
      {withField(12, 8), ENCFILE_BAD_FORMAT},
      {withField(16, 20), ENCFILE_BAD_FORMAT},
      {withField(8, 4065), ENCFILE_BAD_FORMAT},
      {withField(8, 262144 + 16), ENCFILE_BAD_SIZES},
      {withField(8, 0), ENCFILE_BAD_SIZES},
      {withField(20, 4097), ENCFILE_BAD_SIZES},
   };
   for (const Case &c : cases) {
      ASSERT_TRUE(TestSupport_WriteFile(path_, c.bytes));
      std::string got;
      EXPECT_EQ(ReadAt(0, 1, &got), c.expected);
   }
}

TEST_F(EncFileTest, PlainHandlesAndKeys)
{
   WriteFile("secret");
   EncFile *f;
   // The mode of opening and the kind of file must agree: an encrypted file without a key and a
   // plain file with one are both refused, with different results. After the failure the handle is
   // null, so there is nothing to close.
   EXPECT_EQ(EncFile_Open(&f, path_.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0),
             ENCFILE_NEED_KEY);
   EXPECT_EQ(f, nullptr);
   std::string plain = root_.path("plain.txt");
   ASSERT_TRUE(TestSupport_WriteFile(plain, "hello plain"));
   EXPECT_EQ(EncFile_IsEncryptedFile(plain.c_str()), ENCFILE_NOT_ENCRYPTED);
   EXPECT_EQ(EncFile_OpenEx(&f, plain.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, key_),
             ENCFILE_NOT_ENCRYPTED);
   ASSERT_EQ(EncFile_Open(&f, plain.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0), 0);
   EXPECT_FALSE(EncFile_IsEncrypted(f));
   char buf[5];
   ASSERT_EQ(EncFile_Read(f, buf, 5, nullptr), 0);
   EXPECT_EQ(std::string(buf, 5), "hello");
   EXPECT_EQ(EncFile_GetSize(f), 11u);
   EXPECT_EQ(EncFile_Close(f), 0);
   EXPECT_STREQ(EncFile_ErrorTextNoMsgId(ENCFILE_NEED_KEY),
                "The file is encrypted and no key was given");
}

TEST_F(EncFileTest, CopyAndRekey)
{
   std::string data = Pattern(12345, 3);
   WriteFile(data);
   std::string clear = root_.path("clear.bin");
   // A null target key writes the copy in clear. With the last argument false an existing target
   // is refused, which is why the same call fails the second time.
   ASSERT_EQ(EncFile_CopyFile(path_.c_str(), key_, clear.c_str(), nullptr, false), 0);
   EXPECT_EQ(TestSupport_ReadFile(clear), data);
   EXPECT_EQ(EncFile_CopyFile(path_.c_str(), key_, clear.c_str(), nullptr, false),
             FILEIO_OPEN_ERROR_EXIST);

   EncFileRekey *rk;
   ASSERT_EQ(EncFile_RekeyStart(path_.c_str(), key_, other_, &rk), 0);
   // The new key counts from the commit on: the old one then fails as any wrong key does. The
   // second round starts a rekeying back to key_ and aborts it, after which the file must still
   // open with other_.
   ASSERT_EQ(EncFile_RekeyCommit(rk), 0);
   std::string got;
   EXPECT_EQ(ReadAt(0, 1, &got), ENCFILE_BAD_FORMAT);
   ASSERT_EQ(ReadAt(0, data.size(), &got, other_), 0);
   EXPECT_EQ(got, data);
   ASSERT_EQ(EncFile_RekeyStart(path_.c_str(), other_, key_, &rk), 0);
   EncFile_RekeyAbort(rk);
   ASSERT_EQ(ReadAt(0, data.size(), &got, other_), 0);
}

TEST_F(EncFileTest, AnIndependentReaderDecryptsTheFile)
{
   // The odd 77 bytes leave the last record partly filled, so the reader must stop at the logical
   // size and not at the end of the record.
   std::string data = Pattern(3 * B + 77, 9);
   WriteFile(data);
   const uint8_t *bytes;
   size_t len;
   CryptoKey_GetBytes(key_, &bytes, &len);
   // The raw key goes to the script as two hexadecimal digits per byte, 32 characters for AES-128.
   std::string hex;
   for (size_t i = 0; i < len; i++) {
      char b[3];
      snprintf(b, sizeof b, "%02x", bytes[i]);
      hex += b;
   }
   std::string out = root_.path("python.out");
   std::string cmd = "python3 " KEYLOCATOR_TESTDATA "/encfile_reader.py " + hex + " '" + path_ +
                     "' '" + out + "'";
   ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
   EXPECT_EQ(TestSupport_ReadFile(out), data);
}

}  // namespace

/*
 * testdata/records.enc: B + 1000 bytes of Pattern(seed 21) under the key
 * 70 71 ... 7f, written by an earlier build of this code. It reads back,
 * and a record rewritten in it now still reads back here and in the
 * independent reader.
 */
TEST_F(EncFileTest, AFileWrittenByAnEarlierBuildReadsBackAndTakesNewWrites)
{
   const uint8_t raw[16] = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                            0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f};
   const CryptoCipher *aes;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   CryptoKey *fixed;
   ASSERT_EQ(CryptoKey_Create(aes, raw, sizeof raw, &fixed), 0);
   std::string data = Pattern(B + 1000, 21);

   std::string fixture = TestSupport_ReadFile(KEYLOCATOR_TESTDATA "/records.enc");
   // B + 1000 bytes fill one data record and part of a second; with the header that makes three.
   ASSERT_EQ(fixture.size(), 3 * R);
   {
      // The test goes on to write, so it works on a copy at path_ and leaves the shared fixture as
      // it is.
      FILE *copy = fopen(path_.c_str(), "wb");
      ASSERT_NE(copy, nullptr);
      ASSERT_EQ(fwrite(fixture.data(), 1, fixture.size(), copy), fixture.size());
      fclose(copy);
   }
   std::string got;
   ASSERT_EQ(ReadAt(0, data.size(), &got, fixed), 0);
   EXPECT_EQ(got, data);

   /* Rewrite the middle of the file and append past its end. */
   std::string patch = Pattern(1500, 22);
   // The patch starts 1000 bytes before the record boundary: 1000 of its bytes end the first data
   // record and 500 begin the second. data is changed first and then serves as the expected
   // content for both the new code and the script.
   data.replace(B - 1000, patch.size(), patch);
   data += Pattern(500, 23);
   EncFile *f;
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN, 0, fixed), 0);
   EncFile_Seek(f, (int64_t)(B - 1000), FILEIO_SEEK_BEGIN);
   ASSERT_EQ(EncFile_Write(f, patch.data(), patch.size(), nullptr), 0);
   EncFile_Seek(f, (int64_t)(B + 1000), FILEIO_SEEK_BEGIN);
   // The file ends at B + 1000, so these 500 bytes extend it to B + 1500, inside the record that
   // the patch has just changed.
   ASSERT_EQ(EncFile_Write(f, data.data() + B + 1000, 500, nullptr), 0);
   ASSERT_EQ(EncFile_Close(f), 0);

   ASSERT_EQ(ReadAt(0, data.size(), &got, fixed), 0);
   EXPECT_EQ(got, data);
   std::string out = root_.path("python.out");
   std::string cmd = "python3 " KEYLOCATOR_TESTDATA "/encfile_reader.py 707172737475767778797a7b7c7d7e7f '" +
                     path_ + "' '" + out + "'";
   ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
   EXPECT_EQ(TestSupport_ReadFile(out), data);
   CryptoKey_Release(fixed);
}

/*
 * Writes and reads mixed on one handle, as runs of records gather and are
 * read ahead: every read sees every earlier write, before and after the
 * file is closed and opened again.
 */
TEST_F(EncFileTest, ReadsSeeEarlierWritesOfTheSameHandle)
{
   // model is the content the file should have. Each write goes to both, and each read is compared
   // with model, so the order of steps matters: a later read covers regions that earlier writes
   // changed.
   std::string model = Pattern(40 * B, 31);
   EncFile *f;
   ASSERT_EQ(EncFile_OpenEx(&f, path_.c_str(), RW, FILEIO_OPEN_CREATE_EMPTY, 0600, key_), 0);
   ASSERT_EQ(EncFile_Write(f, model.data(), model.size(), nullptr), 0);
   struct Step {
      bool write;
      uint64_t offset;
      size_t length;
   } steps[] = {
      {false, 3 * B + 5, 100},        /* back into a record still waiting in the run */
      {true, 20 * B + 7, 3 * B},      /* across three records */
      {false, 15 * B, 11 * B},        /* on through the records read ahead */
      {true, 17 * B + 1, 10},         /* into a record read ahead */
      {false, 16 * B, 4 * B},
      {true, 39 * B + 100, 2 * B},    /* past the end */
      {false, 0, 41 * B},
   };
   unsigned seed = 40;
   for (const Step &st : steps) {
      SCOPED_TRACE(testing::Message() << (st.write ? "write " : "read ") << st.offset);
      EncFile_Seek(f, (int64_t)st.offset, FILEIO_SEEK_BEGIN);
      if (st.write) {
         std::string bytes = Pattern(st.length, seed++);
         ASSERT_EQ(EncFile_Write(f, bytes.data(), bytes.size(), nullptr), 0);
         if (model.size() < st.offset + st.length) {
            // Only the step that starts at 39 * B + 100 gets here: it ends at 41 * B + 100 and
            // makes the model B + 100 bytes longer.
            model.resize(st.offset + st.length, '\0');
         }
         model.replace(st.offset, st.length, bytes);
      } else {
         std::string got(st.length, '\0');
         size_t done = 0;
         EncFile_Read(f, &got[0], got.size(), &done);
         // The expected count is cut at the end of the model. The last step asks for 41 * B bytes
         // of 41 * B + 100 and so gets them all; the remaining 100 are covered by the read after
         // reopening.
         ASSERT_EQ(done, std::min<size_t>(st.length, model.size() - st.offset));
         got.resize(done);
         EXPECT_EQ(got, model.substr(st.offset, done));
      }
   }
   ASSERT_EQ(EncFile_Close(f), 0);
   std::string got;
   ASSERT_EQ(ReadAt(0, model.size(), &got), 0);
   EXPECT_EQ(got, model);
}
