/*
 * crtLocale_test.cpp --
 *
 *    The runtime's per-thread locale: a thread's switch leaves other
 *    threads alone, bad names and categories are refused, and leaving the
 *    mode puts back the locale the thread had.
 */
#include "platform/crt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <thread>

// Takes one thread through the per-thread mode in order: ask, enter, switch, refuse bad input,
// leave. The steps build on each other because the mode and the locale are state of the calling
// thread, and the last ones bring it back to where it began.
TEST(PlatCrtLocale, APerThreadLocaleIsTheThreadsAlone)
{
   locale_t before = uselocale(nullptr);
   EXPECT_EQ(PlatCrt_ConfigThreadLocale(0), CRT_DISABLE_PER_THREAD_LOCALE);
   EXPECT_EQ(PlatCrt_ConfigThreadLocale(7), -1);
   int previous = PlatCrt_ConfigThreadLocale(CRT_ENABLE_PER_THREAD_LOCALE);
   EXPECT_EQ(previous, CRT_DISABLE_PER_THREAD_LOCALE);
   EXPECT_EQ(PlatCrt_ConfigThreadLocale(0), CRT_ENABLE_PER_THREAD_LOCALE);

   ASSERT_STREQ(PlatCrt_SetLocale(CRT_LC_ALL, ".1252"), ".1252");
   EXPECT_STREQ(PlatCrt_SetLocale(CRT_LC_ALL, nullptr), ".1252");
   locale_t mine = uselocale(nullptr);
   EXPECT_NE(mine, before);
   char text[16];
   snprintf(text, sizeof text, "%.1f", 1.5);
   EXPECT_STREQ(text, "1.5");
   locale_t other = nullptr;
   // A new thread has chosen no locale of its own, so it must still report the global one.
   std::thread([&] { other = uselocale(nullptr); }).join();
   EXPECT_EQ(other, LC_GLOBAL_LOCALE);

   EXPECT_EQ(PlatCrt_SetLocale(CRT_LC_ALL, ".99999"), nullptr);
   EXPECT_EQ(PlatCrt_SetLocale(CRT_LC_ALL, "1252"), nullptr);
   EXPECT_EQ(PlatCrt_SetLocale(3, ".1252"), nullptr);
   EXPECT_EQ(uselocale(nullptr), mine);

   // This replaces the thread's locale object once more; leaving must still restore the one from
   // before entry.
   EXPECT_NE(PlatCrt_SetLocale(CRT_LC_ALL, ""), nullptr);
   EXPECT_EQ(PlatCrt_ConfigThreadLocale(previous), CRT_ENABLE_PER_THREAD_LOCALE);
   EXPECT_EQ(uselocale(nullptr), before);
   EXPECT_EQ(PlatCrt_ConfigThreadLocale(0), CRT_DISABLE_PER_THREAD_LOCALE);
}
