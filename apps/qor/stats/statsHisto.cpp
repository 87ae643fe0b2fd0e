/*
 * statsHisto.cpp --
 *
 *    Histograms of the statistics build (see statsHisto.h).
 */
#include "qor/stats/statsHisto.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qor/stats/statsConsts.h"

namespace {

uint64_t
Load(const uint64_t *p)
{
   return __atomic_load_n(p, __ATOMIC_RELAXED);
}

/* Only the owner's thread stores; a relaxed store is enough for the sample's loads. */
void
Store(uint64_t *p, uint64_t value)
{
   __atomic_store_n(p, value, __ATOMIC_RELAXED);
}

}  // namespace

void
StatsHisto_Init(StatsHisto *h, uint32_t bound, uint32_t kind)
{
   memset(h, 0, sizeof *h);
   h->bound = bound == 0 ? 1 : bound;
   h->kind = kind < 2 ? 2 : kind;
   h->min = UINT64_MAX;
   /* The zero bucket, one per power below the bound, the top bucket. */
   uint32_t n = 1;
   for (uint64_t low = 1; low < h->bound; low *= h->kind) {
      n++;
   }
   h->buckets = n + 1;
}

uint32_t
StatsHisto_Bucket(const StatsHisto *h, uint64_t value)
{
   if (value >= h->bound) {
      return h->buckets - 1;
   }
   uint32_t i = 0;
   for (uint64_t low = 1; low <= value; low *= h->kind) {
      i++;
   }
   return i;
}

uint64_t
StatsHisto_BucketLow(const StatsHisto *h, uint32_t bucket)
{
   if (bucket == 0) {
      return 0;
   }
   if (bucket + 1 >= h->buckets) {
      return h->bound;
   }
   uint64_t low = 1;
   for (uint32_t i = 1; i < bucket; i++) {
      low *= h->kind;
   }
   return low;
}

void
StatsHisto_Add(StatsHisto *h, uint64_t value)
{
   uint32_t b = StatsHisto_Bucket(h, value);
   Store(&h->counts[b], Load(&h->counts[b]) + 1);
   Store(&h->count, Load(&h->count) + 1);
   Store(&h->total, Load(&h->total) + value);
   if (value < Load(&h->min)) {
      Store(&h->min, value);
   }
   if (value > Load(&h->max)) {
      Store(&h->max, value);
   }
}

void
StatsHisto_Write(const StatsHisto *h, uint32_t sample, const char *owner, const char *name,
                 StatsLineWriter line)
{
   uint64_t count = Load(&h->count);
   if (count == 0) {
      return;
   }
   /* " low:count" of at most STATS_HISTO_MAX_BUCKETS buckets, each at most 42 characters. */
   char buckets[STATS_HISTO_MAX_BUCKETS * 42 + 1];
   size_t used = 0;
   buckets[0] = '\0';
   for (uint32_t i = 0; i < h->buckets; i++) {
      uint64_t n = Load(&h->counts[i]);
      if (n != 0) {
         used += (size_t)snprintf(buckets + used, sizeof buckets - used, " %" PRIu64 ":%" PRIu64,
                                  StatsHisto_BucketLow(h, i), n);
      }
   }
   line(STATS_LINE_HISTO, sample, owner, name, count, Load(&h->total), Load(&h->min),
        Load(&h->max), buckets);
}
