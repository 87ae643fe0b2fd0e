/*
 * calendar.h --
 *
 *    Calendar conversion of the clock device: signed 64-bit seconds since
 *    1970-01-01 00:00:00 (UTC, no leap seconds) to and from a broken-down
 *    date in the proleptic Gregorian calendar. The host's time library is
 *    not used, so every host (and every replay) gets the same answers.
 */
#pragma once

#include <cstdint>

/* A broken-down date, its fields in the order of the C library's. */
struct ClockDate {
   int32_t second;              // 0-59
   int32_t minute;              // 0-59
   int32_t hour;                // 0-23
   int32_t day;                 // day of month, 1-31
   int32_t month;               // 0-11
   int32_t year;                // years since 1900
   int32_t weekday;             // 0 = Sunday
   int32_t yearDay;             // 0-365
   int32_t zero;                // always 0
};
static_assert(sizeof(ClockDate) == 36, "nine 32-bit fields");

/* floor(a / b) for a positive b. */
int64_t Time_FloorDiv(int64_t a, int64_t b);
/* a mod b in 0..b-1 for a positive b. */
int64_t Time_Mod(int64_t a, int64_t b);
bool Time_IsLeapYear(int64_t year);
/* Days from 1970-01-01 to January 1 of 1970 + n. */
int64_t Time_DaysBeforeYear(int64_t n);
/* t's date; the last field is 0. */
void Time_SecondsToDate(int64_t t, ClockDate *out);
/*
 * The time of a date. Weekday and day of year are ignored; day and hour
 * values outside their range add up (day 32 of January is February 1).
 */
int64_t Time_DateToSeconds(const ClockDate *date);
