/*
 * vmdbStreamBuf_test.cpp --
 *
 *    Stream buffers: the capacity rule, plain and compressed round trips
 *    byte for byte (the compressed bytes also read back by a plain zlib
 *    inflate), and the string framing with its checks.
 */
#include "vmdb/vmdbStreamBuf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Frees the buffer on every way out of a test, including the early return of a failed ASSERT.
struct BufDeleter {
   void operator()(VmdbStreamBuf *b) const { VmdbStreamBuf_Free(b); }
};
using BufPtr = std::unique_ptr<VmdbStreamBuf, BufDeleter>;

BufPtr
Make(int32_t direction, bool compressed)
{
   return BufPtr(VmdbStreamBuf_Alloc(direction, compressed));
}

// Copies the unread bytes by length, so NULs are kept. For a compressed write buffer these are the
// deflated bytes; the buffer itself is not consumed.
std::string
Held(const VmdbStreamBuf *b)
{
   return std::string(reinterpret_cast<const char *>(VmdbStreamBuf_ReadPtr(b)),
                      VmdbStreamBuf_Available(b));
}

// Repeatable test data: blocks of 512 bytes alternate, 0 to 511 from the generator and 512 to 1023
// cycling through the letters a to g. Having no NUL matters, since the tests pass the data on as C
// strings.
std::vector<uint8_t>
Pattern(size_t n)
{
   std::vector<uint8_t> v(n);
   uint32_t x = 12345;
   for (size_t i = 0; i < n; i++) {
      x = x * 1103515245 + 12345;
      /* Half compressible text, half noise; never NUL. */
      v[i] = (i / 512) % 2 ? static_cast<uint8_t>('a' + i % 7)
                           : static_cast<uint8_t>(1 + (x >> 16) % 255);
   }
   return v;
}

// The needs sit on both sides of each limit: 0xFFFF still doubles, to 0x10000, and 0x10001 takes a
// second block of 0x10000. The last case asks for 100 after 0x30000 and so checks that the
// capacity also falls.
TEST(VmdbStreamBufTest, CapacityRule)
{
   BufPtr b = Make(VMDB_STREAMBUF_WRITE, false);
   ASSERT_TRUE(b);
   EXPECT_EQ(1024u, b->capacity);
   struct { size_t need, cap; } cases[] = {
      {0, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}, {4097, 8192},
      {0xFFFF, 0x10000}, {0x10000, 0x10000}, {0x10001, 0x20000}, {70000, 131072},
      {0x30000, 0x30000}, {100, 1024},
   };
   for (auto &c : cases) {
      ASSERT_EQ(0, VmdbStreamBuf_Reserve(b.get(), c.need));
      EXPECT_EQ(c.cap, b->capacity) << c.need;
   }
}

TEST(VmdbStreamBufTest, BigAppendThenResetShrinks)
{
   BufPtr b = Make(VMDB_STREAMBUF_WRITE, false);
   std::vector<uint8_t> data = Pattern(70000);
   ASSERT_EQ(0, VmdbStreamBuf_Append(data.data(), b.get(), data.size(), false));
   EXPECT_EQ(131072u, b->capacity);
   EXPECT_FALSE(VmdbStreamBuf_IsEmpty(b.get()));
   EXPECT_EQ(std::string(data.begin(), data.end()), Held(b.get()));
   ASSERT_EQ(0, VmdbStreamBuf_Reset(b.get(), 0, 0));
   EXPECT_EQ(1024u, b->capacity);
   EXPECT_TRUE(VmdbStreamBuf_IsEmpty(b.get()));
   EXPECT_EQ(0u, VmdbStreamBuf_Available(b.get()));
}

// NULL and "" both become "0 ", so a reader cannot tell them apart. The 16-character string shows
// that the length is hexadecimal: its header is "10 ".
TEST(VmdbStreamBufTest, WriteStringFraming)
{
   BufPtr b = Make(VMDB_STREAMBUF_WRITE, false);
   std::string sixteen(16, 'x');
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(b.get(), "\n"));
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(b.get(), "VERSION"));
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(b.get(), nullptr));
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(b.get(), ""));
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(b.get(), sixteen.c_str()));
   ASSERT_EQ(0, VmdbStreamBuf_Terminate(b.get()));
   EXPECT_EQ(std::string("1 \n7 VERSION0 0 10 ") + sixteen + std::string(1, '\0'),
             Held(b.get()));
}

/* Moves everything the write buffer holds into the read buffer in chunks of step bytes. */
bool
Transfer(VmdbStreamBuf *from, VmdbStreamBuf *to, size_t step, int *complete)
{
   // Works on a copy, so the write buffer keeps its bytes.
   std::string bytes = Held(from);
   *complete = 0;
   for (size_t i = 0; i < bytes.size(); i += step) {
      size_t n = std::min(step, bytes.size() - i);
      VmdbError rc = VmdbStreamBuf_AppendReceived(to, bytes.data() + i, n);
      if (rc < 0) {
         return false;
      }
      // Counts pieces that completed a message, not messages; two NULs in one piece would count
      // once.
      if (rc == 0) {
         (*complete)++;
      }
      if (to->end >= to->capacity) {
         return false;   /* the promised room for one more byte */
      }
   }
   return true;
}

// The parameter selects compression, so each test below runs once plain and once through zlib.
class VmdbStreamBufModeTest : public ::testing::TestWithParam<bool> {};

TEST_P(VmdbStreamBufModeTest, RoundTripByteForByte)
{
   bool compressed = GetParam();
   BufPtr w = Make(VMDB_STREAMBUF_WRITE, compressed);
   BufPtr r = Make(VMDB_STREAMBUF_READ, compressed);
   ASSERT_TRUE(w && r);

   // Far larger than the 4096-byte pieces and the starting capacity, so the text crosses many
   // pieces and forces both buffers to grow.
   std::vector<uint8_t> big = Pattern(300000);
   std::string bigText(big.begin(), big.end());
   std::vector<std::string> strings = {"VERSION", "", "a", bigText, "tail \t\n"};
   for (auto &s : strings) {
      ASSERT_EQ(0, VmdbStreamBuf_WriteString(w.get(), s.c_str()));
   }
   ASSERT_EQ(0, VmdbStreamBuf_Terminate(w.get()));
   if (compressed) {
      EXPECT_LT(VmdbStreamBuf_Available(w.get()), bigText.size());
   }
   int complete = 0;
   ASSERT_TRUE(Transfer(w.get(), r.get(), 4096, &complete));
   // The stream holds one NUL, after the last string, so exactly one piece reports a complete
   // message.
   EXPECT_EQ(1, complete);

   for (size_t i = 0; i < strings.size(); i++) {
      char *s = nullptr;
      VmdbError rc = VmdbStreamBuf_ReadStringAlloc(r.get(), nullptr, &s);
      // Only the last string of the only message returns 1; the ones before it return 0.
      EXPECT_EQ(i + 1 == strings.size() ? 1 : 0, rc) << i;
      if (strings[i].empty()) {
         EXPECT_EQ(nullptr, s);
      } else {
         ASSERT_NE(nullptr, s);
         EXPECT_EQ(strings[i], std::string(s)) << i;
      }
      // With no allocator given, the copy comes from malloc. For the empty string s is NULL, which
      // free accepts.
      free(s);
   }
   EXPECT_EQ(0u, VmdbStreamBuf_Available(r.get()));
}

// "one" ends its message, yet reading it returns 0 because another complete message is already
// buffered. Only "three", with nothing after it, returns 1.
TEST_P(VmdbStreamBufModeTest, TwoMessagesInOnePiece)
{
   bool compressed = GetParam();
   BufPtr w = Make(VMDB_STREAMBUF_WRITE, compressed);
   BufPtr r = Make(VMDB_STREAMBUF_READ, compressed);
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(w.get(), "one"));
   ASSERT_EQ(0, VmdbStreamBuf_Terminate(w.get()));
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(w.get(), "two"));
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(w.get(), "three"));
   ASSERT_EQ(0, VmdbStreamBuf_Terminate(w.get()));
   std::string bytes = Held(w.get());
   ASSERT_EQ(0, VmdbStreamBuf_AppendReceived(r.get(), bytes.data(), bytes.size()));

   char s[16];
   EXPECT_EQ(0, VmdbStreamBuf_ReadString(r.get(), s, sizeof s));
   EXPECT_STREQ("one", s);
   EXPECT_EQ(0, VmdbStreamBuf_ReadString(r.get(), s, sizeof s));
   EXPECT_STREQ("two", s);
   EXPECT_EQ(1, VmdbStreamBuf_ReadString(r.get(), s, sizeof s));
   EXPECT_STREQ("three", s);
}

INSTANTIATE_TEST_SUITE_P(Modes, VmdbStreamBufModeTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Compressed" : "Plain"; });

// Inflates the write buffer's bytes with zlib alone, so an error shared by both directions of the
// stream buffer cannot hide in a round trip.
TEST(VmdbStreamBufTest, CompressedBytesReadByPlainInflate)
{
   BufPtr w = Make(VMDB_STREAMBUF_WRITE, true);
   std::vector<uint8_t> data = Pattern(50000);
   std::string text(data.begin(), data.end());
   ASSERT_EQ(0, VmdbStreamBuf_WriteString(w.get(), text.c_str()));
   ASSERT_EQ(0, VmdbStreamBuf_Terminate(w.get()));
   std::string packed = Held(w.get());

   z_stream zs = {};
   ASSERT_EQ(Z_OK, inflateInit2(&zs, 11));
   // The spare 64 bytes hold the framing: 50000 is c350 in hex, so the header takes 5 bytes and
   // the NUL one more. One inflate call can then deliver everything.
   std::vector<uint8_t> out(text.size() + 64);
   zs.next_in = reinterpret_cast<Bytef *>(packed.data());
   zs.avail_in = static_cast<uInt>(packed.size());
   zs.next_out = out.data();
   zs.avail_out = static_cast<uInt>(out.size());
   int rc = inflate(&zs, Z_SYNC_FLUSH);
   // The writer flushes but does not finish its deflate stream, so Z_OK is a normal result here.
   EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END);
   EXPECT_EQ(0u, zs.avail_in);
   std::string got(reinterpret_cast<char *>(out.data()), zs.total_out);
   inflateEnd(&zs);
   char header[16];
   snprintf(header, sizeof header, "%x ", static_cast<unsigned>(text.size()));
   EXPECT_EQ(std::string(header) + text + std::string(1, '\0'), got);
}

// The 16 characters need 17 bytes with their NUL. The second call succeeds only because the
// refused one left the read position on the header.
TEST(VmdbStreamBufTest, BufferTooSmallKeepsString)
{
   BufPtr r = Make(VMDB_STREAMBUF_READ, false);
   std::string msg = "10 0123456789abcdef" + std::string(1, '\0');
   ASSERT_EQ(0, VmdbStreamBuf_AppendReceived(r.get(), msg.data(), msg.size()));
   char s[17];
   EXPECT_EQ(VMDB_E_BUFFER_TOO_SMALL, VmdbStreamBuf_ReadString(r.get(), s, 16));
   EXPECT_EQ(1, VmdbStreamBuf_ReadString(r.get(), s, 17));
   EXPECT_STREQ("0123456789abcdef", s);
}

TEST(VmdbStreamBufTest, UpperCaseHeaderAccepted)
{
   BufPtr r = Make(VMDB_STREAMBUF_READ, false);
   std::string msg = "A 0123456789" + std::string(1, '\0');
   ASSERT_EQ(0, VmdbStreamBuf_AppendReceived(r.get(), msg.data(), msg.size()));
   char s[32];
   EXPECT_EQ(1, VmdbStreamBuf_ReadString(r.get(), s, sizeof s));
   EXPECT_STREQ("0123456789", s);
}

// The two large lengths fail different checks: fffffff is one below the limit of 0x10000000 and is
// refused for running past its message, while 10000001 is above the limit itself.
TEST(VmdbStreamBufTest, MalformedHeadersRefused)
{
   struct { const char *name; std::string msg; } cases[] = {
      {"no digit", std::string("x abc") + '\0'},
      {"no space", std::string("3xabc") + '\0'},
      {"negative", std::string("-3 abc") + '\0'},
      {"too many digits", std::string("000000003 abc") + '\0'},
      {"length past message", std::string("9 abc") + '\0'},
      {"swallows terminator", std::string("5 abc") + '\0' + "d" + '\0'},
      {"huge length", std::string("fffffff abc") + '\0'},
      {"above bound", std::string("10000001 abc") + '\0'},
      {"empty message header", std::string(1, '\0')},
   };
   for (auto &c : cases) {
      BufPtr r = Make(VMDB_STREAMBUF_READ, false);
      ASSERT_EQ(0, VmdbStreamBuf_AppendReceived(r.get(), c.msg.data(), c.msg.size()));
      char s[32];
      char *p = nullptr;
      EXPECT_EQ(VMDB_E_PIPE_READ, VmdbStreamBuf_ReadString(r.get(), s, sizeof s)) << c.name;
      // Reading again gives the same error, since a refused header is not consumed.
      EXPECT_EQ(VMDB_E_PIPE_READ, VmdbStreamBuf_ReadStringAlloc(r.get(), nullptr, &p)) << c.name;
      EXPECT_EQ(nullptr, p);
   }
}

TEST(VmdbStreamBufTest, AppendReceivedReportsCompletion)
{
   BufPtr r = Make(VMDB_STREAMBUF_READ, false);
   EXPECT_EQ(1, VmdbStreamBuf_AppendReceived(r.get(), "3 ab", 4));
   // The literal is split because "\01" would be read as one octal escape. The piece holds "c",
   // the NUL and the first two bytes of a further message.
   EXPECT_EQ(0, VmdbStreamBuf_AppendReceived(r.get(), "c\0" "1 ", 4));
   char s[8];
   EXPECT_EQ(1, VmdbStreamBuf_ReadString(r.get(), s, sizeof s));
   EXPECT_STREQ("abc", s);
   // The unfinished next message survives the read and now starts at the read position.
   EXPECT_EQ("1 ", Held(r.get()));
}

TEST(VmdbStreamBufTest, CorruptCompressedInputFails)
{
   BufPtr r = Make(VMDB_STREAMBUF_READ, true);
   const char junk[] = "\xff\xff\xff\xff this is no deflate stream";
   // The write error code is expected although this is a read buffer, because Append uses one code
   // for zlib failures in both directions.
   EXPECT_EQ(VMDB_E_PIPE_WRITE, VmdbStreamBuf_AppendReceived(r.get(), junk, sizeof junk));
}

}  // namespace
