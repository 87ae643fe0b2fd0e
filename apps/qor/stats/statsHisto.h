/*
 * statsHisto.h --
 *
 *    Histograms of the statistics build: how many values fell into each
 *    bucket, with the count, total, minimum and maximum of all of them. A
 *    histogram has a bound and a kind (the factor its buckets grow by, 2
 *    or more): bucket 0 holds the value 0, bucket i >= 1 the values from
 *    kind^(i-1) up to kind^i - 1 (the last of these stops at bound - 1),
 *    and one more bucket every value from the bound up. So bound 50 and
 *    kind 2 has the buckets 0, 1, 2-3, 4-7, 8-15, 16-31, 32-49 and 50 up.
 *
 *    The storage is fixed: adding a value takes no lock and allocates
 *    nothing. One thread adds (the owner's, under the owner's lock); a
 *    sample reads on another with relaxed loads, so a line may show a
 *    value half added.
 */
#pragma once

#include <cstdint>

#include "qor/stats/stats.h"

/* Kind 2 with a 32-bit bound: the zero bucket, 32 powers of two and the top bucket. */
enum { STATS_HISTO_MAX_BUCKETS = 34 };

struct StatsHisto {
   uint32_t bound;
   uint32_t kind;
   uint32_t buckets;                          /* in use, the top bucket last */
   uint64_t count;
   uint64_t total;
   uint64_t min;                              /* all ones while count is 0 */
   uint64_t max;
   uint64_t counts[STATS_HISTO_MAX_BUCKETS];
};

/* An empty histogram; a kind below 2 counts as 2, a bound of 0 as 1. */
void StatsHisto_Init(StatsHisto *histo, uint32_t bound, uint32_t kind);
void StatsHisto_Add(StatsHisto *histo, uint64_t value);
/* The bucket that holds value. */
uint32_t StatsHisto_Bucket(const StatsHisto *histo, uint64_t value);
/* The least value of a bucket. */
uint64_t StatsHisto_BucketLow(const StatsHisto *histo, uint32_t bucket);
/*
 * One line for a histogram that holds values (STATS_LINE_HISTO: sample,
 * owner, name, count, total, min, max, then low:count of every bucket that
 * is not empty); nothing for an empty one.
 */
void StatsHisto_Write(const StatsHisto *histo, uint32_t sample, const char *owner,
                      const char *name, StatsLineWriter line);
