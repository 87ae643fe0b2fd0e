/*
 * statsCmd.cpp --
 *
 *    The guest request commands of the statistics build (see statsCmd.h).
 */
#include "qor/stats/statsCmd.h"

#include "qor/guestReply.h"
#include "qor/stats/hostPerf.h"
#include "qor/stats/stats.h"
#include "qor/stats/statsConsts.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

/* The extra-time function: a system library's; none is ever loaded on this host. */
typedef uint64_t (*ExtraTimeFn)(void);
ExtraTimeFn gExtraTime;
bool gExtraBound;

uint64_t
To100ns(const struct timeval &tv)
{
   return (uint64_t)tv.tv_sec * 10000000ull + (uint64_t)tv.tv_usec * 10ull;
}

}  // namespace

bool
StatsCmd_BindExtraTime(void)
{
   gExtraBound = true;
   gExtraTime = nullptr;
   return gExtraTime != nullptr;
}

bool
StatsCmd_ProcessTimes(void *, int, const char *, size_t, const char **reply, size_t *replyLength)
{
   static char buffer[STATSCMD_TIMES_BUFFER];
   struct rusage usage;
   if (getrusage(RUSAGE_SELF, &usage) != 0) {
      return Tools_SetReply(reply, replyLength, STATSCMD_TEXT_NO_TIMES, false);
   }
   uint64_t extra = gExtraTime != nullptr ? gExtraTime() : 0;
   int n = snprintf(buffer, sizeof buffer, "%" PRIu64 " %" PRIu64 " %" PRIu64,
                    To100ns(usage.ru_stime), To100ns(usage.ru_utime), extra);
   if (n < 0 || (size_t)n >= sizeof buffer) {
      return Tools_SetReply(reply, replyLength, STATSCMD_TEXT_FORMAT, false);
   }
   *reply = buffer;
   *replyLength = (size_t)n;
   return true;
}

size_t
StatsCmd_HostReplySize(uint32_t n, uint32_t v)
{
   return (size_t)(v + 1) * n * 42 + 23;
}

bool
StatsCmd_HostCpu(void *, int, const char *, size_t, const char **reply, size_t *replyLength)
{
   /* The sample's arrays and the reply buffer live as long as the process. */
   static uint32_t count, valuesPerCpu;
   static uint64_t *a, *b, *ratio, *d;
   static char *buffer;
   static size_t bufferSize;
   if (!HostPerf_Sample(&count, &valuesPerCpu, &a, &b, &ratio, &d)) {
      return Tools_SetReply(reply, replyLength, STATSCMD_TEXT_NO_SAMPLE, false);
   }
   size_t needed = StatsCmd_HostReplySize(count, valuesPerCpu);
   if (bufferSize < needed) {
      char *grown = static_cast<char *>(realloc(buffer, needed));
      if (grown == nullptr) {
         return Tools_SetReply(reply, replyLength, STATSCMD_TEXT_NO_MEMORY, false);
      }
      buffer = grown;
      bufferSize = needed;
   }
   size_t used = 0;
   auto line = [&](uint64_t x, uint64_t y) {
      int n = snprintf(buffer + used, bufferSize - used, "%" PRIu64 " %" PRIu64 "\n", x, y);
      if (n < 0 || (size_t)n >= bufferSize - used) {
         return false;
      }
      used += (size_t)n;
      return true;
   };
   bool ok = line(count, valuesPerCpu);
   for (uint32_t i = 0; ok && i < count; i++) {
      ok = line(ratio[i], d[i]);
      for (uint32_t k = 0; ok && k < valuesPerCpu; k++) {
         ok = line(a[i * valuesPerCpu + k], b[i * valuesPerCpu + k]);
      }
   }
   if (!ok) {
      return Tools_SetReply(reply, replyLength, STATSCMD_TEXT_FORMAT, false);
   }
   buffer[used - 1] = '\0';   /* the last separator goes */
   *reply = buffer;
   *replyLength = used - 1;
   return true;
}

bool
StatsCmd_CpuStats(void *, int, const char *, size_t, const char **reply, size_t *replyLength)
{
   Stats_ReportCpus();
   return Tools_SetReply(reply, replyLength, "", true);
}

void
StatsCmd_Prepare(void)
{
   if (!gExtraBound) {
      (void)StatsCmd_BindExtraTime();
   }
}
