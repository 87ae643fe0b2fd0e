/*
 * err_test.cpp --
 *
 *    Tests of error texts: one kept text per number, unknown numbers, the
 *    last error left alone, lookups by address, and concurrent first use.
 */
#include "err/err.h"
#include "platform/platError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(Err, SameTextPointerWithoutFinalMarks)
{
   // EXPECT_EQ on two char pointers compares addresses, so it passes only if the second call finds
   // the entry the first one inserted.
   const char *a = Err_CodeToText(2);
   const char *b = Err_CodeToText(2);
   EXPECT_EQ(a, b);
   EXPECT_STREQ(a, "The system cannot find the file specified");
   size_t n = strlen(a);
   // Stops the test on an empty text, where n - 1 would wrap around and index outside the string.
   ASSERT_GT(n, 0u);
   EXPECT_NE(a[n - 1], '.');
   EXPECT_NE(a[n - 1], '\n');
   EXPECT_NE(a[n - 1], '\r');
   EXPECT_STREQ(Err_CodeToText(0), "The operation completed successfully");
}

TEST(Err, UnknownNumber)
{
   EXPECT_STREQ(Err_CodeToText(305419896), "Unknown error 305419896 (0x12345678)");
   // The fallback prints the number signed in decimal but unsigned in hex, hence -1 beside
   // 0xffffffff.
   EXPECT_STREQ(Err_CodeToText(-1), "Unknown error -1 (0xffffffff)");
   EXPECT_EQ(Err_Win32ErrorText(305419896), nullptr);
}

TEST(Err, LastErrorUnchanged)
{
   PlatError_SetLast(ERROR_SHARING_VIOLATION);
   Err_CodeToText(5);
   // Takes the fallback path, while 5 has a system text; both must restore the last error.
   Err_CodeToText(424242);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   // ERROR_SHARING_VIOLATION is 32, so both calls return the same kept pointer.
   EXPECT_EQ(Err_LastErrorText(), Err_CodeToText(32));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   char *own = Err_Win32ErrorText(5);
   EXPECT_STREQ(own, "Access is denied");
   free(own);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
}

TEST(Err, TextToCodeByAddress)
{
   const char *text = Err_CodeToText(183);
   EXPECT_EQ(Err_TextToCode(text), 183);
   // Same characters at another address, so the lookup misses.
   std::string copy = text;
   EXPECT_EQ(Err_TextToCode(copy.c_str()), -1);
   EXPECT_EQ(Err_TextToCode(nullptr), -1);
}

TEST(Err, ConcurrentFirstLookupsAgree)
{
   const int threads = 8;
   std::vector<const char *> seen(threads);
   std::vector<std::thread> pool;
   for (int t = 0; t < threads; t++) {
      // t is captured by value because the loop changes it; each thread writes only its own
      // element, so no lock is needed.
      pool.emplace_back([&, t] { seen[t] = Err_CodeToText(987650 + 1); });
   }
   for (auto &th : pool) {
      th.join();
   }
   for (int t = 1; t < threads; t++) {
      EXPECT_EQ(seen[t], seen[0]);
   }
   EXPECT_EQ(Err_TextToCode(seen[0]), 987651);
}
