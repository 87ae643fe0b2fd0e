/*
 * calendar_test.cpp --
 *
 *    The clock's calendar conversion: a table of fixed dates (the epoch,
 *    the leap rules of 2000 and 2100, days that overflow their month) and
 *    a property test against the C library's gmtime_r over random times
 *    of +/- 10^10 seconds, with the way back.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "qor/devices/legacy/calendar.h"

namespace {

struct DateCase {
   int64_t t;
   int year, month, day, hour, minute, second, weekday, yearDay;
};

TEST(Calendar, SecondsToDateAndBackOverTheTable)
{
   const DateCase cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
      {4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
      {978307200, 2001, 1, 1, 0, 0, 0, 1, 0},
      {1709208000, 2024, 2, 29, 12, 0, 0, 4, 59},
   };
   for (const DateCase &c : cases) {
      SCOPED_TRACE(c.t);
      ClockDate d{};
      d.zero = 7;
      Time_SecondsToDate(c.t, &d);
      EXPECT_EQ(d.year + 1900, c.year);
      EXPECT_EQ(d.month + 1, c.month);
      EXPECT_EQ(d.day, c.day);
      EXPECT_EQ(d.hour, c.hour);
      EXPECT_EQ(d.minute, c.minute);
      EXPECT_EQ(d.second, c.second);
      EXPECT_EQ(d.weekday, c.weekday);
      EXPECT_EQ(d.yearDay, c.yearDay);
      EXPECT_EQ(d.zero, 0);
      EXPECT_EQ(Time_DateToSeconds(&d), c.t);
   }
   EXPECT_EQ(Time_DaysBeforeYear(31), 11323);
   EXPECT_TRUE(Time_IsLeapYear(2000));
   EXPECT_FALSE(Time_IsLeapYear(2100));
   EXPECT_EQ(Time_FloorDiv(-1, 7), -1);
   EXPECT_EQ(Time_Mod(-1, 7), 6);

   /* Fields out of their range add up; weekday and day of year are ignored. */
   ClockDate jan32{0, 0, 0, 32, 0, 124, 6, 300, 0};
   ClockDate feb1{0, 0, 0, 1, 1, 124, 0, 0, 0};
   EXPECT_EQ(Time_DateToSeconds(&jan32), Time_DateToSeconds(&feb1));
   ClockDate hour25{0, 0, 25, 1, 0, 101, 0, 0, 0};
   EXPECT_EQ(Time_DateToSeconds(&hour25), 978307200 + 25 * 3600);
}

TEST(Calendar, AgreesWithTheCLibraryOverRandomTimes)
{
   std::mt19937_64 rng(20261229);
   std::uniform_int_distribution<int64_t> dist(-10000000000LL, 10000000000LL);
   for (int i = 0; i < 100000; i++) {
      int64_t t = dist(rng);
      time_t tt = (time_t)t;
      struct tm ref;
      ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
      ClockDate d;
      Time_SecondsToDate(t, &d);
      ASSERT_TRUE(d.second == ref.tm_sec && d.minute == ref.tm_min && d.hour == ref.tm_hour &&
                  d.day == ref.tm_mday && d.month == ref.tm_mon && d.year == ref.tm_year &&
                  d.weekday == ref.tm_wday && d.yearDay == ref.tm_yday)
         << "t = " << t;
      ASSERT_EQ(Time_DateToSeconds(&d), t);
   }
}

}  // namespace
