/*
 * platDevice_test.cpp --
 *
 *    Devices "\\.\NAME": a served device answers each control over its
 *    socket with the server's bytes or error, controls of several threads
 *    run at once, a stand-in answers when nobody serves, and an unknown
 *    name is not found.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platDevice.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "testsupport/tempRoot.h"

namespace {

/* Answers the code's low byte repeated, or fails with the code's error for odd codes. */
bool
Echo(void *data, const char *name, uint32_t code, const void *in, uint32_t inLength, void *out,
     uint32_t outSize, uint32_t *returned)
{
   static_cast<std::atomic<int> *>(data)->fetch_add(1);
   (void)name;
   if (code % 2 == 1) {
      PlatError_SetLast(code & 0xFFFF);
      return false;
   }
   uint32_t n = inLength < outSize ? inLength : outSize;
   for (uint32_t i = 0; i < n; i++) {
      static_cast<uint8_t *>(out)[i] = (uint8_t)(static_cast<const uint8_t *>(in)[i] + 1);
   }
   *returned = n;
   return true;
}

TEST(PlatDevice, AServedDeviceAnswersEachControl)
{
   TempRoot root;
   std::atomic<int> calls{0};
   PlatDeviceServer *server = PlatDevice_Serve("TestDev", Echo, &calls);
   ASSERT_NE(server, nullptr);
   PlatFile *file = PlatFile_Create("\\\\.\\testdev", PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                    PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_OVERLAPPED);
   ASSERT_NE(file, nullptr);
   uint8_t in[3] = {1, 2, 3};
   uint8_t out[8] = {};
   uint32_t returned = 99;
   ASSERT_TRUE(PlatFile_DeviceIoControl(file, 0x100, in, sizeof in, out, sizeof out, &returned));
   EXPECT_EQ(returned, 3u);
   EXPECT_EQ(out[0], 2);
   EXPECT_EQ(out[2], 4);
   EXPECT_FALSE(PlatFile_DeviceIoControl(file, 0x10B7, in, sizeof in, out, sizeof out, &returned));
   EXPECT_EQ(PlatError_GetLast(), 0x10B7u);
   EXPECT_EQ(returned, 0u);

   std::vector<std::thread> threads;
   std::atomic<int> wrong{0};
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t]() {
         for (int i = 0; i < 50; i++) {
            uint8_t a[4] = {(uint8_t)t, (uint8_t)i, 7, 9};
            uint8_t b[4] = {};
            uint32_t got = 0;
            if (!PlatFile_DeviceIoControl(file, 0x200, a, 4, b, 4, &got) || got != 4 ||
                b[0] != t + 1 || b[1] != i + 1) {
               wrong++;
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(wrong.load(), 0);
   EXPECT_EQ(calls.load(), 2 + 8 * 50);
   PlatFile_Close(file);
   PlatDevice_StopServing(server);
}

TEST(PlatDevice, AStandInAnswersWhenNobodyServesAndOtherNamesAreNotFound)
{
   TempRoot root;
   std::atomic<int> calls{0};
   PlatDevice_RegisterStandIn("standinonly", Echo, &calls);
   PlatFile *file = PlatFile_Create("\\\\.\\standinonly", PLAT_GENERIC_READ, 0,
                                    PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(file, nullptr);
   uint8_t in = 5;
   uint8_t out = 0;
   uint32_t returned = 0;
   EXPECT_TRUE(PlatFile_DeviceIoControl(file, 2, &in, 1, &out, 1, &returned));
   EXPECT_EQ(out, 6);
   EXPECT_EQ(calls.load(), 1);
   PlatFile_Close(file);

   EXPECT_EQ(PlatFile_Create("\\\\.\\nobodyhere", PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST(PlatDevice, TheProductDriversHaveABuiltInStandIn)
{
   TempRoot root;
   PlatFile *file = PlatFile_Create("\\\\.\\pelqardrv", PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                    3, PLAT_OPEN_EXISTING, 0x40000080);
   ASSERT_NE(file, nullptr);
   uint32_t version = 0;
   uint32_t returned = 0;
   ASSERT_TRUE(PlatFile_DeviceIoControl(file, 0x81013F48, nullptr, 0, &version, 4, &returned));
   EXPECT_EQ(version, 0x00EE0000u);
   EXPECT_FALSE(PlatFile_DeviceIoControl(file, 0x12345678, nullptr, 0, &version, 4, &returned));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_FUNCTION);
   PlatFile_Close(file);
}

}  // namespace
