/*
 * platIocp_test.cpp --
 *
 *    Tests of overlapped I/O and completion ports, on io_uring and on the
 *    thread fallback: transfers complete later with their packet (or only
 *    their event when the event word asks for no packet), the end of the
 *    file, the unbuffered alignment rule, scatter/gather over pages, the
 *    port's time-out and posted packets.
 */
#include "platform/platIocp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/tempRoot.h"

namespace {

struct PageBuffer {
   explicit PageBuffer(size_t n) : size(n)
   {
      EXPECT_EQ(posix_memalign(&data, 4096, n), 0);
      memset(data, 0, n);
   }
   ~PageBuffer() { free(data); }
   uint8_t *bytes() { return static_cast<uint8_t *>(data); }
   void *data = nullptr;
   size_t size;
};

class PlatIocpTest : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override
   {
      PlatIocp_ForceThreads(GetParam());
      if (!GetParam() && !PlatIocp_UsesRing()) {
         GTEST_SKIP() << "this host refuses io_uring; the thread engine is tested";
      }
      path_ = root_.path("disk.img");
      file_ = PlatFile_Create(path_.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                              PLAT_CREATE_ALWAYS,
                              PLAT_FILE_FLAG_OVERLAPPED | PLAT_FILE_FLAG_NO_BUFFERING);
      ASSERT_NE(file_, nullptr);
      port_ = PlatIocp_Create(0);
      ASSERT_TRUE(PlatIocp_Associate(port_, file_, 0x5150));
   }
   void TearDown() override
   {
      PlatFile_Close(file_);
      PlatIocp_Close(port_);
      PlatIocp_ForceThreads(false);
   }
   static PlatOverlapped At(uint64_t offset, uintptr_t event = 0)
   {
      PlatOverlapped ov = {};
      ov.offset = (uint32_t)offset;
      ov.offsetHigh = (uint32_t)(offset >> 32);
      ov.event = event;
      return ov;
   }
   /* The next packet, which must be for ov. */
   void ExpectPacket(PlatOverlapped *ov, bool ok, uint32_t bytes, uint32_t error = 0)
   {
      uint32_t got = 0;
      uintptr_t key = 0;
      PlatOverlapped *which = nullptr;
      bool result = PlatIocp_GetQueuedCompletionStatus(port_, &got, &key, &which, 60000);
      EXPECT_EQ(result, ok);
      ASSERT_EQ(which, ov);
      EXPECT_EQ(key, 0x5150u);
      EXPECT_EQ(got, bytes);
      if (!ok) {
         EXPECT_EQ(PlatError_GetLast(), error);
      }
   }
   TempRoot root_;
   std::string path_;
   PlatFile *file_ = nullptr;
   PlatIocp *port_ = nullptr;
};

}  // namespace

TEST_P(PlatIocpTest, TransfersCompleteLaterThroughThePort)
{
   PageBuffer out(8192), in(8192);
   for (size_t i = 0; i < out.size; i++) {
      out.bytes()[i] = (uint8_t)(i * 7 + 1);
   }
   PlatOverlapped w = At(4096);
   EXPECT_FALSE(PlatIocp_WriteFile(file_, out.data, 8192, nullptr, &w));
   EXPECT_EQ(PlatError_GetLast(), ERROR_IO_PENDING);
   ExpectPacket(&w, true, 8192);
   PlatOverlapped r = At(4096);
   EXPECT_FALSE(PlatIocp_ReadFile(file_, in.data, 8192, nullptr, &r));
   ExpectPacket(&r, true, 8192);
   EXPECT_EQ(memcmp(in.data, out.data, 8192), 0);
   uint32_t bytes = 0;
   EXPECT_TRUE(PlatIocp_GetOverlappedResult(file_, &r, &bytes, false));
   EXPECT_EQ(bytes, 8192u);

   /* The end of the file: a short read, then 38 at the end itself. */
   PlatOverlapped shortRead = At(8192);
   PlatIocp_ReadFile(file_, in.data, 8192, nullptr, &shortRead);
   ExpectPacket(&shortRead, true, 4096);
   PlatOverlapped atEnd = At(12288);
   PlatIocp_ReadFile(file_, in.data, 4096, nullptr, &atEnd);
   ExpectPacket(&atEnd, false, 0, ERROR_HANDLE_EOF);
}

TEST_P(PlatIocpTest, AnEventWordWithItsLowBitSetSignalsTheEventAndQueuesNoPacket)
{
   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   ASSERT_NE(event, 0u);
   PageBuffer buf(4096);
   PlatOverlapped w = At(0, PlatOverlapped_EventWord(event, true));
   EXPECT_FALSE(PlatIocp_WriteFile(file_, buf.data, 4096, nullptr, &w));
   ASSERT_EQ(PlatWait_One(event, 60000), WAIT_OBJECT_0);
   uint32_t bytes = 0;
   EXPECT_TRUE(PlatIocp_GetOverlappedResult(file_, &w, &bytes, true));
   EXPECT_EQ(bytes, 4096u);
   uint32_t got;
   uintptr_t key;
   PlatOverlapped *which;
   EXPECT_FALSE(PlatIocp_GetQueuedCompletionStatus(port_, &got, &key, &which, 0));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)WAIT_TIMEOUT);
   EXPECT_EQ(which, nullptr);
   PlatHandle_Close(event);
}

TEST_P(PlatIocpTest, ScatterAndGatherMoveWholePages)
{
   PageBuffer a(4096), b(8192), in(12288);
   memset(a.data, 0xA1, 4096);
   memset(b.data, 0xB2, 8192);
   const uint64_t segments[] = {(uintptr_t)a.data, (uintptr_t)b.data,
                                (uintptr_t)b.data + 4096, 0};
   PlatOverlapped w = At(0);
   EXPECT_FALSE(PlatIocp_WriteFileGather(file_, segments, 12288, &w));
   EXPECT_EQ(PlatError_GetLast(), ERROR_IO_PENDING);
   ExpectPacket(&w, true, 12288);
   PlatOverlapped r = At(0);
   const uint64_t one[] = {(uintptr_t)in.data, (uintptr_t)in.data + 4096,
                           (uintptr_t)in.data + 8192, 0};
   PlatIocp_ReadFileScatter(file_, one, 12288, &r);
   ExpectPacket(&r, true, 12288);
   EXPECT_EQ(in.bytes()[0], 0xA1);
   EXPECT_EQ(in.bytes()[4095], 0xA1);
   EXPECT_EQ(in.bytes()[4096], 0xB2);
   EXPECT_EQ(in.bytes()[12287], 0xB2);
}

TEST_P(PlatIocpTest, RefusalsFailAtOnceWithoutAPacket)
{
   PageBuffer buf(8192);
   struct Case {
      uint64_t offset;
      uint32_t count;
      size_t skew;
   };
   const Case cases[] = {{100, 512, 0}, {0, 100, 0}, {0, 512, 8}};
   for (const Case &c : cases) {
      PlatOverlapped ov = At(c.offset);
      EXPECT_FALSE(PlatIocp_ReadFile(file_, buf.bytes() + c.skew, c.count, nullptr, &ov));
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   }
   uint32_t got;
   uintptr_t key;
   PlatOverlapped *which;
   EXPECT_FALSE(PlatIocp_GetQueuedCompletionStatus(port_, &got, &key, &which, 0));
   EXPECT_EQ(which, nullptr);
}

TEST_P(PlatIocpTest, InFlightRecordsAnswerIncompleteAndPostedPacketsPassThrough)
{
   PlatOverlapped pending = {};
   pending.internal = PLAT_OVERLAPPED_PENDING;
   uint32_t bytes = 1;
   EXPECT_FALSE(PlatIocp_GetOverlappedResult(file_, &pending, &bytes, false));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_IO_INCOMPLETE);
   PlatOverlapped marker = {};
   ASSERT_TRUE(PlatIocp_PostQueuedCompletionStatus(port_, 0, 0x5150, &marker));
   ExpectPacket(&marker, true, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, PlatIocpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                            return i.param ? std::string("Threads") : std::string("Ring");
                         });
