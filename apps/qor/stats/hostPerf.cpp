/*
 * hostPerf.cpp --
 *
 *    The host-processor sampler (see hostPerf.h) and its default source
 *    over the procfs "stat" file.
 */
#include "qor/stats/hostPerf.h"

#include "log/log.h"
#include "misc/hostinfo.h"
#include "platform/platDevNode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* ---- The procfs source ---- */

std::vector<std::vector<uint64_t>> gStatLines;   /* the last refresh's "cpuN" columns */

bool
ProcOpen(uint32_t)
{
   return true;
}

bool
ProcRefresh(void)
{
   char *path = PlatDevNode_ProcfsPath("stat");
   if (path == nullptr) {
      return false;
   }
   std::ifstream in(path);
   free(path);
   if (!in) {
      return false;
   }
   gStatLines.clear();
   for (std::string line; std::getline(in, line);) {
      /* "cpuN ..." lines, N from 0 in order; the summary line "cpu " is skipped. */
      if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
         continue;
      }
      std::istringstream fields(line.substr(line.find(' ')));
      std::vector<uint64_t> columns;
      unsigned long long v;
      while (fields >> v) {
         columns.push_back(v);
      }
      columns.resize(8, 0);
      gStatLines.push_back(columns);
   }
   return true;
}

bool
ProcRead(uint32_t cpu, uint64_t record[HOSTPERF_RECORD_VALUES])
{
   if (cpu >= gStatLines.size()) {
      return false;
   }
   const std::vector<uint64_t> &c = gStatLines[cpu];
   long hz = sysconf(_SC_CLK_TCK);
   uint64_t unit = hz > 0 ? 10000000ull / (uint64_t)hz : 100000ull;   /* ticks to 100 ns */
   uint64_t total = 0;
   for (uint64_t v : c) {
      total += v;
   }
   uint64_t idle = c[3] + c[4];
   const uint64_t values[HOSTPERF_RECORD_VALUES] = {c[0] * unit, c[1] * unit, c[2] * unit,
                                                    c[3] * unit, c[4] * unit, c[5] * unit,
                                                    (total - idle) * unit, idle * unit,
                                                    total * unit};
   memcpy(record, values, sizeof values);
   return true;
}

void
ProcClose(void)
{
   gStatLines.clear();
}

const HostPerfSource kProcSource = {ProcOpen, ProcRefresh, ProcRead, ProcClose};

/* ---- The sampler ---- */

const HostPerfSource *gSource = &kProcSource;
bool gConnected;
uint32_t gProcessorCount;

uint32_t
Processors(void)
{
   if (gProcessorCount != 0) {
      return gProcessorCount;
   }
   int32_t n = Hostinfo_NumCpus();
   return n > 0 ? (uint32_t)n : 1;
}

}  // namespace

void
HostPerf_SetSource(const HostPerfSource *source)
{
   HostPerf_Exit(Processors());
   gSource = source != nullptr ? source : &kProcSource;
}

void
HostPerf_SetProcessorCount(uint32_t count)
{
   gProcessorCount = count;
}

bool
HostPerf_Init(uint32_t n)
{
   if (!gSource->open(n)) {
      Log_Message("HostPerf: the processor source cannot serve %u processors\n", n);
      HostPerf_Exit(n);
      return false;
   }
   gConnected = true;
   return true;
}

void
HostPerf_Exit(uint32_t)
{
   if (gConnected) {
      gSource->close();
      gConnected = false;
   }
}

bool
HostPerf_Sample(uint32_t *count, uint32_t *valuesPerCpu, uint64_t **a, uint64_t **b,
                uint64_t **ratio, uint64_t **d)
{
   uint32_t n = Processors();
   if (!gConnected && !HostPerf_Init(n)) {
      return false;
   }
   if (*valuesPerCpu != HOSTPERF_VALUES_PER_CPU || *count != n) {
      free(*a);
      free(*b);
      free(*ratio);
      free(*d);
      *a = static_cast<uint64_t *>(calloc(n, HOSTPERF_VALUES_PER_CPU * sizeof(uint64_t)));
      *b = static_cast<uint64_t *>(calloc(n, HOSTPERF_VALUES_PER_CPU * sizeof(uint64_t)));
      *ratio = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
      *d = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
      *valuesPerCpu = HOSTPERF_VALUES_PER_CPU;
      *count = n;
      if (*a == nullptr || *b == nullptr || *ratio == nullptr || *d == nullptr) {
         free(*a);
         free(*b);
         free(*ratio);
         free(*d);
         *a = *b = *ratio = *d = nullptr;
         *count = 0;
         Log_Message("HostPerf: no memory for the samples of %u processors\n", n);
         return false;
      }
   }
   if (!gSource->refresh()) {
      Log_Message("HostPerf: the processor source cannot be refreshed\n");
      return false;
   }
   for (uint32_t i = 0; i < n; i++) {
      uint64_t r[HOSTPERF_RECORD_VALUES];
      if (!gSource->read(i, r)) {
         Log_Message("HostPerf: processor %u cannot be read\n", i);
         return false;
      }
      for (uint32_t k = 0; k < HOSTPERF_VALUES_PER_CPU; k++) {
         (*a)[i * HOSTPERF_VALUES_PER_CPU + k] = r[k];
         (*b)[i * HOSTPERF_VALUES_PER_CPU + k] = r[HOSTPERF_VALUES_PER_CPU + k];
      }
      (*d)[i] = r[7];
      if (r[8] == 0) {
         break;   /* no time counted yet: the rest of the sample is left as it was */
      }
      (*ratio)[i] = (uint64_t)((double)r[6] / (double)r[8] * (double)HOSTPERF_RATIO_SCALE);
   }
   return true;
}
