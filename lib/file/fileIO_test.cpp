/*
 * fileIO_test.cpp --
 *
 *    Tests of the FileIO layer: open actions and their results, reads to
 *    the end of a file, vectored and positional transfers (short reads at
 *    the end included), unbuffered alignment, streams and foreign
 *    handles, sharing against another process, and opening with the
 *    file's lock while another process holds it.
 */
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileLock.h"
#include "file/fileTestUtil.h"

#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Byte i depends on its offset in two ways: i * 7 steps through the alphabet, and i / 251 shifts
// it by one more letter per 251 bytes, so the text repeats after 251 * 26 = 6526 bytes and not
// after 26. Example: i = 250 gives 1750 % 26 = 8, 'i'; i = 251 gives (1757 + 1) % 26 = 16, 'q'.
// Blocks 4096 bytes apart differ, so a read from the wrong offset or into swapped buffers fails
// the comparison.
std::string
Pattern(size_t n)
{
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = (char)('a' + (i * 7 + i / 251) % 26);
   }
   return s;
}

/* A buffer on a sector boundary, for unbuffered transfers. */
struct Aligned {
   // The struct owns its block until the destructor frees it. A copy would hold the same pointer
   // and free it again, so hand out data rather than the struct.
   explicit Aligned(size_t n) : size(n)
   {
      if (posix_memalign(&data, PLATFILE_SECTOR_SIZE, n) != 0) {
         data = nullptr;
      }
      memset(data, 0, n);
   }
   ~Aligned() { free(data); }
   void *data = nullptr;
   size_t size;
};

}  // namespace

// The tests share one descriptor and open it again and again, which works because a failed open
// leaves it as FileIO_InitDescriptor made it and a close returns it to a state fit for the next
// open.
class FileIOTest : public ::testing::Test {
protected:
   void SetUp() override { FileIO_InitDescriptor(&fd_); }
   // GoogleTest runs this after a failed ASSERT too, so a file left open is closed before root_ is
   // destroyed. Several tests have closed fd_ by then, hence closing a descriptor without a file
   // has to be harmless.
   void TearDown() override { FileIO_CloseDescriptor(&fd_); }

   // Creates the file below root_ and returns its full path. The check is EXPECT because the
   // ASSERT macros return without a value and do not compile in a function that returns a string.
   std::string Make(const std::string &name, const std::string &contents)
   {
      std::string path = root_.path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, contents));
      return path;
   }

   TempRoot root_;
   FileIODescriptor fd_;
};

// The refused opens come first, while "missing" does not exist yet; the later FILEIO_OPEN_CREATE
// makes it, so moving that part up would break the not-found checks.
TEST_F(FileIOTest, OpenActionsAndTheirResults)
{
   std::string path = Make("f", "hello");
   std::string missing = root_.path("missing");
   const uint32_t rw = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

   EXPECT_EQ(FileIO_Open(&fd_, path.c_str(), rw, FILEIO_OPEN_CREATE_SAFE), FILEIO_OPEN_ERROR_EXIST);
   // A refused open must leave neither a handle nor a file name behind; the next open uses fd_
   // without a close in between.
   EXPECT_EQ(fd_.win32, nullptr);
   EXPECT_EQ(fd_.fileName, nullptr);
   EXPECT_EQ(FileIO_Open(&fd_, missing.c_str(), rw, FILEIO_OPEN), FILEIO_FILE_NOT_FOUND);
   // Creating a file does not create its parent directories: "no/dir" is absent, so even a
   // creating open reports not found.
   EXPECT_EQ(FileIO_Open(&fd_, root_.path("no/dir/f").c_str(), rw, FILEIO_OPEN_CREATE),
             FILEIO_FILE_NOT_FOUND);
   // Emptying applies to an existing file; unlike FILEIO_OPEN_CREATE_EMPTY it does not make one.
   EXPECT_EQ(FileIO_Open(&fd_, missing.c_str(), rw, FILEIO_OPEN_EMPTY), FILEIO_FILE_NOT_FOUND);

   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   EXPECT_EQ(fd_.flags, (uint32_t)FILEIO_OPEN_ACCESS_READ);
   EXPECT_STREQ(fd_.fileName, path.c_str());
   EXPECT_EQ(FileIO_GetSize(&fd_), 5);
   // The result is true on failure, so false here means that the close succeeded.
   EXPECT_FALSE(FileIO_CloseDescriptor(&fd_));
   EXPECT_EQ(fd_.fileName, nullptr);

   // The file still holds the 5 bytes of "hello"; a size of 0 shows that the open itself truncated
   // it.
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), rw, FILEIO_OPEN_EMPTY), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_GetSize(&fd_), 0);
   FileIO_CloseDescriptor(&fd_);

   ASSERT_EQ(FileIO_Open(&fd_, missing.c_str(), rw, FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
   FileIO_CloseDescriptor(&fd_);
   Make("g", "abc");
   ASSERT_EQ(FileIO_Open(&fd_, root_.path("g").c_str(), rw, FILEIO_OPEN_CREATE_EMPTY),
             FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_GetSize(&fd_), 0);
   FileIO_CloseDescriptor(&fd_);

   // The last component alone has 270 characters, over the limit of 260 UTF-16 units, so the path
   // is too long however short the root directory is.
   std::string longName = root_.path(std::string(270, 'x'));
   EXPECT_EQ(FileIO_Open(&fd_, longName.c_str(), rw, FILEIO_OPEN_CREATE), FILEIO_FILE_NAME_TOO_LONG);
   // This reads the thread's last error, so no other platform call may come between it and the
   // refused open.
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_EQ(FileIO_Open(&fd_, nullptr, rw, FILEIO_OPEN_CREATE), FILEIO_ERROR);
}

TEST_F(FileIOTest, ReadOnlyFileRefusesWriteAccess)
{
   std::string path = Make("ro", "x");
   chmod(path.c_str(), 0444);
   // Mode 0444 does not stop root from writing, so the open goes through RunUnprivileged. The
   // lambda uses its own descriptor and reports an unexpected result number as text, which the
   // expectation below then prints.
   std::string verdict = RunUnprivileged(root_, [&]() -> std::string {
      FileIODescriptor fd;
      FileIO_InitDescriptor(&fd);
      FileIOResult r = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
      return r == FILEIO_NO_PERMISSION ? "" : "result " + std::to_string((int)r);
   });
   EXPECT_EQ(verdict, "");
   // This call is made outside RunUnprivileged, so the read-only file has to be refused for
   // writing whichever user runs the tests.
   EXPECT_EQ(FileIO_CheckAccess(path.c_str(), FILEIO_ACCESS_WRITE), FILEIO_ERROR);
   EXPECT_EQ(FileIO_CheckAccess(path.c_str(), FILEIO_ACCESS_READ), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_CheckAccess(root_.path().c_str(), FILEIO_ACCESS_WRITE), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_CheckAccess(root_.path("none").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_ERROR);
   EXPECT_EQ(FileIO_CheckAccess(nullptr, FILEIO_ACCESS_EXISTS), FILEIO_ERROR);
   EXPECT_EQ(PlatError_GetLast(), 487u);
}

TEST_F(FileIOTest, ReadFullStopsAtTheEnd)
{
   std::string data = Pattern(1000);
   std::string path = Make("f", data);
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   // The end is at 1000, so -30 gives position 970 and leaves 30 bytes for a request of 100.
   ASSERT_EQ(FileIO_Seek(&fd_, -30, FILEIO_SEEK_END), 970);
   char buf[100];
   // A value that the read cannot yield, so a count that was not stored shows up below.
   size_t got = 99;
   // Running into the end is an error result, yet the bytes before it are delivered and counted;
   // callers have to look at got as well as at the result.
   EXPECT_EQ(FileIO_ReadFull(&fd_, buf, sizeof buf, &got), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(got, 30u);
   EXPECT_EQ(std::string(buf, 30), data.substr(970));
   EXPECT_EQ(FileIO_Seek(&fd_, 10, FILEIO_SEEK_BEGIN), 10);
   EXPECT_EQ(FileIO_ReadFull(&fd_, buf, 50, &got), FILEIO_SUCCESS);
   // A seek by 0 from the current position queries the pointer: start 10 plus 50 bytes read gives
   // 60.
   EXPECT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_CURRENT), 60);
   // A target before the start of the file is refused with -1.
   EXPECT_EQ(FileIO_Seek(&fd_, -1, FILEIO_SEEK_BEGIN), -1);

   /* No write access: writing fails and moves nothing. */
   size_t put = 7;
   EXPECT_EQ(FileIO_Write(&fd_, "x", 1, &put), FILEIO_ERROR);
   EXPECT_EQ(put, 0u);
   // Syncing needs write access too, as FlushFileBuffers does in Win32.
   EXPECT_EQ(FileIO_Sync(&fd_), -1);
}

TEST_F(FileIOTest, MessagesAndResultTexts)
{
   // The capture must exist before the bad code is passed, or the log line checked at the end
   // would be missed.
   LogCapture log(root_);
   EXPECT_STREQ(FileIO_ResultText(FILEIO_FILE_NOT_FOUND), "Could not find the file");
   // FileIO_MsgError puts a message id in front of the English text, while FileIO_ResultText gives
   // the text alone. Both must accept numbers outside the enumeration and fall back to "Unknown
   // error".
   EXPECT_STREQ(FileIO_MsgError(FILEIO_READ_ERROR_EOF),
                "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file");
   EXPECT_STREQ(FileIO_MsgError(FILEIO_WRITE_ERROR_DQUOT),
                "@&!*@*@(msg.fileio.dQuot)There is no space left on the device");
   EXPECT_STREQ(FileIO_MsgError((FileIOResult)42), "@&!*@*@(msg.fileio.unknown)Unknown error");
   EXPECT_STREQ(FileIO_ResultText((FileIOResult)12), "Unknown error");
   EXPECT_TRUE(log.Has("FileIO_MsgError was passed bad code 42\n"));
}

TEST_F(FileIOTest, WriteTruncateAndSync)
{
   std::string path = root_.path("w");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
   size_t put = 0;
   std::string data = Pattern(4000);
   ASSERT_EQ(FileIO_Write(&fd_, data.data(), data.size(), &put), FILEIO_SUCCESS);
   EXPECT_EQ(put, data.size());
   EXPECT_EQ(FileIO_Sync(&fd_), 0);

   /* Truncating below the position leaves the position beyond the new end. */
   EXPECT_TRUE(FileIO_Truncate(&fd_, 1000));
   EXPECT_EQ(FileIO_GetSize(&fd_), 1000);
   EXPECT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_CURRENT), 4000);
   // Growing the file again must expose zeros and not the old contents: bytes 1000 to 3999 held
   // pattern data before the cut. The final comparison therefore expects 5000 - 1000 = 4000 zero
   // bytes after the first 1000.
   EXPECT_TRUE(FileIO_Truncate(&fd_, 5000));
   EXPECT_EQ(FileIO_GetSize(&fd_), 5000);
   FileIO_CloseDescriptor(&fd_);
   std::string back = TestSupport_ReadFile(path);
   EXPECT_EQ(back.substr(0, 1000), data.substr(0, 1000));
   EXPECT_EQ(back.substr(1000), std::string(4000, '\0'));
}

TEST_F(FileIOTest, VectoredTransfersAtThePointer)
{
   std::string path = root_.path("v");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
   char a[] = "first-", b[] = "second";
   // The lengths of 6 leave out the terminating NUL of both arrays, and the total passed to the
   // call, 12, is the sum of the lengths.
   FileIOIovec out[] = {{a, 6}, {b, 6}};
   size_t actual = 0;
   ASSERT_EQ(FileIO_Writev(&fd_, out, 2, 12, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 12u);
   ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
   char x[4], y[20];
   // The split differs from the one used for writing: of the 12 bytes in the file, 4 fill x and
   // the other 8 go to the start of y. The request was for 24, so the result is the end-of-file
   // error and the last 12 bytes of y stay unset.
   FileIOIovec in[] = {{x, 4}, {y, 20}};
   EXPECT_EQ(FileIO_Readv(&fd_, in, 2, 24, &actual), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(actual, 12u);
   EXPECT_EQ(std::string(x, 4), "firs");
   EXPECT_EQ(std::string(y, 8), "t-second");
}

TEST_F(FileIOTest, PositionalReadsIgnoreThePointer)
{
   std::string data = Pattern(20000);
   std::string path = Make("p", data);
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   // The pointer is moved to 123 so that a read which wrongly used it would return different bytes
   // from those at offset 8192.
   ASSERT_EQ(FileIO_Seek(&fd_, 123, FILEIO_SEEK_BEGIN), 123);
   std::string one(4096, '\0'), two(4096, '\0');
   FileIOIovec v[] = {{one.data(), 4096}, {two.data(), 4096}};
   size_t actual = 0;
   // Offset comes before total length, both 8192 here. The first buffer receives bytes 8192 to
   // 12287 and the second 12288 to 16383, well inside the 20000 bytes.
   EXPECT_EQ(FileIO_Preadv(&fd_, v, 2, 8192, 8192, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 8192u);
   EXPECT_EQ(one + two, data.substr(8192, 8192));
   EXPECT_EQ(FileIO_Preadv(&fd_, v, 2, 8192, 8192), FILEIO_SUCCESS);   /* no count asked */
}

TEST_F(FileIOTest, ShortPositionalReadReportsTheEndAndKeepsTheBytes)
{
   std::string data = Pattern(10000);
   std::string path = Make("p", data);
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   std::string one(4096, '\0'), two(4096, '\0');
   FileIOIovec v[] = {{one.data(), 4096}, {two.data(), 4096}};
   size_t actual = 0;
   /* 8192 bytes from 4096: the file ends 1808 bytes into the second buffer. */
   EXPECT_EQ(FileIO_Preadv(&fd_, v, 2, 4096, 8192, &actual), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(actual, 4096u + 1808u);
   EXPECT_EQ(one, data.substr(4096, 4096));
   EXPECT_EQ(two.substr(0, 1808), data.substr(8192));

   /* Starting at or past the end: nothing, and said so. */
   EXPECT_EQ(FileIO_Pread(&fd_, one.data(), 100, 10000, &actual), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(actual, 0u);
   EXPECT_EQ(FileIO_Pread(&fd_, one.data(), 100, 50000, &actual), FILEIO_READ_ERROR_EOF);
   // A read that ends exactly at the end of the file, 9900 + 100 = 10000, is complete and
   // therefore a success; the end is reported when fewer bytes arrive than were asked for.
   EXPECT_EQ(FileIO_Pread(&fd_, one.data(), 100, 9900, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 100u);
}

TEST_F(FileIOTest, UnbufferedAlignedRangePastTheEnd)
{
   /* A file whose size is no multiple of the sector size, read whole in sectors. */
   std::string data = Pattern(1000);
   std::string path = Make("u", data);
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED,
                         FILEIO_OPEN), FILEIO_SUCCESS);
   Aligned buf(1024);
   size_t actual = 0;
   // The request must be a whole number of sectors, so it exceeds the file: 1024 bytes asked, 1000
   // delivered, and the short count is reported just as for a buffered read.
   EXPECT_EQ(FileIO_Pread(&fd_, buf.data, 1024, 0, &actual), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(actual, 1000u);
   EXPECT_EQ(std::string((char *)buf.data, 1000), data);

   /* The alignment rule: offset, length and address on sector boundaries. */
   EXPECT_EQ(FileIO_Pread(&fd_, buf.data, 100, 0, &actual), FILEIO_ERROR);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_EQ(FileIO_Pread(&fd_, buf.data, 512, 100, &actual), FILEIO_ERROR);
   EXPECT_EQ(FileIO_Pread(&fd_, (char *)buf.data + 1, 512, 0, &actual), FILEIO_ERROR);
   // With the three values aligned the read is accepted again and meets the end after 1000 - 512 =
   // 488 bytes.
   EXPECT_EQ(FileIO_Pread(&fd_, buf.data, 512, 512, &actual), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(actual, 488u);
}

TEST_F(FileIOTest, PositionalWritesAndUnbufferedWrites)
{
   std::string path = root_.path("pw");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                         FILEIO_OPEN_UNBUFFERED | FILEIO_OPEN_SYNC, FILEIO_OPEN_CREATE),
             FILEIO_SUCCESS);
   Aligned a(512), b(1024);
   memset(a.data, 'A', 512);
   memset(b.data, 'B', 1024);
   FileIOIovec v[] = {{a.data, 512}, {b.data, 1024}};
   size_t actual = 0;
   // The file is empty, so writing at 4096 leaves a gap that must read as zeros. The 512 bytes of
   // 'A' occupy 4096 to 4607 and the 1024 of 'B' 4608 to 5631, giving a size of 5632.
   EXPECT_EQ(FileIO_Pwritev(&fd_, v, 2, 4096, 1536, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 1536u);
   EXPECT_EQ(FileIO_GetSize(&fd_), 4096 + 1536);
   // The refused write aims at offset 0, inside the gap; the zeros found there after the close
   // prove that no byte of it reached the file.
   EXPECT_EQ(FileIO_Pwrite(&fd_, a.data, 100, 0, &actual), FILEIO_ERROR);   /* unaligned */
   EXPECT_EQ(actual, 0u);
   FileIO_CloseDescriptor(&fd_);
   std::string back = TestSupport_ReadFile(path);
   EXPECT_EQ(back.substr(0, 4096), std::string(4096, '\0'));
   EXPECT_EQ(back.substr(4096, 512), std::string(512, 'A'));
   EXPECT_EQ(back.substr(4608), std::string(1024, 'B'));
}

TEST_F(FileIOTest, DeleteOnCloseAndDeniedSharing)
{
   std::string path = root_.path("tmp");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP,
                         FILEIO_OPEN_CREATE_SAFE), FILEIO_SUCCESS);
   EXPECT_TRUE(TestSupport_ReadFile(path).empty());
   struct stat st;
   // The name has to stay visible while the descriptor is open and vanish with the close, which
   // the second stat checks.
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   FileIO_CloseDescriptor(&fd_);
   EXPECT_NE(stat(path.c_str(), &st), 0);

   /* Denying others reading: another process's read open is a sharing violation. */
   std::string shared = Make("s", "x");
   ASSERT_EQ(FileIO_Open(&fd_, shared.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_EXCLUSIVE_READ,
                         FILEIO_OPEN), FILEIO_SUCCESS);
   // The conflicting opens come from another process, while fd_ in this one keeps its denial in
   // force.
   LockHelper helper;
   ASSERT_TRUE(helper.ok());
   EXPECT_EQ(helper.Call("open " + shared + " 1 0"), "open 2");
   // The same conflict one layer down: the platform open fails with 32, the sharing violation that
   // FileIO turned into its own result above.
   EXPECT_EQ(helper.Call("platopen " + shared + " 0x80000000 3 3"), "platopen 0 32");
   EXPECT_EQ(helper.Call("open " + shared + " 2 0"), "open 0");   /* writing was shared */
   EXPECT_EQ(helper.Call("close"), "closed 0");
   FileIO_CloseDescriptor(&fd_);
   // The same request that was refused before now succeeds, so the refusal came from our
   // descriptor and ended with its close.
   EXPECT_EQ(helper.Call("open " + shared + " 1 0"), "open 0");
}

TEST_F(FileIOTest, StreamsAndForeignHandles)
{
   std::string path = root_.path("s");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
             FILEIO_SUCCESS);
   FILE *stream = FileIO_DescriptorToStream(&fd_, true);
   ASSERT_NE(stream, nullptr);
   EXPECT_GE(fputs("via stream;", stream), 0);
   // Closing the stream flushes its buffer. Without that, "after" would be written ahead of the
   // text still held by the stream.
   EXPECT_EQ(fclose(stream), 0);
   /* The descriptor stays usable; it shares the file pointer with the stream. */
   size_t put = 0;
   EXPECT_EQ(FileIO_Write(&fd_, "after", 5, &put), FILEIO_SUCCESS);
   FileIO_CloseDescriptor(&fd_);
   EXPECT_EQ(TestSupport_ReadFile(path), "via stream;after");

   PlatFile *h = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                 PLAT_FILE_SHARE_READ, PLAT_OPEN_EXISTING,
                                 PLAT_FILE_FLAG_WRITE_THROUGH);
   ASSERT_NE(h, nullptr);
   // The flags are derived from the arguments and not from the handle: h was created with
   // write-through alone, yet delete and unbuffered appear in the result. The hidden attribute has
   // no counterpart among the open flags and is dropped.
   FileIODescriptor *got = FileIO_DescriptorFromHandle(
      &fd_, h, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
      PLAT_FILE_FLAG_WRITE_THROUGH | PLAT_FILE_FLAG_DELETE_ON_CLOSE | PLAT_FILE_ATTRIBUTE_HIDDEN |
         PLAT_FILE_FLAG_NO_BUFFERING);
   EXPECT_EQ(got, &fd_);
   EXPECT_EQ(fd_.flags, (uint32_t)(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                   FILEIO_OPEN_SYNC | FILEIO_OPEN_DELETE_ASAP |
                                   FILEIO_OPEN_UNBUFFERED));
   // A bare handle brings neither a path nor a lock, so both fields must be cleared.
   EXPECT_EQ(fd_.fileName, nullptr);
   EXPECT_EQ(fd_.lockToken, nullptr);
   // Wrapping again without a close is intended, since h is the same handle and must stay open.
   // This time access is read alone, and the delete flag passed along must not appear in the
   // flags.
   FileIO_DescriptorFromHandle(&fd_, h, PLAT_GENERIC_READ, PLAT_FILE_FLAG_DELETE_ON_CLOSE);
   EXPECT_EQ(fd_.flags, (uint32_t)FILEIO_OPEN_ACCESS_READ);
   stream = FileIO_DescriptorToStream(&fd_, false);
   ASSERT_NE(stream, nullptr);
   char line[64] = {0};
   ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
   EXPECT_STREQ(line, "via stream;after");
   fclose(stream);
   // 11 bytes from the stream plus 5 from the direct write; the query also shows that the
   // descriptor outlives fclose.
   EXPECT_EQ(FileIO_GetSize(&fd_), 16);
}

TEST_F(FileIOTest, TextStreamsConvertLineEndsAndBinaryStreamsDoNot)
{
   /* A CR LF split across the stream's 4096-byte read-ahead still reads as one LF. */
   std::string across = std::string(4095, 'x') + "\r\n" + "y";
   struct {
      const char *name;
      std::string onDisk;
      std::string textRead;
   } reads[] = {
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr", "a\rb\r", "a\rb\r"},
      {"cr cr lf", "a\r\r\nb", "a\r\nb"},
      {"lf only", "a\nb", "a\nb"},
      {"across the read-ahead", across, std::string(4095, 'x') + "\ny"},
   };
   for (const auto &r : reads) {
      std::string path = Make(std::string("r-") + r.name, r.onDisk);
      for (bool text : {true, false}) {
         // The file is opened anew for each mode, because a stream shares the descriptor's pointer
         // and the previous pass left it at the end.
         ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
                   FILEIO_SUCCESS);
         FILE *stream = FileIO_DescriptorToStream(&fd_, text);
         ASSERT_NE(stream, nullptr) << r.name;
         std::string got;
         char chunk[1000];
         size_t n;
         while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) {
            got.append(chunk, n);
         }
         // fread returns 0 both at the end and on an error; ferror tells them apart.
         EXPECT_FALSE(ferror(stream)) << r.name;
         EXPECT_EQ(fclose(stream), 0);
         EXPECT_EQ(got, text ? r.textRead : r.onDisk) << r.name << (text ? " text" : " binary");
         FileIO_CloseDescriptor(&fd_);
      }
   }

   struct {
      const char *written;
      const char *textOnDisk;
   } writes[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\rb", "a\rb"},
      {"no end", "no end"},
   };
   for (const auto &w : writes) {
      for (bool text : {true, false}) {
         std::string path = root_.path("w");
         // One path serves every round, so the open has to empty what the previous round wrote.
         ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_OPEN_CREATE_EMPTY),
                   FILEIO_SUCCESS);
         FILE *stream = FileIO_DescriptorToStream(&fd_, text);
         ASSERT_NE(stream, nullptr);
         /* One byte at a time and all at once give the same file. */
         for (const char *p = w.written; *p != '\0'; p++) {
            ASSERT_EQ(fputc(*p, stream), (unsigned char)*p);
         }
         // The flush sends the bytewise copy to the file before the whole string follows, so the
         // two copies pass through the conversion separately. For "a\nb\n" in text mode the file
         // is "a\r\nb\r\n" twice, 12 bytes.
         ASSERT_EQ(fflush(stream), 0);
         EXPECT_GE(fputs(w.written, stream), 0);
         EXPECT_EQ(fclose(stream), 0);
         FileIO_CloseDescriptor(&fd_);
         std::string once = text ? w.textOnDisk : w.written;
         EXPECT_EQ(TestSupport_ReadFile(path), once + once) << w.written;
      }
   }

   /* A read-write text stream: written lines read back as written, and the descriptor stays. */
   std::string path = Make("rw", "");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   FILE *stream = FileIO_DescriptorToStream(&fd_, true);
   ASSERT_NE(stream, nullptr);
   ASSERT_GE(fputs("one\ntwo\n", stream), 0);
   // C requires a flush or a repositioning between writing and reading on an update stream; this
   // seek serves as both and goes back to the first line.
   ASSERT_EQ(fseek(stream, 0, SEEK_SET), 0);
   char line[16];
   ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
   EXPECT_STREQ(line, "one\n");
   ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
   EXPECT_STREQ(line, "two\n");
   EXPECT_EQ(fclose(stream), 0);
   EXPECT_EQ(TestSupport_ReadFile(path), "one\r\ntwo\r\n");
   // 8 characters were written, and the two line ends add a CR each: 10 bytes on disk.
   EXPECT_EQ(FileIO_GetSize(&fd_), 10);
}

TEST_F(FileIOTest, SupportsFileSize)
{
   std::string path = Make("f", "");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   EXPECT_TRUE(FileIO_SupportsFileSize(&fd_, 100ULL << 20));
   EXPECT_TRUE(FileIO_SupportsFileSize(&fd_, 5ULL << 30));   /* not a FAT volume */
   FileIODescriptor none;
   FileIO_InitDescriptor(&none);
   // A descriptor without an open file has no volume to ask, and the answer is then yes, even for
   // 1 TiB.
   EXPECT_TRUE(FileIO_SupportsFileSize(&none, 1ULL << 40));
}

TEST_F(FileIOTest, ReadOnlyMediumOpensWithTheImplicitReadLock)
{
   std::string dir = root_.path("ro");
   mkdir(dir.c_str(), 0755);
   std::string path = dir + "/f";
   ASSERT_TRUE(TestSupport_WriteFile(path, "content"));
   // The file must be written before this: without write permission on the directory no ".lck"
   // directory can be created beside it, which is what the two opens below depend on.
   chmod(dir.c_str(), 0555);
   std::string verdict = RunUnprivileged(root_, [&]() -> std::string {
      SleepLedger ledger;   /* creating the lock directory is retried: count, do not wait */
      FileIODescriptor fd;
      FileIO_InitDescriptor(&fd);
      FileIOResult r = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK,
                                   FILEIO_OPEN);
      if (r != FILEIO_SUCCESS) {
         return "shared open " + std::to_string((int)r);
      }
      // The read lock is granted without a member file, but the token must still be set, as the
      // descriptor records through it that it holds a lock.
      if (fd.lockToken == nullptr) {
         return "no token";
      }
      if (FileIO_CloseDescriptor(&fd)) {
         return "close failed";
      }
      // An exclusive lock has no such fallback: if its lock directory cannot be made, the open
      // fails for lack of permission.
      r = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK, FILEIO_OPEN);
      if (r != FILEIO_NO_PERMISSION) {
         return "exclusive open " + std::to_string((int)r);
      }
      return "";
   });
   EXPECT_EQ(verdict, "");
   struct stat st;
   EXPECT_NE(stat((path + ".lck").c_str(), &st), 0);
}

/*
 * The lock wait of FileIO is real time: 2500 ms at most, spent in steps
 * of 100 ms and more; the open fails only after the steps are spent.
 */
TEST_F(FileIOTest, LockedOpenWaitsThenFails)
{
   LogCapture log(root_);
   std::string path = Make("vm.cfg", "config");
   LockHelper helper;
   ASSERT_TRUE(helper.ok());
   ASSERT_EQ(helper.Call("lock " + path + " X 0"), "locked");

   // No sleep function is installed here, so the waits are real, and a monotonic clock keeps
   // changes of the system time out of the measurement.
   int64_t start = PlatClock_MonotonicUs();
   EXPECT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK,
                         FILEIO_OPEN), FILEIO_LOCK_FAILED);
   int64_t elapsedMs = (PlatClock_MonotonicUs() - start) / 1000;
   /* 21 steps of 100 ms, then 200 and 300: the wait is past 2500 ms. */
   EXPECT_GE(elapsedMs, 2600);
   EXPECT_TRUE(log.Has("FILE: FileIO_Lock on '" + path + "' failed: Lock timed out\n"));
   EXPECT_TRUE(log.Has("due to a local process"));
   EXPECT_EQ(fd_.win32, nullptr);
   FileLockHolder holder;
   FileLock_GetLastHolder(&holder);
   // The failed attempt has to record who was in the way: a process of this host, identified by
   // the helper's process id.
   EXPECT_TRUE(holder.known && holder.thisHost);
   EXPECT_STREQ(holder.executionId, std::to_string(helper.pid()).c_str());

   /* Our member went with the failure; the helper's is still there. */
   char **names = nullptr;
   // The count must be exactly 1 before names[0] is touched. The caller owns both the name and the
   // array, hence the two frees.
   ASSERT_EQ(File_ListDir((path + ".lck").c_str(), &names), 1);
   EXPECT_EQ(names[0][0], 'M');
   free(names[0]);
   free(names);

   ASSERT_EQ(helper.Call("unlock " + path), "unlocked 0");
   ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK,
                         FILEIO_OPEN), FILEIO_SUCCESS);
   EXPECT_NE(fd_.lockToken, nullptr);
   // Our exclusive lock keeps out even a shared request from the helper, which shows that the open
   // really took the lock.
   EXPECT_EQ(helper.Call("lock " + path + " S 0"), "nolock 0");
   FileIO_CloseDescriptor(&fd_);
   struct stat st;
   EXPECT_NE(stat((path + ".lck").c_str(), &st), 0);   /* the last one out removed it */
}
