/*
 * calendar.cpp --
 *
 *    Seconds to date and back without the host's time library (contract
 *    in calendar.h). The year is first guessed from the mean Gregorian
 *    year and corrected by one step; the month walk runs over the leap
 *    year's table, a common year's days after February 28 moved by one.
 */
#include "qor/devices/legacy/calendar.h"

namespace {

const int32_t kLeapMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

const int64_t kDay = 86400;
const int64_t kMeanYear = 31556952;   // 365.2425 days

/*
 * The arithmetic behind the exported functions, internal so that the
 * conversion below inlines it and its constant divisors become multiplies
 * instead of hardware divisions.
 */
inline int64_t
FloorDiv(int64_t a, int64_t b)
{
   return a >= 0 ? a / b : -((b - a - 1) / b);
}

inline int64_t
Mod(int64_t a, int64_t b)
{
   int64_t r = a % b;
   return r < 0 ? r + b : r;
}

inline bool
IsLeapYear(int64_t year)
{
   int64_t century = Mod(year, 400);
   return Mod(year, 4) == 0 && century != 100 && century != 200 && century != 300;
}

inline int64_t
DaysBeforeYear(int64_t n)
{
   return 365 * n + FloorDiv(n + 1, 4) - FloorDiv(n + 69, 100) + FloorDiv(n + 369, 400);
}

int64_t
YearSeconds(int64_t year)
{
   return (365 + (IsLeapYear(year) ? 1 : 0)) * kDay;
}

}  // namespace

int64_t
Time_FloorDiv(int64_t a, int64_t b)
{
   return FloorDiv(a, b);
}

int64_t
Time_Mod(int64_t a, int64_t b)
{
   return Mod(a, b);
}

bool
Time_IsLeapYear(int64_t year)
{
   return IsLeapYear(year);
}

int64_t
Time_DaysBeforeYear(int64_t n)
{
   return DaysBeforeYear(n);
}

void
Time_SecondsToDate(int64_t t, ClockDate *out)
{
   int64_t days = FloorDiv(t, kDay);
   out->weekday = (int32_t)Mod(days + 4, 7);

   int64_t y = FloorDiv(t, kMeanYear);
   int64_t rem = t - DaysBeforeYear(y) * kDay;
   if (rem < 0) {
      rem += YearSeconds(1969 + y);
      y -= 1;
   } else if (rem >= YearSeconds(1970 + y)) {
      rem -= YearSeconds(1970 + y);
      y += 1;
   }

   out->year = (int32_t)(y + 70);
   out->yearDay = (int32_t)(rem / kDay);
   int64_t s = rem - (int64_t)out->yearDay * kDay;
   out->hour = (int32_t)(s / 3600);
   out->minute = (int32_t)((s - out->hour * 3600) / 60);
   out->second = (int32_t)(s - out->hour * 3600 - out->minute * 60);

   int32_t mday = out->yearDay + 1;
   int32_t month = 0;
   if (!IsLeapYear(1970 + y) && mday > 59) {
      mday++;
   }
   while (mday > kLeapMonthDays[month]) {
      mday -= kLeapMonthDays[month];
      month++;
   }
   out->day = mday;
   out->month = month;
   out->zero = 0;
}

int64_t
Time_DateToSeconds(const ClockDate *d)
{
   int32_t month = d->month;
   if (month < 0 || month > 11) {
      /* Out-of-range months fold into the year (the table has twelve rows). */
      month = (int32_t)Time_Mod(d->month, 12);
   }
   int64_t year = (int64_t)d->year + Time_FloorDiv(d->month, 12);
   int64_t days = Time_DaysBeforeYear(year - 70) + kDaysBeforeMonth[month] + d->day;
   if (month < 2 || !Time_IsLeapYear(1900 + year)) {
      days -= 1;
   }
   return ((days * 24 + d->hour) * 60 + d->minute) * 60 + d->second;
}
